#include "platform/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

namespace {

// Hands what is left to `step` (one write of `left` bytes at `p`, `done`
// bytes in) until all is written, again after EINTR; a write of nothing is
// EIO.
template <class Step>
bool WriteAll(const void* data, size_t size, Step step) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = step(p + done, size - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteFully(int fd, const void* data, size_t size) {
  return WriteAll(data, size, [fd](const char* p, size_t left, size_t) { return write(fd, p, left); });
}

bool WriteFully(int fd, const std::string& data) { return WriteFully(fd, data.data(), data.size()); }

bool PwriteFully(int fd, const void* data, size_t size, off_t offset) {
  return WriteAll(data, size, [fd, offset](const char* p, size_t left, size_t done) {
    return pwrite(fd, p, left, offset + static_cast<off_t>(done));
  });
}

std::string TrimChars(const std::string& text, const char* chars) {
  size_t begin = text.find_first_not_of(chars);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

}  // namespace platform
