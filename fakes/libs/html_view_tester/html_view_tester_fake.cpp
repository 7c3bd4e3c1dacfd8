// The tester library "HTMLViewTester.dylib" (ui/html_view_tester.h) as the
// UI's tests use it: it only journals. Journal (setting
// "fake.tester.journal"), one JSON line per call:
//   {"call":"initializeTester","argc":N,"argv":[...]}
//   {"call":"registerHTMLView","name":"main","view":"0x..."}  the handle's
//       address, through which a test in the same process reaches the view
//       as a road's driver does
//   {"call":"finalizeTester"}
#include <cstdio>
#include <string>

#include "fakes/support/fake_support.h"
#include "ui/html_view_tester.h"

namespace {

constexpr char kJournal[] = "fake.tester.journal";

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int initializeTester(int argc, const char* const* argv) {
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc && argv != nullptr; ++i) args.push_back(argv[i] != nullptr ? argv[i] : "");
  fake_support::Journal(kJournal, {{"call", "initializeTester"}, {"argc", argc}, {"argv", args}});
  return 0;
}

int registerHTMLView(const char* name, HtmlView* view) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(view));
  fake_support::Journal(kJournal, {{"call", "registerHTMLView"}, {"name", name != nullptr ? name : ""},
                                   {"view", address}});
  return 0;
}

int finalizeTester() {
  fake_support::Journal(kJournal, {{"call", "finalizeTester"}});
  return 0;
}

}  // extern "C"
#pragma GCC visibility pop
