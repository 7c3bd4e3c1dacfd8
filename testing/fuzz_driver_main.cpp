// Runs a fuzz target (LLVMFuzzerTestOneInput) without libFuzzer: every seed
// file of the folder named on the command line, the empty input, then
// mutations of the seeds (byte flips, insertions, cuts, truncations, splices)
// from a fixed random sequence, bounded by KIV_FUZZ_RUNS (default 3000) and
// KIV_FUZZ_SECONDS (default 5), so a ctest run stays short and repeatable.
// A crash or an abort in the target ends the process and fails the test.
// Given a file instead of a folder, it runs that one input (a reproducer).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// In name order, so that a run is the same on every file system.
std::vector<std::string> ReadSeeds(const char* folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(std::string(folder) + "/" + entry->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> seeds;
  for (const std::string& name : names) seeds.push_back(ReadFile(name));
  return seeds;
}

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

// The input being run, saved as crash-input in the working folder when the
// target crashes or aborts, so that the failure can be replayed.
const std::string* tCurrent = nullptr;

void SaveAndDie(int signal) {
  if (tCurrent != nullptr) {
    int fd = open("crash-input", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t written = write(fd, tCurrent->data(), tCurrent->size());
      (void)written;
      close(fd);
    }
    static const char kSaved[] = "fuzz: the failing input is in crash-input\n";
    ssize_t said = write(2, kSaved, sizeof kSaved - 1);
    (void)said;
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void Run(const std::string& input) {
  tCurrent = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string Mutate(const std::vector<std::string>& seeds, std::mt19937& random) {
  std::string text = seeds[random() % seeds.size()];
  static const std::string kBytes =
      std::string("{}[]\",:\\/*-+.0123456789eEtrufalsn<>=?!&;# \t\r\n\x01\x7f\x80\xff\xc3\xa9") + '\0';
  int edits = 1 + static_cast<int>(random() % 8);
  for (int e = 0; e < edits; ++e) {
    size_t at = text.empty() ? 0 : random() % text.size();
    switch (random() % 7) {
      case 0:
        if (!text.empty()) text[at] = static_cast<char>(random() % 256);
        break;
      case 6:
        if (!text.empty()) text[at] = static_cast<char>(text[at] ^ (1 << (random() % 8)));
        break;
      case 1:
        text.insert(at, 1, kBytes[random() % kBytes.size()]);
        break;
      case 2:
        if (!text.empty()) text.erase(at, 1 + random() % 16);
        break;
      case 3:
        text.resize(at);
        break;
      case 4:
        if (!text.empty()) text.insert(at, text.substr(random() % text.size(), 1 + random() % 32));
        break;
      case 5: {
        const std::string& other = seeds[random() % seeds.size()];
        if (!other.empty()) text.insert(at, other.substr(random() % other.size()));
        break;
      }
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, SaveAndDie);
  struct stat info {};
  if (argc > 1 && stat(argv[1], &info) == 0 && S_ISREG(info.st_mode)) {
    Run(ReadFile(argv[1]));
    std::printf("fuzz: %s ran, no crash\n", argv[1]);
    return 0;
  }
  std::vector<std::string> seeds = argc > 1 ? ReadSeeds(argv[1]) : std::vector<std::string>();
  seeds.push_back("");
  for (const std::string& seed : seeds) Run(seed);
  const long runs = EnvNumber("KIV_FUZZ_RUNS", 3000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(EnvNumber("KIV_FUZZ_SECONDS", 5));
  std::mt19937 random(static_cast<unsigned>(EnvNumber("KIV_FUZZ_SEED", 1)));
  long done = 0;
  for (; done < runs && std::chrono::steady_clock::now() < deadline; ++done) Run(Mutate(seeds, random));
  std::printf("fuzz: %ld inputs, no crash\n", static_cast<long>(seeds.size()) + done);
  return 0;
}
