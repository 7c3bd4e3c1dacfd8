// The settings of the platform a process runs on.
//
// The file named by KIV_PLATFORM holds "key = value" lines ("#" starts a
// comment line). Without it every setting has its real default. Tests and the
// demo write one per temporary root.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Whole settings table, read once per process (or again after Reload).
class Settings {
 public:
  static const Settings& Get();
  // Re-reads the file named by KIV_PLATFORM; tests call it after switching roots.
  static void Reload();

  std::optional<std::string> Find(const std::string& key) const;
  std::string Value(const std::string& key, const std::string& fallback = "") const;
  int64_t Int(const std::string& key, int64_t fallback) const;
  bool Bool(const std::string& key, bool fallback) const;
  const std::map<std::string, std::string>& All() const { return values_; }

  // Parses the file format; false (and an untouched map) on a malformed line.
  static bool Parse(const std::string& text, std::map<std::string, std::string>* out);

 private:
  std::map<std::string, std::string> values_;
};

// Rewrites the file named by KIV_PLATFORM in place (atomically): keys of
// `set` get their values, keys in `erase` go, every other line stays. Callers
// that may race serialise themselves. False without a settings file.
bool StoreSettings(const std::map<std::string, std::string>& set,
                   const std::vector<std::string>& erase);

// Convenience reads of the common settings.
std::string Root();                        // "root", default "/"
std::string Resolve(const std::string& macPath);  // a macOS absolute path below the root
std::string OsVersion();                   // "os_version", default "10.15.7"
std::string IpcKeyPath();                  // "ipc_key_path", default "/tmp" below the root
std::string ToolPath(const std::string& name);    // "tool.<name>", default our stand-in

}  // namespace platform
