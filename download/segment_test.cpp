/*
 * Checks the segment and its pool, then the job queues and the state changes of a job. The pool
 * tests follow slots through replacement, growth and freeing, and the buffer test covers reuse and
 * release. The job tests use a small job class that counts its living instances, which shows who
 * deletes a job: the caller after a pop, the container for what still waits.
 */
#include "download/segment.h"

#include <gtest/gtest.h>

#include "download/job_pool.h"

namespace {

TEST(SegmentPoolTest, SlotsAndGrowth) {
  SegmentPool pool;
  ASSERT_TRUE(pool.reset(8));
  Segment* s = nullptr;
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(3, &s));
  s->set(3 * 100, 100, 3);
  // No size is passed, so the buffer takes the 100 bytes given to set.
  ASSERT_TRUE(s->allocateBuffer());
  EXPECT_EQ(s->end, 399u);
  EXPECT_EQ(pool.getSegment(3), s);

  // An occupied slot gets a fresh segment.
  Segment* again = nullptr;
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(3, &again));
  EXPECT_EQ(pool.getSegment(3), again);
  EXPECT_EQ(again->size, 0u);
  EXPECT_EQ(again->buffer, nullptr);

  EXPECT_FALSE(pool.createAndGetSegmentFromPool(8, &s));  // out of bound
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(0, nullptr));

  // Growth keeps the old slots.
  Segment* next = nullptr;
  // Index 8 is the first one beyond a capacity of 8, so a single doubling to 16 makes room for it.
  ASSERT_TRUE(pool.createNextSegmentInPool(8, &next));
  EXPECT_EQ(pool.capacity(), 16u);
  EXPECT_EQ(pool.getSegment(8), next);
  EXPECT_EQ(pool.getSegment(3), again);
  // Capacity goes from 16 to 32, which still does not reach 40. The call fails but keeps the
  // growth, as the next check shows.
  EXPECT_FALSE(pool.createNextSegmentInPool(40, &next));  // one doubling is not enough
  EXPECT_EQ(pool.capacity(), 32u);

  EXPECT_TRUE(pool.freeSegmentInPool(3));
  EXPECT_EQ(pool.getSegment(3), nullptr);
  // Valid indexes end at 31 here, so 32 is the first to be refused.
  EXPECT_FALSE(pool.freeSegmentInPool(32));
  pool.clear();
  EXPECT_EQ(pool.capacity(), 0u);
  EXPECT_EQ(pool.getSegment(8), nullptr);
}

TEST(SegmentPoolTest, SegmentBuffer) {
  Segment s;
  s.set(0, 0, 0);  // the whole file in single-stream mode
  EXPECT_EQ(s.end, 0u);
  // The segment's own size is 0, so the wanted length has to be passed in.
  ASSERT_TRUE(s.allocateBuffer(64));
  uint8_t* b = s.buffer;
  EXPECT_TRUE(s.allocateBuffer(128));  // an existing buffer stays
  EXPECT_EQ(s.buffer, b);
  s.bytesRestored = 10;
  s.resetCounters();
  EXPECT_EQ(s.bytesRestored, 0u);
  s.bytesRestored = 10;
  s.release();
  EXPECT_EQ(s.bytesRestored, 0u);
  EXPECT_EQ(s.buffer, nullptr);
}

// Counts how many jobs are alive, so the queues are seen to delete theirs.
class CountedJob : public BaseJob {
 public:
  static int alive;
  explicit CountedJob(uint32_t id) { jobId = id; ++alive; }
  ~CountedJob() override { --alive; }
  uint32_t execute(uint32_t) override { return JOB_RESULT_DONE; }
  bool terminate() override { return true; }
  bool reset() override { return true; }
};
int CountedJob::alive = 0;

TEST(JobPoolTest, QueuesInOrderAndDeleteWhatWaits) {
  {
    // The inner scope destroys the container while jobs still wait in it, so the count after it
    // shows whether they were deleted.
    JobPoolContainer pool;
    EXPECT_TRUE(pool.enqueueJob(new CountedJob(1), 0));
    EXPECT_TRUE(pool.enqueueJob(new CountedJob(2), 0));
    // Queue 0 now holds 3, 1, 2, which is the order the pops below rely on.
    EXPECT_TRUE(pool.enqueueJobAtFront(new CountedJob(3), 0));
    EXPECT_TRUE(pool.enqueueJob(new CountedJob(4), 1));
    EXPECT_FALSE(pool.enqueueJob(nullptr, 0));
    EXPECT_FALSE(pool.enqueueJobAtFront(nullptr, 1));
    EXPECT_EQ(pool.size(0), 3u);
    EXPECT_EQ(pool.size(1), 1u);
    EXPECT_EQ(pool.size(5), 1u);  // any other index: the serialization queue

    BaseJob* job = nullptr;
    ASSERT_TRUE(pool.popNextJob(&job, 0));
    EXPECT_EQ(job->jobId, 3u);
    // A popped job belongs to whoever took it, so the test deletes it.
    delete job;
    ASSERT_TRUE(pool.popNextJob(&job, 0));
    EXPECT_EQ(job->jobId, 1u);
    delete job;
    EXPECT_FALSE(pool.popNextJob(nullptr, 0));

    // This made-up address is never followed; it only shows that a failed pop leaves the output
    // pointer alone. Unlike size, a pop does not treat index 2 as the serialization queue, where
    // job 4 still waits.
    BaseJob* untouched = reinterpret_cast<BaseJob*>(0x1);
    EXPECT_FALSE(pool.popNextJob(&untouched, 2));
    EXPECT_EQ(untouched, reinterpret_cast<BaseJob*>(0x1));
    // Jobs 2 and 4 are left, one in each queue.
    EXPECT_EQ(CountedJob::alive, 2);
  }
  EXPECT_EQ(CountedJob::alive, 0);

  JobPoolContainer empty;
  BaseJob* untouched = reinterpret_cast<BaseJob*>(0x1);
  EXPECT_FALSE(empty.popNextJob(&untouched, 1));
  EXPECT_EQ(untouched, reinterpret_cast<BaseJob*>(0x1));
}

TEST(JobPoolTest, JobStates) {
  struct Case {
    int32_t from;
    bool pauseOk;
    int32_t afterPause;
    bool resumeOk;
    int32_t afterResume;
    int32_t afterStop;
  } cases[] = {
      {JOB_PAUSED, true, JOB_PAUSED, true, JOB_RUNNING, JOB_STOPPING},
      {JOB_RUNNING, true, JOB_PAUSING, true, JOB_RUNNING, JOB_STOPPING},
      {JOB_PAUSING, true, JOB_PAUSED, true, JOB_RUNNING, JOB_STOPPING},
      {JOB_ERROR, true, JOB_PAUSED, true, JOB_RUNNING, JOB_STOPPING},
      {JOB_BACKED_OFF, true, JOB_PAUSED, true, JOB_RUNNING, JOB_STOPPING},
      {JOB_STOPPING, false, JOB_STOPPING, false, JOB_STOPPING, JOB_STOPPING},
      {JOB_STOPPED, false, JOB_STOPPED, false, JOB_STOPPED, JOB_STOPPED},
      {JOB_DONE, false, JOB_DONE, false, JOB_DONE, JOB_STOPPED},
  };
  // The state is set back to the starting one before each call, so pause, resume and stop are
  // tested independently and not as a chain.
  for (const auto& c : cases) {
    CountedJob j(0);
    j.state = c.from;
    EXPECT_EQ(j.pauseJob(), c.pauseOk) << c.from;
    EXPECT_EQ(j.state, c.afterPause) << c.from;
    j.state = c.from;
    EXPECT_EQ(j.resumeJob(), c.resumeOk) << c.from;
    EXPECT_EQ(j.state, c.afterResume) << c.from;
    j.state = c.from;
    EXPECT_TRUE(j.stopJob());
    EXPECT_EQ(j.state, c.afterStop) << c.from;
  }
  CountedJob fresh(0);
  EXPECT_EQ(fresh.state, JOB_PAUSED);
}

}  // namespace
