// fake_starter services|helper FOLDER
//
// A test process in miniature for the fakes' lifetime tests: makes its own
// TempRoot below FOLDER, starts one fake, prints "<fake pid> <root folder>"
// on a line once it is up and then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "testing/fake_privileged_helper.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_starter services|helper FOLDER\n");
    return 2;
  }
  const std::string which = argv[1];
  setenv("TMPDIR", argv[2], 1);
  testing_support::TempRoot root;
  std::unique_ptr<testing_support::FakeServices> services;
  std::unique_ptr<testing_support::FakePrivilegedHelper> helper;
  pid_t pid = -1;
  if (which == "services") {
    services = std::make_unique<testing_support::FakeServices>(root.dir() + "/services");
    pid = services->pid();
  } else if (which == "helper") {
    helper = std::make_unique<testing_support::FakePrivilegedHelper>(root);
    pid = helper->pid();
  }
  if (pid <= 0) return 1;
  std::printf("%d %s\n", static_cast<int>(pid), root.dir().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
