#include "fakes/services/origin.h"

#include <strings.h>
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

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool HasHeader(const HeaderList& headers, const char* name) {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name) == 0) return true;
  }
  return false;
}

}  // namespace

OriginServer::~OriginServer() {
  Stop();
  if (tls_) SSL_CTX_free(tls_);
}

bool OriginServer::UseCertificate(const std::string& chainFile, const std::string& keyFile) {
  tls_ = SSL_CTX_new(TLS_server_method());
  return tls_ && SSL_CTX_use_certificate_chain_file(tls_, chainFile.c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(tls_, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
}

int OriginServer::Start() {
  return listener_.Start([this](int fd) { Serve(fd); });
}

void OriginServer::Serve(int fd) {
  Connection conn(fd);
  if (tls_ && !conn.StartTls(tls_)) return;
  std::string pending;
  WireRequest req;
  while (!listener_.stopping() && ReadWireRequest(conn, &pending, &req)) {
    if (!Answer(conn, req)) return;
  }
}

bool OriginServer::Answer(Connection& conn, const WireRequest& req) {
  size_t q = req.target.find('?');
  std::string path = req.target.substr(0, q);
  std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
  json headers = json::array();
  for (const auto& [n, v] : req.headers) headers.push_back({n, v});
  log_->Append({{"server", name_}, {"method", req.method}, {"path", path}, {"query", query},
                {"version", req.version}, {"headers", headers}, {"body", req.body}});

  const bool head = req.method == "HEAD";
  const bool keepAlive = req.version == "HTTP/1.1" &&
                         strcasecmp(FindHeader(req.headers, "Connection").c_str(), "close") != 0;
  std::optional<fake_services::Answer> answer = scenario_->Next(head ? "GET" : req.method, path);
  if (!answer) {
    answer.emplace();
    answer->status = 404;
    answer->body = "no route for " + req.method + " " + path;
  }
  if (answer->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer->delayMs));
  if (answer->stall) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer->stallMs);
    while (!listener_.stopping() && !conn.PeerGone() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    conn.Drop();
    return false;
  }
  if (answer->close || !answer->raw.empty()) {
    if (!answer->raw.empty()) conn.Write(answer->raw);
    conn.Drop();
    return false;
  }
  std::string body = answer->gzip ? Gzip(answer->body) : answer->body;
  std::string out = "HTTP/1.1 " + std::to_string(answer->status) + " " + Reason(answer->status) + "\r\n";
  for (const auto& [n, v] : answer->headers) out += n + ": " + v + "\r\n";
  if (!HasHeader(answer->headers, "Content-Type")) out += "Content-Type: text/plain\r\n";
  if (answer->gzip) out += "Content-Encoding: gzip\r\n";
  // A scripted Content-Length stands, so an answer can promise more than it sends.
  if (!HasHeader(answer->headers, "Content-Length")) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
  if (!head) out += body;
  return conn.Write(out) && keepAlive;
}

}  // namespace fake_services
