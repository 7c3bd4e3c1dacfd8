// Reads one large file from the fake services over loopback with the
// download engine's communicator, and with Debian's curl, side by side, so
// the communicator's read loop can be compared with a plain client.
//
//   build/bench/http_download_bench [--benchmark_...]
// KIV_BENCH_DOWNLOAD_MB sets the file's size (default 128).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "download/http_communicator.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"

extern char** environ;

namespace {

// Members are destroyed in reverse order, so the services go before the temporary folder they use.
struct Fixture {
  testing_support::TempRoot root{{"proxy", "direct"}};
  std::unique_ptr<testing_support::FakeServices> services;
  std::string url;
  uint64_t bytes = 0;

  Fixture() {
    const char* mb = std::getenv("KIV_BENCH_DOWNLOAD_MB");
    bytes = uint64_t(mb ? std::atoi(mb) : 128) << 20;
    const std::string file = root.dir() + "/large.bin";
    {
      // The inner block closes the stream, so the file is fully flushed before the services are
      // created.
      std::ofstream out(file, std::ios::binary);
      std::string chunk = testing_support::FakeServices::Blob(1 << 20, 11);
      // bytes is a whole number of MiB, so writing 1 MiB chunks ends exactly on it: the default
      // 128 gives 128 writes and 134217728 bytes.
      for (uint64_t done = 0; done < bytes; done += chunk.size()) out.write(chunk.data(), long(chunk.size()));
    }
    services = std::make_unique<testing_support::FakeServices>(
        root.dir() + "/services", R"({"routes":[{"path":"/large.bin","download":{"file":")" + file + R"("}}]})");
    url = services->Url() + "/large.bin";
  }
};

// Built on first use and shared by both benchmarks, so the file is written once. Each benchmark
// calls it before its timed loop, which keeps the setup out of the results.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// The session and the buffer are made once, outside the timing; the communicator is built anew in
// each iteration, so its setup is measured.
void BM_Communicator(benchmark::State& state) {
  Fixture& f = Shared();
  FETInputStruct in;
  in.serverfullpath = f.url;
  in.targetFolder = f.root.dir();
  DownloadPreferences prefs;
  prefs.init(in);
  HttpSession session;
  FETErrorInfo err;
  session.init(&prefs, err);
  std::vector<char> storage(256 * 1024);
  for (auto _ : state) {
    FETHTTPCommunicator::HttpCommunicator comm(&session, &prefs);
    comm.init(&session, &prefs);
    comm.initHttpDownload();
    uint64_t got = 0;
    char* buf = storage.data();
    for (;;) {
      uint32_t n = 0;
      int32_t s = comm.downloadRemainingData(buf, n, uint32_t(storage.size()));
      // Added before the status is tested, so bytes that arrive with the final status still count
      // towards the size check.
      got += n;
      if (s != FETHTTPCommunicator::kReadMore) break;
    }
    if (got != f.bytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * f.bytes));
}
// Wall time is used because much of a transfer is spent waiting, which CPU time would leave out of
// the rate.
BENCHMARK(BM_Communicator)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starting the curl process is part of each iteration, so its cost is included. The body goes to
// /dev/null, which keeps disk writes out of the comparison.
void BM_CurlTool(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    std::string tool = "/usr/bin/curl";
    std::string out = "-o/dev/null";
    std::string quiet = "-s";
    std::string url = f.url;
    // posix_spawn takes pointers to mutable characters and a null at the end, hence the local
    // strings and the final nullptr.
    char* argv[] = {tool.data(), quiet.data(), out.data(), url.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start curl");
      // Without a child process there is no valid pid to wait for.
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * f.bytes));
}
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
