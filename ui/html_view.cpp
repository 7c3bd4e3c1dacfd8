/*
 * Runs an embedded WebKitGTK page for callers that may sit on other threads. Each HtmlView call
 * copies the shared host pointer under a lock, then hands the work to the main thread, where
 * WebViewHost owns the widget and turns WebKit signals into the callbacks of HtmlViewInitData.
 * Failures are first mapped to one set of codes, then sorted into error, warning or nothing before
 * a callback sees them. Page messages come back through an injected script and count only with the
 * host's token. Views share one web context, so proxy settings and allowed certificates reach
 * beyond a single view. A host must exist before the other calls have an effect, and it must be
 * destroyed on the main thread.
 */
#include "ui/html_view.h"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/base/bootstrapper_log.h"
#include "platform/settings.h"
#include "ui/html_view_internal.h"
#include "ui/main_thread.h"
#include "util/http_common.h"
#include "util/json.h"
#include "util/path_utils.h"
#include "util/process_utils.h"

namespace ui {
namespace internal {

// The domain is tested before the code because the numbers of different GLib domains overlap: the
// same integer means one thing under G_IO_ERROR and another under G_RESOLVER_ERROR. A pair that is
// not listed becomes kUrlErrorUnknown, so callers get a usable code for any GError.
int UrlErrorCode(GQuark domain, int code) {
  if (domain == G_IO_ERROR) {
    switch (code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return kUrlErrorCannotConnectToHost;
      case G_IO_ERROR_CANCELLED:
        return kUrlErrorCancelled;
      case G_IO_ERROR_TIMED_OUT:
        return kUrlErrorTimedOut;
      case G_IO_ERROR_HOST_NOT_FOUND:
        return kUrlErrorCannotFindHost;
      default:
        return kUrlErrorUnknown;
    }
  }
  // A temporary resolver failure also counts as "host not found"; only the resolver's internal
  // error stays unknown.
  if (domain == G_RESOLVER_ERROR) {
    return code == G_RESOLVER_ERROR_INTERNAL ? kUrlErrorUnknown : kUrlErrorCannotFindHost;
  }
  if (domain == WEBKIT_NETWORK_ERROR && code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    return kUrlErrorCancelled;
  }
  return kUrlErrorUnknown;
}

// UrlErrorCode folds this cancel and WebKit's own into kUrlErrorCancelled, so the two can be told
// apart only here, on the raw domain. OnLoadFailed retries this kind alone; a cancel in
// WEBKIT_NETWORK_ERROR is reported at once.
bool CancelledBelowWebKit(GQuark domain, int code) { return domain == G_IO_ERROR && code == G_IO_ERROR_CANCELLED; }

// WebKit raises this code when a policy decision interrupts a frame's load. The failure handlers
// drop it, so a navigation stopped on purpose does not reach the caller as a fault.
bool StoppedByOwnPolicy(GQuark domain, int code) {
  return domain == WEBKIT_POLICY_ERROR && code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE;
}

// A retry means the pair was already refused, and sending it again would only repeat the
// challenge. A web server's own challenge never gets the proxy's pair. An empty password is
// accepted; an empty user name means that no pair is stored.
bool AnswerWithStoredPair(bool forProxy, bool retry, const std::string& userName) {
  return forProxy && !retry && !userName.empty();
}

// The "proxy" setting wins over what TeskUtils finds. "direct" or an empty setting returns the
// untouched choice, which ApplyProxySettings treats as no proxy. An explicit proxy serves both
// schemes and leaves ignoreHosts empty, so the exemption list applies only to the looked-up
// proxies.
ProxyChoice ViewProxyChoice() {
  ProxyChoice choice;
  auto withScheme = [](const std::string& proxy) {
    return proxy.empty() || proxy.find("://") != std::string::npos ? proxy : "http://" + proxy;
  };
  if (auto setting = platform::Settings::Get().Find("proxy")) {
    if (*setting == "direct" || setting->empty()) return choice;
    choice.custom = true;
    choice.http = choice.https = withScheme(*setting);
    return choice;
  }
  choice.http = withScheme(TeskUtils::ProxyForScheme("http"));
  choice.https = withScheme(TeskUtils::ProxyForScheme("https"));
  choice.ignoreHosts = TeskUtils::NoProxyEntries();
  // A lone "*" exempts all hosts, so the whole choice is thrown away, including the proxies
  // already filled in.
  for (const std::string& host : choice.ignoreHosts) {
    if (host == "*") return ProxyChoice{};
  }
  choice.custom = !choice.http.empty() || !choice.https.empty();
  return choice;
}

// With page A shown, a failure of B is a warning, and so is a cancelled load of A itself; any
// other failure of A is an error. With no document URL, every failure that names a URL is an
// error. OnLoadFailed passes the same URL twice, so there only the code decides.
LoadReport SortFailedLoad(const std::string& documentUrl, const std::string& failedUrl, int code) {
  if (failedUrl.empty()) return LoadReport::kNone;
  if (!documentUrl.empty() && (documentUrl != failedUrl || code == kUrlErrorCancelled)) {
    return LoadReport::kWarning;
  }
  return LoadReport::kError;
}

// Reporting starts at 401, so a 400 gives kNone just like a 200 or a redirect. A 404 for an image
// on page A is a warning; a 404 for A itself, or with no document URL known, is an error.
LoadReport SortHttpStatus(const std::string& documentUrl, const std::string& responseUrl, int status) {
  if (status < 401 || responseUrl.empty()) return LoadReport::kNone;
  if (!documentUrl.empty() && documentUrl != responseUrl) return LoadReport::kWarning;
  return LoadReport::kError;
}

// Bytes that are not valid UTF-8 become the replacement character. g_variant_new_string demands
// valid UTF-8, so text from outside has to pass through here before it goes to a script.
std::string ValidUtf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Names and token are inserted as quoted JSON strings, so a quote or backslash in them stays data
// and cannot end the literal. The object is fixed on window and cannot be replaced by the page.
// With method name "post", calling post("a", 5) sends name "a" and data "", since non-strings turn
// into empty text. OnScriptMessage reads the same three keys, token, name and data, so both sides
// must change together.
std::string BridgeScript(const std::string& objectName, const std::string& methodName,
                         const std::string& token) {
  auto quoted = [](const std::string& text) {
    std::string valid = ValidUtf8(text);
    return Json::valueToQuotedStringN(valid.data(), valid.size());
  };
  // The handler and its post function are taken before any page script
  // runs; the token lives only in this closure. Any other method of the
  // object is a function that does nothing, so calling it never throws.
  return std::string("(function () {\n"
                     "  'use strict';\n"
                     "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
                     "  var handler = handlers && handlers[") +
         quoted(kBridgeHandlerName) +
         "];\n"
         "  if (!handler) return;\n"
         "  var post = handler.postMessage.bind(handler);\n"
         "  var token = " +
         quoted(token) +
         ";\n"
         "  var method = " +
         quoted(methodName) +
         ";\n"
         "  function text(value) { return typeof value === 'string' ? value : ''; }\n"
         "  function send(name, data) { post({token: token, name: text(name), data: text(data)}); }\n"
         "  function nothing() {}\n"
         "  var object = new Proxy(Object.create(null), {\n"
         "    get: function (target, key) {\n"
         "      if (typeof key !== 'string') return undefined;\n"
         "      return key === method ? send : nothing;\n"
         "    }\n"
         "  });\n"
         "  Object.defineProperty(window, " +
         quoted(objectName) +
         ", {value: object, writable: false, enumerable: false, configurable: false});\n"
         "})();\n";
}

}  // namespace internal

namespace {

constexpr char kModule[] = "HtmlView";
// How often one load that the network layer cancelled is started again.
constexpr int kCancelRetries = 3;

// Nothing leaves the page by dragging, nothing is dropped into it.
constexpr char kNoDragScript[] =
    "addEventListener('dragstart', function (event) { event.preventDefault(); }, true);\n";

// Built on first use and kept for the life of the process. It is ephemeral, so cookies and cache
// stay in memory, yet views in the same process share them.
WebKitWebContext* SharedContext() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* made = webkit_web_context_new_ephemeral();
    webkit_cookie_manager_set_accept_policy(webkit_web_context_get_cookie_manager(made),
                                            WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
    return made;
  }();
  return context;
}

// The views' proxy, from the source libcurl's requests take theirs from.
void ApplyProxySettings() {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(SharedContext());
  const internal::ProxyChoice choice = internal::ViewProxyChoice();
  // NO_PROXY is set explicitly, since WebKit's default mode would follow the desktop's proxy
  // settings instead of this choice.
  if (!choice.custom) {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  // The array borrows the strings of choice.ignoreHosts, so choice must outlive the call, and the
  // closing null marks its end. The null default proxy in the next call means that a scheme
  // without an entry goes direct.
  std::vector<const gchar*> ignore;
  for (const std::string& host : choice.ignoreHosts) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(nullptr, ignore.data());
  if (!choice.http.empty()) webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", choice.http.c_str());
  if (!choice.https.empty()) webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", choice.https.c_str());
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

// Set once a view was made with the debug marker; never reset.
bool gDeveloperExtras = false;

// Gives 32 hex digits from 16 random bytes; byte 10, for example, is written as "0a". getrandom
// may return fewer bytes than asked for or be interrupted, so the loop adds up pieces until the
// buffer is full.
std::string RandomToken() {
  unsigned char bytes[16];
  size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
    if (n > 0) have += static_cast<size_t>(n);
  }
  std::string hex;
  char pair[3];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

// Differences are gathered over the whole length instead of stopping at the first one, so the time
// taken does not tell a page how much of a guessed token matched. Only the length check ends
// early.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Building a std::string from a null pointer is undefined, and C getters may return null, so their
// results go through here.
std::string Text(const char* text) { return text == nullptr ? "" : text; }

// A string member of a script value, or nothing.
bool StringMember(JSCValue* object, const char* name, std::string* out) {
  // The property comes back as a new reference and is released on both outcomes. When the member
  // is not a string, *out is left alone, so callers see whatever they initialised it with.
  JSCValue* member = jsc_value_object_get_property(object, name);
  bool ok = member != nullptr && jsc_value_is_string(member);
  if (ok) {
    gchar* text = jsc_value_to_string(member);
    *out = Text(text);
    g_free(text);
  }
  if (member != nullptr) g_object_unref(member);
  return ok;
}

// Undefined and null become "" instead of the words "undefined" and "null". Other values are
// converted as JavaScript would do it, so the number 42 gives "42".
std::string ResultText(JSCValue* value) {
  if (value == nullptr || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return "";
  gchar* text = jsc_value_to_string(value);
  std::string out = Text(text);
  g_free(text);
  return out;
}

// Texts handed to a script function as its named arguments.
GVariant* TextArguments(std::initializer_list<std::pair<const char*, std::string>> texts) {
  // Passing text as arguments avoids pasting it into script source, so it needs no quoting. The
  // finished variant is floating, and the WebKit call that receives it takes it over.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, text] : texts) {
    g_variant_builder_add(&args, "{sv}", name, g_variant_new_string(ui::internal::ValidUtf8(text).c_str()));
  }
  return g_variant_builder_end(&args);
}

using EvaluationDone = std::function<void(bool ok, std::string result)>;

// Hands an evaluation's end to its caller and frees what it left.
void Deliver(gpointer finish, JSCValue* value, GError* error) {
  // Takes over the callback, the value and the error, and frees all three. The callback runs
  // exactly once, after value and error are gone, with "" as its text on failure.
  auto* done = static_cast<EvaluationDone*>(finish);
  bool ok = error == nullptr;
  if (error != nullptr) g_error_free(error);
  std::string text = ok ? ResultText(value) : "";
  if (value != nullptr) g_object_unref(value);
  (*done)(ok, text);
  delete done;
}

// "file:///…/Contents/Resources/*", the pages of our own bundle.
std::string BundlePagesPattern() {
  // An empty result tells Create to leave the bridge out. The path is turned into a URI because
  // WebKit matches the pattern against page URIs, in which a space, for instance, is written %20.
  std::string folder;
  if (!PathUtils::GetBundleResourcesFolder(folder)) return "";
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (uri == nullptr) return "";
  std::string pattern = std::string(uri) + "/*";
  g_free(uri);
  return pattern;
}

// Any step that fails counts as "no marker", so debugging stays off unless the file is really
// found.
bool DebugMarkerExists() {
  std::string path;
  if (!PathUtils::GetSpecialFolderPath(18, path)) return false;
  return PathUtils::AppendPathComponent(path, "webview.debug") && PathUtils::PathExists(path);
}

}  // namespace

// The object behind one HtmlView handle: the view, its signal handlers and
// its state. Everything but setAuthProxy runs on the main thread.
class WebViewHost : public std::enable_shared_from_this<WebViewHost> {
 public:
  // Touches no GTK, so it may run on the caller's thread; the widget comes with Create. The object
  // has to be held by a shared_ptr, because the handlers call shared_from_this and weak_from_this.
  explicit WebViewHost(const HtmlViewInitData& data) : data_(data), token_(RandomToken()) {}
  // Releases only the certificate references. The widget must already have been taken down by
  // Destroy, since the last shared_ptr may go away on another thread.
  ~WebViewHost() { ForgetCertificates(); }
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  void Create();
  void Destroy();
  // A load the handle asked for; its network-layer cancels may be retried.
  void Load(const std::string& url);
  void Send(const std::string& name, const std::string& data);
  void SetVisible(bool visible);
  // Name and password change under one lock, so a challenge cannot see a new name with an old
  // password.
  void SetAuthProxy(const std::string& userName, const std::string& password) {
    std::lock_guard<std::mutex> hold(proxyLock_);
    proxyUserName_ = userName;
    proxyPassword_ = password;
  }
  // `done` gets the result on the main thread (ok false when it failed).
  void Evaluate(const std::string& script, int index, EvaluationDone done);
  // Adds no reference, and is null before Create and after Destroy.
  WebKitWebView* view() const { return view_; }

 private:
  // What the host watches of one resource (kept as data of the resource).
  struct ResourceWatch {
    // Weak, because a resource can outlive the host: Destroy disconnects the handlers of the view
    // and the content manager, not those on resources.
    std::weak_ptr<WebViewHost> host;
    bool main = false;
    // The response property can notify more than once; this limits each resource to one status
    // report.
    bool statusReported = false;
  };

  void ReportError(int code, const std::string& url, int type);
  void ReportWarning(int code, const std::string& documentUrl, const std::string& failedUrl, int type);
  void Report(internal::LoadReport report, int type, const std::string& documentUrl,
              const std::string& failedUrl, int code);
  bool RetryWithConfiguredRoots(const char* uri, GTlsCertificate* certificate);
  void ForgetCertificates();
  // Loads the URL again once the network process has taken what was sent
  // to it before (an allowed certificate).
  void LoadAfterNetworkRoundTrip(const std::string& url);

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean OnTlsErrors(WebKitWebView*, gchar* uri, GTlsCertificate* certificate,
                              GTlsCertificateFlags, gpointer self);
  static void OnResourceStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*,
                                gpointer self);
  static void OnResourceFailed(WebKitWebResource* resource, GError* error, gpointer watch);
  static void OnResourceResponse(WebKitWebResource* resource, GParamSpec*, gpointer watch);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self);
  static gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self);

  const HtmlViewInitData data_;
  // Drawn once per host, so a token learned from one view does not pass in another.
  const std::string token_;
  // Posted and asynchronous steps test this for null, because Destroy may run before they do.
  WebKitWebView* view_ = nullptr;  // our reference
  WebKitUserContentManager* content_ = nullptr;
  bool debug_ = false;
  bool loadFailed_ = false;  // the main frame's current load failed
  int cancelRetries_ = 0;    // network-layer cancels retried for the handle's load
  // Certificates allowed for a host after the check, each retried once.
  std::vector<std::pair<std::string, GTlsCertificate*>> allowed_;

  std::mutex proxyLock_;  // the workflow thread sets the pair while challenges read it
  std::string proxyUserName_, proxyPassword_;
};

// Order matters: the scripts and the message handler go onto the content manager before the view
// is built with it, and the signals are connected before HtmlView::create loads the first URL.
// Otherwise an early page could run without the bridge, or its load could end unreported.
void WebViewHost::Create() {
  ApplyProxySettings();
  debug_ = DebugMarkerExists();
  if (debug_) gDeveloperExtras = true;

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_add_script(
      content_, webkit_user_script_new(kNoDragScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  std::string pattern = BundlePagesPattern();
  // Both conditions are needed: without a callback nobody would receive the messages, and without
  // a pattern there is no allow list to keep the token away from other pages.
  if (data_.messageCallbackFnPtr != nullptr && !pattern.empty()) {
    // Every frame may post to the handler; only bundle pages in the top
    // frame get the object that knows the token.
    webkit_user_content_manager_register_script_message_handler(content_, internal::kBridgeHandlerName);
    g_signal_connect(content_, (std::string("script-message-received::") + internal::kBridgeHandlerName).c_str(),
                     G_CALLBACK(OnScriptMessage), this);
    const gchar* allow[] = {pattern.c_str(), nullptr};
    std::string script = internal::BridgeScript(data_.jsObjectName, data_.messageFromHtmlFnName, token_);
    webkit_user_content_manager_add_script(
        content_, webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_tabs_to_links(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Once one view was made with the marker, later views get developer extras even if the marker is
  // gone. The context menu follows debug_, which is decided for each view.
  webkit_settings_set_enable_developer_extras(settings, gDeveloperExtras);

  // The context and the content manager are construct-only properties, so they have to be given
  // here and cannot be set afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", SharedContext(), "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);
  // A new widget starts with a floating reference. Sinking it gives the host a reference of its
  // own, which keeps the view valid with or without a parent until Destroy.
  g_object_ref_sink(view_);
  GtkWidget* widget = GTK_WIDGET(view_);
  gtk_widget_set_hexpand(widget, TRUE);
  gtk_widget_set_vexpand(widget, TRUE);
  // Shown and hidden only through the handle, whatever shows its parent.
  gtk_widget_set_no_show_all(widget, TRUE);
  // Removes the view as a drop target; kNoDragScript stops drags in the other direction.
  gtk_drag_dest_unset(widget);

  // These handlers receive the bare host pointer, which holds no reference. Destroy finds and
  // disconnects them by that same pointer, so it has to run before the host is freed.
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), this);
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(OnResourceStarted), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(view_, "authenticate", G_CALLBACK(OnAuthenticate), this);

  if (data_.showOnInit) {
    gtk_widget_show(widget);
  } else {
    gtk_widget_hide(widget);
  }
  // Without a container as parent the view is left unplaced; the caller can still reach it through
  // HtmlView::getWebView.
  if (data_.parentViewPtr != nullptr && GTK_IS_CONTAINER(data_.parentViewPtr)) {
    gtk_container_add(GTK_CONTAINER(data_.parentViewPtr), widget);
  }
}

// A second call, or one without Create, returns at once. Signals are disconnected first so that
// tearing down the widget cannot call back into the host. The host's own reference keeps the view
// valid through gtk_widget_destroy, and the null pointers at the end stop steps that are still
// pending.
void WebViewHost::Destroy() {
  if (view_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  webkit_user_content_manager_remove_all_scripts(content_);
  // Takes the view out of its parent, whose reference goes with it.
  gtk_widget_destroy(GTK_WIDGET(view_));
  g_object_unref(view_);
  g_object_unref(content_);
  view_ = nullptr;
  content_ = nullptr;
}

void WebViewHost::Load(const std::string& url) {
  // Only loads asked for by the handle reset the count. The retries call webkit_web_view_load_uri
  // directly; going through here, they would restart the count and never reach kCancelRetries.
  cancelRetries_ = 0;
  if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
}

void WebViewHost::LoadAfterNetworkRoundTrip(const std::string& url) {
  // The allowance goes straight to the network process while the load goes
  // there through the web process: a fetch on the same connection answers
  // only after the network process has taken the allowance.
  struct Pending {
    // Weak, so a fetch still under way does not keep a released host alive.
    std::weak_ptr<WebViewHost> host;
    std::string url;
  };
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(SharedContext());
  webkit_website_data_manager_fetch(
      data, WEBKIT_WEBSITE_DATA_COOKIES, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer pending) {
        std::unique_ptr<Pending> owned(static_cast<Pending*>(pending));
        // The cookie records themselves are not wanted, only the moment of the answer. They are
        // freed unread, and the load goes ahead even if the fetch failed.
        GList* records = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
        g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
        auto host = owned->host.lock();
        if (host && host->view_ != nullptr) webkit_web_view_load_uri(host->view_, owned->url.c_str());
      },
      new Pending{weak_from_this(), url});
}

void WebViewHost::Send(const std::string& name, const std::string& data) {
  if (view_ == nullptr) return;
  // A copy of the name travels with the call, because the caller's string may be gone when the
  // callback logs it. The callback deletes it on success and on failure. A page that has not
  // defined messageFromNative by now loses the message, as nothing is queued.
  auto* what = new std::string(name);
  webkit_web_view_call_async_javascript_function(
      view_, "messageFromNative(name, data);", -1, TextArguments({{"name", name}, {"data", data}}), nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer name) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error != nullptr) {
          // The page's own text stays out of the log.
          bootstrapperLog(20, kModule, "", "The page did not take the message %s",
                                static_cast<std::string*>(name)->c_str());
          g_error_free(error);
        }
        if (value != nullptr) g_object_unref(value);
        delete static_cast<std::string*>(name);
      },
      what);
}

void WebViewHost::SetVisible(bool visible) {
  if (view_ == nullptr) return;
  if (visible) {
    gtk_widget_show(GTK_WIDGET(view_));
  } else {
    gtk_widget_hide(GTK_WIDGET(view_));
  }
}

// Index 0 runs the script in the page itself, any other index in its first child frame. Every path
// calls done once, now or through Deliver.
void WebViewHost::Evaluate(const std::string& script, int index, EvaluationDone done) {
  if (view_ == nullptr) {
    // done must run here as well, since executeScript waits for it.
    done(false, "");
    return;
  }
  // The C callback carries only a pointer, so the function moves to the heap; Deliver deletes it.
  auto* finish = new EvaluationDone(std::move(done));
  if (index == 0) {
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer finish) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          Deliver(finish, value, error);
        },
        finish);
    return;
  }
  // A child frame of another origin refuses the access: an error, so "".
  webkit_web_view_call_async_javascript_function(
      view_, "var frame = window.frames[0]; return frame ? frame.eval(script) : undefined;", -1,
      TextArguments({{"script", script}}), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer finish) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        Deliver(finish, value, error);
      },
      finish);
}

// Errors carry only the failed URL, warnings the document's as well. A missing callback drops the
// report. Callers hold a shared_ptr across this call, because the callback may release the view.
void WebViewHost::Report(internal::LoadReport report, int type, const std::string& documentUrl,
                         const std::string& failedUrl, int code) {
  if (report == internal::LoadReport::kError && data_.loadErrorCallbackFnPtr != nullptr) {
    data_.loadErrorCallbackFnPtr(type, failedUrl, code, data_.callbackContext);
  } else if (report == internal::LoadReport::kWarning && data_.loadWarningCallbackFnPtr != nullptr) {
    data_.loadWarningCallbackFnPtr(type, documentUrl, failedUrl, code, data_.callbackContext);
  }
}

// Any frame can post to the handler, so a message counts only when its token equals the host's.
// Values that are not objects, or that lack a string token, are dropped before name and data are
// read.
void WebViewHost::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* host = static_cast<WebViewHost*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::string token, name, data;
  if (value == nullptr || !jsc_value_is_object(value) || !StringMember(value, "token", &token) ||
      !SameText(token, host->token_)) {
    bootstrapperLog(20, kModule, "", "Dropped a page message without the view's token");
    return;
  }
  // The return values are ignored on purpose: a missing name or data reaches the callback as an
  // empty string.
  StringMember(value, "name", &name);
  StringMember(value, "data", &data);
  auto keep = host->shared_from_this();  // the callback may release the view
  if (host->data_.messageCallbackFnPtr != nullptr) {
    host->data_.messageCallbackFnPtr(name, data, host->data_.callbackContext);
  }
}

void WebViewHost::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* host = static_cast<WebViewHost*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    // Cleared at each start, so a failure silences only the "finished" of its own load and not
    // that of the next one.
    host->loadFailed_ = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // WebKit ends a failed load with "finished" too.
    if (host->loadFailed_) return;
    auto keep = host->shared_from_this();
    if (host->data_.loadCompleteCallbackFnPtr != nullptr) {
      host->data_.loadCompleteCallbackFnPtr(Text(webkit_web_view_get_uri(view)), host->data_.callbackContext);
    }
  }
}

// Takes one of three ways: a network-layer cancel is retried, a stop by policy is swallowed, the
// rest is reported. With kCancelRetries at 3, the fourth such cancel in a row falls through, and
// SortFailedLoad turns it into a warning, because the code is kUrlErrorCancelled and both URLs are
// the same.
gboolean WebViewHost::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* host = static_cast<WebViewHost*>(self);
  host->loadFailed_ = true;
  if (internal::CancelledBelowWebKit(error->domain, error->code) && host->cancelRetries_ < kCancelRetries && uri != nullptr) {
    // The network layer dropped the load (a preconnection to the host that
    // failed took it along); nobody asked for that, so it is loaded again.
    ++host->cancelRetries_;
    std::string url = uri;
    // The posted step holds the host weakly and tests view_ again, since the view may be released
    // before it runs.
    std::weak_ptr<WebViewHost> weak = host->weak_from_this();
    MainThread::Post([weak, url] {
      auto again = weak.lock();
      if (again && again->view_ != nullptr) webkit_web_view_load_uri(again->view_, url.c_str());
    });
    return TRUE;
  }
  if (!internal::StoppedByOwnPolicy(error->domain, error->code)) {
    int code = internal::UrlErrorCode(error->domain, error->code);
    int type = code == kUrlErrorCannotConnectToHost ? kHtmlViewCannotConnect : kHtmlViewOtherFailure;
    std::string url = Text(uri);
    auto keep = host->shared_from_this();
    host->Report(internal::SortFailedLoad(url, url, code), type, url, url, code);
  }
  return TRUE;  // the host never shows a page of its own
}

gboolean WebViewHost::OnTlsErrors(WebKitWebView*, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                                  gpointer self) {
  auto* host = static_cast<WebViewHost*>(self);
  if (!host->RetryWithConfiguredRoots(uri, certificate)) return FALSE;  // "load-failed" follows
  // Keeps the "finished" of this attempt from being reported as a completed load while the second
  // attempt is being prepared.
  host->loadFailed_ = true;
  host->LoadAfterNetworkRoundTrip(Text(uri));
  return TRUE;
}

// Gives a certificate that WebKit rejected a second check against the roots in tls_ca_file. True
// means that it is now allowed and the caller must load again; false leaves the original failure
// standing, which is also the result when no roots are configured.
bool WebViewHost::RetryWithConfiguredRoots(const char* uri, GTlsCertificate* certificate) {
  auto roots = platform::Settings::Get().Find("tls_ca_file");
  if (!roots || roots->empty() || uri == nullptr || certificate == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  std::string hostName = Text(g_uri_get_host(parsed));
  int port = g_uri_get_port(parsed);
  g_uri_unref(parsed);
  if (hostName.empty()) return false;
  for (const auto& [allowedHost, allowedCertificate] : allowed_) {
    // Once per host and certificate: it failed again after being allowed.
    if (allowedHost == hostName && g_tls_certificate_is_same(allowedCertificate, certificate)) return false;
  }
  GError* error = nullptr;
  GTlsDatabase* database = g_tls_file_database_new(roots->c_str(), &error);
  if (database == nullptr) {
    bootstrapperLog(40, kModule, "", "The roots of tls_ca_file cannot be read: %s", error->message);
    g_error_free(error);
    return false;
  }
  // The port is -1 when the URL names none, and 443 is used then. Giving the identity makes the
  // check cover the host name too, not only the chain.
  GSocketConnectable* identity = g_network_address_new(hostName.c_str(), static_cast<guint16>(port < 0 ? 443 : port));
  GTlsCertificateFlags flags =
      g_tls_database_verify_chain(database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity,
                                  nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  // The error text is not needed: a check that could not be carried out also returns nonzero
  // flags, so the flags alone decide.
  if (error != nullptr) g_error_free(error);
  g_object_unref(identity);
  g_object_unref(database);
  if (flags != 0) return false;
  webkit_web_context_allow_tls_certificate_for_host(SharedContext(), certificate, hostName.c_str());
  // The reference taken here keeps the certificate comparable on a later failure and is released
  // by ForgetCertificates. Without this entry a certificate that fails again would be reloaded
  // endlessly.
  allowed_.emplace_back(hostName, G_TLS_CERTIFICATE(g_object_ref(certificate)));
  bootstrapperLog(30, kModule, "", "The certificate of %s chains to the configured roots; loading again",
                        hostName.c_str());
  return true;
}

// Drops this host's references and its record of attempts. The allowance given to the shared
// context is not withdrawn.
void WebViewHost::ForgetCertificates() {
  for (auto& entry : allowed_) g_object_unref(entry.second);
  allowed_.clear();
}

void WebViewHost::OnResourceStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*,
                                    gpointer self) {
  auto* host = static_cast<WebViewHost*>(self);
  // The resource owns the watch and deletes it when it goes away itself, so the pointer given to
  // both signals stays valid for as long as they can fire. Whether this is the main resource is
  // settled now, at the start of its load.
  auto* watch = new ResourceWatch{host->weak_from_this(), webkit_web_view_get_main_resource(view) == resource, false};
  g_object_set_data_full(G_OBJECT(resource), "kiv-watch", watch,
                         [](gpointer watch) { delete static_cast<ResourceWatch*>(watch); });
  g_signal_connect(resource, "failed", G_CALLBACK(OnResourceFailed), watch);
  g_signal_connect(resource, "notify::response", G_CALLBACK(OnResourceResponse), watch);
}

void WebViewHost::OnResourceFailed(WebKitWebResource* resource, GError* error, gpointer data) {
  auto* watch = static_cast<ResourceWatch*>(data);
  auto host = watch->host.lock();
  // The document's own failure comes through "load-failed".
  if (!host || host->view_ == nullptr || watch->main) return;
  if (internal::StoppedByOwnPolicy(error->domain, error->code)) return;
  int code = internal::UrlErrorCode(error->domain, error->code);
  int type = code == kUrlErrorCannotConnectToHost ? kHtmlViewCannotConnect : kHtmlViewOtherFailure;
  // The document URL is read at the moment of failure. An image that fails differs from it and so
  // becomes a warning, cancelled or not.
  std::string documentUrl = Text(webkit_web_view_get_uri(host->view_));
  std::string failedUrl = Text(webkit_web_resource_get_uri(resource));
  host->Report(internal::SortFailedLoad(documentUrl, failedUrl, code), type, documentUrl, failedUrl, code);
}

void WebViewHost::OnResourceResponse(WebKitWebResource* resource, GParamSpec*, gpointer data) {
  auto* watch = static_cast<ResourceWatch*>(data);
  auto host = watch->host.lock();
  if (!host || host->view_ == nullptr || watch->statusReported) return;
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  if (response == nullptr) return;
  int status = static_cast<int>(webkit_uri_response_get_status_code(response));
  std::string responseUrl = Text(webkit_uri_response_get_uri(response));
  // The document's own status is an error whatever redirects led to it.
  std::string documentUrl = watch->main ? responseUrl : Text(webkit_web_view_get_uri(host->view_));
  internal::LoadReport report = internal::SortHttpStatus(documentUrl, responseUrl, status);
  if (report == internal::LoadReport::kNone) return;
  // Set only after something reportable was seen, so an earlier harmless status does not use up
  // the one report.
  watch->statusReported = true;
  // The code passed here is the HTTP status itself, such as 404, not one of the kUrlError values.
  host->Report(report, kHtmlViewOtherFailure, documentUrl, responseUrl, status);
}

gboolean WebViewHost::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
  // A response decision is not a navigation decision, so it must leave before the cast below.
  // FALSE hands it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No window opens inside the installer: the browser gets the link.
    TeskUtils::ProcessUtils::OpenURLInBrowser(Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))),
                                              false);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Steps through the history are refused here; Create turns off only the swipe gesture.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* WebViewHost::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  // window.open: the same as a link to a new window.
  TeskUtils::ProcessUtils::OpenURLInBrowser(Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))),
                                            false);
  // Null tells WebKit that no new view was made, so the page's window.open opens nothing here.
  return nullptr;
}

gboolean WebViewHost::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self) {
  // TRUE suppresses the menu. Only a view made with the debug marker shows it, and with it the
  // entry to the inspector.
  return static_cast<WebViewHost*>(self)->debug_ ? FALSE : TRUE;
}

gboolean WebViewHost::OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) {
  auto* host = static_cast<WebViewHost*>(self);
  std::string userName, password;
  {
    // The pair is copied in one go and the lock released before WebKit is called, so setAuthProxy
    // never waits on the challenge.
    std::lock_guard<std::mutex> hold(host->proxyLock_);
    userName = host->proxyUserName_;
    password = host->proxyPassword_;
  }
  // No login dialog over the page: without an answer of ours the 401 (or
  // 407) page loads and is reported.
  if (internal::AnswerWithStoredPair(webkit_authentication_request_is_for_proxy(request),
                                     webkit_authentication_request_is_retry(request), userName)) {
    // For this challenge only, so a pair the user enters later is the one
    // the next challenge gets.
    WebKitCredential* credential =
        webkit_credential_new(userName.c_str(), password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    bootstrapperLog(20, kModule, "", "The proxy's challenge is answered with the stored credentials");
    return TRUE;
  }
  // A null credential continues the load without logging in, rather than leaving the request open.
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

}  // namespace ui

HtmlView::HtmlView() = default;

HtmlView::~HtmlView() { release(); }

// The copy keeps the host alive for the caller even if another thread releases the handle
// meanwhile. Work that then reaches the host finds view_ null and does nothing.
std::shared_ptr<ui::WebViewHost> HtmlView::host() const {
  std::lock_guard<std::mutex> hold(lock_);
  return host_;
}

// An earlier view is released first, so a handle has at most one. The host is published only after
// Create has run, so other threads do not get one without a view. The initial URL comes last
// because setUrl looks the host up again.
bool HtmlView::create(const HtmlViewInitData& data) {
  release();
  auto made = std::make_shared<ui::WebViewHost>(data);
  ui::MainThread::Call([&] { made->Create(); });
  {
    std::lock_guard<std::mutex> hold(lock_);
    host_ = made;
  }
  if (!data.initUrl.empty()) setUrl(data.initUrl);
  return true;
}

// True means that the load was handed over, not that it succeeded; the outcome arrives through the
// callbacks.
bool HtmlView::setUrl(const std::string& url) {
  auto h = host();
  if (!h) return false;
  ui::MainThread::Call([&] { h->Load(url); });
  return true;
}

bool HtmlView::sendMessageToView(const std::string& name, const std::string& data) {
  auto h = host();
  if (!h) return false;
  // The strings are captured by value, since the caller does not wait and may drop its own before
  // the message is sent.
  ui::MainThread::Post([h, name, data] { h->Send(name, data); });
  return true;
}

bool HtmlView::showView() {
  auto h = host();
  if (!h) return false;
  ui::MainThread::Post([h] { h->SetVisible(true); });
  return true;
}

bool HtmlView::hideView() {
  auto h = host();
  if (!h) return false;
  ui::MainThread::Post([h] { h->SetVisible(false); });
  return true;
}

void HtmlView::setAuthProxy(const std::string& userName, const std::string& password) {
  // Without a host the pair is dropped, and a new host starts with none, so this has to be called
  // after each create.
  if (auto h = host()) h->SetAuthProxy(userName, password);
}

void HtmlView::release() {
  std::shared_ptr<ui::WebViewHost> gone;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Swapping under the lock and destroying outside it means that main-thread code calling host()
    // in the meantime cannot block against this thread. A second release finds nothing to do.
    gone.swap(host_);
  }
  // After the main loop has ended only the main thread can still do it.
  if (gone) ui::MainThread::Call([gone] { gone->Destroy(); });
}

// Waits for the evaluation. False means there was no host or the wait did not finish, and result
// is then unchanged. A script that throws still gives true with an empty result, because the ok
// flag is not passed on.
bool HtmlView::executeScript(const std::string& script, int index, std::string& result) {
  auto h = host();
  if (!h) return false;
  // Shared, since the evaluation may end after a caller that gave up when
  // the main loop ended.
  auto text = std::make_shared<std::string>();
  bool finished = ui::MainThread::Await([h, script, index, text](std::function<void()> done) {
    h->Evaluate(script, index, [text, done](bool, std::string value) {
      *text = std::move(value);
      done();
    });
  });
  if (!finished) return false;
  result = *text;
  return true;
}

// The pointer is borrowed: it is good only until release and adds no reference.
WebKitWebView* HtmlView::getWebView() {
  auto h = host();
  return h ? h->view() : nullptr;
}
