// The forward proxy: absolute-form requests are passed on to a loopback
// server, CONNECT opens a tunnel to one; the scenario's "proxy" entry decides
// whether it first asks for Basic or NTLM credentials (407).
#pragma once

#include "fakes/services/request_log.h"
#include "fakes/services/scenario.h"
#include "fakes/services/wire.h"

namespace fake_services {

class ForwardProxy {
 public:
  ForwardProxy(ScenarioStore* scenario, RequestLog* log) : scenario_(scenario), log_(log) {}

  // Listens on 127.0.0.1 at a free port; returns it, or -1.
  int Start();
  void Stop();

 private:
  void Serve(int fd);

  ScenarioStore* scenario_;
  RequestLog* log_;
  Listener listener_;
};

}  // namespace fake_services
