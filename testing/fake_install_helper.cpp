/*
 * Runs helper processes for a test and turns their journal into lists that are easy to compare.
 * Start records each child's pid, and WaitForExit reaps the child and forgets it; the destructor
 * kills and reaps those still recorded. The journal is read from disk again at each query, so
 * results grow while helpers run.
 */
#include "testing/fake_install_helper.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "platform/child_process.h"
#include "testing/fake_journal.h"
#include "testing/temp_root.h"
#include "testing/wait_for.h"

namespace testing_support {

FakeInstallHelper::FakeInstallHelper(TempRoot& root)
    : journal_(root.dir() + "/install_helper.jsonl") {
  root.Set("fake.install_helper.journal", journal_);
}

FakeInstallHelper::~FakeInstallHelper() {
  // Only children not yet reaped may be listed here: the system can give a reaped pid to an
  // unrelated process, which would then be killed.
  for (pid_t pid : started_) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

std::string FakeInstallHelper::ProgramPath() { return KIV_FAKE_INSTALL_HELPER; }

pid_t FakeInstallHelper::Start(const std::string& pipeName, const std::string& program) {
  pid_t pid = -1;
  if (!platform::Spawn(program, {"--pipename=" + pipeName}, &pid, {.nullStdin = true})) return -1;
  started_.push_back(pid);
  return pid;
}

int FakeInstallHelper::WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  pid_t got = 0;
  // waitpid gives 0 while the child runs, its pid once it is reaped, and -1 on an error such as a
  // pid that is not our child. Either of the last two ends the wait.
  WaitFor([&] { return (got = waitpid(pid, &status, WNOHANG)) != 0; }, limit);
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
  // After a forced kill `got` is still 0, so the result is -1 whatever the status says. An exit
  // with code 3 gives 3, and death by a signal gives -1.
  return got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool FakeInstallHelper::WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  // Signal 0 only probes for the process. An ended child still counts as present until its parent
  // reaps it, so use WaitForExit for helpers made by Start.
  return WaitFor([pid] { return kill(pid, 0) != 0; }, limit);
}

std::string FakeInstallHelper::JournalText() const { return ReadFile(journal_); }

std::vector<nlohmann::json> FakeInstallHelper::Journal(const std::string& event) const {
  return JournalEvents(ReadJournal(journal_), event);
}

std::vector<std::string> FakeInstallHelper::Events(const std::string& pipeName) const {
  std::vector<std::string> out;
  for (const nlohmann::json& e : Journal()) {
    if (!pipeName.empty() && e.value("pipeName", "") != pipeName) continue;
    std::string event = e.value("event", "");
    if (event == "sent" || event == "received") {
      // A msgId that is not a string, such as null, is shown as "-".
      event += " " + (e["msgId"].is_string() ? e["msgId"].get<std::string>() : "-");
    }
    out.push_back(event);
  }
  return out;
}

std::vector<pid_t> FakeInstallHelper::Helpers() const {
  std::vector<pid_t> out;
  for (const nlohmann::json& entry : Journal()) {
    pid_t pid = entry.value("pid", -1);
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  }
  return out;
}

}  // namespace testing_support
