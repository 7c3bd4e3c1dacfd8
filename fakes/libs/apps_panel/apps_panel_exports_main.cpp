// The exports of AppsPanel_BL.dylib; every other symbol of the library,
// the SDK and its registry included, is hidden, so the panel never binds to
// the program's own copy.
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "fakes/libs/apps_panel/apps_panel.h"
#include "fakes/libs/core/applet_entry.h"
#include "fakes/libs/core/core_journal.h"
#include "fakes/support/fake_support.h"
#include "util/hardware_utils.h"

#define APPLET_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex gLock;
fake_apps_panel::FakeAppsPanel* gPanel = nullptr;

// Unloaded without appletTerminate: the player must not outlive the code.
struct StopAtUnload {
  ~StopAtUnload() {
    std::lock_guard<std::mutex> guard(gLock);
    delete gPanel;  // stops the player
    gPanel = nullptr;
  }
} gStopAtUnload;

// The scenario of the control file's "apps_panel": inline, or a file.
fake_apps_panel::Scenario ReadScenario() {
  fake_apps_panel::Scenario scenario;
  std::string error;
  nlohmann::json control = fake_support::ReadControl(fake_core::kControlSetting, &error);
  nlohmann::json panel = control.contains("apps_panel") ? control["apps_panel"] : nlohmann::json::object();
  if (panel.is_string()) {
    std::string path = panel.get<std::string>();
    if (!path.empty() && path[0] != '/') path = fake_core::ControlFolder() + "/" + path;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    panel = nlohmann::json::parse(text.str(), nullptr, false);
    if (!in || panel.is_discarded()) error = "scenario file " + path + " is not JSON";
  }
  if (error.empty() && !fake_apps_panel::ParseScenario(panel, &scenario, &error))
    scenario = fake_apps_panel::Scenario{};
  if (!error.empty()) fake_core::Journal("apps_panel", {{"call", "error"}, {"what", error}});
  return scenario;
}

}  // namespace

APPLET_EXPORT int appletInitialize(const char* commandLineXml, const ContainerCallbacks* callbacks) {
  std::lock_guard<std::mutex> guard(gLock);
  if (gPanel) return 0;  // one panel per library
  fake_apps_panel::Scenario scenario = ReadScenario();
  // The SDK's own lines go to the container's log.
  HardwareUtils::gProgramLogFunction = callbacks ? callbacks->logFunction : nullptr;
  gPanel = new fake_apps_panel::FakeAppsPanel(std::move(scenario));
  return gPanel->Start(commandLineXml, callbacks) ? CORE_STATUS_SUCCESS : 0;
}

APPLET_EXPORT char* appletProcessMessage(const CoreMessage* message, FreeFn* freeReply) {
  fake_apps_panel::FakeAppsPanel* panel;
  {
    std::lock_guard<std::mutex> guard(gLock);
    panel = gPanel;
  }
  if (!panel) {
    if (freeReply) *freeReply = nullptr;
    return const_cast<char*>("");
  }
  return panel->Process(message, freeReply);
}

APPLET_EXPORT int appletTerminate() {
  std::lock_guard<std::mutex> guard(gLock);
  if (!gPanel) return 0;
  gPanel->Stop();
  delete gPanel;
  gPanel = nullptr;
  HardwareUtils::gProgramLogFunction = nullptr;
  return CORE_STATUS_SUCCESS;
}
