// Companion files ("._name") that macOS archivers store beside a file: an
// AppleDouble header whose entries hold the Finder information, the resource
// fork and, after the Finder information, a table of extended attributes.
// Linux has no place for them but extended attributes, so they are unpacked
// into the "user." namespace ("user.com.apple.FinderInfo", ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One attribute stored in a companion: its name on macOS and where its value
// lies in the companion file.
struct AppleDoubleItem {
  std::string name;
  uint64_t offset = 0;
  uint64_t length = 0;
};

inline constexpr char kFinderInfoName[] = "com.apple.FinderInfo";
inline constexpr char kResourceForkName[] = "com.apple.ResourceFork";

// Reads the table of a companion of `size` bytes. Every offset and length is
// checked against the file; false with a reason when anything is out of place.
bool ReadAppleDouble(int fd, uint64_t size, std::vector<AppleDoubleItem>* items, std::string* error);

// An attribute left behind by UnpackAppleDouble, and why.
struct SkippedAttribute {
  std::string name;
  std::string reason;
};

// Sets every attribute of the companion on the open target with fsetxattr.
// Access-control data, and values the target's file system refuses to hold
// (unsupported, too large), are skipped and reported. Malformed data or any
// other refusal: false with a reason.
bool UnpackAppleDouble(int companionFd, int targetFd, std::vector<SkippedAttribute>* skipped,
                       std::string* error);

}  // namespace platform
