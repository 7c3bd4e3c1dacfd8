#include "download/download_job.h"

#include <gtest/gtest.h>

#include <thread>

#include "download/download_test_fixture.h"
#include "download/file_serializer_job.h"
#include "download/worker_thread.h"

namespace {

using download_testing::PatternBytes;

constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kChunk = DownloadJob::kChunkSize;

class DownloadJobIntegration : public download_testing::DownloadDataTest {};
class SingleStreamSilenceSlow : public download_testing::DownloadDataTest {};

TEST_F(DownloadJobIntegration, SegmentGoesToTheSerializerInChunksAndItsRecordGrows) {
  // Throttled, so that the data arrive in many reads.
  Start(PatternBytes(2 * kMiB + 100000), 2 * kMiB, {{"throttle_bps", 8 * kMiB}});
  Plan(0);
  Plan(1);
  ASSERT_EQ(RunDownload(), JOB_RESULT_DONE);
  // 2 MiB in chunks of at least 256 KiB; the last carries what remains.
  uint32_t total = 0, count = 0;
  std::vector<uint32_t> records;
  while (BaseJob* job = Pop(JobPoolContainer::kSerializationQueue)) {
    ++count;
    ASSERT_EQ(job->execute(0), JOB_RESULT_DONE);
    delete job;
    records.push_back(Record(0));
  }
  EXPECT_GE(count, 2u);
  EXPECT_LE(count, 8u);
  EXPECT_GE(records[0], kChunk);
  for (size_t i = 0; i + 2 < records.size(); ++i) {
    EXPECT_GE(records[i + 1] - records[i], kChunk) << i;  // grows by a whole chunk each time
  }
  total = records.back();
  EXPECT_EQ(total, 2 * kMiB);
  EXPECT_EQ(data.outstandingSegments(), 1u);
  EXPECT_EQ(data.statusBytes(), 2 * kMiB);
  EXPECT_EQ(data.segments.getSegment(0), nullptr);  // accepted: freed

  ASSERT_EQ(RunDownload(), JOB_RESULT_DONE);  // the short last segment: one chunk
  EXPECT_EQ(RunSerializer(), std::vector<uint32_t>{JOB_RESULT_DONE});
  EXPECT_EQ(Record(1), 100000u);
  EXPECT_EQ(data.outstandingSegments(), 0u);
  EXPECT_EQ(OutputFile(), content);
  // Event 2 then event 3 for each segment, with its bytes.
  ASSERT_EQ(callback.seen.size(), 4u);
  EXPECT_EQ(callback.seen[0].event, FET_EVENT_SEGMENT_RECEIVED);
  EXPECT_EQ(callback.seen[1].event, FET_EVENT_SEGMENT_WRITTEN);
  EXPECT_EQ(callback.seen[1].bytes, content.substr(0, 2 * kMiB));
  EXPECT_EQ(callback.seen[3].bytes, content.substr(2 * kMiB));
  EXPECT_TRUE(DrainErrors().empty());
  EXPECT_EQ(data.jobActivity().at(0).bytesSerialized, content.size());
}

TEST_F(DownloadJobIntegration, RejectedSegmentIsFetchedAgainUntilTheEleventhIsFatal) {
  Start(PatternBytes(4 * 64 * 1024), 64 * 1024);
  for (uint32_t i = 0; i < 4; ++i) Plan(i);
  callback.rejectEvent = FET_EVENT_SEGMENT_RECEIVED;
  callback.rejectIndex = 3;
  callback.rejections = -1;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(RunDownload(), JOB_RESULT_DONE);
  for (int attempt = 0; attempt < 11; ++attempt) {
    ASSERT_EQ(RunDownload(), JOB_RESULT_ERROR) << attempt;
  }
  // Reset by its worker each time: the whole segment is asked for again.
  auto gets = server.Gets();
  ASSERT_EQ(gets.size(), 14u);
  for (size_t i = 3; i < gets.size(); ++i) {
    EXPECT_NE(gets[i]["headers"].dump().find("bytes=196608-262143"), std::string::npos) << i;
  }
  RunSerializer();
  EXPECT_EQ(Record(3), 0u);
  EXPECT_EQ(data.outstandingSegments(), 1u);
  auto queued = data.queuedErrors();
  ASSERT_EQ(queued.size(), 11u);
  EXPECT_EQ(queued[0].kind, kErrSegmentValidation);
  EXPECT_EQ(queued[0].code, 417);
  EXPECT_EQ(queued[0].segmentIndex, 3u);
  FETErrorInfo info;
  int32_t kind = 0;
  EXPECT_EQ(data.takeErrors(info, kind), ACTION_FATAL);
  EXPECT_EQ(kind, kErrSegmentValidation);
  EXPECT_EQ(info.errorType, ERROR_DOWNLOAD_FILE_INVALID);

  // Ten rejections, then an accepted fetch: the file comes out right.
  callback.rejections = 0;
  ASSERT_EQ(RunDownload(), JOB_RESULT_DONE);
  RunSerializer();
  EXPECT_EQ(data.outstandingSegments(), 0u);
  EXPECT_EQ(OutputFile(), content);
}

TEST_F(DownloadJobIntegration, WrittenSegmentRejectedGoesBackToTheFrontWithRecordZero) {
  Start(PatternBytes(3 * 64 * 1024), 64 * 1024);
  for (uint32_t i = 0; i < 3; ++i) Plan(i);
  callback.rejectEvent = FET_EVENT_SEGMENT_WRITTEN;
  callback.rejectIndex = 0;
  callback.rejections = 1;
  ASSERT_EQ(RunDownload(), JOB_RESULT_DONE);
  EXPECT_EQ(RunSerializer(), std::vector<uint32_t>{JOB_RESULT_DONE});
  EXPECT_EQ(Record(0), 0u);
  EXPECT_EQ(data.statusBytes(), 0u);
  EXPECT_EQ(data.outstandingSegments(), 3u);
  // A fresh job for segment 0 waits before segments 1 and 2.
  BaseJob* first = Pop(JobPoolContainer::kDownloadQueue);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->jobId, 0u);
  EXPECT_EQ(static_cast<DownloadJob*>(first)->bytesHeld(), 0u);
  data.jobQueues().enqueueJobAtFront(first, JobPoolContainer::kDownloadQueue);
  auto errors = DrainErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, kErrSegmentValidation);
  EXPECT_EQ(errors[0].segmentIndex, 0u);

  for (int i = 0; i < 3; ++i) ASSERT_EQ(RunDownload(), JOB_RESULT_DONE);
  RunSerializer();
  EXPECT_EQ(data.outstandingSegments(), 0u);
  EXPECT_EQ(data.statusBytes(), content.size());
  EXPECT_EQ(OutputFile(), content);
}

// A bad answer to a segment's GET: nothing of it reaches the file, the job
// fails with the kind given, and the next fetch writes the right bytes.
TEST_F(DownloadJobIntegration, BadRangedAnswersAreFetchedAgain) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    int32_t kind;
  } cases[] = {
      {"server ignores Range", {{"ignore_range", true}}, kErrUnparsable},
      {"short body", {{"short_body", 1000}}, kErrConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data.close();
    const uint32_t seg = 512 * 1024;
    Start(PatternBytes(3 * seg, 11), seg, {{"faults", {{"1", c.fault}}}});
    Plan(0);
    Plan(1);
    Plan(2);
    // Segment 0 first gets the bad answer.
    ASSERT_EQ(RunDownload(), JOB_RESULT_ERROR);
    RunSerializer();
    EXPECT_EQ(Record(0), 0u);
    auto errors = DrainErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, c.kind);
    if (c.kind == kErrUnparsable) {
      EXPECT_EQ(errors[0].code, 200);
    }
    EXPECT_EQ(data.jobActivity().at(0).bytesSerialized, 0u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(RunDownload(), JOB_RESULT_DONE);
    RunSerializer();
    EXPECT_EQ(data.outstandingSegments(), 0u);
    EXPECT_EQ(OutputFile(), content);
    EXPECT_TRUE(DrainErrors().empty());
    data.resumeFile.deleteKORDFile();
    testing_support::RemoveTree(dir);
  }
}

TEST_F(DownloadJobIntegration, ResumedSegmentAsksForTheRestAndKeepsItsRecord) {
  const uint32_t seg = 512 * 1024;
  Start(PatternBytes(seg, 3), seg);
  // 300 KiB of it are on disk from an earlier run.
  const uint32_t held = 300 * 1024;
  ASSERT_TRUE(data.outputFile().writeAt(0, content.data(), held));
  ASSERT_TRUE(data.resumeFile.writeSegmentRecord(0, held));
  Plan(0, held);
  ASSERT_EQ(RunDownload(), JOB_RESULT_DONE);
  auto gets = server.Gets();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_NE(gets[0]["headers"].dump().find("bytes=307200-524287"), std::string::npos);
  RunSerializer();
  EXPECT_EQ(Record(0), seg);
  EXPECT_EQ(OutputFile(), content);
  // The whole segment, held bytes included, went through event 2.
  ASSERT_GE(callback.seen.size(), 1u);
  EXPECT_EQ(callback.seen[0].bytes, content);
}

TEST_F(DownloadJobIntegration, SegmentAlreadyHeldIsValidatedBeforeItIsWritten) {
  const uint32_t seg = 64 * 1024;
  Start(PatternBytes(seg, 5), seg);
  Plan(0, seg);
  callback.rejectEvent = FET_EVENT_SEGMENT_RECEIVED;
  callback.rejectIndex = 0;
  callback.rejections = 1;
  EXPECT_EQ(RunDownload(), JOB_RESULT_ERROR);
  EXPECT_EQ(data.jobQueues().size(JobPoolContainer::kSerializationQueue), 0u);
  EXPECT_TRUE(server.Gets().empty());
  ASSERT_EQ(DrainErrors().size(), 1u);
  // Fetched again from its first byte.
  ASSERT_EQ(RunDownload(), JOB_RESULT_DONE);
  RunSerializer();
  EXPECT_EQ(OutputFile(), content);
  EXPECT_EQ(data.outstandingSegments(), 0u);
}

// A chunk whose write fails waits to be run again; the record never passes
// it and the segment is accepted only once it is written.
TEST_F(DownloadJobIntegration, FailedChunkIsRunAgainAndTheRecordWaitsForIt) {
  Start(PatternBytes(kMiB, 9), kMiB, {{"throttle_bps", 4 * kMiB}});
  Plan(0);
  ASSERT_EQ(RunDownload(), JOB_RESULT_DONE);
  ASSERT_GE(data.jobQueues().size(JobPoolContainer::kSerializationQueue), 3u);
  BaseJob* first = Pop(JobPoolContainer::kSerializationQueue);
  ASSERT_EQ(first->execute(0), JOB_RESULT_DONE);
  delete first;
  const uint32_t firstChunk = Record(0);
  EXPECT_GE(firstChunk, kChunk);
  // The second chunk meets a closed file.
  std::string temp = data.preferences().tempFilePath();
  data.outputFile().close();
  BaseJob* failed = Pop(JobPoolContainer::kSerializationQueue);
  ASSERT_EQ(failed->execute(0), JOB_RESULT_ERROR);
  EXPECT_EQ(DrainErrors().size(), 1u);
  ASSERT_TRUE(data.outputFile().open(temp));
  // The rest, last chunk included, are written first.
  for (uint32_t r : RunSerializer()) EXPECT_EQ(r, JOB_RESULT_DONE);
  EXPECT_EQ(Record(0), firstChunk);
  EXPECT_EQ(data.outstandingSegments(), 1u);
  EXPECT_NE(data.segments.getSegment(0), nullptr);
  EXPECT_EQ(callback.seen.size(), 1u);  // no event 3 yet
  // Run again (by a download worker): the segment is whole now.
  failed->reset();
  ASSERT_EQ(failed->execute(1), JOB_RESULT_DONE);
  delete failed;
  EXPECT_EQ(Record(0), kMiB);
  EXPECT_EQ(data.outstandingSegments(), 0u);
  EXPECT_EQ(callback.seen.size(), 2u);
  EXPECT_EQ(OutputFile(), content);
}

TEST_F(DownloadJobIntegration, PausedJobEndsWithResultTwoAndNoError) {
  const uint32_t seg = 1024 * 1024;
  Start(PatternBytes(seg, 4), seg, {{"throttle_bps", 400 * 1024}});
  Plan(0);
  BaseJob* job = Pop(JobPoolContainer::kDownloadQueue);
  uint32_t result = 99;
  std::thread runner([&] { result = job->execute(0); });
  while (job->state != JOB_RUNNING) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(job->pauseJob());
  runner.join();
  EXPECT_EQ(result, JOB_RESULT_PAUSED);
  EXPECT_EQ(job->state, JOB_STOPPED);
  EXPECT_TRUE(DrainErrors().empty());
  // Run again, it goes on from the bytes it holds.
  uint32_t held = static_cast<DownloadJob*>(job)->bytesHeld();
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, seg);
  data.jobQueues().enqueueJobAtFront(job, JobPoolContainer::kDownloadQueue);
  server.Serve(content);
  ASSERT_EQ(RunDownload(), JOB_RESULT_DONE);
  RunSerializer();
  EXPECT_EQ(OutputFile(), content);
}

TEST_F(DownloadJobIntegration, TerminatedJobLeavesQuietly) {
  const uint32_t seg = 1024 * 1024;
  Start(PatternBytes(seg, 4), seg, {{"stall_after_headers", true}, {"stall_ms", 5000}});
  Plan(0);
  BaseJob* job = Pop(JobPoolContainer::kDownloadQueue);
  kept.emplace_back(job);
  uint32_t result = 99;
  std::thread runner([&] { result = job->execute(0); });
  while (job->state != JOB_RUNNING) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(job->terminate());
  runner.join();
  EXPECT_EQ(result, JOB_RESULT_REQUEUE);
  EXPECT_TRUE(DrainErrors().empty());
}

TEST_F(DownloadJobIntegration, SingleStreamIsCutIntoValidatedPieces) {
  // 5 MiB in 2 MiB pieces: 2, 2 and 1 MiB at 0, 2 and 4 MiB.
  Start(PatternBytes(5 * kMiB, 8), 2 * kMiB, {}, true);
  Plan(0);
  ASSERT_EQ(RunDownload(), JOB_RESULT_DONE);
  auto gets = server.Gets();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(data.outstandingSegments(), 3u);  // three pieces wait to be written
  RunSerializer();
  EXPECT_EQ(data.outstandingSegments(), 0u);
  EXPECT_EQ(OutputFile(), content);
  std::vector<uint32_t> sizes;
  for (const auto& s : callback.seen) {
    if (s.event == FET_EVENT_SEGMENT_RECEIVED) sizes.push_back(s.size);
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{2 * kMiB, 2 * kMiB, kMiB}));
  EXPECT_EQ(data.statusBytes(), content.size());
  EXPECT_FALSE(data.responseHeaders["ETag"].empty());
  EXPECT_EQ(data.responseHeaders["Content-Encoding"], "");
}

TEST_F(DownloadJobIntegration, InitializeRefusesMissingParts) {
  Start(PatternBytes(64 * 1024), 64 * 1024);
  DownloadJob job;
  Segment s;
  EXPECT_FALSE(job.initialize(nullptr, &s, 0));
  EXPECT_FALSE(job.initialize(&data, nullptr, 0));
  FileSerializerJob chunk;
  EXPECT_FALSE(chunk.initialize(&data, nullptr, 0, 1, 0, 1));
  EXPECT_EQ(chunk.execute(0), JOB_RESULT_ERROR);
  EXPECT_FALSE(data.createAndAddDownloadingJob(nullptr, 0, 0, 0));
  EXPECT_FALSE(data.createAndAddSerializationJob(nullptr, 0, 0, 1, 0, 1));
  EXPECT_TRUE(lines.Has("50 DownloadJob::initialize : invalid parameters"));
}

// Workers and the serializer as the manager runs them: a segment whose
// answer ignores the range is fetched again and the file comes out whole.
TEST_F(DownloadJobIntegration, WorkersFetchEverySegmentThroughOneBadAnswer) {
  const uint32_t seg = 256 * 1024;
  Start(PatternBytes(6 * seg + 5000, 21), seg, {{"faults", {{"3", {{"ignore_range", true}}}}}});
  for (uint32_t i = 0; i < 7; ++i) Plan(i);
  WorkerThread serializer;
  ASSERT_TRUE(serializer.init(JobPoolContainer::kSerializationQueue, &data.jobQueues()));
  ASSERT_TRUE(serializer.run());
  ASSERT_TRUE(serializer.resume());
  WorkerThreadPool pool(&data);
  ASSERT_TRUE(pool.create(3));
  pool.activateAll();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (data.outstandingSegments() != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pool.closeAll();
  serializer.close();
  EXPECT_EQ(data.outstandingSegments(), 0u);
  EXPECT_EQ(OutputFile(), content);
  EXPECT_EQ(data.statusBytes(), content.size());
  auto errors = DrainErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, kErrUnparsable);
  EXPECT_EQ(server.Gets().size(), 8u);
}

// A read waits up to ten seconds for data before the silence is judged.
TEST_F(SingleStreamSilenceSlow, TransferGivesUp) {
  Start(PatternBytes(100000, 8), 2 * kMiB, {{"stall_after_headers", true}, {"stall_ms", 30000}},
        true);
  Plan(0);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(RunDownload(), JOB_RESULT_ERROR);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
  auto errors = DrainErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, kErrTimeout);
  EXPECT_EQ(errors[0].code, 60);
}

}  // namespace
