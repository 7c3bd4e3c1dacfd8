/*
 * Runs whole downloads through the C interface against a fake HTTP server, then calls static steps
 * of the monitor directly with made-up tables. A download test sets the server's route, takes a
 * handle through init and start, and polls its status until it reaches an end state. It is judged
 * by the file on disk against the blob the server generates, by the events and errors the client
 * saw, and by the request log. Tests that count requests note the log's length first, because the
 * log also holds earlier runs.
 */
#include "download/file_download_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/engine_test_support.h"
#include "download/file_downloader.h"
#include "download/resume_file.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"

// POSIX leaves this declaration to the program. The spawned driver gets the test's own environment
// through it.
extern char** environ;

namespace {

using download_testing::EngineLines;
using testing_support::FakeServices;
using testing_support::ReadFile;

// Both constants are 32 bits wide, so a product such as 64 * kMiB (67108864) is computed in 32
// bits; 4096 * kMiB would wrap to 0.
constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1048576;

// What the engine told the client, in order.
class Events : public IFetIntercept {
 public:
  // A copy of the values a test looks at. The pointer given to the callback is not kept, so
  // nothing here depends on how long the engine's data lives.
  struct Event {
    int event;
    uint32_t state;   // event 8
    uint32_t active;  // event 9
    std::string text; // events 1 and 4
    uint64_t mean = 0, reference = 0;  // event 11
  };
  // The event number decides what `data` points to, so each cast is made only under the check for
  // its own event. Fields that do not belong to the event stay 0 or empty.
  int intercept(int event, void* data, int size) override {
    Event e{event, 0, 0, ""};
    if (event == FET_EVENT_PROGRESS) e.state = static_cast<FETDownloadStatus*>(data)->state;
    if (event == FET_EVENT_QUEUES) e.active = static_cast<FETQueueStatus*>(data)->activeDownloadThreads;
    if (event == FET_EVENT_ADAPTIVE) {
      e.mean = static_cast<FETAdaptiveReport*>(data)->meanThroughput;
      e.reference = static_cast<FETAdaptiveReport*>(data)->reference;
    }
    // The text is taken by its length, so it needs no terminating zero. A null pointer leaves the
    // text empty.
    if ((event == FET_EVENT_ETAG || event == FET_EVENT_FILE_IN_PLACE) && data)
      e.text.assign(static_cast<const char*>(data), static_cast<size_t>(size));
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(e);
    return 0;
  }
  // Returns a copy, so a test can walk through the events while the running download goes on
  // appending to the original.
  std::vector<Event> all() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::vector<Event> events_;
};

// One engine download through the C interface.
class Download {
 public:
  // The check is an EXPECT because the fatal ASSERT macros return from the function, which a
  // constructor does not allow. The intercepts are added before init, so the events of the start
  // are recorded too.
  Download() {
    initLibRef(&lib_);
    EXPECT_EQ(createFileDownloader(&lib_, &h), 0);
    for (int e : {1, 3, 4, 6, 7, 8, 9, 11}) FileDownloaderHandle_addIntercept(h, e, &events);
  }
  // The handle is closed before the library reference it was created with. The body runs before
  // the members are destroyed, so `events` still exists while the handle closes.
  ~Download() {
    closeFileDownloader(&h);
    freeLibRef(&lib_);
  }
  // The return code is dropped: a caller cannot tell from the result that the call was refused.
  // Tests that care about the code call the C function themselves.
  FETDownloadStatus Status() {
    FETDownloadStatus s;
    FileDownloaderHandle_getStatus(h, &s);
    return s;
  }
  FETErrorInfo Error() {
    FETErrorInfo e;
    FileDownloaderHandle_getErrorInfo(h, &e);
    return e;
  }
  // The state once it is one of `states`; the last seen after 20 s.
  uint32_t WaitFor(std::set<uint32_t> states) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint32_t s = Status().state;
    // The state is sampled every 5 ms, so a state that lasts for less can be missed. Running out
    // of time is not a failure here; the caller's comparison with the returned state makes it one.
    while (!states.count(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      s = Status().state;
    }
    return s;
  }
  // Returns silently after 20 s even when the bytes did not arrive. On success the count may
  // already be past `n`, so callers may rely on "at least n", not on "exactly n".
  void WaitForBytes(uint64_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Status().bytesDownloaded < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Waits for the failed end states as well, so a broken download shows up at once instead of
  // after the full 20 s. Callers still have to compare the result with the state they want.
  uint32_t Finish() { return WaitFor({FET_STATE_COMPLETE, FET_STATE_FINISH_FAILED, FET_STATE_FATAL_ERROR}); }

  FileDownloaderHandle* h = nullptr;
  Events events;

 private:
  FETLibRef* lib_ = nullptr;
};

class DownloadEngineIntegration : public ::testing::Test {
 protected:
  // `extra` is pasted in right after the blob object, inside "download", so it must start with a
  // comma. Seed 7 must match the seed given to FakeServices::Blob in the comparisons.
  std::string Route(uint64_t size, const std::string& extra = "", const std::string& path = "/f/a.bin") {
    return R"({"path":")" + path + R"(","prefix":false,"download":{"blob":{"size":)" +
           std::to_string(size) + R"(,"seed":7})" + extra + "}}";
  }
  void Serve(const std::string& routes) { fake.SetScenario(R"({"routes":[)" + routes + "]}"); }
  // With 256 KiB segments a 1 MiB file has four segments, one for each of the four threads. The
  // target name does not follow `path`, so two server paths can meet the same temporary and resume
  // files.
  FETInputStruct Request(const std::string& path = "/f/a.bin") {
    FETInputStruct in;
    in.serverfullpath = fake.Url() + path;
    in.targetFolder = folder;
    in.targetFileName = "a.bin";
    in.preferences.segmentSize = 256 * kKiB;
    in.preferences.threadCount = 4;
    return in;
  }
  // Bytes the GETs asked for since the log had `from` entries; the range
  // probe's two bytes are left out.
  uint64_t BytesAsked(size_t from, uint64_t fileSize) {
    // Counts what was asked for, not what arrived: a range requested twice counts twice, and a GET
    // without a Range header adds nothing.
    auto log = fake.Requests();
    uint64_t total = 0;
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i]["method"] != "GET") continue;
      for (const auto& h : log[i]["headers"]) {
        if (h[0] != "Range") continue;
        // Skips the six characters of "bytes=". Both ends of a range are inclusive, so
        // "bytes=0-262143" counts as 262143 - 0 + 1 = 262144 bytes. The end must be present, since
        // std::stoull throws on an empty string.
        std::string r = h[1].get<std::string>().substr(6);
        uint64_t a = std::stoull(r.substr(0, r.find('-')));
        uint64_t b = std::stoull(r.substr(r.find('-') + 1));
        if (!(a + 2 == fileSize && b + 1 == fileSize)) total += b - a + 1;
      }
    }
    return total;
  }
  bool Exists(const std::string& name) { return access((folder + "/" + name).c_str(), F_OK) == 0; }
  // In a fresh folder, a download of `size` bytes served at 4 MiB/s, once
  // `bytes` of it are in.
  void StartSlowly(Download& d, uint64_t size, uint64_t bytes) {
    // Removes what an earlier round left, since a resume file found here could make the download
    // go on from it instead of starting at zero.
    testing_support::RemoveTree(folder);
    Serve(Route(size, R"(,"total_bps":4194304)"));
    FETInputStruct in = Request();
    // A failed ASSERT leaves just this helper, not the test that called it; the caller carries on
    // with a handle that was not started.
    ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
    ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);
    d.WaitForBytes(bytes);
  }

  // The order of these members matters: the fake server's folder lies inside `root`, and `folder`
  // is derived from it too. Destruction runs the other way, so the server goes before the root it
  // lives in.
  EngineLines log;
  // Sets both retry waits to 1 ms, so tests with failing answers do not spend their time waiting
  // between attempts.
  testing_support::TempRoot root{{"download.file_retry_ms", "1"}, {"download.size_probe_retry_ms", "1"}};
  FakeServices fake{root.dir() + "/fake"};
  std::string folder = root.Path("/tmp/dl");
};

TEST_F(DownloadEngineIntegration, SixtyFourMiBInSegments) {
  Serve(Route(64 * kMiB));
  Download d;
  FETInputStruct in = Request();
  // 64 MiB in 2 MiB segments makes 32 segments for 8 threads, so each thread has to come back for
  // more work several times on average.
  in.preferences.segmentSize = 2 * kMiB;
  in.preferences.threadCount = 8;
  ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
  ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);
  ASSERT_EQ(d.Finish(), FET_STATE_COMPLETE) << d.Error().errorMessage;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB strings on a mismatch.
  EXPECT_TRUE(ReadFile(folder + "/a.bin") == FakeServices::Blob(64 * kMiB, 7));
  EXPECT_EQ(d.Status().bytesDownloaded, 64u * kMiB);
  EXPECT_FALSE(Exists("a.bin.kordownload"));
  EXPECT_FALSE(Exists("a.bin.kordownload.kord"));

  // ETag, started, progress..., the file in place, the last progress complete.
  auto ev = d.events.all();
  // Guards the indexing below: on an empty or very short list ev[0], ev[1] and ev.back() would be
  // out of bounds.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[0].event, FET_EVENT_ETAG);
  // The quotes are part of the ETag and reach the client unchanged. The number is the blob's size,
  // 64 * 1048576, followed by its seed.
  EXPECT_EQ(ev[0].text, "\"kiv-67108864-7\"");
  EXPECT_EQ(ev[1].event, FET_EVENT_STARTED);
  // 0 also means "not found". That is unambiguous because places 0 and 1 belong to the ETag and
  // started events, so a real index must be above 1.
  size_t inPlace = 0;
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_NE(ev[i].event, FET_EVENT_ERROR);
    if (ev[i].event == FET_EVENT_FILE_IN_PLACE) inPlace = i;
  }
  ASSERT_GT(inPlace, 1u);
  EXPECT_EQ(ev[inPlace].text, folder + "/a.bin");
  EXPECT_EQ(ev.back().event, FET_EVENT_PROGRESS);
  EXPECT_EQ(ev.back().state, FET_STATE_COMPLETE);
  for (size_t i = inPlace + 1; i < ev.size(); ++i) EXPECT_EQ(ev[i].event, FET_EVENT_PROGRESS);
}

TEST_F(DownloadEngineIntegration, KilledHalfWayFetchesOnlyTheMissingRanges) {
  constexpr uint64_t kSize = 16 * kMiB;
  // At 16 MiB/s the 16 MiB take about a second, which leaves time to see the half-way mark and
  // kill the driver before it is done.
  Serve(Route(kSize, R"(,"total_bps":16777216)"));
  const std::string driver = std::string(KIV_BUILD_DIR) + "/bench/download_driver";
  std::string url = fake.Url() + "/f/a.bin";
  // The first run is a process of its own, because SIGKILL ends a whole process. Its segment size
  // equals the one of the second run below; with another size the resume would start afresh.
  std::vector<std::string> args = {driver, "--quiet", "--segment", "1048576", "--threads", "4",
                                   url, folder, "a.bin"};
  // The pointers refer to the strings in `args`, which must therefore stay unchanged until the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, driver.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  // Killed once the resume file records about half of the file.
  const std::string kordPath = folder + "/a.bin.kordownload.kord";
  // Reads the resume file anew on each call and adds up the bytes recorded for the 16 segments.
  // The sum is 0 while the file cannot be opened, and a record that cannot be read adds nothing.
  auto recorded = [&] {
    KORDFileManager kord;
    uint64_t sum = 0;
    if (!kord.open(kordPath)) return sum;
    for (uint32_t i = 0; i < kSize / kMiB; ++i) {
      uint32_t d = 0;
      if (kord.readSegmentRecord(i, kMiB, d)) sum += d;
    }
    return sum;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorded() < kSize / 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // SIGKILL cannot be caught, so the driver gets no chance to tidy up or to finish its records.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Tells a killed driver from one that had already exited by itself, in which case there would be
  // nothing to resume.
  ASSERT_TRUE(WIFSIGNALED(status));
  // Read again after the process is gone, because the driver may have recorded more between the
  // last poll and the signal. The bounds below also catch a poll loop that ran out of time.
  const uint64_t onDisk = recorded();
  ASSERT_GE(onDisk, kSize / 2);
  ASSERT_LT(onDisk, kSize);

  Serve(Route(kSize));
  // Taken after the driver has ended, so its requests do not count towards the second run.
  size_t before = fake.Requests().size();
  Download d;
  FETInputStruct in = Request();
  in.preferences.segmentSize = kMiB;
  ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
  ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);
  ASSERT_EQ(d.Finish(), FET_STATE_COMPLETE) << d.Error().errorMessage;
  // The two parts must fit exactly: with 9 MiB recorded, the second run may ask for 7 MiB and not
  // a byte more. A larger sum would mean that recorded bytes were fetched again.
  EXPECT_EQ(BytesAsked(before, kSize), kSize - onDisk);
  EXPECT_TRUE(ReadFile(folder + "/a.bin") == FakeServices::Blob(kSize, 7));
  // The progress count includes the bytes taken over from the first run, not just those fetched
  // now.
  EXPECT_EQ(d.Status().bytesDownloaded, kSize);
}

TEST_F(DownloadEngineIntegration, PauseAndAnETagChangedMeanwhile) {
  constexpr uint64_t kSize = 4 * kMiB;
  Download d;
  // At 4 MiB/s the file needs about a second, so after the first 256 KiB there is still a running
  // download to pause.
  StartSlowly(d, kSize, 256 * kKiB);
  ASSERT_EQ(FileDownloaderHandle_pause(d.h), 0);
  EXPECT_EQ(d.Status().state, FET_STATE_PAUSED);
  EXPECT_EQ(FileDownloaderHandle_pause(d.h), FET_NOT_RUNNING);

  Serve(Route(kSize, R"(,"etag":"\"other\"")"));
  // A refused resume leaves the download paused and keeps its state, which is what lets the next
  // resume succeed once the old ETag is back.
  EXPECT_EQ(FileDownloaderHandle_resume(d.h), FET_FILE_CHANGED);
  EXPECT_EQ(d.Error().errorType, ERROR_BITS_SWAPPED_ON_SERVER);
  EXPECT_EQ(d.Status().state, FET_STATE_PAUSED);

  // The same ETag again: the download goes on and completes.
  Serve(Route(kSize));
  EXPECT_EQ(FileDownloaderHandle_resume(d.h), 0);
  EXPECT_EQ(d.Status().state, FET_STATE_RUNNING);
  EXPECT_EQ(FileDownloaderHandle_resume(d.h), 0);  // not paused: nothing changes
  ASSERT_EQ(d.Finish(), FET_STATE_COMPLETE) << d.Error().errorMessage;
  EXPECT_TRUE(ReadFile(folder + "/a.bin") == FakeServices::Blob(kSize, 7));
}

TEST_F(DownloadEngineIntegration, ServerErrorsKeepTheirOwnErrorAndThePartialFiles) {
  constexpr uint64_t kSize = 4 * kMiB;
  struct Case {
    const char* name;
    std::string route;  // served from part way on
    bool onResumeHead;  // the answer comes to the ETag check of resume
    // 0 means that no particular error is expected: the test then asks for some error, but not the
    // one for a changed file.
    int32_t errorType;
    bool filesKept;
  } cases[] = {
      // The ETag check of the fatal error gets the same error page: nothing
      // says the file changed.
      {"404", Route(kSize, R"(,"status":404)"), false, ERROR_HTTP_INVALID_URL, true},
      {"500", Route(kSize, R"(,"status":500)"), false, 0, true},
      {"404 on resume", Route(kSize, R"(,"status":404)"), true, ERROR_HTTP_INVALID_URL, true},
      // A segment fails and a good answer shows another ETag: the file changed.
      {"changed", Route(kSize, R"(,"etag":"\"other\"","faults":{"1":{"status":404}})"), false,
       ERROR_BITS_SWAPPED_ON_SERVER, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download d;
    StartSlowly(d, kSize, 256 * kKiB);
    if (c.onResumeHead) {
      ASSERT_EQ(FileDownloaderHandle_pause(d.h), 0);
      Serve(c.route);
      EXPECT_EQ(FileDownloaderHandle_resume(d.h), FET_REMOTE_FAILED);
      EXPECT_EQ(d.Status().state, FET_STATE_PAUSED);
    } else {
      Serve(c.route);
      EXPECT_EQ(d.Finish(), FET_STATE_FATAL_ERROR);
      // Shows that the error struck part way, so the temporary files really hold a partial
      // download when their fate is checked.
      EXPECT_LT(d.Status().bytesDownloaded, kSize);
    }
    FETErrorInfo e = d.Error();
    EXPECT_NE(e.errorType, ERROR_NONE);
    if (c.errorType) {
      EXPECT_EQ(e.errorType, c.errorType) << e.errorMessage;
    } else {
      EXPECT_NE(e.errorType, ERROR_BITS_SWAPPED_ON_SERVER) << e.errorMessage;
    }
    // The files are looked at after the stop, when the engine is done with them. They stay after a
    // server error, so a later run can go on, and go when the file changed, since old bytes cannot
    // be joined to new ones.
    FileDownloaderHandle_stop(d.h);
    EXPECT_EQ(Exists("a.bin.kordownload"), c.filesKept);
    EXPECT_EQ(Exists("a.bin.kordownload.kord"), c.filesKept);
    EXPECT_FALSE(Exists("a.bin"));
  }
}

TEST_F(DownloadEngineIntegration, ResumeStartsAfreshWhenTheRunDiffers) {
  constexpr uint64_t kSize = 2 * kMiB;
  struct Case {
    const char* name;
    std::string route;  // for the second run
    std::string path = "/f/a.bin";
    // A plain function pointer is enough because the lambdas capture nothing; they use constants
    // alone.
    void (*change)(FETInputStruct&) = nullptr;
    // The first run has 2 MiB / 256 KiB = 8 segments, so the valid indices are 0 to 7.
    uint32_t spoiledIndex = 0;
    const char* spoiledRecord = nullptr;  // written over a record before the second run
    uint64_t fileSize = kSize;
    // The defaults describe a full fetch from byte 0. `start` and `length` also select the part of
    // the blob that the finished file must equal.
    uint64_t start = 0, length = kSize;  // what the second run must fetch
    bool fresh = true;
  };
  // In each case but the first, one thing no longer fits the files on disk. The oversized record
  // claims 262145 bytes, one more than the 262144 of a segment. The size case changes the ETag as
  // well, since the fake server's ETag contains the size.
  const std::vector<Case> cases = {
      {.name = "nothing changed", .route = Route(kSize), .fresh = false},
      {.name = "ETag", .route = Route(kSize, R"(,"etag":"\"other\"")")},
      {.name = "server path", .route = Route(kSize, "", "/g/a.bin"), .path = "/g/a.bin"},
      {.name = "file size", .route = Route(kSize + 1), .fileSize = kSize + 1, .length = kSize + 1},
      {.name = "segment size",
       .route = Route(kSize),
       .change = [](FETInputStruct& in) { in.preferences.segmentSize = 128 * kKiB; }},
      {.name = "bytes to download",
       .route = Route(kSize),
       .change = [](FETInputStruct& in) { in.preferences.bytesToDownload = kSize - 1000; },
       .length = kSize - 1000},
      {.name = "start address",
       .route = Route(kSize),
       .change = [](FETInputStruct& in) { in.preferences.startAddress = 1000; },
       .start = 1000,
       .length = kSize - 1000},
      {.name = "oversized record",
       .route = Route(kSize),
       .spoiledIndex = 7,
       .spoiledRecord = "              262145\n"},
      {.name = "malformed record",
       .route = Route(kSize),
       .spoiledIndex = 1,
       .spoiledRecord = "        12345678901x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A first run stopped part way leaves the temporary and resume files.
    {
      // The inner block closes the first handle before the second run opens the same files.
      Download first;
      StartSlowly(first, kSize, 512 * kKiB);
      ASSERT_EQ(FileDownloaderHandle_stop(first.h), 0);
    }
    const std::string kordPath = folder + "/a.bin.kordownload.kord";
    ASSERT_TRUE(Exists("a.bin.kordownload.kord"));
    if (c.spoiledRecord) {
      DownloadFile f;
      ASSERT_TRUE(f.open(kordPath));
      // A record is 21 bytes, 20 characters padded on the left with spaces and a newline. The same
      // length is written back, so the neighbouring records stay intact.
      ASSERT_TRUE(f.writeAt(KORDFileManager::recordOffset(c.spoiledIndex), c.spoiledRecord, 21));
    }

    Serve(c.route);
    size_t before = fake.Requests().size();
    Download d;
    FETInputStruct in = Request(c.path);
    if (c.change) c.change(in);
    ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
    ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);
    ASSERT_EQ(d.Finish(), FET_STATE_COMPLETE) << d.Error().errorMessage;
    const uint64_t asked = BytesAsked(before, c.fileSize);
    if (c.fresh) {
      // Must be exact: a smaller sum would mean that stale bytes were kept. With a start address
      // of 1000 it is 2097152 - 1000 = 2096152.
      EXPECT_EQ(asked, c.length);
    } else {
      // An upper bound, because more than 512 KiB may have arrived before the first run stopped.
      // At most 2097152 - 524288 = 1572864 bytes are left to fetch.
      EXPECT_LE(asked, c.length - 512 * kKiB);
    }
    EXPECT_TRUE(ReadFile(folder + "/a.bin") ==
                FakeServices::Blob(c.fileSize, 7).substr(c.start, c.length));
  }
}

TEST_F(DownloadEngineIntegration, StopWakesTheWaitOfABusyServer) {
  // Single stream: a busy answer makes the monitor wait 10 to 14 s before
  // the workers go on.
  Serve(Route(kMiB, R"(,"status":503)"));
  Download d;
  FETInputStruct in = Request();
  in.preferences.isSingleStreamFileDownload = 1;
  ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
  ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);
  // The wait differs from run to run, so each value from 10 to 14 is tried in the log line. Seeing
  // the line proves that the monitor is in its wait before the stop is timed.
  auto waiting = [&] {
    for (int s = 10; s <= 14; ++s)
      if (log.Has("30 Retrying in http_backoff_error. Retry Count- 1, Retry Val- " + std::to_string(s)))
        return true;
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!waiting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(FileDownloaderHandle_stop(d.h), 0);
  // The shortest wait is 10 s, so a stop that returns within 5 s must have cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(FileDownloaderHandle_getStatus(d.h, nullptr), FET_NOT_RUNNING);
}

TEST_F(DownloadEngineIntegration, StartAgainNeedsStopAndInit) {
  Serve(Route(kMiB));
  Download d;
  FETInputStruct in = Request();
  EXPECT_EQ(FileDownloaderHandle_start(d.h), FET_NOT_INITIALIZED);
  ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
  EXPECT_EQ(FileDownloaderHandle_init(d.h, &in), FET_ALREADY);
  ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);
  ASSERT_EQ(d.Finish(), FET_STATE_COMPLETE);
  // A finished download still occupies the handle. Stop releases it and also drops the
  // initialisation, so init has to come again before the next start.
  EXPECT_EQ(FileDownloaderHandle_start(d.h), FET_FAILED);
  EXPECT_EQ(FileDownloaderHandle_stop(d.h), 0);
  EXPECT_EQ(FileDownloaderHandle_start(d.h), FET_NOT_INITIALIZED);
  // With the first result gone, the last comparison can only succeed on a file written by the
  // second run.
  ASSERT_EQ(unlink((folder + "/a.bin").c_str()), 0);
  ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
  ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);
  ASSERT_EQ(d.Finish(), FET_STATE_COMPLETE) << d.Error().errorMessage;
  EXPECT_TRUE(ReadFile(folder + "/a.bin") == FakeServices::Blob(kMiB, 7));
}

TEST_F(DownloadEngineIntegration, AdaptiveControlStartsHalfTheThreads) {
  struct Case {
    uint8_t adaptive;
    // Half of the threads, rounded up: 12 gives 6 and 5 gives 3. Without adaptive control all 12
    // are active from the start.
    uint32_t threads, wantActive;
  } cases[] = {{1, 12, 6}, {1, 5, 3}, {0, 12, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    testing_support::RemoveTree(folder);
    Serve(Route(2 * kMiB, R"(,"total_bps":4194304)"));
    Download d;
    FETInputStruct in = Request();
    // More segments than the largest thread count, so a lack of work does not hold down the number
    // of active workers.
    in.preferences.segmentSize = 64 * kKiB;  // 32 segments
    in.preferences.threadCount = c.threads;
    in.adaptiveThreadControl = c.adaptive;
    ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
    ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // 0 stands for "nothing seen yet". The first non-zero value is kept, because the adaptive
    // control may change the number later.
    uint32_t active = 0;
    while (!active && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : d.events.all())
        if (e.event == FET_EVENT_QUEUES && !active) active = e.active;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(active, c.wantActive);
    FileDownloaderHandle_stop(d.h);
  }
}

// Each connection is capped, so only more connections go faster: the
// controller adds a worker to the starting half once the rate is steady, and
// the worker lifts the mean by more than the band of the decision.
class AdaptiveThreadCountSlow : public DownloadEngineIntegration {};

TEST_F(AdaptiveThreadCountSlow, MoreWorkersWhileEachConnectionIsCapped) {
  constexpr uint64_t kPerConnection = 256 * kKiB;
  // Large enough not to finish before the controller has decided.
  Serve(Route(64 * kMiB, R"(,"throttle_bps":)" + std::to_string(kPerConnection)));
  Download d;
  FETInputStruct in = Request();
  // At 256 KiB/s such a segment takes 16 s, so the rate is not disturbed by connections that keep
  // ending and starting.
  in.preferences.segmentSize = 4 * kMiB;  // one long connection per worker
  in.preferences.threadCount = 4;
  ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
  ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);

  uint32_t firstActive = 0, maxActive = 0;
  // Throughput is reported in thousands of bytes per second. Two capped connections give 2 *
  // 262144 / 1000 = 524, and the check below accepts anything above 80 percent of that, 419.
  uint64_t referenceAtAdd = 0, lifted = 0;
  // Usually done in about 15 s; the margin is for a loaded machine, where
  // noisy samples keep the variance gate shut for longer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline && !lifted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& e : d.events.all()) {
      if (e.event == FET_EVENT_QUEUES) {
        if (!firstActive) firstActive = e.active;
        maxActive = std::max(maxActive, e.active);
      }
      // The first report after the added worker shows the reference it was
      // added at; later means must clear that reference's band.
      if (e.event != FET_EVENT_ADAPTIVE || maxActive <= firstActive) continue;
      if (!referenceAtAdd) referenceAtAdd = e.reference;
      // The band is a tenth of the reference in whole numbers: at 524 it is 52, so a mean has to
      // reach 577 to count as lifted.
      if (referenceAtAdd && e.mean > referenceAtAdd + referenceAtAdd / 10) lifted = e.mean;
    }
  }
  FileDownloaderHandle_stop(d.h);
  EXPECT_EQ(firstActive, 2u);
  EXPECT_GT(maxActive, firstActive);
  // Two capped connections: about 2 * 262 KB/s.
  EXPECT_GT(referenceAtAdd, 2 * kPerConnection / 1000 * 8 / 10);
  // `lifted` stays 0 when the loop runs out of time, so this is also the check that fails on a
  // timeout.
  EXPECT_GT(lifted, referenceAtAdd + referenceAtAdd / 10) << "reference " << referenceAtAdd;
}

TEST_F(DownloadEngineIntegration, SingleStreamAsksForGzipOnlyWithCustomHeaders) {
  constexpr uint64_t kSize = 300 * kKiB;
  struct Case {
    bool customHeader;
    const char* encoding;  // the route's answer
  } cases[] = {{true, R"(,"gzip":true)"}, {false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.customHeader);
    testing_support::RemoveTree(folder);
    Serve(Route(kSize, c.encoding));
    size_t before = fake.Requests().size();
    Download d;
    FETInputStruct in = Request();
    in.preferences.isSingleStreamFileDownload = 1;
    if (c.customHeader) in.preferences.customHeaders["X-Client"] = "1";
    ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
    ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);
    ASSERT_EQ(d.Finish(), FET_STATE_COMPLETE) << d.Error().errorMessage;
    // The plain blob is expected in both cases, so a body that was answered with gzip has to be
    // unpacked before it reaches the file.
    EXPECT_TRUE(ReadFile(folder + "/a.bin") == FakeServices::Blob(kSize, 7));
    EXPECT_FALSE(Exists("a.bin.kordownload"));
    bool asked = false;
    auto log = fake.Requests();
    // Looks at every request of this round, so the case without custom headers fails if even one
    // of them asks for gzip.
    for (size_t i = before; i < log.size(); ++i)
      for (const auto& h : log[i]["headers"])
        if (h[0] == "Accept-Encoding" && h[1] == "gzip") asked = true;
    EXPECT_EQ(asked, c.customHeader);
  }
}

TEST_F(DownloadEngineIntegration, TheSizeProbeDecidesTheMode) {
  struct Case {
    const char* name;
    std::string route;
    void (*change)(FETInputStruct&);
    int startResult;
    // With FET_FAILED as start result, this field tells two failures apart: a probe that got no
    // usable answer (none), and a probe that worked but whose file does not suit the requested
    // range.
    int32_t errorType;  // of a failed start; none: the probe itself fails
    int heads;          // HEAD requests made
    uint8_t multiStream;
    // A string because it is handed to the settings as it is. Every round sets it, so the "0" of
    // one case cannot leak into another.
    const char* probeLimitMs = "121000";
  } cases[] = {
      {"ranges honoured", Route(kMiB), nullptr, 0, 0, 1, 1},
      {"ranges ignored", Route(kMiB, R"(,"ignore_range":true)"), nullptr, 0, 0, 1, 0},
      {"ranges ignored, part asked for", Route(kMiB, R"(,"ignore_range":true)"),
       [](FETInputStruct& in) { in.preferences.startAddress = 10; }, FET_FAILED,
       ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, 1, 0},
      {"start at the end", Route(kMiB), [](FETInputStruct& in) { in.preferences.startAddress = kMiB; },
       FET_FAILED, ERROR_INVALID_CONFIGURATION, 1, 1},
      {"more than the file", Route(kMiB),
       [](FETInputStruct& in) { in.preferences.bytesToDownload = kMiB + 1; }, FET_FAILED,
       ERROR_INVALID_CONFIGURATION, 1, 1},
      {"empty file", Route(0), nullptr, 0, 0, 1, 0},
      // Retried five times, then the start fails.
      {"busy server", Route(kMiB, R"(,"status":503)"), nullptr, FET_FAILED, 0, 5, 0},
      // Out of time before the attempts run out.
      {"busy server, no time", Route(kMiB, R"(,"status":503)"), nullptr, FET_FAILED, 0, 1, 0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RemoveTree(folder);
    root.Set("download.size_probe_limit_ms", c.probeLimitMs);
    Serve(c.route);
    size_t before = fake.Requests().size();
    Download d;
    FETInputStruct in = Request();
    if (c.change) c.change(in);
    ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
    // 7 is a value no case expects, so the probe must really have written `multi` for the check to
    // pass.
    uint64_t size = 7;
    uint8_t multi = 7;
    int probe = FileDownloaderHandle_getFileSize(d.h, &size, &multi);
    int heads = 0;
    auto log = fake.Requests();
    for (size_t i = before; i < log.size(); ++i) heads += log[i]["method"] == "HEAD";
    // Counted before the start, so requests made by the start itself are not included. The busy
    // server shows 5 attempts, or 1 when the time limit is 0.
    EXPECT_EQ(heads, c.heads);
    if (c.startResult == FET_FAILED && c.errorType == ERROR_NONE) {  // the probe fails
      EXPECT_EQ(probe, FET_REMOTE_FAILED);
      EXPECT_EQ(FileDownloaderHandle_start(d.h), FET_FAILED);
      continue;
    }
    ASSERT_EQ(probe, 0);
    EXPECT_EQ(multi, c.multiStream);
    // A range that does not suit the file is refused by the start call itself: with 1048576 bytes
    // the last valid start address is 1048575.
    ASSERT_EQ(FileDownloaderHandle_start(d.h), c.startResult);
    if (c.startResult) {
      EXPECT_EQ(d.Error().errorType, c.errorType);
      continue;
    }
    ASSERT_EQ(d.Finish(), FET_STATE_COMPLETE) << d.Error().errorMessage;
    // `size` comes from the probe, so a wrong size fails here even though it is not compared by
    // itself.
    EXPECT_TRUE(ReadFile(folder + "/a.bin") == FakeServices::Blob(size, 7));
  }
}

TEST_F(DownloadEngineIntegration, EverythingOnDiskFinishesWithoutFetching) {
  constexpr uint64_t kSize = kMiB;
  Serve(Route(kSize));
  // What a run that wrote every segment but was killed before the rename leaves.
  const std::string temp = folder + "/a.bin.kordownload";
  testing_support::WriteFile(temp, FakeServices::Blob(kSize, 7));
  // These values must agree with what the run below finds and asks for: the ETag, the URL, the
  // sizes and the 256 KiB segments of Request(). If one differed, the engine would start afresh
  // and fetch everything.
  ResumeParameters run{"\"kiv-1048576-7\"", fake.Url() + "/f/a.bin", kSize, 256 * kKiB, kSize, 0};
  KORDFileManager kord;
  startResumeFile(kord, temp + ".kord", run);
  // 1 MiB / 256 KiB = 4 segments, each recorded as complete.
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(kord.writeSegmentRecord(i, 256 * kKiB));
  kord.close();

  size_t before = fake.Requests().size();
  Download d;
  FETInputStruct in = Request();
  ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
  ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);
  ASSERT_EQ(d.Finish(), FET_STATE_COMPLETE) << d.Error().errorMessage;
  // The probe's two bytes are already left out of the sum, so 0 means that not one segment was
  // requested.
  EXPECT_EQ(BytesAsked(before, kSize), 0u);
  EXPECT_EQ(d.Status().bytesDownloaded, kSize);
  EXPECT_TRUE(ReadFile(folder + "/a.bin") == FakeServices::Blob(kSize, 7));
  auto ev = d.events.all();
  bool started = false;
  for (const auto& e : ev) started = started || e.event == FET_EVENT_STARTED;
  EXPECT_TRUE(started);

  // The run had no thread to start; the next one, keeping the engine's
  // thread count (0), still has threads.
  ASSERT_EQ(FileDownloaderHandle_stop(d.h), 0);
  // Without the finished file and with no resume files left over, the next run has to fetch
  // everything, which needs working threads.
  ASSERT_EQ(unlink((folder + "/a.bin").c_str()), 0);
  in.preferences.threadCount = 0;
  ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
  ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);
  ASSERT_EQ(d.Finish(), FET_STATE_COMPLETE) << d.Error().errorMessage;
  EXPECT_TRUE(ReadFile(folder + "/a.bin") == FakeServices::Blob(kSize, 7));
}

TEST_F(DownloadEngineIntegration, AHungJobIsCancelledAndItsSegmentFetchedAgain) {
  // Lowers the limit from 101 s so that the stall is noticed within the test. The stall lasts 20
  // s, as long as Finish() waits, so the download depends on the cancellation to complete in time.
  root.Set("download.hung_job_seconds", "1");
  constexpr uint64_t kSize = kMiB;
  // The fourth request (the second segment) gets its headers and then nothing.
  Serve(Route(kSize, R"(,"faults":{"4":{"stall_after_headers":true,"stall_ms":20000}})"));
  Download d;
  FETInputStruct in = Request();
  ASSERT_EQ(FileDownloaderHandle_init(d.h, &in), 0);
  ASSERT_EQ(FileDownloaderHandle_start(d.h), 0);
  ASSERT_EQ(d.Finish(), FET_STATE_COMPLETE) << d.Error().errorMessage;
  EXPECT_TRUE(ReadFile(folder + "/a.bin") == FakeServices::Blob(kSize, 7));
  ASSERT_EQ(FileDownloaderHandle_stop(d.h), 0);  // nothing logs any more
  bool cancelled = false;
  for (const auto& line : log.lines)
    cancelled = cancelled || line.find("Canceling the job for thread") != std::string::npos;
  EXPECT_TRUE(cancelled);
}

TEST(FileDownloaderTest, LibraryReferenceAndHandles) {
  EngineLines log;
  FETLibRef* lib = nullptr;
  FileDownloaderHandle* h = nullptr;
  // A handle needs a library reference first; a null one is refused.
  EXPECT_EQ(createFileDownloader(&lib, &h), FET_INVALID_PARAMETER);
  ASSERT_EQ(initLibRef(&lib), 0);
  FETLibRef* first = lib;
  // A second call reports that the reference exists and leaves the pointer alone. Overwriting it
  // would lose the first reference.
  EXPECT_EQ(initLibRef(&lib), FET_ALREADY);
  EXPECT_EQ(lib, first);
  ASSERT_EQ(createFileDownloader(&lib, &h), 0);
  FileDownloaderHandle* kept = h;
  EXPECT_EQ(createFileDownloader(&lib, &h), FET_ALREADY);
  EXPECT_EQ(h, kept);

  // Nothing works before init.
  FETDownloadStatus s;
  FETPrefStruct p;
  uint64_t size = 0;
  uint8_t multi = 0;
  EXPECT_EQ(FileDownloaderHandle_getStatus(h, &s), FET_NOT_RUNNING);
  EXPECT_EQ(FileDownloaderHandle_start(h), FET_NOT_INITIALIZED);
  EXPECT_EQ(FileDownloaderHandle_pause(h), FET_NOT_INITIALIZED);
  EXPECT_EQ(FileDownloaderHandle_resume(h), FET_NOT_INITIALIZED);
  EXPECT_EQ(FileDownloaderHandle_setPreference(h, &p), FET_NOT_INITIALIZED);
  EXPECT_EQ(FileDownloaderHandle_getFileSize(h, &size, &multi), FET_NOT_INITIALIZED);
  // Stop is accepted even though nothing was initialised, so cleanup code can call it without
  // knowing the state.
  EXPECT_EQ(FileDownloaderHandle_stop(h), 0);
  FETErrorInfo e;
  EXPECT_EQ(FileDownloaderHandle_getErrorInfo(h, &e), 0);
  EXPECT_EQ(e.errorMessage, "download yet not initialized");
  // The call itself returns 0 for a null target; the problem shows up in the error info alone.
  EXPECT_EQ(FileDownloaderHandle_addIntercept(h, 8, nullptr), 0);
  FileDownloaderHandle_getErrorInfo(h, &e);
  EXPECT_EQ(e.errorMessage, "target object is null");

  FETInputStruct bad;  // no URL
  EXPECT_EQ(FileDownloaderHandle_init(h, &bad), FET_FAILED);

  // Closing sets the caller's pointer to null, so a second close is answered as an invalid
  // parameter instead of freeing the handle twice. The library reference behaves the same way.
  EXPECT_EQ(closeFileDownloader(&h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(closeFileDownloader(&h), FET_INVALID_PARAMETER);
  EXPECT_EQ(freeLibRef(&lib), 0);
  EXPECT_EQ(lib, nullptr);
  EXPECT_EQ(freeLibRef(&lib), FET_INVALID_PARAMETER);
  EXPECT_TRUE(log.Has("30 *******************End****************\n\n"));
}

}  // namespace

namespace {

TEST(MonitorStepsTest, HungJobs) {
  EngineLines log;
  // Any fixed time will do, since the function is given "now" as an argument. The 999899 in the
  // expected log line is 1000000 - 101.
  constexpr int64_t kNow = 1000000;
  std::map<uint32_t, JobActivity> table;
  auto set = [&](uint32_t i, uint32_t start, uint32_t last, uint8_t active) {
    table[i].startTime = start;
    table[i].lastActivityTime = last;
    table[i].active = active;
  };
  set(0, kNow - 500, kNow - 100, 1);  // silent for exactly 100 s
  set(1, kNow - 500, kNow - 101, 1);  // 101 s
  set(2, kNow - 101, 0, 1);           // never active: counted from its start
  set(3, kNow - 900, kNow - 900, 0);  // no job running
  int32_t dead = 0;
  // The limit itself counts as hung: 101 s of silence is reported and 100 s is not. Thread 3 has
  // been silent for 900 s but runs no job, so it is passed over.
  EXPECT_EQ(FileDownloadManager::findHungJobs(table, kNow, 101, dead),
            (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(dead, 2);
  EXPECT_TRUE(log.Has(
      "30 Canceling the job for thread 1. The thread seems to be hanged since no activity for the last 101 seconds. time reported is 999899"));

  // Cancellations add up until a job shows activity.
  set(0, kNow - 500, kNow - 200, 1);
  dead = 0;
  // Three jobs are now over the limit and none shows recent activity, so each call adds 3 to the
  // caller's counter: 33 * 3 = 99, and 102 after one more.
  for (int i = 0; i < 33; ++i) FileDownloadManager::findHungJobs(table, kNow, 101, dead);
  EXPECT_EQ(dead, 99);
  FileDownloadManager::findHungJobs(table, kNow, 101, dead);
  EXPECT_EQ(dead, 102);
  set(0, kNow - 500, kNow - 5, 1);
  FileDownloadManager::findHungJobs(table, kNow, 101, dead);
  EXPECT_EQ(dead, 2);  // reset by job 0, then jobs 1 and 2 again
}

TEST(MonitorStepsTest, AdaptiveDecisionsWaitForEnoughSteps) {
  struct Case {
    // The first step count above active / 4 + 4, with the division rounding down: 2 workers give 0
    // + 4, so step 5; 40 give 10 + 4, so step 15. The step before it must still be refused.
    uint32_t active, firstStep;
  } cases[] = {{2, 5}, {1, 5}, {4, 6}, {8, 7}, {40, 15}};
  for (const auto& c : cases) {
    EXPECT_FALSE(FileDownloadManager::adaptiveDecisionDue(c.firstStep - 1, c.active)) << c.active;
    EXPECT_TRUE(FileDownloadManager::adaptiveDecisionDue(c.firstStep, c.active)) << c.active;
  }
}

}  // namespace

TEST(MonitorStepsTest, AdaptiveDecisionsWithinTheWorkerRange) {
  struct Case {
    int32_t decision;
    uint32_t active, maxThreads;
    // What is returned is the change, not the new count. At 1 worker a removal gives 0, as does an
    // addition at 12 of 12, so the number of workers stays within 1 to maxThreads.
    int change;
    ControllerState state;  // the controller's state afterwards
  } cases[] = {
      {DECISION_REMOVE_WORKER, 2, 12, -1, DAMP},  {DECISION_REMOVE_WORKER, 1, 12, 0, NOP},
      {DECISION_ADD_WORKER, 11, 12, 1, DAMP},     {DECISION_ADD_WORKER, 12, 12, 0, NOP},
      {DECISION_NO_CHANGE, 1, 12, 0, DAMP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.decision) + " at " + std::to_string(c.active));
    DownloadGlobalData data;
    AdaptiveThreadController controller(&data);
    // Starting from DAMP makes the outcome visible: NOP afterwards must have been set by
    // adaptiveChange, and DAMP shows that the controller was left as it was.
    controller.setState(DAMP);
    EXPECT_EQ(FileDownloadManager::adaptiveChange(controller, c.decision, c.active, c.maxThreads),
              c.change);
    EXPECT_EQ(controller.state(), c.state);
  }
}
