// The shared page-message dispatcher: ViewMediatorBase's body of
// processMessageFromView. One row per page message, compared exactly and in
// the order below; a name in no row is ignored after the trace line.
//
// Page data is read with JsonUtils::Parse and every member as text with
// JsonUtils::MemberText: a missing or null member, an array and an object
// read as "", a number as its decimal text, a boolean as "true"/"false". A
// row whose JSON does not parse does nothing beyond what it did before the
// parse.
//
// Locks: each single write of the state word, crossButtonOverride,
// cancelRequested or the install location takes the workflow's state lock
// (through its accessors) and the three proxy fields take the context's
// proxy lock together; neither is held while a row calls the chooser, this
// mediator, the analytics wrapper, the survey or identity client or the
// browser.
//
// In the elevated child the rows that open a browser, the chooser row and
// the SMS row do nothing: the child has no display and runs as root, and the
// UI process handles those messages itself.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/program_hooks.h"
#include "core/view_mediator_base.h"
#include "core/workflow_manager.h"
#include "services/survey_manager.h"
#include "services/tlm_wrapper.h"
#include "services/uma_user_profile.h"
#include "util/json.h"
#include "util/json_utils.h"
#include "util/log_redaction.h"
#include "util/logger.h"
#include "util/process_utils.h"
#include "util/string_utils.h"

namespace {

constexpr char kModule[] = "ViewMediatorBase";
constexpr char kProxyLoginMessage[] = "proxyAlertLoginButtonClicked";

ApplicationContext* context() { return ApplicationContext::getInstance(); }
WorkflowManager* workflow() { return context()->workflowManager; }
bool inChild() { return context()->isChild; }

void setState(int32_t state) {
  if (WorkflowManager* w = workflow()) w->setState(state);
}

void setUIAction(UIAction action) {
  if (WorkflowManager* w = workflow()) w->setCurrentUIAction(action);
}

void sendEvent(const std::string& name) { TLMWrapper::getInstance()->sendServiceEvent(name); }

void sendEvent(const std::string& name, TLMWrapper::ParameterMap params) {
  TLMWrapper::getInstance()->sendServiceEventWithParams(name, std::move(params));
}

void openInBrowser(const std::string& url, bool addTracking) {
  TeskUtils::ProcessUtils::OpenURLInBrowser(url, addTracking);
}

using Text = std::string (*)(const Json::Value&, const std::string&);
constexpr Text member = &JsonUtils::MemberText;

// The trace line's data: page data carries URLs, and the proxy dialog's
// password never reaches the log (the rest of its object does).
std::string dataForLog(const std::string& message, const std::string& data) {
  if (message != kProxyLoginMessage) return TeskUtils::RedactForLog(data);
  Json::Value object;
  if (!JsonUtils::Parse(data, object) || !object.isObject()) return "";
  // The member the dialog's row reads, found as the model finds names.
  const Json::Value* password = JsonUtils::Member(object, "password");
  Json::Value shown(Json::objectValue);
  for (const std::string& name : object.getMemberNames()) {
    const Json::Value* value = JsonUtils::Member(object, name);
    if (value != password) shown[name] = *value;
  }
  std::string text = Json::FastWriter().write(shown);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return TeskUtils::RedactForLog(text);
}

// "locationChangeClicked": the chooser from the current install location,
// then the path alert again (accepted) or the location's error (rejected).
void changeInstallLocation(ViewMediatorBase& view, const std::string& data) {
  WorkflowManager* w = workflow();
  if (w == nullptr) return;
  // The chooser's own loop still delivers page messages: a second click
  // while it is open would stack a second chooser on the first.
  static std::atomic<bool> chooserOpen{false};
  if (chooserOpen.exchange(true)) {
    bootstrapperLog(tesk::kLogDebug, kModule, "", "The location chooser is open already");
    return;
  }
  std::string path = w->getInstallLocation();  // a copy; the lock is released
  std::string errorNumber;
  const std::string title = view.getLocalizedString("Select");
  bool acceptable = true;  // no chooser: as if the user cancelled
  if (const auto& browse = programHooks().browseInstallLocation) {
    acceptable = browse(path, errorNumber, title);
  }
  chooserOpen = false;
  w->setInstallLocation(path);
  if (acceptable) {
    Json::Value page;
    if (!JsonUtils::Parse(data, page)) return;
    w->raisePathErrorAlert(member(page, "alertTitle"), member(page, "alertText"), path, false, "");
    return;
  }
  std::string titleId, textId;
  w->getPathErrorStrings(errorNumber, titleId, textId);
  w->raisePathErrorAlert(titleId, textId, path, true, "");
}

void carouselEvent(const char* name, const std::string& data) {
  Json::Value page;
  if (!JsonUtils::Parse(data, page)) return;
  sendEvent(name, {{"nev-carousel-screen-index", member(page, "index")},
                   {"nev-carousel-screen-id", member(page, "cardID")}});
}

struct Row {
  const char* message;
  void (*run)(ViewMediatorBase& view, const std::string& data);
};

// In this order; the first equal name runs.
const Row kRows[] = {
    {"carouselLoadComplete",
     [](ViewMediatorBase&, const std::string&) {
       TLMWrapper::getInstance()->sendCarouselLoadEvent(false);
     }},
    {"overrideCrossButtonState",
     [](ViewMediatorBase&, const std::string& data) {
       WorkflowManager* w = workflow();
       if (w == nullptr) return;
       const bool enabled = data == "true";
       w->updateUiState([enabled](WorkflowUIState& s) { s.crossButtonOverride = enabled ? 1 : 0; });
       w->syncUiStateToPeer();
     }},
    {"locationChangeClicked",
     [](ViewMediatorBase& view, const std::string& data) {
       if (!inChild()) changeInstallLocation(view, data);
     }},
    {"locationRetryClicked",
     [](ViewMediatorBase&, const std::string&) { setUIAction(UIAction_LocationRetry); }},
    {"openurl",
     [](ViewMediatorBase&, const std::string& data) {
       if (!inChild()) openInBrowser(data, true);
     }},
    {"openUrlInBrowser",
     [](ViewMediatorBase& view, const std::string& data) {
       if (!inChild()) view.openCarouselUrl(data);
     }},
    {"searchFolioInBrowser",
     [](ViewMediatorBase& view, const std::string& data) {
       if (!inChild()) view.openCarouselUrl(data);
     }},
    {"openFileURL",
     [](ViewMediatorBase&, const std::string& data) {
       if (inChild()) return;
       std::string url = "file:///" + data;
       StringUtils::ReplaceAll(url, "\\", "/");
       openInBrowser(url, true);
     }},
    {"learnMoreClicked",
     [](ViewMediatorBase&, const std::string& data) {
       if (inChild()) return;
       Json::Value page;
       if (!JsonUtils::Parse(data, page)) return;
       const std::string url = member(page, "url");
       openInBrowser(url, true);
       sendEvent("nev-carousel-button", {{"nev-carousel-screen-url", url},
                                         {"nev-carousel-screen-index", member(page, "index")},
                                         {"nev-carousel-screen-id", member(page, "cardID")}});
     }},
    {"piiLearnMoreClicked",
     [](ViewMediatorBase&, const std::string&) { sendEvent("nev-pii-notice-learn-more"); }},
    {"sendSMS",
     [](ViewMediatorBase& view, const std::string& data) {
       if (!inChild()) view.sendSmsRequest(data);
     }},
    {"carouselCardDisplayed",
     [](ViewMediatorBase&, const std::string& data) { carouselEvent("nev-carousel-card-displayed", data); }},
    {"carouselDotClicked",
     [](ViewMediatorBase&, const std::string& data) { carouselEvent("nev-carousel-dots", data); }},
    {"defaultContentShown",
     [](ViewMediatorBase&, const std::string& data) {
       Json::Value page;
       if (!JsonUtils::Parse(data, page)) return;
       sendEvent("default-content-shown",
                 {{"isTimeOut", member(page, "timeOut")}, {"errorURL", member(page, "errorURL")}});
     }},
    {"welcomeSignInButtonClick",
     [](ViewMediatorBase&, const std::string&) {
       sendEvent("nev-welcome-signIn-clicked");
       setState(WFState_ShowSignIn);
     }},
    {"welcomeSignUpButtonClick",
     [](ViewMediatorBase& view, const std::string&) {
       view.createAccount = true;
       sendEvent("nev-welcome-signUp-clicked");
       setState(WFState_ShowSignIn);
     }},
    {"welcomeSocialSignInButtonClick",
     [](ViewMediatorBase& view, const std::string& data) {
       view.setSocialProviderId(data);
       view.showSpinnerScreen();
       sendEvent("nev-welcome-social-signIn-clicked");
       setState(WFState_ShowSignIn);
     }},
    {"surveyContinueButtonClicked",
     [](ViewMediatorBase&, const std::string& data) {
       if (SurveyManager* survey = context()->surveyManager) survey->setSurveyAnswers(data);
       setState(WFState_SubmitSurvey);
       sendEvent("nev-survey-continue");
     }},
    {"testAppContinueButtonClicked",
     [](ViewMediatorBase&, const std::string& data) {
       Json::Value page;
       if (!JsonUtils::Parse(data, page)) return;
       if (member(page, "signInClicked") != "true") {
         setState(WFState_ShowMain);
         return;
       }
       const std::string environment = member(page, "environment");
       if (!environment.empty()) {
         ApplicationContext* app = context();
         app->config.setEnvironment(environment);
         if (app->userProfile != nullptr) app->userProfile->setEnvironment(environment);
       }
       setState(WFState_ShowSignIn);
     }},
    {"piiContinueButtonClicked",
     [](ViewMediatorBase&, const std::string&) {
       setState(WFState_SavePii);
       sendEvent("nev-pii-notice-continue");
     }},
    {"cancelButtonClicked", [](ViewMediatorBase&, const std::string&) { setUIAction(UIAction_Cancel); }},
    {"quitConfirmationYesClicked",
     [](ViewMediatorBase&, const std::string&) {
       if (WorkflowManager* w = workflow()) {
         w->updateUiState([](WorkflowUIState& s) { s.cancelRequested = 1; });
       }
       setUIAction(UIAction_QuitConfirmed);
     }},
    {"quitConfirmationNoClicked",
     [](ViewMediatorBase&, const std::string&) { setUIAction(UIAction_QuitDeclined); }},
    {"retryClicked", [](ViewMediatorBase&, const std::string&) { setUIAction(UIAction_Retry); }},
    {kProxyLoginMessage,
     [](ViewMediatorBase&, const std::string& data) {
       Json::Value page;
       if (!JsonUtils::Parse(data, page)) return;
       context()->setProxyCredentials(member(page, "userName"), member(page, "password"),
                                      member(page, "rememberMe") == "true");
       setUIAction(UIAction_ProxyLogin);
     }},
};

static_assert(sizeof(kRows) / sizeof(kRows[0]) == 25, "one row per page message");

}  // namespace

void ViewMediatorBase::processMessageFromView(const std::string& message, const std::string& data) {
  bootstrapperLog(tesk::kLogTrace, kModule, "", "Processing message from view: %s data:%s",
                  message.c_str(), dataForLog(message, data).c_str());
  for (const Row& row : kRows) {
    if (message == row.message) {
      row.run(*this, data);
      return;
    }
  }
}

std::string ViewMediatorBase::getSocialProviderId() const {
  std::lock_guard<std::mutex> lock(socialProviderLock_);
  return socialProviderId;
}

void ViewMediatorBase::setSocialProviderId(const std::string& providerId) {
  std::lock_guard<std::mutex> lock(socialProviderLock_);
  socialProviderId = providerId;
}
