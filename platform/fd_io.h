// Descriptors: one owner that closes what it holds, and whole writes (short
// writes are continued, EINTR retried).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// Owns one descriptor (-1 for none) and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over; the owner holds none afterwards.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_;
};

// False (errno set) when a write fails or makes no progress.
bool WriteFully(int fd, const void* data, size_t size);
bool WriteFully(int fd, const std::string& data);
// The same at an offset (pwrite), leaving the file position alone.
bool PwriteFully(int fd, const void* data, size_t size, off_t offset);

// The text without the given characters at either end.
std::string TrimChars(const std::string& text, const char* chars = " \t\r\n");

}  // namespace platform
