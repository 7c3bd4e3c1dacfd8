// entry_probe: the program's entry with recorders in place of the higher
// layers, for tests that run the modes as real processes (copied into a
// bundle as Contents/MacOS/Install). Every call of a recorder appends one
// line to the file of the setting "probe.journal":
//   start <argv[0]> <arguments...>         before installerMain
//   event <name>                           an analytics service event
//   setUserProfileEnvironment <name>
//   initMessageGateway child=<0|1>         answers "probe.gateway" == "ok"
//   startWorkflow | waitForReader | runApplicationMain | releaseAnalytics
//   launchHubApp installedNow=<0|1>
//   loadLocalizedDictionary <locale>       answers the file "probe.dictionary"
//   getProductInfo                         answers "probe.product_launch_path"
//   exit <code>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "core/base/application_context.h"
#include "core/base/context_factories.h"
#include "core/program_entry.h"
#include "core/program_hooks.h"
#include "platform/fd_io.h"
#include "platform/settings.h"
#include "util/file_utils.h"

namespace {

std::string setting(const char* key) { return platform::Settings::Get().Value(key); }

// Callbacks of the messaging library come from its own thread.
void record(const std::string& line) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  const std::string path = setting("probe.journal");
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string text = line + "\n";
  platform::WriteFully(fd, text.data(), text.size());
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string start = "start";
  for (int i = 0; i < argc; ++i) start += std::string(" ") + argv[i];
  record(start);

  ContextFactories factories;
  factories.setUserProfileEnvironment = [](ApplicationContext&, const std::string& name) {
    record("setUserProfileEnvironment " + name);
  };
  factories.initMessageGateway = [](ApplicationContext& context) {
    record(std::string("initMessageGateway child=") + (context.isChild ? "1" : "0"));
    return setting("probe.gateway") == "ok";
  };
  factories.startWorkflow = [](ApplicationContext&) {
    record("startWorkflow");
    return true;
  };
  factories.releaseAnalytics = [] { record("releaseAnalytics"); };
  setContextFactories(factories);

  ProgramHooks hooks;
  hooks.sendServiceEvent = [](const std::string& name) { record("event " + name); };
  hooks.launchHubApp = [](ApplicationContext&, bool installedNow) {
    record(std::string("launchHubApp installedNow=") + (installedNow ? "1" : "0"));
    return true;
  };
  hooks.waitForReader = [](ApplicationContext&) {
    record("waitForReader");
    return true;
  };
  hooks.runApplicationMain = [] {
    record("runApplicationMain");
    return 0;
  };
  hooks.loadLocalizedDictionary = [](std::string& dictionary, std::string& locale) {
    record("loadLocalizedDictionary " + locale);
    const std::string file = setting("probe.dictionary");
    if (file.empty() || !FileUtils::ReadFileContent(file, dictionary)) dictionary.clear();
  };
  hooks.getProductInfo = [](ApplicationContext&, std::string& launchPath) {
    record("getProductInfo");
    launchPath = setting("probe.product_launch_path");
    return !launchPath.empty();
  };
  setProgramHooks(hooks);

  const int code = installerMain(argc, argv);
  record("exit " + std::to_string(code));
  return code;
}
