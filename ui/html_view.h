// The host of one web view (WebKitGTK) that shows an HTML page, and the
// script bridge between the page and native code.
//
// Page to native: a page of the installer's own bundle (a file below the
// bundle's Contents/Resources, loaded in the top frame) finds the object
// `jsObjectName` on its window. Its one method `messageFromHtmlFnName`
// (name, data) reaches the message callback; missing or non-text arguments
// arrive as "", and any other method answers undefined. The object is made
// at document start only for views with a message callback. Each view has a
// random token that the object sends with every message; a message without
// it (a remote page, or a frame inside a bundle page, posting to the raw
// handler) is dropped.
//
// Native to page: sendMessageToView calls the page's global function
// messageFromNative(name, data) with the two texts as arguments, in the
// order sent; in text that is not valid UTF-8 each byte that begins no
// valid sequence arrives as U+FFFD.
//
// Load reports (callbacks, all on the main thread, results unused):
// - load complete: the main frame finished loading (never after a failure);
// - load error (type, URL, code): the page's own document failed, or its
//   HTTP status is 401 or above;
// - load warning (type, document URL, failed URL, code): another resource
//   failed or had such a status, or the document's load was cancelled (-999,
//   a load cut short by the next).
// Type 1 is a host that cannot be reached (code -1004), type 2 every other
// failure and every HTTP status. Codes are the URL codes below, or the HTTP
// status. A load the view's own policy stopped is not reported.
//
// Also: all views share one ephemeral web context that accepts every
// cookie; links that open a new window go to the default browser
// (ProcessUtils::OpenURLInBrowser) and the page stays; no back and forward,
// no drag and drop, and no context menu or developer extras unless the file
// "webview.debug" exists in special folder 18 when the view is made. When
// the setting "tls_ca_file" names roots, a main-frame load that fails only
// because those roots are not the system's is retried once, after the
// certificate was checked against them for the host (and after the network
// process has taken the allowance). A main-frame load that the network layer
// cancelled by itself (a preconnection to a host whose certificate failed
// takes the load along) is started again, at most three times, and only
// then reported.
//
// Proxy: the views take theirs from where the web-service requests take
// theirs (the "proxy" setting, "direct" for none, else the *_proxy and
// no_proxy variables), when a view is made. A proxy's first challenge of a
// request is answered with the pair setAuthProxy stored (a "DOMAIN\user"
// name too, for NTLM), for that challenge only; every other challenge (an
// origin server's, a retry after the pair was refused, any without a stored
// pair) gets no credential, so the 401 or 407 page loads and is reported,
// and nothing is sent again. WebKit's network session then keeps that
// answer for the proxy, and keeps an accepted pair, for the rest of the
// process.
//
// Threads: create, release, executeScript's evaluation, getWebView and all
// callbacks belong to the main thread (ui/main_thread.h). setUrl and
// executeScript may be called from any thread and wait (so not while holding
// the workflow state lock); sendMessageToView, showView and hideView may be
// called from any thread and never wait; setAuthProxy from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

// Error types of the load callbacks.
inline constexpr int kHtmlViewCannotConnect = 1;
inline constexpr int kHtmlViewOtherFailure = 2;

// URL error codes of failed loads.
inline constexpr int kUrlErrorUnknown = -1;
inline constexpr int kUrlErrorCancelled = -999;
inline constexpr int kUrlErrorTimedOut = -1001;
inline constexpr int kUrlErrorCannotFindHost = -1003;
inline constexpr int kUrlErrorCannotConnectToHost = -1004;

using HtmlViewMessageCallback = bool (*)(const std::string& name, const std::string& data,
                                         void* context);
using HtmlViewLoadCompleteCallback = bool (*)(const std::string& url, void* context);
using HtmlViewLoadErrorCallback = bool (*)(int type, const std::string& url, int code,
                                           void* context);
using HtmlViewLoadWarningCallback = bool (*)(int type, const std::string& documentUrl,
                                             const std::string& failedUrl, int code,
                                             void* context);

// The creation record of one view.
struct HtmlViewInitData {
  // A GtkContainer that receives the view (which expands to fill it); null
  // gives a view with no parent.
  void* parentViewPtr = nullptr;
  std::string initUrl;  // loaded right after creation; empty loads nothing
  bool showOnInit = true;
  // Every view is private: the shared web context keeps nothing on disk.
  bool enablePrivateBrowsing = true;
  void* callbackContext = nullptr;  // the last argument of every callback
  HtmlViewMessageCallback messageCallbackFnPtr = nullptr;
  HtmlViewLoadCompleteCallback loadCompleteCallbackFnPtr = nullptr;
  HtmlViewLoadErrorCallback loadErrorCallbackFnPtr = nullptr;
  HtmlViewLoadWarningCallback loadWarningCallbackFnPtr = nullptr;
  std::string jsObjectName = "JSObject";
  std::string messageFromHtmlFnName = "messageFromHtml";
};

namespace ui {
class WebViewHost;
}

// The handle of one view. Each operation is false, or does nothing, while
// the handle holds no view.
class HtmlView {
 public:
  HtmlView();
  ~HtmlView();  // releases the view
  HtmlView(const HtmlView&) = delete;
  HtmlView& operator=(const HtmlView&) = delete;

  // Releases a view the handle holds, makes the new one and loads initUrl
  // when it is not empty. True.
  bool create(const HtmlViewInitData& data);
  // Starts loading the URL in the main frame; waits until it has started.
  bool setUrl(const std::string& url);
  bool sendMessageToView(const std::string& name, const std::string& data);
  bool showView();
  bool hideView();
  // Keeps the pair for the proxy's challenges; the main thread reads it
  // under a lock.
  void setAuthProxy(const std::string& userName, const std::string& password);
  // Removes the view from its parent and destroys it.
  void release();

  // For the road's driver. Evaluates the script in the main frame (index 0)
  // or in its first child frame, window.frames[0] (any other index), and
  // waits for the result as text ("" for undefined, null, an error or a
  // child frame of another origin).
  bool executeScript(const std::string& script, int index, std::string& result);
  // The WebKit view, for the main thread; null without a view.
  WebKitWebView* getWebView();

 private:
  std::shared_ptr<ui::WebViewHost> host() const;

  mutable std::mutex lock_;  // guards host_, which the main thread replaces
  std::shared_ptr<ui::WebViewHost> host_;
};
