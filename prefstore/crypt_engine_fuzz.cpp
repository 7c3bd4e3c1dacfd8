// A stored value from the store file (which lies in the user's folder and
// may be damaged or altered) decrypted with each of the three keys: no crash
// and no exception; a value that decrypts to text encrypts back to the same
// stored form; and any text the store would write reads back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "prefstore/crypt_engine.h"
#include "testing/temp_root.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing_support::TempRoot root{
      {"user_name", "alice"}, {"serial_number", "C02XYZ123ABC"}, {"mac_address", "3c52820a1bff"}};
  static const lun::StoreKeys& keys = [] () -> const lun::StoreKeys& {
    lun::setUpEncryptionKeys();
    return lun::storeKeys();
  }();
  const std::string stored(reinterpret_cast<const char*>(data), size);
  // The stored form: upper-case hexadecimal, whole bytes.
  const bool canonical = SpaceCrypto::charToHex(SpaceCrypto::hexToChar(stored)) == stored;
  for (const std::string* key : {&keys.key1, &keys.key2, &keys.defaultKey}) {
    Check(key->size() == 32);
    lun::CryptEngine engine(0, "");
    Check(engine.init(0, *key));
    std::string plain = "kept";
    const int result = engine.decrypt(stored, plain);
    if (result != lun::kCryptOk) {
      Check(result == (stored.empty() ? lun::kCryptNoInput : lun::kCryptDecryptFailed) && plain == "kept");
    } else if (!plain.empty() && plain.find('\0') == std::string::npos) {
      std::string again;
      Check(engine.encrypt(plain, again) == lun::kCryptOk);
      if (canonical) Check(again == stored);
    }
    // The input as a value the store writes.
    const std::string value = stored.substr(0, stored.find('\0'));
    if (value.empty()) continue;
    std::string hex, back;
    Check(engine.encrypt(value, hex) == lun::kCryptOk && engine.decrypt(hex, back) == lun::kCryptOk && back == value);
  }
  return 0;
}
