/*
 * Sorts the URLs that the sign-in views load or fail to load, and drives the UI mediator from the
 * result. The functions in sign_in work on strings alone; the ViewMediatorUI methods hand them a
 * URL, the redirect base and the view's error flag, then switch on the route that comes back.
 * showSignInPage() starts a flow, the static callbacks bring in the web views' events, and
 * takeDeviceToken() ends the flow for both views. They share one error flag per view, cleared when
 * that view is started again, and signInSurface, which tells whether the second window is in
 * front.
 */
#include "ui/sign_in_views.h"

#include <gtk/gtk.h>

#include <map>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/workflow_manager.h"
#include "services/tlm_wrapper.h"
#include "services/uma_user_profile.h"
#include "ui/app_controller.h"
#include "ui/html_view.h"
#include "ui/view_mediator_ui.h"
#include "util/json_utils.h"
#include "util/log_redaction.h"
#include "util/process_utils.h"
#include "util/string_utils.h"

namespace sign_in {

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A percent-decoded value; "" when it does not decode to UTF-8 (no URL).
std::string Decoded(std::string value) { return StringUtils::utilURLDecode(value) ? value : ""; }

// The query is split before the value is decoded, so an encoded "&" stays inside its value:
// internal_url=...%3Fa%3D1%26b%3D2 gives "...?a=1&b=2" and not a value cut at the "&". A missing
// name and a value that does not decode both come back as "".
std::string QueryValue(const std::string& url, const std::string& name) {
  std::map<std::string, std::string> query;
  StringUtils::ParseUrlQuery(url, query);
  auto it = query.find(name);
  return it == query.end() ? "" : Decoded(it->second);
}

}  // namespace

std::string DeviceTokenOf(const std::string& url, const std::string& base) {
  const std::string prefix = base + kDeviceTokenKey;
  if (!StartsWith(url, prefix)) return "";
  return url.substr(prefix.size(), url.find('&', prefix.size()) - prefix.size());
}

LoadDecision DecideSignInLoad(const std::string& url, const std::string& base, bool viewInError, bool isError) {
  LoadDecision d;
  // The error test has to stay first: a token redirect that arrives while the view is in error
  // must not sign the user in behind the alert.
  if (viewInError) {
    d.route = LoadRoute::kIgnoredInError;
    return d;
  }
  // Outside the base only the outcome of the load counts; below the base isError is not looked at,
  // so a redirect is taken even when its address cannot be loaded.
  if (!StartsWith(url, base)) {
    d.route = isError ? LoadRoute::kNotHandled : LoadRoute::kSignInPage;
    return d;
  }
  if (StartsWith(url, base + kType3Key)) {
    // sizeof counts the terminating zero, hence the -1: the key is 19 characters long. Everything
    // after it is decoded as one value, so a trailing "&more=1" stays part of the page's address.
    // An empty or undecodable value leaves the route at its default, kNotHandled.
    d.url = Decoded(url.substr(base.size() + sizeof kType3Key - 1));
    if (!d.url.empty()) d.route = LoadRoute::kType3;
  } else if (StartsWith(url, base + kDelegationStart)) {
    d.route = LoadRoute::kDelegationStart;
    d.url = QueryValue(url, "internal_url");
    d.externalUrl = QueryValue(url, "external_url");
  } else if (StartsWith(url, base + kDelegationEnd)) {
    d.route = LoadRoute::kDelegationEnd;
    d.url = QueryValue(url, "internal_url");
  } else if (StartsWith(url, base + kDelegationError)) {
    d.route = LoadRoute::kDelegationError;
  } else {
    d.deviceToken = DeviceTokenOf(url, base);
    if (!d.deviceToken.empty()) d.route = LoadRoute::kDeviceToken;
  }
  return d;
}

// Takes no isError: a page outside the base is answered with kShowWindow however its load ended,
// so failed loads have to be sorted out by the caller, as umaType3ViewLoadErrorCallback does.
Type3Decision DecideType3Load(const std::string& url, const std::string& base, bool viewInError) {
  Type3Decision d;
  if (viewInError) {
    d.route = Type3Route::kIgnoredInError;
  } else if (!StartsWith(url, base)) {
    d.route = Type3Route::kShowWindow;
  } else {
    d.deviceToken = DeviceTokenOf(url, base);
    if (!d.deviceToken.empty()) d.route = Type3Route::kDeviceToken;
  }
  return d;
}

std::string LoggableUrl(const std::string& url) {
  if (url.find(kDeviceTokenKey) == std::string::npos) return TeskUtils::RedactForLog(url);
  return TeskUtils::RedactForLog(url.substr(0, url.find('?')));
}

int32_t LoadFailureErrorCode(int type) {
  return type == kHtmlViewCannotConnect ? kErrorProxyCredentials : kErrorNetworkUnavailable;
}

// The file test comes before the type, so a bundled page that fails is only logged, even with the
// type that would otherwise raise the proxy alert.
MainPageFailure DecideMainPageFailure(int type, const std::string& url) {
  if (StartsWith(url, "file://")) return MainPageFailure::kLogOnly;
  return type == kHtmlViewCannotConnect ? MainPageFailure::kProxyAlert : MainPageFailure::kDefaultContent;
}

}  // namespace sign_in

// The sign-in views of the UI mediator.

namespace {

constexpr char kModule[] = "ViewMediatorUI";

// Undoes the conversion made when a view is created with `this` as its callbackContext; the
// pointer has to be a ViewMediatorUI, since static_cast checks nothing.
ViewMediatorUI* Mediator(void* self) { return static_cast<ViewMediatorUI*>(self); }

WorkflowManager* Workflow() { return ApplicationContext::getInstance()->workflowManager; }

// Does nothing when there is no workflow manager, so the callers need no check of their own.
void SetState(int32_t state) {
  if (WorkflowManager* workflow = Workflow()) workflow->setState(state);
}

void SetScreen(int32_t screen) {
  if (WorkflowManager* workflow = Workflow()) workflow->setScreen(screen);
}

void SendServiceEvent(const char* name) { TLMWrapper::getInstance()->sendServiceEvent(name); }

// The social sign-in's two pages, when the reply is an object that names
// them; false sends the user to the plain sign-in.
bool SocialPages(const std::string& reply, std::string& internalUrl, std::string& externalUrl) {
  Json::Value root;
  // Both members must be present, but only the internal page must be non-empty, since it is what
  // the view will load. The output strings are written only after the presence checks, so a
  // malformed reply leaves them untouched.
  if (!JsonUtils::Parse(reply, root) || !root.isObject()) return false;
  if (JsonUtils::Member(root, "internal_url") == nullptr || JsonUtils::Member(root, "external_url") == nullptr) {
    return false;
  }
  internalUrl = JsonUtils::MemberText(root, "internal_url");
  externalUrl = JsonUtils::MemberText(root, "external_url");
  return !internalUrl.empty();
}

}  // namespace

// Puts the spinner up first, because the identity service is asked for the social pages before
// there is anything to load. With a social provider set, its pages are tried; if the request or
// the reply fails, control falls through to the plain authorize URL. Without a profile the method
// logs and returns with the spinner still showing.
void ViewMediatorUI::showSignInPage() {
  showMainView();
  showSpinnerScreen();
  SetScreen(WorkflowScreen_SpinnerBeforeSignIn);
  // Cleared before setUrl() below: with the flag still set, DecideSignInLoad would ignore the new
  // page's load too and the spinner would stay.
  umaViewInError = false;

  ApplicationContext* context = ApplicationContext::getInstance();
  UMAUserProfile* profile = context->userProfile;
  if (profile == nullptr) {
    bootstrapperLog(tesk::kLogError, kModule, "", "showSignInPage: there is no identity profile");
    return;
  }
  const std::string locale = context->locale;
  const std::string contextId = context->config.getContextID();
  const std::string provider = getSocialProviderId();
  if (!provider.empty()) {
    std::string reply, internalUrl, externalUrl;
    if (profile->getSocialProvidersAuth(provider, locale, contextId, reply) &&
        SocialPages(reply, internalUrl, externalUrl)) {
      SendServiceEvent("nev-mavo-social-start");
      umaView.setUrl(internalUrl);
      TeskUtils::ProcessUtils::OpenURLInBrowser(externalUrl, false);
      return;
    }
  }
  SendServiceEvent("nev-mavo-load-start");
  std::string url;
  profile->buildAuthorizeUrl(url, locale, contextId, createAccount.load());
  // The view stays hidden until its page has loaded (handleLoadComplete).
  umaView.setUrl(url);
}

// Runs for finished loads, failed loads and failed sub-resources alike. The return value says
// whether the URL was acted on; umaViewLoadErrorCallback turns false into a load failure, while
// the other two callers drop it.
bool ViewMediatorUI::handleLoadComplete(const std::string& url, bool isError) {
  bootstrapperLog(tesk::kLogTrace, kModule, "", "handleLoadComplete: %s", sign_in::LoggableUrl(url).c_str());
  const sign_in::LoadDecision d =
      sign_in::DecideSignInLoad(url, UMAUserProfile::getSignInRedirectBase(), umaViewInError.load(), isError);
  switch (d.route) {
    case sign_in::LoadRoute::kIgnoredInError:
      bootstrapperLog(tesk::kLogWarn, kModule, "", "Ignoring handleLoadComplete as uma html view is in error state");
      return false;
    case sign_in::LoadRoute::kType3:
      showMainView();
      showSpinnerScreen();
      SetScreen(WorkflowScreen_SpinnerAfterSignIn);
      createUmaType3View(d.url, getLocalizedString("Type3WindowTitle"));
      SetState(WFState_WaitB);
      return true;
    case sign_in::LoadRoute::kDelegationStart:
      SendServiceEvent("nev-mavo-social-start");
      // Without an internal page the view keeps what it is showing; the browser is still sent to
      // the external one.
      if (!d.url.empty()) umaView.setUrl(d.url);
      TeskUtils::ProcessUtils::OpenURLInBrowser(d.externalUrl, false);
      return true;
    case sign_in::LoadRoute::kDelegationEnd:
      SendServiceEvent("nev-mavo-social-end");
      if (!d.url.empty()) {
        umaView.setUrl(d.url);
        // The sign-in view loads it hidden, behind the spinner.
        showMainView();
        showSpinnerScreen();
      } else {
        // With no page to continue on, the sign-in starts over. The provider id has not been
        // cleared, so showSignInPage() asks for the same provider again.
        showSignInPage();
      }
      bringMainWindowToFront();
      return true;
    case sign_in::LoadRoute::kDelegationError:
      SendServiceEvent("nev-mavo-social-error");
      if (WorkflowManager* workflow = Workflow()) {
        workflow->raiseErrorAlert("ErrorSocialSignIn", 1, "", "", "", "", false);
      }
      // Forgetting the provider makes the next showSignInPage() skip the social request and load
      // the plain page; otherwise a retry would run into the same provider.
      setSocialProviderId("");
      SetState(WFState_ShowSignIn);
      bringMainWindowToFront();
      return true;
    case sign_in::LoadRoute::kDeviceToken:
      takeDeviceToken(d.deviceToken, url, true);
      return true;
    case sign_in::LoadRoute::kSignInPage:
      SetScreen(WorkflowScreen_SignIn);
      SendServiceEvent("nev-mavo-load-end");
      mainView.hideView();
      umaView.showView();
      // exchange() marks the sign-in view as the surface in front and tells in the same step what
      // was there before. Only the value 2, set when the second window was shown, needs that
      // window hidden.
      if (signInSurface.exchange(1) == 2) {
        withApplication([](AppController& app) { app.hideUmaType3Window(); }, false);
      }
      return true;
    case sign_in::LoadRoute::kNotHandled:
      break;
  }
  return false;
}

// The token is stored before the state moves to WFState_SignedIn, so whatever reacts to that state
// finds it in the profile. storeScreen is false for the second window, whose redirect has already
// set the screen.
void ViewMediatorUI::takeDeviceToken(const std::string& token, const std::string& url, bool storeScreen) {
  bootstrapperLog(tesk::kLogTrace, kModule, "", "Received the device token from: %s", sign_in::LoggableUrl(url).c_str());
  if (UMAUserProfile* profile = ApplicationContext::getInstance()->userProfile) profile->setDeviceToken(token);
  showMainView();
  showSpinnerScreen();
  if (storeScreen) SetScreen(WorkflowScreen_SpinnerAfterSignIn);
  SetState(WFState_SignedIn);
}

// Prepares the window, creates the view inside it and loads the URL. The window is not shown here:
// handleUmaType3LoadComplete does that once a page outside the base has loaded.
void ViewMediatorUI::createUmaType3View(const std::string& url, const std::string& title) {
  void* parent = nullptr;
  // The lambda writes the local `parent`, which is read right after, so the call has to be
  // finished before the next lines run. That is why it passes true, while the calls that only show
  // or hide the window pass false.
  withApplication(
      [&](AppController& app) {
        gtk_window_set_title(app.umaType3Window, title.c_str());
        parent = app.umaType3MainView;
      },
      true);
  // Reset before the view exists, so that an error from an earlier second window does not make the
  // new view's first load be ignored.
  umaType3ViewInError = false;

  HtmlViewInitData data;
  data.parentViewPtr = parent;
  data.showOnInit = true;
  data.callbackContext = this;
  data.loadCompleteCallbackFnPtr = &ViewMediatorUI::umaType3ViewLoadCompleteCallback;
  data.loadErrorCallbackFnPtr = &ViewMediatorUI::umaType3ViewLoadErrorCallback;
  data.loadWarningCallbackFnPtr = &ViewMediatorUI::umaType3ViewLoadWarningCallback;
  umaType3View.create(data);

  std::string user, password;
  ApplicationContext::getInstance()->getProxyCredentials(user, password);
  // The proxy credentials go in before setUrl(), so the first request can already use them.
  if (!user.empty()) umaType3View.setAuthProxy(user, password);
  umaType3View.setUrl(url);
  if (registerHTMLViewFn != nullptr) registerHTMLViewFn("umaType3", &umaType3View);
}

void ViewMediatorUI::handleUmaType3LoadComplete(const std::string& url) {
  bootstrapperLog(tesk::kLogTrace, kModule, "", "handleUmaType3LoadComplete: %s", sign_in::LoggableUrl(url).c_str());
  const sign_in::Type3Decision d =
      sign_in::DecideType3Load(url, UMAUserProfile::getSignInRedirectBase(), umaType3ViewInError.load());
  switch (d.route) {
    case sign_in::Type3Route::kIgnoredInError:
      bootstrapperLog(tesk::kLogWarn, kModule, "",
                      "Ignoring handleUmaType3LoadComplete as uma type3 html view is in error state");
      break;
    case sign_in::Type3Route::kDeviceToken:
      withApplication([](AppController& app) { app.hideUmaType3Window(); }, false);
      // Neither sign-in surface is in front any more; with the 2 left in place, the next sign-in
      // page would hide the window a second time.
      signInSurface = 0;
      // The screen stays as the redirect to this window left it.
      takeDeviceToken(d.deviceToken, url, false);
      break;
    case sign_in::Type3Route::kShowWindow:
      withApplication([](AppController& app) { app.showUmaType3Window(); }, false);
      signInSurface = 2;
      break;
    case sign_in::Type3Route::kNotHandled:
      break;
  }
}

// The error is set before the state, so that whoever sees WFState_ShowSignIn also finds the code
// that explains it.
void ViewMediatorUI::raiseLoadFailure(int type) {
  if (WorkflowManager* workflow = Workflow()) {
    workflow->setWorkflowError(sign_in::LoadFailureErrorCode(type), true);
    workflow->setState(WFState_ShowSignIn);
  }
}

bool ViewMediatorUI::mainViewLoadErrorCallback(int type, const std::string& url, int code, void* self) {
  bootstrapperLog(tesk::kLogError, kModule, "", "Error in main html type: %d url: %s code:%d", type,
                  sign_in::LoggableUrl(url).c_str(), code);
  switch (sign_in::DecideMainPageFailure(type, url)) {
    case sign_in::MainPageFailure::kLogOnly:
      break;
    case sign_in::MainPageFailure::kProxyAlert:
      // Loading the sign-in page hides the main view, so it is brought back before the alert is
      // raised. Unlike raiseLoadFailure(), this path leaves the workflow's state alone.
      Mediator(self)->showMainView();
      if (WorkflowManager* workflow = Workflow()) workflow->setWorkflowError(sign_in::kErrorProxyCredentials, true);
      break;
    case sign_in::MainPageFailure::kDefaultContent:
      Mediator(self)->showDefaultContent(url);
      break;
  }
  return true;
}

bool ViewMediatorUI::mainViewLoadWarningCallback(int type, const std::string& mainUrl, const std::string& failedUrl,
                                                 int code, void*) {
  bootstrapperLog(tesk::kLogWarn, kModule, "", "Warning in Main View: Main Url: %s , Error in loading Url: %s type: %d code:%d",
                  sign_in::LoggableUrl(mainUrl).c_str(), sign_in::LoggableUrl(failedUrl).c_str(), type, code);
  return true;
}

bool ViewMediatorUI::umaViewLoadCompleteCallback(const std::string& url, void* self) {
  Mediator(self)->handleLoadComplete(url, false);
  return true;
}

bool ViewMediatorUI::umaViewLoadErrorCallback(int type, const std::string& url, int code, void* self) {
  bootstrapperLog(tesk::kLogError, kModule, "", "Error in uma html type: %d url: %s code:%d", type,
                  sign_in::LoggableUrl(url).c_str(), code);
  ViewMediatorUI* mediator = Mediator(self);
  // A view already in error has had its alert: later failures are ignored.
  const bool wasInError = mediator->umaViewInError.load();
  // handleLoadComplete() returns false both for a view in error and for a plain failure;
  // wasInError tells the two apart. The flag is set before the failure is raised, so loads that
  // end meanwhile are ignored.
  if (!mediator->handleLoadComplete(url, true) && !wasInError) {
    mediator->umaViewInError = true;
    mediator->raiseLoadFailure(type);
  }
  return true;
}

bool ViewMediatorUI::umaViewLoadWarningCallback(int type, const std::string& mainUrl, const std::string& failedUrl,
                                                int code, void* self) {
  bootstrapperLog(tesk::kLogWarn, kModule, "",
                  "Warning in uma html type: Main Url: %s , Error in loading Url: %s type: %d code:%d",
                  sign_in::LoggableUrl(mainUrl).c_str(), sign_in::LoggableUrl(failedUrl).c_str(), type, code);
  // The failed resource's URL is passed, not the page's, so a redirect that surfaces as a resource
  // is still followed. An ordinary image that fails gives kNotHandled, and as the result is
  // dropped no alert appears.
  Mediator(self)->handleLoadComplete(failedUrl, true);
  return true;
}

bool ViewMediatorUI::umaType3ViewLoadCompleteCallback(const std::string& url, void* self) {
  Mediator(self)->handleUmaType3LoadComplete(url);
  return true;
}

bool ViewMediatorUI::umaType3ViewLoadErrorCallback(int type, const std::string& url, int code, void* self) {
  bootstrapperLog(tesk::kLogError, kModule, "", "Error in umatype3 html type: %d url: %s code:%d", type,
                  sign_in::LoggableUrl(url).c_str(), code);
  ViewMediatorUI* mediator = Mediator(self);
  if (mediator->umaType3ViewInError.load()) return true;  // its alert was raised
  // The final redirect is taken whether it loads or not.
  if (!sign_in::DeviceTokenOf(url, UMAUserProfile::getSignInRedirectBase()).empty()) {
    mediator->handleUmaType3LoadComplete(url);
    return true;
  }
  mediator->umaType3ViewInError = true;
  mediator->raiseLoadFailure(type);
  return true;
}

bool ViewMediatorUI::umaType3ViewLoadWarningCallback(int type, const std::string& mainUrl,
                                                     const std::string& failedUrl, int code, void*) {
  bootstrapperLog(tesk::kLogWarn, kModule, "",
                  "Warning in umatype3 html: Main Url: %s , Error in loading Url: %s type: %d code:%d",
                  sign_in::LoggableUrl(mainUrl).c_str(), sign_in::LoggableUrl(failedUrl).c_str(), type, code);
  return true;
}
