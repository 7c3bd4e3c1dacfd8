// The engine's working copy of a download's request and preferences.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/fet.h"

class HTTPHeader {
 public:
  const std::string& headerName() const { return name_; }
  const std::string& headerValue() const { return value_; }
  void setHeaderName(const std::string& name) { name_ = name; }
  void setHeaderValue(const std::string& value) { value_ = value; }

 private:
  std::string name_, value_;
};

// Shared, so a request being sent keeps its headers while new preferences
// replace them.
using HTTPHeaderArray = std::vector<std::shared_ptr<HTTPHeader>>;

class DownloadPreferences {
 public:
  static constexpr uint32_t kMinSegmentSize = 0x10000;
  static constexpr uint32_t kMaxSegmentSize = 0x400000;
  static constexpr uint32_t kDefaultThreadCount = 12;
  static constexpr uint32_t kMaxThreadCount = 15;
  static constexpr uint32_t kNewAlgorithmThreadCount = 40;
  static constexpr uint32_t kNewAlgorithmMaxThreadCount = 50;

  DownloadPreferences();

  // apply + parseURL + the derived names; false for an empty URL or when no
  // file name can be found.
  bool init(const FETInputStruct& in);
  // Clamps and copies; headers merged or replaced as the preferences say.
  void apply(const FETPrefStruct& p);
  bool parseURL(const std::string& url);
  // Null when there are no custom headers.
  std::shared_ptr<const HTTPHeaderArray> headerArray() const { return headers; }

  std::string tempFilePath() const { return folder + tempFileName; }
  std::string targetFilePath() const { return folder + targetFileName; }

  FETPrefStruct prefs;
  std::string folder;  // ends with "/" unless empty
  std::string tempFileName;
  std::string targetFileName;
  std::string url;
  std::string host;
  std::string path;  // without its leading "/", query included
  std::string userAgent;
  std::string referer;
  uint32_t port = 80;
  uint32_t https = 0;
  uint8_t resume = 1;
  uint8_t adaptive = 1;
  uint8_t singleStream = 0;
  uint8_t freshDownload = 1;
  uint8_t noRetrial = 0;
  uint32_t maxRetryAfter = 60;
  std::shared_ptr<const HTTPHeaderArray> headers;
};
