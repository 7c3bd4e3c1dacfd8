/*
 * Writes each entry as one time-stamped JSON line at the end of the log file, or drops it when the
 * file could not be opened.
 */
#include "fakes/services/request_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

namespace fake_services {

RequestLog::RequestLog(const std::string& path) {
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

RequestLog::~RequestLog() {
  if (fd_ >= 0) close(fd_);
}

void RequestLog::Append(const nlohmann::json& entry) {
  nlohmann::json e = entry;
  e["time_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Bodies may hold invalid UTF-8; the default handler would throw on it.
  std::string line = e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // Held over all partial writes, so lines from concurrent threads do not mix.
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd_, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace fake_services
