/*
 * Starts programs, hands URLs to a browser opener and lists processes from /proc. LaunchProcess
 * picks between a detached route, which also understands application bundles, and a task route
 * that may wait for the exit status. A child that nobody waits for goes to ReapInBackground, since
 * an ended child stays a zombie until its parent collects it. OpenURLInBrowser filters by scheme
 * before it starts anything.
 */
#include "util/process_utils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/child_process.h"
#include "platform/property_list.h"
#include "platform/settings.h"
#include "util/logger.h"

namespace TeskUtils {
namespace ProcessUtils {
namespace {

constexpr const char* kModule = "ProcessUtils";
constexpr const char* kTracking = "mv=product&mv2=zpxc";
// The kernel keeps at most this many characters of a process's name.
constexpr size_t kShortNameLength = 15;

const char* ErrorName(int e) {
  // Gives the symbolic name, such as "EACCES", or null for a number the C library does not know.
  const char* name = strerrorname_np(e);
  return name ? name : "UNKNOWN";
}

// The program an application bundle starts: Contents/MacOS/<CFBundleExecutable>.
bool BundleExecutable(const std::string& bundle, std::string* out) {
  std::ifstream in(bundle + "/Contents/Info.plist", std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  auto plist = platform::ParsePropertyList(buf.str());
  std::string name;
  // The name must be a single path component, so the result stays directly inside Contents/MacOS.
  if (!platform::PlistDictString(plist.get(), "CFBundleExecutable", &name) || name.empty() ||
      name.find('/') != std::string::npos || name == "..") {
    return false;
  }
  *out = bundle + "/Contents/MacOS/" + name;
  return true;
}

// The launch-service route: the program runs on its own, nobody waits for it.
bool LaunchDetached(const std::string& path, const std::vector<std::string>& arguments,
                    tesk::Logger* logger) {
  // A plain file is started as it is. For a folder, BundleExecutable replaces this with the inner
  // program; when it can't, ENOEXEC is reported and nothing is spawned.
  std::string program = path;
  struct stat st;
  int error = 0;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !BundleExecutable(path, &program)) {
    error = ENOEXEC;
  }
  pid_t pid = -1;
  // errno is saved at once, before logging or other calls can change it.
  if (error == 0 && !platform::Spawn(program, arguments, &pid)) error = errno;
  if (error != 0) {
    UtilityLog(logger, 40, kModule, "Failed in LSOpenApplication. ErrorString (%s:%s), For file %s",
               ErrorName(error), strerror(error), path.c_str());
    return false;
  }
  platform::ReapInBackground(pid);
  return true;
}

bool ReadSmallFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  *out = buf.str();
  return true;
}

}  // namespace

bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments,
                   int32_t* /*reserved1*/, bool waitForExit, int32_t* exitStatus,
                   bool bringToFront, int32_t* /*reserved2*/, tesk::Logger* logger) {
  if (path.empty()) return false;
  struct stat st;
  // Comes before the first log line, so a missing program leaves no trace in the log.
  if (stat(path.c_str(), &st) != 0) return false;

  UtilityLog(logger, 20, kModule, "Launch Process at path %s", path.c_str());
  for (size_t i = 0; i < arguments.size(); ++i) {
    UtilityLog(logger, 20, kModule, "Launch Process With Arg %d : %s", static_cast<int>(i),
               arguments[i].c_str());
  }

  // There is no front request to carry here; the route's other rules hold.
  if (bringToFront) return LaunchDetached(path, arguments, logger);

  UtilityLog(logger, 30, kModule, "Launch Process With Task ");
  pid_t pid = -1;
  if (!platform::Spawn(path, arguments, &pid)) return false;
  if (waitForExit) {
    int status = 0;
    // The status is written only after a successful wait, and the caller may pass null when it is
    // not wanted.
    if (platform::WaitChild(pid, &status) && exitStatus) *exitStatus = status;
  } else {
    platform::ReapInBackground(pid);
  }
  return true;
}

namespace internal {

std::string WithTracking(const std::string& url) {
  std::string result = url;
  // Three cases: "p" gets "?", "p?" gets nothing and "p?x=1" gets "&" before the parameters. Only
  // the first "?" matters; later ones belong to the query.
  size_t q = result.find('?');
  if (q == std::string::npos) {
    result += "?";
  } else if (q + 1 != result.size()) {
    result += "&";
  }
  result += kTracking;
  return result;
}

bool IsBrowsableUrl(const std::string& url) {
  size_t colon = url.find(':');
  // Text without a colon, or starting with one, has no scheme.
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    // The character functions are undefined for negative values, which a plain char may hold.
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    // Schemes ignore case, so "HTTP" is compared as "http".
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme == "http" || scheme == "https" || scheme == "file";
}

}  // namespace internal

bool OpenURLInBrowser(const std::string& url, bool addTracking) {
  if (url.empty()) return false;
  if (!internal::IsBrowsableUrl(url)) {
    // Only the scheme: the rest of a URL may carry tokens.
    size_t colon = url.find(':');
    // Cut to 32 characters, because the text before the colon can be of any length.
    std::string scheme = colon == std::string::npos ? "" : url.substr(0, std::min(colon, size_t{32}));
    UtilityLog(nullptr, 40, kModule, "Refused to open a URL of scheme '%s' in the browser",
               scheme.c_str());
    return false;
  }
  std::string target = addTracking ? internal::WithTracking(url) : url;
  std::string opener = platform::Settings::Get().Value("browser_opener", "xdg-open");
  platform::SpawnOptions options;
  // The default opener is a bare program name, not a path.
  options.searchPath = true;
  options.nullStdin = true;
  pid_t pid = -1;
  // The URL travels as one argument of its own, so "&" or blanks in it do not split it.
  if (platform::Spawn(opener, {target}, &pid, options)) {
    platform::ReapInBackground(pid);
  } else {
    UtilityLog(nullptr, 40, kModule, "Unable to start the browser opener %s", opener.c_str());
  }
  return true;
}

bool GetRunningProcesses(std::vector<ProcessInfo>& out) {
  // Old entries go first, so a caller can reuse one vector for repeated listings.
  out.clear();
  DIR* proc = opendir("/proc");
  if (!proc) return true;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    // /proc also holds entries that are not processes, such as "self"; the number must fill the
    // whole name.
    if (!end || *end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    std::string stat;
    if (!ReadSmallFile(base + "/stat", &stat)) continue;  // gone meanwhile
    // "pid (name) state ...": the name may hold blanks and parentheses.
    size_t open = stat.find('(');
    // The last ")" ends the name. In "42 (a (b)) S 1" open is 3 and close is 9, so the name is the
    // 5 characters "a (b)" and the state, two places after close, is "S".
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        close + 2 >= stat.size()) {
      continue;
    }
    char state = stat[close + 2];
    // Z is a zombie and X a dead process; neither still runs.
    if (state == 'Z' || state == 'X') continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    char path[PATH_MAX + 1] = {};
    ssize_t n = readlink((base + "/exe").c_str(), path, PATH_MAX);
    // The link can't be read for some processes, kernel threads among them. They are still listed,
    // with an empty path.
    std::string exe = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    // At exactly 15 characters the name may have been cut, so the file name from the executable's
    // path is used. "a-sleeper-with-a-long-name" shows up in stat as "a-sleeper-with-".
    if (name.size() == kShortNameLength) {
      size_t slash = exe.rfind('/');
      name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    }
    out.push_back({static_cast<int32_t>(pid), name, name, exe});
  }
  closedir(proc);
  return true;
}

}  // namespace ProcessUtils
}  // namespace TeskUtils
