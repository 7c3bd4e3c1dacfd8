/*
 * Loads a key/value table once from the file named by an environment variable and answers typed
 * lookups from it, with the caller's fallback for absent keys. Get and Reload share one table
 * pointer under a mutex: Reload empties it and the next Get reads the file again. StoreSettings
 * writes a new file and then calls Reload, so later lookups see the change. The path helpers at
 * the end ask the table on each call and keep nothing.
 */
#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/fd_io.h"

#ifndef KIV_TOOLS_DIR
#define KIV_TOOLS_DIR "/usr/lib/kiv/tools"
#endif

namespace platform {
namespace {

std::mutex gMutex;
std::shared_ptr<Settings> gSettings;

}  // namespace

bool Settings::Parse(const std::string& text, std::map<std::string, std::string>* out) {
  // Lines collect in a local map that replaces *out only after the last one parsed, so a failure
  // halfway leaves the caller's map alone.
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = TrimChars(line, " \t\r");
    if (t.empty() || t[0] == '#') continue;
    // Only the first '=' splits, so "a = b=c" gives key "a" and value "b=c". A repeated key keeps
    // its last value.
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    std::string key = TrimChars(t.substr(0, eq), " \t\r");
    if (key.empty()) return false;
    values[key] = TrimChars(t.substr(eq + 1), " \t\r");
  }
  *out = std::move(values);
  return true;
}

const Settings& Settings::Get() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gSettings) {
    auto s = std::make_shared<Settings>();
    if (const char* file = std::getenv("KIV_PLATFORM"); file && *file) {
      std::ifstream in(file);
      std::stringstream buf;
      buf << in.rdbuf();
      // A malformed file leaves values_ empty, so lookups then give their fallbacks.
      Parse(buf.str(), &s->values_);
    }
    gSettings = s;
  }
  return *gSettings;
}

void Settings::Reload() {
  std::lock_guard<std::mutex> lock(gMutex);
  // A reader may still hold a reference to the old table: keep it alive.
  static std::vector<std::shared_ptr<Settings>> retired;
  // The move leaves gSettings null, which is what makes the next Get load again.
  if (gSettings) retired.push_back(std::move(gSettings));
}

std::optional<std::string> Settings::Find(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Settings::Value(const std::string& key, const std::string& fallback) const {
  auto v = Find(key);
  return v ? *v : fallback;
}

int64_t Settings::Int(const std::string& key, int64_t fallback) const {
  auto v = Find(key);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8. Trailing text, as in "12k", gives the
  // fallback.
  long long n = std::strtoll(v->c_str(), &end, 0);
  return (end && *end == '\0') ? n : fallback;
}

bool Settings::Bool(const std::string& key, bool fallback) const {
  auto v = Find(key);
  if (!v) return fallback;
  if (*v == "1" || *v == "true" || *v == "yes") return true;
  if (*v == "0" || *v == "false" || *v == "no") return false;
  return fallback;
}

bool StoreSettings(const std::map<std::string, std::string>& set,
                   const std::vector<std::string>& erase) {
  const char* file = std::getenv("KIV_PLATFORM");
  if (!file || !*file) return false;
  std::ifstream in(file);
  if (!in) return false;
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = TrimChars(line, " \t\r");
    size_t eq = t.find('=');
    if (!t.empty() && t[0] != '#' && eq != std::string::npos) {
      std::string key = TrimChars(t.substr(0, eq), " \t\r");
      // Old lines of a key being set are dropped here, duplicates included; the new value is
      // appended after the loop.
      if (set.count(key)) continue;
      bool erased = false;
      for (const auto& e : erase) erased = erased || e == key;
      if (erased) continue;
    }
    out << line << "\n";
  }
  for (const auto& [key, value] : set) out << key << " = " << value << "\n";
  std::string temp = std::string(file) + ".new." + std::to_string(getpid());
  // O_EXCL makes a leftover file of the same name an error instead of reusing it. Mode 0600 holds
  // until the old file's mode is copied below.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text = out.str();
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that the descriptor is released even after a failed
  // write.
  if (close(fd) != 0 || !written) {
    unlink(temp.c_str());
    return false;
  }
  struct stat st;
  if (stat(file, &st) == 0) chmod(temp.c_str(), st.st_mode & 07777);
  // The temporary file sits beside the target, so rename swaps it in as one step and readers see
  // either the old or the new content.
  if (rename(temp.c_str(), file) != 0) {
    unlink(temp.c_str());
    return false;
  }
  Settings::Reload();
  return true;
}

std::string Root() {
  std::string r = Settings::Get().Value("root", "/");
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r.empty() ? "/" : r;
}

std::string Resolve(const std::string& macPath) {
  std::string root = Root();
  // Joining to "/" would double the slash. With root "/tmp/r", "/Applications" becomes
  // "/tmp/r/Applications" and "x" becomes "/tmp/r/x".
  if (root == "/") return macPath;
  if (macPath.empty()) return root;
  if (macPath[0] != '/') return root + "/" + macPath;
  return root + macPath;
}

std::string OsVersion() { return Settings::Get().Value("os_version", "10.15.7"); }

std::string IpcKeyPath() {
  auto v = Settings::Get().Find("ipc_key_path");
  return v ? *v : std::string("/tmp");
}

std::string ToolPath(const std::string& name) {
  auto v = Settings::Get().Find("tool." + name);
  if (v) return *v;
  return std::string(KIV_TOOLS_DIR) + "/" + name;
}

}  // namespace platform
