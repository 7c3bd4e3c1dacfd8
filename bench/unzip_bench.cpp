// Extracts one large archive with UnzipHandler and with Debian's unzip, side
// by side, so their times can be compared in one run.
//
//   build/bench/unzip_bench [--benchmark_...]
// KIV_BENCH_ZIP_MB sets the archive's uncompressed size (default 256).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "testing/temp_root.h"
#include "testing/zip_builder.h"
#include "util/unzip_handler.h"

// Packs one synthetic zip before the first timing loop starts and hands it to both extractors
// through a shared loop, so their times and byte rates rest on the same input. Each extractor is a
// callable that takes the archive and an output folder and returns whether it succeeded. The loop
// owns the output folder: it clears it with the clock paused and removes it at the end.
extern char** environ;

namespace {

struct Fixture {
  testing_support::TempRoot root;
  std::string archive;
  uint64_t bytes = 0;
  size_t entries = 0;

  Fixture() {
    const char* mb = std::getenv("KIV_BENCH_ZIP_MB");
    // The shift turns MiB into bytes: 256 becomes 268435456. Text that atoi cannot read gives 0,
    // and so an archive without entries.
    const uint64_t target = uint64_t(mb ? std::atoi(mb) : 256) << 20;
    archive = root.dir() + "/large.zip";
    testing_support::ZipBuilder zip(archive);
    // Text-like data compresses about as installers' payloads do.
    std::mt19937 rng(7);
    const char* words[] = {"bundle ", "Contents ", "Resources ", "framework ", "plist ", "\n", "0x3f ", "icon "};
    std::string pool;
    while (pool.size() < (9u << 20)) pool += words[rng() % 8];
    size_t folder = 0;
    while (bytes < target) {
      // Mostly small files, a few large ones, in nested folders.
      const size_t size = entries % 50 == 0 ? (8u << 20) : 1024 + rng() % (96u << 10);
      if (entries % 40 == 0) zip.Folder("app/f" + std::to_string(++folder) + "/");
      // The pool is at least 9 MiB and a file at most 8 MiB, so the slice fits whole. Were a size
      // ever to reach the pool's, the min would keep the modulus at 1 and the resize below would
      // fill the rest.
      const size_t at = rng() % (pool.size() - std::min(size, pool.size() - 1));
      std::string data = pool.substr(at, size);
      data.resize(size, 'x');
      zip.File("app/f" + std::to_string(folder) + "/file" + std::to_string(entries), data, 0100644);
      bytes += size;
      ++entries;
    }
    if (!zip.Close()) std::abort();
  }
};

Fixture& Shared() {
  // Built once, on the first call, and reused by the second benchmark.
  static Fixture f;
  return f;
}

// Times `extract` into a fresh folder each iteration.
template <typename Extract>
void Run(benchmark::State& state, const std::string& folderName, Extract extract) {
  Fixture& f = Shared();
  const std::string out = f.root.dir() + "/" + folderName;
  for (auto _ : state) {
    // Deleting the previous iteration's tree is costly and must not count as extraction time.
    state.PauseTiming();
    testing_support::RemoveTree(out);
    state.ResumeTiming();
    if (!extract(f.archive, out)) state.SkipWithError("extraction failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["entries"] = static_cast<double>(f.entries);
  testing_support::RemoveTree(out);
}

void BM_UnzipHandler(benchmark::State& state) {
  Run(state, "out-handler", [](const std::string& archive, const std::string& out) {
    UnzipHandler handler;
    return handler.Extract(archive.c_str(), out.c_str(), false, -1);
  });
}

void BM_DebianUnzip(benchmark::State& state) {
  Run(state, "out-unzip", [](const std::string& archive, const std::string& out) {
    std::vector<std::string> args = {"/usr/bin/unzip", "-qq", "-o", archive, "-d", out};
    // These pointers reach into args, which must therefore stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    // The order matters: pid is set only by a successful spawn, and status only by the wait. A
    // nonzero exit of unzip counts as a failure.
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
}

// Wall time is needed for a fair comparison, since unzip works in a child process whose CPU time
// this process's own clock would miss.
BENCHMARK(BM_UnzipHandler)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DebianUnzip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
