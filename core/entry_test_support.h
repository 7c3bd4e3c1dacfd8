// Test helpers for the program's modes run as real processes: the entry
// probe (core/testdata/entry_probe_main.cpp) laid down as a bundle's
// "Install", its journal, stand-in product processes, and the program
// hooks set for one scope.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/program_hooks.h"
#include "platform/child_process.h"
#include "platform/settings.h"
#include "testing/temp_root.h"
#include "testing/wait_for.h"

namespace core_test {

// Copies an executable to `to` (folders made), mode 0755.
inline void CopyProgram(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
}

// The installed hub application's executable below the root.
inline std::string InstalledHubPath(const testing_support::TempRoot& root) {
  return root.Path("/Applications/Utilities/Zentu Pexora/ZPX/Pexora.app/Contents/MacOS/Pexora");
}

using testing_support::WaitFor;

// A process that runs until it is ended: a copy of sleep at `path`.
class StandInProcess {
 public:
  explicit StandInProcess(const std::string& path) {
    CopyProgram("/bin/sleep", path);
    EXPECT_TRUE(platform::Spawn(path, {"600"}, &pid_)) << path;
  }
  ~StandInProcess() {
    End();
    Reap();
  }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Ends it; until Reap it stays a zombie.
  void End() {
    if (pid_ > 0 && !ended_) kill(pid_, SIGKILL);
    ended_ = true;
  }
  void Reap() {
    if (pid_ > 0 && !reaped_) waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false, reaped_ = false;
};

// Processes started in its scope read the settings this process has loaded,
// less `dropped`, from a file of their own (this process keeps its loaded
// table): a relaunched copy runs without the "bundle" setting of the test.
class SettingsForChildren {
 public:
  SettingsForChildren(const testing_support::TempRoot& root, const std::vector<std::string>& dropped)
      : path_(root.dir() + "/children.conf"), restore_(root.settingsFile()) {
    std::string text;
    for (const auto& [key, value] : platform::Settings::Get().All()) {
      bool drop = false;
      for (const auto& d : dropped) drop = drop || d == key;
      if (!drop) text += key + " = " + value + "\n";
    }
    testing_support::WriteFile(path_, text);
    setenv("KIV_PLATFORM", path_.c_str(), 1);
  }
  ~SettingsForChildren() { setenv("KIV_PLATFORM", restore_.c_str(), 1); }
  SettingsForChildren(const SettingsForChildren&) = delete;
  SettingsForChildren& operator=(const SettingsForChildren&) = delete;

 private:
  std::string path_, restore_;
};

// The program hooks for one test; none again afterwards.
class ScopedProgramHooks {
 public:
  explicit ScopedProgramHooks(ProgramHooks hooks) { setProgramHooks(std::move(hooks)); }
  ~ScopedProgramHooks() { setProgramHooks({}); }
  ScopedProgramHooks(const ScopedProgramHooks&) = delete;
  ScopedProgramHooks& operator=(const ScopedProgramHooks&) = delete;
};

}  // namespace core_test
