/*
 * Runs the file layer against real files below a temporary root and compares what is on disk with
 * what the calls report. Each fixture test gets its own folder, builds a situation there with
 * plain system calls or WriteFile, runs the helper, then inspects the result with stat, lstat or
 * ReadFile. The link tests plant a link to a file or folder outside the working folder and read
 * the target back afterwards, so a helper that followed the link would be caught. Two tests take
 * extra steps only when run as root.
 */
#include "download/download_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "download/engine_test_support.h"
#include "testing/temp_root.h"

namespace {

using download_testing::EngineLines;
using testing_support::ReadFile;
using testing_support::WriteFile;

class DownloadFileTest : public ::testing::Test {
 protected:
  // The wait between attempts drops to 1 ms, since the failing opens below would otherwise sleep
  // for the default 500 ms. The root must stay declared before dir, which is initialised from it.
  testing_support::TempRoot root{{"download.file_retry_ms", "1"}};
  std::string dir = root.Path("/tmp");
  std::string Path(const std::string& name) { return dir + "/" + name; }
};

TEST_F(DownloadFileTest, OffsetsAndReadsPastTheEnd) {
  std::string path = Path("a.kordownload");
  int err = 0;
  ASSERT_TRUE(createFile(path.c_str(), err));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  DownloadFile f;
  ASSERT_TRUE(f.open(path));
  char* data = nullptr;
  // Starts at 99 so that the 0 expected below can only come from the call.
  uint64_t length = 99;
  ASSERT_TRUE(f.readToEnd(data, length, 0));  // empty file: a lone NUL
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(data[0], '\0');
  delete[] data;

  ASSERT_TRUE(f.writeAt(10, "abc", 3));  // past the end: the file grows
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  // Sixteen bytes are asked of a 13-byte file: 10 zeros from the gap, then abc, then 3 zeros past
  // the end. The buffer was filled with x, so each zero has to be delivered by readAt.
  ASSERT_TRUE(f.readAt(0, buf, sizeof buf));
  EXPECT_EQ(std::string(buf, 16), std::string(10, '\0') + "abc" + std::string(3, '\0'));
  std::memset(buf, 'x', sizeof buf);
  ASSERT_TRUE(f.readAt(100, buf, 4));  // wholly beyond the end
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));

  // From offset 11 of 13 bytes two remain, and the string comparison below relies on the NUL that
  // follows them.
  ASSERT_TRUE(f.readToEnd(data, length, 11));
  EXPECT_EQ(length, 2u);
  EXPECT_STREQ(data, "bc");
  delete[] data;
  // Still 10 + 3 bytes, so the reads beyond the end did not grow the file.
  EXPECT_EQ(ReadFile(path).size(), 13u);

  // After close the object refuses both directions instead of opening its path again.
  EXPECT_TRUE(f.close());
  EXPECT_FALSE(f.writeAt(0, "z", 1));
  EXPECT_FALSE(f.readAt(0, buf, 1));
  DownloadError e;
  f.getLastError(e);
  EXPECT_EQ(e.message, "Failed to write the segment in the file which is to be downloaded");
}

// The expected code is the no-room one although the only trouble is a missing path, so a caller
// cannot take it as proof of a full disk.
TEST_F(DownloadFileTest, OpenOfAMissingFileRetriesOnceAndReportsNoRoom) {
  EngineLines log;
  DownloadFile f;
  std::string path = Path("missing");
  EXPECT_FALSE(f.open(path));
  DownloadError e;
  f.getLastError(e);
  EXPECT_EQ(e.kind, kErrFileSystem);
  EXPECT_EQ(e.code, kFileErrorNoRoom);
  EXPECT_TRUE(log.Has("50 File handle for " + path + " couldn't be initialised. Retrying now."));
  EXPECT_TRUE(log.Has("50 Retry count: 2 reached, but File handle for " + path +
                      " couldn't be initialised."));
}

TEST_F(DownloadFileTest, LinksArePlacedAsideNotFollowed) {
  std::string victim = root.Path("/victim");
  WriteFile(victim, "precious");
  std::string temp = Path("t.kordownload");
  ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);

  DownloadFile f;
  EXPECT_FALSE(f.open(temp));
  int err = 0;
  EXPECT_FALSE(extendFile(temp.c_str(), err, 4096));
  // Starts true so that the false below has to be set by the call.
  bool reused = true;
  ASSERT_TRUE(openOrCreateOwnFile(temp.c_str(), err, reused));
  EXPECT_FALSE(reused);
  struct stat st;
  // lstat looks at the entry itself; stat would follow a link that had been left in place and
  // report the victim as a regular file.
  ASSERT_EQ(lstat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(ReadFile(victim), "precious");

  // createFile replaces a link too.
  std::string other = Path("o.kord");
  ASSERT_EQ(symlink(victim.c_str(), other.c_str()), 0);
  ASSERT_TRUE(createFile(other.c_str(), err));
  ASSERT_EQ(lstat(other.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(victim), "precious");
}

TEST_F(DownloadFileTest, OurOwnTemporaryFileIsReused) {
  std::string temp = Path("t.kordownload");
  int err = 0;
  ASSERT_TRUE(createFile(temp.c_str(), err));
  {
    // The inner scope destroys this object before the path is opened and extended again, so the
    // later checks see what a finished run leaves behind.
    DownloadFile f;
    ASSERT_TRUE(f.open(temp));
    ASSERT_TRUE(f.writeAt(0, "partial", 7));
  }
  bool reused = false;
  ASSERT_TRUE(openOrCreateOwnFile(temp.c_str(), err, reused));
  EXPECT_TRUE(reused);
  EXPECT_EQ(ReadFile(temp), "partial");
  // Growing from 7 to 1000 bytes must keep the partial data, because a resumed download builds on
  // it.
  ASSERT_TRUE(extendFile(temp.c_str(), err, 1000));
  EXPECT_EQ(ReadFile(temp).substr(0, 7), "partial");
  EXPECT_EQ(ReadFile(temp).size(), 1000u);

  // The skip comes only here, so the checks above also run for ordinary users; giving a file away
  // needs root.
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chown(temp.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  DownloadFile f;
  // Root could open this file regardless of its mode, so the refusal shows that ownership itself
  // is checked.
  EXPECT_FALSE(f.open(temp));
  ASSERT_TRUE(openOrCreateOwnFile(temp.c_str(), err, reused));
  EXPECT_FALSE(reused);
  struct stat st;
  ASSERT_EQ(stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(DownloadFileTest, RenameNeverReplaces) {
  std::string a = Path("a"), b = Path("b");
  WriteFile(a, "new");
  WriteFile(b, "old");
  int err = 0;
  // The destination is the first argument, so this tries to move a onto the existing b.
  EXPECT_FALSE(renameFile(b.c_str(), a.c_str(), err));
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(ReadFile(b), "old");
  ASSERT_TRUE(deleteFile(b.c_str(), err));
  EXPECT_TRUE(renameFile(b.c_str(), a.c_str(), err));
  EXPECT_EQ(ReadFile(b), "new");
  EXPECT_FALSE(doesFileExist(a.c_str()));
  EXPECT_FALSE(renameFile(nullptr, a.c_str(), err));
}

TEST_F(DownloadFileTest, DeleteFile) {
  int err = 0;
  EXPECT_FALSE(deleteFile(nullptr, err));
  EXPECT_EQ(err, -80);
  EXPECT_TRUE(deleteFile(Path("none").c_str(), err));
  std::string f = Path("f");
  WriteFile(f, "x");
  EXPECT_TRUE(deleteFile(f.c_str(), err));
  EXPECT_FALSE(doesFileExist(f.c_str()));
  std::string dangling = Path("dangling");
  ASSERT_EQ(symlink("/nonexistent/target", dangling.c_str()), 0);
  EXPECT_TRUE(deleteFile(dangling.c_str(), err));
  struct stat st;
  // stat would fail for a dangling link even if it were still there, so only lstat can prove the
  // removal.
  EXPECT_NE(lstat(dangling.c_str(), &st), 0);
}

TEST_F(DownloadFileTest, Folders) {
  std::string nested = Path("x/y/z");
  int err = 0;
  ASSERT_TRUE(createDirectory(nested.c_str(), err));
  EXPECT_TRUE(doesDirectoryExist(nested.c_str()));
  std::string outside = root.Path("/outside");
  WriteFile(outside + "/keep", "k");
  // The link leads out of the tree being removed; a removal that descended through it would delete
  // keep.
  ASSERT_EQ(symlink(outside.c_str(), (nested + "/link").c_str()), 0);
  WriteFile(nested + "/file", "f");
  EXPECT_TRUE(removeDirectory(Path("x").c_str(), err));
  EXPECT_FALSE(doesDirectoryExist(Path("x").c_str()));
  EXPECT_EQ(ReadFile(outside + "/keep"), "k");
}

TEST_F(DownloadFileTest, SpaceAndQuota) {
  EXPECT_TRUE(hasEnoughSpace(dir.c_str(), 0));
  EXPECT_TRUE(hasEnoughSpace(dir.c_str(), 4096));
  EXPECT_FALSE(hasEnoughSpace(dir.c_str(), UINT64_MAX));
  // Even a need of 0 bytes is refused when the path does not exist.
  EXPECT_FALSE(hasEnoughSpace(Path("missing/file").c_str(), 0));
  EXPECT_EQ(classifyFileException(dir, 0), static_cast<uint32_t>(kFileErrorOther));
  EXPECT_EQ(classifyFileException(dir, UINT64_MAX), static_cast<uint32_t>(kFileErrorNoRoom));
  if (geteuid() == 0) {
    uint64_t available = 77;
    EXPECT_EQ(util_GetQuotaSize(dir, available), 0);
    EXPECT_EQ(available, 77u);  // root: no quota applies, nothing asked
  }
}

TEST_F(DownloadFileTest, WriteWholeFile) {
  std::string p = Path("whole");
  WriteFile(p, "previous contents");
  // The explicit length keeps both NULs; built from the literal alone the string would stop after
  // one byte. At 4 bytes it is also shorter than the 17 it replaces, so leftovers would show.
  std::string data("a\0b\0", 4);
  EXPECT_TRUE(writeDataToFile(p, data));
  EXPECT_EQ(ReadFile(p), data);
  EXPECT_FALSE(writeDataToFile("", data));
  EXPECT_FALSE(writeDataToFile(Path("no/such/folder/f"), data));
  // Counted after the two failed writes as well, so neither they nor the successful one may leave
  // an extra entry.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);  // no temporary left behind
}

TEST(DownloadFileTextTest, Decimal) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"", true, 0},       {"0", true, 0},     {"123", true, 123},
      {"12a", false, 0},   {" 1", false, 0},   {"-1", false, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", true, 0},  // modulo 2^64
  };
  for (const auto& c : cases) {
    // Starts at 55, which no case expects, so a rejected text is seen to set the value to 0 and
    // not to leave it alone.
    uint64_t v = 55;
    EXPECT_EQ(parseDecimalU64(c.text.data(), static_cast<uint32_t>(c.text.size()), v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  std::string s;
  u64ToString(UINT64_MAX, s);
  EXPECT_EQ(s, "18446744073709551615");
  u64ToString(0, s);
  EXPECT_EQ(s, "0");
}

}  // namespace
