/*
 * Runs WorkerThread and WorkerThreadPool on real threads against the two job queues of a
 * DownloadGlobalData. A ScriptedJob decides how its first run ends and counts what the worker does
 * with it afterwards, so a test can tell a deleted job from one that was queued again. Workers act
 * on their own time: a test polls with Eventually for what they do by themselves, and checks
 * directly after calls that wait for them, such as close and pauseAll. A job that comes back to a
 * queue and is popped there belongs to the test.
 */
#include "download/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "download/download_test_fixture.h"
#include "download/file_serializer_job.h"

namespace {

using namespace std::chrono_literals;

// A job that ends the way it is told to and records where it ran.
class ScriptedJob : public BaseJob {
 public:
  // endState counts only for a scripted result; the two kinds that wait in a loop end in
  // JOB_STOPPED whatever was passed.
  ScriptedJob(uint32_t result, int32_t endState) : result_(result), endState_(endState) {}
  ~ScriptedJob() override { ++deleted; }
  // The state is set before runs is raised, so a test that has seen runs == 1 knows that the job
  // is past its own JOB_RUNNING assignment and a later request to stop is not overwritten by it.
  uint32_t execute(uint32_t worker) override {
    state = JOB_RUNNING;
    lastWorker = worker;
    ++runs;
    // Whatever moves the state away from JOB_RUNNING ends this run. The job then reports
    // JOB_STOPPED and asks for its place in a queue again.
    if (result_ == kRunUntilStopped) {
      while (state == JOB_RUNNING) std::this_thread::sleep_for(1ms);
      state = JOB_STOPPED;
      return JOB_RESULT_REQUEUE;
    }
    // A change of state is ignored here and only terminate() ends the run, which makes the closing
    // thread go through its checks.
    if (result_ == kNeverStops) {
      while (!terminated) std::this_thread::sleep_for(1ms);
      state = JOB_STOPPED;
      return JOB_RESULT_REQUEUE;
    }
    // The script holds for one run. A job made with JOB_RESULT_PAUSED returns that once, and its
    // second run returns JOB_RESULT_DONE with JOB_DONE.
    state = endState_;
    uint32_t r = result_;
    result_ = JOB_RESULT_DONE;  // the next run succeeds
    endState_ = JOB_DONE;
    return r;
  }
  bool terminate() override {
    terminated = true;
    terminatedAt = std::chrono::steady_clock::now();
    return true;
  }
  bool reset() override {
    ++resets;
    return true;
  }

  // Markers for execute(), not results: neither value is returned to the worker, which gets
  // JOB_RESULT_REQUEUE for both.
  static constexpr uint32_t kRunUntilStopped = 100;
  static constexpr uint32_t kNeverStops = 101;
  // Static because it has to be readable once the job is gone. It adds up over the tests, so
  // compare it with a value taken beforehand.
  static std::atomic<int> deleted;
  std::atomic<int> runs{0};
  std::atomic<int> resets{0};
  std::atomic<uint32_t> lastWorker{99};
  std::atomic<bool> terminated{false};
  std::chrono::steady_clock::time_point terminatedAt;

 private:
  uint32_t result_;
  int32_t endState_;
};
std::atomic<int> ScriptedJob::deleted{0};

// Polls every 5 ms. The condition is tried once more after the limit, so one that came true during
// the last sleep still counts.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

class WorkerThreadTest : public ::testing::Test {
 protected:
  download_testing::EngineLines lines;
  // With checks 10 ms apart, 30 of them put the terminate call about 300 ms into a close, and 100
  // put giving up at about 1 s, instead of the 3 s and 10 s of the defaults.
  testing_support::TempRoot root{{"download.close_terminate_checks", "30"},
                                 {"download.close_give_up_checks", "100"}};
  DownloadGlobalData data;
  // Refers into data, so it has to be declared after it.
  JobPoolContainer& queues = data.jobQueues();
};

// A worker that was never set up refuses to run or pause, yet stop and close succeed, so cleanup
// needs no check of how far the setup got. Index 2 is refused because the queues are 0 and 1.
TEST_F(WorkerThreadTest, InitAndRunRefuseWhatIsMissing) {
  WorkerThread w;
  EXPECT_FALSE(w.run());
  EXPECT_FALSE(w.init(2, &queues));
  EXPECT_FALSE(w.init(0, nullptr));
  EXPECT_FALSE(w.pause());
  EXPECT_TRUE(w.stop());
  EXPECT_TRUE(w.close());
  EXPECT_TRUE(lines.Has("50 WorkerThread::init : invalid paramters"));
}

TEST_F(WorkerThreadTest, JobsAreDeletedOrQueuedAgainByTheirResult) {
  // resets is compared only for a job that comes back, since a deleted one can no longer be read.
  struct Case {
    const char* name;
    uint32_t result;
    int32_t endState;
    bool deleted;
    int resets;
  } cases[] = {
      {"done", JOB_RESULT_DONE, JOB_DONE, true, 0},
      {"failed", JOB_RESULT_ERROR, JOB_STOPPED, false, 1},
      {"failed beyond repair", JOB_RESULT_ERROR, JOB_ERROR, true, 1},
      {"paused", JOB_RESULT_PAUSED, JOB_STOPPED, false, 0},
      {"to be queued again", JOB_RESULT_REQUEUE, JOB_STOPPED, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The serializer's queue: what comes back goes to the download queue.
    WorkerThread w;
    ASSERT_TRUE(w.init(JobPoolContainer::kSerializationQueue, &queues));
    ASSERT_TRUE(w.run());
    auto* job = new ScriptedJob(c.result, c.endState);
    // Taken while the worker is still paused, so the job cannot have been deleted yet.
    int before = ScriptedJob::deleted;
    queues.enqueueJob(job, JobPoolContainer::kSerializationQueue);
    ASSERT_TRUE(w.resume());
    ASSERT_TRUE(Eventually([&] {
      return ScriptedJob::deleted > before || queues.size(JobPoolContainer::kDownloadQueue) == 1;
    }));
    // Joins the thread before the outcome is examined, so nothing else touches the job or the
    // queue from here on.
    w.close();
    EXPECT_EQ(ScriptedJob::deleted > before, c.deleted);
    if (!c.deleted) {
      BaseJob* back = nullptr;
      ASSERT_TRUE(queues.popNextJob(&back, JobPoolContainer::kDownloadQueue));
      EXPECT_EQ(back, job);
      EXPECT_EQ(job->resets, c.resets);
      delete back;
    }
    EXPECT_EQ(queues.size(JobPoolContainer::kSerializationQueue), 0u);
  }
}

// Creating no workers succeeds and leaves the pool open for a later create. Workers are activated
// from the lowest index up and deactivated from the highest down: three calls activate 0 to 2, the
// fourth takes 3, and two deactivations then drop 3 and 2.
TEST_F(WorkerThreadTest, PoolOfNoneAndActivationOrder) {
  WorkerThreadPool pool(&data);
  EXPECT_TRUE(pool.create(0));
  EXPECT_EQ(pool.threadCount(), 0u);
  pool.pauseAll();  // no worker: returns at once

  ASSERT_TRUE(pool.create(5));
  for (int i = 0; i < 3; ++i) pool.activateNext();
  EXPECT_EQ(pool.activeCount(), 3u);
  pool.activateNext();
  EXPECT_TRUE(pool.isActive(3));
  EXPECT_EQ(pool.workerState(3), WORKER_RUNNING);
  pool.deactivateLast();
  EXPECT_FALSE(pool.isActive(3));
  pool.deactivateLast();
  EXPECT_FALSE(pool.isActive(2));
  EXPECT_TRUE(pool.isActive(1));
  EXPECT_EQ(pool.activeCount(), 2u);
  // Deactivating only asks the worker to pause, so its state is polled. After pauseAll below it is
  // read directly, because that call waits.
  EXPECT_TRUE(Eventually([&] { return pool.workerState(2) == WORKER_PAUSED; }));
  EXPECT_EQ(pool.workerState(9), -1);

  pool.activateAll();
  EXPECT_EQ(pool.activeCount(), 5u);
  pool.pauseAll();
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(pool.workerState(i), WORKER_PAUSED) << i;
  pool.resumeActive();
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(pool.workerState(i), WORKER_RUNNING) << i;
  pool.closeAll();
  EXPECT_EQ(pool.threadCount(), 0u);
  EXPECT_EQ(pool.activeCount(), 0u);
}

TEST_F(WorkerThreadTest, BackedOffJobPausesItsWorkerUntilResumed) {
  WorkerThreadPool pool(&data);
  ASSERT_TRUE(pool.create(1));
  pool.activateAll();
  auto* job = new ScriptedJob(JOB_RESULT_PAUSED, JOB_BACKED_OFF);
  queues.enqueueJob(job, JobPoolContainer::kDownloadQueue);
  ASSERT_TRUE(Eventually([&] { return pool.workerState(0) == WORKER_PAUSED; }));
  // Time enough for a worker that had not paused to take the job again, which would show as a
  // second run.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(job->runs, 1);  // waits at the front of the queue
  EXPECT_EQ(queues.size(JobPoolContainer::kDownloadQueue), 1u);
  // The job succeeds on its second run and may be deleted at once, so it is not read after this.
  pool.resumeActive();
  EXPECT_TRUE(Eventually([&] { return queues.size(JobPoolContainer::kDownloadQueue) == 0; }));
  pool.closeAll();
}

TEST_F(WorkerThreadTest, PauseWaitsForTheRunningJobToLeave) {
  WorkerThreadPool pool(&data);
  ASSERT_TRUE(pool.create(2));
  pool.activateAll();
  auto* job = new ScriptedJob(ScriptedJob::kRunUntilStopped, JOB_DONE);
  queues.enqueueJob(job, JobPoolContainer::kDownloadQueue);
  ASSERT_TRUE(Eventually([&] { return job->runs == 1; }));
  pool.pauseAll();  // the job is told to pause and leaves
  // No polling is needed: pauseAll returns once both workers are paused, and by then the job has
  // been put back.
  EXPECT_EQ(queues.size(JobPoolContainer::kDownloadQueue), 1u);
  pool.closeAll();
}

TEST_F(WorkerThreadTest, CloseTerminatesAJobThatDoesNotStop) {
  WorkerThread w;
  ASSERT_TRUE(w.init(JobPoolContainer::kDownloadQueue, &queues));
  ASSERT_TRUE(w.run());
  ASSERT_TRUE(w.resume());
  auto* job = new ScriptedJob(ScriptedJob::kNeverStops, JOB_DONE);
  queues.enqueueJob(job, JobPoolContainer::kDownloadQueue);
  ASSERT_TRUE(Eventually([&] { return job->runs == 1; }));
  // The lower bound checked below, 250 ms, leaves some slack under 30 x 10 = 300 ms.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.close());
  EXPECT_TRUE(job->terminated);
  // Told after 30 checks of 10 ms.
  EXPECT_GE(job->terminatedAt - begin, 250ms);
  EXPECT_EQ(w.state(), WORKER_STOPPED);
  EXPECT_TRUE(lines.Has("30 forcing the job (0) to terminate."));
  // The terminated job returned JOB_RESULT_REQUEUE, so it is back in the queue and has to be
  // deleted here.
  BaseJob* back = nullptr;
  ASSERT_TRUE(queues.popNextJob(&back, JobPoolContainer::kDownloadQueue));
  delete back;
}

// The serializer's failed chunk goes to the download queue, where a
// download worker writes it.
TEST_F(WorkerThreadTest, FailedChunkIsWrittenByADownloadWorker) {
  FETInputStruct in;
  in.serverfullpath = "http://127.0.0.1:1/f.bin";
  in.targetFolder = root.Path("/tmp");
  in.targetFileName = "f.bin";
  ASSERT_TRUE(data.init(in));
  std::string temp = data.preferences().tempFilePath();
  int err = 0;
  ASSERT_TRUE(createFile(temp.c_str(), err));
  ASSERT_TRUE(data.segments.reset(1));
  Segment* s = nullptr;
  ASSERT_TRUE(data.segments.createAndGetSegmentFromPool(0, &s));
  s->set(0, 4, 0);
  ASSERT_TRUE(s->allocateBuffer());
  std::memcpy(s->buffer, "data", 4);
  // One chunk is owed; the count falls to 0 when it has been written, which is what the end of the
  // test waits for.
  data.setOutstandingSegments(1);
  ASSERT_TRUE(data.createAndAddSerializationJob(s, 0, 0, 4, 0, 1));

  WorkerThread serializer;
  ASSERT_TRUE(serializer.init(JobPoolContainer::kSerializationQueue, &queues));
  ASSERT_TRUE(serializer.run());
  ASSERT_TRUE(serializer.resume());  // the file is not open yet: the write fails
  // The failure must have happened before the file is opened, or the serializer could write the
  // chunk itself and the pool would have nothing to do.
  ASSERT_TRUE(Eventually([&] { return queues.size(JobPoolContainer::kDownloadQueue) == 1; }));
  ASSERT_TRUE(data.outputFile().open(temp));
  WorkerThreadPool pool(&data);
  ASSERT_TRUE(pool.create(1));
  pool.activateAll();
  EXPECT_TRUE(Eventually([&] { return data.outstandingSegments() == 0; }));
  EXPECT_EQ(testing_support::ReadFile(temp), "data");
  pool.closeAll();
  serializer.close();
}

}  // namespace
