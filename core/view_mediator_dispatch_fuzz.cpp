// Page messages as the root child gets them from the UI process (packet 2):
// the input is the message name, a line feed, then the data. Whatever comes,
// nothing throws; the child shows no chooser, opens no browser and keeps its
// install location; the state and the UI action take only the rows' values;
// the proxy pair is the data's; only the social row talks to the page, only
// the override row syncs; and the proxy password never reaches the log.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/base/context_test_support.h"
#include "core/program_hooks.h"
#include "core/view_mediator_silent.h"
#include "core/workflow_test_support.h"
#include "services/tlm_wrapper.h"
#include "testing/temp_root.h"
#include "testing/utility_log_capture.h"
#include "util/json.h"
#include "util/json_utils.h"
#include "util/log_redaction.h"

namespace {

constexpr int32_t kStart = WFState_DownloadApplicationsXml;  // forwarded in administrator states
const char kLocation[] = "/Applications/Start";

struct Child {
  Child() {
    TLMWrapper::releaseInstance();  // no events leave the process
    context.context->isChild = true;
    context.context->isAdmin = true;
    context.context->workflowManager = &workflow;
    context.context->viewMediator = &silent;
    ProgramHooks hooks;
    hooks.browseInstallLocation = [](std::string&, std::string&, const std::string&) -> bool { std::abort(); };
    setProgramHooks(std::move(hooks));
  }

  testing_support::TempRoot root{std::map<std::string, std::string>{
      {"browser_opener", "/nonexistent/opener"}, {"tlm.host.default", "127.0.0.1:1"}}};
  core_test::ContextWithLog context;
  WorkflowManager workflow;
  ViewMediatorSilent silent;
  testing_support::UtilityLogCapture utilityLog;
};

// The written form of the proxy data's other members: the password may
// appear in the line only where another member carries the same text.
bool passwordMayShow(const Json::Value& page, const std::string& password) {
  const Json::Value* own = JsonUtils::Member(page, "password");
  Json::Value rest(Json::objectValue);
  for (const std::string& name : page.getMemberNames()) {
    const Json::Value* value = JsonUtils::Member(page, name);
    if (value != own) rest[name] = *value;
  }
  return TeskUtils::RedactForLog(Json::FastWriter().write(rest)).find(password) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Child* child = new Child;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string message = input.substr(0, split);
  const std::string text = split == std::string::npos ? "" : input.substr(split + 1);

  auto gateway = std::make_unique<core_test::RecordingGateway>();
  child->workflow.setGateway(gateway.get());
  child->workflow.updateUiState([](WorkflowUIState& s) {
    s.state = kStart;
    s.uiAction = UIAction_None;
    s.crossButtonOverride = 0;
    s.cancelRequested = 0;
  });
  child->workflow.setInstallLocation(kLocation);
  child->context.context->setProxyCredentials("", "", false);
  child->context.context->config.setEnvironment("");
  child->silent.setSocialProviderId("");
  child->context.log->lines.clear();
  child->utilityLog.clear();

  child->silent.processMessageFromView(message, text);

  const WorkflowUIState after = child->workflow.uiStateSnapshot();
  static const std::set<int32_t> states = {kStart, WFState_ShowSignIn, WFState_SubmitSurvey, WFState_ShowMain,
                                           WFState_SavePii};
  static const std::set<int32_t> actions = {UIAction_None,         UIAction_ProxyLogin,   UIAction_Retry,
                                            UIAction_Cancel,       UIAction_QuitConfirmed, UIAction_QuitDeclined,
                                            UIAction_LocationRetry};
  if (states.count(after.state) == 0 || actions.count(after.uiAction) == 0) std::abort();
  if (after.cancelRequested != (after.uiAction == UIAction_QuitConfirmed ? 1 : 0)) std::abort();
  if (child->workflow.getInstallLocation() != kLocation) std::abort();
  if (!child->utilityLog.lines().empty()) std::abort();  // the browser was asked for

  const auto sent = gateway->viewMessages();
  if (message == "welcomeSocialSignInButtonClick") {
    if (sent.size() != 1 || sent[0].message != "showSpinnerScreen" || sent[0].fromView) std::abort();
    if (child->silent.getSocialProviderId() != text) std::abort();
  } else if (!sent.empty()) {
    std::abort();
  }
  if (!gateway->packets(CB_PktID_UIState).empty() && message != "overrideCrossButtonState") std::abort();

  const auto& lines = child->context.log->lines;
  if (lines.empty() || lines.front().level != 10 || lines.front().moduleColumn != "ViewMediatorBase") std::abort();
  if (message == "proxyAlertLoginButtonClicked") {
    std::string user, password;
    child->context.context->getProxyCredentials(user, password);
    Json::Value page;
    if (JsonUtils::Parse(text, page)) {
      if (user != JsonUtils::MemberText(page, "userName") || password != JsonUtils::MemberText(page, "password")) {
        std::abort();
      }
      const std::string prefix = "Processing message from view: " + message + " data:";
      const std::string& line = lines.front().message;
      if (line.compare(0, prefix.size(), prefix) != 0) std::abort();
      if (password.size() >= 6 && !passwordMayShow(page, password) &&
          line.find(password, prefix.size()) != std::string::npos) {
        std::abort();
      }
    } else if (!user.empty() || !password.empty()) {
      std::abort();
    }
  }
  child->workflow.setGateway(nullptr);
  return 0;
}
