// Whatever text the compatibility script returns: its check never throws,
// a warning or failure comes from an object whose "checkResult" says so and
// carries the link, and only a failure names failing types.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/compatibility_check.h"
#include "util/json.h"
#include "util/json_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using compatibility_internal::ScriptVerdict;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string link = "https://req.test/\"link\"";
  int asked = 0;
  compatibility_internal::ScriptOutcome outcome = compatibility_internal::ReadScriptResult(text, [&] {
    ++asked;
    return link;
  });
  if (asked != (outcome.annotated ? 1 : 0)) std::abort();
  if (outcome.verdict != ScriptVerdict::kFailure && !outcome.failingTypes.empty()) std::abort();
  if (!outcome.annotated) {
    if (outcome.verdict != ScriptVerdict::kPassed || !outcome.resultJson.empty()) std::abort();
    return 0;
  }
  Json::Value written;
  std::string member;
  if (!JsonUtils::Parse(outcome.resultJson, written) || !written.isObject()) std::abort();
  if (!JsonUtils::GetString(written, "systemRequirementURL", member) || member != link) std::abort();
  std::string checkResult;
  JsonUtils::GetString(written, "checkResult", checkResult);
  if (checkResult == "success") std::abort();
  if ((outcome.verdict == ScriptVerdict::kWarning) != (checkResult == "warn")) std::abort();
  if ((outcome.verdict == ScriptVerdict::kFailure) != (checkResult == "fail")) std::abort();
  return 0;
}
