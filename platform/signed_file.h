// Files signed by the code-signature tool carry their signature inside, so a
// copied or downloaded file keeps it. The block is appended to the content:
//
//   [content][signature: CMS, DER][signature length: 8 bytes][magic: 8 bytes]
//
// The length is an unsigned big-endian count of the signature's bytes (not
// counting the 16-byte trailer); the magic is kSignatureMagic. A file counts
// as signed only when the whole block fits inside it. Readers that look at a
// file's end (image trailers, ZIP's end record) read only the content.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr char kSignatureMagic[9] = "KIVCSIG1";
inline constexpr uint64_t kSignatureTrailerSize = 16;

// The trailer that follows a signature of `signatureLength` bytes.
std::string MakeSignatureTrailer(uint64_t signatureLength);

// Size of the content before the signature block: the whole size for an
// unsigned file. -1 with errno set when the file cannot be read.
int64_t SignedContentLength(int fd);
int64_t SignedContentLength(const std::string& path);

}  // namespace platform
