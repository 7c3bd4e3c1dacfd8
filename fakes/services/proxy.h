// The forward proxy: absolute-form requests are passed on to a loopback
// server, CONNECT opens a tunnel to one; the scenario's "proxy" entry decides
// whether it first asks for Basic or NTLM credentials (407).
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/services/request_log.h"
#include "fakes/services/scenario.h"

namespace fake_services {

class ForwardProxy {
 public:
  ForwardProxy(ScenarioStore* scenario, RequestLog* log) : scenario_(scenario), log_(log) {}
  ~ForwardProxy();

  // Listens on 127.0.0.1 at a free port; returns it, or -1.
  int Start();
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  ScenarioStore* scenario_;
  RequestLog* log_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex lock_;
  std::set<int> open_;
  int busy_ = 0;
};

}  // namespace fake_services
