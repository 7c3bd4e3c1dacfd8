/*
 * Answers HTTP requests from a scenario, over TLS when a certificate was loaded. Serve reads
 * requests from one connection in a loop; Answer logs each, asks the scenario for a match and
 * either writes a scripted reply or hands over to ServeDownload, which sends a file or generated
 * bytes with ranges, rate limits and deliberate failures. A false return from either ends the
 * connection. Downloads share a RouteState per match, which holds the count of active transfers
 * and the time slot for the combined rate, so parallel connections affect one another.
 */
#include "fakes/services/origin.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <thread>

namespace fake_services {

namespace {

using nlohmann::json;

std::string Gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The bound is taken after the init, so it fits these settings, and one Z_FINISH call can
  // compress the whole input.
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

// Seconds on the steady clock. Only differences mean anything, and clock changes can't disturb the
// pacing.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The bytes of a download between offset and offset + length.
class Content {
 public:
  // Keeps a reference to the route, which must outlive this object. An empty file name selects
  // generated bytes, and then no descriptor is opened.
  explicit Content(const DownloadRoute& served) : served_(served) {
    if (served.file.empty()) {
      size_ = served.blobSize;
      return;
    }
    fd_ = open(served.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0) size_ = uint64_t(st.st_size);
  }
  ~Content() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return served_.file.empty() || fd_ >= 0; }
  uint64_t size() const { return size_; }
  // May return less than asked, and an empty string at the end of the file or on a read error, so
  // callers must advance by the size they got.
  std::string Read(uint64_t offset, uint64_t length) const {
    if (served_.file.empty()) return BlobBytes(served_.blobSeed, offset, length);
    std::string out(length, '\0');
    ssize_t n = pread(fd_, out.data(), length, off_t(offset));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }

 private:
  const DownloadRoute& served_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// "bytes=a-b", "bytes=a-", "bytes=-n" against the size; false when the
// header is absent, malformed or asks for several ranges.
bool ParseRange(const std::string& header, uint64_t size, uint64_t* from, uint64_t* to, bool* satisfiable) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0 || header.find(',') != std::string::npos) return false;
  std::string served = header.substr(prefix.size());
  size_t dash = served.find('-');
  if (dash == std::string::npos) return false;
  std::string a = served.substr(0, dash), b = served.substr(dash + 1);
  // At most 18 digits, because such a number fits in 64 bits and std::stoull can't throw.
  auto digits = [](const std::string& t) {
    return !t.empty() && t.size() <= 18 && t.find_first_not_of("0123456789") == std::string::npos;
  };
  if ((!a.empty() && !digits(a)) || (!b.empty() && !digits(b)) || (a.empty() && b.empty())) return false;
  // The suffix form counts from the end: with size 1000, "bytes=-200" gives 800 to 999, and
  // "bytes=-5000" gives the whole content.
  if (a.empty()) {
    uint64_t n = std::stoull(b);
    *satisfiable = n > 0 && size > 0;
    *from = n >= size ? 0 : size - n;
    *to = size ? size - 1 : 0;
    return true;
  }
  *from = std::stoull(a);
  *to = b.empty() ? (size ? size - 1 : 0) : std::min<uint64_t>(std::stoull(b), size ? size - 1 : 0);
  *satisfiable = *from < size && (b.empty() || std::stoull(b) >= *from);
  // True means well formed, not satisfiable: "bytes=1000-" against size 1000 returns true with
  // satisfiable false, which leads to a 416, whereas a false return leads to the full content.
  return true;
}

}  // namespace

// Returns false on each path, so a download is the last response on its connection.
bool OriginServer::ServeDownload(Connection& conn, const WireRequest& req, const ScenarioStore::Match& match) {
  const DownloadRoute& served = *match.download;
  const bool head = req.method == "HEAD";
  RouteState& state = *match.state;
  // Lowers the active count on whichever return is taken, pairing with the increment below.
  struct Active {
    RouteState& s;
    ~Active() { --s.active; }
  } active{state};
  // The count includes this request, so with maxConnections 2 the third parallel one gets the 503.
  int now = ++state.active;

  std::string out;
  // Assigns out rather than appending, so it must run before any header is added.
  auto statusLine = [&](int status) {
    out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  };
  // Ends the headers and sends a small complete reply. For HEAD the length still describes the
  // body that is left out.
  auto finish = [&](const std::string& body) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head) out += body;
    conn.Write(out);
    return false;
  };
  if (served.maxConnections > 0 && now > served.maxConnections) {
    statusLine(503);
    return finish("too many connections");
  }
  Content content(served);
  if (!content.ok()) {
    statusLine(404);
    return finish("no such file");
  }
  // A scripted status replaces the download, but only after the file has been opened, so a missing
  // file gives 404 first.
  if (served.status != 0) {
    statusLine(served.status);
    for (const auto& [n, v] : served.headers) out += n + ": " + v + "\r\n";
    return finish(served.body);
  }
  const uint64_t size = content.size();
  std::string etag = served.etag.empty() ? "\"kiv-" + std::to_string(size) + "-" + std::to_string(served.blobSeed) + "\"" : served.etag;
  // The suffix goes inside a closing quote, turning "abc" into "abc-changed" with the quotes
  // intact.
  if (served.etagChangeAfter > 0 && match.number > served.etagChangeAfter) etag.insert(etag.size() - (etag.back() == '"'), "-changed");

  uint64_t from = 0, to = size ? size - 1 : 0;
  bool satisfiable = true;
  std::string range = FindHeader(req.headers, "Range");
  bool ranged = !range.empty() && !served.ignoreRange && ParseRange(range, size, &from, &to, &satisfiable);
  // With probeOnly just a two-byte range such as 0-1 is honoured; 0-999 gets the full content with
  // status 200.
  if (ranged && served.probeOnly && to - from + 1 != 2) ranged = false;
  // ParseRange may already have stored a range that probeOnly then refused, so the full bounds are
  // restored.
  if (!ranged) {
    from = 0;
    to = size ? size - 1 : 0;
  }
  if (ranged && !satisfiable) {
    statusLine(416);
    out += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
    return finish("");
  }
  // Ranges count uncompressed bytes, so only a full GET is compressed.
  const bool gzip = served.gzip && !ranged && !head;
  std::string compressed;
  // Empty content needs its own case, since from and to are both 0 and the formula would give 1.
  uint64_t length = size ? to - from + 1 : 0;
  if (gzip) {
    compressed = Gzip(content.Read(0, size));
    length = compressed.size();
  }
  statusLine(ranged ? 206 : 200);
  if (served.hasEtag) out += "ETag: " + etag + "\r\n";
  if (!served.ignoreRange) out += "Accept-Ranges: bytes\r\n";
  if (ranged) out += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size) + "\r\n";
  for (const auto& c : served.setCookies) out += "Set-Cookie: " + c + "\r\n";
  for (const auto& [n, v] : served.headers) out += n + ": " + v + "\r\n";
  if (gzip) out += "Content-Encoding: gzip\r\n";
  out += "Content-Type: application/octet-stream\r\n";
  // wrongLength alters only the announced number; the loop below still works from the real length.
  out += "Content-Length: " + std::to_string(served.wrongLength >= 0 ? uint64_t(served.wrongLength) : length) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!conn.Write(out) || head) return false;
  if (served.stallAfterHeaders) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(served.stallMs);
    // Short sleeps let a server stop or a departed client end the stall early.
    while (!listener_.stopping() && !conn.PeerGone() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    conn.Drop();
    return false;
  }

  // If shortBody and dropAfter are both set, the smaller one decides how much is sent.
  uint64_t limit = length;
  if (served.shortBody >= 0) limit = std::min<uint64_t>(limit, uint64_t(served.shortBody));
  if (served.dropAfter >= 0) limit = std::min<uint64_t>(limit, uint64_t(served.dropAfter));
  // With both rates set the lower one counts; with one at zero, the maximum picks the other.
  const int64_t bps = served.throttleBps > 0 && served.totalBps > 0 ? std::min(served.throttleBps, served.totalBps)
                                                              : std::max(served.throttleBps, served.totalBps);
  // A limited transfer goes in pieces of about a twentieth of a second: 100000 bytes per second
  // gives 5000. The cap is 16384 bytes, and the floor of 1 keeps very low rates moving.
  const uint64_t chunk = bps > 0 ? std::max<uint64_t>(1, std::min<uint64_t>(16384, uint64_t(bps) / 20)) : 65536;
  const double start = Now();
  uint64_t sent = 0;
  while (sent < limit && !listener_.stopping()) {
    uint64_t n = std::min(chunk, limit - sent);
    if (served.totalBps > 0) {
      double at;
      {
        // Each connection reserves its slot under the lock but sleeps outside it, so others can
        // queue meanwhile. At a totalBps of 100000, a 5000-byte piece moves the next free time on
        // by 0.05 seconds.
        std::lock_guard<std::mutex> guard(state.bucketLock);
        // Taking the later time stops an idle period from building up credit for a burst.
        at = std::max(Now(), state.nextFreeSeconds);
        state.nextFreeSeconds = at + double(n) / double(served.totalBps);
      }
      double wait = at - Now();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    if (served.throttleBps > 0) {
      // Due times are measured from the start, not from the last piece, so a late wake-up is made
      // up by shorter waits afterwards.
      double due = start + double(sent) / double(served.throttleBps);
      double wait = due - Now();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    std::string piece = gzip ? compressed.substr(sent, n) : content.Read(from + sent, n);
    // An empty piece means the content ended or failed early; without this check, sent would stop
    // growing and the loop would spin.
    if (piece.empty() || !conn.Write(piece)) return false;
    sent += piece.size();
  }
  // A dropAfter at or beyond the length cuts nothing off once the body is sent, so the reset is
  // skipped. The option must be set before Drop closes the socket.
  if (served.dropAfter >= 0 && sent < length) {
    // An abortive close: the peer sees a reset, not an end.
    linger l{1, 0};
    setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  conn.Drop();
  return false;
}

OriginServer::~OriginServer() {
  // Stopping comes first because Serve passes tls_ to new connections.
  Stop();
  if (tls_) SSL_CTX_free(tls_);
}

// Call before Start: Serve looks at tls_ for each connection, and null means plain HTTP.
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
  // Kept across the loop so that bytes ReadWireRequest leaves here are available for the next
  // request on this connection.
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
  // An array of name and value pairs keeps the order and repeated names, which a JSON object would
  // lose.
  json headers = json::array();
  for (const auto& [n, v] : req.headers) headers.push_back({n, v});
  // Logged before the route lookup, so requests that end in a 404 are recorded too.
  log_->Append({{"server", name_}, {"method", req.method}, {"path", path}, {"query", query},
                {"version", req.version}, {"headers", headers}, {"body", req.body}});

  const bool head = req.method == "HEAD";
  // Only HTTP/1.1 without "Connection: close" keeps the connection open.
  const bool keepAlive = req.version == "HTTP/1.1" &&
                         strcasecmp(FindHeader(req.headers, "Connection").c_str(), "close") != 0;
  // HEAD is looked up as GET and so gets that route's headers; the body is withheld at the end.
  std::optional<ScenarioStore::Match> match = scenario_->Next(head ? "GET" : req.method, path);
  if (match && match->download) return ServeDownload(conn, req, *match);
  // The namespace is spelled out because inside this class Answer names the method.
  std::optional<fake_services::Answer> answer;
  if (match) {
    answer = match->answer;
    if (match->eventTracking) {
      // The tracking reply overrides the scripted status and body, while scripted headers, delay
      // and stall still apply.
      EventTrackingReply reply = AnswerEventPost(*match->eventTracking, req.body);
      answer->status = reply.status;
      answer->body = reply.body;
      if (reply.status == 200) answer->headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
    }
  } else {
    answer.emplace();
    answer->status = 404;
    answer->body = "no route for " + req.method + " " + path;
  }
  // The delay comes before the stall, close and raw cases, so it can be combined with them.
  if (answer->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer->delayMs));
  if (answer->stall) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer->stallMs);
    while (!listener_.stopping() && !conn.PeerGone() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    conn.Drop();
    return false;
  }
  // Raw bytes go out exactly as scripted, with no status line or headers added; close alone sends
  // nothing.
  if (answer->close || !answer->raw.empty()) {
    if (!answer->raw.empty()) conn.Write(answer->raw);
    conn.Drop();
    return false;
  }
  // Compressed before the headers are built, so that Content-Length counts the bytes really sent.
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
