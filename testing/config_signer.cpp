/*
 * Makes RSA test keys and signs configuration data with them. A file is read whole, its MD5 digest
 * becomes the message, the message is signed with recovery, and the Base64 text goes into a small
 * XML file beside the configuration. Signers with the same exponent share one immutable key, so a
 * signature made by one verifies with the settings of another in the same process.
 */
#include "testing/config_signer.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <openssl/evp.h>

#include <cstdio>
#include <mutex>

#include "testing/temp_root.h"

namespace testing_support {

// The encoded numbers are kept next to the key so that the accessors can return references to
// them.
struct ConfigSigner::Key {
  CryptoPP::InvertibleRSAFunction key;
  std::vector<unsigned char> modulus, exponent;
};

namespace {

std::string Hex(const std::vector<unsigned char>& bytes) {
  std::string out;
  // Two digits and the terminating NUL. Padding matters: 0x0a must give "0a", or the bytes could
  // not be told apart again.
  char buf[3];
  for (unsigned char b : bytes) {
    snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

CryptoPP::AutoSeededRandomPool& Random() {
  static CryptoPP::AutoSeededRandomPool rng;
  return rng;
}

}  // namespace

std::string Md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// The lock is held while a key is generated, so a second thread asking for the same exponent waits
// and then shares the result.
ConfigSigner::ConfigSigner(long exponent) {
  static std::mutex lock;
  static std::map<long, std::shared_ptr<const Key>> made;
  std::lock_guard<std::mutex> guard(lock);
  // A new exponent gets an empty slot here, which is filled only once the key is complete. If
  // generation throws, the slot stays empty and the next signer tries again.
  auto& key = made[exponent];
  if (!key) {
    auto k = std::make_shared<Key>();
    k->key.Initialize(Random(), 3072, exponent);
    // The smallest size that holds the number, without leading zero bytes: 384 bytes for the
    // 3072-bit modulus, one byte (0x11) for the exponent 17.
    k->modulus.resize(k->key.GetModulus().MinEncodedSize());
    k->key.GetModulus().Encode(k->modulus.data(), k->modulus.size());
    k->exponent.resize(k->key.GetPublicExponent().MinEncodedSize());
    k->key.GetPublicExponent().Encode(k->exponent.data(), k->exponent.size());
    key = k;
  }
  key_ = key;
}

ConfigSigner::~ConfigSigner() = default;

const std::vector<unsigned char>& ConfigSigner::modulus() const { return key_->modulus; }
const std::vector<unsigned char>& ConfigSigner::exponent() const { return key_->exponent; }

std::map<std::string, std::string> ConfigSigner::settings() const {
  return {{"maker.config_key_modulus", Hex(key_->modulus)}, {"maker.config_key_exponent", Hex(key_->exponent)}};
}

std::string ConfigSigner::SignMessage(const std::string& message, bool lines) const {
  static std::mutex lock;  // the random pool is not for several threads at once
  std::lock_guard<std::mutex> guard(lock);
  CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer signer(key_->key);
  std::string signature(signer.MaxSignatureLength(), '\0');
  size_t n = signer.SignMessageWithRecovery(Random(), reinterpret_cast<const CryptoPP::byte*>(message.data()),
                                            message.size(), nullptr, 0,
                                            reinterpret_cast<CryptoPP::byte*>(signature.data()));
  signature.resize(n);
  std::string text;
  // The source owns the filters chained to it, and `true` pumps the whole signature through at
  // once, so the text is complete after this statement. A 384-byte signature gives 512 characters,
  // or eight lines of 64.
  CryptoPP::StringSource(signature, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), lines, 64));
  return text;
}

// The message is the raw 16-byte digest, not its hexadecimal text.
std::string ConfigSigner::Sign(const std::string& data) const { return SignMessage(Md5(data)); }

// Both texts go in without XML escaping; digits and Base64 need none.
std::string ConfigSigner::SignatureXml(const std::string& fileSize, const std::string& checkSum) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Signature>\n  <FileSize>" + fileSize +
         "</FileSize>\n  <CheckSum>" + checkSum + "</CheckSum>\n</Signature>\n";
}

bool ConfigSigner::SignConfig(const std::string& configPath) const {
  FILE* in = fopen(configPath.c_str(), "rb");
  if (in == nullptr) return false;
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
  fclose(in);
  // "conf/a.xml" gives the folder "conf", and a bare "a.xml" gives ".". For "/a.xml" the folder is
  // empty, which still yields "/K7Config.sig".
  size_t slash = configPath.rfind('/');
  std::string folder = slash == std::string::npos ? "." : configPath.substr(0, slash);
  WriteFile(folder + "/K7Config.sig", SignatureXml(std::to_string(data.size()), SignMessage(Md5(data), true)));
  return true;
}

}  // namespace testing_support
