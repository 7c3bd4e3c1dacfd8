/*
 * Pins the stored form of encrypted values and the keys behind them, so that a change which would
 * make existing values unreadable fails here. Cipher results are checked twice, against the
 * openssl tool and against a fixed text, while keys and signatures are compared with constants.
 * Those constants hold only for given machine facts, so a TempRoot supplying them is made before
 * the key or signature code is called. Encrypting and decrypting need init first, except where its
 * absence is being tested.
 */
#include "prefstore/crypt_engine.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "platform/child_process.h"
#include "testing/temp_root.h"

namespace {

using lun::CryptEngine;

// Takes upper-case digits only: a lower-case key in a table would turn into other bytes without
// any error.
std::string Bytes(const std::string& hex) { return SpaceCrypto::hexToChar(hex); }

// Brings charToHex output to the case of the golden constants, and also makes a ciphertext that
// decrypt has to reject. The cast matters because tolower is undefined for negative char values
// other than EOF.
std::string ToLowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every test runs with fixed machine facts under its own root; the engine
// logs into the console user's log folder there.
class CryptEngineTest : public ::testing::Test {
 protected:
  testing_support::TempRoot root{{"user_name", "alice"},
                                 {"serial_number", "C02XYZ123ABC"},
                                 {"mac_address", "3c52820a1bff"}};
};

// What the system's own cipher tool makes of the same key, IV and text.
std::string OpensslEncrypt(const testing_support::TempRoot& root, const std::string& key,
                           const std::string& plain) {
  std::string in = root.dir() + "/plain";
  testing_support::WriteFile(in, plain);
  // Key length alone picks the variant, 16 bytes for AES-128 and 24 for AES-192; other lengths
  // fall to AES-256, so a caller must pass a valid size.
  const char* cipher = key.size() == 16 ? "-aes-128-cbc" : key.size() == 24 ? "-aes-192-cbc"
                                                                            : "-aes-256-cbc";
  // Starts at a failure value, so a run that never sets it can't pass the check for 0.
  int status = -1;
  std::string out;
  // With -K and -iv the tool uses the raw key and writes no salt header, and it pads with PKCS #7
  // by default, so its output is comparable byte for byte.
  EXPECT_TRUE(platform::RunTool("/usr/bin/openssl",
                                {"enc", cipher, "-K", SpaceCrypto::charToHex(key), "-iv",
                                 SpaceCrypto::charToHex(SpaceCrypto::StoreIV()), "-in", in},
                                &status, &out));
  EXPECT_EQ(status, 0);
  return SpaceCrypto::charToHex(out);
}

TEST_F(CryptEngineTest, MatchesTheSystemCipherTool) {
  struct Case {
    std::string keyHex, plain;
    size_t hexLength;
  } cases[] = {
      {"000102030405060708090A0B0C0D0E0F", "abc", 32},
      {"000102030405060708090A0B0C0D0E0F1011121314151617", "abc", 32},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "abc", 32},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "0123456789abcdef", 64},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "proxy-pässwörd", 64},
      // A key with zero bytes inside is still a whole key.
      {"00000000000000000000000000000000", "x", 32},
  };
  // Pinned as well: the IV and the mode are part of every stored value.
  EXPECT_EQ(SpaceCrypto::charToHex(SpaceCrypto::StoreIV()), "5B1E0C7A93D24F68A1C03E9D7F26B845");
  // Padding adds 1 to 16 bytes: abc grows from 3 to 16 bytes, 32 digits, while a text of exactly
  // 16 bytes gains a whole block and gives 64 digits. The accented text is also 16 bytes, as two
  // of its 14 characters take two bytes each in UTF-8.
  for (const auto& c : cases) {
    CryptEngine engine(0, "");
    ASSERT_TRUE(engine.init(0, Bytes(c.keyHex)));
    std::string hex, back;
    ASSERT_EQ(engine.encrypt(c.plain, hex), lun::kCryptOk) << c.plain;
    EXPECT_EQ(hex.size(), c.hexLength) << c.plain;
    EXPECT_EQ(hex, OpensslEncrypt(root, Bytes(c.keyHex), c.plain)) << c.plain;
    ASSERT_EQ(engine.decrypt(hex, back), lun::kCryptOk);
    EXPECT_EQ(back, c.plain);
  }
  // A fixed result guards against the engine and the tool agreeing on a wrong key or IV, since the
  // test gets both through the same helpers. StatusCodes decrypts this same text.
  CryptEngine engine(0, "");
  ASSERT_TRUE(engine.init(0, Bytes(cases[2].keyHex)));
  std::string hex;
  ASSERT_EQ(engine.encrypt("abc", hex), lun::kCryptOk);
  EXPECT_EQ(hex, "841B3161F69888008A0EEDF0A6EE7C89");
}

TEST_F(CryptEngineTest, StatusCodes) {
  const std::string key32 = Bytes("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  std::string hex;
  {
    // A key given to the constructor is not enough: until init is called, encrypt refuses. Empty
    // input is reported ahead of that, as the second call shows.
    CryptEngine engine(0, key32);
    EXPECT_EQ(engine.encrypt("abc", hex), lun::kCryptRefused) << "not initialised";
    EXPECT_EQ(engine.encrypt("", hex), lun::kCryptNoInput);
  }
  {
    CryptEngine engine(0, "");
    // init accepts a type that encrypt then reports as not AES. The output holds the input
    // unchanged in that case, so callers must go by the status and not by whether out was filled.
    ASSERT_TRUE(engine.init(2, key32));
    std::string out = "old";
    EXPECT_EQ(engine.encrypt("abc", out), lun::kCryptNotAes);
    EXPECT_EQ(out, "abc");
  }
  struct Case {
    size_t keyLength;
    int encrypt, decrypt;
  } keys[] = {{20, lun::kCryptRefused, lun::kCryptRefused},
              {8, lun::kCryptEncryptFailed, lun::kCryptDecryptFailed},
              {16, lun::kCryptOk, lun::kCryptDecryptFailed}};
  // init succeeds for each of these lengths, so a bad one shows only on use: 20 bytes is refused,
  // 8 is reported as a failed operation. The 16-byte key is the first half of key32, valid for
  // encrypting but not the key of the fixed text.
  for (const auto& k : keys) {
    CryptEngine engine(0, "");
    ASSERT_TRUE(engine.init(0, key32.substr(0, k.keyLength)));
    std::string out, plain;
    EXPECT_EQ(engine.encrypt("abc", out), k.encrypt) << k.keyLength;
    // A text made with another key: the padding does not check out.
    EXPECT_EQ(engine.decrypt("841B3161F69888008A0EEDF0A6EE7C89", plain), k.decrypt) << k.keyLength;
  }
  CryptEngine engine(0, "");
  ASSERT_TRUE(engine.init(0, key32));
  std::string plain;
  // The key is right and only the case differs. A lower-case digit ends its pair, so 1b is read as
  // 01 and the cipher gets other bytes.
  EXPECT_EQ(engine.decrypt(ToLowerText("841B3161F69888008A0EEDF0A6EE7C89"), plain),
            lun::kCryptDecryptFailed);
  EXPECT_EQ(engine.decrypt("", plain), lun::kCryptNoInput);
  // An engine without a key makes the default key.
  CryptEngine defaulted(0, "");
  ASSERT_TRUE(defaulted.init(0, ""));
  // Only success is checked here; the value of the default key is pinned in TheThreeKeys.
  ASSERT_EQ(defaulted.encrypt("abc", hex), lun::kCryptOk);
}

TEST(SpaceCryptoTest, HexConversions) {
  // The length is passed because the bytes begin with a zero, at which a plain C string would end.
  EXPECT_EQ(SpaceCrypto::charToHex(std::string("\x00\x0f\xa5\xff", 4)), "000FA5FF");
  struct Case {
    std::string hex, bytes;
  } cases[] = {
      {"000FA5FF", std::string("\x00\x0f\xa5\xff", 4)},
      {"A5F", "\xa5"},          // an odd last character is ignored
      {"a5", std::string(1, '\0')},  // lower case ends the pair at once
      {"Ag", "\x0a"},           // the second character ends it early
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SpaceCrypto::hexToChar(c.hex), c.bytes) << c.hex;
}

TEST(KeyDerivationTest, MixingHelpers) {
  struct Swap {
    std::string in, out;
  } swaps[] = {{"abcdef", "badcfe"}, {"abcde", "badce"}, {"a", "a"}, {"", ""}};
  // The swap works in place, so it runs on a copy. With an odd length the last character has no
  // partner and stays: abcde becomes badce.
  for (auto s : swaps) {
    std::string t = s.in;
    EXPECT_TRUE(lun::swapAdjacentPairs(t));
    EXPECT_EQ(t, s.out);
  }
  struct Mix {
    std::string a, b, out;
  } mixes[] = {{"abcd", "WXYZ", "abWXcdYZ"}, {"abc", "XYZ", "aXbcYZ"}, {"", "XY", "XY"}};
  // Each input is cut at half its length, rounded down, and the pieces alternate: abc splits into
  // a and bc, XYZ into X and YZ, giving aXbcYZ. An empty input adds nothing.
  for (const auto& m : mixes) {
    std::string out;
    EXPECT_TRUE(lun::interleaveHalves(m.a, m.b, out));
    EXPECT_EQ(out, m.out);
  }
}

TEST(KeyDerivationTest, GoldenKeysForFixedFacts) {
  // Worked out independently of this code (the same steps with the system
  // cipher tool); stored values are readable only while these hold.
  struct Case {
    const char* user;
    const char* seed;
    const char* key;
  } cases[] = {
      {"alice", "C02XYZ123ABC", "73077277050c06727e07050a77767675737407747a7207747701007073060274"},
      {"bob", "C02XYZ123ABC", "700b00040f750703740474037203030473710b7b007106017500767100077673"},
      {"alice", "1846302759", "020e750e0308027179047c037b0e067e0c70017073777b727302720407087400"},
  };
  for (const auto& c : cases) {
    // Only the user name is set, since the seed is passed in directly; the cases vary one of the
    // two at a time against the first.
    testing_support::TempRoot root({{"user_name", c.user}});
    CryptEngine engine(0, "");
    std::string key, again;
    ASSERT_TRUE(engine.generateKey(c.seed, key));
    // The second call must repeat the first: a key that depended on chance or on earlier calls
    // could not reopen stored values.
    ASSERT_TRUE(engine.generateKey(c.seed, again));
    EXPECT_EQ(key, again);
    EXPECT_EQ(ToLowerText(SpaceCrypto::charToHex(key)), c.key) << c.user << " " << c.seed;
  }
}

// Ties the key sources to the golden cases: key1 equals the first one, whose seed is this
// fixture's serial number, and the default key equals the third. key2 has no counterpart there, so
// it is pinned here alone.
TEST_F(CryptEngineTest, TheThreeKeys) {
  CryptEngine engine(0, "");
  std::string key1, key2, defaultKey;
  ASSERT_TRUE(engine.generateKey1(key1));
  ASSERT_TRUE(engine.generateKey2(key2));
  ASSERT_TRUE(engine.generateDefaultKey(defaultKey));
  EXPECT_EQ(ToLowerText(SpaceCrypto::charToHex(key1)),
            "73077277050c06727e07050a77767675737407747a7207747701007073060274");
  EXPECT_EQ(ToLowerText(SpaceCrypto::charToHex(key2)),
            "75750701747774077477710270770200750d78720702750b770305760077067e");
  EXPECT_EQ(ToLowerText(SpaceCrypto::charToHex(defaultKey)),
            "020e750e0308027179047c037b0e067e0c70017073777b727302720407087400");
}

// The first two cases differ only in the MAC address: characters 5 to 18 change, while the prefix
// and the last 14, which come from the serial number, stay. A missing MAC address alone therefore
// still gives a repeatable signature.
TEST(MachineSignatureTest, FromFactsOrRandom) {
  struct Case {
    const char* mac;
    const char* serial;
    const char* signature;  // null: random
  } cases[] = {
      {"3c52820a1bff", "C02XYZ123ABC", "KVMSfArNkvO3Rs/SFmeluFl36UiQQ8iS"},
      {"", "C02XYZ123ABC", "KVMSn+Tsupp6PV8UwdeluFl36UiQQ8iS"},  // the MAC is "EmptyValue"
      {"", "", nullptr},
      {"", "123456789012345678901234", nullptr},  // a serial longer than 23 counts as none
  };
  for (const auto& c : cases) {
    testing_support::TempRoot root({{"mac_address", c.mac}, {"serial_number", c.serial}});
    char out[33];
    // Filled with x so that the closing zero can only come from the function; the string built
    // below relies on it.
    memset(out, 'x', sizeof out);
    ASSERT_TRUE(lun::GenerateMachineSignature(out));
    EXPECT_EQ(out[32], '\0');
    std::string sig(out);
    ASSERT_EQ(sig.size(), 32u);
    if (c.signature) {
      EXPECT_EQ(sig, c.signature);
    } else {
      // The random form starts with KVRS in place of KVMS and goes on with 28 decimal digits, so
      // only its shape can be checked.
      EXPECT_EQ(sig.substr(0, 4), "KVRS");
      for (char ch : sig.substr(4)) EXPECT_TRUE(isdigit(static_cast<unsigned char>(ch))) << sig;
    }
  }
}

TEST(MachineSignatureTest, SerialListReadsThePropertyFromByteThirteen) {
  testing_support::TempRoot root({{"serial_number", "C02XYZ123ABC"}});
  std::vector<std::string> list;
  ASSERT_TRUE(lun::getPlatformSerialNumbers(list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], "C02XYZ123ABC");
  // An empty setting means the machine has no serial.
  testing_support::TempRoot none({{"serial_number", ""}});
  std::vector<std::string> empty;
  // The second root is made while the first still exists, so the newer setting has to win. A
  // missing serial is reported as false, with the list left empty.
  EXPECT_FALSE(lun::getPlatformSerialNumbers(empty));
  EXPECT_TRUE(empty.empty());
}

}  // namespace
