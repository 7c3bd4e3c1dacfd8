// Outside resume files (the magic, the segment records, the stored headers):
// checked against one run, then its records read as a resumed download does.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "download/kord_file_manager.h"
#include "download/resume_file.h"
#include "testing/temp_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing_support::TempRoot root;
  static const std::string path = root.dir() + "/job.kord";
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> headers;
  KORDFileManager::parseHeaders(text, headers);

  // The run the seeds were written for: four segments, the last one short.
  ResumeParameters run;
  run.etag = "\"5e1-abc\"";
  run.serverPath = "https://cdn.example/pkg/a.zip";
  run.fileSize = 100000;
  run.segmentSize = 32768;
  run.bytesToDownload = 100000;
  testing_support::WriteFile(path, text);
  KORDFileManager kord;
  if (checkResumeFile(kord, path, run)) {
    for (uint32_t index = 0; index < 4; ++index) {
      uint32_t length = index < 3 ? 32768 : 100000 - 3 * 32768;
      uint32_t done = 0;
      if (kord.readSegmentRecord(index, length, done) && done > length) std::abort();
    }
  }
  kord.close();
  int err = 0;
  deleteFile(path.c_str(), err);
  return 0;
}
