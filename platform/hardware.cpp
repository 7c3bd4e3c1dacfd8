/*
 * Answers what the machine has: processor, memory, volumes and OpenGL renderers. A query looks
 * first for a setting that gives the answer, and otherwise turns to cpuinfo, sysfs, a system call
 * or a probe tool, in some cases trying several in turn. The places of cpuinfo and sysfs are
 * settings too, so a made-up machine can be read in place of the real one. A false result means no
 * answer was found.
 */
#include "platform/hardware.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "platform/child_process.h"
#include "platform/settings.h"
#include "platform/fd_io.h"

namespace platform {

namespace {

std::string CpuinfoPath() { return Settings::Get().Value("proc_cpuinfo", "/proc/cpuinfo"); }
std::string SysfsRoot() { return Settings::Get().Value("sysfs_root", "/sys"); }

bool ReadText(const std::string& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = TrimChars(text.str());
  return true;
}

// Parses an unsigned decimal (or, with base 16, hexadecimal) number that is the whole text.
bool ParseUnsigned(const std::string& text, int base, uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // strtoull() reports overflow only through errno, which it leaves alone on success, hence the
  // reset. It also takes "-1" and wraps it to a huge value, so a leading minus is refused.
  unsigned long long value = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-') return false;
  *out = value;
  return true;
}

// The "key : value" lines of the cpuinfo file, in order.
std::vector<std::pair<std::string, std::string>> CpuinfoLines() {
  std::vector<std::pair<std::string, std::string>> lines;
  std::ifstream in(CpuinfoPath());
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    lines.emplace_back(TrimChars(line.substr(0, colon)), TrimChars(line.substr(colon + 1)));
  }
  return lines;
}

std::string CpuFreqFile(const char* name) { return SysfsRoot() + "/devices/system/cpu/cpu0/cpufreq/" + name; }

// "... @ 2.60GHz" in a brand text.
bool FrequencyFromBrand(const std::string& brand, uint64_t* out) {
  size_t at = brand.rfind('@');
  if (at == std::string::npos) return false;
  std::string rest = TrimChars(brand.substr(at + 1));
  size_t unit = rest.find("GHz");
  if (unit == std::string::npos || unit == 0) return false;
  std::string number = TrimChars(rest.substr(0, unit));
  char* end = nullptr;
  double ghz = std::strtod(number.c_str(), &end);
  // "2.60" gives 2600.5 once the half is added below, cut to 2600 MHz and so 2600000000 Hz. The
  // comparison with 0 also refuses a NaN.
  if (end == number.c_str() || *end != '\0' || !(ghz > 0)) return false;
  *out = static_cast<uint64_t>(ghz * 1000.0 + 0.5) * 1000000ull;
  return true;
}

}  // namespace

bool CpuBrand(std::string* out) {
  if (auto value = Settings::Get().Find("cpu.brand")) {
    *out = *value;
    return true;
  }
  for (const auto& [key, value] : CpuinfoLines()) {
    if (key == "model name") {
      *out = value;
      return true;
    }
  }
  return false;
}

bool CpuCoreCount(int32_t* out) {
  if (Settings::Get().Find("cpu.cores")) {
    *out = static_cast<int32_t>(Settings::Get().Int("cpu.cores", 0));
    return true;
  }
  // A core is known by its package and core id: two threads of one core give the same pair, while
  // core 0 of two packages gives two. The package is cleared at each "processor" line so that it
  // is not carried over, and has to come before the "core id". Two packages of two cores with two
  // threads each list 8 processors and count as 4.
  std::set<std::pair<std::string, std::string>> cores;
  int32_t processors = 0;
  std::string package;
  for (const auto& [key, value] : CpuinfoLines()) {
    if (key == "processor") {
      ++processors;
      package.clear();
    } else if (key == "physical id") {
      package = value;
    } else if (key == "core id") {
      cores.emplace(package, value);
    }
  }
  if (!cores.empty()) {
    *out = static_cast<int32_t>(cores.size());
    return true;
  }
  // Without core ids each logical processor counts as a core.
  if (processors > 0) {
    *out = processors;
    return true;
  }
  return false;
}

bool CpuFrequencyHz(uint64_t* out) {
  // A setting that is not a number ends the query here, without trying the machine.
  if (auto value = Settings::Get().Find("cpu.frequency_hz")) return ParseUnsigned(*value, 10, out);
  std::string text;
  uint64_t khz = 0;
  // The cpufreq files are in kHz: 2600000 becomes 2600000000 Hz. The maximum is tried last, after
  // the brand text, since it may be a boost speed.
  if (ReadText(CpuFreqFile("base_frequency"), &text) && ParseUnsigned(text, 10, &khz)) {
    *out = khz * 1000;
    return true;
  }
  std::string brand;
  if (CpuBrand(&brand) && FrequencyFromBrand(brand, out)) return true;
  if (ReadText(CpuFreqFile("cpuinfo_max_freq"), &text) && ParseUnsigned(text, 10, &khz)) {
    *out = khz * 1000;
    return true;
  }
  return false;
}

bool InstalledMemoryBytes(uint64_t* out) {
  if (auto value = Settings::Get().Find("memory_bytes")) return ParseUnsigned(*value, 10, out);
  // The kernel's total leaves out what firmware and the kernel keep; the
  // online memory blocks add up to what is installed.
  const std::string memory = SysfsRoot() + "/devices/system/memory";
  std::string text;
  uint64_t blockSize = 0;
  // The block size is hexadecimal without a prefix: "8000000" is 134217728 bytes, 128 MiB, so 64
  // online blocks make 8 GiB.
  if (ReadText(memory + "/block_size_bytes", &text) && ParseUnsigned(text, 16, &blockSize) && blockSize > 0) {
    uint64_t online = 0;
    if (DIR* dir = opendir(memory.c_str())) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Blocks are called memory0, memory1 and so on; a name without that start, or with nothing
        // after it, is passed over.
        if (name.rfind("memory", 0) != 0 || name.size() == 6) continue;
        std::string state;
        if (ReadText(memory + "/" + name + "/online", &state) && state == "1") ++online;
      }
      closedir(dir);
    }
    if (online > 0) {
      *out = online * blockSize;
      return true;
    }
  }
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return false;
  *out = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  return true;
}

bool SystemVolumeName(std::string* out) {
  *out = Settings::Get().Value("system_volume_name", "Macintosh HD");
  return !out->empty();
}

bool VolumeFreeBytes(const std::string& name, uint64_t* out) {
  if (auto value = Settings::Get().Find("volume." + name + ".free_bytes")) return ParseUnsigned(*value, 10, out);
  // f_bavail counts what ordinary users may still take, in units of f_frsize: 1000 units of 4096
  // are 4096000 bytes.
  struct statvfs info;
  if (statvfs(Resolve("/Volumes/" + name).c_str(), &info) != 0) return false;
  *out = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
  return true;
}

bool OpenGLRendererMajorVersions(std::vector<int32_t>* out) {
  std::string text;
  char separator = ',';
  if (auto value = Settings::Get().Find("opengl.renderers")) {
    text = *value;
  } else {
    // The probe makes a GL context in a process of its own, so that a
    // failing driver cannot take the installer down.
    int status = -1;
    if (!RunTool(ToolPath("opengl_probe"), {}, &status, &text) || status != 0) return false;
    separator = '\n';
  }
  out->clear();
  std::stringstream list(text);
  std::string entry;
  // "4,x,3" gives 4, -1, 3, so the places are kept. The bound keeps the cast within int32_t. A
  // closing separator adds no entry, and an empty text gives an empty list and true.
  while (std::getline(list, entry, separator)) {
    uint64_t major = 0;
    // A renderer whose query failed is kept as -1 so that callers skip it.
    out->push_back(ParseUnsigned(TrimChars(entry), 10, &major) && major <= 0x7fffffff ? static_cast<int32_t>(major) : -1);
  }
  return true;
}

}  // namespace platform
