// "Zentu Installer" --pipename=<name>: the fake install helper
// (fake_install_helper.h).
#include <cstring>
#include <string>

#include "fakes/programs/install_helper/fake_install_helper.h"

// Takes the pipe name from the last matching argument; without one the name stays empty and Run
// decides. Run's result is the exit status.
int main(int argc, char** argv) {
  constexpr const char* kOption = "--pipename=";
  std::string name;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kOption, std::strlen(kOption)) == 0) name = argv[i] + std::strlen(kOption);
  }
  return fake_install_helper::Run(name);
}
