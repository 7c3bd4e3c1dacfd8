/*
 * Generates a fresh set of P-256 keys and certificates each time a chain is constructed, and
 * leaves them on disk as PEM files for tests to sign with and to trust. The constructor works from
 * the roots down, because a certificate can only be issued once its issuer's name, key and key
 * identifier are in place. Only the paths outlive the constructor: settings() passes the anchor's
 * path on, and Sign takes an identity's path to the codesign tool.
 */
#include "testing/code_sign_chain.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "platform/child_process.h"
#include "platform/settings.h"

namespace testing_support {
namespace {

// Owns both pointers. The OpenSSL free functions accept null, so an identity that is only half
// made when Check throws is still released properly. Pass it by reference: a copy would free the
// same objects again.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate set-up failed: ") + what);
}

// The context supplies the certificates from which "hash" and "keyid:always" are worked out. So
// the subject's public key must be set before this is called, and the issuer must already carry
// its subject key identifier.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, value);
  // Position -1 appends. The certificate takes its own copy, which is why the extension is freed
  // here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for a new key, signed by `issuer` (itself when null).
void Make(Identity& out, const char* commonName, const Identity* issuer, bool ca) {
  out.key = EVP_EC_gen("P-256");
  Check(out.key != nullptr, "key");
  out.cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(out.cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the DER integer needs no leading zero byte: 0x9c becomes 0x1c, and the
  // serial stays within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(out.cert));
  BN_free(bn);
  // Starting a day back keeps the certificate valid for a clock that runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 10L * 365 * 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A root is its own issuer, so its subject name has to be filled in before it is copied as the
  // issuer name below.
  X509* issuerCert = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuerCert));
  AddExtension(out.cert, issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(out.cert, issuerCert, NID_key_usage,
               ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (!ca) AddExtension(out.cert, issuerCert, NID_ext_key_usage, "codeSigning");
  AddExtension(out.cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) AddExtension(out.cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers everything set above. The call returns the
  // signature's length, hence the test for more than zero.
  Check(X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()) > 0, "sign");
}

void Write(const std::string& path, const EVP_PKEY* key, std::initializer_list<X509*> certs) {
  FILE* f = fopen(path.c_str(), "w");
  Check(f != nullptr, path.c_str());
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  for (X509* cert : certs) PEM_write_X509(f, cert);
  // Buffered output may reach the disk only at the close, so a full disk can first show here.
  Check(fclose(f) == 0, path.c_str());
}

}  // namespace

CodeSignChain::CodeSignChain(const std::string& folder)
    : anchors_(folder + "/anchors.pem"),
      maker_(folder + "/maker-identity.pem"),
      other_(folder + "/other-identity.pem"),
      untrusted_(folder + "/untrusted-identity.pem") {
  Identity root, intermediate, maker, other, untrustedRoot, untrusted;
  Make(root, kRootName, nullptr, true);
  Make(intermediate, kIntermediateName, &root, true);
  Make(maker, kMakerLeafName, &intermediate, false);
  Make(other, kOtherLeafName, &intermediate, false);
  Make(untrustedRoot, kUntrustedRootName, nullptr, true);
  // Bears the same common name as the maker's leaf, so only the chain up to the root tells the two
  // apart.
  Make(untrusted, kMakerLeafName, &untrustedRoot, false);
  Write(anchors_, nullptr, {root.cert});
  // The intermediate travels with the leaf because the anchors file holds the root alone.
  Write(maker_, maker.key, {maker.cert, intermediate.cert});
  Write(other_, other.key, {other.cert, intermediate.cert});
  Write(untrusted_, untrusted.key, {untrusted.cert, untrustedRoot.cert});
}

std::map<std::string, std::string> CodeSignChain::settings() const {
  return {{"codesign.trust_anchor", anchors_},
          {"maker.organisation_name", "kivtest works incorporated"},
          {"maker.organisation_short_name", "kivtest works inc"}};
}

bool CodeSignChain::Sign(const std::string& path, const std::string& identity) {
  int status = -1;
  return platform::RunTool(platform::ToolPath("codesign"), {"-f", "-s", identity, path}, &status) &&
         status == 0;
}

}  // namespace testing_support
