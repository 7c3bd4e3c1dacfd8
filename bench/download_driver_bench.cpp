// Whole downloads through the engine's C interface: the download driver
// fetches one file from the fake services over loopback, in segments with
// several threads and in one stream, so the engine's overhead (planning,
// workers, serializer, resume records, rename) shows against the transfer.
//
//   build/bench/download_driver_bench [--benchmark_...]
// KIV_BENCH_DOWNLOAD_MB sets the file's size (default 64).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fake_services.h"
#include "testing/temp_root.h"

extern char** environ;

namespace {

uint64_t FileBytes() {
  const char* mb = std::getenv("KIV_BENCH_DOWNLOAD_MB");
  return uint64_t(mb ? std::atoi(mb) : 64) << 20;
}

// The fake services serving one generated file, for the whole run.
struct Served {
  const uint64_t bytes = FileBytes();
  testing_support::TempRoot root{{"proxy", "direct"}};
  testing_support::FakeServices services{
      root.dir() + "/services", R"({"routes":[{"path":"/big.bin","download":{"blob":{"size":)" +
                                    std::to_string(bytes) + R"(,"seed":3}}}]})"};
  const std::string url = services.Url() + "/big.bin";
};

Served& Shared() {
  static Served served;
  return served;
}

// One run of the driver; false when it did not complete.
bool Drive(const std::vector<std::string>& options) {
  Served& f = Shared();
  const std::string folder = f.root.dir() + "/out";
  testing_support::RemoveTree(folder);
  std::vector<std::string> args = {KIV_DOWNLOAD_DRIVER, "--quiet"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(f.url);
  args.push_back(folder);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Segmented(benchmark::State& state) {
  const std::vector<std::string> options = {"--threads", std::to_string(state.range(0)),
                                            "--no-adaptive"};
  for (auto _ : state)
    if (!Drive(options)) state.SkipWithError("the download did not complete");
  state.SetBytesProcessed(int64_t(state.iterations() * Shared().bytes));
}
BENCHMARK(BM_Segmented)->Arg(1)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleStream(benchmark::State& state) {
  for (auto _ : state)
    if (!Drive({"--single"})) state.SkipWithError("the download did not complete");
  state.SetBytesProcessed(int64_t(state.iterations() * Shared().bytes));
}
BENCHMARK(BM_SingleStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
