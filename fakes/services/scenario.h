// The scripted behaviour of the fake services: answers per route and the
// proxy's demands, read from a JSON file that tests may rewrite while the
// server runs.
//
// {
//   "routes": [
//     {"method": "GET", "path": "/x", "prefix": false,
//      "answers": [{"status": 200, "headers": [["Name", "value"]], "body": "...",
//                   "gzip": false, "delay_ms": 0, "stall": false, "close": false,
//                   "raw": "bytes sent as they stand"}]},
//     {"method": "POST", "path": "/hsmessaging/rest", "event_tracking": {"ack": "guid"}}
//   ],
//   "proxy": {"auth": "none" | "basic" | "ntlm", "user": "u", "password": "p", "domain": "D"}
// }
//
// A route's n-th request gets its n-th answer; the last answer repeats. A
// route with a "download" entry serves a file instead (download.h); one with
// an "event_tracking" entry acknowledges posted analytics events
// (event_tracking.h).
// "method" "*" or missing matches every method.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/services/download.h"
#include "fakes/services/event_tracking.h"

namespace fake_services {

struct Answer {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool gzip = false;      // compress the body and say so in Content-Encoding
  int delayMs = 0;        // wait before answering
  bool stall = false;     // read the request, never answer
  int stallMs = 30000;    // how long a stall lasts at most
  bool close = false;     // close the connection without any answer
  std::string raw;        // sent as it stands instead of an answer, then closed
};

struct Route {
  std::string method = "*";
  std::string path;
  bool prefix = false;
  std::vector<Answer> answers;
  std::shared_ptr<DownloadRoute> download;  // served as a file (download.h)
  std::shared_ptr<EventTrackingRoute> eventTracking;  // acknowledges events (event_tracking.h)
};

struct ProxyConfig {
  std::string auth = "none";
  std::string user;
  std::string password;
  std::string domain;
};

struct Scenario {
  std::vector<Route> routes;
  ProxyConfig proxy;
};

// False with a reason on malformed JSON or a field of the wrong type.
bool ParseScenario(const std::string& json, Scenario* out, std::string* error);

// The scenario file, re-read whenever it has been replaced or changed.
// Reloading starts every route's count again.
class ScenarioStore {
 public:
  explicit ScenarioStore(std::string path) : path_(std::move(path)) {}

  struct Match {
    Answer answer;
    std::shared_ptr<const DownloadRoute> download;  // with its fault for this request applied
    std::shared_ptr<const EventTrackingRoute> eventTracking;
    int number = 0;                                // of this request on the route, from 1
    std::shared_ptr<RouteState> state;
  };
  // What the next request to method and path gets; none when no route matches.
  std::optional<Match> Next(const std::string& method, const std::string& path);
  ProxyConfig Proxy();

 private:
  void ReloadIfChanged();

  std::mutex lock_;
  std::string path_;
  Scenario scenario_;
  std::vector<size_t> hits_;
  std::vector<std::shared_ptr<RouteState>> states_;
  bool loaded_ = false;
  ino_t inode_ = 0;
  int64_t mtimeNs_ = -1;
  off_t size_ = -1;
};

}  // namespace fake_services
