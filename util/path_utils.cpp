/*
 * Turns folder numbers into paths, finds files in the running bundle and does small operations on
 * path strings. Base numbers resolve through the platform layer, while composed ones re-enter
 * GetSpecialFolderPath for a lower number and append text, so 21 goes through 18 to 2. Looked-up
 * folders are created when missing, but appended suffixes are text only. Bundle resources start
 * from the same BundlePath as folder 16.
 */
#include "util/path_utils.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <vector>

#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "platform/users.h"

namespace PathUtils {
namespace {

// Local paths go through platform::Resolve; user paths start at the console user's home.
enum class Domain { kLocal, kUser };

// The look-up of a standard folder, made when missing (as the platform's
// folder search does with creation allowed). User-domain folders are those of
// the console user and are made for that user.
bool FindFolder(Domain domain, const std::string& relative, std::string& out) {
  std::string path;
  // To chown, an id of -1 means "leave unchanged". Local folders keep these values; only the user
  // domain fills in a real owner.
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  if (domain == Domain::kLocal) {
    path = platform::Resolve(relative);
  } else {
    platform::UserInfo user;
    if (!platform::ConsoleUser(&user)) return false;
    path = platform::HomeFolder(user) + relative;
    owner = user.uid;
    group = user.gid;
  }
  if (!platform::MakeFoldersNoFollow(path, 0755, owner, group)) return false;
  // Assigned only after the folder is there, so a failure leaves the caller's string as it was.
  out = path;
  return true;
}

std::string Standardize(const std::string& p) {
  // Works on the text alone: links are not followed. Normalizing keeps a trailing slash, so it is
  // stripped after, except for "/" itself: "/a/./Inst.app/" becomes "/a/Inst.app".
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool ExecutablePath(std::string& out) {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf.data(), PATH_MAX);
  if (n <= 0) return false;
  out.assign(buf.data(), static_cast<size_t>(n));
  return true;
}

// The main bundle: the "bundle" setting, else the .app around an executable in
// Contents/MacOS, else the executable's own folder.
std::string MainBundlePath(const std::string& exe) {
  if (auto b = platform::Settings::Get().Find("bundle")) return *b;
  std::filesystem::path dir = std::filesystem::path(exe).parent_path();
  // For "/Apps/X.app/Contents/MacOS/x" this climbs from MacOS past Contents to "/Apps/X.app".
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    return dir.parent_path().parent_path().string();
  }
  return dir.string();
}

bool BundlePath(std::string& out) {
  std::string exe;
  if (!ExecutablePath(exe)) return false;
  std::string exeDir = Standardize(std::filesystem::path(exe).parent_path().string());
  std::string bundle = Standardize(MainBundlePath(exe));
  // A program in a plain folder counts as its own bundle: "/opt/t/tool" has bundle folder
  // "/opt/t", equal to its own folder, so the result is "/opt/t/tool". Both sides are standardized
  // first, or a trailing slash in the setting would hide the match.
  out = (exeDir == bundle) ? exe : bundle;
  return true;
}

bool LogFolder(std::string& out) {
  platform::UserInfo user;
  if (!platform::ConsoleUser(&user)) return false;
  std::string home = platform::HomeFolder(user);
  // Home itself is the user's; Library and Logs are made for the user, 0700.
  if (!platform::MakeFoldersNoFollow(home, 0755, user.uid, user.gid)) return false;
  // Each level gets its own call, parent first, so a refusal at Library stops before Logs is
  // tried.
  std::string library = home + "/Library";
  std::string logs = library + "/Logs";
  if (!platform::MakeFoldersNoFollow(library, 0700, user.uid, user.gid)) return false;
  if (!platform::MakeFoldersNoFollow(logs, 0700, user.uid, user.gid)) return false;
  out = logs;
  return true;
}

bool WithSuffix(SpecialFolderId base, const char* suffix, std::string& out) {
  // Re-enters the look-up, writing the base into the caller's string. Number 25 goes to 18, then
  // 2, and gives "/Library/Application Support" + "/Zentu" + "/Tesk/LumoApp".
  GetSpecialFolderPath(base, out);
  out += suffix;
  return true;
}

}  // namespace

bool GetSpecialFolderPath(SpecialFolderId id, std::string& out) {
  switch (id) {
    case 0:
      return FindFolder(Domain::kLocal, "/Applications", out);
    case 2:
    case 3:
      return FindFolder(Domain::kLocal, "/Library/Application Support", out);
    case 9:
      // The home of the process's own account, while 10, 12 and 32 use the console user; the two
      // can differ when running as root.
      out = platform::OwnHomeFolder();
      return true;
    case 10:
      FindFolder(Domain::kUser, "/Documents", out);
      return true;
    case 12:
      FindFolder(Domain::kUser, "/Library/Application Support", out);
      return true;
    case 13:
      FindFolder(Domain::kLocal, "/Users/Shared", out);
      return true;
    case 15:
      out = platform::Resolve("/tmp");
      return true;
    case 16:
      BundlePath(out);
      return true;
    case 17: {
      std::string bundle;
      BundlePath(bundle);
      out = std::filesystem::path(bundle).parent_path().string();
      return true;
    }
    case 18:
      return WithSuffix(2, "/Zentu", out);
    case 19:
      return WithSuffix(12, "/Zentu", out);
    case 20:
      return WithSuffix(13, "/Zentu", out);
    case 21:
      return WithSuffix(18, "/Tesk", out);
    case 22:
      return WithSuffix(19, "/Tesk", out);
    case 23:
      return WithSuffix(20, "/Tesk", out);
    case 24:
      FindFolder(Domain::kLocal, "/Applications/Utilities", out);
      // Numbers 24 and 30 end in a slash, unlike the WithSuffix folders, so plain string joining
      // must allow for both forms.
      out += "/Kor Manager/";
      return true;
    case 25:
      return WithSuffix(18, "/Tesk/LumoApp", out);
    case 26:
      return WithSuffix(19, "/Tesk/LumoApp", out);
    case 27:
      return WithSuffix(18, "/KorManager/KORRefs", out);
    case 28:
      return WithSuffix(18, "/KTVRefs", out);
    case 29:
      return WithSuffix(18, "/Zentu Desktop Common", out);
    case 30:
      FindFolder(Domain::kLocal, "/Applications/Utilities", out);
      out += "/Zentu Pexora/";
      return true;
    case 31:
      return FindFolder(Domain::kLocal, "/Library/Preferences", out);
    case 32:
      return LogFolder(out);
    default:
      return false;
  }
}

bool GetBundleResourcesFolder(std::string& out) {
  std::string bundle;
  if (!BundlePath(bundle) || bundle.empty()) return false;
  out = Standardize(bundle) + "/Contents/Resources";
  return true;
}

bool GetBundleResourcePath(const std::string& name, const std::string& type,
                           const std::string& folder, std::string& out) {
  // Checked before a path is built. Refusing a leading "." covers ".." as well as hidden files.
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
      type.find('/') != std::string::npos) {
    return false;
  }
  std::string path;
  if (!GetBundleResourcesFolder(path)) return false;
  if (!folder.empty()) path += "/" + folder;
  // An empty type adds no dot: name "config" alone gives "/config".
  path += "/" + name + (type.empty() ? "" : "." + type);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out = path;
  return true;
}

bool GetParentPath(std::string& path) {
  if (path.empty()) return false;
  // dirname may change its argument and may return a pointer into it, so it gets a writable,
  // terminated copy that outlives the assignment. "/a/b/c" gives "/a/b", and a bare "name" gives
  // ".".
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  const char* parent = dirname(copy.data());
  path = parent ? parent : "";
  return true;
}

bool AppendPathComponent(std::string& path, const std::string& component) {
  if (path.empty() || component.empty()) return false;
  // Leading slashes of the component are dropped so that one separates the parts: "/a/" and "/b"
  // give "/a/b". A component of slashes only adds just the separator: "/a" and "///" give "/a/".
  size_t start = component.find_first_not_of('/');
  if (path.back() != '/') path += '/';
  if (start != std::string::npos) path += component.substr(start);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a link whose target is gone counts as missing.
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool PathExistsIsDirectory(const std::string& path, bool& isDirectory) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) {
    // Written on failure too, so the caller never reads an old value.
    isDirectory = false;
    return false;
  }
  isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool GetLastPathComponent(const std::string& path, std::string& out) {
  size_t slash = path.rfind('/');
  // Without a slash the output keeps its old value; with a trailing slash it becomes empty.
  if (slash != std::string::npos) out = path.substr(slash + 1);
  return true;
}

}  // namespace PathUtils
