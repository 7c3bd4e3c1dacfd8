#include "testing/fake_install_helper.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "platform/child_process.h"
#include "testing/fake_journal.h"
#include "testing/temp_root.h"

namespace testing_support {

FakeInstallHelper::FakeInstallHelper(TempRoot& root)
    : journal_(root.dir() + "/install_helper.jsonl") {
  root.Set("fake.install_helper.journal", journal_);
}

FakeInstallHelper::~FakeInstallHelper() {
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
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t got = 0;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
  return got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool FakeInstallHelper::WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string FakeInstallHelper::JournalText() const { return ReadFile(journal_); }

std::vector<nlohmann::json> FakeInstallHelper::Journal(const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& entry : ReadJournal(journal_)) {
    if (event.empty() || entry.value("event", "") == event) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> FakeInstallHelper::Events(const std::string& pipeName) const {
  std::vector<std::string> out;
  for (const nlohmann::json& e : Journal()) {
    if (!pipeName.empty() && e.value("pipeName", "") != pipeName) continue;
    std::string event = e.value("event", "");
    if (event == "sent" || event == "received") {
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
