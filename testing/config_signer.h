// A test key for the signed configuration: a 3072-bit RSA key pair (e = 17
// by default) that signs a configuration file as the maker does (RSA-PSS with
// SHA-1 and message recovery of the file's MD5 digest) and names itself in
// the settings the installer reads its public key from. Key pairs are made
// once per process and exponent, since making one takes a while.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class ConfigSigner {
 public:
  explicit ConfigSigner(long exponent = 17);
  ~ConfigSigner();

  // Unsigned big-endian, as the settings hold them in hexadecimal.
  const std::vector<unsigned char>& modulus() const;
  const std::vector<unsigned char>& exponent() const;
  // "maker.config_key_modulus" and "maker.config_key_exponent".
  std::map<std::string, std::string> settings() const;

  // Base64 of a signature whose recovered message is `message`; `lines`
  // breaks the text every 64 characters as signature files do.
  std::string SignMessage(const std::string& message, bool lines = false) const;
  // Base64 of the signature of `data` (its MD5 digest).
  std::string Sign(const std::string& data) const;
  // Writes K7Config.sig beside the configuration file at `configPath`, with
  // its size and signature. False when the file cannot be read or written.
  bool SignConfig(const std::string& configPath) const;
  // The signature file's text for any size and checksum texts.
  static std::string SignatureXml(const std::string& fileSize, const std::string& checkSum);

 private:
  struct Key;
  std::shared_ptr<const Key> key_;
};

// The raw MD5 digest (16 bytes).
std::string Md5(const std::string& data);

}  // namespace testing_support
