/*
 * Tests the C interface from end to end on real database files below a temporary root, with user
 * name, serial number and MAC address supplied as made-up facts. The keys follow from such facts,
 * so changing a fact stands for another user or machine. Since the keys last as long as the
 * process, tests that change facts midway run each step in a forked child and carry its result
 * back in the exit code. Other tests reach below the interface, through a session, a lock or the
 * raw file, to set up states a caller could not.
 */
#include "prefstore/lun.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "platform/child_process.h"
#include "platform/users.h"
#include "prefstore/crypt_engine.h"
#include "prefstore/logger.h"
#include "prefstore/lud_session.h"
#include "prefstore/store_locker_test.h"
#include "testing/temp_root.h"

namespace {

const char* const kDomain = "Tesk";
const char* const kSub = "ProxyCredentials";

// The store's keys are made once per process: what another user or machine
// would see is tried in a child process of its own.
int InChild(const std::function<int()>& body) {
  // The child starts with a copy of the parent's state, so the tests that use this open no store
  // in the parent. _exit ends the child without running the parent's exit handlers or the rest of
  // the test program.
  pid_t pid = fork();
  if (pid == 0) _exit(body() & 0xff);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code has 8 bits: -10 leaves as 246, and the cast to signed char makes it -10 again.
  // 1000 lies outside that range, so a crashed child cannot pass for a result.
  return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : 1000;
}

class LunTest : public ::testing::Test {
 protected:
  explicit LunTest(std::map<std::string, std::string> facts = {{"user_name", "alice"},
                                                               {"serial_number", "C02XYZ123ABC"},
                                                               {"mac_address", "3c52820a1bff"}})
      : root(With(std::move(facts))) {
    path = root.dir() + "/store/lun.db";
  }
  // Static because it runs before the members exist. emplace does not replace an entry, so times
  // given by a test win over these short ones.
  static std::map<std::string, std::string> With(std::map<std::string, std::string> m) {
    m.emplace("prefstore_busy_timeout_ms", "40");
    m.emplace("prefstore_busy_wait_ms", "10");
    return m;
  }
  std::string LogText() {
    return testing_support::ReadFile(lun::Logger::getInstance()->sink()->GetFilePath());
  }
  // Reads by the size protocol: the size query, then a buffer of that size.
  int Read(LUNLibStruct* ref, const char* key, std::string* value, bool decrypt = true) {
    uint32_t size = 0;
    int r = lun_getValueForKey(ref, kDomain, kSub, key, nullptr, &size, decrypt);
    if (r != 0) return r;
    // The 'x' filling means that the terminator has to come from the call, not from a buffer that
    // was zero already.
    std::vector<char> buf(size, 'x');
    char* p = buf.data();
    r = lun_getValueForKey(ref, kDomain, kSub, key, &p, &size, decrypt);
    // value is assigned only on success, so tests can check that a failed read left it alone.
    if (r == 0) *value = std::string(buf.data());
    return r;
  }

  testing_support::TempRoot root;
  std::string path;
};

TEST_F(LunTest, StoredPasswordIsEncryptedAndReadsBackExactly) {
  LUNLibStruct* ref = lun_createLibRef(path.c_str());
  ASSERT_NE(ref, nullptr);
  // Mixes a two-byte UTF-8 letter, a space, both kinds of quotes and a semicolon, which would show
  // damage from quoting or from a change of encoding.
  const std::string password = "s3cr\xc3\xa9t P\"a's;wd";
  ASSERT_EQ(lun_setValueForKey(ref, kDomain, kSub, "ProxyPassword", password.c_str()), 0);
  ASSERT_EQ(lun_setValueForKey(ref, kDomain, kSub, "ProxyUsername", "DOMAIN\\bob"), 0);
  ASSERT_EQ(lun_setValueForKey(ref, kDomain, kSub, "Empty", ""), 0);

  std::string file = testing_support::ReadFile(path);
  // Looks at the raw bytes of the file, where neither the password nor the user name may appear in
  // plain form.
  EXPECT_EQ(file.find("s3cr"), std::string::npos);
  EXPECT_EQ(file.find("bob"), std::string::npos);
  EXPECT_EQ(LogText().find("s3cr"), std::string::npos) << "values never reach the log";

  std::string value;
  EXPECT_EQ(Read(ref, "ProxyPassword", &value), 0);
  EXPECT_EQ(value, password);
  EXPECT_EQ(Read(ref, "ProxyUsername", &value), 0);
  EXPECT_EQ(value, "DOMAIN\\bob");
  EXPECT_EQ(Read(ref, "Empty", &value), 0);
  EXPECT_EQ(value, "");

  // Without decryption: the stored upper-case hexadecimal text.
  EXPECT_EQ(Read(ref, "ProxyPassword", &value, false), 0);
  // 32 hexadecimal digits are 16 bytes, so the cipher text consists of whole 16-byte blocks.
  EXPECT_EQ(value.size() % 32, 0u);
  EXPECT_EQ(value.find_first_not_of("0123456789ABCDEF"), std::string::npos) << value;
  // The same text is in the file, so a read without decryption returns what is stored.
  EXPECT_NE(file.find(value), std::string::npos);

  EXPECT_EQ(lun_freeLibRef(&ref), 0);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(lun_freeLibRef(&ref), 0);
}

TEST_F(LunTest, SizeProtocol) {
  LUNLibStruct* ref = lun_createLibRef(path.c_str());
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(lun_setValueForKey(ref, kDomain, kSub, "K", "hello"), 0);
  // "hello" needs 6 bytes. Sizes 6 and 9 succeed, and all bytes after the text become zero; 5 and
  // 1 fail with -4, report 6 and leave each '#' in place. The expected strings carry their length,
  // as a plain literal would end at its first NUL.
  struct Case {
    uint32_t size;
    int result;
    uint32_t sizeAfter;
    std::string buffer;
  } cases[] = {
      {6, 0, 6, std::string("hello\0", 6)},
      {9, 0, 9, std::string("hello\0\0\0\0", 9)},
      {5, -4, 6, "#####"},  // one byte short: nothing written
      {1, -4, 6, "#"},
  };
  for (const auto& c : cases) {
    std::string buf(c.size, '#');
    char* p = &buf[0];
    uint32_t size = c.size;
    EXPECT_EQ(lun_getValueForKey(ref, kDomain, kSub, "K", &p, &size, true), c.result) << c.size;
    EXPECT_EQ(size, c.sizeAfter) << c.size;
    EXPECT_EQ(buf, c.buffer) << c.size;
  }
  uint32_t size = 0;
  EXPECT_EQ(lun_getValueForKey(ref, kDomain, kSub, "K", nullptr, &size, true), 0);
  EXPECT_EQ(size, 6u);
  lun_freeLibRef(&ref);
}

TEST_F(LunTest, ArgumentsAndMissingRecords) {
  LUNLibStruct* ref = lun_createLibRef(path.c_str());
  ASSERT_NE(ref, nullptr);
  uint32_t size = 0;
  // One table serves both calls. The rows differ where the calls do: a missing record is -8 for a
  // read but no obstacle to a write, and a null size matters only to the read.
  struct Case {
    LUNLibStruct* ref;
    const char *d, *sd, *k;
    uint32_t* size;
    int get, set;
  } cases[] = {
      {ref, kDomain, kSub, "Never", &size, -8, 0},
      {ref, kDomain, kSub, "", &size, -3, -3},
      {ref, "", kSub, "K", &size, -3, -3},
      {ref, kDomain, "", "K", &size, -3, -3},
      {nullptr, kDomain, kSub, "K", &size, -3, -3},
      {ref, nullptr, kSub, "K", &size, -3, -3},
      {ref, kDomain, kSub, "K", nullptr, -3, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lun_getValueForKey(c.ref, c.d, c.sd, c.k, nullptr, c.size, true), c.get)
        << (c.k ? c.k : "null");
  }
  // Reads first: a set would create the record the read expects missing.
  for (const auto& c : cases) {
    EXPECT_EQ(lun_setValueForKey(c.ref, c.d, c.sd, c.k, "v"), c.set) << (c.k ? c.k : "null");
  }
  EXPECT_EQ(lun_setValueForKey(ref, kDomain, kSub, "K", nullptr), -3);
  // A null pointer to the ref is an error, unlike a pointer to a null ref, which counts as already
  // freed.
  EXPECT_EQ(lun_freeLibRef(nullptr), -3);
  lun_freeLibRef(&ref);
}

TEST_F(LunTest, ValueOfAnotherUserIsDeletedThenMissing) {
  std::string p = path;
  // The value is stored by a child as alice, so the parent has made no keys yet. 99 stands for a
  // ref that could not be created.
  ASSERT_EQ(InChild([&] {
              LUNLibStruct* ref = lun_createLibRef(p.c_str());
              return ref ? lun_setValueForKey(ref, kDomain, kSub, "ProxyPassword", "pw") : 99;
            }),
            0);
  root.Set("user_name", "mallory");
  // Each call forks a new child, which makes its keys from the facts as they are now.
  auto read = [&] {
    return InChild([&] {
      LUNLibStruct* ref = lun_createLibRef(p.c_str());
      std::string value;
      return ref ? Read(ref, "ProxyPassword", &value) : 99;
    });
  };
  // The first read finds a record that no key opens and deletes it, which is why the same read
  // then reports a missing record.
  EXPECT_EQ(read(), -10);
  EXPECT_EQ(read(), -8);
}

TEST_F(LunTest, WithoutKeyTwoAnUndecryptableValueIsKept) {
  std::string p = path;
  ASSERT_EQ(InChild([&] {
              LUNLibStruct* ref = lun_createLibRef(p.c_str());
              return ref ? lun_setValueForKey(ref, kDomain, kSub, "K", "pw") : 99;
            }),
            0);
  // Without a user name no key can be made at all (key 2 among them): the
  // value is not deleted.
  {
    // This second root hides the user name only within the block; after it the first facts hold
    // again.
    testing_support::TempRoot noUser({{"user_name", ""}});
    EXPECT_EQ(InChild([&] {
                LUNLibStruct* ref = lun_createLibRef(p.c_str());
                std::string value;
                return ref ? Read(ref, "K", &value) : 99;
              }),
              -1);
  }
  // With the name back, the value reads as before, which proves that the failed read in between
  // left the record in place. The child boils this down to 0 or 1 because it can only hand back a
  // number.
  EXPECT_EQ(InChild([&] {
              LUNLibStruct* ref = lun_createLibRef(p.c_str());
              std::string value;
              int r = ref ? Read(ref, "K", &value) : 99;
              return r == 0 && value == "pw" ? 0 : 1;
            }),
            0);
}

TEST_F(LunTest, GarbageThatPassesThePaddingIsNotAValue) {
  LUNLibStruct* ref = lun_createLibRef(path.c_str());
  ASSERT_NE(ref, nullptr);
  // A value whose padding checks out under key 1 but that is no text: what
  // a wrong key gives back about once in 256 reads.
  lun::CryptEngine engine(0, "");
  // Needs the ref created above, since that is what sets up the keys.
  ASSERT_TRUE(engine.init(0, lun::storeKeys().key1));
  std::string hex;
  // The bytes ff and fe never occur in UTF-8. Key 1 therefore decrypts them correctly, and only
  // the text check turns the result down.
  ASSERT_EQ(engine.encrypt("\xff\xfe\x80", hex), lun::kCryptOk);
  {
    // A session of its own writes the cipher text directly; going through lun_setValueForKey would
    // encrypt it a second time.
    lun::LudSession s;
    ASSERT_EQ(lun::lud_openSession(&s, path), lun::kLudOk);
    ASSERT_EQ(lun::lud_setValueWithFields(&s, kDomain, kSub, "K", hex), lun::kLudOk);
  }
  std::string value = "untouched";
  EXPECT_EQ(Read(ref, "K", &value), -10);
  // The size query already fails, so Read returns before it assigns anything.
  EXPECT_EQ(value, "untouched");
  lun_freeLibRef(&ref);
}

class LunNoSerialTest : public LunTest {
 protected:
  // Only the serial number differs from the default facts, and without it key 1 stays empty.
  LunNoSerialTest()
      : LunTest({{"user_name", "alice"}, {"serial_number", ""}, {"mac_address", "3c52820a1bff"}}) {}
};

TEST_F(LunNoSerialTest, WithoutKeyOneTheFallbackKeyIsUsed) {
  LUNLibStruct* ref = lun_createLibRef(path.c_str());
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(lun_setValueForKey(ref, kDomain, kSub, "K", "pw"), 0);
  std::string value;
  ASSERT_EQ(Read(ref, "K", &value), 0);
  EXPECT_EQ(value, "pw");
  std::string log = LogText();
  // The first message comes from the write and the second from the read: each side passes over key
  // 1 by itself and arrives at the same key 2.
  EXPECT_NE(log.find("PrimaryKey is empty, trying Fallback Key"), std::string::npos);
  EXPECT_NE(log.find("key1 is empty"), std::string::npos);
  lun_freeLibRef(&ref);
}

TEST_F(LunTest, DamagedStoreAtTheFirstWriteIsRecreated) {
  LUNLibStruct* ref = lun_createLibRef(path.c_str());
  ASSERT_NE(ref, nullptr);
  // The file is overwritten under the open session, so the damage shows only at the next access.
  // The write reports 0 because recreating the store and running the write again both happen
  // inside that one call.
  testing_support::WriteFile(path, std::string(8192, 'g'));
  EXPECT_EQ(lun_setValueForKey(ref, kDomain, kSub, "K", "pw"), 0);
  std::string value;
  EXPECT_EQ(Read(ref, "K", &value), 0);
  EXPECT_EQ(value, "pw");
  lun_freeLibRef(&ref);
}

TEST_F(LunTest, ABusyStoreFailsAndKeepsItsFile) {
  LUNLibStruct* ref = lun_createLibRef(path.c_str());
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(lun_setValueForKey(ref, kDomain, kSub, "K", "pw"), 0);
  {
    lun_testing::Locker locker(path);
    // Busy is not a state the interface recovers from, so the write and the read fail with -1 and
    // the file is neither deleted nor recreated.
    EXPECT_EQ(lun_setValueForKey(ref, kDomain, kSub, "K", "other"), -1);
    std::string value;
    EXPECT_EQ(Read(ref, "K", &value), -1);
    EXPECT_EQ(lun_createLibRef(path.c_str()), nullptr) << "a lock held at open";
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  std::string value;
  // The ref that failed under the lock is still usable and finds the value from before it.
  EXPECT_EQ(Read(ref, "K", &value), 0);
  EXPECT_EQ(value, "pw");
  lun_freeLibRef(&ref);
}

TEST_F(LunTest, DefaultPathIsInTheUsersApplicationSupport) {
  LUNLibStruct* ref = lun_createLibRef(nullptr);
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(lun_setValueForKey(ref, kDomain, kSub, "K", "pw"), 0);
  lun_freeLibRef(&ref);
  // The home folder is asked for only to find the file; the last check makes sure that it lies
  // below the temporary root, so the test stays out of the real user's data.
  std::string home = platform::OwnHomeFolder();
  struct stat st;
  EXPECT_EQ(stat((home + "/Library/Application Support/Zentu/Tesk/lun.db").c_str(), &st), 0);
  EXPECT_EQ(home.compare(0, root.root().size(), root.root()), 0) << "below the private root";
}

}  // namespace
