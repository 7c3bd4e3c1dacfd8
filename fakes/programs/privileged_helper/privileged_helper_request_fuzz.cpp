// A request as the helper, running as root, reads it from any local user,
// before it touches a file: a request it takes asks to create a process with
// one "--pipename=" and an upper-case GUID, for a program that lies directly
// in a bundle's Contents/MacOS by a path that climbs nowhere; the bundle it
// names is the one of that path; and the same action sent again is read the
// same. A refused request names one of the reasons and no bundle.
#include <uuid/uuid.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "core/base/helper_tool_messages.h"
#include "fakes/programs/privileged_helper/fake_privileged_helper.h"

namespace {

const std::set<std::string> kReasons = {
    "not an action request",
    "the action is not createProcess",
    "not exactly one argument",
    "the argument is not --pipename= and an upper-case GUID",
    "the program is not in a bundle's Contents/MacOS",
};

bool IsUpperCaseGuid(const std::string& text) {
  uuid_t id;
  if (text.size() != 36 || uuid_parse(text.c_str(), id) != 0) return false;
  for (unsigned char c : text)
    if (std::islower(c)) return false;
  return true;
}

// The program's path as the helper may run it: absolute, already in its
// shortest form, printable, and <bundle>.app/Contents/MacOS/<program>.
bool LiesInBundle(const std::string& path, const std::string& bundle) {
  if (path.empty() || path[0] != '/' || path.find("//") != std::string::npos) return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return false;
  if (std::filesystem::path(path).lexically_normal().string() != path) return false;
  const std::string tools = bundle + "/Contents/MacOS/";
  if (path.compare(0, tools.size(), tools) != 0) return false;
  const std::string program = path.substr(tools.size());
  if (program.empty() || program.find('/') != std::string::npos) return false;
  const std::string app = std::filesystem::path(bundle).filename().string();
  return bundle[0] == '/' && app.size() > 4 && app.compare(app.size() - 4, 4, ".app") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string request(reinterpret_cast<const char*>(data), size);
  const fake_helper::RequestReading reading = fake_helper::ReadRequest(request);
  if (!reading.refusal.empty()) {
    if (kReasons.count(reading.refusal) == 0 || !reading.bundle.empty()) std::abort();
    return 0;
  }
  const HelperToolAction& action = reading.action;
  if (action.actionType != "createProcess" || action.cmdArgs.size() != 1) std::abort();
  const std::string& argument = action.cmdArgs[0];
  if (argument.compare(0, 11, "--pipename=") != 0 || !IsUpperCaseGuid(argument.substr(11))) std::abort();
  if (!LiesInBundle(action.processPath, reading.bundle)) std::abort();

  std::string again;
  if (!encodeHelperToolAction(action, &again)) std::abort();
  const fake_helper::RequestReading back = fake_helper::ReadRequest(again);
  if (!back.refusal.empty() || back.bundle != reading.bundle || back.action.processPath != action.processPath ||
      back.action.cmdArgs != action.cmdArgs || back.action.waitForFinish != action.waitForFinish)
    std::abort();
  return 0;
}
