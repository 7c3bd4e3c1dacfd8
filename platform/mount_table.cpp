#include "platform/mount_table.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/settings.h"

namespace platform {
namespace {

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// "\NNN" (three octal digits) is a byte; any other backslash is refused.
bool Unescape(const std::string& text, std::string* out) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      result += text[i];
      continue;
    }
    if (i + 3 >= text.size()) return false;
    int value = 0;
    for (size_t k = 1; k <= 3; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '7') return false;
      value = value * 8 + (c - '0');
    }
    if (value > 255) return false;
    result += static_cast<char>(value);
    i += 3;
  }
  *out = result;
  return true;
}

bool Number(const std::string& text, unsigned* out) {
  if (text.empty() || text.size() > 9) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  *out = value;
  return true;
}

bool ParseLine(const std::string& line, MountEntry* entry) {
  std::vector<std::string> f = Fields(line);
  // Six fixed fields, the optional ones, the separator and three more.
  if (f.size() < 10) return false;
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  if (dash + 3 >= f.size()) return false;
  unsigned id = 0, parent = 0;
  if (!Number(f[0], &id) || !Number(f[1], &parent)) return false;
  size_t colon = f[2].find(':');
  if (colon == std::string::npos || !Number(f[2].substr(0, colon), &entry->major) ||
      !Number(f[2].substr(colon + 1), &entry->minor)) {
    return false;
  }
  if (!Unescape(f[4], &entry->mountPoint) || entry->mountPoint.empty() || entry->mountPoint[0] != '/') return false;
  if (!Unescape(f[dash + 1], &entry->fsType) || entry->fsType.empty()) return false;
  return Unescape(f[dash + 2], &entry->source);
}

}  // namespace

bool ParseMountInfo(const std::string& text, std::vector<MountEntry>* out) {
  std::vector<MountEntry> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    MountEntry entry;
    if (!ParseLine(line, &entry)) return false;
    mounts.push_back(entry);
  }
  *out = std::move(mounts);
  return true;
}

bool ReadMounts(std::vector<MountEntry>* out) {
  std::ifstream in(Settings::Get().Value("proc_mountinfo", "/proc/self/mountinfo"), std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return !in.bad() && ParseMountInfo(text.str(), out);
}

bool IsNetworkFileSystem(const std::string& fsType) {
  for (const char* type : {"afpfs", "smbfs", "nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"}) {
    if (fsType == type) return true;
  }
  return false;
}

}  // namespace platform
