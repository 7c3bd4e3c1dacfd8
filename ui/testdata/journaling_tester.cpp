// A tester library for the tests: it journals each call it gets (setting
// "fake.tester.journal"), the command line of initializeTester and, for
// each registered view, its name and its handle's address, through which a
// test reaches the view as a road's driver does.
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
