// kiv-road: the road runner. As root it makes a machine in a temporary root,
// runs one whole installation in it against the fakes with the UI process as
// the given user, prints each step as it is reached and a summary at the
// end, and leaves the temporary root for a look (its path is printed).
//
//   kiv-road [--user=NAME] [--display=DISPLAY --xauthority=FILE] [--manual]
//            [--locale=en_US] [--timeout=SECONDS]
//
// --user        the user the UI process runs as (default: KIV_TEST_USER)
// --display     that user's display, with the cookie file they can read
//               (--xauthority); without one the road runs an Xvfb of its own
// --manual      the driver only records: the clicks are the user's
//
// Exit status: 0 when the installer ended with 0 and nothing of the road
// is left running, 1 otherwise, 2 for a wrong command line.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/road.h"

#ifndef KIV_INSTALL_PROGRAM_PATH
#error "the runner knows the build's Install program"
#endif

namespace {

volatile sig_atomic_t gInterrupted = 0;

void OnInterrupt(int) { gInterrupted = 1; }

void Usage() {
  std::fputs(
      "usage: kiv-road [--user=NAME] [--display=DISPLAY --xauthority=FILE] [--manual]\n"
      "                [--locale=en_US] [--timeout=SECONDS]\n"
      "Runs one whole installation as root in a temporary root, with the installer's\n"
      "window shown as NAME (default: $KIV_TEST_USER) on DISPLAY, or under an Xvfb.\n",
      stderr);
}

bool Value(const std::string& argument, const char* option, std::string* out) {
  const std::string prefix = std::string(option) + "=";
  if (argument.compare(0, prefix.size(), prefix) != 0) return false;
  *out = argument.substr(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  testing_support::Road::Options options;
  options.installProgram = KIV_INSTALL_PROGRAM_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    std::string timeout;
    if (argument == "--manual") {
      options.manual = true;
    } else if (Value(argument, "--user", &options.user) || Value(argument, "--display", &options.display) ||
               Value(argument, "--xauthority", &options.xauthority) ||
               Value(argument, "--locale", &options.locale)) {
    } else if (Value(argument, "--timeout", &timeout) && !timeout.empty() &&
               timeout.find_first_not_of("0123456789") == std::string::npos && timeout.size() < 6) {
      options.timeoutSeconds = std::atoi(timeout.c_str());
    } else {
      std::fprintf(stderr, "kiv-road: unknown argument: %s\n", argument.c_str());
      Usage();
      return 2;
    }
  }
  if (geteuid() != 0) {
    std::fputs("kiv-road: the road is run as root (scripts/demo asks through sudo)\n", stderr);
    return 2;
  }
  if (options.user.empty() && std::getenv("KIV_TEST_USER") == nullptr) {
    std::fputs("kiv-road: no user: give --user=NAME, or set KIV_TEST_USER (scripts/test-user.sh)\n", stderr);
    return 2;
  }
  options.onStep = [start](const std::string& step) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[%7.2fs] %s\n", seconds, step.c_str());
    std::fflush(stdout);
  };

  // An interrupt ends the run, and what the road started, in order.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  options.stopRequested = [] { return gInterrupted != 0; };

  testing_support::Road road(options);
  bool ok = road.SetUp();
  if (ok) {
    // The run's files stay for a look; what it started goes.
    road.root().Keep();
    ok = road.Run();
  }
  if (!road.error().empty()) std::fprintf(stderr, "kiv-road: %s\n", road.error().c_str());
  if (road.error().empty() || road.installerPid() > 0) {
    testing_support::RoadSummary summary = road.Summary();
    road.Stop();
    std::fputs(testing_support::FormatRoadSummary(summary).c_str(), stdout);
    ok = ok && summary.leftovers.empty();
  }
  road.Stop();
  return ok ? 0 : 1;
}
