// For tests of the page-message dispatcher and the silent mediator: a
// recording mediator that runs the shared dispatcher and answers a few
// localised strings, a browser opener that records the URLs it is given,
// and the analytics events the fake event service received. Header-only.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/workflow_test_support.h"
#include "services/tlm_test_support.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"
#include "util/process_utils.h"

namespace core_test {

// Runs the base's dispatcher, as both real mediators do, and records what
// it sends to the page.
class DispatchingMediator : public RecordingMediator {
 public:
  void processMessageFromView(const std::string& message, const std::string& data) override {
    ViewMediatorBase::processMessageFromView(message, data);
  }
  std::string getLocalizedString(const std::string& key) override {
    auto it = strings.find(key);
    return it == strings.end() ? "" : it->second;
  }
  std::map<std::string, std::string> strings;
};

// The `browser_opener` setting pointed at a script that appends each URL it
// is given as one line. The opener runs in the background, so tests wait
// for the lines they expect.
class BrowserRecorder {
 public:
  explicit BrowserRecorder(testing_support::TempRoot& root)
      : record_(root.dir() + "/opened.txt"), script_(root.dir() + "/opener.sh") {
    testing_support::WriteFile(script_, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record_ + "'\n");
    chmod(script_.c_str(), 0755);
    root.Set("browser_opener", script_);
  }
  std::vector<std::string> Lines() const { return testing_support::ReadLines(record_); }
  // Waits (up to 10 s) until `count` URLs arrived; the URLs so far.
  std::vector<std::string> WaitFor(size_t count) const {
    for (int i = 0; i < 1000 && Lines().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Lines();
  }
  // Opens a marker through the same opener and waits for it: every URL a
  // row opened before has had the same head start.
  void Settle(const std::string& marker) const {
    TeskUtils::ProcessUtils::OpenURLInBrowser(marker, false);
    for (int i = 0; i < 1000; ++i) {
      auto lines = Lines();
      if (std::find(lines.begin(), lines.end(), marker) != lines.end()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::string record_, script_;
};

// The fake event service for analytics, with the wrapper pointed at it.
class EventService {
 public:
  explicit EventService(testing_support::TempRoot& root)
      : services_(root.dir() + "/services", std::string(R"({"routes":[)") + kEventRoute + "]}") {
    root.Set("tlm.host.default", "127.0.0.1:" + std::to_string(services_.Port("https")));
  }
  // Posts what the wrapper queued (a fresh wrapper follows), then every
  // event the service got so far.
  std::vector<tlm_test::PostedEvent> Flushed() {
    TLMWrapper::resetForTesting();
    std::vector<tlm_test::PostedEvent> out;
    for (const std::string& body : WorkflowWorld::PostedBodies(services_)) {
      out.push_back(tlm_test::ParsePosted(body));
    }
    return out;
  }

 private:
  testing_support::FakeServices services_;
};

// A world whose browser opener cannot start (WorkflowWorld keeps analytics
// on the machine).
inline std::map<std::string, std::string> MediatorSettings() {
  return {{"browser_opener", "/nonexistent/opener"}};
}

}  // namespace core_test
