// Which bytes of the remote file a download fetches.
#pragma once

#include <cstdint>

#include "download/fet.h"

struct FilePart {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The requested part (start, length; length 0: to the end, both 0: the whole
// file) checked against the remote size. False sets `error` to why.
bool resolveFilePart(uint64_t start, uint64_t length, uint64_t fileSize, bool singleStream,
                     FilePart& out, FETErrorInfo& error);
