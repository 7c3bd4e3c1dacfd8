// How a download's temporary and resume files are judged and made at the
// start of a run: resume when the stored request matches, else start fresh.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "download/fet.h"
#include "download/kord_file_manager.h"

// What a run downloads, as the resume file stores it.
struct ResumeParameters {
  std::string etag;  // the size probe's "ETag", empty when it had none
  std::string serverPath;
  uint64_t fileSize = 0;
  uint64_t segmentSize = 0;
  uint64_t bytesToDownload = 0;
  uint64_t startAddress = 0;
};

std::map<std::string, std::string> buildResumeHeaders(const ResumeParameters& run);
// True when every stored key equals this run's; the first difference is logged.
bool compareResumeHeaders(const std::map<std::string, std::string>& stored,
                          const ResumeParameters& run);
// Opens the resume file, checks its first line and compares its headers.
// True: resume (the file stays open). False: it is deleted; start fresh.
bool checkResumeFile(KORDFileManager& kord, const std::string& kordPath,
                     const ResumeParameters& run);
// Fresh start: keeps a temporary file of ours or makes it (three attempts),
// then extends it to `size` (four attempts). On failure the error holds the
// mapped file error and a temporary file that could not be extended is gone.
bool prepareTemporaryFile(const std::string& path, uint64_t size, FETErrorInfo& error,
                          bool& created);
// Fresh start: a new resume file with its first line and headers. Failures
// are only logged; without it a later run starts fresh.
void startResumeFile(KORDFileManager& kord, const std::string& kordPath,
                     const ResumeParameters& run);
