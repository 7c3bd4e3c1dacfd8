// Recorders for tests of the workflow and of what stands on it: a view
// mediator whose sendMessageToView records, a gateway whose sends record,
// recorders for the workflow's operations table, and a probe of the
// workflow's shadows. Header-only; tests include it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/context_test_support.h"
#include "core/gateway_send.h"
#include "core/view_mediator_base.h"
#include "core/workflow_manager.h"
#include "core/workflow_locks.h"
#include "core/workflow_manager_probe.h"
#include "platform/child_process.h"
#include "services/tlm_wrapper.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"
#include "testing/wait_for.h"
#include "util/json.h"
#include "util/json_utils.h"

namespace core_test {

// A member of a page message's JSON data as text; "<not json>" when the
// data does not parse.
inline std::string Member(const std::string& data, const std::string& name) {
  Json::Value root;
  if (!JsonUtils::Parse(data, root)) return "<not json>";
  return JsonUtils::MemberText(root, name);
}

using testing_support::WaitFor;

struct ViewMessage {
  std::string message;
  std::string data;
  bool operator==(const ViewMessage&) const = default;
};

class RecordingMediator : public ViewMediatorBase {
 public:
  void sendMessageToView(const std::string& message, const std::string& data) override {
    {
      std::lock_guard<std::mutex> lock(lock_);
      messages_.push_back({message, data});
    }
    if (onSend) onSend(message, data);
  }
  void processMessageFromView(const std::string& message, const std::string& data) override {
    std::lock_guard<std::mutex> lock(lock_);
    fromView_.push_back({message, data});
  }
  void terminate() override { record("terminate"); }
  void showSignInPage() override { record("showSignInPage"); }
  void hideWindow() override { record("hideWindow"); }
  void setProxyCredentials(const std::string& userName, const std::string& password) override {
    record("setProxyCredentials(" + userName + "," + password + ")");
    {
      std::lock_guard<std::mutex> lock(lock_);
      proxyPairs_.push_back({userName, password});
    }
  }

  std::vector<ViewMessage> messages() const {
    std::lock_guard<std::mutex> lock(lock_);
    return messages_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const ViewMessage& m : messages()) out.push_back(m.message);
    return out;
  }
  // Messages named `message`, in order.
  std::vector<std::string> dataOf(const std::string& message) const {
    std::vector<std::string> out;
    for (const ViewMessage& m : messages()) {
      if (m.message == message) out.push_back(m.data);
    }
    return out;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(lock_);
    return calls_;
  }
  // processMessageFromView's messages, in order.
  std::vector<ViewMessage> fromView() const {
    std::lock_guard<std::mutex> lock(lock_);
    return fromView_;
  }
  // setProxyCredentials' pairs {user name, password}, in order.
  std::vector<ViewMessage> proxyPairs() const {
    std::lock_guard<std::mutex> lock(lock_);
    return proxyPairs_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(lock_);
    messages_.clear();
    calls_.clear();
    fromView_.clear();
    proxyPairs_.clear();
  }

  // Runs after each message was recorded, on the sending thread.
  std::function<void(const std::string&, const std::string&)> onSend;

 private:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back(call);
  }
  mutable std::mutex lock_;
  std::vector<ViewMessage> messages_;
  std::vector<ViewMessage> fromView_;
  std::vector<ViewMessage> proxyPairs_;
  std::vector<std::string> calls_;
};

struct Packet {
  int type;
  std::string text;
};

// A sendViewMessage call: fromView true for packet 2, false for packet 3.
struct GatewayViewMessage {
  std::string message;
  std::string data;
  bool fromView;
  bool operator==(const GatewayViewMessage&) const = default;
};

class RecordingGateway : public IGatewaySend {
 public:
  bool isConnected() const override {
    std::lock_guard<std::mutex> lock(lock_);
    return connected_;
  }
  int sendPacket(int type, const std::string& text) override {
    int result;
    {
      std::lock_guard<std::mutex> lock(lock_);
      packets_.push_back({type, text});
      result = sendResult_;
    }
    if (onPacket) onPacket(type, text);
    return result;
  }
  void sendInitPacket() override {
    std::lock_guard<std::mutex> lock(lock_);
    ++initPackets_;
  }
  void sendViewMessage(const std::string& message, const std::string& data, bool fromView) override {
    std::lock_guard<std::mutex> lock(lock_);
    viewMessages_.push_back({message, data, fromView});
  }

  void sendProxyData() override {
    std::lock_guard<std::mutex> lock(lock_);
    ++proxyDataSends_;
  }

  void setConnected(bool connected) {
    std::lock_guard<std::mutex> lock(lock_);
    connected_ = connected;
  }
  void setSendResult(int result) {
    std::lock_guard<std::mutex> lock(lock_);
    sendResult_ = result;
  }
  std::vector<Packet> packets(int type) const {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<Packet> out;
    for (const Packet& p : packets_) {
      if (p.type == type) out.push_back(p);
    }
    return out;
  }
  // The UI-state records sent, decoded.
  std::vector<WorkflowUIState> records() const {
    std::vector<WorkflowUIState> out;
    for (const Packet& p : packets(CB_PktID_UIState)) {
      WorkflowUIState record{};
      if (decodeWorkflowUIState(p.text, &record)) out.push_back(record);
    }
    return out;
  }
  int initPackets() const {
    std::lock_guard<std::mutex> lock(lock_);
    return initPackets_;
  }
  std::vector<GatewayViewMessage> viewMessages() const {
    std::lock_guard<std::mutex> lock(lock_);
    return viewMessages_;
  }
  void clearViewMessages() {
    std::lock_guard<std::mutex> lock(lock_);
    viewMessages_.clear();
  }
  int proxyDataSends() const {
    std::lock_guard<std::mutex> lock(lock_);
    return proxyDataSends_;
  }

  // Runs for each packet, on the sending thread (a link to the peer).
  std::function<void(int, const std::string&)> onPacket;

 private:
  mutable std::mutex lock_;
  bool connected_ = true;
  int sendResult_ = 0;
  std::vector<Packet> packets_;
  std::vector<GatewayViewMessage> viewMessages_;
  int initPackets_ = 0;
  int proxyDataSends_ = 0;
};

// Puts recorders in every entry of a workflow's operations table: each call
// is journalled by name (with its text argument, if any) and answers what
// the test set, by default success. The UI-action check answers, unless set,
// as the real one does for a pending alert: stop while one is pending.
class RecordingOperations {
 public:
  explicit RecordingOperations(WorkflowManager& workflow) : workflow_(workflow) {
    WorkflowOperations& ops = workflow.operations();
    ops.handleCurrentUIAction = [this] {
      bool pending = workflow_.uiStateSnapshot().uiAction == UIAction_AlertPending;
      bool result = answer("handleCurrentUIAction");
      std::lock_guard<std::mutex> lock(lock_);
      return results_.count("handleCurrentUIAction") != 0 ? result : !pending;
    };
    ops.acquireWorkflowLocks = [this] { return answer("acquireWorkflowLocks"); };
    ops.checkCaseSensitiveVolumes = [this] { return answer("checkCaseSensitiveVolumes"); };
    ops.loadStoredProxyCredentials = [this] { answer("loadStoredProxyCredentials"); };
    ops.storeProxyCredentials = [this] { answer("storeProxyCredentials"); };
    ops.syncAudienceId = [this] { answer("syncAudienceId"); };
    ops.isPiiNoticeShown = [this] { return answer("isPiiNoticeShown"); };
    ops.savePiiNoticeShown = [this] { answer("savePiiNoticeShown"); };
    ops.validateInstallLocation = [this](const std::string& location, std::string& errorNumber) {
      errorNumber = locationErrorNumber;
      return answer("validateInstallLocation", location);
    };
    // The four texts, "null" for an absent one.
    ops.sendUserResponse = [this](const AppsPanelCommandArgs* args) {
      auto text = [](const char* value) { return value != nullptr ? std::string(value) : "null"; };
      answer("sendUserResponse", args == nullptr ? "null"
                                                 : text(args->command) + "," + text(args->proxyUser) + "," +
                                                       text(args->proxyPassword) + "," +
                                                       text(args->installLocation));
      return int32_t{0};
    };
    ops.waitForProductInstallThread = [this] { answer("waitForProductInstallThread"); };
    ops.startHardwareSummaryFetch = [this] { return answer("startHardwareSummaryFetch"); };
    ops.getProductsData = [this](const std::string& code) { return answer("getProductsData", code); };
    ops.selectInstallableVersion = [this] {
      note("selectInstallableVersion");
      return installableVersion;
    };
    ops.runCompatibilityCheck = [this](std::string& result, bool& isWarning) {
      result = compatibilityResult;
      isWarning = compatibilityWarning;
      return answer("runCompatibilityCheck");
    };
    ops.downloadApplicationsXml = [this](std::string& path) {
      path = applicationsXmlPath;
      return answer("downloadApplicationsXml");
    };
    ops.parseApplicationsXml = [this](ZpxApplicationInfo& info, const std::string& path) {
      info = applicationInfo;
      return answer("parseApplicationsXml", path);
    };
    ops.loadInstallManagerLibrary = [this] { return answer("loadInstallManagerLibrary"); };
    ops.StartInstallWorkflow = [this] { return answer("StartInstallWorkflow"); };
    ops.launchInstallHelper = [this](const std::string& name) { return answer("launchInstallHelper", name); };
    ops.handshakeWithInstallHelper = [this](const std::string& name) {
      return answer("handshakeWithInstallHelper", name);
    };
    ops.StartProductInstallWorkflow = [this] { return answer("StartProductInstallWorkflow"); };
    ops.releaseWorkflowLocks = [this](bool keep) {
      return answer("releaseWorkflowLocks", keep ? "true" : "false");
    };
    ops.sendProductLaunchEvent = [this] { return answer("sendProductLaunchEvent"); };
    ops.launchHubApp = [this](bool now) { return answer("launchHubApp", now ? "true" : "false"); };
    ops.loadHubLaunchAgent = [this] { answer("loadHubLaunchAgent"); };
    ops.relaunchFromTempCopy = [this] { answer("relaunchFromTempCopy"); };
    ops.endPXIMWorkflow = [this] {
      note("endPXIMWorkflow");
      return int32_t{0};
    };
  }

  // The answer of a bool operation (default true).
  void setResult(const std::string& name, bool result) {
    std::lock_guard<std::mutex> lock(lock_);
    results_[name] = result;
  }
  // Runs inside the named operation, before it answers.
  void setAction(const std::string& name, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(lock_);
    actions_[name] = std::move(action);
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(lock_);
    return calls_;
  }
  // Calls other than the UI-action check, which every tick makes.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const std::string& call : calls()) {
      if (call != "handleCurrentUIAction") out.push_back(call);
    }
    return out;
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const std::string& call : calls()) n += call == name || call.rfind(name + "(", 0) == 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.clear();
  }

  int32_t installableVersion = 0;
  std::string compatibilityResult;
  bool compatibilityWarning = false;
  std::string applicationsXmlPath = "/tmp/applications.xml";
  ZpxApplicationInfo applicationInfo;
  std::string locationErrorNumber;  // what a failed location check yields

 private:
  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back(call);
  }
  bool answer(const std::string& name, const std::string& argument = "") {
    std::function<void()> action;
    bool result = true;
    {
      std::lock_guard<std::mutex> lock(lock_);
      calls_.push_back(argument.empty() ? name : name + "(" + argument + ")");
      auto it = results_.find(name);
      if (it != results_.end()) result = it->second;
      auto a = actions_.find(name);
      if (a != actions_.end()) action = a->second;
    }
    if (action) action();
    return result;
  }
  WorkflowManager& workflow_;
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  std::map<std::string, bool> results_;
  std::map<std::string, std::function<void()>> actions_;
};

// A temporary root with the given settings, a context with its log
// recorded, a workflow manager that is not started, the recording mediator
// and gateway set where the workflow finds them, and recorders in its
// operations table. Analytics goes to a port where nothing listens unless a
// test points `tlm.host.default` at the fake event service (kEventRoute);
// the wrapper starts afresh with each world. Destroyed in the order the
// context's teardown uses: the quit flag, the workflow (joining its
// threads), the analytics flush, the rest.
inline constexpr char kEventRoute[] =
    R"({"method":"POST","path":"/hsmessaging/rest","event_tracking":{"ack":"guid"}})";

inline std::map<std::string, std::string> WorkflowSettings(std::map<std::string, std::string> settings) {
  const std::map<std::string, std::string> defaults = {
      {"proxy", "direct"},
      {"tls_ca_file", testing_support::FakeServices::CaFile()},
      {"console_user", "nobody"},
      {"tlm.host.default", "127.0.0.1:1"},
      {"tlm.post_timeout_s", "10"},
  };
  settings.insert(defaults.begin(), defaults.end());
  return settings;
}

struct WorkflowWorld {
  explicit WorkflowWorld(const std::map<std::string, std::string>& settings = {})
      : root(WorkflowSettings(settings)) {
    context.context->viewMediator = &mediator;
    context.context->workflowManager = workflow.get();
    workflow->setGateway(&gateway);
  }
  ~WorkflowWorld() {
    context.context->quitRequested = true;
    workflow.reset();
    ops.reset();
    TLMWrapper::resetForTesting();
    context.context->workflowManager = nullptr;
    context.context->viewMediator = nullptr;
  }
  WorkflowWorld(const WorkflowWorld&) = delete;
  WorkflowWorld& operator=(const WorkflowWorld&) = delete;

  ApplicationContext* app() const { return context.context; }
  static bool ResetAnalytics() {
    TLMWrapper::resetForTesting();
    return true;
  }
  // The events posted to the fake event service so far (its "https"
  // listener's request bodies).
  static std::vector<std::string> PostedBodies(const testing_support::FakeServices& services) {
    std::vector<std::string> out;
    for (const auto& r : services.Requests("https")) {
      if (r["path"] == "/hsmessaging/rest") out.push_back(r["body"]);
    }
    return out;
  }
  // The process's role: the UI process (false, false), its elevated child
  // (true, true) or a UI process with administrator rights (true, false).
  void setRole(bool isAdmin, bool isChild) {
    context.context->isAdmin = isAdmin;
    context.context->isChild = isChild;
  }

  testing_support::TempRoot root;
  bool analyticsFresh = ResetAnalytics();  // before the context is made
  ContextWithLog context;
  RecordingMediator mediator;
  RecordingGateway gateway;
  std::unique_ptr<WorkflowManager> workflow = std::make_unique<WorkflowManager>();
  std::unique_ptr<RecordingOperations> ops = std::make_unique<RecordingOperations>(*workflow);
};

#ifdef KIV_LOCK_HOLDER
// Another process holding one lock, as a sibling installer would; it ends
// (and the system gives its unit back) when this object goes. Its answer
// also tells whether the lock could be taken from outside at all.
class LockHolder {
 public:
  // kind "simple" or "counting".
  LockHolder(const std::string& kind, int32_t number, int32_t initialValue = 1) {
    int out[2];
    if (pipe(out) != 0) return;
    platform::SpawnOptions options;
    options.stdoutFd = out[1];
    options.nullStdin = true;
    std::vector<std::string> args = {kind, std::to_string(number)};
    if (kind == "counting") args.push_back(std::to_string(initialValue));
    if (!platform::Spawn(KIV_LOCK_HOLDER, args, &pid_, options)) pid_ = -1;
    close(out[1]);
    char buffer[16] = {};
    ssize_t n = pid_ > 0 ? read(out[0], buffer, sizeof buffer - 1) : 0;
    close(out[0]);
    answer_ = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  ~LockHolder() { End(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return answer_ == "held\n"; }
  const std::string& answer() const { return answer_; }
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    platform::WaitChild(pid_, &status);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string answer_;
};

// What another installer sees while the product installs: the bootstrapper
// and NEV locks free to take, the installation lock taken.
inline void ExpectOnlyTheInstallationLockTaken() {
  LockHolder bootstrapper("simple", kBootstrapperLockId);
  LockHolder nev("counting", kNevLockId);
  LockHolder installation("counting", kZpxInstallationLockId);
  EXPECT_TRUE(bootstrapper.held()) << bootstrapper.answer();
  EXPECT_TRUE(nev.held()) << nev.answer();
  EXPECT_EQ(installation.answer(), "busy\n");
}
#endif

}  // namespace core_test
