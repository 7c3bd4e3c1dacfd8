/*
 * Checks the shared state of one download without fetching anything: the error queue and the
 * action it yields, the activity figures per worker, the callback chain, and the file work that
 * ends a run. Each test gets a fresh DownloadGlobalData from the fixture and plays the part of the
 * workers by pushing errors and marking activity itself. The file tests call Init first, because
 * they then take the temporary and target paths from the preferences.
 */
#include "download/download_global_data.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "download/download_test_fixture.h"
#include "testing/gzip.h"
#include "testing/temp_root.h"

namespace {

using testing_support::Gzip;
using testing_support::ReadFile;
using testing_support::WriteFile;

DownloadError Error(int32_t kind, int32_t code = 0) {
  DownloadError e;
  e.kind = kind;
  e.code = code;
  return e;
}

// Gives the same result on every call and counts the calls, which shows how far a chain ran.
class Counter : public IFetIntercept {
 public:
  explicit Counter(int result) : result_(result) {}
  int intercept(int, void*, int) override {
    ++calls;
    return result_;
  }
  int calls = 0;

 private:
  int result_;
};

class DownloadGlobalDataTest : public ::testing::Test {
 protected:
  // A failed ASSERT in a helper leaves only the helper, so the calling test would go on with data
  // not initialized. Nothing is fetched from the address; init just needs a URL.
  void Init(const std::string& folder) {
    FETInputStruct in;
    in.serverfullpath = "http://127.0.0.1:1/f.bin";
    in.targetFolder = folder;
    in.targetFileName = "f.bin";
    ASSERT_TRUE(data.init(in));
  }
  download_testing::EngineLines lines;
  // root comes before dir, which is built from it, and before data, so that it outlives data when
  // the members are destroyed in reverse order.
  testing_support::TempRoot root{{"download.file_retry_ms", "1"}};
  std::string dir = root.Path("/tmp/out");
  DownloadGlobalData data;
};

TEST_F(DownloadGlobalDataTest, ErrorsAreTakenLowestKindFirst) {
  // Pushed in the opposite order to the one expected back, so arrival order alone would fail the
  // test. A call to takeErrors handles one kind and leaves the other queued.
  data.pushError(Error(kErrIntermittent, 503));
  data.pushError(Error(kErrConnection, -4));
  FETErrorInfo info;
  int32_t kind = -1;
  EXPECT_EQ(data.takeErrors(info, kind), ACTION_RETRY);
  EXPECT_EQ(kind, kErrConnection);
  EXPECT_EQ(info.extendedErrorCode, -4);
  EXPECT_EQ(data.takeErrors(info, kind), ACTION_RETRY);
  EXPECT_EQ(kind, kErrIntermittent);
  EXPECT_EQ(data.takeErrors(info, kind), ACTION_NONE);
}

TEST_F(DownloadGlobalDataTest, EveryRecordOfAKindCountsTowardsItsLimit) {
  // Twelve retries of a transient kind; three at once count three.
  FETErrorInfo info;
  int32_t kind = 0;
  for (int i = 0; i < 3; ++i) data.pushError(Error(kErrIntermittent, 503));
  EXPECT_EQ(data.takeErrors(info, kind), ACTION_RETRY);
  // The count lives on between calls: 3 and then 9 make 12, still within the limit, and the single
  // record after that is the thirteenth.
  for (int i = 0; i < 9; ++i) data.pushError(Error(kErrIntermittent, 503));
  EXPECT_EQ(data.takeErrors(info, kind), ACTION_RETRY);
  data.pushError(Error(kErrIntermittent, 503));
  EXPECT_EQ(data.takeErrors(info, kind), ACTION_USER_RETRYABLE);

  // A fatal record ends the loop; the rest of its list goes with it.
  data.pushError(Error(kErrNotFound, 404));
  data.pushError(Error(kErrNotFound, 404));
  EXPECT_EQ(data.takeErrors(info, kind), ACTION_FATAL);
  EXPECT_EQ(info.errorType, ERROR_HTTP_INVALID_URL);
  EXPECT_EQ(data.takeErrors(info, kind), ACTION_NONE);

  // Nothing to do is passed over.
  data.pushError(Error(kErrNone));
  EXPECT_EQ(data.takeErrors(info, kind), ACTION_NONE);
  data.pushError(Error(kErrTimeout));
  data.eraseErrors(kErrTimeout);
  EXPECT_TRUE(data.queuedErrors().empty());
}

TEST_F(DownloadGlobalDataTest, ProgressForgetsIntermittentErrorsUnlessSingleStream) {
  data.resetJobActivity(2);
  FETErrorInfo info;
  int32_t kind = 0;
  for (bool single : {false, true}) {
    SCOPED_TRACE(single);
    data.singleStreamRequested = single;
    data.resetErrorCounts();
    for (int i = 0; i < 12; ++i) data.pushError(Error(kErrTimeout));
    EXPECT_EQ(data.takeErrors(info, kind), ACTION_RETRY);
    // Adding bytes clears the count of 12 in the first pass, so the next timeout counts as 1 and
    // is retried. With a single stream the count stays, and the same timeout is the thirteenth.
    data.addSerializedBytes(1, 1000);
    data.pushError(Error(kErrTimeout));
    EXPECT_EQ(data.takeErrors(info, kind), single ? ACTION_USER_RETRYABLE : ACTION_RETRY);
  }
  EXPECT_EQ(data.jobActivity().at(1).bytesSerialized, 2000u);
  EXPECT_EQ(data.jobActivity().at(0).bytesSerialized, 0u);
  data.addSerializedBytes(7, 5);  // no entry: nothing is added
  EXPECT_EQ(data.jobActivity().size(), 2u);
}

TEST_F(DownloadGlobalDataTest, JobActivityMarks) {
  data.resetJobActivity(1);
  data.markJobStarted(0);
  // Held across the calls below, so it has to show the live entry rather than a copy of it.
  const JobActivity& a = data.jobActivity().at(0);
  EXPECT_NE(a.startTime, 0u);
  EXPECT_EQ(a.lastActivityTime, 0u);
  EXPECT_EQ(a.active, 1);
  data.markJobActivity(0);
  EXPECT_NE(a.lastActivityTime, 0u);
  data.markJobEnded(0);
  EXPECT_EQ(a.active, 0);
  EXPECT_NE(a.endTime, 0u);
}

TEST_F(DownloadGlobalDataTest, CallbacksRunInOrderUntilOneEndsTheChain) {
  Counter a(3), b(kFetInterceptStopChain), c(9);
  EXPECT_EQ(data.notifyIntercepts(FET_EVENT_PROGRESS, nullptr, 0), 0);
  ASSERT_TRUE(data.addFETIntercept(FET_EVENT_PROGRESS, &a));
  ASSERT_TRUE(data.addFETIntercept(FET_EVENT_PROGRESS, &a));  // twice: called twice
  // A result other than 0 does not end the chain by itself: after the first 3 the second call
  // still happens.
  EXPECT_EQ(data.notifyIntercepts(FET_EVENT_PROGRESS, nullptr, 0), 3);
  EXPECT_EQ(a.calls, 2);
  ASSERT_TRUE(data.addFETIntercept(FET_EVENT_PROGRESS, &b));
  ASSERT_TRUE(data.addFETIntercept(FET_EVENT_PROGRESS, &c));
  // Runs a, a and b, and b ends it before c. That brings a to 4 calls; the event without callbacks
  // adds none.
  EXPECT_EQ(data.notifyIntercepts(FET_EVENT_PROGRESS, nullptr, 0), kFetInterceptStopChain);
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(data.notifyIntercepts(FET_EVENT_ERROR, nullptr, 0), 0);
  EXPECT_EQ(a.calls, 4);

  EXPECT_FALSE(data.addFETIntercept(FET_EVENT_PROGRESS, nullptr));
  EXPECT_EQ(data.lastError.errorType, ERROR_INVALID_CONFIGURATION);
  EXPECT_EQ(data.lastError.errorMessage, "target object is null");
}

TEST_F(DownloadGlobalDataTest, InitRefusesBadInput) {
  FETInputStruct in;  // no URL
  EXPECT_FALSE(data.init(in));
  EXPECT_EQ(data.lastError.errorType, ERROR_INVALID_CONFIGURATION);
  EXPECT_FALSE(data.isInitialized());
  Init(dir);
  EXPECT_TRUE(data.isInitialized());
  data.close();
  EXPECT_FALSE(data.isInitialized());
}

TEST_F(DownloadGlobalDataTest, RenameMovesTheTemporaryFileUnlessTheTargetExists) {
  Init(dir);
  std::string temp = data.preferences().tempFilePath();
  std::string target = data.preferences().targetFilePath();
  WriteFile(temp, "body");
  WriteFile(target, "old");
  // An empty name stands for the planned target, which exists here. A given name is placed in the
  // same folder.
  EXPECT_FALSE(data.renameToTarget(""));
  EXPECT_EQ(data.lastError.errorType, ERROR_RENAME_FAILED);
  EXPECT_EQ(ReadFile(temp), "body");  // left in place
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_TRUE(data.renameToTarget("other.bin"));
  EXPECT_EQ(ReadFile(dir + "/other.bin"), "body");
  EXPECT_FALSE(doesFileExist(temp.c_str()));
}

TEST_F(DownloadGlobalDataTest, GunzipToTarget) {
  const std::string text = download_testing::PatternBytes(300000) + std::string(400000, 'a');
  const std::string gz = Gzip(text);
  struct Case {
    const char* name;
    std::string source;
    bool targetThere;
    uint64_t limit;
    bool ok;
  } cases[] = {
      {"whole stream", gz, false, 0, true},
      {"empty answer", "", false, 0, true},
      {"target exists", gz, true, 0, false},
      {"truncated", gz.substr(0, gz.size() / 2), false, 0, false},
      {"not gzip", "plain text, not compressed", false, 0, false},
      {"inflates past the limit", gz, false, 100000, false},
  };
  Init(dir);
  std::string temp = data.preferences().tempFilePath();
  std::string target = data.preferences().targetFilePath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder, as the entry count at the end must see this case's
    // files only.
    testing_support::RemoveTree(dir);
    WriteFile(temp, c.source);
    if (c.targetThere) WriteFile(target, "old");
    root.Set("download.gunzip_limit_bytes", c.limit ? std::to_string(c.limit) : "");
    // Cleared so that an error from an earlier case cannot pass for this one's.
    data.lastError = FETErrorInfo{};
    EXPECT_EQ(data.unzipToTarget(""), c.ok);
    EXPECT_FALSE(doesFileExist(temp.c_str()));  // the source goes either way
    if (c.ok) {
      EXPECT_EQ(ReadFile(target), c.source.empty() ? "" : text);
    } else if (c.targetThere) {
      EXPECT_EQ(data.lastError.errorType, ERROR_RENAME_FAILED);
      EXPECT_EQ(ReadFile(target), "old");
    } else {
      EXPECT_FALSE(doesFileExist(target.c_str()));
    }
    // No half-written file is left beside the target.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.exists();
    // One entry is either the new target or the old one that was kept; a failure with no earlier
    // target leaves the folder empty.
    EXPECT_EQ(entries, c.ok || c.targetThere ? 1u : 0u);
  }
}

TEST_F(DownloadGlobalDataTest, CleanUpRemovesOnlyTheEngineFiles) {
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign);
    data.close();
    testing_support::RemoveTree(dir);
    Init(dir);
    std::string temp = data.preferences().tempFilePath();
    WriteFile(temp, "part");
    WriteFile(temp + ".kord", "Zentu_Download_001\n");
    ASSERT_TRUE(data.resumeFile.open(temp + ".kord"));
    if (foreign) WriteFile(dir + "/user.txt", "mine");
    // These flags tell cleanUp what this run made. They are set by hand because the test writes
    // the files itself.
    data.folderCreated = 1;
    data.fileCreated = 1;
    data.cleanUp();
    EXPECT_FALSE(doesFileExist(temp.c_str()));
    EXPECT_FALSE(doesFileExist((temp + ".kord").c_str()));
    EXPECT_EQ(doesDirectoryExist(dir.c_str()), foreign);
    if (foreign) {
      EXPECT_EQ(ReadFile(dir + "/user.txt"), "mine");
    }
  }
  // A temporary file this run did not make stays.
  data.close();
  Init(dir);
  std::string temp = data.preferences().tempFilePath();
  WriteFile(temp, "part");
  data.folderCreated = 0;
  data.fileCreated = 0;
  data.cleanUp();
  EXPECT_EQ(ReadFile(temp), "part");
}

}  // namespace
