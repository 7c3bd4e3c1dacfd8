/*
 * Compares the MD5 digest of a file or buffer with the digest recovered from an RSA signature, and
 * separately reads the authorities of a file's code signature and looks for an organisation name
 * in them. For the first, the public entry point screens the input, a private helper makes the
 * digest, builds the key and recovers the signed message, and the first step that fails decides
 * the result code. Large files are digested by samples, so signer and verifier must cut them
 * alike. The key and the organisation names come from the settings, with built-in fallbacks.
 */
#include "util/signature_check.h"

// Has to precede the include of md5.h: Crypto++ offers MD5 under the Weak namespace only when this
// is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/base64.h>
#include <cryptopp/cryptlib.h>
#include <cryptopp/filters.h>
#include <cryptopp/integer.h>
#include <cryptopp/md5.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/child_process.h"
#include "platform/settings.h"
#include "util/string_utils.h"

namespace {

// The public half of the configuration-signing key; the maker's own key is
// set through the settings.
constexpr const char* kDefaultConfigKeyModulus =
    "ef4caf6057b86de6baa7cd8d9cd73e7072d71380a1d1ef93fd5bb75188d98246"
    "98b63903d89bd11def135b1aa8e176169cf561ea3d11be79594fd46f06cb4144"
    "c65995a87f74af92cbe8690942d40f62aa17f99ce24cf56df5261ba0fe01d222"
    "8e14392491bb52af730331e5a825b8726b165e20ed7486e528c9ecfe64dd50ae"
    "85e4d304c38b63786bac31f748ac7dfbcd8832bee4e22e73bfe31ec6fbab2cf6"
    "7c69bfde301d19a3646f106378b93e6c1a1a9a5208feef9a27daa060c5b14133"
    "8285d20a50f1b68fa834c686f1cdc8f52a3d9dea2eef6a1b7552da12bea44671"
    "526266be73f1b9cd909e8a25856b0034cf4af30d29f8d85650f01420a9eda807"
    "0baf3e8dd1219f9b66038d8e42262fb43af41a94059bca65c76bbcecb5ba638e"
    "d9eade4cc2f48a55447a29e813108e19f06426b6bab9c2fb5b5d023bdc47b197"
    "b069852eab9e1c4f36593a2b16e76e0d93055f78f48ec525ef5c88c612f13066"
    "b387bb2024eb0d3d4be9657a29159eafe83899db684c2a1a1c273502ca9eed93";
// Hexadecimal like the modulus, so this is 17, held in the single byte 0x11.
constexpr const char* kDefaultConfigKeyExponent = "11";

// Held lower-case without commas or points, as the chain is compared.
constexpr const char* kDefaultOrganisationName = "zentu systems incorporated";
constexpr const char* kDefaultOrganisationShortName = "zentu systems inc";

constexpr const char* kChainSeparator = "{|}";

// Chunk i is read from file offset i * distance and stored at i * chunkLength in the digested
// content.
struct Sampling {
  uint64_t chunks, chunkLength, distance;
};

// From 1 MiB up the distance grows tenfold at 10 MiB and again at 100 MiB, which keeps the count
// between 11 and 103 below 100 MiB. A file of 3145728 bytes gives 3145728 / 102400 + 1 = 31
// chunks, so 126976 bytes are digested. These figures decide which bytes a signature covers: after
// a change, existing signatures of sampled files no longer match.
Sampling SamplingFor(uint64_t size) {
  if (size < 0x100000) return {1, size, 0};
  if (size < 0xA00000) return {size / 102400 + 1, 4096, 102400};
  if (size < 0x6400000) return {size / 1024000 + 1, 4096, 1024000};
  return {size / 10240000 + 1, 4096, 10240000};
}

// Takes two digits per byte, so "1f" becomes 1 << 4 | 15 = 31. Empty text, an odd number of digits
// or a foreign character fails, and out changes only once the whole text has been decoded.
bool DecodeHex(const std::string& hex, std::vector<unsigned char>& out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  out = std::move(bytes);
  return true;
}

// Lower-case by the ASCII rules, commas and points removed.
std::string Normalised(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ',' || c == '.') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Expects the input checks of verifyConfigSignature to have passed and lets Crypto++ exceptions
// through to it. The content is digested before the key and signature are looked at, so an
// unreadable file is reported ahead of a bad key.
int Verify(const SignatureCheckContext& context) {
  CryptoPP::SecByteBlock digest(16);
  if (context.mode == 1) {
    CryptoPP::Weak::MD5().CalculateDigest(
        digest, reinterpret_cast<const CryptoPP::byte*>(context.buffer.data()), context.size);
  } else {
    uint64_t fileSize = 0, length = 0;
    unsigned char* content = nullptr;
    int read = readFileForDigest(context.path, fileSize, content, length);
    if (read != 0) return read;
    // Takes over the new[] array at once, so it is freed even if the digest calculation throws.
    std::unique_ptr<unsigned char[]> owned(content);
    CryptoPP::Weak::MD5().CalculateDigest(digest, owned.get(), length);
    owned.reset();
    // Compares the size of the whole file, not the digested length, which is smaller for a sampled
    // file.
    if (fileSize != context.size) return kSignatureSizeMismatch;
  }

  CryptoPP::RSA::PublicKey key;
  key.Initialize(CryptoPP::Integer(context.modulus, context.modulusLength),
                 CryptoPP::Integer(context.exponent, context.exponentLength));
  // Level 0 needs no random numbers, so the null generator, which throws when used, is enough. An
  // all-zero modulus is turned down here.
  if (!key.Validate(CryptoPP::NullRNG(), 0)) return kSignatureCryptoError;
  CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Verifier verifier(key);

  std::string signature;
  // The decoder skips characters outside the Base64 alphabet, so line breaks in the signature do
  // no harm. The source owns the attached decoder and sink and deletes them.
  CryptoPP::StringSource(context.signature, true,
                         new CryptoPP::Base64Decoder(new CryptoPP::StringSink(signature)));
  // A signature longer than the key cannot be one of its signatures.
  if (signature.empty() || signature.size() > verifier.SignatureLength()) return kSignatureInvalid;

  // SecByteBlock is zeroed before it is freed.
  CryptoPP::SecByteBlock recovered(verifier.MaxRecoverableLengthFromSignatureLength(signature.size()));
  // With message recovery the signed digest comes out of the signature itself, so there is no
  // separate message part to pass in. Invalid coding, as with a signature by another key, is kept
  // apart from a valid signature over other content.
  CryptoPP::DecodingResult result = verifier.RecoverMessage(
      recovered, nullptr, 0, reinterpret_cast<const CryptoPP::byte*>(signature.data()),
      signature.size());
  if (!result.isValidCoding) return kSignatureInvalid;
  // The length is compared first: a signed message of 8 or 17 bytes is refused even when its
  // leading bytes equal the digest.
  if (result.messageLength != digest.size() ||
      !std::equal(digest.begin(), digest.end(), recovered.begin()))
    return kSignatureDigestMismatch;
  return kSignatureAuthentic;
}

}  // namespace

// Turns down input that Verify could not work with before any file is opened, so an empty
// signature for an absent file gives kSignatureInputMissing and not kSignatureFileUnreadable.
int verifyConfigSignature(const SignatureCheckContext& context) {
  if (!context.modulus || !context.exponent || context.size == 0 || context.signature.empty())
    return kSignatureInputMissing;
  // No digest is made for another mode, nor past the end of the buffer.
  if (context.mode != 0 && context.mode != 1) return kSignatureInputMissing;
  if (context.mode == 1 && context.size > context.buffer.size()) return kSignatureInputMissing;
  try {
    return Verify(context);
  } catch (const CryptoPP::Exception&) {
    return kSignatureCryptoError;
  }
}

int readFileForDigest(const std::string& path, uint64_t& fileSize, unsigned char*& content,
                      uint64_t& contentLength) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size <= 0) return kSignatureFileUnreadable;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const Sampling sampling = SamplingFor(size);
  const uint64_t length = sampling.chunks * sampling.chunkLength;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kSignatureFileUnreadable;
  // The trailing parentheses zero the array; chunks that run past the end of the file rely on that
  // for their padding.
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[length]());
  for (uint64_t i = 0; i < sampling.chunks; ++i) {
    unsigned char* into = buffer.get() + i * sampling.chunkLength;
    uint64_t offset = i * sampling.distance, got = 0;
    while (got < sampling.chunkLength) {
      // A read may return fewer bytes than asked, so the loop goes on at offset + got until the
      // chunk is full or the file ends.
      ssize_t n = pread(fd, into + got, sampling.chunkLength - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        close(fd);
        return kSignatureFileUnreadable;
      }
      if (n == 0) break;  // end of the file: the rest stays zero
      got += static_cast<uint64_t>(n);
    }
  }
  close(fd);
  // The outputs are set only after every chunk has been read, so a caller has nothing to free
  // after a failure.
  fileSize = size;
  contentLength = length;
  content = buffer.release();
  return 0;
}

int computeMD5Digest(const unsigned char* data, uint64_t length, unsigned char*& digest,
                     uint32_t& digestLength) {
  digest = new unsigned char[CryptoPP::Weak::MD5::DIGESTSIZE];
  CryptoPP::Weak::MD5().CalculateDigest(digest, data, length);
  digestLength = CryptoPP::Weak::MD5::DIGESTSIZE;
  return 0;
}

// On every early return chain stays as it was, so a caller has to clear it first to tell a failure
// from an earlier result.
void getCodeSignAuthorityChain(const std::string& path, std::string& chain) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  const std::string tool = platform::ToolPath("codesign");
  if (stat(tool.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  int status = -1;
  std::string output;
  if (!platform::RunTool(tool, {"-dvv", path}, &status, &output, true)) return;
  // The tool prints authorities only for a signature it verified; a tool
  // that failed is not believed either.
  if (status != 0 || !StringUtils::IsValidUTF8(output)) return;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without a line break still counts; start then passes the end of the output and
    // the loop stops.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    // Only the tool's own lines count: a line that merely holds the text
    // (the file's name is printed too) names no authority.
    if (line.compare(0, strlen("Authority="), "Authority=") != 0) continue;
    if (!chain.empty()) chain += kChainSeparator;
    chain += line.substr(strlen("Authority="));
  }
}

bool getCANameChain(const std::string& path, std::string& chain) {
  chain.clear();
  getCodeSignAuthorityChain(path, chain);
  return chain.empty();
}

bool isSignedByMaker(const std::string& chain) {
  const auto& settings = platform::Settings::Get();
  // Both the chain and the configured names are normalised, so a setting may be written with
  // capitals, commas and points.
  const std::string normalised = Normalised(chain);
  const std::pair<const char*, const char*> forms[] = {
      {"maker.organisation_name", kDefaultOrganisationName},
      {"maker.organisation_short_name", kDefaultOrganisationShortName}};
  for (const auto& [key, fallback] : forms) {
    // An empty name would be found in every chain.
    const std::string name = Normalised(settings.Value(key, fallback));
    if (!name.empty() && normalised.find(name) != std::string::npos) return true;
  }
  return false;
}

bool getMakerPublicKey(std::vector<unsigned char>& modulus, std::vector<unsigned char>& exponent) {
  const auto& settings = platform::Settings::Get();
  // Decoding into locals means that both outputs change together or not at all.
  std::vector<unsigned char> n, e;
  if (!DecodeHex(settings.Value("maker.config_key_modulus", kDefaultConfigKeyModulus), n) ||
      !DecodeHex(settings.Value("maker.config_key_exponent", kDefaultConfigKeyExponent), e))
    return false;
  modulus = std::move(n);
  exponent = std::move(e);
  return true;
}
