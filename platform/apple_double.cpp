/*
 * Turns a companion file into a list of named byte ranges, then copies those ranges onto another
 * open file as extended attributes. ReadAppleDouble walks the entry table and hands the tail of
 * the Finder entry to ReadAttributeTable; both append to one local list that reaches the caller
 * only when the whole parse succeeds. UnpackAppleDouble runs that parse first and reads the values
 * afterwards. Numbers are big-endian, and reads go through Source, which checks them against the
 * file size and uses pread, so the descriptor's own position neither matters nor moves.
 */
#include "platform/apple_double.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <linux/limits.h>

namespace platform {
namespace {

constexpr uint32_t kAppleDoubleMagic = 0x00051607;
constexpr uint32_t kVersion2 = 0x00020000;
constexpr uint32_t kResourceForkId = 2;
constexpr uint32_t kFinderInfoId = 9;
constexpr uint64_t kFinderInfoSize = 32;
constexpr uint32_t kAttrMagic = 0x41545452;  // "ATTR"
// The entry count is the last header field, two bytes at offset 24, so the entry table starts at
// 26.
constexpr uint64_t kHeaderSize = 26;
// Three 32-bit numbers: id, offset, length.
constexpr uint64_t kEntrySize = 12;
// Ends with the two-byte attribute count at offset 34; the first attribute entry follows directly.
constexpr uint64_t kAttrHeaderSize = 36;
// Value offset (4), value length (4), two bytes that are not read here, and the name length (1).
// The name starts at byte 11.
constexpr uint64_t kAttrEntryFixedSize = 11;

// Names under which macOS keeps access-control data; they mean nothing here.
bool IsAccessControl(const std::string& name) {
  return name == "com.apple.acl.text" || name == "com.apple.system.Security";
}

// Reads exactly [offset, offset + length) of a file known to be `size` long.
class Source {
 public:
  Source(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const { return size_; }
  bool Read(uint64_t offset, void* out, uint64_t length) const {
    // Written as a subtraction because offset + length could wrap. With a size of 100 and an
    // offset of 98, a length of 4 is compared with the 2 bytes left and refused.
    if (offset > size_ || length > size_ - offset) return false;
    auto* p = static_cast<unsigned char*>(out);
    while (length > 0) {
      // pread may deliver less than asked for, so the loop goes on from where it stopped.
      ssize_t got = pread(fd_, p, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended before the size given to the constructor, for instance because
      // it was shortened meanwhile. Failing here keeps the loop from spinning.
      if (got <= 0) return false;
      p += got;
      offset += static_cast<uint64_t>(got);
      length -= static_cast<uint64_t>(got);
    }
    return true;
  }
  bool U32(uint64_t offset, uint32_t* v) const {
    unsigned char b[4];
    if (!Read(offset, b, 4)) return false;
    *v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return true;
  }
  bool U16(uint64_t offset, uint16_t* v) const {
    unsigned char b[2];
    if (!Read(offset, b, 2)) return false;
    *v = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// Returns false so that callers can report and leave in one statement. A null error drops the
// reason.
bool Fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

// The attribute table that follows the Finder information inside its entry.
bool ReadAttributeTable(const Source& src, uint64_t start, uint64_t end,
                        std::vector<AppleDoubleItem>* items, std::string* error) {
  uint32_t magic = 0;
  // Writers pad the 32 bytes of Finder information to an even or a four-byte
  // boundary before the table; a companion without a table is fine.
  uint64_t header = 0;
  for (uint64_t at : {start, start + 2}) {
    if (at + kAttrHeaderSize <= end && src.U32(at, &magic) && magic == kAttrMagic) {
      header = at;
      break;
    }
  }
  // Zero can stand for "not found" because start is an entry offset plus 32, so a real table
  // cannot begin at 0.
  if (header == 0) return true;
  uint16_t count = 0;
  if (!src.U16(header + 34, &count)) return Fail(error, "attribute header cut short");
  uint64_t at = header + kAttrHeaderSize;
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t offset = 0, length = 0;
    unsigned char nameLength = 0;
    // The entry and its name must lie inside the Finder entry, which ends at `end`; the value is
    // held to the file size instead.
    if (at + kAttrEntryFixedSize > end || !src.U32(at, &offset) || !src.U32(at + 4, &length) ||
        !src.Read(at + 10, &nameLength, 1))
      return Fail(error, "attribute entry out of bounds");
    // The stored length counts the terminator, so 2 is the shortest name that is not empty.
    if (nameLength < 2 || at + kAttrEntryFixedSize + nameLength > end)
      return Fail(error, "attribute name out of bounds");
    std::string name(nameLength, '\0');
    if (!src.Read(at + kAttrEntryFixedSize, name.data(), nameLength))
      return Fail(error, "attribute name out of bounds");
    if (name.back() != '\0') return Fail(error, "attribute name not terminated");
    name.pop_back();
    // The name later goes to fsetxattr as a C string, which would stop at an inner zero and set an
    // attribute under a shortened name.
    if (name.find('\0') != std::string::npos) return Fail(error, "attribute name holds a zero byte");
    // Widened to 64 bits before adding: in 32 bits 0xffffffff + 4 would wrap to 3 and pass.
    if (uint64_t{offset} + length > src.size()) return Fail(error, "attribute value out of bounds");
    items->push_back({name, offset, length});
    // The next entry starts at the next multiple of four in the file. From 120 a name length of 5
    // ends at 136 and stays there; a length of 6 ends at 137 and moves on to 140.
    at = (at + kAttrEntryFixedSize + nameLength + 3) & ~uint64_t{3};
  }
  return true;
}

}  // namespace

bool ReadAppleDouble(int fd, uint64_t size, std::vector<AppleDoubleItem>* items, std::string* error) {
  Source src(fd, size);
  // Collected apart from *items, so a failure halfway leaves the caller's list as it was.
  std::vector<AppleDoubleItem> found;
  uint32_t magic = 0, version = 0;
  uint16_t count = 0;
  if (!src.U32(0, &magic) || !src.U32(4, &version) || !src.U16(24, &count))
    return Fail(error, "header cut short");
  if (magic != kAppleDoubleMagic) return Fail(error, "not an AppleDouble file");
  if (version != kVersion2) return Fail(error, "unknown AppleDouble version");
  if (kHeaderSize + count * kEntrySize > size) return Fail(error, "entry table out of bounds");
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t id = 0, offset = 0, length = 0;
    uint64_t at = kHeaderSize + i * kEntrySize;
    if (!src.U32(at, &id) || !src.U32(at + 4, &offset) || !src.U32(at + 8, &length))
      return Fail(error, "entry table out of bounds");
    if (uint64_t{offset} + length > size) return Fail(error, "entry out of bounds");
    if (id == kResourceForkId) {
      if (length > 0) found.push_back({kResourceForkName, offset, length});
    } else if (id == kFinderInfoId) {
      if (length < kFinderInfoSize) return Fail(error, "Finder information cut short");
      unsigned char info[kFinderInfoSize];
      if (!src.Read(offset, info, sizeof info)) return Fail(error, "entry out of bounds");
      // All-zero Finder information carries nothing worth keeping.
      bool empty = true;
      for (unsigned char c : info) empty = empty && c == 0;
      // No early exit for empty Finder information: the attribute table behind it may still hold
      // entries.
      if (!empty) found.push_back({kFinderInfoName, offset, kFinderInfoSize});
      if (!ReadAttributeTable(src, uint64_t{offset} + kFinderInfoSize, uint64_t{offset} + length,
                              &found, error))
        return false;
    }
  }
  *items = std::move(found);
  return true;
}

// The companion is parsed completely before the first attribute is set, so malformed tables leave
// the target untouched. A failure in the loop does not take back attributes already set. Entries
// are appended to `skipped`, which must not be null.
bool UnpackAppleDouble(int companionFd, int targetFd, std::vector<SkippedAttribute>* skipped,
                       std::string* error) {
  struct stat st;
  if (fstat(companionFd, &st) != 0) return Fail(error, std::strerror(errno));
  std::vector<AppleDoubleItem> items;
  if (!ReadAppleDouble(companionFd, static_cast<uint64_t>(st.st_size), &items, error)) return false;
  Source src(companionFd, static_cast<uint64_t>(st.st_size));
  for (const AppleDoubleItem& item : items) {
    if (IsAccessControl(item.name)) {
      skipped->push_back({item.name, "access-control data"});
      continue;
    }
    // Checked before the value is allocated, since a length may be close to 4 GiB. The reason
    // given is the one the kernel uses for oversized values.
    if (item.length > XATTR_SIZE_MAX) {
      skipped->push_back({item.name, std::strerror(E2BIG)});
      continue;
    }
    std::string value(item.length, '\0');
    if (!src.Read(item.offset, value.data(), item.length)) return Fail(error, "value cannot be read");
    std::string name = "user." + item.name;
    // Flags of 0 create or replace, so when a name occurs twice the later value stays.
    if (fsetxattr(targetFd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    // Kept at once, because the calls that follow may change errno.
    int e = errno;
    // ERANGE is what Linux gives for a name that is too long. A stored name may have 254
    // characters, and "user." brings it to 259, above the limit of 255.
    if (e == ENOTSUP || e == EOPNOTSUPP || e == E2BIG || e == ENOSPC || e == ERANGE) {
      skipped->push_back({item.name, std::strerror(e)});
      continue;
    }
    errno = e;
    return Fail(error, std::strerror(e));
  }
  return true;
}

}  // namespace platform
