/*
 * Creates a throwaway platform tree in a fresh temporary folder, writes its settings to a file,
 * points KIV_PLATFORM at that file and makes the platform reload. The settings live in a map, and
 * each change rewrites the whole file. The destructor undoes this in order: semaphores first,
 * because their keys are worked out from files that must still exist, then the environment
 * variable, then the tree. The free functions read, write and remove files for tests.
 */
#include "testing/temp_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/settings.h"

namespace testing_support {
namespace {

// Builds the path up from "/", so it has to be absolute. mkdir results are ignored because most
// parents already exist; a real failure shows when something is later put into the folder.
void MakeDirs(const std::string& path) {
  std::string cur;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    mkdir(cur.c_str(), 0755);
  }
}

// ftok keys keep the low 8 bits of the device and 16 of the inode.
void CollectKeyBits(const std::string& path, std::set<uint32_t>* bits) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  // Device 0x803 and inode 0x12345 give 0x032345, the form RemoveSemaphores compares with the low
  // 24 bits of a key.
  bits->insert(((static_cast<uint32_t>(st.st_dev) & 0xffu) << 16) |
               (static_cast<uint32_t>(st.st_ino) & 0xffffu));
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = opendir(path.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    CollectKeyBits(path + "/" + e->d_name, bits);
  }
  closedir(d);
}

// Works relative to an open parent descriptor, and links are unlinked rather than entered, so
// removal stays inside the tree.
void RemoveAt(int parent, const char* name) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(parent, name, 0);
    return;
  }
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) {
    // A test may have left the folder without write or search permission, which would block
    // removing its entries.
    fchmod(fd, 0700);
    if (DIR* d = fdopendir(fd)) {
      // Names are gathered first, since deleting entries during readdir could make it miss some.
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
      }
      for (auto& n : names) RemoveAt(dirfd(d), n.c_str());
      closedir(d);
    } else {
      close(fd);
    }
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

TempRoot::TempRoot(const std::map<std::string, std::string>& extra) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kivtest-XXXXXX";
  // mkdtemp writes the final name into its argument, so it needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();
  // Other users (the unprivileged test user, the fake helper) walk into it.
  chmod(dir_.c_str(), 0755);
  root_ = dir_ + "/root";
  ipc_ = dir_ + "/ipc";
  settingsFile_ = dir_ + "/platform.conf";
  MakeDirs(root_ + "/tmp");
  // The umask can strip bits from mkdir's mode, so the shared, sticky mode is set explicitly.
  chmod((root_ + "/tmp").c_str(), 01777);
  MakeDirs(root_ + "/Applications");
  MakeDirs(root_ + "/Users");
  MakeDirs(root_ + "/Volumes");
  MakeDirs(root_ + "/var/root");
  MakeDirs(ipc_);
  settings_["root"] = root_;
  settings_["ipc_key_path"] = ipc_;
  for (auto& [k, v] : extra) settings_[k] = v;
  // The old value is saved before Write replaces it.
  if (const char* old = std::getenv("KIV_PLATFORM")) {
    hadEnv_ = true;
    oldEnv_ = old;
  }
  Write();
}

TempRoot::~TempRoot() {
  RemoveSemaphores();
  if (hadEnv_) {
    setenv("KIV_PLATFORM", oldEnv_.c_str(), 1);
  } else {
    unsetenv("KIV_PLATFORM");
  }
  // The reload follows the restored variable, so later code sees the settings that applied before
  // this object.
  platform::Settings::Reload();
  if (!keep_ && !std::getenv("KIV_KEEP_TEMP")) RemoveTree(dir_);
}

std::string TempRoot::Path(const std::string& macPath) const {
  if (macPath.empty() || macPath[0] != '/') return root_ + "/" + macPath;
  return root_ + macPath;
}

void TempRoot::Set(const std::string& key, const std::string& value) {
  if (value.empty()) {
    settings_.erase(key);
  } else {
    settings_[key] = value;
  }
  Write();
}

void TempRoot::Write() {
  std::ostringstream out;
  for (auto& [k, v] : settings_) out << k << " = " << v << "\n";
  WriteFile(settingsFile_, out.str());
  // Programs running as another user must be able to read the settings whatever the umask is.
  chmod(settingsFile_.c_str(), 0644);
  setenv("KIV_PLATFORM", settingsFile_.c_str(), 1);
  platform::Settings::Reload();
}

void TempRoot::RemoveSemaphores() const {
  std::set<uint32_t> bits;
  CollectKeyBits(dir_, &bits);
  std::ifstream in("/proc/sysvipc/sem");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long key = 0;
    int semid = -1;
    if (!(fields >> key >> semid)) continue;
    // The table prints keys as signed numbers; the cast brings back the 32 bits, so -1 becomes
    // 0xffffffff. The top byte is ftok's project id and is masked off. Key 0 is IPC_PRIVATE and
    // belongs to no file.
    uint32_t k = static_cast<uint32_t>(key);
    if (k != 0 && bits.count(k & 0x00ffffffu)) semctl(semid, 0, IPC_RMID);
  }
}

void WriteFile(const std::string& path, const std::string& data) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A missing or unreadable file gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void RemoveTree(const std::string& path) {
  if (path.empty() || path == "/") return;
  size_t slash = path.rfind('/');
  // For a path such as "/x" the text before the slash is empty, so the parent is "/".
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  RemoveAt(fd, path.substr(slash + 1).c_str());
  close(fd);
}

}  // namespace testing_support
