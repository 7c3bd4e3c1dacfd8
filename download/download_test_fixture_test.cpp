// Shared by the job and worker tests (linked into the folder's test program).
#include "download/download_test_fixture.h"

#include <cstring>

#include "download/download_file.h"


namespace download_testing {

// Xorshift generator: the same size and seed give the same bytes. A state of zero would stay zero
// for good, so the added 1 keeps seed 0 from starting there (x is then 1).
std::string PatternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

DownloadServer::DownloadServer(const std::string& dir) : dir_(dir) {}
DownloadServer::~DownloadServer() = default;

// The first call starts the fake services, later ones only swap the scenario. Url and Gets
// dereference services_, so one Serve has to come before either of them.
void DownloadServer::Serve(const std::string& content, nlohmann::json download) {
  std::string file = dir_ + "/served.bin";
  testing_support::WriteFile(file, content);
  download["file"] = file;
  nlohmann::json scenario = {{"routes", {{{"path", "/f.bin"}, {"download", download}}}}};
  if (!services_) {
    services_ = std::make_unique<testing_support::FakeServices>(dir_ + "/services", scenario.dump());
  } else {
    services_->SetScenario(scenario.dump());
  }
}

std::string DownloadServer::Url() const {
  return services_->Url() + "/f.bin";
}

std::vector<nlohmann::json> DownloadServer::Gets() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : services_->Requests("http")) {
    if (r.value("method", "") == "GET" && r.value("path", "") == "/f.bin") out.push_back(r);
  }
  return out;
}

// The bytes are copied into seen because the record only points at them. Rejected events are
// recorded too. With rejections at 2, two matching calls return 1 and the third returns 0; at -1
// the count never moves, so each match is rejected.
int SegmentCallback::intercept(int event, void* data, int size) {
  auto* record = static_cast<FETSegmentRecord*>(data);
  EXPECT_EQ(size, static_cast<int>(sizeof(FETSegmentRecord)));
  Seen s{event, record->size, record->index,
         std::string(reinterpret_cast<const char*>(record->data), record->size)};
  seen.push_back(s);
  if (event == rejectEvent && record->index == rejectIndex && rejections != 0) {
    if (rejections > 0) --rejections;
    return 1;
  }
  return 0;
}

// root is declared before dir and server in the class, so it is built first and both can take
// their paths from it.
DownloadDataTest::DownloadDataTest()
    : root({{"download.file_retry_ms", "1"},
            {"download.single_stream_silence_s", "1"},
            {"download.close_terminate_checks", "30"},
            {"download.close_give_up_checks", "100"}}),
      dir(root.Path("/tmp/dl")),
      server(root.dir()) {}

DownloadDataTest::~DownloadDataTest() { data.close(); }

void DownloadDataTest::Start(const std::string& served, uint32_t segSize, nlohmann::json download,
                             bool singleStream) {
  content = served;
  segmentSize = segSize;
  // The header's default argument is a null value; it is turned into an empty object before the
  // route is built from it.
  if (download.is_null()) download = nlohmann::json::object();
  server.Serve(served, download);
  FETInputStruct in;
  in.serverfullpath = server.Url();
  in.targetFolder = dir;
  in.targetFileName = "f.bin";
  in.preferences.segmentSize = segSize;
  in.preferences.isSingleStreamFileDownload = singleStream;
  ASSERT_TRUE(data.init(in));
  DownloadPreferences& prefs = data.preferences();
  prefs.singleStream = singleStream;
  data.singleStreamRequested = singleStream;
  data.downloadStart = 0;
  data.bytesToDownload = singleStream ? 0 : served.size();
  data.remoteSize = served.size();
  int err = 0;
  ASSERT_TRUE(createDirectory(dir.c_str(), err));
  std::string temp = prefs.tempFilePath();
  ASSERT_TRUE(createFile(temp.c_str(), err));
  if (!singleStream) {
    ASSERT_TRUE(extendFile(temp.c_str(), err, served.size()));
  }
  ASSERT_TRUE(data.outputFile().open(temp));
  std::string kord = temp + ".kord";
  ASSERT_TRUE(createFile(kord.c_str(), err));
  ASSERT_TRUE(data.resumeFile.open(kord));
  ASSERT_TRUE(data.resumeFile.writeKORDMetaInfoString());
  // Rounds up, so a short tail gets a segment of its own: 2500 bytes in segments of 1000 give
  // (2500 + 999) / 1000 = 3. A single stream has one segment whatever its size.
  uint32_t n = singleStream ? 1 : static_cast<uint32_t>((served.size() + segSize - 1) / segSize);
  ASSERT_TRUE(data.segments.reset(n));
  data.resetJobActivity(4);
  // One callback object takes both events, so seen holds received and written segments in the
  // order they happened.
  data.addFETIntercept(FET_EVENT_SEGMENT_RECEIVED, &callback);
  data.addFETIntercept(FET_EVENT_SEGMENT_WRITTEN, &callback);
}

// Needs Start first, and an index inside the plan it made, since the size is taken from the
// content left after the segment's start.
Segment* DownloadDataTest::Plan(uint32_t index, uint32_t bytesHeld) {
  Segment* s = nullptr;
  EXPECT_TRUE(data.segments.createAndGetSegmentFromPool(index, &s));
  if (!s) return nullptr;
  if (data.preferences().singleStream) {
    s->set(0, 0, 0);
  } else {
    // The index is widened before the product, which could overflow 32 bits. The last segment is
    // cut to what is left: index 2 of 2500 bytes in segments of 1000 starts at 2000 and has 500
    // bytes.
    uint64_t start = uint64_t{index} * segmentSize;
    s->set(start, static_cast<uint32_t>(std::min<uint64_t>(segmentSize, content.size() - start)),
           index);
  }
  // Puts the segment in the state of a resumed one, with its first bytesHeld bytes already in the
  // buffer. bytesHeld may not exceed the segment's size.
  if (bytesHeld) {
    s->bytesRestored = bytesHeld;
    EXPECT_TRUE(s->allocateBuffer());
    std::memcpy(s->buffer, content.data() + s->start, bytesHeld);
  }
  EXPECT_TRUE(data.createAndAddDownloadingJob(s, index, bytesHeld, 0));
  data.addOutstandingSegments(1);
  return s;
}

BaseJob* DownloadDataTest::Pop(int queue) {
  BaseJob* job = nullptr;
  return data.jobQueues().popNextJob(&job, queue) ? job : nullptr;
}

// 99 stands for an empty queue, which also fails the test. A job that may run again goes back to
// the front, so the next call runs the same one.
uint32_t DownloadDataTest::RunDownload(uint32_t worker) {
  BaseJob* job = Pop(JobPoolContainer::kDownloadQueue);
  EXPECT_NE(job, nullptr);
  if (!job) return 99;
  uint32_t r = job->execute(worker);
  // As a worker does with the result.
  if (r == JOB_RESULT_DONE) {
    delete job;
  } else {
    // The reset comes before the state is read: a job still in JOB_ERROR after it is dropped,
    // others are queued again.
    if (r == JOB_RESULT_ERROR) job->reset();
    if (job->state == JOB_ERROR) {
      delete job;
    } else {
      data.jobQueues().enqueueJobAtFront(job, JobPoolContainer::kDownloadQueue);
    }
  }
  return r;
}

// A job that is not done goes to the download queue, not back to this one, so the loop ends even
// when the write keeps failing.
std::vector<uint32_t> DownloadDataTest::RunSerializer() {
  std::vector<uint32_t> results;
  while (BaseJob* job = Pop(JobPoolContainer::kSerializationQueue)) {
    uint32_t r = job->execute(0);
    results.push_back(r);
    if (r == JOB_RESULT_DONE) {
      delete job;
    } else {
      job->reset();
      data.jobQueues().enqueueJobAtFront(job, JobPoolContainer::kDownloadQueue);
    }
  }
  return results;
}

// The list is copied before erasing, which goes by kind and changes the queue.
std::vector<DownloadError> DownloadDataTest::DrainErrors() {
  std::vector<DownloadError> all = data.queuedErrors();
  for (const auto& e : all) data.eraseErrors(e.kind);
  return all;
}

uint32_t DownloadDataTest::Record(uint32_t index) {
  uint32_t done = 0;
  EXPECT_TRUE(data.resumeFile.readSegmentRecord(index, 0xffffffffu, done));
  return done;
}

std::string DownloadDataTest::OutputFile() {
  return testing_support::ReadFile(data.preferences().tempFilePath());
}

}  // namespace download_testing
