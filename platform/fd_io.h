// Whole writes to a descriptor: short writes are continued, EINTR retried.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// False (errno set) when a write fails or makes no progress.
bool WriteFully(int fd, const void* data, size_t size);
bool WriteFully(int fd, const std::string& data);
// The same at an offset (pwrite), leaving the file position alone.
bool PwriteFully(int fd, const void* data, size_t size, off_t offset);

// The text without the given characters at either end.
std::string TrimChars(const std::string& text, const char* chars = " \t\r\n");

}  // namespace platform
