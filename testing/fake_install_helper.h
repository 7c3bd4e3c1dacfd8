// Starts the fake install helper (fakes/programs/install_helper) for a test,
// reads its journal, and makes sure none it started outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

class TempRoot;

class FakeInstallHelper {
 public:
  // Points the root's "fake.install_helper.journal" at a file of its own.
  explicit FakeInstallHelper(TempRoot& root);
  // Kills and reaps every helper Start made that has not ended.
  ~FakeInstallHelper();
  FakeInstallHelper(const FakeInstallHelper&) = delete;
  FakeInstallHelper& operator=(const FakeInstallHelper&) = delete;

  // The built program, "Zentu Installer".
  static std::string ProgramPath();

  // Starts the program (or `program`) with "--pipename=<name>"; -1 on failure.
  pid_t Start(const std::string& pipeName, const std::string& program = ProgramPath());
  // Waits up to `limit` for a helper Start made; its exit code, or -1 when it
  // is still running (it is then killed) or did not exit normally.
  int WaitForExit(pid_t pid, std::chrono::milliseconds limit);

  // For a helper someone else started and reaps: waits up to `limit` until
  // the process is gone. Helpers end by their time limit at the latest.
  static bool WaitGone(pid_t pid, std::chrono::milliseconds limit);

  const std::string& journalPath() const { return journal_; }
  std::string JournalText() const;
  // Every journal line, oldest first; with `event`, only those of that event.
  std::vector<nlohmann::json> Journal(const std::string& event = "") const;
  // The events in order, messages as "sent <msgId>" or "received <msgId>"
  // ("-" for none); with `pipeName`, only those on that channel.
  std::vector<std::string> Events(const std::string& pipeName = "") const;
  // The pids of the helpers that wrote to the journal, in order of appearance.
  std::vector<pid_t> Helpers() const;

 private:
  std::string journal_;
  std::vector<pid_t> started_;
};

}  // namespace testing_support
