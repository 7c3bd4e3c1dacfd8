/*
 * Moves bytes over loopback sockets. A listener hands each accepted descriptor to a detached
 * thread, which cuts requests out of a growing buffer and may connect upstream and relay. open_
 * and busy_, both under lock_, tie those threads to Stop, which wakes blocked reads by shutting
 * the sockets down and then waits for the count to fall to zero. The thread that serves a
 * descriptor also closes it; a Connection only borrows it.
 */
#include "fakes/services/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace fake_services {

namespace {

// Tested before each read, so the buffer can pass it by up to one chunk.
constexpr size_t kMaxHead = 64 * 1024;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool ReadMore(Connection& conn, std::string* buf) {
  char chunk[16384];
  ssize_t n = conn.Read(chunk, sizeof chunk);
  if (n <= 0) return false;
  buf->append(chunk, size_t(n));
  return true;
}

}  // namespace

int Listener::Start(std::function<void(int fd)> serve) {
  serve_ = std::move(serve);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return -1;
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address was zeroed, so bind gets port 0 and the system picks one; getsockname then reads
  // back which. On failure fd_ stays set and Stop closes it.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 128) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  thread_ = std::thread([this] { AcceptLoop(); });
  return ntohs(addr.sin_port);
}

void Listener::Stop() {
  // Lets the destructor call Stop again after an explicit call without closing twice.
  if (stopping_.exchange(true)) return;
  // Wakes the blocked accept4. The close waits for the join, because the descriptor number could
  // otherwise be reused while AcceptLoop still holds it.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Shut down, not closed: the connection threads still use these descriptors and close them on
    // their way out.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  // Connection threads are detached; give them a moment to leave.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (busy_ == 0) return;
    }
    // Sleeps without the lock, which a leaving thread needs to lower busy_. The 200 rounds of 10
    // ms add up to about two seconds at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Listener::AcceptLoop() {
  while (!stopping_) {
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, a client that gave up and a shortage of descriptors can pass, so
      // accepting goes on; other errors end the loop.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED && errno != EMFILE)) return;
      continue;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Registered before the thread starts, so its erase cannot come first.
    open_.insert(fd);
    ++busy_;
    std::thread([this, fd] {
      serve_(fd);
      std::lock_guard<std::mutex> g(lock_);
      // Erased and closed under one lock: once closed, the number may be given to a new
      // connection, and Stop must not find a stale one in open_.
      open_.erase(fd);
      close(fd);
      --busy_;
    }).detach();
  }
}

Connection::~Connection() {
  if (ssl_) SSL_free(ssl_);
}

bool Connection::StartTls(SSL_CTX* ctx) {
  ssl_ = SSL_new(ctx);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
  return SSL_accept(ssl_) == 1;
}

ssize_t Connection::Read(char* buf, size_t size) {
  if (ssl_) {
    // The end of a TLS stream also becomes -1, where a plain socket gives 0, so callers test for n
    // <= 0.
    int n = SSL_read(ssl_, buf, int(size));
    return n > 0 ? n : -1;
  }
  return recv(fd_, buf, size, 0);
}

bool Connection::Write(const std::string& data) {
  if (!ssl_) return WriteAll(fd_, data);
  size_t done = 0;
  while (done < data.size()) {
    int n = SSL_write(ssl_, data.data() + done, int(data.size() - done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void Connection::Drop() { shutdown(fd_, SHUT_RDWR); }

bool Connection::PeerGone() const {
  // A zero timeout makes this a snapshot that neither waits nor consumes data.
  pollfd p{fd_, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool ReadWireRequest(Connection& conn, std::string* pending, WireRequest* out) {
  size_t end;
  // The buffer is searched before the socket is read, so a request that arrived along with the
  // previous one is found without waiting.
  while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
    if (pending->size() > kMaxHead || !ReadMore(conn, pending)) return false;
  }
  std::string head = pending->substr(0, end);
  pending->erase(0, end + 4);
  WireRequest req;
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4. A
  // line with fewer than two spaces is refused.
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return false;
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  req.version = line.substr(s2 + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    // The last header has no line end of its own, since `head` was cut before the blank line.
    if (next == std::string::npos) next = head.size();
    std::string h = head.substr(pos, next - pos);
    size_t colon = h.find(':');
    if (colon == std::string::npos) return false;
    req.headers.emplace_back(h.substr(0, colon), Trim(h.substr(colon + 1)));
    pos = next + 2;
  }
  std::string length = FindHeader(req.headers, "Content-Length");
  // Without a length the body is empty and whatever follows the head stays in `pending`.
  if (!length.empty()) {
    size_t want = std::strtoul(length.c_str(), nullptr, 10);
    if (want > (size_t(1) << 30)) return false;  // no test sends that much
    while (pending->size() < want) {
      if (!ReadMore(conn, pending)) return false;
    }
    req.body = pending->substr(0, want);
    pending->erase(0, want);
  }
  *out = std::move(req);
  return true;
}

std::string FindHeader(const HeaderList& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // a false result instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

int ConnectLoopback(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  std::string h = host == "localhost" ? "127.0.0.1" : host;
  // Takes numeric addresses only, so apart from "localhost" no name is resolved.
  if (inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1) return -1;
  if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    // Sixty seconds without traffic in either direction also end the relay. The caller closes the
    // descriptors.
    if (poll(fds, 2, 60000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors go through recv too, which hands over data still queued before it
      // reports the end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!WriteAll(fds[1 - i].fd, std::string(buf, size_t(n)))) return;
    }
  }
}

std::string Base64Encode(const std::string& bytes) {
  // Four characters for every three bytes begun, plus the NUL that OpenSSL writes: 5 bytes need 8
  // + 1, and n is 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

bool Base64Decode(const std::string& text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  std::string buf(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3, and taking off the 2 pads
  // leaves one byte.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  buf.resize(size_t(n) - pad);
  *out = std::move(buf);
  return true;
}

}  // namespace fake_services
