/*
 * Turns calls from the workflow into messages for the page. A builder that owns a screen first
 * records it in the workflow through storeScreen, then reports its analytics event if it has one,
 * and every builder ends in a single sendMessageToView call, which the derived class carries out.
 * The alerts and the survey write their data with Json::FastWriter, the smaller updates with
 * JsonStringMap, and the rest pass text through or send none. The other virtual methods have
 * bodies here that do nothing or return empty text, so a derived class need override only the two
 * pure ones.
 */
#include "core/view_mediator_base.h"

#include "core/base/application_context.h"
#include "core/workflow_manager.h"
#include "services/tlm_wrapper.h"
#include "util/json.h"
#include "util/json_string_map.h"

namespace {

// Flags reach the page and the analytics as the strings "true" and "false", not as JSON booleans.
// Both are literals, so the returned pointer stays valid.
const char* boolText(bool value) { return value ? "true" : "false"; }

// Under the workflow's state lock, which setScreen takes and releases.
void storeScreen(int32_t screen) {
  // Without a workflow the screen goes unrecorded, but the caller still sends its event and
  // message.
  if (WorkflowManager* workflow = ApplicationContext::getInstance()->workflowManager) {
    workflow->setScreen(screen);
  }
}

}  // namespace

ViewMediatorBase::ViewMediatorBase() = default;
ViewMediatorBase::~ViewMediatorBase() = default;

void ViewMediatorBase::terminate() {}
void ViewMediatorBase::showSignInPage() {}
std::string ViewMediatorBase::getLocalizedString(const std::string& key) {
  (void)key;
  return "";
}
void ViewMediatorBase::showWindow(const std::string& title) { (void)title; }
void ViewMediatorBase::hideWindow() {}
void ViewMediatorBase::setProxyCredentials(const std::string& userName, const std::string& password) {
  (void)userName;
  (void)password;
}

// Stores no screen, so the workflow's record still names the one shown before the spinner.
void ViewMediatorBase::showSpinnerScreen() { sendMessageToView("showSpinnerScreen", ""); }

void ViewMediatorBase::showWelcomeScreen(const std::string& data) {
  // Stored before the message goes out, so whatever reacts to the message already finds the new
  // screen in the record.
  storeScreen(WorkflowScreen_Welcome);
  TLMWrapper::getInstance()->sendServiceEvent("nev-welcome");
  sendMessageToView("showWelcomeScreen", data);
}

void ViewMediatorBase::showSurveyScreen(int32_t surveyResult) {
  storeScreen(WorkflowScreen_Survey);
  // Only 1 counts as skipped; 0 or any other value reports "false". The page gets the number
  // itself as text, so 1 gives {"surveyQuestionsAlreadyFilled":"1"} there and "true" here.
  TLMWrapper::getInstance()->sendServiceEventWithParams(
      "nev-survey", {{"survey-common-questions-skipped", boolText(surveyResult == 1)}});
  Json::Value data(Json::objectValue);
  data["surveyQuestionsAlreadyFilled"] = std::to_string(surveyResult);
  Json::FastWriter writer;
  sendMessageToView("showSurveyScreen", writer.write(data));
}

void ViewMediatorBase::showPiiScreen() {
  storeScreen(WorkflowScreen_Pii);
  TLMWrapper::getInstance()->sendServiceEvent("nev-pii-notice");
  sendMessageToView("showPiiScreen", "");
}

void ViewMediatorBase::showMainScreen() {
  storeScreen(WorkflowScreen_Main);
  TLMWrapper::getInstance()->sendServiceEvent("nev-window-load");
  sendMessageToView("showMainScreen", "");
}

void ViewMediatorBase::showErrorAlert(const std::string& errorType, int32_t buttons,
                                      const std::string& errorCode, const std::string& errorParam,
                                      const std::string& errorTitle, const std::string& moreInfoLink,
                                      bool appendParamsAtEnd) {
  Json::Value data(Json::objectValue);
  data["errorType"] = errorType;
  data["errorTitle"] = errorTitle;
  data["errorCode"] = errorCode;
  data["errorParam"] = errorParam;
  data["moreInfoLink"] = moreInfoLink;
  // At most one of the three flags is "true": buttons 2 gives showRetry "false", showContinue
  // "true" and showYes "false". Any value outside 1 to 3, such as 0, offers none of them.
  data["showRetry"] = boolText(buttons == 1);
  data["showContinue"] = boolText(buttons == 2);
  data["showYes"] = boolText(buttons == 3);
  data["appendParamsAtEnd"] = boolText(appendParamsAtEnd);
  Json::FastWriter writer;
  sendMessageToView("showErrorAlert", writer.write(data));
}

void ViewMediatorBase::showPathErrorAlert(const std::string& alertTitle, const std::string& alertText,
                                          const std::string& installLocation, bool incorrectLocation,
                                          const std::string& errorParam) {
  Json::Value data(Json::objectValue);
  data["alertTitle"] = alertTitle;
  data["alertText"] = alertText;
  data["installLocation"] = installLocation;
  data["showAlertIcon"] = "true";
  data["errorParam"] = errorParam;
  // The dispatcher passes true after the chooser rejected a location and false when the alert
  // returns with an accepted one.
  data["incorrectLocation"] = boolText(incorrectLocation);
  Json::FastWriter writer;
  sendMessageToView("showPathErrorAlert", writer.write(data));
}

// The data goes out unparsed and unescaped, so the caller must pass it in the form the page reads.
void ViewMediatorBase::showCompatibilityErrorAlert(const std::string& data) {
  sendMessageToView("showCompatibilityErrorAlert", data);
}

void ViewMediatorBase::showProxyAlert() {
  TLMWrapper::getInstance()->sendProxyModeEvent();  // once per process
  sendMessageToView("showProxyAlert", "");
}

void ViewMediatorBase::updateZPXProgress(int32_t percentage, bool isCancelEnabled) {
  JsonStringMap data;
  // The percentage is not clamped: -3 goes out as "-3".
  data.set("progress", std::to_string(percentage));
  data.set("isCancelEnabled", boolText(isCancelEnabled));
  sendMessageToView("updateZPXProgress", data.toString());
}

void ViewMediatorBase::updateProductProgress(int32_t percentage) {
  JsonStringMap data;
  data.set("progress", std::to_string(percentage));
  sendMessageToView("updateProductProgress", data.toString());
}

// The size stays text from end to end, so a value as large as 18446744073709551615 arrives without
// rounding.
void ViewMediatorBase::updateZPXInstallWeightage(const std::string& size) {
  JsonStringMap data;
  data.set("zpxSize", size);
  sendMessageToView("updateZPXInstallWeightage", data.toString());
}

void ViewMediatorBase::updateCancelButtonState(bool enabled) {
  JsonStringMap data;
  data.set("enabled", boolText(enabled));
  sendMessageToView("updateCancelButtonState", data.toString());
}

void ViewMediatorBase::showQuitConfirmation() { sendMessageToView("showQuitConfirmation", ""); }

void ViewMediatorBase::showQuittingScreen() { sendMessageToView("showQuittingScreen", ""); }

void ViewMediatorBase::showLaunchingProductScreen() {
  // Records its screen like the other screen builders but sends no analytics event.
  storeScreen(WorkflowScreen_Launch);
  sendMessageToView("showLaunchingProductScreen", "");
}

void ViewMediatorBase::showDefaultContent(const std::string& url) {
  JsonStringMap data;
  data.set("errorURL", url);
  sendMessageToView("showDefaultContent", data.toString());
}
