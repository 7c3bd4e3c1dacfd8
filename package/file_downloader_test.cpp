/*
 * Hands engine events to intercept() directly, with no download running, and reads the outcome
 * from its return value, the getters and the log lines kept by the fixture's recorder. The tests
 * cover segment checks against a validator, the state and error fields set by error and progress
 * events, and the engine library's shared reference count. That count belongs to the process, not
 * to a downloader, so a downloader left alive by one test would upset the next.
 */
#include "package/file_downloader.h"

#include <gtest/gtest.h>

#include <string>

#include "package/pdm_logger.h"
#include "package/validator.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"

namespace {

class FileDownloaderUnitTest : public testing::Test {
 protected:
  // PDMLogger is a process-wide singleton that is given the address of this fixture's recorder.
  // The destructor detaches it before the member is destroyed, so later logging cannot reach a
  // dead object.
  FileDownloaderUnitTest() { PDMLogger::getInstance().setLogger(&log, "Bootstrapper"); }
  ~FileDownloaderUnitTest() override { PDMLogger::getInstance().setLogger(nullptr, ""); }

  testing_support::TempRoot root;
  testing_support::RecordingLogger log;
};

TEST_F(FileDownloaderUnitTest, SegmentsAreCheckedAgainstTheValidator) {
  // Five segments of 1 KiB; the fourth one arrives changed.
  std::string data;
  // The low byte of i * 7 repeats after 256 steps, so the five segments have equal content and the
  // expected results differ only through the changed byte.
  for (int i = 0; i < 5 * 1024; ++i) data.push_back(static_cast<char>(i * 7));
  testing_support::WriteFile(root.dir() + "/a.bin", data);
  MD5Validator v;
  // The digests are written to XML by one validator and read back by another, so the check below
  // uses what survives the file format.
  ASSERT_TRUE(v.buildFromDataFile(root.dir() + "/a.bin", root.dir() + "/v.xml", 1024));
  MD5Validator loaded;
  ASSERT_TRUE(loaded.initFromXml(root.dir() + "/v.xml"));

  FileDownloader fd;
  // The default is 2 MiB. Setting a validator lowers it to the validator's 1024, since a segment
  // can be checked only if the engine cuts the file where the digests were taken.
  EXPECT_EQ(fd.getPreferences().segmentSize, 0x200000u);
  EXPECT_EQ(fd.setValidator(nullptr), nullptr);
  EXPECT_EQ(fd.setValidator(&loaded), nullptr);
  EXPECT_EQ(fd.getPreferences().segmentSize, 1024u);
  // Null here means the validator was already the current one; two lines up it meant there was
  // none before. The return value alone does not tell these apart.
  EXPECT_EQ(fd.setValidator(&loaded), nullptr);

  struct Case {
    uint32_t index;
    bool corrupt;
    int result;
  } cases[] = {{0, false, 0}, {3, false, 0}, {3, true, -5}, {4, false, 0}};
  for (const Case& c : cases) {
    std::string seg = data.substr(c.index * 1024, 1024);
    // Flipping one bit of byte 10 is enough to change the digest, so segment 3 turns from 0 to -5.
    if (c.corrupt) seg[10] ^= 1;
    FETSegmentRecord r{1024, c.index, reinterpret_cast<uint8_t*>(seg.data())};
    EXPECT_EQ(fd.intercept(FET_EVENT_SEGMENT_RECEIVED, &r, sizeof r), c.result) << c.index;
  }
  // Three of the four segments passed without a line, so the log holds the rejection alone.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].message, "Segment 3 of size 1024 is Invalid");
  EXPECT_EQ(log.lines[0].module, "PDMWorkflowManager");
  EXPECT_EQ(log.lines[0].level, 50);

  // Without a validator every segment passes; no data is refused outright.
  EXPECT_EQ(fd.setValidator(nullptr), &loaded);
  // The same index that was refused above now passes with 1024 wrong bytes, because no validator
  // is set.
  std::string junk(1024, 'x');
  FETSegmentRecord r{1024, 3, reinterpret_cast<uint8_t*>(junk.data())};
  EXPECT_EQ(fd.intercept(FET_EVENT_SEGMENT_RECEIVED, &r, sizeof r), 0);
  EXPECT_EQ(fd.intercept(FET_EVENT_SEGMENT_RECEIVED, nullptr, sizeof r), -7);
  EXPECT_EQ(fd.intercept(FET_EVENT_SEGMENT_RECEIVED, &r, 0), -7);
}

TEST_F(FileDownloaderUnitTest, EngineEventsSetTheState) {
  // A row carries both an error and a status, but only the one matching its event is passed on.
  struct Case {
    const char* what;
    int event;
    FETErrorInfo error;
    FETDownloadStatus status;
    int32_t state;
    std::string message;
  } cases[] = {
      {"retryable error", FET_EVENT_ERROR, {-45, 28, "", 0, 1, 0}, {}, FDS_RetryableError,
       "A user retryable error has occured while downloading the file. errotType = -45 extendedErrorCode = 28"},
      {"fatal error", FET_EVENT_ERROR, {-20, 13, "", 0, 0, 0}, {}, FDS_FatalError,
       "Fatal error has occured. errotType = -20 extendedErrorCode = 13"},
      {"progress", FET_EVENT_PROGRESS, {}, {500, 0, FET_STATE_RUNNING}, FDS_Idle, ""},
      {"completion", FET_EVENT_PROGRESS, {}, {1000, 0, FET_STATE_COMPLETE}, FDS_Complete, ""},
  };
  for (const Case& c : cases) {
    log.lines.clear();
    // A new downloader for each row keeps a state such as FDS_Complete from leaking into the next
    // one.
    FileDownloader fd;
    FETErrorInfo e = c.error;
    FETDownloadStatus s = c.status;
    void* data = c.event == FET_EVENT_ERROR ? static_cast<void*>(&e) : static_cast<void*>(&s);
    // The return value is 0 even for a fatal error; the failure is reported through the state and
    // the error fields.
    EXPECT_EQ(fd.intercept(c.event, data, 16), 0) << c.what;
    EXPECT_EQ(fd.getState(), c.state) << c.what;
    if (c.event == FET_EVENT_ERROR) {
      EXPECT_EQ(fd.getErrorType(), c.error.errorType) << c.what;
      EXPECT_EQ(fd.getExtendedErrorCode(), c.error.extendedErrorCode) << c.what;
      EXPECT_EQ(fd.isRetryable(), c.error.isRetryable != 0) << c.what;
      ASSERT_EQ(log.lines.size(), 1u) << c.what;
      EXPECT_EQ(log.lines[0].message, c.message) << c.what;
    }
    // Nothing was prepared: no percent, and release has nothing to do.
    EXPECT_EQ(fd.getPercent(), 0.0f) << c.what;
    if (c.state == FDS_Idle) {
      EXPECT_FALSE(fd.release()) << c.what;
    }
  }
}

TEST_F(FileDownloaderUnitTest, DownloadersShareOneLibraryReference) {
  EXPECT_EQ(FileDownloader::libraryReferences(), 0);
  {
    FileDownloader a;
    EXPECT_EQ(FileDownloader::libraryReferences(), 0);
    ASSERT_TRUE(a.configure("http://127.0.0.1:9/a", root.dir(), "a"));
    // Configuring again replaces the URL but takes no second reference, so the count stays at 1.
    ASSERT_TRUE(a.configure("http://127.0.0.1:9/b", root.dir(), "b"));
    EXPECT_EQ(a.getUrl(), "http://127.0.0.1:9/b");
    EXPECT_EQ(FileDownloader::libraryReferences(), 1);
    {
      // The second downloader raises the count to 2, and its destructor at the end of the scope
      // brings it back to 1.
      FileDownloader b;
      ASSERT_TRUE(b.configure("http://127.0.0.1:9/c", root.dir(), "c"));
      EXPECT_EQ(FileDownloader::libraryReferences(), 2);
    }
    EXPECT_EQ(FileDownloader::libraryReferences(), 1);
  }
  EXPECT_EQ(FileDownloader::libraryReferences(), 0);
  // Started again after the last one went.
  FileDownloader c;
  ASSERT_TRUE(c.configure("http://127.0.0.1:9/d", root.dir(), "d"));
  EXPECT_EQ(FileDownloader::libraryReferences(), 1);
  // Without a preparation there is nothing to start.
  EXPECT_FALSE(c.start());
  EXPECT_FALSE(c.release());
}

}  // namespace
