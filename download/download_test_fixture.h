// Test support for the jobs and workers: a served file, the shared data of a
// download prepared the way the planning leaves it, and helpers that run the
// queued jobs on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "download/download_global_data.h"
#include "download/engine_test_support.h"
#include "download/kord_file_manager.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"

namespace download_testing {

// Deterministic bytes that differ from segment to segment.
std::string PatternBytes(size_t size, uint32_t seed = 7);

// Serves one file at "/f.bin" with the fake server's download faults.
class DownloadServer {
 public:
  explicit DownloadServer(const std::string& dir);
  ~DownloadServer();
  // `download` is the route's "download" object; "file" is filled in.
  void Serve(const std::string& content, nlohmann::json download = nlohmann::json::object());
  std::string Url() const;
  // GET requests to the file, oldest first.
  std::vector<nlohmann::json> Gets() const;

 private:
  std::string dir_;
  std::unique_ptr<testing_support::FakeServices> services_;
};

// Records the segment events and answers them from a script.
class SegmentCallback : public IFetIntercept {
 public:
  int intercept(int event, void* data, int size) override;
  struct Seen {
    int event;
    uint32_t size, index;
    std::string bytes;
  };
  std::vector<Seen> seen;
  // Rejects event `rejectEvent` for segment `rejectIndex` this many times (-1: always).
  int rejectEvent = 0;
  uint32_t rejectIndex = 0;
  int rejections = 0;
};

class DownloadDataTest : public ::testing::Test {
 protected:
  DownloadDataTest();
  ~DownloadDataTest() override;

  // Serves `content`, initialises the data for it and prepares the output
  // and resume files of a fresh download of segments of `segmentSize`.
  void Start(const std::string& content, uint32_t segmentSize, nlohmann::json download = {},
             bool singleStream = false);
  // Segment i of the plan, and one download job for it.
  Segment* Plan(uint32_t index, uint32_t bytesHeld = 0);
  // Pops the first job of the queue (null when empty).
  BaseJob* Pop(int queue);
  // Runs the first download job; its result.
  uint32_t RunDownload(uint32_t worker = 0);
  // Runs every serialization job waiting, in order; their results.
  std::vector<uint32_t> RunSerializer();
  // Errors queued so far, all kinds, taken out.
  std::vector<DownloadError> DrainErrors();
  uint32_t Record(uint32_t index);
  std::string OutputFile();

  EngineLines lines;
  testing_support::TempRoot root;
  std::string dir;
  DownloadServer server;
  std::string content;
  uint32_t segmentSize = 0;
  DownloadGlobalData data;
  SegmentCallback callback;
  std::vector<std::unique_ptr<BaseJob>> kept;  // jobs a test took out of the queues
};

}  // namespace download_testing
