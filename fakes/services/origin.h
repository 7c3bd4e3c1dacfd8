// The web-service side: one listener, plain HTTP or HTTPS with one of the
// certificate fixtures, answering every route from the scenario and logging
// every request with its headers in the order they came.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "fakes/services/request_log.h"
#include "fakes/services/scenario.h"
#include "fakes/services/wire.h"

namespace fake_services {

class OriginServer {
 public:
  // `name` goes into every log entry.
  OriginServer(std::string name, ScenarioStore* scenario, RequestLog* log)
      : name_(std::move(name)), scenario_(scenario), log_(log) {}
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  // Serve TLS with this chain file (leaf first) and key.
  bool UseCertificate(const std::string& chainFile, const std::string& keyFile);
  int Start();  // the port, or -1
  void Stop() { listener_.Stop(); }

 private:
  void Serve(int fd);
  // False when the connection is to end.
  bool Answer(Connection& conn, const WireRequest& req);
  bool ServeDownload(Connection& conn, const WireRequest& req, const ScenarioStore::Match& match);

  std::string name_;
  ScenarioStore* scenario_;
  RequestLog* log_;
  SSL_CTX* tls_ = nullptr;
  Listener listener_;
};

}  // namespace fake_services
