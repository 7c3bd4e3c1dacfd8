// The fake apps panel: an applet built on the SDK (applets/sdk/), driven by
// the fake Core through the entry points of fakes/libs/core/applet_entry.h.
// It journals every message it receives, answers GetProductInfo, and plays
// its scenario (scenario.h) on a thread of its own.
//
// Its commands: the container commands ("UserContextData" and the others of
// VasaSDK::ContainerMessageManager), and "UserAction",
// "proxyCredentialsUpdated", "ShowFileOpenDialog_Response",
// "ProcessCommandLine" and "GetProductInfo" in its string handlers; anything
// else goes through the SDK's "not defined" line.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "applets/sdk/applet_message_manager.h"
#include "fakes/libs/apps_panel/scenario.h"

namespace fake_apps_panel {

class FakeAppsPanel : public VasaSDK::AppletMessageManager {
 public:
  explicit FakeAppsPanel(Scenario scenario);
  ~FakeAppsPanel() override;

  // Init through the SDK, then the "load" reactions and the player thread.
  bool Start(const char* commandLineXml, const ContainerCallbacks* callbacks);
  char* Process(const CoreMessage* message, FreeFn* freeReply);
  // Ends the player (a step waiting for its reply is given up by Core).
  void Stop();

 private:
  class Container;

  VasaSDK::AppletMessageOutput OnIgnored(const std::string& data);
  VasaSDK::AppletMessageOutput OnProcessCommandLine(const std::string& data);
  VasaSDK::AppletMessageOutput OnGetProductInfo(const std::string& data);

  void Fire(const std::string& on, const nlohmann::json& fields);
  void Play();

  Scenario scenario_;

  std::mutex lock_;
  std::condition_variable cv_;
  std::string context_;                         // the default object context
  std::vector<int> seen_, fired_;               // per reaction
  std::deque<std::vector<Step>> pending_;       // scripts waiting to run
  bool stopping_ = false;
  std::thread player_;
};

}  // namespace fake_apps_panel
