// kiv-fake-services --dir=DIR --certs=CERTS [--scenario=FILE]
//
// Plays the maker's web services on loopback for tests and the demo. Writes
// DIR/ports.json once every listener is up ({"http": N, "https": N, ...,
// "proxy": N}) and DIR/requests.jsonl as requests come. The scenario file
// (default DIR/scenario.json) is re-read whenever it changes. Ends on SIGTERM
// or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/services/origin.h"
#include "fakes/services/proxy.h"

namespace {

std::string Arg(int argc, char** argv, const std::string& key, const std::string& fallback) {
  std::string prefix = "--" + key + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = Arg(argc, argv, "dir", "");
  const std::string certs = Arg(argc, argv, "certs", "");
  if (dir.empty() || certs.empty()) {
    std::fprintf(stderr, "usage: kiv-fake-services --dir=DIR --certs=CERTS [--scenario=FILE]\n");
    return 2;
  }
  sigset_t wait;
  sigemptyset(&wait);
  sigaddset(&wait, SIGTERM);
  sigaddset(&wait, SIGINT);
  pthread_sigmask(SIG_BLOCK, &wait, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fake_services::ScenarioStore scenario(Arg(argc, argv, "scenario", dir + "/scenario.json"));
  fake_services::RequestLog log(dir + "/requests.jsonl");

  // Listener name and certificate file stem ("" for plain HTTP).
  const std::vector<std::pair<std::string, std::string>> listeners = {
      {"http", ""},
      {"https", "server"},
      {"https_expired", "expired"},
      {"https_untrusted", "untrusted"},
      {"https_selfsigned", "selfsigned"},
      {"https_noissuer", "noissuer"},
  };
  nlohmann::json ports = nlohmann::json::object();
  std::vector<std::unique_ptr<fake_services::OriginServer>> servers;
  for (const auto& [name, stem] : listeners) {
    auto server = std::make_unique<fake_services::OriginServer>(name, &scenario, &log);
    if (!stem.empty() &&
        !server->UseCertificate(certs + "/" + stem + ".pem", certs + "/" + stem + ".key")) {
      std::fprintf(stderr, "kiv-fake-services: cannot load the certificate for %s\n", name.c_str());
      return 1;
    }
    int port = server->Start();
    if (port <= 0) {
      std::fprintf(stderr, "kiv-fake-services: cannot listen for %s\n", name.c_str());
      return 1;
    }
    ports[name] = port;
    servers.push_back(std::move(server));
  }
  fake_services::ForwardProxy proxy(&scenario, &log);
  int proxyPort = proxy.Start();
  if (proxyPort <= 0) {
    std::fprintf(stderr, "kiv-fake-services: cannot listen for the proxy\n");
    return 1;
  }
  ports["proxy"] = proxyPort;
  ports["pid"] = getpid();

  // Written under another name and renamed, so a reader never sees half of it.
  const std::string tmp = dir + "/ports.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << ports.dump() << "\n";
  }
  if (std::rename(tmp.c_str(), (dir + "/ports.json").c_str()) != 0) return 1;

  int sig = 0;
  sigwait(&wait, &sig);
  // Stalled answers may hold server threads for long; nothing is left to flush.
  std::fflush(nullptr);
  _exit(0);
}
