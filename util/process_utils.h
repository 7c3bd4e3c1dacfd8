// Starting programs, opening URLs in the browser and listing processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tesk {
class Logger;
}

namespace TeskUtils {
namespace ProcessUtils {

struct ProcessInfo {
  int32_t pid = 0;
  std::string executableName;
  std::string bundleName;
  std::string executablePath;
};

// Starts the program at `path` with `arguments` (argv[0] is the path). With
// `bringToFront` the program (or the executable of an application bundle) is
// started on its own and never waited for; otherwise, with `waitForExit`, the
// call blocks and stores the exit status (or the ending signal's number). The
// two reserved pointers are never touched. True when the program started.
bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments,
                   int32_t* reserved1, bool waitForExit, int32_t* exitStatus, bool bringToFront,
                   int32_t* reserved2, tesk::Logger* logger);

// Opens an http, https or file URL with the "browser_opener" setting's
// program (default xdg-open). With `addTracking` the tracking parameters are
// appended. False for an empty URL or another scheme.
bool OpenURLInBrowser(const std::string& url, bool addTracking);

// Every live process (zombies left out), in the order the kernel lists them.
bool GetRunningProcesses(std::vector<ProcessInfo>& out);

namespace internal {
// The URL as it is handed to the browser.
std::string WithTracking(const std::string& url);
// Whether a URL's scheme may be opened in the browser.
bool IsBrowsableUrl(const std::string& url);
}  // namespace internal

}  // namespace ProcessUtils
}  // namespace TeskUtils
