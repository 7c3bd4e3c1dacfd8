// Stand-in of the platform's disk-image tool for our own image format (see
// platform/disk_image.h). "attach" unpacks the payload archive into the
// mount point and records the image (platform/image_tool_state.h), "info
// -plist" lists attached images, "detach" removes the mount and the record.
// Everything lives below the platform root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/disk_image.h"
#include "platform/image_tool_state.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "util/unzip_handler.h"

namespace {

// Makes a path absolute and tidy by text alone: "/a/b/../c/" becomes "/a/c", and links are not
// resolved. Records are compared as strings, so both sides need this one spelling. An empty path
// stays empty.
std::string Normalized(const std::string& path) {
  std::string p = path;
  if (p.empty()) return p;
  if (p[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
  }
  p = std::filesystem::path(p).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// A mount point below the platform root: a path already below it stays,
// any other is read as a path of the emulated machine.
std::string UnderRoot(const std::string& path) {
  std::string root = platform::Root();
  std::string p = Normalized(path);
  // The slash after the root keeps "/tmp/r2" from passing as a path below "/tmp/r". With that
  // root, "/Volumes/X" becomes "/tmp/r/Volumes/X".
  if (root == "/" || p == root || p.rfind(root + "/", 0) == 0) return p;
  return Normalized(platform::Resolve(path));
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mode is applied only when running as root; otherwise the new folders get the default mode
// under the umask.
bool MakeFolders(const std::string& path, mode_t mode) {
  if (geteuid() == 0) return platform::MakeFoldersNoFollow(path, mode, -1, -1);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return !ec && std::filesystem::is_directory(path);
}

// Returns the exit status 1, so callers can report and leave in one statement.
int Fail(const char* verb, const std::string& reason) {
  fprintf(stderr, "hdiutil: %s failed - %s\n", verb, reason.c_str());
  return 1;
}

// True when the path can become a mount point. lstat does not follow links, so a link to an empty
// folder is refused. *exists tells the caller whether there was a folder to put back after a
// failure.
bool EmptyOrMissingFolder(const std::string& path, bool* exists) {
  struct stat st;
  *exists = lstat(path.c_str(), &st) == 0;
  if (!*exists) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  return std::filesystem::is_empty(path, ec) && !ec;
}

// Copies the payload out of the image into a private file and unpacks it.
bool Unpack(int image, const platform::DiskImageLayout& layout, const std::string& workDir,
            const std::string& mountPoint) {
  if (layout.payloadLength == 0) return true;
  std::string tmpl = workDir + "/payload-XXXXXX";
  // mkstemp writes the chosen name over the X characters, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int out = mkstemp(name.data());
  if (out < 0) return false;
  std::string archive = name.data();
  bool ok = true;
  char buf[65536];
  for (uint64_t done = 0; ok && done < layout.payloadLength;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, layout.payloadLength - done));
    // Reads at explicit offsets from the payload's start. A payload of 100000 bytes takes at least
    // two rounds, up to 65536 and then the rest. A read of 0 means the image ends too early and
    // fails the copy.
    ssize_t n = pread(image, buf, want, static_cast<off_t>(layout.payloadOffset + done));
    ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
    if (ok) done += static_cast<uint64_t>(n);
  }
  close(out);
  if (ok) {
    UnzipHandler unzip;
    ok = unzip.Extract(archive.c_str(), mountPoint.c_str(), false, -1);
  }
  // The archive copy goes away whether or not the extraction worked.
  unlink(archive.c_str());
  return ok;
}

// Checks come first, then the folder, the contents and last the record, so an image is listed only
// once its files are in place. Each failure after the open closes the image, and failures after
// unpacking began also remove the mount point.
int Attach(const std::vector<std::string>& args) {
  std::string image, wanted;
  bool quiet = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // Without a following argument "-mountpoint" falls through to the ignored options, and the
    // default place is used.
    if (args[i] == "-mountpoint" && i + 1 < args.size()) {
      wanted = args[++i];
    } else if (args[i] == "-quiet") {
      quiet = true;
    } else if (!args[i].empty() && args[i][0] == '-') {
      continue;  // -noverify, -readonly ...: what this tool does anyway
    } else if (image.empty()) {
      image = args[i];
    }
  }
  if (image.empty()) return Fail("attach", "no image given");
  image = Normalized(image);
  int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("attach", strerror(errno));
  platform::DiskImageLayout layout;
  if (!platform::ReadDiskImageLayout(fd, &layout)) {
    close(fd);
    return Fail("attach", "image not recognized");
  }
  platform::ImageToolState state;
  if (!state.Lock(true)) {
    close(fd);
    return Fail("attach", "cannot record the image");
  }
  for (const auto& r : state.records) {
    // An image can be attached only once at a time, going by its normalized path.
    if (r.image == image) {
      close(fd);
      return Fail("attach", "Resource busy");
    }
  }
  std::string mountPoint;
  if (!wanted.empty()) {
    mountPoint = UnderRoot(wanted);
  } else {
    std::string volume = BaseName(image);
    // Only the last extension goes: "App.1.2.dmg" gives "App.1.2". A leading dot is kept, so
    // ".dmg" does not become an empty name.
    if (size_t dot = volume.rfind('.'); dot != std::string::npos && dot > 0) volume.resize(dot);
    std::string base = platform::Resolve("/Volumes/" + volume);
    mountPoint = base;
    // symlink_status also counts a dangling link as taken. If "App" exists the next tries are "App
    // 1" and "App 2".
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(mountPoint)); ++n) {
      mountPoint = base + " " + std::to_string(n);
    }
  }
  bool existed = false;
  bool taken = false;
  // An image without payload leaves its mount folder empty, so the emptiness check alone would let
  // a second image take it.
  for (const auto& r : state.records) taken = taken || r.mountPoint == mountPoint;
  if (taken || !EmptyOrMissingFolder(mountPoint, &existed)) {
    close(fd);
    return Fail("attach", "Resource busy");
  }
  if (!MakeFolders(mountPoint, 0755)) {
    close(fd);
    return Fail("attach", strerror(errno));
  }
  bool unpacked = Unpack(fd, layout, state.dir(), mountPoint);
  close(fd);
  if (!unpacked) {
    platform::RemoveTreeNoFollow(mountPoint);
    // An empty folder that was there before the attach is made again after the cleanup.
    if (existed) mkdir(mountPoint.c_str(), 0755);
    return Fail("attach", "the image's contents could not be unpacked");
  }
  int highest = 1;
  // Skips the 9 characters of "/dev/disk" to read the number, so each record's device must begin
  // that way. Records disk2 and disk5 give disk6; with no records the first is disk2.
  for (const auto& r : state.records) highest = std::max(highest, atoi(r.dev.c_str() + 9));
  // The volume table reads an attached image's flags from this record.
  platform::AttachedImage record{image, mountPoint, "/dev/disk" + std::to_string(highest + 1), true, true};
  state.records.push_back(record);
  if (!state.Save()) {
    // Without a saved record detach could not find this mount, so the unpacked files are removed
    // again.
    platform::RemoveTreeNoFollow(mountPoint);
    return Fail("attach", "cannot record the image");
  }
  if (!quiet) printf("%s\t\t\t\t\t\t%s\n", record.dev.c_str(), mountPoint.c_str());
  return 0;
}

// Takes a device name or a mount point and ends at the first record that matches.
int Detach(const std::vector<std::string>& args) {
  std::string target;
  bool quiet = false;
  for (const auto& a : args) {
    if (a == "-quiet") {
      quiet = true;
    } else if (!a.empty() && a[0] == '-') {
      continue;  // -force
    } else if (target.empty()) {
      target = a;
    }
  }
  if (target.empty()) return Fail("detach", "no device or mount point given");
  platform::ImageToolState state;
  if (!state.Lock(true)) return Fail("detach", "cannot read the attached images");
  std::string asPath = UnderRoot(target);
  for (size_t i = 0; i < state.records.size(); ++i) {
    // A copy, not a reference: the record is erased below while its device name is still needed
    // for the message.
    const platform::AttachedImage r = state.records[i];
    // A mount point may be given as a path of the emulated machine or as the real one, so both
    // readings are compared.
    if (r.dev != target && r.mountPoint != asPath && r.mountPoint != Normalized(target)) continue;
    // The files go before the record. If removal fails the record stays, and detach can be tried
    // again.
    if (!platform::RemoveTreeNoFollow(r.mountPoint)) return Fail("detach", strerror(errno));
    state.records.erase(state.records.begin() + static_cast<long>(i));
    if (!state.Save()) return Fail("detach", "cannot record the change");
    if (!quiet) printf("\"%s\" ejected.\n", r.dev.c_str());
    return 0;
  }
  return Fail("detach", "No such file or directory");
}

// Prints the property list with "-plist" and a plain text listing otherwise; other arguments have
// no effect.
int Info(const std::vector<std::string>& args) {
  platform::ImageToolState state;
  if (!state.Lock(false)) return Fail("info", "cannot read the attached images");
  bool plist = false;
  for (const auto& a : args) plist = plist || a == "-plist";
  if (plist) {
    fputs(platform::AttachedImagesListing(state.records).c_str(), stdout);
    return 0;
  }
  for (const auto& r : state.records) {
    printf("================================================\nimage-path      : %s\n%s\t%s\n",
           r.image.c_str(), r.dev.c_str(), r.mountPoint.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "Usage: hdiutil attach|detach|info ...\n");
    return 1;
  }
  std::string verb = argv[1];
  // With only a verb given this range is empty, and each command handles missing arguments itself.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "attach") return Attach(args);
  if (verb == "detach" || verb == "eject") return Detach(args);
  if (verb == "info") return Info(args);
  fprintf(stderr, "hdiutil: unknown verb %s\n", verb.c_str());
  return 1;
}
