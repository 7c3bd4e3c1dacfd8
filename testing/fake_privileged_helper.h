// Starts the fake privileged helper (fakes/programs/privileged_helper) as
// root for one test, with the settings of the test's TempRoot, and stops it.
// It is also stopped (SIGTERM) when the thread that made this object ends,
// so a test process that dies leaves no helper or child of it behind.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

class TempRoot;

class FakePrivilegedHelper {
 public:
  // Names the journal in the root's settings (unless they name one), starts
  // the helper and waits for its socket. Fails the test when the process is
  // not root or the helper does not come up.
  explicit FakePrivilegedHelper(TempRoot& root);
  ~FakePrivilegedHelper();
  FakePrivilegedHelper(const FakePrivilegedHelper&) = delete;
  FakePrivilegedHelper& operator=(const FakePrivilegedHelper&) = delete;

  // Ends the helper (and any child it still runs) and waits for it.
  void Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Every journal line so far, oldest first; only the requests, or only
  // the ends of children, with `event`.
  std::vector<nlohmann::json> Journal(const std::string& event = "") const;
  const std::string& journalPath() const { return journal_; }

 private:
  std::string journal_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
