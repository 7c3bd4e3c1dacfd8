// Holds one cross-process lock for a test, as another installer would:
//   lock_holder simple <number>              a binary lock
//   lock_holder counting <number> <initial>  one unit of a counting lock
// Prints "held" (or "busy") on standard output once it knows, then waits
// until a signal ends it; the system gives the unit back at its exit.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "util/inter_process_lock.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string kind = argv[1];
  const int32_t number = static_cast<int32_t>(std::strtol(argv[2], nullptr, 10));
  bool held = false;
  std::unique_ptr<SimpleInterProcessLock> simple;
  std::unique_ptr<InterProcessLock> counting;
  if (kind == "simple") {
    simple = std::make_unique<SimpleInterProcessLock>(number);
    held = simple->TryAcquire();
  } else if (kind == "counting" && argc >= 4) {
    counting = std::make_unique<InterProcessLock>(number, static_cast<int32_t>(std::strtol(argv[3], nullptr, 10)));
    held = counting->TryAcquire();
  } else {
    return 2;
  }
  std::printf("%s\n", held ? "held" : "busy");
  std::fflush(stdout);
  for (;;) pause();
}
