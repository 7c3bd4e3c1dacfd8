/*
 * Construction settles the journal's path, starts the helper and polls until its socket exists;
 * Stop signals the child and reaps it, and the destructor goes through Stop too. A pid_ above zero
 * means a child still to be reaped. Journal reads the file afresh at each call, so it also works
 * after Stop.
 */
#include "testing/fake_privileged_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/child_process.h"
#include "platform/helper_socket.h"
#include "platform/settings.h"
#include "testing/fake_journal.h"
#include "testing/fake_process.h"
#include "testing/temp_root.h"

namespace testing_support {

FakePrivilegedHelper::FakePrivilegedHelper(TempRoot& root) {
  if (geteuid() != 0) {
    ADD_FAILURE() << "the fake privileged helper runs as root only";
    return;
  }
  auto journal = platform::Settings::Get().Find("fake.helper.journal");
  if (!journal) {
    root.Set("fake.helper.journal", root.dir() + "/helper-journal.jsonl");
    journal = root.dir() + "/helper-journal.jsonl";
  }
  journal_ = *journal;
  const std::string socket = platform::HelperSocketPath();
  // SIGTERM, so that it still ends the children it runs and removes its
  // socket when the test dies.
  pid_ = StartTiedToTest(KIV_FAKE_PRIVILEGED_HELPER, {}, SIGTERM);
  if (pid_ <= 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << KIV_FAKE_PRIVILEGED_HELPER;
    return;
  }
  // The socket appears once the helper listens on it.
  WaitUntilUp(
      pid_,
      [&] {
        struct stat st;
        return lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      },
      "the fake privileged helper on " + socket);
}

FakePrivilegedHelper::~FakePrivilegedHelper() { Stop(); }

void FakePrivilegedHelper::Stop() {
  // Makes a second Stop harmless, and keeps a failed start's -1 from kill, where it would address
  // every process root may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = -1;
  platform::WaitChild(pid_, &status);
  pid_ = -1;
  // This is the raw wait status: 0 needs a normal exit with code 0, so a helper that simply died
  // of SIGTERM would fail here.
  EXPECT_EQ(status, 0) << "the fake privileged helper's exit status";
}

std::vector<nlohmann::json> FakePrivilegedHelper::Journal(const std::string& event) const {
  return JournalEvents(ReadJournal(journal_), event);
}

}  // namespace testing_support
