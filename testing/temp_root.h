// A private platform for one test: a temporary root with its own /tmp, a
// private ipc_key_path and a settings file named by KIV_PLATFORM.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

class TempRoot {
 public:
  // Extra settings are written after the defaults and override them.
  explicit TempRoot(const std::map<std::string, std::string>& extra = {});
  TempRoot(std::initializer_list<std::pair<const std::string, std::string>> extra)
      : TempRoot(std::map<std::string, std::string>(extra)) {}
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }          // holds everything
  const std::string& root() const { return root_; }        // the platform root
  const std::string& ipcKeyPath() const { return ipc_; }
  const std::string& settingsFile() const { return settingsFile_; }
  // A macOS path below the root.
  std::string Path(const std::string& macPath) const;

  // Replaces one setting (empty value: remove it) and reloads.
  void Set(const std::string& key, const std::string& value);

  // The destructor leaves the folder in place (semaphores still go), for a
  // run whose files are looked at afterwards.
  void Keep() { keep_ = true; }

  // Removes System V semaphore sets whose ftok keys come from files below the
  // temporary folder. Called by the destructor too.
  void RemoveSemaphores() const;

 private:
  void Write();
  std::string dir_, root_, ipc_, settingsFile_, oldEnv_;
  bool hadEnv_ = false;
  bool keep_ = false;
  std::map<std::string, std::string> settings_;
};

// Writes a whole file, creating parent folders; aborts the test on failure.
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
// The file's lines without their line ends; none for a missing file.
std::vector<std::string> ReadLines(const std::string& path);
// Removes a tree without following links.
void RemoveTree(const std::string& path);

}  // namespace testing_support
