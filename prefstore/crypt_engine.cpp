// Encrypts and hashes strings for a preference store and derives its keys. The SpaceCrypto
// templates wrap Crypto++ and remember an error, after which their setters and runs do nothing
// until reset. CryptEngine builds on them: a seed is mixed with the logon user's name, encrypted
// under a constant, hashed and folded into a 32-byte key. setUpEncryptionKeys does this for three
// seeds and keeps the keys in one shared StoreKeys under a mutex. An engine must be initialised
// before it encrypts or decrypts. The define has to precede md5.h, which checks for it.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "prefstore/crypt_engine.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/machine_facts.h"
#include "platform/settings.h"
#include "prefstore/logger.h"
#include "util/string_utils.h"

namespace SpaceCrypto {

std::string charToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside the digits.
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0f];
  }
  return hex;
}

// Stops at the first character that is not a digit or an upper-case A to F: "4F" gives 0x4F, "4x"
// gives 4 and "xF" gives 0. Input has to be in the upper-case form that charToHex writes.
unsigned char hexPairToByte(const char pair[2]) {
  unsigned char byte = 0;
  for (int i = 0; i < 2; ++i) {
    char c = pair[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      break;
    }
    byte = static_cast<unsigned char>((byte << 4) + v);
  }
  return byte;
}

std::string hexToChar(const std::string& hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(hexPairToByte(&hex[i]));
  return bytes;
}

std::string StoreIV() {
  // Chosen once; every stored value depends on it.
  std::string hex =
      platform::Settings::Get().Value("prefstore_iv", "5B1E0C7A93D24F68A1C03E9D7F26B845");
  std::string iv = hexToChar(hex);
  // CBC needs an IV of one AES block, so a shorter value is filled with zero bytes and a longer
  // one cut.
  iv.resize(16, '\0');
  return iv;
}

template <class Cipher>
void Crypt<Cipher>::reset() {
  error_ = false;
  done_ = false;
  errorText_.clear();
  key_.clear();
  plain_.clear();
  encrypted_.clear();
  result_.clear();
  inputHex_ = false;
  outputHex_ = true;
  buildIV_ = true;
}

template <class Cipher>
void Crypt<Cipher>::setPlainString(const std::string& plain) {
  if (error_) return;
  // Copying through c_str() ends the text at its first NUL byte, so a text that begins with one
  // counts as empty.
  std::string text(plain.c_str());
  if (text.empty()) return Fail("No valid Plain String Length");
  plain_ = inputHex_ ? hexToChar(text) : text;
}

template <class Cipher>
void Crypt<Cipher>::setKey(const std::string& key) {
  if (error_) return;
  // A coarse check: AES takes 16, 24 or 32 bytes, so a key of 8 or 40 passes here and is refused
  // by SetKeyWithIV, whose exception Run catches.
  if (key.empty() || key.size() % 8 != 0) return Fail("No valid Key Length");
  key_ = key;
}

template <class Cipher>
void Crypt<Cipher>::setEncString(const std::string& encrypted) {
  if (error_) return;
  if (encrypted.empty()) return Fail("No valid Encrypted String Length");
  encrypted_ = inputHex_ ? hexToChar(encrypted) : encrypted;
}

template <class Cipher>
std::string Crypt<Cipher>::Encrypt() {
  return Run(true);
}

template <class Cipher>
std::string Crypt<Cipher>::Decrypt() {
  return Run(false);
}

template <class Cipher>
std::string Crypt<Cipher>::Run(bool encrypt) {
  if (error_) return "";
  // A finished object hands out its stored result, whichever of Encrypt and Decrypt is called,
  // until it is reset.
  if (done_) return result_;
  const std::string& input = encrypt ? plain_ : encrypted_;
  if (key_.empty() || input.empty()) {
    Fail("You need to set key and/or plain text");
    return "";
  }
  if (buildIV_) {
    iv_ = StoreIV();
    buildIV_ = false;
  }
  std::string out;
  try {
    auto key = reinterpret_cast<const CryptoPP::byte*>(key_.data());
    auto iv = reinterpret_cast<const CryptoPP::byte*>(iv_.data());
    if (encrypt) {
      typename CryptoPP::CBC_Mode<Cipher>::Encryption mode;
      mode.SetKeyWithIV(key, key_.size(), iv, iv_.size());
      // The argument true pumps the whole input during construction, so out is complete when the
      // statement ends. Each stage owns the one attached to it, hence the bare new. Padding is
      // added: 5 bytes of input give one 16-byte block, and 16 bytes give two.
      CryptoPP::StringSource(
          input, true, new CryptoPP::StreamTransformationFilter(mode, new CryptoPP::StringSink(out)));
    } else {
      typename CryptoPP::CBC_Mode<Cipher>::Decryption mode;
      mode.SetKeyWithIV(key, key_.size(), iv, iv_.size());
      // Throws when the length is no multiple of 16 or the padding does not come out right, so a
      // wrong key usually ends in the catch below.
      CryptoPP::StringSource(
          input, true, new CryptoPP::StreamTransformationFilter(mode, new CryptoPP::StringSink(out)));
    }
  } catch (const CryptoPP::Exception& ex) {
    Fail(ex.what());
    return "";
  }
  done_ = true;
  result_ = outputHex_ ? charToHex(out) : out;
  return result_;
}

template <class H>
void Hash<H>::reset() {
  error_ = false;
  done_ = false;
  plain_.clear();
  digest_.clear();
  errorText_.clear();
  hash_.Restart();
}

// Checks and keeps the text but does not feed the digest; that is done by addStr, so a caller
// needs both.
template <class H>
void Hash<H>::setPlain(const std::string& plain) {
  if (error_) return;
  if (plain.empty()) {
    error_ = true;
    errorText_ = "Error during plain text assign";
    return;
  }
  plain_ = plain;
}

template <class H>
void Hash<H>::addStr(const std::string& text) {
  if (error_ || done_) return;
  hash_.Update(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
}

template <class H>
std::string Hash<H>::Encrypt() {
  if (error_) return "";
  if (!done_) {
    std::string raw(hash_.DigestSize(), '\0');
    // Final also restarts the calculation, so a second one would give the digest of no input;
    // done_ keeps the first result instead.
    hash_.Final(reinterpret_cast<CryptoPP::byte*>(&raw[0]));
    digest_ = charToHex(raw);
    done_ = true;
  }
  return digest_;
}

// The template bodies are in this source and not in the header, so other sources can link only
// with the types instantiated here.
template class Crypt<CryptoPP::Rijndael>;
template class Hash<CryptoPP::SHA256>;
template class Hash<CryptoPP::Weak1::MD5>;

}  // namespace SpaceCrypto

namespace lun {
namespace {

constexpr const char* kModule = "CryptEngine";

Logger* Log() { return Logger::getInstance(); }

std::vector<std::string>& SerialList() {
  static std::vector<std::string> list;
  return list;
}

bool ensurePlatformSerialNumbers() {
  if (!SerialList().empty()) return true;
  if (getPlatformSerialNumbers(SerialList())) return true;
  Log()->warn("LUN", "Failed in key1 generation");
  return false;
}

std::string md5Base64(const std::string& text) {
  CryptoPP::Weak1::MD5 md5;
  CryptoPP::byte digest[CryptoPP::Weak1::MD5::DIGESTSIZE];
  md5.CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
  std::string out;
  Base64Encode(digest, digest + sizeof digest, std::back_inserter(out));
  return out;
}

std::string getPrimaryMACAddressText() {
  std::string mac;
  return platform::PrimaryMacAddress(&mac) ? mac : "EmptyValue";
}

std::string getPlatformSerialNumberText() {
  std::string serial;
  if (!platform::PlatformSerialNumber(&serial)) return "EmptyValue";
  size_t b = serial.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "EmptyValue";
  serial = serial.substr(b, serial.find_last_not_of(" \t\r\n") - b + 1);
  if (serial.size() > 23) return "EmptyValue";
  return serial;
}

void generateRandomSignature(char out[33]) {
  std::string prefix =
      platform::Settings::Get().Value("prefstore_random_signature_prefix", "KVRS");
  prefix.resize(4, ' ');
  memcpy(out, prefix.data(), 4);
  srand(static_cast<unsigned>(time(nullptr)));
  int pos = 4;
  while (pos < 32) {
    int n = rand();
    if (n <= 0) continue;
    while (n > 0 && pos < 32) {
      out[pos++] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
  }
  out[32] = '\0';
}

}  // namespace

bool getPlatformSerialNumbers(std::vector<std::string>& list) {
  std::string property;
  // The first 13 characters of the property are skipped, so at least 14 are needed. What remains
  // ends at its first NUL byte and may not be empty.
  if (!platform::PlatformSerialNumberProperty(&property) || property.size() < 14) return false;
  std::string text(property.c_str() + 13);
  if (text.empty()) return false;
  list.push_back(text);
  return true;
}

bool getLogonUserName(std::string& out) {
  if (platform::LogonUserName(&out)) return true;
  Log()->warn("LUN", "failed in getting logon user name");
  return false;
}

bool swapAdjacentPairs(std::string& text) {
  // "abcde" becomes "badce": an odd last character stays in place. Doing it twice restores the
  // text.
  for (size_t i = 0; i + 1 < text.size(); i += 2) std::swap(text[i], text[i + 1]);
  return true;
}

bool interleaveHalves(const std::string& a, const std::string& b, std::string& out) {
  // An odd length leaves the extra character in the second half: "abcde" and "xyz" give "ab", "x",
  // "cde", "yz", joined as "abxcdeyz".
  size_t ha = a.size() / 2, hb = b.size() / 2;
  out = a.substr(0, ha) + b.substr(0, hb) + a.substr(ha) + b.substr(hb);
  return true;
}

bool GenerateMachineSignature(char out[33]) {
  memset(out, 0, 33);
  std::string mac = getPrimaryMACAddressText();
  std::string serial = getPlatformSerialNumberText();
  // Only with both facts absent is the signature random; it can then differ between runs, and so
  // can the key that generateKey2 makes from it.
  if (mac == "EmptyValue" && serial == "EmptyValue") {
    generateRandomSignature(out);
    return true;
  }
  std::string prefix = platform::Settings::Get().Value("prefstore_signature_prefix", "KVMS");
  prefix.resize(4, ' ');
  memcpy(out, prefix.data(), 4);
  // Base64 of a 16-byte digest has 24 characters, enough for the 14 taken here, and 4 + 14 + 14
  // fills the 32 places. One absent fact is hashed as the text "EmptyValue", so the other still
  // sets the signature apart.
  memcpy(out + 4, md5Base64(mac).data(), 14);
  memcpy(out + 18, md5Base64(serial).data(), 14);
  out[32] = '\0';
  return true;
}

bool CryptEngine::init(int type, const std::string& key) {
  type_ = type == 0 ? kTypeAes : type;
  if (!key.empty()) key_ = key;
  // An empty argument keeps a key set earlier; the default key is derived only when there is none.
  if (key_.empty() && !generateDefaultKey(key_)) {
    Log()->warn(kModule, "Failed in key generation");
    return false;
  }
  initialised_ = true;
  return true;
}

int CryptEngine::encrypt(const std::string& plain, std::string& hex) {
  if (plain.empty()) {
    Log()->warn(kModule, "invalid arguments to cryptEngine encrypt");
    return kCryptNoInput;
  }
  if (!initialised_) {
    Log()->warn(kModule, "CryptEngine is not initialized...");
    return kCryptRefused;
  }
  if (key_.empty()) {
    Log()->warn(kModule, "key should be set before proceeding for encryption...");
    return kCryptNoKey;
  }
  // Other types pass the text through unchanged, with a code of their own so the caller can tell
  // it from encrypted output.
  if (type_ != kTypeAes) {
    hex = plain;
    return kCryptNotAes;
  }
  SpaceCrypto::Crypt<CryptoPP::Rijndael> cipher;
  cipher.setPlainString(plain);
  if (cipher.hasError()) {
    Log()->warn(kModule, "While encrypting ...failed to set plain string  error: %s",
                cipher.errorText().c_str());
    return kCryptRefused;
  }
  cipher.setKey(key_);
  if (cipher.hasError()) {
    Log()->warn(kModule, "While encrypting ...failed to set key  error: %s",
                cipher.errorText().c_str());
    return kCryptRefused;
  }
  std::string result = cipher.Encrypt();
  if (cipher.hasError()) {
    Log()->warn(kModule, "Failed to encrypt data  error: %s", cipher.errorText().c_str());
    return kCryptEncryptFailed;
  }
  // Assigned only after success, so a failed encryption leaves the caller's string as it was.
  hex = result;
  return kCryptOk;
}

int CryptEngine::decrypt(const std::string& hex, std::string& plain) {
  if (hex.empty()) {
    Log()->warn(kModule, "invalid arguments to cryptEngine decrypt");
    return kCryptNoInput;
  }
  if (!initialised_) {
    Log()->warn(kModule, "CryptEngine is not initialized...");
    return kCryptRefused;
  }
  if (key_.empty()) {
    Log()->warn(kModule, "key should be set before proceeding for decryption...");
    return kCryptNoKey;
  }
  if (type_ != kTypeAes) {
    plain = hex;
    return kCryptNotAes;
  }
  SpaceCrypto::Crypt<CryptoPP::Rijndael> cipher;
  // Has to come before setEncString, which decodes the text as it is handed over; set afterwards,
  // the flag would not touch it.
  cipher.setInputHex(true);
  cipher.setOutputHex(false);
  cipher.setEncString(hex);
  if (cipher.hasError()) {
    Log()->warn(kModule, "While decrypting ...failed to set encrypt key  error: %s",
                cipher.errorText().c_str());
    return kCryptRefused;
  }
  cipher.setKey(key_);
  if (cipher.hasError()) {
    Log()->warn(kModule, "While decrypting ...failed to set key  error: %s",
                cipher.errorText().c_str());
    return kCryptRefused;
  }
  std::string result = cipher.Decrypt();
  if (cipher.hasError()) {
    Log()->warn(kModule, "Failed in error: %s", cipher.errorText().c_str());
    return kCryptDecryptFailed;
  }
  plain = result;
  return kCryptOk;
}

int CryptEngine::getHashStringForType(int type, const std::string& input, std::string& out) {
  if (input.empty()) Log()->warn(kModule, "Invalid arguments to getHashStringForType");
  auto run = [&](auto& hash) {
    hash.reset();
    hash.setPlain(input);
    if (hash.hasError()) {
      Log()->warn(kModule, "While hashing ...failed to set plain string  error: %s",
                  hash.errorText().c_str());
      return 1;
    }
    hash.addStr(input);
    if (hash.hasError()) {
      Log()->warn(kModule, "While hashing ...failed to update string  error: %s",
                  hash.errorText().c_str());
      return 1;
    }
    std::string digest = hash.Encrypt();
    if (hash.hasError() || digest.empty()) {
      Log()->warn(kModule, "Failed to hash data  error: %s", hash.errorText().c_str());
      return 4;
    }
    out = digest;
    return 0;
  };
  if (type == kHashMd5) {
    SpaceCrypto::Hash<CryptoPP::Weak1::MD5> md5;
    return run(md5);
  }
  if (type == kHashSha256) {
    SpaceCrypto::Hash<CryptoPP::SHA256> sha;
    return run(sha);
  }
  Log()->warn(kModule, " Unsupported Hash type to getHashStringForType");
  return 0;
}

// The key depends on the seed, the logon user and the constant, so a change in one of them gives
// another key. On failure out is not written, since the assignment comes last.
bool CryptEngine::generateKey(const std::string& seed, std::string& out) {
  std::string user;
  if (!getLogonUserName(user)) {
    Log()->warn("LUN", " Failed in getting user name while generating key");
    return false;
  }
  std::string mixed;
  interleaveHalves(seed, user, mixed);
  swapAdjacentPairs(mixed);
  // The derivation constant: stored keys depend on it.
  std::string constant =
      platform::Settings::Get().Value("prefstore_key_constant", "VelorQuinStamHugeJadeBox");
  // The constant serves as the AES key, so a value from the settings needs 16, 24 or 32
  // characters; the default has 24.
  swapAdjacentPairs(constant);
  SpaceCrypto::Crypt<CryptoPP::Rijndael> cipher;
  cipher.setPlainString(mixed);
  if (cipher.hasError()) {
    Log()->warn(kModule, "While encrypting ...failed to set plain string  error: %s",
                cipher.errorText().c_str());
    return false;
  }
  cipher.setKey(constant);
  if (cipher.hasError()) {
    Log()->warn(kModule, "While encrypting ...failed to set key  error: %s",
                cipher.errorText().c_str());
    return false;
  }
  std::string encrypted = cipher.Encrypt();
  if (cipher.hasError()) {
    Log()->warn(kModule, "Failed to encrypt data  error: %s", cipher.errorText().c_str());
    return false;
  }
  std::string h;
  if (getHashStringForType(kHashSha256, encrypted, h) != 0 || h.size() != 64) return false;
  // Folds the 64 hex characters into 32 by XOR of their character codes, not their digit values:
  // '4' (0x34) and 'A' (0x41) give 0x75. Two equal characters give a NUL byte, so the key is raw
  // bytes and must be handled by its size, not as a C string.
  for (size_t i = 0; i < 32; ++i) h[i] = static_cast<char>(h[i] ^ h[32 + i]);
  h.resize(32);
  swapAdjacentPairs(h);
  out = h;
  return true;
}

bool CryptEngine::generateKey1(std::string& out) {
  if (!ensurePlatformSerialNumbers()) return false;
  return generateKey(SerialList().back(), out);
}

bool CryptEngine::generateKey2(std::string& out) {
  char signature[33];
  GenerateMachineSignature(signature);
  return generateKey(std::string(signature, strnlen(signature, 32)), out);
}

bool CryptEngine::generateDefaultKey(std::string& out) {
  // Chosen once: a positive ten-digit number; stored values depend on it.
  int64_t seed = platform::Settings::Get().Int("prefstore_default_seed", 1846302759);
  std::string text;
  // The cast limits the seed to 32 bits with sign: 2147483647 is the largest value that passes
  // unchanged.
  StringUtils::utilIntToString(static_cast<int32_t>(seed), text);
  return generateKey(text, out);
}

StoreKeys& storeKeys() {
  static StoreKeys keys;
  return keys;
}

void setUpEncryptionKeys() {
  // The key generators use neither the engine's type nor its own key, so empty arguments are
  // enough.
  CryptEngine engine(0, "");
  // The lock covers the tests for empty as well as the writes, so a second thread waits and then
  // finds the keys the first one derived.
  pthread_mutex_lock(&keyGenerationMutex);
  StoreKeys& keys = storeKeys();
  ensurePlatformSerialNumbers();
  // A key already present is left alone, so calling again retries only those that failed; one
  // failure does not stop the others.
  if (keys.key1.empty()) {
    if (engine.generateKey1(keys.key1)) {
      if (!keys.key1.empty()) Log()->trace("LUN", "key1 found");
    } else {
      Log()->warn("LUN", "Failed in key1 generation");
    }
  }
  if (keys.key2.empty()) {
    if (engine.generateKey2(keys.key2)) {
      if (!keys.key2.empty()) Log()->trace("LUN", "key2 found");
    } else {
      Log()->error("LUN", "Failed in key2 generation");
    }
  }
  if (keys.defaultKey.empty() && !engine.generateDefaultKey(keys.defaultKey)) {
    Log()->error("LUN", "Failed in default key generation");
  }
  pthread_mutex_unlock(&keyGenerationMutex);
}

}  // namespace lun
