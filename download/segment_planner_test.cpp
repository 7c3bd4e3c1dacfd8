#include "download/segment_planner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "download/engine_test_support.h"
#include "testing/temp_root.h"

namespace {

using download_testing::EngineLines;

constexpr uint32_t kMiB = 1048576;
constexpr uint32_t kKiB = 1024;

// What the planner queued: {start, size, index, bytes held}.
using Queued = std::tuple<uint64_t, uint32_t, uint32_t, uint32_t>;

struct Recorder {
  std::vector<Queued> jobs;
  std::vector<Segment*> segments;
  uint32_t refuse = UINT32_MAX;  // job id to refuse
  QueueDownloadJob Sink() {
    return [this](Segment* s, uint32_t id, uint32_t held) {
      EXPECT_EQ(id, s->index);
      if (id == refuse) return false;
      jobs.emplace_back(s->start, s->size, s->index, held);
      segments.push_back(s);
      return true;
    };
  }
};

TEST(SegmentPlannerTest, FreshPlans) {
  EngineLines log;
  struct Case {
    SegmentPlan plan;
    std::vector<Queued> want;
  } cases[] = {
      {{0, 5 * kMiB, 2 * kMiB, false},
       {{0, 2 * kMiB, 0, 0}, {2 * kMiB, 2 * kMiB, 1, 0}, {4 * kMiB, kMiB, 2, 0}}},
      {{0, 4 * kMiB, 2 * kMiB, false}, {{0, 2 * kMiB, 0, 0}, {2 * kMiB, 2 * kMiB, 1, 0}}},
      // A part of the file: segments start at the part's first byte.
      {{1000, 3 * kMiB + 1, kMiB, false},
       {{1000, kMiB, 0, 0}, {1000 + kMiB, kMiB, 1, 0}, {1000 + 2 * kMiB, kMiB, 2, 0},
        {1000 + 3 * kMiB, 1, 3, 0}}},
      // Fewer bytes than one segment.
      {{0, 10, kMiB, false}, {{0, 10, 0, 0}}},
      // Nothing known of the size, or single stream: one whole-file job.
      {{0, 0, kMiB, false}, {{0, 0, 0, 0}}},
      {{0, 5 * kMiB, kMiB, true}, {{0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SegmentPool pool;
    Recorder r;
    uint32_t outstanding = 99;
    EXPECT_EQ(planFreshSegments(pool, c.plan, r.Sink(), outstanding), 0);
    EXPECT_EQ(r.jobs, c.want) << c.plan.bytesToDownload;
    EXPECT_EQ(outstanding, c.want.size());
    for (size_t i = 0; i < r.segments.size(); ++i) EXPECT_EQ(pool.getSegment(i), r.segments[i]);
  }
}

TEST(SegmentPlannerTest, ARefusedJobFailsThePlanButTheOthersAreQueued) {
  EngineLines log;
  SegmentPool pool;
  Recorder r;
  r.refuse = 1;
  uint32_t outstanding = 0;
  EXPECT_EQ(planFreshSegments(pool, {0, 3 * kMiB, kMiB, false}, r.Sink(), outstanding), -2);
  ASSERT_EQ(r.jobs.size(), 2u);
  EXPECT_EQ(std::get<2>(r.jobs[1]), 2u);
  EXPECT_EQ(pool.getSegment(1), nullptr);  // freed, nobody holds it

  Recorder whole;
  whole.refuse = 0;
  SegmentPool one;
  EXPECT_EQ(planFreshSegments(one, {0, 0, kMiB, false}, whole.Sink(), outstanding), -2);
  EXPECT_EQ(one.getSegment(0), nullptr);
}

class ResumedPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int err = 0;
    ASSERT_TRUE(createFile(kordPath.c_str(), err));
    ASSERT_TRUE(kord.open(kordPath));
    ASSERT_TRUE(kord.writeKORDMetaInfoString());
    ASSERT_TRUE(createFile(tempPath.c_str(), err));
    ASSERT_TRUE(extendFile(tempPath.c_str(), err, plan.bytesToDownload));
    ASSERT_TRUE(output.open(tempPath));
    // Every byte of the temporary file tells its own offset.
    std::vector<uint8_t> bytes(plan.bytesToDownload);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    ASSERT_TRUE(output.writeAt(0, bytes.data(), static_cast<uint32_t>(bytes.size())));
    pattern = std::move(bytes);
  }
  void WriteRawRecord(uint32_t index, const std::string& text) {
    DownloadFile f;
    ASSERT_TRUE(f.open(kordPath));
    ASSERT_TRUE(f.writeAt(KORDFileManager::recordOffset(index), text.data(), 21));
  }
  int Plan(Recorder& r) {
    return planResumedSegments(pool, plan, kord, output, r.Sink(), restored, outstanding);
  }

  testing_support::TempRoot root{{"download.file_retry_ms", "1"}};
  std::string tempPath = root.Path("/tmp/f.dmg.kordownload");
  std::string kordPath = tempPath + ".kord";
  // A part starting at byte 5000 of the file: 2 x 2 MiB and a last 1 MiB.
  SegmentPlan plan{5000, 5 * kMiB, 2 * kMiB, false};
  KORDFileManager kord;
  DownloadFile output;
  SegmentPool pool;
  std::vector<uint8_t> pattern;
  uint64_t restored = 0;
  uint32_t outstanding = 0;
  EngineLines log;
};

TEST_F(ResumedPlanTest, CompletePartialAndEmptySegments) {
  ASSERT_TRUE(kord.writeSegmentRecord(0, 2 * kMiB));   // complete
  ASSERT_TRUE(kord.writeSegmentRecord(1, 0));          // nothing yet
  ASSERT_TRUE(kord.writeSegmentRecord(2, 300 * kKiB));  // the last, partly
  Recorder r;
  ASSERT_EQ(Plan(r), 0);
  EXPECT_EQ(r.jobs, (std::vector<Queued>{{5000 + 2 * kMiB, 2 * kMiB, 1, 0},
                                         {5000 + 4 * kMiB, kMiB, 2, 300 * kKiB}}));
  EXPECT_EQ(outstanding, 2u);
  // Only whole segments count: the partial one's bytes are counted when its
  // job hands the segment to the serializer.
  EXPECT_EQ(restored, 2u * kMiB);
  EXPECT_EQ(pool.getSegment(0), nullptr);
  // The partial segment's buffer holds its own bytes: those at n x S of the
  // temporary file, not at its absolute start.
  Segment* last = r.segments[1];
  EXPECT_EQ(last->bytesRestored, 300u * kKiB);
  ASSERT_NE(last->buffer, nullptr);
  EXPECT_EQ(std::memcmp(last->buffer, pattern.data() + 4 * kMiB, 300 * kKiB), 0);
  EXPECT_TRUE(log.Has("10 partially downloaded bytes for segment 2 is 307200"));
  EXPECT_TRUE(log.Has("10 already downloaded bytes for segment 0 is 2097152"));
}

TEST_F(ResumedPlanTest, EverythingOnDiskQueuesNothing) {
  ASSERT_TRUE(kord.writeSegmentRecord(0, 2 * kMiB));
  ASSERT_TRUE(kord.writeSegmentRecord(1, 2 * kMiB));
  ASSERT_TRUE(kord.writeSegmentRecord(2, kMiB));
  Recorder r;
  ASSERT_EQ(Plan(r), 0);
  EXPECT_TRUE(r.jobs.empty());
  EXPECT_EQ(outstanding, 0u);
  EXPECT_EQ(restored, 5u * kMiB);
}

TEST_F(ResumedPlanTest, RecordsThatCannotBeTrustedFailThePlan) {
  struct Case {
    uint32_t index;
    std::string record;
  } cases[] = {
      {0, "             2097153\n"},  // more than a segment holds
      {2, "             2097152\n"},  // a full segment's worth in the short last one
      {1, "        12345678901x\n"},  // not a number
      {2, "                 123 "},   // no line feed
  };
  for (const auto& c : cases) {
    WriteRawRecord(c.index, c.record);
    Recorder r;
    EXPECT_EQ(Plan(r), -2) << c.record;
    for (Segment* s : r.segments) EXPECT_EQ(s->buffer, nullptr);
    ASSERT_TRUE(kord.writeSegmentRecord(c.index, 0));
  }
  Recorder r;
  EXPECT_EQ(Plan(r), 0);
}

TEST_F(ResumedPlanTest, ARefusedJobFailsThePlanAfterTheLoop) {
  ASSERT_TRUE(kord.writeSegmentRecord(1, 10));
  Recorder r;
  r.refuse = 1;
  EXPECT_EQ(Plan(r), -2);
  ASSERT_EQ(r.jobs.size(), 2u);
  EXPECT_EQ(pool.getSegment(1), nullptr);
}

}  // namespace
