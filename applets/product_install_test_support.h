// One installer process for the product-installation tests: a private
// platform whose bundle lies on a mounted image, a context that made its
// identity profile and product-installation manager through the registered
// factories, the configured product "PHSP" 22.0, the fake Core with its
// apps panel beside the bundle's parent, and a recorder of every progress
// record the manager hands to the workflow. Tests that include this link
// fake_core_paths.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "applets/apps_panel_interface.h"
#include "applets/product_install_factory.h"
#include "applets/pxim_message_manager.h"
#include "core/base/context_test_support.h"
#include "services/uma_user_profile.h"
#include "testing/fake_core.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"
#include "testing/wait_for.h"

namespace applets_test {

// A copy of one record as the workflow received it.
struct SeenRecord {
  float progress = 0;
  int type = 0;
  int errorCode = 0;
  bool resumable = false;
  std::optional<std::string> subErrorCode, moreInfoLink, errorParamXML, context;
};

inline std::optional<std::string> Copy(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// What the apps panel's progress p arrives as.
inline float Rescaled(float p) { return p * 90.0f / 100.0f + 10.0f; }

inline bool Eventually(const std::function<bool()>& done, int seconds = 20) {
  return testing_support::WaitFor(done, std::chrono::seconds(seconds));
}

inline std::map<std::string, std::string> WorldSettings(std::map<std::string, std::string> settings) {
  const std::map<std::string, std::string> defaults = {
      {"proxy", "direct"},
      {"console_user", "nobody"},
      {"applets.progress_step_ms", "50"},
      {"download.file_retry_ms", "1"},
      {"download.size_probe_retry_ms", "1"},
  };
  settings.insert(defaults.begin(), defaults.end());
  return settings;
}

class ProductInstallWorld {
 public:
  // `control` is the fake Core's control file ("apps_panel" the scenario).
  explicit ProductInstallWorld(const nlohmann::json& control = nlohmann::json::object(),
                               const std::map<std::string, std::string>& settings = {})
      : root_(WorldSettings(settings)), factories_(Factories()) {
    root_.Set("bundle", root_.Path("/Volumes/Kiv Installer/Install.app"));
    context_ = std::make_unique<core_test::ContextWithLog>();
    ConfigXml& config = context_->context->config;
    config.setProperty("sapCode", "PHSP");
    config.setProperty("version", "22.0");
    config.setProperty("locale", "en_US");
    context_->context->locale = "en_US";
    context_->context->installHelperPipeName = "B6F1C1D2-0000-4000-8000-00000000A1B2";
    core_ = std::make_unique<testing_support::FakeCore>(root_, root_.Path("/Volumes/Core"), control);
    manager().setProgressFunction([this](ProductProgressInfo* r) {
      SeenRecord seen{r->progress, r->type, r->errorCode, r->isErrorResumable != 0,
                      Copy(r->subErrorCode), Copy(r->moreInfoLink), Copy(r->errorParamXML), Copy(r->context)};
      std::function<void(const SeenRecord&)> hook;
      {
        std::lock_guard<std::mutex> guard(lock_);
        records_.push_back(seen);
        hook = hook_;
      }
      if (hook) hook(seen);
      return 0;
    });
  }
  ~ProductInstallWorld() {
    manager().setProgressFunction(nullptr);
    if (!manager().getCorePath().empty()) manager().finalizeCoreLibrary();
    context_.reset();
  }
  ProductInstallWorld(const ProductInstallWorld&) = delete;
  ProductInstallWorld& operator=(const ProductInstallWorld&) = delete;

  testing_support::TempRoot& root() { return root_; }
  testing_support::FakeCore& core() { return *core_; }
  ApplicationContext& context() { return *context_->context; }
  PXIMMessageManager& manager() { return *context_->context->productInstallManager; }
  AppsPanelInterface& panel() { return manager().getAppsPanel(); }
  UMAUserProfile& profile() { return *context_->context->userProfile; }
  core_test::ContextWithLog& log() { return *context_; }

  // The identity profile as a token exchange would leave it.
  void SignIn(const std::string& profileJson) { profile().setUserProfile(profileJson, false); }

  // Core up and the apps panel loaded, as the workflow has them before it
  // starts the installation.
  void LoadPanel() {
    ASSERT_TRUE(manager().initCoreLibrary());
    ASSERT_EQ(panel().loadAppsPanel(), 0);
  }

  // Called on the thread that hands over each record, after it is kept.
  void OnRecord(std::function<void(const SeenRecord&)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
  }
  std::vector<SeenRecord> Records() const {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
  }
  std::vector<SeenRecord> Records(int type) const {
    std::vector<SeenRecord> out;
    for (const SeenRecord& r : Records())
      if (r.type == type) out.push_back(r);
    return out;
  }
  void ClearRecords() {
    std::lock_guard<std::mutex> guard(lock_);
    records_.clear();
  }

  // The apps panel's "received" journal lines of one command, in order.
  std::vector<nlohmann::json> Received(const std::string& command) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& j : core_->Journal("apps_panel", "received"))
      if (j.value("command", "") == command) out.push_back(std::move(j));
    return out;
  }
  // Every command the apps panel received, in order.
  std::vector<std::string> ReceivedCommands() const {
    std::vector<std::string> out;
    for (const nlohmann::json& j : core_->Journal("apps_panel", "received")) out.push_back(j.value("command", ""));
    return out;
  }
  // What processMessage was handed, as "<command>" for Core's own commands
  // and "<target>/<command>" for applet messages, in order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const nlohmann::json& j : core_->Journal("core", "processMessage")) {
      const nlohmann::json& m = j["message"];
      const std::string command = m.value("command", "");
      out.push_back(m.value("messageType", "") == "Core" ? command : m.value("targetAppletID", "") + "/" + command);
    }
    return out;
  }
  // The processMessage lines of one such key.
  std::vector<nlohmann::json> SentLines(const std::string& key) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& j : core_->Journal("core", "processMessage")) {
      const nlohmann::json& m = j["message"];
      const std::string command = m.value("command", "");
      const std::string k = m.value("messageType", "") == "Core" ? command : m.value("targetAppletID", "") + "/" + command;
      if (k == key) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  static ContextFactories Factories() {
    ContextFactories factories;
    factories.userProfile.make = [] { return new UMAUserProfile; };
    factories.userProfile.destroy = [](UMAUserProfile* p) { delete p; };
    registerProductInstallManager(factories);
    return factories;
  }

  testing_support::TempRoot root_;
  core_test::ScopedContextFactories factories_;
  std::unique_ptr<core_test::ContextWithLog> context_;
  std::unique_ptr<testing_support::FakeCore> core_;
  mutable std::mutex lock_;
  std::vector<SeenRecord> records_;
  std::function<void(const SeenRecord&)> hook_;
};

// A profile JSON of a signed-in user.
inline std::string ProfileJson(const std::string& userId = "A1B2C3@ZentuID", const std::string& token = "tok-123") {
  nlohmann::json j = {{"userId", userId}, {"access_token", token}, {"name", "Ann Example"},
                      {"email", "ann@example.com"}};
  return j.dump();
}

}  // namespace applets_test
