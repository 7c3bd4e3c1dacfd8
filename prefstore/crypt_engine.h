// Encryption of the store's values (AES-CBC, PKCS #7 padding, upper-case
// hexadecimal text) and the derivation of its three keys from facts of the
// machine and the user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace SpaceCrypto {

// Upper-case hexadecimal, two digits a byte.
std::string charToHex(const std::string& bytes);
// Pairs of digits to bytes; only '0'-'9' and 'A'-'F' count, any other
// character ends its pair early; an odd last character is ignored.
std::string hexToChar(const std::string& hex);
unsigned char hexPairToByte(const char pair[2]);

// The 16-byte IV of every encryption and decryption of the store.
std::string StoreIV();

// A block cipher in CBC mode with PKCS #7 padding over texts. Once its error
// flag is set, every call does nothing until reset.
template <class Cipher>
class Crypt {
 public:
  Crypt() { reset(); }
  void reset();
  void setInputHex(bool hex) { inputHex_ = hex; }
  void setOutputHex(bool hex) { outputHex_ = hex; }
  void setPlainString(const std::string& plain);  // up to its first zero byte
  void setKey(const std::string& key);
  void setEncString(const std::string& encrypted);
  std::string Encrypt();
  std::string Decrypt();
  bool hasError() const { return error_; }
  const std::string& errorText() const { return errorText_; }

 private:
  std::string Run(bool encrypt);
  void Fail(const std::string& text) {
    error_ = true;
    errorText_ = text;
  }
  bool error_ = false;
  std::string key_, plain_, encrypted_, iv_, errorText_, result_;
  bool inputHex_ = false, outputHex_ = true, buildIV_ = true, done_ = false;
};

// A hash over texts with an upper-case hexadecimal digest.
template <class H>
class Hash {
 public:
  Hash() { reset(); }
  void reset();
  void setPlain(const std::string& plain);
  void addStr(const std::string& text);
  std::string Encrypt();
  bool hasError() const { return error_; }
  const std::string& errorText() const { return errorText_; }

 private:
  bool error_ = false, done_ = false;
  std::string plain_, digest_, errorText_;
  H hash_;
};

}  // namespace SpaceCrypto

namespace lun {

enum CryptStatus {
  kCryptOk = 0,
  kCryptRefused = 1,
  kCryptNoKey = 2,
  kCryptNoInput = 3,
  kCryptEncryptFailed = 4,
  kCryptDecryptFailed = 5,
  kCryptNotAes = 6,
};

class CryptEngine {
 public:
  static constexpr int kTypeAes = 1;
  static constexpr int kHashSha256 = 1;
  static constexpr int kHashMd5 = 3;

  CryptEngine(int type, const std::string& key) : type_(type), key_(key) {}

  bool init(int type, const std::string& key);
  int encrypt(const std::string& plain, std::string& hex);
  int decrypt(const std::string& hex, std::string& plain);
  int getHashStringForType(int type, const std::string& input, std::string& out);

  // A 32-byte binary key from the seed and the logon user name.
  bool generateKey(const std::string& seed, std::string& out);
  bool generateKey1(std::string& out);  // from the platform serial number
  bool generateKey2(std::string& out);  // from the machine signature
  bool generateDefaultKey(std::string& out);  // from the built-in seed

  bool isInitialised() const { return initialised_; }

 private:
  int type_;
  std::string key_;
  bool initialised_ = false;
};

// The three keys of the process, filled once by setUpEncryptionKeys.
struct StoreKeys {
  std::string key1, key2, defaultKey;
};
StoreKeys& storeKeys();
void setUpEncryptionKeys();

// out[0..31] and a zero: a prefix and MD5 pieces of the primary MAC address
// and of the serial number, or a random signature when both are missing.
bool GenerateMachineSignature(char out[33]);
bool getPlatformSerialNumbers(std::vector<std::string>& list);
bool getLogonUserName(std::string& out);
bool swapAdjacentPairs(std::string& text);
bool interleaveHalves(const std::string& a, const std::string& b, std::string& out);

}  // namespace lun
