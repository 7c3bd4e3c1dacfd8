// gateway_probe: the program's entry holding the real message gateway in
// either role, with a mediator that journals, for tests that run the UI
// process and its elevated child for real. Tests lay it down (and sign it)
// as a bundle's Contents/MacOS/Install and start it as the test user; the
// privileged helper starts it again as the child with "--pipename=<GUID>".
// The settings of core/testdata/gateway_probe.h steer it.
//
// Each process appends JSON lines to <journal folder>/ui.jsonl or child.jsonl:
//   {"event":"start", "argv", "uid", "euid", "exe", "bundle"}
//   {"event":"fromView"|"toView", "message", "data"}     the mediator's calls
//   {"event":"proxy", "user", "password"}                 setProxyCredentials
//   {"event":"ui", "pipeName", "installHelperPipeName", "installHelper2PipeName", "sessionId"}
//   {"event":"received", "state", "errorText", "remember"} what came from the peer
//   {"event":"end", the same and the context's install-helper pipe names and
//            the analytics session id}                   the child, once its reader ended
//   {"event":"waitForReader"}                             once the reader has ended
//   {"event":"exit", "code"}
//
// The road: the UI process, once the channel is open, sends the init packet,
// the page message, its state record and the proxy pair. The child answers
// the page message for the page, sends an analytics event, and on the proxy
// pair syncs a record of its own. Then the closer ends: the UI process
// returns from its main loop, or the child sets its quit flag.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/application_context.h"
#include "core/base/context_factories.h"
#include "core/base/helper_tool_messages.h"
#include "core/message_gateway.h"
#include "core/message_gateway_factory.h"
#include "core/program_entry.h"
#include "core/program_hooks.h"
#include "core/testdata/gateway_probe.h"
#include "core/view_mediator_base.h"
#include "core/workflow_manager.h"
#include "platform/elevation.h"
#include "platform/fd_io.h"
#include "platform/settings.h"
#include "services/tlm_wrapper.h"
#include "services/uma_user_profile.h"
#include "util/path_utils.h"

namespace {

using nlohmann::json;
namespace gp = gateway_probe;

// Tests alter a byte of this text in a signed copy: the program still runs.
const char kTamperMark[] = "gateway probe: a text for tests to alter";

bool gChild = false;

std::string setting(const char* key, const std::string& fallback = "") {
  return platform::Settings::Get().Value(key, fallback);
}

void journal(json entry) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  const std::string folder = setting(gp::kJournalFolder);
  if (folder.empty()) return;
  const std::string path = folder + (gChild ? "/child.jsonl" : "/ui.jsonl");
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = entry.dump() + "\n";
  platform::WriteFully(fd, text.data(), text.size());
  close(fd);
}

std::string link(const char* path) {
  char buf[4096];
  ssize_t n = readlink(path, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool waitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

json receivedRecord(ApplicationContext* ctx) {
  WorkflowUIState record = ctx->workflowManager->uiStateSnapshot();
  return {{"event", "received"},
          {"state", record.state},
          {"errorText", workflowErrorText(record)},
          {"remember", ctx->getRememberProxyCredentials()}};
}

// The mediator: journals, and in the child forwards what is meant for the
// page to the UI process, as the child's silent mediator does.
class ProbeMediator : public ViewMediatorBase {
 public:
  void sendMessageToView(const std::string& message, const std::string& data) override {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    if (gChild) {
      ctx->messageGateway->sendViewMessage(message, data, false);
      return;
    }
    journal({{"event", "toView"}, {"message", message}, {"data", data}});
    std::lock_guard<std::mutex> guard(lock_);
    toView_ = true;
  }
  void processMessageFromView(const std::string& message, const std::string& data) override {
    journal({{"event", "fromView"}, {"message", message}, {"data", data}});
    if (!gChild) return;
    TLMWrapper::getInstance()->sendServiceEvent(gp::kChildEvent);
    sendMessageToView(gp::kAnswerMessage, data);
  }
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    journal({{"event", "proxy"}, {"user", user}, {"password", password}});
    if (!gChild) return;
    ApplicationContext* ctx = ApplicationContext::getInstance();
    // The UI process's record came before its proxy pair.
    journal(receivedRecord(ctx));
    ctx->workflowManager->updateUiState([](WorkflowUIState& record) {
      record.state = WFState_ConnectInstallHelper;
      storeWorkflowErrorText(record, gp::kChildErrorText);
    });
    ctx->workflowManager->syncUiStateToPeer();
    if (setting(gp::kCloser) == "child") ctx->quitRequested = true;
  }
  bool toView() const {
    std::lock_guard<std::mutex> guard(lock_);
    return toView_;
  }

 private:
  mutable std::mutex lock_;
  bool toView_ = false;
};

ProbeMediator* gMediator = nullptr;

// Puts in the request what the test's settings say instead of the
// gateway's own path and argument.
class RewritingElevation : public platform::SystemElevation {
 public:
  platform::HelperExchange Exchange(const std::string& request, bool waitWithoutLimit) override {
    const auto& settings = platform::Settings::Get();
    HelperToolAction action;
    std::string rewritten;
    if (decodeHelperToolAction(request, &action)) {
      if (auto path = settings.Find(gp::kRequestPath)) action.processPath = *path;
      if (auto argument = settings.Find(gp::kRequestArgument)) action.cmdArgs = {*argument};
      if (auto extra = settings.Find(gp::kExtraArgument)) action.cmdArgs.push_back(*extra);
      if (encodeHelperToolAction(action, &rewritten)) return SystemElevation::Exchange(rewritten, waitWithoutLimit);
    }
    return SystemElevation::Exchange(request, waitWithoutLimit);
  }
};

int runUiProcess() {
  ApplicationContext* ctx = ApplicationContext::getInstance();
  MessageGateway* gateway = ctx->messageGateway;
  std::string session;
  TLMWrapper::getSessionId(session);
  journal({{"event", "ui"},
           {"pipeName", gateway->getPipeName()},
           {"installHelperPipeName", ctx->installHelperPipeName},
           {"installHelper2PipeName", ctx->installHelper2PipeName},
           {"sessionId", session}});
  if (setting(gp::kMode) == "launch") return 0;
  if (!waitFor([&] { return gateway->isConnected(); })) return 1;

  // Sent from this thread too, so the child has it before what follows.
  gateway->sendInitPacket();
  gateway->sendViewMessage(gp::kPageMessage, gp::kPageData, true);
  ctx->workflowManager->updateUiState([](WorkflowUIState& record) {
    record.state = WFState_DownloadApplicationsXml;
    storeWorkflowErrorText(record, gp::kUiErrorText);
  });
  ctx->workflowManager->syncUiStateToPeer();
  ctx->setProxyCredentials(gp::kProxyUser, gp::kProxyPassword);
  ctx->setRememberProxyCredentials(true);
  gateway->sendProxyData();

  if (!waitFor([&] {
        return gMediator->toView() && ctx->workflowManager->getState() == WFState_ConnectInstallHelper;
      }))
    return 2;
  journal(receivedRecord(ctx));
  if (setting(gp::kCloser) == "child") {
    if (!waitFor([&] { return !gateway->isConnected(); })) return 3;
    gateway->waitForReader();
    journal({{"event", "waitForReader"}});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) gChild = gChild || std::string(argv[i]).rfind("--pipename=", 0) == 0;
  std::string bundle;
  PathUtils::GetSpecialFolderPath(16, bundle);
  journal({{"event", "start"},
           {"argv", std::vector<std::string>(argv, argv + argc)},
           {"uid", getuid()},
           {"euid", geteuid()},
           {"exe", link("/proc/self/exe")},
           {"bundle", bundle},
           {"mark", kTamperMark}});

  RewritingElevation rewriting;
  const auto& settings = platform::Settings::Get();
  if (settings.Find(gp::kRequestPath) || settings.Find(gp::kRequestArgument) || settings.Find(gp::kExtraArgument)) {
    platform::SetElevationForTesting(&rewriting);
  }

  ContextFactories factories;
  factories.userProfile.make = [] { return new UMAUserProfile; };
  factories.userProfile.destroy = [](UMAUserProfile* profile) { delete profile; };
  factories.setUserProfileEnvironment = [](ApplicationContext& ctx, const std::string& name) {
    ctx.userProfile->setEnvironment(name);
    const std::string guid = setting(gp::kUserGuid);
    if (!ctx.isChild && !guid.empty()) ctx.userProfile->setUserProfile(json{{"userId", guid}}.dump(), false);
  };
  factories.workflowManager.make = [] { return new WorkflowManager; };
  factories.workflowManager.destroy = [](WorkflowManager* workflow) { delete workflow; };
  // The workflow's record only carries what the peers send; its thread stays off.
  factories.startWorkflow = [](ApplicationContext&) { return true; };
  factories.makeViewMediator = [](bool, int, const char* const*) {
    gMediator = new ProbeMediator;
    return static_cast<ViewMediatorBase*>(gMediator);
  };
  factories.destroyViewMediator = [](ViewMediatorBase* view) { delete view; };
  factories.releaseAnalytics = [] { TLMWrapper::releaseInstance(); };

  ProgramHooks hooks;
  registerMessageGateway(factories, hooks);
  hooks.waitForReader = [wait = hooks.waitForReader](ApplicationContext& ctx) {
    bool ended = wait(ctx);
    json record = receivedRecord(&ctx);
    record["event"] = "end";
    std::string session;
    TLMWrapper::getSessionId(session);
    record["installHelperPipeName"] = ctx.installHelperPipeName;
    record["installHelper2PipeName"] = ctx.installHelper2PipeName;
    record["sessionId"] = session;
    journal(record);
    journal({{"event", "waitForReader"}});
    return ended;
  };
  hooks.sendServiceEvent = [](const std::string& name) { TLMWrapper::getInstance()->sendServiceEvent(name); };
  hooks.runApplicationMain = [] { return runUiProcess(); };
  setContextFactories(std::move(factories));
  setProgramHooks(std::move(hooks));

  const int code = installerMain(argc, argv);
  platform::SetElevationForTesting(nullptr);
  journal({{"event", "exit"}, {"code", code}});
  return code;
}
