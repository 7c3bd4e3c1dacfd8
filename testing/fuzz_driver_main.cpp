// Runs a fuzz target (LLVMFuzzerTestOneInput) without libFuzzer: every seed
// file of the folder named on the command line, the empty input, then
// mutations of the seeds from a fixed random sequence, bounded by
// KIV_FUZZ_RUNS (default 20000) and KIV_FUZZ_SECONDS (default 30). A crash or
// an abort in the target ends the process and fails the test.
#include <dirent.h>

#include <chrono>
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

std::vector<std::string> ReadSeeds(const char* folder) {
  std::vector<std::string> seeds;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream in(std::string(folder) + "/" + entry->d_name, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      seeds.push_back(text.str());
    }
    closedir(dir);
  }
  return seeds;
}

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

void Run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string Mutate(const std::vector<std::string>& seeds, std::mt19937& random) {
  std::string text = seeds[random() % seeds.size()];
  static const std::string kBytes = "{}[]\",:\\/*-+.0123456789eEtrufalsn<>=?! \t\r\n\x01\x7f\xc3\xa9";
  int edits = 1 + static_cast<int>(random() % 8);
  for (int e = 0; e < edits; ++e) {
    size_t at = text.empty() ? 0 : random() % text.size();
    switch (random() % 6) {
      case 0:
        if (!text.empty()) text[at] = static_cast<char>(random() % 256);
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
  std::vector<std::string> seeds = argc > 1 ? ReadSeeds(argv[1]) : std::vector<std::string>();
  seeds.push_back("");
  for (const std::string& seed : seeds) Run(seed);
  const long runs = EnvNumber("KIV_FUZZ_RUNS", 20000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(EnvNumber("KIV_FUZZ_SECONDS", 30));
  std::mt19937 random(static_cast<unsigned>(EnvNumber("KIV_FUZZ_SEED", 1)));
  long done = 0;
  for (; done < runs && std::chrono::steady_clock::now() < deadline; ++done) Run(Mutate(seeds, random));
  std::printf("fuzz: %ld inputs, no crash\n", static_cast<long>(seeds.size()) + done);
  return 0;
}
