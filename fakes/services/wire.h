// Plain socket pieces of the fake services: a loopback listener with a thread
// per connection, plain and TLS connections, reading one HTTP request,
// connecting upstream and relaying bytes.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "fakes/services/scenario.h"

namespace fake_services {

// Listens on 127.0.0.1 at a port the system picks and serves each accepted
// connection on a thread of its own; the descriptor is closed after `serve`.
class Listener {
 public:
  ~Listener() { Stop(); }
  int Start(std::function<void(int fd)> serve);  // the port, or -1
  void Stop();
  bool stopping() const { return stopping_; }

 private:
  void AcceptLoop();

  std::function<void(int)> serve_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex lock_;
  std::set<int> open_;
  int busy_ = 0;
};

// One accepted connection, plain or (after StartTls) TLS.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool StartTls(SSL_CTX* ctx);
  ssize_t Read(char* buf, size_t size);
  bool Write(const std::string& data);
  // Ends the connection at once, with no answer and no TLS goodbye.
  void Drop();
  // The peer has closed or reset its side.
  bool PeerGone() const;
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

struct WireRequest {
  std::string method;
  std::string target;
  std::string version;
  HeaderList headers;  // in the order they came
  std::string body;
};

// Reads the next request; `pending` carries bytes read past it. False on end
// of stream or a malformed request.
bool ReadWireRequest(Connection& conn, std::string* pending, WireRequest* out);

// The value of the first header of that name (letter case ignored), or "".
std::string FindHeader(const HeaderList& headers, const std::string& name);

bool WriteAll(int fd, const std::string& data);

// A TCP connection to a loopback host ("127.x.y.z", "localhost"); -1 when the
// host is elsewhere or the connection fails.
int ConnectLoopback(const std::string& host, int port);

// Copies bytes both ways until either side closes.
void Relay(int a, int b);

// Base64 of OpenSSL; decoding gives false on bad input.
std::string Base64Encode(const std::string& bytes);
bool Base64Decode(const std::string& text, std::string* out);

}  // namespace fake_services
