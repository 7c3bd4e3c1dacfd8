// Whether the product can be installed on this computer, in two steps of
// the workflow:
//   selectInstallableVersion   the OS version against the OS ranges that the
//                              catalogue (core/products_data.h) lists per
//                              product version;
//   runCompatibilityCheck      the catalogue's script, whose global function
//                              checkCompatibility(clientInfo, hardwareSummary)
//                              returns a JSON object text with "checkResult"
//                              "success", "warn" or "fail" (with "failingList",
//                              objects with a text "type").
// The hardware summary runs the system profiler, so it is fetched on a
// thread of its own from an earlier state (startHardwareSummaryFetch), and
// the script run joins that thread before it reads the summary.
//
// OS ranges: "" is ignored; "min-max" holds for min <= OS <= max, either end
// open when empty ("-" alone holds for every OS); a text without "-" only
// for that exact version. Versions compare part by part, so a two-part upper
// bound such as 10.11 excludes every 10.11.x.
//
// Threads: the workflow thread makes every call but construction and
// destruction (the context's); the fetch thread only writes the summary,
// which is read after a join. The destructor joins the fetch thread.
//
// Log lines go through the program-wide log function, module
// "CompatibilityCheck"; a failure sends the analytics service event
// "nev-compatibility-check-fail". The script runs without a time limit: it
// comes with the maker's catalogue.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/thread.h"

// Results of selectInstallableVersion.
enum InstallableVersion : int {
  kLatestVersionInstallable = 0,  // also: no versions listed, or the latest has no range
  kNoVersionOSTooOld = 1,         // the OS is below the latest version's lowest minimum
  kNoVersionInstallable = 2,      // OS too new, or in a gap between ranges
  kOlderVersionInstallable = 3,   // only an older version fits
};

inline constexpr char kCompatibilityFailEvent[] = "nev-compatibility-check-fail";
inline constexpr char kFailingParamType[] = "failing-param-type";

class CompatibilityCheck {
 public:
  CompatibilityCheck();
  ~CompatibilityCheck();
  CompatibilityCheck(const CompatibilityCheck&) = delete;
  CompatibilityCheck& operator=(const CompatibilityCheck&) = delete;

  // Joins an earlier fetch, then starts one; true when it started.
  bool startHardwareSummaryFetch();
  // One of InstallableVersion; with 1 or 2 it stores the latest version's
  // lowest lower bound in the context's minimumOSVersionRequired.
  int selectInstallableVersion();
  // Whether the OS fits one of the ranges (an empty list fits); `minimum`
  // takes the lowest lower bound among the ranges tested.
  static bool isOsVersionInRange(const std::vector<std::string>& ranges, const std::string& os,
                                 std::string& minimum);
  // True: passed. False: a warning or a failure, with the script's object
  // (and "systemRequirementURL") in resultJson; only then are resultJson
  // and isWarning written. Any answer but those two passes.
  bool runCompatibilityCheck(std::string& resultJson, bool& isWarning);

 private:
  static uint32_t fetchHardwareSummaryThread(void* self);
  void fetchHardwareSummary();

  bool refetchHardwareSummary = false;  // fetch again before the next script run
  std::string hardwareSummaryJson;
  Thread fetchThread;
};

namespace compatibility_internal {

enum class ScriptVerdict { kPassed, kWarning, kFailure };

struct ScriptOutcome {
  ScriptVerdict verdict = ScriptVerdict::kPassed;
  // Set when the answer was an object whose "checkResult" is not "success":
  // that object with "systemRequirementURL", written compactly.
  bool annotated = false;
  std::string resultJson;
  // With a failure: the "type" texts of "failingList" joined by " ,"; a list
  // that is not an array, and elements that are not objects with a text
  // "type", give nothing.
  std::string failingTypes;
};

// Sorts the script's answer. The link is asked for only when the answer is
// annotated. Never throws, whatever the text.
ScriptOutcome ReadScriptResult(const std::string& text,
                               const std::function<std::string()>& systemRequirementURL);

}  // namespace compatibility_internal
