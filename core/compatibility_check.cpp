/*
 * Decides whether the product can be installed, first from the OS version and then from a script's
 * answer, both taken with the catalogue in the shared ApplicationContext. Either step lets the
 * installation go on when the catalogue gives it nothing to test with. The hardware summary goes
 * from the fetch thread to the script through a plain member without a lock, so the code joins
 * that thread before it starts another fetch, fetches on the calling thread or runs the script. A
 * warning or failure sets a flag that makes the next run fetch the summary again.
 */
#include "core/compatibility_check.h"

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/products_data.h"
#include "services/tlm_wrapper.h"
#include "util/hardware_utils.h"
#include "util/js_utils.h"
#include "util/json.h"
#include "util/json_utils.h"
#include "util/os_info.h"
#include "util/string_utils.h"

namespace {

constexpr char kModule[] = "CompatibilityCheck";

std::string CurrentOSVersionText() {
  OSVersion version;
  GetCurrentOSVersion(version);
  std::string text;
  GetOSVersionStringFromOSVersion(version, text);
  return text;
}

// The lowest lower bound: a bound replaces an empty minimum or a greater one.
void UpdateMinimum(std::string& minimum, const std::string& bound) {
  // A result of 1 means the first version is the greater. With 10.12.0 stored, 10.10.0 replaces
  // it; an equal bound changes nothing and logs nothing.
  if (minimum.empty() || StringUtils::CompareVersions(minimum, bound) == 1) {
    minimum = bound;
    bootstrapperLog(20, kModule, "", "Updating minimumOSVersionRequired to: %s", minimum.c_str());
  }
}

}  // namespace

namespace compatibility_internal {

ScriptOutcome ReadScriptResult(const std::string& text,
                               const std::function<std::string()>& systemRequirementURL) {
  ScriptOutcome outcome;
  Json::Value root;
  // No JSON, or no object to add the link to: another outcome, which passes.
  if (!JsonUtils::Parse(text, root) || !root.isObject()) return outcome;
  std::string checkResult;
  // The return value is not needed: a "checkResult" that is missing or not a text matches none of
  // the three words, so the object is annotated below and still passes.
  JsonUtils::GetString(root, "checkResult", checkResult);
  if (checkResult == "success") return outcome;

  // Calling an empty std::function would throw, so without one the link is an empty text. The
  // member must be set before the object is written out.
  root["systemRequirementURL"] = systemRequirementURL ? systemRequirementURL() : std::string();
  outcome.annotated = true;
  outcome.resultJson = Json::FastWriter().write(root);

  if (checkResult == "warn") {
    outcome.verdict = ScriptVerdict::kWarning;
  } else if (checkResult == "fail") {
    outcome.verdict = ScriptVerdict::kFailure;
    const Json::Value* list = JsonUtils::Member(root, "failingList");
    if (list != nullptr && list->isArray()) {
      std::vector<std::string> types;
      for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
        std::string type;
        const Json::Value* element = JsonUtils::Element(*list, i);
        if (element != nullptr && JsonUtils::GetString(*element, "type", type)) types.push_back(type);
      }
      // The types A, B and C become "A ,B ,C"; with no usable element the text stays empty.
      StringUtils::Join(outcome.failingTypes, types, " ,");
    }
  }
  return outcome;
}

}  // namespace compatibility_internal

CompatibilityCheck::CompatibilityCheck() = default;

CompatibilityCheck::~CompatibilityCheck() {
  // The thread holds this object's address and writes into its summary, so it must end before the
  // members are destroyed.
  if (fetchThread.GetHandle() != 0) fetchThread.Stop(nullptr, false);
}

bool CompatibilityCheck::startHardwareSummaryFetch() {
  // Two fetches at once would write the same string, so the earlier one ends first.
  if (fetchThread.GetHandle() != 0) fetchThread.Stop(nullptr, false);
  // The joins elsewhere take a non-zero handle as the sign of a thread to stop, so a start counts
  // only with such a handle.
  if (fetchThread.Create(&CompatibilityCheck::fetchHardwareSummaryThread, this) && fetchThread.GetHandle() != 0)
    return true;
  bootstrapperLog(40, kModule, "", "failed to create a new Fetch Hardware Summary Workflow thread.");
  return false;
}

uint32_t CompatibilityCheck::fetchHardwareSummaryThread(void* self) {
  static_cast<CompatibilityCheck*>(self)->fetchHardwareSummary();
  return 0;
}

void CompatibilityCheck::fetchHardwareSummary() {
  bootstrapperLog(30, kModule, "", "Fetching Hardware Summary");
  // A failed fetch is only logged; the script then gets whatever hardwareSummaryJson holds.
  if (!HardwareUtils::FetchHardwareSummary(hardwareSummaryJson, nullptr))
    bootstrapperLog(50, kModule, "", "Failed to get HardwareUtils JSON");
}

bool CompatibilityCheck::isOsVersionInRange(const std::vector<std::string>& ranges, const std::string& os,
                                            std::string& minimum) {
  if (ranges.empty()) {
    bootstrapperLog(30, kModule, "", "No range list to check. So assuming it to satisfy OS Requirements");
    return true;
  }
  // The first range that holds ends the search, so the bounds of later ranges do not reach
  // `minimum`. A list of nothing but empty texts holds for no OS, unlike an empty list.
  for (const std::string& range : ranges) {
    bootstrapperLog(20, kModule, "", "Checking for Range is: %s", range.c_str());
    if (range.empty()) continue;
    std::vector<std::string> pieces;
    // "10.9-" gives "10.9" and an empty upper end. Pieces after the second are ignored, so
    // "10.9.0-10.12.99-junk" works as 10.9.0 to 10.12.99.
    StringUtils::Split(pieces, range, "-");
    bool holds = false;
    if (pieces.size() == 1) {
      UpdateMinimum(minimum, pieces[0]);
      holds = StringUtils::CompareVersions(os, pieces[0]) == 0;
    } else {
      const std::string& low = pieces[0];
      const std::string& high = pieces[1];
      if (!low.empty()) UpdateMinimum(minimum, low);
      // The open upper end has its own test, while an open lower end relies on the empty text not
      // comparing above the OS version.
      holds = StringUtils::CompareVersions(os, low) >= 0 &&
              (high.empty() || StringUtils::CompareVersions(os, high) <= 0);
    }
    if (holds) {
      bootstrapperLog(20, kModule, "", "Validated Range is: %s", range.c_str());
      return true;
    }
  }
  return false;
}

int CompatibilityCheck::selectInstallableVersion() {
  ApplicationContext* context = ApplicationContext::getInstance();
  const std::string os = CurrentOSVersionText();
  std::string minimum;

  std::vector<std::string> versions;
  ProductsData* catalogue = context->productsData;
  if (catalogue != nullptr) catalogue->getVersions(versions);
  // This return also covers a null catalogue, which leaves the list empty, so the code below can
  // use the pointer unchecked.
  if (versions.empty()) {
    bootstrapperLog(30, kModule, "", "Product Version List is Empty. So returning true for OS Checks ");
    return kLatestVersionInstallable;
  }

  std::string latest;
  catalogue->getLatestVersion(latest);
  std::vector<std::string> ranges;
  catalogue->getOSRanges(latest, ranges);
  bootstrapperLog(20, kModule, "", "Getting Range List for Latest Product Version %s:", latest.c_str());
  // When this is false, all the latest version's ranges were tested, so `minimum` is the lowest
  // bound of the whole list.
  if (isOsVersionInRange(ranges, os, minimum)) {
    bootstrapperLog(20, kModule, "", "Latest Product Version %s can be installed", latest.c_str());
    return kLatestVersionInstallable;
  }

  bootstrapperLog(20, kModule, "", "Latest Product Version can't be installed. Checking for other versions");
  // Walks from the end of the catalogue's list and takes the first version that fits; version
  // numbers are not compared with each other.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    const std::string& version = *it;
    if (version == latest || catalogue->isVersionDisabled(version)) continue;
    if (context->locale == "fr_FR" && !catalogue->hasFrenchBuild(version)) continue;
    bootstrapperLog(20, kModule, "", "Getting Range List for Product Version %s:", version.c_str());
    std::vector<std::string> olderRanges;
    catalogue->getOSRanges(version, olderRanges);
    // Bounds of older versions go here so that they cannot lower the minimum reported for the
    // latest one.
    std::string scratch;
    if (isOsVersionInRange(olderRanges, os, scratch)) {
      bootstrapperLog(20, kModule, "", "Product Version %s can be installed", version.c_str());
      return kOlderVersionInstallable;
    }
  }

  context->minimumOSVersionRequired = minimum;
  // With a minimum of 10.9.0, OS 10.8.5 is too old, while 10.13.0 gives the other code. An empty
  // minimum, from ranges without a lower bound, also ends in the other code.
  if (StringUtils::CompareVersions(os, minimum) == -1) {
    bootstrapperLog(20, kModule, "", "OS Incompatibility error case 1 ");
    return kNoVersionOSTooOld;
  }
  bootstrapperLog(20, kModule, "", "OS Incompatibility error case 2 ");
  return kNoVersionInstallable;
}

bool CompatibilityCheck::runCompatibilityCheck(std::string& resultJson, bool& isWarning) {
  if (fetchThread.GetHandle() != 0) fetchThread.Stop(nullptr, false);
  // Comes after the join because it writes the same string on the calling thread. The request is
  // cleared even if no script follows, and only a warning or failure sets it again.
  if (refetchHardwareSummary) fetchHardwareSummary();
  refetchHardwareSummary = false;

  ApplicationContext* context = ApplicationContext::getInstance();
  ProductsData* catalogue = context->productsData;
  std::string script;
  if (catalogue != nullptr) catalogue->getCompatibilityScript(script);
  if (script.empty()) {
    bootstrapperLog(40, kModule, "", "Empty compatibilityCheckScript. Skipping check.");
    return true;
  }

  Json::Value clientInfo(Json::objectValue);
  clientInfo["context"] = "KIV";
  clientInfo["locale"] = context->locale;
  const std::string clientInfoText = Json::FastWriter().write(clientInfo);
  bootstrapperLog(30, kModule, "", "clientInfoJsonString: %s:", clientInfoText.c_str());

  std::string result;
  if (!JSUtils::ExecuteFunction(script, "checkCompatibility", {clientInfoText, hardwareSummaryJson}, result,
                                nullptr)) {
    bootstrapperLog(40, kModule, "",
                    "Script execution for checking system requirements has failed. Assuming system "
                    "requirements are satisfied");
    return true;
  }
  bootstrapperLog(30, kModule, "", "Script execution for checking system requirements has succeeded with result: %s.",
                  result.c_str());

  // The lambda can use the catalogue unchecked, because a script that is not empty came from it.
  compatibility_internal::ScriptOutcome outcome =
      compatibility_internal::ReadScriptResult(result, [catalogue] {
        std::string url;
        catalogue->getSystemRequirementURL(url);
        return url;
      });
  if (outcome.annotated)
    bootstrapperLog(30, kModule, "", "New json as a result of js execution and sys Requiremnt url: %s.",
                    outcome.resultJson.c_str());

  switch (outcome.verdict) {
    case compatibility_internal::ScriptVerdict::kWarning:
      resultJson = outcome.resultJson;
      isWarning = true;
      refetchHardwareSummary = true;
      return false;
    case compatibility_internal::ScriptVerdict::kFailure:
      resultJson = outcome.resultJson;
      isWarning = false;
      // The next run then judges the computer as it is at that time, not by the summary that
      // failed.
      refetchHardwareSummary = true;
      TLMWrapper::getInstance()->sendServiceEventWithParams(kCompatibilityFailEvent,
                                                            {{kFailingParamType, outcome.failingTypes}});
      return false;
    case compatibility_internal::ScriptVerdict::kPassed:
      break;
  }
  return true;
}
