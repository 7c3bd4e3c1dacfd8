/*
 * Signs files and checks signatures, with OpenSSL's CMS functions doing the cryptography. A signed
 * file is its content, then a DER block, then a trailer made from the block's length;
 * SignedContentLength finds where the content ends, and both directions rely on it. SignFile signs
 * the content detached and writes block and trailer behind it. VerifyCodeSignature walks the
 * layout back: it parses the block, checks the content against it, builds the signer's chain to an
 * anchor and then checks the key usages.
 */
#include "platform/code_signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/settings.h"
#include "platform/signed_file.h"
#include "platform/fd_io.h"

namespace platform {
namespace {

// The free function is part of the handle's type, and unique_ptr does not call it for null, so the
// result of a failed OpenSSL call can be wrapped directly.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void FreeCerts(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
using Certs = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCerts>>;
// Frees the stack alone: CMS_get0_signers hands out certificates still owned by the CMS object, so
// freeing them as FreeCerts does would release them twice.
void FreeSignerStack(STACK_OF(X509) * certs) { sk_X509_free(certs); }
using SignerStack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeSignerStack>>;

std::string OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  // Only the oldest queued error is reported; the rest are dropped so a later failure cannot pick
  // them up.
  ERR_clear_error();
  if (!code) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// The certificate's common name on one line.
std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// A read-only view of a whole file.
struct Mapping {
  const unsigned char* data = nullptr;
  uint64_t size = 0;
  ~Mapping() {
    if (data && size) munmap(const_cast<unsigned char*>(data), size);
  }
};

bool ReadAll(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::string CodeSignTrustAnchorPath() {
  auto v = Settings::Get().Find("codesign.trust_anchor");
  return v ? *v : Resolve("/Library/Security/CodeSigningAnchors.pem");
}

CodeSignature VerifyCodeSignature(const std::string& path, const std::string& anchorsPath) {
  CodeSignature result;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.reason = strerror(errno);
    return result;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.reason = "not a regular file";
    close(fd);
    return result;
  }
  int64_t content = SignedContentLength(fd);
  Mapping map;
  map.size = static_cast<uint64_t>(st.st_size);
  // Map only when something follows the content. An unsigned file needs no view, and an empty one
  // (content 0, size 0) would make mmap fail on a zero length.
  if (content >= 0 && static_cast<uint64_t>(content) < map.size) {
    void* p = mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) map.data = static_cast<const unsigned char*>(p);
  }
  close(fd);
  if (content < 0) {
    result.reason = strerror(errno);
    return result;
  }
  if (static_cast<uint64_t>(content) == map.size) {
    result.status = CodeSignature::kUnsigned;
    result.contentLength = map.size;
    return result;
  }
  if (!map.data) {
    result.reason = strerror(errno);
    return result;
  }
  // From here each early return reports kInvalid; failures before this kept the default
  // kUnreadable. kVerified is set only after the last check.
  result.status = CodeSignature::kInvalid;
  result.contentLength = static_cast<uint64_t>(content);
  result.signatureLength = map.size - kSignatureTrailerSize - result.contentLength;
  // BIO_new_mem_buf takes its length as an int, so content over 2147483647 bytes could not be
  // passed on whole.
  if (result.contentLength > INT_MAX || result.signatureLength > INT_MAX) {
    result.reason = "file too large";
    return result;
  }

  const unsigned char* der = map.data + result.contentLength;
  const unsigned char* cursor = der;
  Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(result.signatureLength)));
  // d2i moves cursor past what it parsed. It must stop exactly at the block's end, so extra bytes
  // behind the CMS structure are refused.
  if (!cms || cursor != der + result.signatureLength) {
    result.reason = "the signature block is malformed";
    ERR_clear_error();
    return result;
  }
  Store store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), anchorsPath.c_str()) != 1) {
    result.reason = OpenSslError("no trust anchor could be read");
    return result;
  }
  // The bytes are not copied: the BIO reads the mapping itself, which is declared earlier and so
  // outlives it.
  Bio data(BIO_new_mem_buf(map.data, static_cast<int>(result.contentLength)));
  // The signer's chain is checked below, with code-signing rules.
  if (!data || CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr,
                          CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    result.reason = OpenSslError("code or signature have been modified");
    return result;
  }
  // The signers are known only after CMS_verify has succeeded, so this has to follow it.
  SignerStack signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    result.reason = "the signature must have exactly one signer";
    return result;
  }
  X509* leaf = sk_X509_value(signers.get(), 0);
  // Embedded certificates only help to build the path. Trust comes from store, so a root shipped
  // inside the signature proves nothing.
  Certs embedded(CMS_get1_certs(cms.get()));
  StoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, embedded.get()) != 1) {
    result.reason = OpenSslError("cannot check the chain");
    return result;
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    result.reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    return result;
  }
  // The flag test is needed because OpenSSL reports all usage bits as set when the extension is
  // absent: without it, a certificate with no extended key usage would pass. For the key usage
  // below, absence does count as allowed.
  const bool codeSigning = (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) &&
                           (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN);
  if (!codeSigning || !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE)) {
    result.reason = "the signer's certificate does not allow code signing";
    return result;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); ++i)
    result.authorities.push_back(CommonName(sk_X509_value(chain, i)));
  result.status = CodeSignature::kVerified;
  return result;
}

bool SignFile(const std::string& path, const std::string& identityPath, bool replace,
              std::string& error) {
  Bio identity(BIO_new_file(identityPath.c_str(), "r"));
  Key key(identity ? PEM_read_bio_PrivateKey(identity.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    error = OpenSslError("no private key in the identity");
    return false;
  }
  BIO_reset(identity.get());
  Cert signer(PEM_read_bio_X509(identity.get(), nullptr, nullptr, nullptr));
  Certs chain(sk_X509_new_null());
  while (X509* extra = PEM_read_bio_X509(identity.get(), nullptr, nullptr, nullptr))
    sk_X509_push(chain.get(), extra);
  ERR_clear_error();  // the end of the PEM file
  if (!signer || X509_check_private_key(signer.get(), key.get()) != 1) {
    error = OpenSslError("the identity's certificate does not match its key");
    return false;
  }

  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  struct stat st;
  std::string bytes;
  int64_t content = -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (content = SignedContentLength(fd)) < 0 ||
      !ReadAll(fd, bytes)) {
    error = "cannot read the file";
    close(fd);
    return false;
  }
  // Content shorter than the file means a signature is there. With replace, the resize below cuts
  // it off, so the new one covers the content alone.
  if (static_cast<uint64_t>(content) != bytes.size() && !replace) {
    error = "is already signed";
    close(fd);
    return false;
  }
  bytes.resize(static_cast<size_t>(content));
  if (bytes.size() > INT_MAX) {
    error = "file too large";
    close(fd);
    return false;
  }
  Bio data(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  // CMS_DETACHED keeps the content out of the block, and CMS_BINARY prevents line-end translation;
  // the verifier passes CMS_BINARY too, so both digest the same bytes.
  Cms cms(data ? CMS_sign(signer.get(), key.get(), chain.get(), data.get(),
                          CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP)
               : nullptr);
  unsigned char* der = nullptr;
  int derLength = cms ? i2d_CMS_ContentInfo(cms.get(), &der) : -1;
  if (derLength <= 0) {
    error = OpenSslError("signing failed");
    close(fd);
    return false;
  }
  std::string block(reinterpret_cast<char*>(der), static_cast<size_t>(derLength));
  OPENSSL_free(der);
  block += MakeSignatureTrailer(static_cast<uint64_t>(derLength));
  // Truncating first removes an old block that may be longer than the new one; otherwise its tail
  // would stay behind the new trailer, which has to end the file.
  bool ok = ftruncate(fd, content) == 0 && PwriteFully(fd, block.data(), block.size(), content) && fsync(fd) == 0;
  if (!ok) error = strerror(errno);
  ok = close(fd) == 0 && ok;
  return ok;
}

}  // namespace platform
