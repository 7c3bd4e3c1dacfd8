// Shared by every test of the folder (linked into the one test program).
#include "download/engine_test_support.h"

namespace download_testing {

namespace {
tesk::Logger* gCurrent = nullptr;

// Without a root of its own a test would start the file log in the real
// home; every test program starts silent.
class SilentEngineLog : public ::testing::Environment {
 public:
  void SetUp() override {
    gCurrent = SilentLogger();
    EngineLogger::replaceForTesting(gCurrent);
  }
};
[[maybe_unused]] auto* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new SilentEngineLog);
}  // namespace

tesk::Logger* SilentLogger() {
  static tesk::Logger logger("download-tests-silent");
  return &logger;
}

EngineLines::EngineLines() : tesk::Logger("download-tests-lines"), previous_(gCurrent) {
  gCurrent = this;
  EngineLogger::replaceForTesting(this);
}

EngineLines::~EngineLines() {
  gCurrent = previous_;
  EngineLogger::replaceForTesting(previous_);
}

void EngineLines::LogV(int32_t level, const char*, const char*, const char* format, va_list args) {
  if (!format) return;  // as the real logger: a null format logs nothing
  char buf[2048];
  vsnprintf(buf, sizeof buf, format, args);
  std::lock_guard<std::mutex> guard(mutex_);
  lines.push_back(std::to_string(level) + " " + buf);
}

}  // namespace download_testing
