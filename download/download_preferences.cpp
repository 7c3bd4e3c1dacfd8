/*
 * Turns a caller's request into the values a download works from. init runs apply, then parseURL,
 * and last lets a file name given in the request override the one found in the URL. apply may run
 * again on the same object: some values are overwritten, while empty credentials and, without the
 * new algorithm, an out-of-range thread count leave the earlier value in place. The header array
 * is rebuilt from the stored map on each apply, so code holding the previous array keeps a stable
 * list.
 */
#include "download/download_preferences.h"

#include <strings.h>

#include "download/engine_logger.h"

// Sets the count that apply falls back on: a fresh object given 0 or 16 threads without the new
// algorithm stays at 12.
DownloadPreferences::DownloadPreferences() { prefs.threadCount = kDefaultThreadCount; }

void DownloadPreferences::apply(const FETPrefStruct& p) {
  // Both bounds are inclusive, so 65536 and 4194304 pass unchanged, while 1000 is raised to 65536.
  if (p.segmentSize < kMinSegmentSize) {
    wux::Trace("preference segment size (%d) is less than the minimum value and hence setting the minimum value (%d) now",
               static_cast<int>(p.segmentSize), static_cast<int>(kMinSegmentSize));
    prefs.segmentSize = kMinSegmentSize;
  } else if (p.segmentSize > kMaxSegmentSize) {
    wux::Trace("preference segment size (%d) is more than the maximum value and hence setting the maximum value (%d) now",
               static_cast<int>(p.segmentSize), static_cast<int>(kMaxSegmentSize));
    prefs.segmentSize = kMaxSegmentSize;
  } else {
    prefs.segmentSize = p.segmentSize;
  }

  prefs.useNewAdaptiveAlgorithm = p.useNewAdaptiveAlgorithm;
  if (p.useNewAdaptiveAlgorithm) {
    wux::Info("Using New Adaptive Algorithm");
    // Here an out-of-range count replaces the stored one: 60 gives 40, while 50 is kept. The
    // branch below leaves the stored count alone instead.
    prefs.threadCount = p.threadCount >= 1 && p.threadCount <= kNewAlgorithmMaxThreadCount
                            ? p.threadCount
                            : kNewAlgorithmThreadCount;
  } else if (p.threadCount >= 1 && p.threadCount <= kMaxThreadCount) {
    prefs.threadCount = p.threadCount;
  }

  // An empty string means "not given", so it does not clear a credential stored by an earlier
  // call.
  if (!p.proxyUserName.empty()) prefs.proxyUserName = p.proxyUserName;
  if (!p.proxyPassword.empty()) prefs.proxyPassword = p.proxyPassword;
  if (!p.serverUserName.empty()) prefs.serverUserName = p.serverUserName;
  if (!p.serverPassword.empty()) prefs.serverPassword = p.serverPassword;

  prefs.startAddress = p.startAddress;
  prefs.bytesToDownload = p.bytesToDownload;
  prefs.isSingleStreamFileDownload = p.isSingleStreamFileDownload;
  prefs.addCompressionHeader = p.addCompressionHeader;
  prefs.noRetrialOnSpecificHttpErrors = p.noRetrialOnSpecificHttpErrors;
  prefs.maxRetryAfterSeconds = p.maxRetryAfterSeconds;

  if (p.replaceCustomHeaders) {
    prefs.customHeaders = p.customHeaders;
  } else {
    // A name already stored gets the new value; stored names missing from this call stay.
    for (const auto& [name, value] : p.customHeaders) prefs.customHeaders[name] = value;
  }
  prefs.replaceCustomHeaders = p.replaceCustomHeaders;

  if (prefs.customHeaders.empty()) {
    headers.reset();
  } else {
    auto array = std::make_shared<HTTPHeaderArray>();
    for (const auto& [name, value] : prefs.customHeaders) {
      auto h = std::make_shared<HTTPHeader>();
      h->setHeaderName(name);
      h->setHeaderValue(value);
      array->push_back(std::move(h));
    }
    headers = std::move(array);
  }
}

bool DownloadPreferences::parseURL(const std::string& u) {
  if (u.empty()) {
    wux::Error("ERROR: serverfullpath is empty in input structure of FET");
    return false;
  }
  std::string scheme, rest = u;
  if (size_t s = u.find("://"); s != std::string::npos) {
    scheme = u.substr(0, s);
    rest = u.substr(s + 3);
  }
  size_t slash = rest.find('/');
  // Without a slash the position is npos, so substr takes the whole rest: "h:8080" is all host and
  // the path is empty.
  host = rest.substr(0, slash);
  path = slash == std::string::npos ? "" : rest.substr(slash + 1);

  // The port follows the last ":" (after the "]" of a bracketed IPv6 host).
  std::string portText;
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // In "[::1]" the last colon is at 2, before the bracket at 4, so there is no port; in
  // "[::1]:8080" it is at 5.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    portText = host.substr(colon + 1);
    host.resize(colon);
  }

  size_t last = path.rfind('/');
  targetFileName = last == std::string::npos ? path : path.substr(last + 1);
  tempFileName = targetFileName + ".kordownload";

  // Schemes compare without regard to case: "HTTPS" must not go out in the clear.
  https = strcasecmp(scheme.c_str(), "https") == 0 ? 1 : 0;
  port = https ? 443 : 80;
  // At most five digits reach stoul, so it can neither throw nor overflow. A port such as 0 or
  // 70000 is then dropped by the range check, leaving the scheme's default.
  if (!portText.empty() && portText.size() <= 5 &&
      portText.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long p = std::stoul(portText);
    if (p >= 1 && p <= 65535) port = static_cast<uint32_t>(p);
  }
  return true;
}

bool DownloadPreferences::init(const FETInputStruct& in) {
  apply(in.preferences);
  if (!parseURL(in.serverfullpath)) return false;
  if (in.targetFileName.empty() && targetFileName.empty()) {
    wux::Trace("target file name is not specified and no file name is detected in the url passed to WUX - %s",
               in.serverfullpath.c_str());
    return false;
  }
  url = in.serverfullpath;
  folder = in.targetFolder.empty() ? "" : in.targetFolder + "/";
  if (!in.targetFileName.empty()) {
    targetFileName = in.targetFileName;
    // The temporary name must be derived again, or it would still carry the name from the URL.
    tempFileName = in.targetFileName + ".kordownload";
  }
  resume = in.resumeEnabled;
  adaptive = in.adaptiveThreadControl;
  userAgent = in.userAgent.empty() ? "Pexora" : in.userAgent;
  referer = in.referer.empty() ? "Zentu.referer" : in.referer;
  return true;
}
