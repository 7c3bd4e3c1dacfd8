/*
 * Turns the scenario text into routes and proxy settings, and gives each request the answer whose
 * turn it is on its route. Both lookups take the lock and compare the file's inode, time and size
 * with those last loaded, so an edit takes effect on the next request. hits_ and states_ are
 * indexed like the routes and are rebuilt together with them. A match holds copies and shared
 * pointers, so it stays valid after a reload.
 */
#include "fakes/services/scenario.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fake_services {

using nlohmann::json;

namespace {

// A missing or null field keeps the default already in `out`. A wrong type throws, which
// ParseScenario turns into its error.
template <typename T>
void Take(const json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  if (it != obj.end() && !it->is_null()) *out = it->get<T>();
}

Answer ParseAnswer(const json& a) {
  Answer answer;
  Take(a, "status", &answer.status);
  Take(a, "body", &answer.body);
  Take(a, "gzip", &answer.gzip);
  Take(a, "delay_ms", &answer.delayMs);
  Take(a, "stall", &answer.stall);
  Take(a, "stall_ms", &answer.stallMs);
  Take(a, "close", &answer.close);
  Take(a, "raw", &answer.raw);
  auto h = a.find("headers");
  if (h != a.end()) {
    // An object is the short form; an array of pairs keeps the order and allows a name to appear
    // twice, as with Set-Cookie.
    if (h->is_object()) {
      for (auto& [name, value] : h->items()) answer.headers.emplace_back(name, value.get<std::string>());
    } else {
      for (const json& pair : *h) {
        answer.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
      }
    }
  }
  return answer;
}

}  // namespace

bool ParseScenario(const std::string& text, Scenario* out, std::string* error) {
  try {
    // The parser throws on empty text, so an empty file is taken as a scenario with no routes.
    json doc = text.empty() ? json::object() : json::parse(text);
    Scenario scenario;
    if (auto routes = doc.find("routes"); routes != doc.end()) {
      for (const json& r : *routes) {
        Route route;
        Take(r, "method", &route.method);
        // at() throws when the path is missing, which refuses the whole scenario.
        route.path = r.at("path").get<std::string>();
        Take(r, "prefix", &route.prefix);
        if (auto d = r.find("download"); d != r.end()) route.download = ParseDownload(*d, nullptr);
        if (auto e = r.find("event_tracking"); e != r.end()) route.eventTracking = ParseEventTracking(*e);
        if (auto answers = r.find("answers"); answers != r.end()) {
          for (const json& a : *answers) route.answers.push_back(ParseAnswer(a));
        } else {
          // Without "answers" the route object is itself the single answer: {"path": "/x",
          // "status": 404} answers 404.
          route.answers.push_back(ParseAnswer(r));
        }
        // Next indexes with size() - 1, so an empty "answers" list gets one default answer, a 200.
        if (route.answers.empty()) route.answers.emplace_back();
        scenario.routes.push_back(std::move(route));
      }
    }
    if (auto proxy = doc.find("proxy"); proxy != doc.end()) {
      Take(*proxy, "auth", &scenario.proxy.auth);
      Take(*proxy, "user", &scenario.proxy.user);
      Take(*proxy, "password", &scenario.proxy.password);
      Take(*proxy, "domain", &scenario.proxy.domain);
    }
    *out = std::move(scenario);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

// The caller must hold lock_.
void ScenarioStore::ReloadIfChanged() {
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) {
    // A file missing at first counts as an empty scenario; one that vanishes later leaves the
    // loaded scenario in force. The stored time and size stay as they were, so a file that appears
    // is noticed.
    if (!loaded_) {
      scenario_ = Scenario();
      hits_.clear();
      loaded_ = true;
    }
    return;
  }
  int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The inode catches a file renamed into place even when its size and time are the same.
  if (loaded_ && st.st_ino == inode_ && mtime == mtimeNs_ && st.st_size == size_) return;
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Scenario next;
  std::string error;
  if (!ParseScenario(text.str(), &next, &error)) {
    std::fprintf(stderr, "fake services: bad scenario %s: %s\n", path_.c_str(), error.c_str());
    // A bad rewrite keeps the last good scenario. The stored stamp is not updated, so the next
    // request tries the file again. On a first load the empty `next` is installed instead.
    if (loaded_) return;
  }
  scenario_ = std::move(next);
  hits_.assign(scenario_.routes.size(), 0);
  states_.clear();
  for (size_t i = 0; i < scenario_.routes.size(); ++i) states_.push_back(std::make_shared<RouteState>());
  loaded_ = true;
  inode_ = st.st_ino;
  mtimeNs_ = mtime;
  size_ = st.st_size;
}

namespace {

// The download of one file below a route's folder; a path that would leave
// the folder is answered 404.
std::shared_ptr<const DownloadRoute> FileInFolder(const DownloadRoute& served, std::string rest) {
  // Works on a copy, since the route's own entry is shared by all its requests.
  auto out = std::make_shared<DownloadRoute>(served);
  rest.erase(0, rest.find_first_not_of('/'));
  bool inside = !rest.empty();
  // Goes segment by segment: "a/../b" is refused at its second segment, while "a..b" is an
  // ordinary name.
  for (size_t at = 0; inside && at <= rest.size();) {
    size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    if (rest.compare(at, end - at, "..") == 0 && end - at == 2) inside = false;
    at = end + 1;
  }
  if (inside) {
    out->file = served.folder + "/" + rest;
  } else {
    out->status = 404;
    out->body = "no such file";
  }
  return out;
}

}  // namespace

std::optional<ScenarioStore::Match> ScenarioStore::Next(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  ReloadIfChanged();
  // The first matching route wins, so a specific path has to stand before a prefix that covers it.
  for (size_t i = 0; i < scenario_.routes.size(); ++i) {
    const Route& r = scenario_.routes[i];
    if (r.method != "*" && r.method != method) continue;
    bool match = r.prefix ? path.compare(0, r.path.size(), r.path) == 0 : path == r.path;
    if (!match) continue;
    // With two answers, requests 1, 2 and 3 see n = 0, 1 and 2 and get answers 0, 1 and 1.
    size_t n = hits_[i]++;
    Match m;
    m.answer = r.answers[std::min(n, r.answers.size() - 1)];
    m.number = int(n + 1);
    m.state = states_[i];
    m.eventTracking = r.eventTracking;
    if (r.download) {
      // Faults are keyed by the request number from 1, and a fault stands in for the whole
      // download entry on that request.
      auto fault = r.download->faults.find(m.number);
      m.download = fault == r.download->faults.end() ? r.download : fault->second;
      if (!m.download->folder.empty()) m.download = FileInFolder(*m.download, path.substr(r.path.size()));
    }
    return m;
  }
  return std::nullopt;
}

ProxyConfig ScenarioStore::Proxy() {
  std::lock_guard<std::mutex> guard(lock_);
  ReloadIfChanged();
  return scenario_.proxy;
}

}  // namespace fake_services
