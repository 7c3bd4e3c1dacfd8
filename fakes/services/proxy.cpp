/*
 * Every connection runs through one loop that reads a request, checks its proxy credentials
 * against the scenario and then either refuses it or passes it on. A 407 keeps the connection
 * open, because the NTLM messages have to follow one another on the same connection. A forwarded
 * request or a tunnel ends it, as does a bad target. The log entry is written once the outcome is
 * known but before any answer goes to the client, so a test that has its answer can already find
 * the entry.
 */
#include "fakes/services/proxy.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/services/ntlm.h"
#include "fakes/services/wire.h"

namespace fake_services {

namespace {

using nlohmann::json;

// Content-Length is written even for an empty body: the client needs it to see where a 407 ends
// before it sends the next request on the same connection.
std::string Reply(int status, const char* reason, const HeaderList& headers, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

// Without a colon, npos makes substr take the whole text as host and the default port stays.
// "localhost:8080" gives 8080, while "localhost:abc" gives 0 and is refused. The outputs are
// written even when the result is false.
bool SplitHostPort(const std::string& hostPort, int defaultPort, std::string* host, int* port) {
  size_t colon = hostPort.rfind(':');
  *host = hostPort.substr(0, colon);
  *port = defaultPort;
  if (colon != std::string::npos) *port = std::atoi(hostPort.c_str() + colon + 1);
  return !host->empty() && *port > 0 && *port < 65536;
}

// "http://host:port/path?q" into host, port and the origin-form target.
bool SplitAbsolute(const std::string& url, std::string* host, int* port, std::string* target) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  size_t slash = url.find_first_of("/?", scheme.size());
  std::string hostPort = url.substr(scheme.size(), slash - scheme.size());
  *target = slash == std::string::npos ? "/" : url.substr(slash);
  if (!target->empty() && (*target)[0] == '?') *target = "/" + *target;
  return SplitHostPort(hostPort, 80, host, port);
}

struct AuthResult {
  bool ok = false;
  std::string reply;  // a 407 to send when not ok
  json logged;        // what the log shows of the credentials (never the password)
};

// Leaves `logged` null when no credentials could be read, and Serve then writes no "auth" field.
// Any configured value other than "none", empty or "basic" is handled as NTLM.
AuthResult CheckAuth(const ProxyConfig& cfg, const WireRequest& req) {
  AuthResult r;
  if (cfg.auth == "none" || cfg.auth.empty()) {
    r.ok = true;
    return r;
  }
  std::string value = FindHeader(req.headers, "Proxy-Authorization");
  size_t space = value.find(' ');
  std::string scheme = value.substr(0, space);
  std::string token = space == std::string::npos ? "" : value.substr(space + 1);
  std::string decoded;
  // A scheme with no token counts as undecoded, so it is refused the same way as a missing header.
  bool decodedOk = !token.empty() && Base64Decode(token, &decoded);
  const std::string denied = "proxy authentication required";
  if (cfg.auth == "basic") {
    if (strcasecmp(scheme.c_str(), "Basic") == 0 && decodedOk) {
      // The first colon separates the two, so a password may hold colons: "u:a:b" is user "u" with
      // password "a:b".
      size_t colon = decoded.find(':');
      std::string user = decoded.substr(0, colon);
      std::string password = colon == std::string::npos ? "" : decoded.substr(colon + 1);
      r.logged = {{"scheme", "Basic"}, {"user", user}, {"password_ok", password == cfg.password}};
      r.ok = user == cfg.user && password == cfg.password;
    }
    if (!r.ok) {
      r.reply = Reply(407, "Proxy Authentication Required",
                       {{"Proxy-Authenticate", "Basic realm=\"kiv-fake-proxy\""}}, denied);
    }
    return r;
  }
  // NTLM: negotiate, challenge, authenticate, all on this connection.
  int type = strcasecmp(scheme.c_str(), "NTLM") == 0 && decodedOk ? NtlmMessageType(decoded) : 0;
  // `ok` stays false although the message is fine: Serve sends the challenge as a 407 and reads
  // the client's type 3 message in its next round.
  if (type == 1) {
    r.logged = {{"scheme", "NTLM"}, {"message", 1}};
    r.reply = Reply(407, "Proxy Authentication Required",
                     {{"Proxy-Authenticate", "NTLM " + Base64Encode(NtlmChallenge())}}, denied);
    return r;
  }
  NtlmIdentity id;
  if (type == 3 && ParseNtlmAuthenticate(decoded, &id)) {
    r.logged = {{"scheme", "NTLM"}, {"message", 3}, {"domain", id.domain}, {"user", id.user},
                {"workstation", id.workstation}};
    // The user must match exactly. The domain ignores letter case and counts only when the
    // scenario names one.
    r.ok = id.user == cfg.user && (cfg.domain.empty() || strcasecmp(id.domain.c_str(), cfg.domain.c_str()) == 0);
  }
  if (!r.ok) {
    r.reply = Reply(407, "Proxy Authentication Required", {{"Proxy-Authenticate", "NTLM"}}, denied);
  }
  return r;
}

}  // namespace

int ForwardProxy::Start() {
  return listener_.Start([this](int fd) { Serve(fd); });
}

void ForwardProxy::Stop() { listener_.Stop(); }

void ForwardProxy::Serve(int fd) {
  Connection conn(fd);
  // Outlives the single request: bytes read past one request are the start of the next, or the
  // first bytes of a tunnel.
  std::string pending;
  WireRequest req;
  while (!listener_.stopping() && ReadWireRequest(conn, &pending, &req)) {
    json entry = {{"server", "proxy"}, {"method", req.method}, {"target", req.target}};
    json headers = json::array();
    for (const auto& [n, v] : req.headers) {
      // The credentials themselves stay out of the log; the parsed form goes in "auth".
      headers.push_back({n, strcasecmp(n.c_str(), "Proxy-Authorization") == 0 ? "(present)" : v});
    }
    entry["headers"] = headers;
    entry["body"] = req.body;
    // The settings are fetched for each request, so a rewritten scenario takes effect even on a
    // connection that is already open.
    AuthResult auth = CheckAuth(scenario_->Proxy(), req);
    if (!auth.logged.is_null()) entry["auth"] = auth.logged;
    if (!auth.ok) {
      entry["answer"] = 407;
      log_->Append(entry);
      if (!WriteAll(fd, auth.reply)) return;
      continue;
    }
    std::string host, target;
    int port = 0;
    if (req.method == "CONNECT") {
      // A target that cannot be split gives -1 just like a failed connection, so both end in the
      // 502 below.
      int up = SplitHostPort(req.target, 443, &host, &port) ? ConnectLoopback(host, port) : -1;
      entry["answer"] = up < 0 ? 502 : 200;
      log_->Append(entry);
      if (up < 0) {
        WriteAll(fd, Reply(502, "Bad Gateway", {}, "only loopback targets"));
        return;
      }
      // Written by hand because Reply would add a Content-Length, and after this head the stream
      // belongs to the tunnel.
      if (WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
        // A client may send its first tunnel bytes together with the CONNECT. They are in
        // `pending` by now, where Relay would not see them, so they go up first.
        WriteAll(up, pending);
        Relay(fd, up);
      }
      close(up);
      return;
    }
    if (!SplitAbsolute(req.target, &host, &port, &target)) {
      entry["answer"] = 400;
      log_->Append(entry);
      WriteAll(fd, Reply(400, "Bad Request", {}, "absolute-form http URL expected"));
      return;
    }
    int up = ConnectLoopback(host, port);
    entry["answer"] = up < 0 ? 502 : 0;  // 0: whatever the server answers
    log_->Append(entry);
    if (up < 0) {
      WriteAll(fd, Reply(502, "Bad Gateway", {}, "only loopback targets"));
      return;
    }
    std::string out = req.method + " " + target + " " + req.version + "\r\n";
    for (const auto& [n, v] : req.headers) {
      // These headers concern the hop to the proxy, not the server behind it. Connection is
      // replaced by "close" below, so that the server marks the end of its answer by closing.
      if (strcasecmp(n.c_str(), "Proxy-Authorization") == 0 ||
          strcasecmp(n.c_str(), "Proxy-Connection") == 0 ||
          strcasecmp(n.c_str(), "Connection") == 0) {
        continue;
      }
      out += n + ": " + v + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + req.body;
    if (WriteAll(up, out)) {
      char buf[16384];
      ssize_t n;
      // The answer is copied without being parsed; the loop ends when the server closes, which is
      // why this connection cannot serve another request.
      while ((n = recv(up, buf, sizeof buf, 0)) > 0) {
        if (!WriteAll(fd, std::string(buf, size_t(n)))) break;
      }
    }
    close(up);
    return;
  }
}

}  // namespace fake_services
