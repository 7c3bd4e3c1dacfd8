/*
 * Checks when a stored download is resumed and when it starts afresh, using real files in a
 * temporary folder. One sample run serves as the reference: tests store it, change a single
 * property or damage the file, and look at the result, the log and what is left on disk. The
 * remaining tests follow the temporary file through creation, reuse, replacement of a link and
 * final failure. Expected log lines begin with a level number: 10 for trace, 40 for warnings and
 * 50 for errors.
 */
#include "download/resume_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "download/engine_test_support.h"
#include "testing/temp_root.h"

namespace {

using download_testing::EngineLines;
using testing_support::ReadFile;
using testing_support::WriteFile;

// 5 MiB in segments of 2 MiB: two full ones and a last one of 1 MiB, so the size is deliberately
// not a multiple of the segment size.
ResumeParameters ThisRun() {
  ResumeParameters r;
  r.etag = "\"e1\"";
  r.serverPath = "https://h/f.dmg";
  r.fileSize = 5 * 1048576;
  r.segmentSize = 2097152;
  r.bytesToDownload = 5 * 1048576;
  r.startAddress = 0;
  return r;
}

TEST(ResumeHeadersTest, EveryKeyMustMatch) {
  EngineLines log;
  const auto stored = buildResumeHeaders(ThisRun());
  EXPECT_EQ(stored.size(), 6u);
  EXPECT_TRUE(compareResumeHeaders(stored, ThisRun()));
  struct Case {
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*change)(ResumeParameters&);
    const char* line;
  } cases[] = {
      {[](ResumeParameters& r) { r.etag = "\"e2\""; },
       "10 Either ETAG value or server URL is changed from the last download. Hence download will resume from start again"},
      {[](ResumeParameters& r) { r.serverPath += "?x"; },
       "10 Either ETAG value or server URL is changed from the last download. Hence download will resume from start again"},
      {[](ResumeParameters& r) { r.fileSize += 1; }, "10 File size has changed. Restarting the download"},
      {[](ResumeParameters& r) { r.segmentSize = 65536; }, "10 segment size has changed. Restarting the download"},
      {[](ResumeParameters& r) { r.bytesToDownload -= 1; },
       "10 NoOfBytesToDownload has changed. Restarting the download"},
      {[](ResumeParameters& r) { r.startAddress = 1; },
       "10 start address of downloading has changed now. Restarting the download"},
  };
  for (const auto& c : cases) {
    ResumeParameters r = ThisRun();
    c.change(r);
    // Cleared for each case so that the exact comparison below proves a single line was logged,
    // meaning that the check stops at the first difference.
    log.lines.clear();
    EXPECT_FALSE(compareResumeHeaders(stored, r)) << c.line;
    EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
  }
  // No ETag then and now still matches; a stored number with a letter reads as 0.
  ResumeParameters none = ThisRun();
  none.etag.clear();
  EXPECT_TRUE(compareResumeHeaders(buildResumeHeaders(none), none));
  auto odd = stored;
  odd["DOWNLOAD_START_ADDRESS"] = "0x";
  // The letter goes unnoticed here because this run's start address is 0 as well.
  EXPECT_TRUE(compareResumeHeaders(odd, ThisRun()));
  odd.erase("FILE_SIZE");
  // A missing size also reads as 0, but this run expects 5242880, so it is refused.
  EXPECT_FALSE(compareResumeHeaders(odd, ThisRun()));
}

class ResumeFileTest : public ::testing::Test {
 protected:
  // Declared first, since both paths below are built from it.
  testing_support::TempRoot root{{"download.file_retry_ms", "1"}};
  std::string temp = root.Path("/tmp/f.dmg.kordownload");
  std::string kordPath = temp + ".kord";
};

TEST_F(ResumeFileTest, AMatchingResumeFileIsKeptOpen) {
  {
    KORDFileManager writer;
    startResumeFile(writer, kordPath, ThisRun());
    // Record 1 fills bytes 39 to 59, so it leaves the headers at 81 intact.
    EXPECT_TRUE(writer.writeSegmentRecord(1, 2097152));
  }
  // Header block after 5 MiB / 2 MiB + 1 = 3 slots.
  EXPECT_EQ(ReadFile(kordPath).substr(18 + 21 * 3, 9), "<headers>");
  KORDFileManager kord;
  ASSERT_TRUE(checkResumeFile(kord, kordPath, ThisRun()));
  EXPECT_TRUE(kord.isOpen());
  uint32_t done = 0;
  // Reading the record through the same manager shows that the file left open is usable, not
  // merely flagged as open.
  EXPECT_TRUE(kord.readSegmentRecord(1, 2097152, done));
  EXPECT_EQ(done, 2097152u);
}

// The cases fail one step later each time: no magic, then a block without its closing tag, then a
// well-formed block that lacks the stored values. Whatever the step, the file has to be closed and
// gone.
TEST_F(ResumeFileTest, AnythingElseIsDeleted) {
  struct Case {
    std::string contents;
    const char* line;
  } cases[] = {
      {"", "40 kord file is not valid. And download should begin from beginning."},
      {"Zentu_Download_001\n<headers>@START@ETAG{|}x@END@", "40 Failed to get the headers from the kord file."},
      {"Zentu_Download_001\n<headers></headers>",
       "40 Headers are invalid in KORD file. The download would resume from start now."},
  };
  for (const auto& c : cases) {
    // A new log for each case, so a line from an earlier one cannot satisfy the check.
    EngineLines log;
    WriteFile(kordPath, c.contents);
    KORDFileManager kord;
    EXPECT_FALSE(checkResumeFile(kord, kordPath, ThisRun())) << c.line;
    EXPECT_TRUE(log.Has(c.line)) << c.line;
    EXPECT_FALSE(kord.isOpen());
    EXPECT_FALSE(doesFileExist(kordPath.c_str()));
  }
  // A different ETag: deleted too.
  KORDFileManager writer;
  // A complete, valid file this time, so the changed ETag is the only reason to refuse it.
  startResumeFile(writer, kordPath, ThisRun());
  writer.close();
  ResumeParameters changed = ThisRun();
  changed.etag = "\"new\"";
  KORDFileManager kord;
  EXPECT_FALSE(checkResumeFile(kord, kordPath, changed));
  EXPECT_FALSE(doesFileExist(kordPath.c_str()));
  // Missing altogether.
  EngineLines log;
  // The refused check above left kord closed, so this call really tries to open the path and fails
  // because the file is gone.
  EXPECT_FALSE(checkResumeFile(kord, kordPath, ThisRun()));
  EXPECT_TRUE(log.Has("40 failed to init kord file in write mode."));
}

TEST_F(ResumeFileTest, TemporaryFileIsMadeOrReused) {
  FETErrorInfo error;
  bool created = false;
  ASSERT_TRUE(prepareTemporaryFile(temp, 5000, error, created));
  EXPECT_TRUE(created);
  // Extending fills the file with zeros up to the requested size.
  EXPECT_EQ(ReadFile(temp), std::string(5000, '\0'));
  struct stat st;
  ASSERT_EQ(stat(temp.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    DownloadFile f;
    ASSERT_TRUE(f.open(temp));
    ASSERT_TRUE(f.writeAt(0, "kept", 4));
  }
  // A larger size on purpose: the file must grow from 5000 to 8000 bytes without losing what was
  // written at its start.
  ASSERT_TRUE(prepareTemporaryFile(temp, 8000, error, created));
  EXPECT_FALSE(created);
  EXPECT_EQ(ReadFile(temp).substr(0, 4), "kept");
  EXPECT_EQ(ReadFile(temp).size(), 8000u);

  // A link in its place is removed, never written through.
  std::string victim = root.Path("/victim");
  WriteFile(victim, "precious");
  ASSERT_EQ(unlink(temp.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
  ASSERT_TRUE(prepareTemporaryFile(temp, 100, error, created));
  // A link does not count as a file to reuse, so a new one is reported.
  EXPECT_TRUE(created);
  EXPECT_EQ(ReadFile(victim), "precious");
  // lstat looks at the path itself, whereas stat would follow a link and report a regular file
  // even if the link were still there.
  ASSERT_EQ(lstat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ResumeFileTest, CreationAndExtensionGiveUp) {
  EngineLines log;
  FETErrorInfo error;
  bool created = false;
  std::string nowhere = root.Path("/tmp/no/such/folder/f.kordownload");
  // The parent folder does not exist, so each of the three attempts fails the same way and ENOENT
  // is what remains for the error.
  EXPECT_FALSE(prepareTemporaryFile(nowhere, 10, error, created));
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_TRUE(log.Has("40 Failed to create a file on local disk at " + nowhere +
                        ". Try count: " + std::to_string(attempt) + "."));
  EXPECT_TRUE(log.Has("50 failed to create a file on local disk at " + nowhere + "."));
  EXPECT_EQ(error.errorType, ERROR_FILE_HANDLING);
  EXPECT_EQ(error.extendedErrorCode, ENOENT);

  // No volume holds this many bytes: four attempts, then no room, file gone.
  const uint64_t huge = 1ull << 63;
  // 2^63 is one more than a signed 64-bit file offset can express. Creating the file works, so
  // this reaches the second stage, and the same error object now has to hold the new failure in
  // place of ENOENT.
  EXPECT_FALSE(prepareTemporaryFile(temp, huge, error, created));
  EXPECT_TRUE(log.Has("50 failed to extend the file size of " + temp + " upto " +
                      std::to_string(huge) + "."));
  EXPECT_EQ(error.errorType, ERROR_OUTPUT_DISK_FULL);
  EXPECT_EQ(error.extendedErrorCode, kFileErrorNoRoom);
  // The file was made before the extension failed, so its absence shows that the cleanup ran.
  EXPECT_FALSE(doesFileExist(temp.c_str()));
}

}  // namespace
