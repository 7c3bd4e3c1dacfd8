// Starts the fake web services (fakes/services) for one test and stops them
// again: an HTTP listener, HTTPS listeners for each certificate fixture, and
// the forward proxy, all on loopback at ports chosen by the system. The
// server also ends when the thread that made this object ends, so a test
// process that dies leaves none behind (testing/fake_process.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

class FakeServices {
 public:
  // `dir` (made when missing) gets the scenario, the ports and the request
  // log; give each test its own, below its TempRoot. Aborts the test when the
  // server does not come up.
  explicit FakeServices(const std::string& dir, const std::string& scenarioJson = "{}");
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  // Listener names: "http", "https", "https_expired", "https_untrusted",
  // "https_selfsigned", "https_noissuer", "proxy".
  int Port(const std::string& listener) const;
  // "http://127.0.0.1:N" or "https://127.0.0.1:N" (the proxy: http).
  std::string Url(const std::string& listener = "http") const;

  // Replaces the scenario; the server takes it at its next request, and every
  // route's answers start again from the first.
  void SetScenario(const std::string& json) const;

  // Every request logged so far, oldest first.
  std::vector<nlohmann::json> Requests() const;
  // Those of one listener ("http", "proxy", ...).
  std::vector<nlohmann::json> Requests(const std::string& listener) const;
  // The value of a logged request's first header of that name, "" without one.
  static std::string RequestHeader(const nlohmann::json& request, const std::string& name);

  // The bytes a download route's "blob" {"size", "seed"} serves.
  static std::string Blob(uint64_t size, uint64_t seed);

  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  static std::string CertsDir();
  // The trusted test root for the client side.
  static std::string CaFile() { return CertsDir() + "/ca.pem"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  nlohmann::json ports_;
};

}  // namespace testing_support
