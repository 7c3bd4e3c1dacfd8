/*
 * Creates, copies, reads and removes files and folders, reads the version embedded in a library,
 * and attaches disk images through an external tool. Folder creation and atomic file writing test
 * the effective user: root goes through the platform layer's no-follow helpers, other users
 * through plain system calls. A version lookup maps the file, picks a walker by its magic number
 * and hands the section found to one property-list reader; Report then turns the outcome into a
 * log line and a bool. Apart from a per-thread random generator for temporary names, nothing is
 * kept between calls.
 */
#include "util/file_utils.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>

#include <plist/plist.h>

#include "platform/child_process.h"
#include "platform/file_copy.h"
#include "platform/property_list.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "util/logger.h"
#include "util/path_utils.h"
#include "util/string_utils.h"
#include "platform/fd_io.h"

namespace FileUtils {
namespace {

constexpr const char* kModule = "FileUtils";
constexpr mode_t kSharedFolderMode = 0775;

// Progress is logged at 30, a failed DeleteDirectory at 40 and the other logged failures at 50.
#define FLOG(logger, level, ...) TeskUtils::UtilityLog(logger, level, kModule, __VA_ARGS__)

// Follows links, so a dangling link counts as absent here, while LinkOrItemExists answers true for
// it.
bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool LinkOrItemExists(const std::string& path) {
  struct stat st;
  return !path.empty() && lstat(path.c_str(), &st) == 0;
}

// Joins a relative path to the working directory without resolving "." or "..": "a/b" in /tmp
// becomes "/tmp/a/b". The path comes back unchanged when the working directory cannot be read.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// Works on the text alone: trailing slashes go first, then the last component with the slashes
// before it. "/a//b/" gives "/a", "/a" gives "/" and "a" gives ".". Both "/" and "." return
// themselves, which is what ends the climb in GetNearestExistingPath.
std::string PosixDirname(const std::string& path) {
  if (path.empty()) return path;
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A caller that is not root follows links, as the platform's folder creation
// does; taking over an owner it may not give away is left undone.
bool MakeFoldersFollowing(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  // A relative path is built up from ".", so "a/b" is made as "./a" and then "./a/b".
  std::string prefix = path[0] == '/' ? "" : ".";
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // Trailing slashes leave no component to create, so the walk ends here with success.
    if (j == i) break;
    prefix += "/" + path.substr(i, j - i);
    i = j;
    // With kUmaskMode the umask decides the mode. Otherwise the folder starts at 0700, closed to
    // others until its owner is set, and chmod then gives the exact mode: 0775 passed to mkdir
    // under umask 022 would come out as 0755.
    if (mkdir(prefix.c_str(), mode == platform::kUmaskMode ? 0777 : 0700) == 0) {
      if (owner != static_cast<uid_t>(-1)) (void)chown(prefix.c_str(), owner, group);
      if (mode != platform::kUmaskMode && chmod(prefix.c_str(), mode) != 0) return false;
      continue;
    }
    // An existing prefix is the normal case on the way down; it keeps its mode and owner.
    if (errno != EEXIST) return false;
    struct stat st;
    if (stat(prefix.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      // stat succeeded and left no reason behind, so errno is set by hand for the caller.
      errno = ENOTDIR;
      return false;
    }
  }
  return true;
}

bool MakeFolders(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  if (geteuid() == 0) return platform::MakeFoldersNoFollow(Absolute(path), mode, owner, group);
  return MakeFoldersFollowing(path, mode, owner, group);
}

// A folder that cannot be opened adds no names, just like an empty one. Sorting makes the result
// independent of the order in which readdir returns entries.
void ListSorted(const std::string& folder, std::vector<std::string>* names) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
  closedir(d);
  std::sort(names->begin(), names->end());
}

// `folder` stays fixed while `relative` grows with the depth: below "/a", the file "/a/b/c.txt" is
// met with relative "b". A name is tested before its folder is entered, so a matching folder
// precedes its contents in the list.
void CollectWithSuffix(const std::string& folder, const std::string& relative,
                       const std::string& suffix, bool recursive, std::vector<std::string>& list) {
  std::string here = folder;
  if (!relative.empty()) PathUtils::AppendPathComponent(here, relative);
  std::vector<std::string> names;
  ListSorted(here, &names);
  for (const auto& name : names) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    std::string full = folder;
    PathUtils::AppendPathComponent(full, rel);
    struct stat st, lst;
    // stat sees through a link and lstat does not; together they tell a real folder from a link to
    // one. Such a link can match the suffix but is not entered.
    bool isFolder = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    bool isLink = lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    // Without recursion a folder is dropped even when its name has the suffix; with recursion a
    // matching folder is both listed and searched.
    if (!recursive && isFolder) continue;
    // The length test must come first, or the subtraction would wrap for names shorter than the
    // suffix.
    if (rel.size() > suffix.size() && rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0) {
      list.push_back(full);
    }
    // The walk, like the platform's enumerator, does not enter linked folders.
    if (recursive && isFolder && !isLink) CollectWithSuffix(folder, rel, suffix, recursive, list);
  }
}

// Encodes by range in one to four bytes: 0x20AC takes three, E2 82 AC. Values above 0x10FFFF
// append nothing and give false. Surrogates are not refused here; DecodeUtf16 sorts them out
// before it calls.
bool AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    return false;
  }
  return true;
}

// UTF-16 text after its byte-order mark; unpaired surrogates or an odd byte fail.
bool DecodeUtf16(const std::string& bytes, bool bigEndian, std::string* out) {
  // The even length is what lets unit() read bytes[i + 1] without a check of its own.
  if (bytes.size() % 2 != 0) return false;
  std::string text;
  auto unit = [&](size_t i) {
    auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<uint32_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0);
  };
  // Starts at 2 to skip the byte-order mark. Text is gathered in a local string, so `out` is
  // untouched when a later unit fails.
  for (size_t i = 2; i < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 3 >= bytes.size()) return false;
      uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low >= 0xE000) return false;
      // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // largest pair gives 0x10FFFF, so the result of AppendUtf8 needs no test.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      // The loop's own step passes the high half, this one the low half.
      i += 2;
    } else if (u >= 0xDC00 && u < 0xE000) {
      return false;
    }
    AppendUtf8(u, &text);
  }
  *out = std::move(text);
  return true;
}

// ---- Library versions ----

// A read-only private mapping of a whole file.
class MappedFile {
 public:
  // Releases whatever Open reached, since a failed Open can leave a descriptor without a mapping.
  // The readers take the object by reference, so one destructor owns both, and pointers from
  // data() are valid no longer than the object.
  ~MappedFile() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
    if (fd_ >= 0) close(fd_);
  }
  // The steps that fail log their own messages.
  bool Open(const std::string& path, tesk::Logger* logger) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      FLOG(logger, 50, "Error Failed open the dylib %s while getting its version", path.c_str());
      return false;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      FLOG(logger, 50, "Error Failed to fstat file '%s' while getting its version", path.c_str());
      return false;
    }
    size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is sent down the same failure path.
    void* p = size_ ? mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0) : MAP_FAILED;
    if (p == MAP_FAILED) {
      FLOG(logger, 50, "Error Failed map the dylib %s while getting its version", path.c_str());
      return false;
    }
    data_ = static_cast<const uint8_t*>(p);
    return true;
  }
  // Comparing with size_ - offset avoids the overflow that offset + length could have. In a
  // 100-byte file, offset 96 with length 4 passes and 97 fails; a huge offset fails the first test
  // before the subtraction can wrap.
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // Host-order word; false past the end.
  bool Word(uint64_t offset, uint32_t* out) const {
    if (!Has(offset, 4)) return false;
    // Offsets come from the file and need not be aligned, so the word is copied instead of read
    // through a cast pointer.
    memcpy(out, data_ + offset, 4);
    return true;
  }
  bool BigEndianWord(uint64_t offset, uint32_t* out) const {
    if (!Word(offset, out)) return false;
    *out = __builtin_bswap32(*out);
    return true;
  }
  bool Name16(uint64_t offset, std::string* out) const {
    if (!Has(offset, 16)) return false;
    const char* p = reinterpret_cast<const char*>(data_ + offset);
    // A name of the full 16 bytes has no NUL; strnlen then stops at the end of the field.
    out->assign(p, strnlen(p, 16));
    return true;
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

constexpr uint32_t kFatMagic = 0xCAFEBABE;
// A universal file stores its magic big-endian, so a little-endian host reads it in this swapped
// form.
constexpr uint32_t kFatCigam = 0xBEBAFECA;
constexpr uint32_t kMachMagic32 = 0xFEEDFACE;
constexpr uint32_t kMachMagic64 = 0xFEEDFACF;
constexpr uint32_t kElfMagic = 0x464C457F;  // "\x7f" "ELF" read in host (little-endian) order
constexpr uint32_t kSegment32 = 1;
constexpr uint32_t kSegment64 = 0x19;
constexpr const char* kTextSegment = "__TEXT";
constexpr const char* kPlistSection = "__info_plist";

// kNotFound covers a damaged file as well as one without the section; Report logs both alike.
enum class Outcome { kFound, kNotFound };

// The section's bytes as a property list with a string CFBundleVersion.
Outcome VersionFromSection(const MappedFile& file, uint64_t offset, uint64_t size, int version[4]) {
  // Offset and size come from the file's own headers and must lie inside the mapping before a
  // pointer is formed from them.
  if (!file.Has(offset, size)) return Outcome::kNotFound;
  const char* p = reinterpret_cast<const char*>(file.data() + offset);
  // A C string in a section carries its NUL.
  while (size > 0 && p[size - 1] == '\0') --size;
  auto plist = platform::ParsePropertyList(p, static_cast<size_t>(size));
  std::string text;
  // `version` is first written after this test, so a failed lookup leaves the caller's numbers
  // alone.
  if (!platform::PlistDictString(plist.get(), "CFBundleVersion", &text)) return Outcome::kNotFound;
  StringUtils::ParseVersion4(text, version);
  return Outcome::kFound;
}

// Where the 32-bit and 64-bit forms keep what the walk reads.
struct MachLayout {
  // All are in bytes. sectionCountAt counts from the start of the segment command, sizeAt and
  // offsetAt from the start of a section entry; the entries follow directly after the segment
  // command's segmentSize bytes.
  uint32_t headerSize, segmentCommand, segmentSize, sectionCountAt, sectionSize, sizeAt, offsetAt;
  bool logCommands;  // the universal reader logs each command it meets
};
constexpr MachLayout kMach32 = {28, kSegment32, 56, 48, 68, 36, 40, false};
constexpr MachLayout kMach64 = {32, kSegment64, 72, 64, 80, 40, 48, true};

// Walks the load commands of the image at `base`; section offsets count from it.
Outcome MachVersion(const MappedFile& file, uint64_t base, const MachLayout& layout,
                    int version[4], tesk::Logger* logger) {
  uint32_t count = 0;
  // The command count sits at byte 16 in both the 32-bit and the 64-bit header.
  if (!file.Word(base + 16, &count)) return Outcome::kNotFound;
  uint64_t offset = base + layout.headerSize;
  // The file size bounds the walk as well, so a huge count in a damaged header stops at the end of
  // the file.
  for (uint32_t i = 0; i < count && offset < file.size(); ++i) {
    uint32_t cmd = 0, cmdSize = 0;
    if (!file.Word(offset, &cmd) || !file.Word(offset + 4, &cmdSize)) return Outcome::kNotFound;
    if (layout.logCommands) FLOG(logger, 30, "Type of load command 0x%x", cmd);
    // A command shorter than its own header cannot move the walk on.
    if (cmdSize < 8) return Outcome::kNotFound;
    if (cmd == layout.segmentCommand) {
      std::string segment;
      uint32_t sections = 0;
      if (!file.Name16(offset + 8, &segment) ||
          !file.Word(offset + layout.sectionCountAt, &sections)) {
        return Outcome::kNotFound;
      }
      if (layout.logCommands) {
        FLOG(logger, 30, "Segment loaded: %s and it contains sections: %d", segment.c_str(),
             static_cast<int>(sections));
      }
      for (uint32_t s = 0; segment == kTextSegment && s < sections; ++s) {
        // In the 64-bit form section 2 lies at offset + 72 + 2 * 80 = offset + 232. A section
        // count that is too large runs into the range checks below.
        uint64_t at = offset + layout.segmentSize + uint64_t{s} * layout.sectionSize;
        std::string name;
        uint32_t size = 0, fileOffset = 0;
        if (!file.Name16(at, &name) || !file.Word(at + layout.sizeAt, &size) ||
            !file.Word(at + layout.offsetAt, &fileOffset)) {
          return Outcome::kNotFound;
        }
        // With a slice at 0x4000, a stored offset of 0x1000 means byte 0x5000 of the file. The
        // first section of this name settles the result, even when its list cannot be read.
        if (name == kPlistSection) return VersionFromSection(file, base + fileOffset, size, version);
      }
    }
    // Commands differ in length, so the size stored in the command itself leads to the next one.
    offset += cmdSize;
  }
  return Outcome::kNotFound;
}

Outcome FatVersion(const MappedFile& file, int version[4], tesk::Logger* logger) {
  uint32_t slice = 0, magic = 0;
  // The universal header takes 8 bytes, and an entry keeps its slice's position 8 bytes in, so
  // byte 16 holds the position of the first slice. That field is big-endian, while the magic at
  // the slice is compared in host order.
  if (!file.BigEndianWord(8 + 8, &slice) || !file.Word(slice, &magic)) return Outcome::kNotFound;
  if (magic != kMachMagic64) {
    FLOG(logger, 50, "magic value of dylib not matched %x", magic);
    return Outcome::kNotFound;
  }
  return MachVersion(file, slice, kMach64, version, logger);
}

// Our own libraries are ELF files that carry the same property list in a
// section of the same name.
template <typename Ehdr, typename Shdr>
Outcome ElfVersion(const MappedFile& file, int version[4]) {
  if (!file.Has(0, sizeof(Ehdr))) return Outcome::kNotFound;
  Ehdr header;
  memcpy(&header, file.data(), sizeof header);
  // The stride is e_shentsize, so an entry may be longer than Shdr but not shorter. The name
  // table's index must also point at an existing section.
  if (header.e_shentsize < sizeof(Shdr) || header.e_shnum == 0 ||
      header.e_shstrndx >= header.e_shnum) {
    return Outcome::kNotFound;
  }
  // Copies one section header after a range check, since e_shoff and the stride come from the
  // file.
  auto section = [&](uint64_t index, Shdr* out) {
    uint64_t at = uint64_t{header.e_shoff} + index * header.e_shentsize;
    if (!file.Has(at, sizeof(Shdr))) return false;
    memcpy(out, file.data() + at, sizeof(Shdr));
    return true;
  };
  Shdr names;
  // An SHT_NOBITS section takes no room in the file, so its offset leads to no bytes of its own.
  // The table's whole range is checked here, which lets the loop test names against sh_size alone.
  if (!section(header.e_shstrndx, &names) || names.sh_type == SHT_NOBITS ||
      !file.Has(names.sh_offset, names.sh_size)) {
    return Outcome::kNotFound;
  }
  const char* table = reinterpret_cast<const char*>(file.data() + names.sh_offset);
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    Shdr s;
    if (!section(i, &s)) return Outcome::kNotFound;
    if (s.sh_name >= names.sh_size) continue;
    const char* name = table + s.sh_name;
    size_t room = static_cast<size_t>(names.sh_size - s.sh_name);
    size_t length = strnlen(name, room);
    // The search for the NUL is confined to the rest of the table; length == room means none was
    // found, and such a name is skipped.
    if (length == room || std::string(name, length) != kPlistSection) continue;
    if (s.sh_type == SHT_NOBITS) return Outcome::kNotFound;
    return VersionFromSection(file, s.sh_offset, s.sh_size, version);
  }
  return Outcome::kNotFound;
}

Outcome ElfFileVersion(const MappedFile& file, int version[4]) {
  // The headers are used without byte swapping, so just the little-endian form is accepted.
  if (!file.Has(0, EI_NIDENT) || file.data()[EI_DATA] != ELFDATA2LSB) return Outcome::kNotFound;
  if (file.data()[EI_CLASS] == ELFCLASS64) return ElfVersion<Elf64_Ehdr, Elf64_Shdr>(file, version);
  if (file.data()[EI_CLASS] == ELFCLASS32) return ElfVersion<Elf32_Ehdr, Elf32_Shdr>(file, version);
  return Outcome::kNotFound;
}

bool Report(Outcome outcome, const std::string& path, tesk::Logger* logger) {
  if (outcome == Outcome::kFound) {
    FLOG(logger, 30, "Version for the dylib %s successfully obtained", path.c_str());
    return true;
  }
  FLOG(logger, 50, "Error Failed to get the dylib %s  version", path.c_str());
  return false;
}

// Purely textual: "/a/./b/" and "/a/x/../b" both become "/a/b", but links are not resolved. The
// root keeps its slash.
std::string StandardizedPath(const std::string& path) {
  if (path.empty()) return path;
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The first mount point of an attached image, from the tool's listing.
bool FindAttachedMountPoint(const std::string& listing, const std::string& image,
                            std::string* mountPoint) {
  // False means that the listing lacks the expected shape; true with mountPoint untouched means
  // that the image is not listed or has no mount point. `root` owns the tree, so the nodes taken
  // from it below are borrowed.
  auto root = platform::ParsePropertyList(listing);
  plist_t dict = root.get();
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return false;
  plist_t images = plist_dict_get_item(dict, "images");
  if (!images || plist_get_node_type(images) != PLIST_ARRAY) return false;
  std::string wanted = StandardizedPath(image);
  for (uint32_t i = 0; i < plist_array_get_size(images); ++i) {
    plist_t entry = plist_array_get_item(images, i);
    std::string imagePath;
    if (!platform::PlistDictString(entry, "image-path", &imagePath) ||
        StandardizedPath(imagePath) != wanted) {
      continue;
    }
    plist_t entities = plist_dict_get_item(entry, "system-entities");
    if (!entities || plist_get_node_type(entities) != PLIST_ARRAY) return true;
    // An image can have several entities, some without a mount point; the first that has one wins.
    for (uint32_t j = 0; j < plist_array_get_size(entities); ++j) {
      std::string point;
      if (platform::PlistDictString(plist_array_get_item(entities, j), "mount-point", &point)) {
        *mountPoint = point;
        return true;
      }
    }
    return true;
  }
  return true;
}

}  // namespace

bool RenameDirectory(const std::string& source, const std::string& target, tesk::Logger* logger) {
  if (rename(source.c_str(), target.c_str()) == 0) return true;
  // Saved at once, because later calls may overwrite errno.
  int e = errno;
  FLOG(logger, 50, "Failed to rename Error code (%d:%s) the directory from %s to %s.", e,
       strerror(e), source.c_str(), target.c_str());
  return false;
}

bool CopyWithDitto(const std::string& source, const std::string& target) {
  std::string tool = platform::ToolPath("ditto");
  struct stat st;
  if (!Exists(tool) || stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Starts at -1 so that a 0 afterwards is a status the tool really returned.
  int status = -1;
  return platform::RunTool(tool, {"--noqtn", source, target}, &status) && status == 0;
}

bool CreateDirectory(const std::string& path, bool shouldSetPermission, tesk::Logger* logger) {
  return CreateDirectoryAtPath(path, logger, shouldSetPermission);
}

bool GetNearestExistingPath(const std::string& path, std::string& out) {
  std::string p = path;
  // "/a/b/c" is tried first, then "/a/b", "/a" and "/"; a relative path ends at ".". When the
  // parent equals the path there is nowhere left to climb.
  while (!p.empty()) {
    if (Exists(p)) {
      out = p;
      return true;
    }
    std::string parent = PosixDirname(p);
    if (parent == p) break;
    p = parent;
  }
  out.clear();
  return false;
}

bool CreateDirectoryAtPath(const std::string& path, tesk::Logger* logger, bool shouldSetPermission) {
  bool ok = false;
  if (!path.empty()) {
    if (!shouldSetPermission) {
      // An id of -1 means that owner and group stay as created.
      ok = MakeFolders(path, platform::kUmaskMode, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    } else {
      std::string nearest;
      // Must run before anything is created, or the new folder itself would be the nearest path. A
      // failed search leaves `nearest` empty, which the test below handles.
      GetNearestExistingPath(path, nearest);
      FLOG(logger, 30, " shouldSetPermission is true, parent folder found  =  %s ", nearest.c_str());
      uid_t owner = static_cast<uid_t>(-1);
      gid_t group = static_cast<gid_t>(-1);
      struct stat st;
      // lstat is used so that a link shows itself; owner and group then stay at -1, as in the
      // branch above.
      if (!nearest.empty() && lstat(nearest.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        FLOG(logger, 30, "shouldSetPermission is true,owner =%d,group =%d",
             static_cast<int>(st.st_uid), static_cast<int>(st.st_gid));
        owner = st.st_uid;
        group = st.st_gid;
      }
      ok = MakeFolders(path, kSharedFolderMode, owner, group);
    }
  }
  if (!ok) FLOG(logger, 50, "Failed to create directory at path ex %s ", path.c_str());
  return ok;
}

bool DeleteDirectory(const std::string& path, bool recursive, tesk::Logger* logger,
                     bool logSuccess) {
  if (path.empty()) return false;
  if (!recursive) {
    std::vector<std::string> names;
    ListSorted(path, &names);
    if (!names.empty()) return false;
  }
  // When nothing is there, ENOENT is stored by hand so that the log line below has a reason to
  // print. A dangling link counts as something to remove.
  bool ok = LinkOrItemExists(path) ? platform::RemoveTreeNoFollow(path) : (errno = ENOENT, false);
  if (!ok) {
    FLOG(logger, 40, "Failed to remove file. Error: %s", strerror(errno));
    return false;
  }
  if (logSuccess) {
    FLOG(logger, 30, "Successfully deleted directory from path: %s. Recursive: %d", path.c_str(),
         recursive ? 1 : 0);
  }
  return true;
}

bool GetFilesWithExtension(const std::string& folder, const std::string& extension,
                           std::vector<std::string>& list, bool recursive) {
  // "dylib" and ".dylib" give the same suffix; an empty extension becomes ".".
  std::string suffix = (!extension.empty() && extension[0] == '.') ? extension : "." + extension;
  CollectWithSuffix(folder, "", suffix, recursive, list);
  // True even when the folder cannot be opened; the list then gains nothing.
  return true;
}

bool CreateFileWithContentAtPath(const std::string& path, const std::string& content) {
  return CreateFileWithContentAtPath(path, content, nullptr);
}

bool CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                 const std::function<void(int fd)>& prepare) {
  // A trailing slash would leave an empty file name.
  if (path.empty() || path.back() == '/') return false;
  std::string folder = PosixDirname(path);
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The folder is held by descriptor and the calls below use bare names relative to it, so the
  // temporary file and the target stay in one folder even if the path is changed meanwhile.
  int dir = geteuid() == 0 ? platform::OpenFolderNoFollow(Absolute(folder))
                           : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temp;
  int fd = -1;
  // A name already taken is replaced by a new random one, up to 16 times; another error ends the
  // loop at once, since a different name would not help.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = "." + name + "." + std::to_string(random() % 1000000000ull) + ".tmp";
    // O_EXCL guarantees that the opened file is new, and the umask narrows 0666.
    fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  bool ok = fd >= 0 && platform::WriteFully(fd, content);
  if (fd >= 0) {
    // Runs after the content and before fsync, so changes of mode or owner are flushed too and are
    // in place when the name switches. It returns nothing and must leave the descriptor open.
    if (ok && prepare) prepare(fd);
    if (ok && fsync(fd) != 0) ok = false;
    // close is tested as well, because some file systems report a failed write there. The rename
    // comes last, so a reader sees the old content or the complete new one.
    if (close(fd) != 0) ok = false;
    if (ok && renameat(dir, temp.c_str(), dir, name.c_str()) != 0) ok = false;
    // A failure at any step removes the temporary file and leaves the old target as it was.
    if (!ok) unlinkat(dir, temp.c_str(), 0);
  }
  close(dir);
  return ok;
}

bool ReadFileContent(const std::string& path, std::string& out) {
  if (!Exists(path)) return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // An interrupted read is tried again; other errors end up here.
      close(fd);
      return false;
    }
  }
  close(fd);
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // The UTF-16 marks are tested before the UTF-8 check, which would refuse them: FF and FE do not
  // occur in UTF-8.
  if (bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
    return DecodeUtf16(bytes, byte(0) == 0xFE, &out);
  }
  if (!StringUtils::IsValidUTF8(bytes)) return false;
  // The UTF-8 mark is valid UTF-8, so it passes the check and is cut off afterwards.
  if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) bytes.erase(0, 3);
  out = std::move(bytes);
  return true;
}

bool GetFileSize(const std::string& path, uint64_t& size) {
  size = 0;
  struct stat st;
  // For a link this gives the size of the link itself, not of its target. A failure leaves size at
  // 0.
  if (path.empty() || lstat(path.c_str(), &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool DeleteFile(const std::string& path) {
  // Nothing at the path counts as success. A link is removed, not its target; remove also takes an
  // empty folder but fails on a filled one.
  if (!LinkOrItemExists(path)) return true;
  return remove(path.c_str()) == 0;
}

bool CopyFile(const std::string& source, const std::string& target, bool overwrite,
              tesk::Logger* logger) {
  struct stat st;
  // The old target is deleted after the source is known to exist and not to be a folder, so a
  // missing source does not cost the target.
  if (overwrite && stat(source.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !DeleteFile(target)) {
    FLOG(logger, 50, "Unable to delete destination file '%s'.", target.c_str());
    return false;
  }
  // The result is not tested here; CopyTree decides whether the call succeeds.
  CreateDirectoryAtPath(PosixDirname(target), nullptr, false);
  if (platform::CopyTree(source, target, false)) return true;
  FLOG(logger, 50, "Error Failed to copy src file '%s' to dst file '%s'.", source.c_str(),
       target.c_str());
  return false;
}

void ReplaceExtension(std::string& out, const std::string& path, const std::string& extension) {
  size_t dot = path.rfind('.');
  // The extension brings its own dot: "a.txt" with ".log" gives "a.log". The new text is built
  // before the assignment, so `out` and `path` may be the same string.
  out = (dot == std::string::npos ? path : path.substr(0, dot)) + extension;
}

bool GetDynamicLibraryVersion(const std::string& path, int version[4], tesk::Logger* logger) {
  Outcome outcome = Outcome::kNotFound;
  {
    // The inner scope ends this mapping before the universal reader opens the path again.
    MappedFile file;
    if (!file.Open(path, logger)) return false;
    uint32_t magic = 0;
    // A file shorter than four bytes leaves magic at 0, which matches no format and is reported as
    // not found.
    file.Word(0, &magic);
    if (magic == kFatMagic || magic == kFatCigam) {
      FLOG(logger, 30,
           "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method");
    } else {
      if (magic == kMachMagic32) outcome = MachVersion(file, 0, kMach32, version, logger);
      if (magic == kElfMagic) outcome = ElfFileVersion(file, version);
      return Report(outcome, path, logger);
    }
  }
  return GetUniversalDynamicLibraryVersion(path, version, logger);
}

bool GetUniversalDynamicLibraryVersion(const std::string& path, int version[4],
                                       tesk::Logger* logger) {
  MappedFile file;
  if (!file.Open(path, logger)) return false;
  uint32_t magic = 0;
  file.Word(0, &magic);
  Outcome outcome = magic == kElfMagic ? ElfFileVersion(file, version)
                                       : FatVersion(file, version, logger);
  return Report(outcome, path, logger);
}

bool MountDMG(const std::string& image, const std::string& wantedMountPoint,
              std::string& actualMountPoint, bool& mountedHere, tesk::Logger* logger) {
  std::string tool = platform::ToolPath("hdiutil");
  int status = -1;
  if (platform::RunTool(tool,
                        {"attach", image, "-noverify", "-noautoopen", "-nobrowse", "-noautofsck",
                         "-readonly", "-quiet", "-mountpoint", wantedMountPoint},
                        &status) &&
      status == 0) {
    actualMountPoint = wantedMountPoint;
    mountedHere = true;
    // With an empty wanted mount point the image is attached but there is no place to report, so
    // the result is false; a second call finds the place through the listing.
    return !actualMountPoint.empty();
  }
  FLOG(logger, 50, "NOTE Failed to mount the package dmg. checking if already mounted...");
  // Cleared so that the failures below leave no stale path. mountedHere is not written on those
  // paths and has a meaning after a true result alone.
  actualMountPoint.clear();
  std::string listing;
  status = -1;
  if (!platform::RunTool(tool, {"info", "-plist"}, &status, &listing) || status != 0) {
    FLOG(logger, 50, "Error Failed to find the already mounted location ....");
    return false;
  }
  std::string found;
  if (!FindAttachedMountPoint(listing, image, &found)) return false;
  if (!found.empty()) {
    actualMountPoint = found;
    mountedHere = false;
  }
  return !actualMountPoint.empty();
}

bool UnmountDMG(const std::string& mountPoint, tesk::Logger* logger) {
  int status = -1;
  if (platform::RunTool(platform::ToolPath("hdiutil"), {"detach", mountPoint, "-quiet"}, &status) &&
      status == 0) {
    return true;
  }
  FLOG(logger, 50, "Error Failed to unmount");
  return false;
}

}  // namespace FileUtils

bool fileExists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0;
}

// errorCode is written on failure alone, and a path with nothing at it is a success. The -80
// cannot be confused with errno values, which are positive.
bool removeFile(const std::string& path, int& errorCode) {
  if (path.empty()) {
    errorCode = -80;
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  if (platform::RemoveTreeNoFollow(path)) return true;
  errorCode = errno;
  return false;
}

bool createUUIDString(std::string& out) { return StringUtils::utilGenerateUUID(out); }
