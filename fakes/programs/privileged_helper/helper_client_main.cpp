// A caller of the fake privileged helper for its tests, copied into a bundle
// as its program.
//
//   kiv-helper-client <record> <count> <processPath> <true|false> [cmdArg...]
//     sends the createProcess request `count` times over one connection and
//     appends {"status", "outcome", "reply", "error"} per reply to <record>.
//   kiv-helper-client --pipename=<GUID>   (as the helper starts it)
//     writes what it runs as to <root>/tmp/<GUID>.child.json and exits 7.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/helper_tool_messages.h"
#include "platform/elevation.h"
#include "platform/settings.h"

namespace {

constexpr int kChildStatus = 7;
// Tests alter a byte of this text in a signed copy: the program still runs.
const char kUsage[] = "usage: kiv-helper-client <record> <count> <processPath> <true|false> [cmdArg...]\n";

std::string Link(const char* path) {
  char buf[4096];
  ssize_t n = readlink(path, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

int Child(int argc, char** argv) {
  const std::string arg = argv[1];
  nlohmann::json record = {{"uid", getuid()},
                           {"euid", geteuid()},
                           {"exe", Link("/proc/self/exe")},
                           {"platform", std::getenv("KIV_PLATFORM") ? std::getenv("KIV_PLATFORM") : ""},
                           {"bundle", platform::Settings::Get().Value("bundle")},
                           {"caller_mark", std::getenv("KIV_CALLER_MARK") != nullptr}};
  std::vector<std::string> args(argv, argv + argc);
  record["argv"] = args;
  std::ifstream settings(record["platform"].get<std::string>());
  record["settings_readable"] = static_cast<bool>(settings);
  const std::string name = arg.substr(strlen("--pipename="));
  std::ofstream out(platform::Resolve("/tmp/" + name + ".child.json"));
  out << record.dump() << "\n";
  return kChildStatus;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strncmp(argv[1], "--pipename=", 11) == 0) return Child(argc, argv);
  if (argc < 5) {
    fputs(kUsage, stderr);
    return 2;
  }
  HelperToolAction action;
  action.processPath = argv[3];
  action.waitForFinish = std::string(argv[4]) == "true";
  for (int i = 5; i < argc; ++i) action.cmdArgs.push_back(argv[i]);
  std::string request;
  if (!encodeHelperToolAction(action, &request)) return 3;
  std::ofstream record(argv[1], std::ios::app);
  for (int i = 0; i < std::atoi(argv[2]); ++i) {
    platform::HelperExchange e = platform::CurrentElevation().Exchange(request, action.waitForFinish);
    record << nlohmann::json{{"status", helperToolStatusOf(e)},
                             {"outcome", e.outcome},
                             {"reply", e.reply},
                             {"error", e.error}}
                  .dump()
           << "\n";
    record.flush();
  }
  return 0;
}
