/*
 * Builds and recognises the 16-byte trailer that ends a signed file, and works out from it where
 * the content stops. Anything that does not form a complete block counts as plain content, so
 * callers get the full size rather than an error.
 */
#include "platform/signed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string MakeSignatureTrailer(uint64_t signatureLength) {
  std::string out(kSignatureTrailerSize, '\0');
  // Most significant byte first: 300 is 0x012C, so byte 6 is 0x01 and byte 7 is 0x2C.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(signatureLength >> (56 - 8 * i));
  std::memcpy(&out[8], kSignatureMagic, 8);
  return out;
}

int64_t SignedContentLength(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size < kSignatureTrailerSize) return static_cast<int64_t>(size);
  unsigned char trailer[kSignatureTrailerSize];
  // The size check above keeps this offset from wrapping below zero. pread leaves the caller's
  // file position where it was.
  ssize_t got = pread(fd, trailer, sizeof trailer, static_cast<off_t>(size - sizeof trailer));
  if (got < 0) return -1;
  if (static_cast<size_t>(got) != sizeof trailer || std::memcmp(trailer + 8, kSignatureMagic, 8) != 0)
    return static_cast<int64_t>(size);
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = (length << 8) | trailer[i];
  // A length that does not fit leaves the file as it is: not a block of ours.
  if (length == 0 || length > size - kSignatureTrailerSize) return static_cast<int64_t>(size);
  // With 13 content bytes and a 300-byte signature the size is 329, and 329 - 16 - 300 gives 13.
  return static_cast<int64_t>(size - kSignatureTrailerSize - length);
}

int64_t SignedContentLength(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t result = SignedContentLength(fd);
  // close may change errno, which callers read after a -1.
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

}  // namespace platform
