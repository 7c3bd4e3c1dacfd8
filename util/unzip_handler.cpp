/*
 * Unpacks a zip archive into a folder through minizip, reporting progress to an optional callback.
 * Extract opens the archive and ExtractAll walks its entries; ExtractCurrentEntry turns each one
 * into an EntryPlan and hands it to the link, companion or file path. Those methods all work on
 * minizip's current entry, so the cursor must not move while one runs. Symbolic links are only
 * collected in pendingLinks and made after the last entry. Below the destination, folders and
 * files are opened one name at a time from folder descriptors, so that a link in the tree is not
 * followed.
 */
#include "util/unzip_handler.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/apple_double.h"
#include "platform/fd_io.h"
#include "platform/settings.h"
#include "platform/signed_file.h"
#include "util/logger.h"
#include "util/string_utils.h"

namespace {

constexpr const char* kModule = "UnzipHandler";
// The retry loops pause after every failed attempt but the last: 19 pauses, about 1.9 s at the
// default 100 ms.
constexpr int kAttempts = 20;
constexpr size_t kFileBlock = 65536;
constexpr size_t kLinkBlock = 65535;
// Limits only the destination derived from the archive's own path in Open.
constexpr size_t kMaxDestination = 1024;
constexpr size_t kMaxCompanionTarget = 1023;
// ExtractLink stops collecting once the target is longer than this; the system refuses such a link
// anyway.
constexpr size_t kMaxLinkTarget = PATH_MAX;
constexpr char kCompanionFolder[] = "__MACOSX/";
// The top four bits of a 16-bit Unix mode hold the file type: 0xA1FF & 0xF000 is 0xA000, a
// symbolic link with permissions 0777.
constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kTypeLink = 0xA000;

// The pause between attempts at a folder or a file; a setting so that tests
// need not wait two seconds for a failure.
void PauseBeforeRetry() {
  std::this_thread::sleep_for(
      std::chrono::milliseconds(platform::Settings::Get().Int("unzip.retry_delay_ms", 100)));
}

std::string ErrorText(int error) {
  std::string text;
  StringUtils::utilGetErrorString(text, error);
  return text;
}

// Zero and all ones both mean that no mode is known; callers then skip the chmod and leave the
// permissions given at creation.
bool ModeSet(uint32_t mode) { return mode != 0 && mode != 0xFFFFFFFFu; }

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Path components of an entry name; empty and "." pieces say nothing.
std::vector<std::string> Components(const std::string& path) {
  // "a//./b/" gives a and b. A ".." piece is kept, because HasParentComponent and LinkStaysInside
  // have to see it.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = end + 1;
  }
  return out;
}

// Compares whole components, so "a/../b" is caught while "a..b" passes.
bool HasParentComponent(const std::string& name) {
  for (const std::string& c : Components(name))
    if (c == "..") return true;
  return false;
}

std::string FolderPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A path ending in a slash has an empty last part: "a/b/" gives "", where FolderPart gives "a/b".
std::string LastPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty name yields the folder with a closing slash, which CreatePendingLinks uses as a prefix.
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Whether a link made `depth` folders below the destination, pointing at
// `target`, stays inside it. A target may climb first and then descend; one
// that climbs after naming a folder is refused, since that folder may itself
// be a link made from the same archive and the climb would then leave the
// destination.
bool LinkStaysInside(const std::string& target, size_t depth) {
  if (target.empty()) return true;  // making it fails on its own
  if (target[0] == '/') return false;
  // For a link at a/b/l the depth is 2: "../../c" climbs to 0 and passes, "../../../c" needs a
  // third climb and is refused, and "x/../c" is refused for climbing after x.
  bool descended = false;
  for (const std::string& c : Components(target)) {
    if (c != "..") {
      descended = true;
    } else if (descended || depth == 0) {
      return false;
    } else {
      --depth;
    }
  }
  return true;
}

using Fd = platform::UniqueFd;

// minizip reads the archive through these, over a descriptor that ends
// where the file's signed content ends, so its search for the end record
// never lands in an appended signature.
struct ArchiveStream {
  int fd = -1;
  // Reads stop here and seeks from the end count from here, not from the size of the file.
  uint64_t end = 0;
  // The only read position: ReadArchive uses pread, so the descriptor's own offset plays no part.
  uint64_t pos = 0;
  int error = 0;
};

// Refuses anything but reading. The stream returned owns the descriptor; CloseArchive closes it
// and deletes the stream.
voidpf OpenArchive(voidpf, const void* name, int mode) {
  if (!name || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  int fd = open(static_cast<const char*>(name), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // A negative length means failure, so the descriptor is closed here, before a stream exists to
  // own it.
  int64_t end = platform::SignedContentLength(fd);
  if (end < 0) {
    close(fd);
    return nullptr;
  }
  auto* s = new ArchiveStream;
  s->fd = fd;
  s->end = static_cast<uint64_t>(end);
  return s;
}

uLong ReadArchive(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<ArchiveStream*>(stream);
  if (s->pos >= s->end) return 0;
  // Clamped to the signed content: with end 1000 and pos 900, a request for 4096 bytes becomes
  // 100.
  uint64_t want = std::min<uint64_t>(size, s->end - s->pos);
  uint64_t done = 0;
  // pread may return fewer bytes than asked, so it is repeated until the request is filled. An
  // interrupted call is tried again; an error or an early end of file leaves a short count, and an
  // error is also kept for ArchiveError.
  while (done < want) {
    ssize_t got = pread(s->fd, static_cast<char*>(buf) + done, want - done,
                        static_cast<off_t>(s->pos + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) s->error = errno;
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  s->pos += done;
  return static_cast<uLong>(done);
}

uLong WriteArchive(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T TellArchive(voidpf, voidpf stream) { return static_cast<ArchiveStream*>(stream)->pos; }

// A position beyond the end is accepted; ReadArchive then returns 0.
long SeekArchive(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<ArchiveStream*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: s->pos = offset; break;
    case ZLIB_FILEFUNC_SEEK_CUR: s->pos += offset; break;
    case ZLIB_FILEFUNC_SEEK_END: s->pos = s->end + offset; break;
    default: return -1;
  }
  return 0;
}

int CloseArchive(voidpf, voidpf stream) {
  auto* s = static_cast<ArchiveStream*>(stream);
  int rc = close(s->fd);
  delete s;
  return rc;
}

int ArchiveError(voidpf, voidpf stream) { return static_cast<ArchiveStream*>(stream)->error; }

unzFile OpenZip(const char* path) {
  zlib_filefunc64_def io{};
  io.zopen64_file = OpenArchive;
  io.zread_file = ReadArchive;
  io.zwrite_file = WriteArchive;
  io.ztell64_file = TellArchive;
  io.zseek64_file = SeekArchive;
  io.zclose_file = CloseArchive;
  io.zerror_file = ArchiveError;
  // minizip copies the function table, so the local io may go out of scope.
  return unzOpen2_64(path, &io);
}

// Opens what is at `name` below `dirFd`, never through a link there; a file
// it creates gets the usual 0666 less the umask.
int OpenNoFollow(int dirFd, const std::string& name, int flags) {
  // O_NOFOLLOW guards only the last component, so callers pass a single name below a folder they
  // have already opened, not a longer path.
  return openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
}

}  // namespace

// One entry on its way to disk.
struct UnzipHandler::EntryPlan {
  std::string destination;
  std::string name;      // as used, after junking
  // Serves messages, progress events and the keys of pendingLinks; the output itself is opened
  // through folder descriptors.
  std::string fullPath;  // destination + "/" + name
  uint32_t mode = 0;     // effective mode
  bool isDirectory = false;
  // The file is written and checked like any other, then removed.
  bool discarded = false;
};

UnzipHandler::UnzipHandler(const char* archivePath) { Open(archivePath); }

UnzipHandler::~UnzipHandler() {
  Close();
  pendingLinks.clear();
}

// Clears the pointer, so it may be called again or with nothing open; Open, Extract and the
// destructor rely on that.
void UnzipHandler::Close() {
  if (!archive) return;
  unzCloseCurrentFile(archive);
  unzClose(archive);
  archive = nullptr;
}

void UnzipHandler::Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TeskUtils::UtilityLogV(logger, level, kModule, format, args);
  va_end(args);
}

// Fills the one shared progress record for the duration of the call. The two strings belong to the
// caller, so their pointers are cleared afterwards and a callback must not keep them. Without a
// callback the answer is 0, which lets CopyEntryData go on.
int32_t UnzipHandler::Notify(int32_t type, int32_t bytes, const char* entryName, const char* path,
                             bool isDirectory) {
  progress.type = type;
  progress.bytes = bytes;
  progress.entryName = entryName;
  progress.path = path;
  progress.isDirectory = isDirectory;
  int32_t result = progressCallback ? progressCallback(&progress) : 0;
  progress.entryName = nullptr;
  progress.path = nullptr;
  return result;
}

bool UnzipHandler::Open(const char* archivePath) {
  Close();
  if (!archivePath) return false;
  archive = OpenZip(archivePath);
  if (!archive) return false;
  std::string path = archivePath;
  // The default destination is the archive's path without its extension: /a/b.zip gives /a/b.
  size_t dot = path.rfind('.');
  if (dot != std::string::npos) path.resize(dot);
  if (path.size() > kMaxDestination) path.resize(kMaxDestination);
  defaultDestination = path;
  return true;
}

bool UnzipHandler::Extract(const char* archivePath, const char* destination, bool junkPaths,
                           int32_t forcedMode) {
  Close();
  if (!Open(archivePath)) return false;
  // Must come after Open, which sets the default destination for this archive.
  std::string dest = destination ? destination : defaultDestination;
  bool result = ExtractAll(dest.c_str(), junkPaths, forcedMode);
  Close();
  return result;
}

bool UnzipHandler::ExtractAll(const char* destination, bool junkPaths, int32_t forcedMode) {
  if (!archive) return false;
  if (!destination || !CreateDirectoryRecursive(destination)) {
    Log(50, "Folder creation failed: %s", destination ? destination : "");
    return false;
  }
  unz_global_info global;
  // An archive without entries counts as a failure.
  if (unzGetGlobalInfo(archive, &global) != UNZ_OK || global.number_entry == 0) {
    Log(50, "Failed to get file count.");
    return false;
  }
  if (unzGoToFirstFile(archive) != UNZ_OK) {
    Log(50, "Failed to go to First File.");
    return false;
  }
  // Drops links left over from an earlier run that stopped at a failing entry.
  pendingLinks.clear();
  for (;;) {
    // The first entry that fails ends the run; what is already on disk stays, and the collected
    // links are not made.
    if (!ExtractCurrentEntry(destination, junkPaths, forcedMode)) return false;
    if (unzGoToNextFile(archive) != UNZ_OK) break;
  }
  // Made last, so no entry of this run can be written through a link from the same archive.
  CreatePendingLinks(destination);
  pendingLinks.clear();
  return true;
}

bool UnzipHandler::ExtractCurrentEntry(const char* destination, bool junkPaths, int32_t forcedMode) {
  if (!archive) return false;
  EntryPlan plan;
  plan.destination = destination ? destination : defaultDestination;
  if (!CreateDirectoryRecursive(plan.destination.c_str())) {
    Log(50, "Failed to create destinationFolder '%s'.  %s", plan.destination.c_str(),
        ErrorText(errno).c_str());
    return false;
  }
  EntryInfo info;
  if (!GetCurrentEntryInfo(info)) return false;
  plan.name = info.name;
  // A folder entry such as "a/b/" is left with an empty name, so no folder is made for it.
  if (junkPaths) plan.name = LastPart(plan.name);
  plan.fullPath = JoinPath(plan.destination, plan.name);
  // Checked after junking, so "../../x" is refused as it stands but accepted as "x" when paths are
  // junked.
  if (HasParentComponent(plan.name)) return false;
  // -1 asks for the entry's own mode; any other value replaces it.
  plan.mode = forcedMode == -1 ? info.unixMode : static_cast<uint32_t>(forcedMode);
  plan.isDirectory = info.isDirectory;

  Fd dest(open(plan.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dest.get() < 0) {
    Log(50, "Failed to create destinationFolder '%s'.  %s", plan.destination.c_str(),
        ErrorText(errno).c_str());
    return false;
  }
  // Decided by the entry's own mode, not by plan.mode, so a forced mode cannot turn a link into a
  // file holding its target.
  if ((info.unixMode & kTypeMask) == kTypeLink) return ExtractLink(dest.get(), plan);
  if (StartsWith(plan.name, kCompanionFolder)) {
    std::string last = LastPart(plan.name);
    // At least one character must follow "._", since ExtractCompanion takes the rest as the name
    // of the target.
    if (last.size() >= 3 && StartsWith(last, "._")) return ExtractCompanion(dest.get(), plan);
    plan.discarded = true;
  }
  return ExtractFolderOrFile(dest.get(), plan);
}

bool UnzipHandler::GetCurrentEntryInfo(EntryInfo& info) {
  if (!archive) return false;
  // Together with the sizes reduced by one below, this keeps name and comment terminated: minizip
  // adds no terminator when a text fills its buffer, and a longer one is cut.
  std::memset(&info, 0, sizeof info);
  unz_file_info raw;
  if (unzGetCurrentFileInfo(archive, &raw, info.name, sizeof info.name - 1, nullptr, 0, info.comment,
                            sizeof info.comment - 1) != UNZ_OK)
    return false;
  info.versionMadeBy = static_cast<uint32_t>(raw.version);
  info.versionNeeded = static_cast<uint32_t>(raw.version_needed);
  info.flags = static_cast<uint32_t>(raw.flag);
  info.compressionMethod = static_cast<uint32_t>(raw.compression_method);
  info.dosDate = static_cast<uint32_t>(raw.dosDate);
  info.crc32 = static_cast<uint32_t>(raw.crc);
  info.compressedSize = static_cast<uint32_t>(raw.compressed_size);
  info.uncompressedSize = static_cast<uint32_t>(raw.uncompressed_size);
  info.internalAttributes = static_cast<uint32_t>(raw.internal_fa);
  // The upper 16 bits carry the Unix mode: 0x81A40000 gives 0x81A4, which is octal 0100644.
  info.unixMode = static_cast<uint32_t>(raw.external_fa >> 16);
  // Done before the folder test, so that "dir\" is seen as a folder, and before the caller looks
  // for ".." components.
  for (char* p = info.name; *p; ++p)
    if (*p == '\\') *p = '/';
  size_t length = std::strlen(info.name);
  info.isDirectory = length > 0 && info.name[length - 1] == '/';
  return true;
}

bool UnzipHandler::MakeFolderWithRetries(int dirFd, const std::string& name, const std::string& path) {
  int error = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (mkdirat(dirFd, name.c_str(), 0775) == 0) return true;
    // Saved at once, because the calls that follow may change errno; it is restored before the
    // failing return, where MakeFolders and the log messages of callers read it.
    error = errno;
    struct stat st;
    // Made meanwhile by someone else: fine when it is a folder.
    if (error == EEXIST && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      return true;
    if (attempt == kAttempts) break;
    Log(10, "Failed to create directory: %s with code %s", path.c_str(), ErrorText(error).c_str());
    PauseBeforeRetry();
  }
  Log(40, "Failed to create directory after %d retry attempts: %s with code %s", kAttempts, path.c_str(),
      ErrorText(error).c_str());
  errno = error;
  return false;
}

bool UnzipHandler::CreateDirectoryRecursive(const char* path) {
  if (!path || !*path) return false;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  // lstat does not follow links, so a link at this path fails with ENOTDIR even when it points to
  // a folder.
  if (lstat(p.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) errno = ENOTDIR;
    return S_ISDIR(st.st_mode);
  }
  size_t slash = p.rfind('/');
  // Parents come first: with only /a present, /a/b/c makes /a/b and then /a/b/c. The root and a
  // name without a slash end the recursion.
  if (slash != std::string::npos && slash > 0 && !CreateDirectoryRecursive(p.substr(0, slash).c_str()))
    return false;
  return MakeFolderWithRetries(AT_FDCWD, p, p);
}

// Walks the folders of `relative` below `baseFd`, never through a link,
// making the missing ones when `create` is set. The descriptor of the last
// folder, or -1 with errno set.
int UnzipHandler::MakeFolders(int baseFd, const std::string& basePath, const std::string& relative,
                              bool create) {
  // A descriptor of its own for the base folder, so baseFd stays with the caller and an empty
  // relative path simply returns the base.
  Fd current(openat(baseFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string path = basePath;
  for (const std::string& c : Components(relative)) {
    path = JoinPath(path, c);
    int next = OpenNoFollow(current.get(), c, O_RDONLY | O_DIRECTORY);
    // Whatever stands in the way but a link or a file is worth trying to make.
    if (next < 0 && errno != ELOOP && errno != ENOTDIR && create &&
        MakeFolderWithRetries(current.get(), c, path))
      next = OpenNoFollow(current.get(), c, O_RDONLY | O_DIRECTORY);
    if (next < 0) {
      // Gives callers one error for a link or a file in the way.
      if (errno == ELOOP) errno = ENOTDIR;
      return -1;
    }
    // Closes the parent; from here on names are looked up in the folder just opened.
    current.reset(next);
  }
  // Ownership passes to the caller.
  return current.release();
}

bool UnzipHandler::ExtractLink(int destFd, const EntryPlan& plan) {
  // The parent folders are made now, because CreatePendingLinks does not create any.
  Fd folder(MakeFolders(destFd, plan.destination, FolderPart(plan.name), true));
  if (folder.get() < 0) {
    Log(50, "Failed to CreateFilePath: %s", plan.fullPath.c_str());
    return false;
  }
  if (unzOpenCurrentFilePassword(archive, password) != UNZ_OK) {
    Log(50, "Failed to unzOpenCurrentFilePassword: %s", plan.fullPath.c_str());
    return false;
  }
  std::string target;
  std::vector<char> block(kLinkBlock);
  int got;
  bool ended = false;
  // The entry's data is the link's target. It is read to the end even after a zero byte or an
  // overlong target, because minizip reports a CRC mismatch on closing only when all the data has
  // been read.
  while ((got = unzReadCurrentFile(archive, block.data(), static_cast<unsigned>(block.size()))) > 0) {
    if (ended || target.size() > kMaxLinkTarget) continue;  // too long to be made anyway
    // The target ends at the first zero byte: "a/b", a zero byte and further data give "a/b".
    size_t n = strnlen(block.data(), static_cast<size_t>(got));
    target.append(block.data(), n);
    ended = n < static_cast<size_t>(got);
  }
  int closed = unzCloseCurrentFile(archive);
  if (got < 0) return false;
  if (closed == UNZ_CRCERROR) {
    Log(50, "CRC mismatch in %s", plan.fullPath.c_str());
    return false;
  }
  pendingLinks.emplace(plan.fullPath, FileInfo{target, plan.name, plan.mode});
  return true;
}

void UnzipHandler::CreatePendingLinks(const std::string& destination) {
  Fd dest(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Keys were built with the same JoinPath, so cutting this prefix leaves the path below the
  // destination: "/out/a/l" with destination "/out" gives "a/l".
  const std::string prefix = JoinPath(destination, "");
  for (const auto& [path, link] : pendingLinks) {
    const std::string relative = path.substr(prefix.size());
    const std::string leaf = LastPart(relative);
    const std::string folderPart = FolderPart(relative);
    Fd folder(dest.get() < 0 ? -1 : MakeFolders(dest.get(), destination, folderPart, false));
    bool made = false;
    if (!LinkStaysInside(link.linkTarget, Components(folderPart).size())) {
      Log(40, "Skipped symbolic link %s: its target %s leads outside the destination", path.c_str(),
          link.linkTarget.c_str());
    } else if (folder.get() >= 0) {
      // symlinkat fails when something already stands at that name, so an extracted file is not
      // replaced by a link.
      made = symlinkat(link.linkTarget.c_str(), folder.get(), leaf.c_str()) == 0;
    }
    // Only a link made here gets the mode: whatever else stands at its place
    // is not ours to change.
    if (made && ModeSet(link.mode)) {
      // A mode of link type describes the link itself. A mode without it, such as a forced 0644,
      // goes to what the link points to.
      if ((link.mode & kTypeMask) == kTypeLink) {
        fchmodat(folder.get(), leaf.c_str(), link.mode & 0777, AT_SYMLINK_NOFOLLOW);
      } else {
        open_how how{};
        how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
        // The kernel follows the new link but refuses any path that leaves the destination, so the
        // mode cannot reach a file outside. Where the call fails, the target keeps its mode.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        Fd target(static_cast<int>(syscall(SYS_openat2, dest.get(), relative.c_str(), &how, sizeof how)));
        if (target.get() >= 0) fchmod(target.get(), link.mode & 0777);
      }
    }
    // Sent even when the link was not made; a stop answer leaves the remaining links unmade.
    if (Notify(kEntryDone, 0, link.entryName.c_str(), path.c_str(), false) == kStop) break;
  }
}

int UnzipHandler::OpenOutput(int dirFd, const std::string& leaf, const std::string& path) {
  int error = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // O_NONBLOCK keeps the open from hanging on a FIFO; it is cleared again once the descriptor
    // proves to be a regular file.
    int fd = OpenNoFollow(dirFd, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK);
    if (fd < 0 && errno == ELOOP) {
      // A link where the file goes: the file replaces it, never its target.
      Log(40, "Replacing the symbolic link at %s", path.c_str());
      // ENOENT means the link has gone already, which serves as well. O_EXCL then makes sure the
      // file is a new one.
      if (unlinkat(dirFd, leaf.c_str(), 0) == 0 || errno == ENOENT)
        fd = OpenNoFollow(dirFd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK);
    }
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
      }
      close(fd);
      // Something other than a regular file is in the way; the next attempt may find it gone.
      errno = EEXIST;
    }
    error = errno;
    if (attempt == kAttempts) break;
    Log(10, "Failed to open file : %s with code %s", path.c_str(), ErrorText(error).c_str());
    PauseBeforeRetry();
  }
  Log(40, "Cannot open file '%s' after all retries for writing: %s", path.c_str(),
      ErrorText(error).c_str());
  return -1;
}

// Copies the current entry's data into `out` (which it closes), then sends
// the entry's end event.
bool UnzipHandler::CopyEntryData(int out, const std::string& path, const EntryPlan& plan) {
  Fd output(out);
  if (unzOpenCurrentFilePassword(archive, password) != UNZ_OK) {
    Log(50, "Failed to unzOpenCurrentFilePassword: %s", path.c_str());
    return false;
  }
  bool ok = true;
  std::vector<char> block(kFileBlock);
  for (;;) {
    int got = unzReadCurrentFile(archive, block.data(), static_cast<unsigned>(block.size()));
    if (got == 0) break;
    // A decoding error, a short write and any non-zero answer from the callback all end the copy
    // as a failure.
    if (got < 0 || write(output.get(), block.data(), static_cast<size_t>(got)) != got ||
        Notify(kBlockWritten, got, plan.name.c_str(), path.c_str(), false) != 0) {
      ok = false;
      break;
    }
  }
  // Keeps the permission bits and drops the file type: 0100755 & 07777 is 0755.
  if (ok && ModeSet(plan.mode)) fchmod(output.get(), plan.mode & 07777);
  // Closed before the end event, so the callback finds the file complete.
  output.reset();
  // Closes the entry on failure too. The CRC result counts only after a full copy, so an earlier
  // failure is not reported as a mismatch.
  if (unzCloseCurrentFile(archive) == UNZ_CRCERROR && ok) {
    Log(50, "CRC mismatch in %s", path.c_str());
    ok = false;
  }
  // Sent after a failed copy as well, though not when the entry could not be opened; the answer is
  // ignored.
  Notify(kEntryDone, 0, plan.name.c_str(), path.c_str(), false);
  return ok;
}

bool UnzipHandler::ExtractFolderOrFile(int destFd, const EntryPlan& plan) {
  // For a folder entry every component is a folder to make; for a file the last one is left out.
  const std::string folderPart = plan.isDirectory ? plan.name : FolderPart(plan.name);
  Fd folder(MakeFolders(destFd, plan.destination, folderPart, true));
  if (folder.get() < 0) {
    Log(50, "Failed to CreateFilePath: %s. %s", plan.fullPath.c_str(), ErrorText(errno).c_str());
    return false;
  }
  if (plan.isDirectory && ModeSet(plan.mode)) fchmod(folder.get(), plan.mode & 0777);
  // A folder gets a single end event, while a file gets a start event here and its end event from
  // CopyEntryData.
  int32_t answer = Notify(plan.isDirectory ? kEntryDone : kFileStart, 0, plan.name.c_str(),
                          plan.fullPath.c_str(), plan.isDirectory);
  if (answer == kStop) return false;
  // A skipped file is not created, but its parent folders already exist.
  if (answer == kSkip || plan.isDirectory) return true;

  const std::string leaf = LastPart(plan.name);
  int out = OpenOutput(folder.get(), leaf, plan.fullPath);
  if (out < 0) return false;
  bool ok = CopyEntryData(out, plan.fullPath, plan);
  if (plan.discarded) unlinkat(folder.get(), leaf.c_str(), 0);
  return ok;
}

bool UnzipHandler::ExtractCompanion(int destFd, const EntryPlan& plan) {
  // "__MACOSX/dir/._a.txt" leaves "dir/._a.txt", whose attributes belong to dir/a.txt below the
  // destination.
  const std::string inner = plan.name.substr(std::strlen(kCompanionFolder));
  const std::string folderPart = FolderPart(inner);
  const std::string targetName = LastPart(inner).substr(2);
  const std::string targetPath = JoinPath(JoinPath(plan.destination, folderPart), targetName);
  if (targetPath.size() > kMaxCompanionTarget) {
    Log(50, "Companion target too long: %s", targetPath.c_str());
    return false;
  }
  if (pendingLinks.count(targetPath)) {
    // The link is made after every file, and Linux keeps no user attributes
    // on links: an empty file made here would only stand in its way.
    Log(40, "Skipped the attributes of the symbolic link %s", targetPath.c_str());
    return true;
  }

  // The target's folder is never made here: without it the entry fails below.
  Fd folder(MakeFolders(destFd, plan.destination, folderPart, false));
  Fd target;
  if (folder.get() >= 0) {
    // A missing target is created empty, so a companion that comes before its file has something
    // to put the attributes on; OpenOutput later truncates that same file and fills it.
    target.reset(OpenNoFollow(folder.get(), targetName, O_RDONLY | O_NONBLOCK));
    if (target.get() < 0 && errno == ELOOP) {
      Log(40, "Replacing the symbolic link at %s", targetPath.c_str());
      unlinkat(folder.get(), targetName.c_str(), 0);
    }
    if (target.get() < 0 && (errno == ENOENT || errno == ELOOP))
      target.reset(OpenNoFollow(folder.get(), targetName, O_RDONLY | O_CREAT | O_EXCL | O_NONBLOCK));
  }
  // Kept for the message below, since making and filling the temporary file may change errno.
  int targetError = errno;

  const std::string templ = platform::Resolve("/tmp/zntzip.temp.XXXXXX");
  // mkstemp writes the final name into its argument, so it needs a writable, terminated copy.
  std::vector<char> tempPath(templ.begin(), templ.end());
  tempPath.push_back('\0');
  Fd temp(mkstemp(tempPath.data()));
  if (temp.get() < 0) {
    Log(50, "Failed to create temp file: %s", templ.c_str());
    return false;
  }
  // CopyEntryData closes the descriptor it is given, so it gets a duplicate and temp stays open
  // for UnpackAppleDouble. Both share one file offset, which stands at the end of the data after
  // the copy.
  bool ok = CopyEntryData(dup(temp.get()), tempPath.data(), plan);
  if (ok && target.get() < 0) {
    Log(50, "Failed to open %s. %s", targetPath.c_str(), ErrorText(targetError).c_str());
    ok = false;
  }
  if (ok) {
    std::vector<platform::SkippedAttribute> skipped;
    std::string why;
    ok = platform::UnpackAppleDouble(temp.get(), target.get(), &skipped, &why);
    // Skipped attributes are logged as warnings; the return value alone decides whether the entry
    // failed.
    for (const auto& s : skipped)
      Log(40, "Skipped attribute %s of %s: %s", s.name.c_str(), targetPath.c_str(), s.reason.c_str());
    if (!ok) Log(50, "Failed to apply %s to %s: %s", plan.name.c_str(), targetPath.c_str(), why.c_str());
  }
  // Every path past a successful mkstemp comes through here, so the temporary file is removed
  // after a failure too.
  unlink(tempPath.data());
  return ok;
}
