#include "fakes/services/origin.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <chrono>
#include <thread>

namespace fake_services {

namespace {

using nlohmann::json;

std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

int PortOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
                                : ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// The connection a request came on: the TLS socket, or for plain HTTP the
// socket whose two ends match the request's ports.
int ConnectionFd(const httplib::Request& req) {
  if (req.ssl) return SSL_get_fd(req.ssl);
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (PortOf(local) == req.local_port && PortOf(peer) == req.remote_port) return fd;
  }
  return -1;
}

bool ClientGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void Handle(const std::string& name, ScenarioStore* scenario, RequestLog* log,
            const httplib::Request& req, httplib::Response& res) {
  std::string query;
  if (size_t q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
  std::string path = req.target.substr(0, req.target.find('?'));
  json headers = json::array();
  for (const auto& [n, v] : req.headers) {
    // httplib adds these itself; they were not on the wire.
    if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
    headers.push_back({n, v});
  }
  log->Append({{"server", name}, {"method", req.method}, {"path", path}, {"query", query},
               {"version", req.version}, {"headers", headers}, {"body", req.body}});

  std::optional<Answer> answer = scenario->Next(req.method == "HEAD" ? "GET" : req.method, path);
  if (!answer) {
    res.status = 404;
    res.set_content("no route for " + req.method + " " + path, "text/plain");
    return;
  }
  if (answer->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer->delayMs));
  if (answer->close || answer->stall) {
    int fd = ConnectionFd(req);
    if (answer->stall) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer->stallMs);
      while (!ClientGone(fd) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    return;
  }
  res.status = answer->status;
  std::string contentType = "text/plain";
  for (const auto& [n, v] : answer->headers) {
    if (strcasecmp(n.c_str(), "Content-Type") == 0) {
      contentType = v;
      continue;
    }
    res.headers.emplace(n, v);
  }
  std::string body = answer->body;
  if (answer->gzip) {
    body = Gzip(body);
    res.set_header("Content-Encoding", "gzip");
  }
  res.set_content(body, contentType.c_str());
}

}  // namespace

std::unique_ptr<httplib::Server> MakeOriginServer(const std::string& name, const std::string& cert,
                                                  const std::string& key, ScenarioStore* scenario,
                                                  RequestLog* log) {
  std::unique_ptr<httplib::Server> server;
  if (cert.empty()) {
    server = std::make_unique<httplib::Server>();
  } else {
    server = std::make_unique<httplib::SSLServer>([cert, key](SSL_CTX& ctx) {
      return SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
    });
  }
  auto handler = [name, scenario, log](const httplib::Request& req, httplib::Response& res) {
    Handle(name, scenario, log, req, res);
  };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Delete(".*", handler);
  server->Patch(".*", handler);
  server->Options(".*", handler);
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  return server;
}

}  // namespace fake_services
