// Writes the test certificates the fake services serve, into the folder named
// by the first argument:
//   ca.pem                      the trusted test root (tests point the client at it)
//   server.pem / server.key     leaf for 127.0.0.1 and localhost, issued by the root
//   expired.pem / expired.key   the same leaf, but its validity ended long ago
//   untrusted.pem / .key        leaf under a root nobody trusts; the file holds
//                               leaf and root, so the server sends both
//   selfsigned.pem / .key       a self-signed leaf
//   noissuer.pem / .key         leaf issued by an intermediate of the root; the
//                               file holds the leaf alone
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr long kDay = 24L * 60 * 60;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "make-test-certs: %s\n", what.c_str());
  std::exit(1);
}

// Everything made, freed at the end.
std::vector<EVP_PKEY*> gKeys;
std::vector<X509*> gCerts;

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) Die("key generation failed");
  gKeys.push_back(key);
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) Die("extension failed");
  X509_EXTENSION_free(ext);
}

// issuer null: self-signed. Validity in days relative to now.
X509* MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
               long notBeforeDays, long notAfterDays, long serial) {
  X509* cert = X509_new();
  gCerts.push_back(cert);
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeDays * kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfterDays * kDay);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("KIV Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (isCa) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  AddExt(cert, signer, NID_subject_key_identifier, "hash");
  if (!X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256())) Die("signing failed");
  return cert;
}

void WritePem(const std::string& path, const std::vector<X509*>& certs) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) Die("cannot write " + path);
  for (X509* c : certs) PEM_write_X509(f, c);
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) Die("cannot write " + path);
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Die("usage: make-test-certs DIR");
  const std::string dir = argv[1];
  const long kYears = 3650;

  EVP_PKEY* caKey = NewKey();
  X509* ca = MakeCert("KIV Test Root", caKey, nullptr, nullptr, true, -1, kYears, 1);
  WritePem(dir + "/ca.pem", {ca});

  EVP_PKEY* key = NewKey();
  WritePem(dir + "/server.pem", {MakeCert("localhost", key, ca, caKey, false, -1, kYears, 2)});
  WriteKey(dir + "/server.key", key);
  WritePem(dir + "/expired.pem", {MakeCert("localhost", key, ca, caKey, false, -400, -30, 3)});
  WriteKey(dir + "/expired.key", key);

  EVP_PKEY* otherKey = NewKey();
  X509* other = MakeCert("KIV Untrusted Root", otherKey, nullptr, nullptr, true, -1, kYears, 4);
  WritePem(dir + "/untrusted.pem", {MakeCert("localhost", key, other, otherKey, false, -1, kYears, 5), other});
  WriteKey(dir + "/untrusted.key", key);

  WritePem(dir + "/selfsigned.pem", {MakeCert("localhost", key, nullptr, nullptr, false, -1, kYears, 6)});
  WriteKey(dir + "/selfsigned.key", key);

  EVP_PKEY* midKey = NewKey();
  X509* mid = MakeCert("KIV Test Intermediate", midKey, ca, caKey, true, -1, kYears, 7);
  WritePem(dir + "/noissuer.pem", {MakeCert("localhost", key, mid, midKey, false, -1, kYears, 8)});
  WriteKey(dir + "/noissuer.key", key);
  for (X509* c : gCerts) X509_free(c);
  for (EVP_PKEY* k : gKeys) EVP_PKEY_free(k);
  return 0;
}
