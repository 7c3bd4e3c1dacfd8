/*
 * Runs the fake server as a child and talks to it through files in dir_: the scenario goes in, the
 * ports and the request log come out. The constructor returns once the ports file parses to an
 * object, and Port and Url answer from that copy. Requests rereads the log at each call, so it
 * shows what has been logged by then.
 */
#include "testing/fake_services.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/services/download.h"
#include "testing/fake_process.h"
#include "testing/temp_root.h"

namespace testing_support {

std::string FakeServices::CertsDir() { return KIV_TEST_CERTS_DIR; }

std::string FakeServices::Blob(uint64_t size, uint64_t seed) { return fake_services::BlobBytes(seed, 0, size); }

FakeServices::FakeServices(const std::string& dir, const std::string& scenarioJson) : dir_(dir) {
  WriteFile(dir_ + "/scenario.json", scenarioJson);
  // Must precede the start: a ports file left in this folder would end the wait at once, with
  // ports of an earlier server.
  unlink((dir_ + "/ports.json").c_str());
  std::string argDir = "--dir=" + dir_;
  std::string argCerts = "--certs=" + CertsDir();
  const std::string bin = KIV_FAKE_SERVICES_BIN;
  // Nothing of the server's needs tidying: it may simply die with the test.
  pid_ = StartTiedToTest(bin, {argDir, argCerts}, SIGKILL);
  if (pid_ <= 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << bin;
    return;
  }
  const std::string portsFile = dir_ + "/ports.json";
  WaitUntilUp(
      pid_,
      [&] {
        std::ifstream in(portsFile);
        if (!in) return false;
        // With exceptions off, a half-written file parses to a discarded value, which is no
        // object, so the polling goes on.
        ports_ = nlohmann::json::parse(in, nullptr, false);
        return ports_.is_object();
      },
      "the fake services");
}

FakeServices::~FakeServices() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

int FakeServices::Port(const std::string& listener) const {
  auto it = ports_.find(listener);
  return it == ports_.end() ? -1 : it->get<int>();
}

std::string FakeServices::Url(const std::string& listener) const {
  // A starts-with test: "https_expired" gives https, while "http" and "proxy" give http.
  bool tls = listener.rfind("https", 0) == 0;
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port(listener));
}

void FakeServices::SetScenario(const std::string& json) const {
  // Renamed into place, so the server never reads half a file.
  WriteFile(dir_ + "/scenario.json.tmp", json);
  std::rename((dir_ + "/scenario.json.tmp").c_str(), (dir_ + "/scenario.json").c_str());
}

std::vector<nlohmann::json> FakeServices::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ + "/requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    // A line the server is still writing does not parse and is skipped; a later call reads it
    // whole.
    if (!entry.is_discarded()) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<nlohmann::json> FakeServices::Requests(const std::string& listener) const {
  std::vector<nlohmann::json> out;
  for (auto& e : Requests()) {
    if (e.value("server", "") == listener) out.push_back(std::move(e));
  }
  return out;
}

std::string FakeServices::RequestHeader(const nlohmann::json& request, const std::string& name) {
  // Headers are [name, value] pairs and names are compared with case. The entry must have a
  // "headers" member, as a const lookup cannot add one.
  for (const auto& pair : request["headers"]) {
    if (pair[0] == name) return pair[1];
  }
  return "";
}

}  // namespace testing_support
