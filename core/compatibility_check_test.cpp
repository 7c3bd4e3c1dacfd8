// The compatibility check: OS ranges, the choice of an installable version
// over small catalogues, and the catalogue's script on the real script
// engine with a fixed hardware summary.
#include "core/compatibility_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context_test_support.h"
#include "core/compatibility_test_support.h"
#include "core/products_data.h"
#include "services/tlm_test_support.h"
#include "testing/temp_root.h"

namespace {

using core_test::CatalogueVersion;
using core_test::CatalogueXml;
using core_test::ConsoleUserName;
using testing_support::TempRoot;

// Looks for a whole line; a line that merely contains the text does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Calls the static function directly, without a context or catalogue, and checks two results per
// case: whether the OS fits and what the call left in the minimum.
TEST(CompatibilityRangeTest, RangesHoldAsTheirFormsSayAndTheLowestBoundIsTracked) {
  struct Case {
    std::vector<std::string> ranges;
    std::string os;
    bool holds;
    std::string minimum;
    // Left out in most cases, as the call usually starts without a minimum. The last two cases set
    // it: 10.5 stays because 10.9 is higher, and 10.11 drops to 10.9.
    std::string start = "";  // the caller's minimum before the call
  };
  // An empty list holds, but a list with one empty text does not, as that text is skipped and
  // nothing is left to match. A range such as "-10.12.99" has no lower end, so the minimum stays
  // empty whether or not it holds.
  const std::vector<Case> cases = {
      {{}, "10.12.6", true, ""},
      {{"10.9.0-10.12.99"}, "10.12.6", true, "10.9.0"},
      {{"10.9.0-10.12.99"}, "10.13.0", false, "10.9.0"},
      {{"10.9.0-10.12.99"}, "10.8.5", false, "10.9.0"},
      {{"10.9.0-10.12.99"}, "10.12.99", true, "10.9.0"},
      // A two-part upper bound excludes its own releases; a two-part lower one admits x.0.
      {{"10.9-10.11"}, "10.11.0", false, "10.9"},
      {{"10.9-10.11"}, "10.10.5", true, "10.9"},
      {{"10.9-10.11"}, "10.9.0", true, "10.9"},
      // A single version matches only exactly, so a two-part one never does.
      {{"10.11"}, "10.11.0", false, "10.11"},
      {{"10.11.0"}, "10.11.0", true, "10.11.0"},
      {{"10.11.0"}, "10.11.1", false, "10.11.0"},
      // Open ends.
      {{"10.9-"}, "26.1.0", true, "10.9"},
      {{"10.9-"}, "10.8.5", false, "10.9"},
      {{"-10.12.99"}, "10.5.0", true, ""},
      {{"-10.12.99"}, "10.13.0", false, ""},
      {{"-"}, "99.0.0", true, ""},
      {{"", "10.9-"}, "10.10.0", true, "10.9"},
      {{""}, "10.10.0", false, ""},
      {{"10.9.0-10.12.99-junk"}, "10.10.0", true, "10.9.0"},
      // The lowest bound of those tested, in any order; none after the one that holds.
      {{"10.10.0-10.11.99", "10.12.0-10.12.99"}, "10.9.5", false, "10.10.0"},
      {{"10.12.0-10.12.99", "10.10.0-10.11.99"}, "10.9.5", false, "10.10.0"},
      {{"10.12.0-10.12.99", "10.10.0-10.11.99"}, "10.12.5", true, "10.12.0"},
      {{"10.12.0-10.12.99", "10.10.0-10.11.99"}, "10.13.1", false, "10.10.0"},
      {{"10.9-"}, "10.10.0", true, "10.5", "10.5"},
      {{"10.9-"}, "10.10.0", true, "10.9", "10.11"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, since the call changes it. The brackets in the label keep an empty
    // range visible as "[]" in a failure message.
    std::string minimum = c.start;
    std::string label;
    for (const auto& r : c.ranges) label += "[" + r + "]";
    EXPECT_EQ(CompatibilityCheck::isOsVersionInRange(c.ranges, c.os, minimum), c.holds) << label << " " << c.os;
    EXPECT_EQ(minimum, c.minimum) << label << " " << c.os;
  }
}

// A context whose catalogue is a fixture; the check under test is its own.
class CompatibilityCheckTest : public ::testing::Test {
 protected:
  // The context holds a plain pointer to the catalogue. This body runs before the members are
  // destroyed, so the pointer is cleared while the catalogue still exists.
  ~CompatibilityCheckTest() override { context()->productsData = nullptr; }

  ApplicationContext* context() { return context_.context; }
  void UseCatalogue(const std::vector<CatalogueVersion>& versions) {
    // Assigning the new catalogue destroys the old one, so the context must let go of it first. It
    // gets the new pointer after the XML was accepted; a failed ASSERT leaves this helper with the
    // pointer still null.
    context()->productsData = nullptr;
    catalogue_ = std::make_unique<ProductsData>();
    ASSERT_TRUE(catalogue_->takeCatalogue(CatalogueXml(versions)));
    context()->productsData = catalogue_.get();
  }
  std::vector<std::string> Debug() const { return context_.Messages(20, "CompatibilityCheck"); }

  // Members are built in this order and destroyed in reverse, so the root is in place before the
  // context is created and goes after it.
  TempRoot root_{{"console_user", ConsoleUserName()}};
  core_test::ContextWithLog context_;
  std::unique_ptr<ProductsData> catalogue_;
  CompatibilityCheck check_;
};

// One check object serves all the cases. Each case sets the OS version, locale and catalogue, then
// compares the returned code, the minimum in the context and, where an older version fits, the one
// named in the log.
TEST_F(CompatibilityCheckTest, TheOSVersionSelectsTheLatestAnOlderOrNoVersion) {
  const std::vector<std::string> french = {"fr_FR"};
  const std::vector<std::string> english = {"en_US"};
  const std::vector<std::string> multi = {"mul"};
  // Shared by most cases: OS 10.12.6 fits it, 10.8.5 is below it and 10.13.0 above it, so the OS
  // alone decides whether older versions are looked at.
  const CatalogueVersion latest("2.0", french, {"10.9.0-10.12.99"});
  struct Case {
    std::string name;
    std::vector<CatalogueVersion> versions;
    std::string os;
    std::string locale;
    int code;
    std::string minimum;  // "untouched" when not written
    std::string chosen;   // the older version reported
  };
  // Order matters where two older versions fit OS 10.13.0: for 1.0, 1.5, 2.0 the walk from the end
  // skips 2.0 and takes 1.5; with the first two swapped it takes 1.0. The French rule applies to
  // "fr_FR" alone, so "fr_CA" gets the English build, and "mul" counts as a build with French.
  const std::vector<Case> cases = {
      {"fits the latest", {latest}, "10.12.6", "en_US", 0, "untouched", ""},
      {"too new", {latest}, "10.13.0", "en_US", 2, "10.9.0", ""},
      {"too old", {latest}, "10.8.5", "en_US", 1, "10.9.0", ""},
      {"too new, an older one fits", {{"1.0", french, {"10.11.0-10.13.99"}}, latest}, "10.13.0", "en_US", 3,
       "untouched", "1.0"},
      {"too old, an older one fits", {{"1.0", french, {"10.8-"}}, latest}, "10.8.5", "en_US", 3, "untouched",
       "1.0"},
      {"two ranges, below both",
       {{"2.0", french, {"10.10.0-10.11.99", "10.12.0-10.12.99"}}}, "10.9.5", "en_US", 1, "10.10.0", ""},
      {"two ranges, above both",
       {{"2.0", french, {"10.10.0-10.11.99", "10.12.0-10.12.99"}}}, "10.13.1", "en_US", 2, "10.10.0", ""},
      {"no lower bound, too new", {{"2.0", french, {"-10.12.99"}}}, "10.13.0", "en_US", 2, "", ""},
      {"no versions", {}, "10.8.5", "en_US", 0, "untouched", ""},
      {"the latest has no range", {{"1.0", french, {"10.20-"}}, {"2.0", french}}, "10.8.5", "en_US", 0,
       "untouched", ""},
      {"of two that fit, the one nearer the end",
       {{"1.0", french, {"10.5-"}}, {"1.5", french, {"10.5-"}}, latest}, "10.13.0", "en_US", 3, "untouched",
       "1.5"},
      {"of two that fit, the one nearer the end, reversed",
       {{"1.5", french, {"10.5-"}}, {"1.0", french, {"10.5-"}}, latest}, "10.13.0", "en_US", 3, "untouched",
       "1.0"},
      {"a disabled older version is not chosen",
       {{"1.0", french, {"10.5-"}, {{"isVersionDisabled", "true"}}}, latest}, "10.13.0", "en_US", 2, "10.9.0", ""},
      {"French users get no older version without a French build",
       {{"1.0", english, {"10.5-"}}, latest}, "10.13.0", "fr_FR", 2, "10.9.0", ""},
      {"French users get an older multi-language build", {{"1.0", multi, {"10.5-"}}, latest}, "10.13.0",
       "fr_FR", 3, "untouched", "1.0"},
      {"other locales take an older build without French", {{"1.0", english, {"10.5-"}}, latest}, "10.13.0",
       "fr_CA", 3, "untouched", "1.0"},
      {"an older version without ranges fits", {{"1.0", english}, latest}, "10.13.0", "de_DE", 3, "untouched",
       "1.0"},
  };
  for (const Case& c : cases) {
    root_.Set("os_version", c.os);
    context()->locale = c.locale;
    // This marker tells a minimum that was not written from one written as an empty text, which
    // the case without a lower bound expects.
    context()->minimumOSVersionRequired = "untouched";
    UseCatalogue(c.versions);
    // Without this, a line from an earlier case, such as the one for version 1.0, could satisfy
    // the check below.
    context_.log->lines.clear();
    EXPECT_EQ(check_.selectInstallableVersion(), c.code) << c.name;
    EXPECT_EQ(context()->minimumOSVersionRequired, c.minimum) << c.name;
    // The code 3 does not say which older version was found; the log line does.
    if (!c.chosen.empty()) {
      EXPECT_TRUE(Contains(Debug(), "Product Version " + c.chosen + " can be installed")) << c.name;
    }
  }
}

// The script run with a hardware summary from the marker file; the
// analytics wrapper posts to the fake event service.
class CompatibilityScriptIntegration : public ::testing::Test {
 protected:
  // The "&" and the quotes must survive both the XML of the catalogue and the JSON of the result,
  // where the quotes come back with backslashes.
  static constexpr const char* kLink = "https://req.test/requirements?p=1&q=\"2\"";

  // Gives each test a summary to fetch. A first run without startHardwareSummaryFetch does not
  // read it and hands the script an empty text.
  CompatibilityScriptIntegration() { SetSummary("{\"os\":{\"version\":\"10.15.7\"}}"); }
  ~CompatibilityScriptIntegration() override { context()->productsData = nullptr; }

  ApplicationContext* context() { return world_.context->context; }
  std::vector<std::string> Messages(int level) const {
    return world_.context->Messages(level, "CompatibilityCheck");
  }
  void SetSummary(const std::string& text) { core_test::WriteHardwareSummary(world_.root, text); }
  void ClearLog() {
    // The fetch thread may be logging at the same time, so the lines are cleared under the log's
    // own lock.
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    world_.context->log->lines.clear();
  }
  // A catalogue whose latest version's script has this body.
  void UseScript(const std::string& body) {
    std::map<std::string, std::string> entries = {{"systemRequirementURL", kLink}};
    // An empty body leaves the entry out, so the catalogue has no script. Other bodies are pasted
    // in as they are, so one with unbalanced braces spoils the whole script text.
    if (!body.empty()) entries["compatibilityCheckScript"] = "function checkCompatibility(client, hw) { " + body + " }";
    // Cleared first because the next line destroys the catalogue that the context may still point
    // to.
    context()->productsData = nullptr;
    catalogue_ = std::make_unique<ProductsData>();
    ASSERT_TRUE(catalogue_->takeCatalogue(CatalogueXml({{"2.0", {"fr_FR"}, {}, entries}})));
    context()->productsData = catalogue_.get();
  }

  struct Run {
    bool passed;
    std::string resultJson;
    bool isWarning;
  };
  Run RunCheck() {
    // Both start with values that show whether the check wrote them: a pass must leave "untouched"
    // and true, and a failure must turn the flag to false.
    Run run{false, "untouched", true};
    run.passed = check_.runCompatibilityCheck(run.resultJson, run.isWarning);
    return run;
  }

  // The service events the fake service received since the last call:
  // eventType and failing-param-type of each.
  struct Event {
    std::string eventType;
    std::string failingTypes;
  };
  std::vector<Event> TakeEvents() {
    std::vector<tlm_test::PostedEvent> posts = world_.Flushed();
    std::vector<Event> events;
    // Flushed() gives the earlier posts too, and seen_ counts those already handed out. With seen_
    // at 1 and two posts, just the second is returned.
    for (size_t i = seen_; i < posts.size(); ++i)
      events.push_back({posts[i].Param("eventType"), posts[i].Param("failing-param-type")});
    seen_ = posts.size();
    return events;
  }

  tlm_test::WrapperWorld world_;
  std::unique_ptr<ProductsData> catalogue_;
  // Destroyed before the catalogue and the world, so a fetch still running is joined while the log
  // it writes to exists.
  CompatibilityCheck check_;
  size_t seen_ = 0;
};

// All cases share one check object. As each ends in a warning or failure, the runs from the second
// on fetch the summary first; these scripts do not use it.
TEST_F(CompatibilityScriptIntegration, WarnAndFailComeBackWithTheLinkAndFailSendsTheFailingTypes) {
  struct Case {
    std::string body;
    bool isWarning;
    std::string resultJson;
    std::string failingTypes;  // "-" when no event
  };
  // The end of most expected texts: the link is added as the last member, and the JSON writer
  // closes with a newline.
  const std::string link = ",\"systemRequirementURL\":\"https://req.test/requirements?p=1&q=\\\"2\\\"\"}\n";
  // Member names match without regard to case: "SystemRequirementUrl" keeps its spelling and takes
  // the link, with no second member added, and {TYPE: "D"} counts as a type. In the mixed list
  // just B and D have a text there, giving "B ,D". A "failingList" that is a text gives no types,
  // yet the event is still sent, with an empty parameter.
  const std::vector<Case> cases = {
      {R"(return JSON.stringify({checkResult: "warn", note: "n"});)", true,
       "{\"checkResult\":\"warn\",\"note\":\"n\"" + link, "-"},
      {R"(return JSON.stringify({checkResult: "warn", SystemRequirementUrl: "old"});)", true,
       "{\"checkResult\":\"warn\",\"SystemRequirementUrl\":\"https://req.test/requirements?p=1&q=\\\"2\\\"\"}\n",
       "-"},
      {R"(return JSON.stringify({checkResult: "fail", failingList: [{type: "A"}, {type: "B"}, {type: "C"}]});)",
       false,
       "{\"checkResult\":\"fail\",\"failingList\":[{\"type\":\"A\"},{\"type\":\"B\"},{\"type\":\"C\"}]" + link,
       "A ,B ,C"},
      {R"(return JSON.stringify({checkResult: "fail", failingList: "A"});)", false,
       "{\"checkResult\":\"fail\",\"failingList\":\"A\"" + link, ""},
      {R"(return JSON.stringify({checkResult: "fail", failingList: ["A", {type: "B"}, {type: 5}, {kind: "C"},
                                  null, [1], {TYPE: "D"}]});)",
       false,
       "{\"checkResult\":\"fail\",\"failingList\":[\"A\",{\"type\":\"B\"},{\"type\":5},{\"kind\":\"C\"},null,[1],"
       "{\"TYPE\":\"D\"}]" + link,
       "B ,D"},
      {R"(return JSON.stringify({checkResult: "fail"});)", false, "{\"checkResult\":\"fail\"" + link, ""},
  };
  for (const Case& c : cases) {
    UseScript(c.body);
    Run run = RunCheck();
    EXPECT_FALSE(run.passed) << c.body;
    EXPECT_EQ(run.isWarning, c.isWarning) << c.body;
    EXPECT_EQ(run.resultJson, c.resultJson) << c.body;
    std::vector<Event> events = TakeEvents();
    if (c.failingTypes == "-") {
      EXPECT_TRUE(events.empty()) << c.body;
    } else {
      // Stops here on another count, as the next lines read events[0].
      ASSERT_EQ(events.size(), 1u) << c.body;
      EXPECT_EQ(events[0].eventType, "nev-compatibility-check-fail");
      EXPECT_EQ(events[0].failingTypes, c.failingTypes) << c.body;
    }
    EXPECT_TRUE(Contains(Messages(30),
                         "New json as a result of js execution and sys Requiremnt url: " + c.resultJson + "."))
        << c.body;
  }
}

// Here a pass means more than the return value: the caller's text and flag must keep what RunCheck
// put in them.
TEST_F(CompatibilityScriptIntegration, EveryOtherAnswerPassesAndWritesNothing) {
  // The answers pass for different reasons. The thrown error and the broken script fail to run,
  // the cut-off object does not parse, and the array is not an object. "Warn" and "FAIL" are
  // objects, but the words are compared exactly, so they match neither verdict.
  const std::vector<std::string> bodies = {
      R"(throw new Error("broken");)",
      R"(return 5;)",
      R"(return "not json";)",
      R"(return JSON.stringify({checkResult: "Warn"});)",
      R"(return JSON.stringify({checkResult: "FAIL", failingList: [{type: "A"}]});)",
      R"(return JSON.stringify({checkResult: "success", failingList: [{type: "A"}]});)",
      R"(return JSON.stringify([{checkResult: "warn"}]);)",
      R"(return JSON.stringify({checkResult: 5});)",
      R"(return JSON.stringify({checkResult: ["warn"]});)",
      R"(return JSON.stringify({checkresult: "sucCess", other: 1});)",
      R"(return JSON.stringify({});)",
      R"(return "\"warn\"";)",
      R"(return "";)",
      R"(return "{\"checkResult\":\"warn\"";)",
      R"(return undefined;)",
      R"(}{ not a script)",
  };
  for (const std::string& body : bodies) {
    UseScript(body);
    Run run = RunCheck();
    EXPECT_TRUE(run.passed) << body;
    EXPECT_EQ(run.resultJson, "untouched") << body;
    EXPECT_TRUE(run.isWarning) << body;
  }
}

// The script returns both arguments inside its answer, so the result shows what it was given.
TEST_F(CompatibilityScriptIntegration, TheScriptGetsTheClientInformationAndTheSummary) {
  SetSummary("{\"fixed\":\"summary\"}");
  context()->locale = "fr_FR";
  UseScript(R"(return JSON.stringify({checkResult: "warn", client: client, hw: hw});)");
  // The summary file must be written before this start. No wait is needed after it, because the
  // run joins the thread before it passes the summary on.
  ASSERT_TRUE(check_.startHardwareSummaryFetch());
  Run run = RunCheck();
  EXPECT_FALSE(run.passed);
  // Both arguments are texts that hold JSON, so their quotes are escaped once more here. The
  // client text ends in the newline of its writer, the summary does not.
  EXPECT_EQ(run.resultJson,
            "{\"checkResult\":\"warn\",\"client\":\"{\\\"context\\\":\\\"KIV\\\",\\\"locale\\\":\\\"fr_FR\\\"}\\n\","
            "\"hw\":\"{\\\"fixed\\\":\\\"summary\\\"}\","
            "\"systemRequirementURL\":\"https://req.test/requirements?p=1&q=\\\"2\\\"\"}\n");
  EXPECT_TRUE(Contains(Messages(30),
                       "clientInfoJsonString: {\"context\":\"KIV\",\"locale\":\"fr_FR\"}\n:"));
  // The summary's override line reaches the program log.
  EXPECT_TRUE(Contains(world_.context->Messages(30, "checkHardwareRequirements"), "Loading local file HWCheckMarker.trace..."));
}

// Each step changes the summary file and then looks at which text the script got: the new one
// proves a fetch, the old one proves that none took place.
TEST_F(CompatibilityScriptIntegration, AfterAWarningOrFailureTheNextRunFetchesTheSummaryFirst) {
  const std::string echo = R"(return JSON.stringify({checkResult: "warn", hw: hw});)";
  auto SeenSummary = [](const std::string& resultJson) {
    // The search text is 6 characters long, so the value starts at `at` + 6 and runs to the next
    // quote. This works for summaries without quotes, such as S1.
    size_t at = resultJson.find("\"hw\":\"");
    return at == std::string::npos ? std::string("(none)")
                                   : resultJson.substr(at + 6, resultJson.find('"', at + 6) - at - 6);
  };
  SetSummary("S1");
  UseScript(echo);
  ASSERT_TRUE(check_.startHardwareSummaryFetch());
  EXPECT_EQ(SeenSummary(RunCheck().resultJson), "S1");

  // The warning asks for a fresh summary; an empty script takes it and clears the request.
  SetSummary("S2");
  UseScript("");
  // The first fetch logged the same "Fetching Hardware Summary" line, so the log is emptied to
  // show that this run fetches by itself.
  ClearLog();
  Run run = RunCheck();
  EXPECT_TRUE(run.passed);
  EXPECT_EQ(run.resultJson, "untouched");
  EXPECT_EQ(Messages(40),
            (std::vector<std::string>{"Empty compatibilityCheckScript. Skipping check."}));
  EXPECT_TRUE(Contains(Messages(30), "Fetching Hardware Summary"));

  // Cleared: the next run uses the summary it has.
  SetSummary("S3");
  UseScript(echo);
  EXPECT_EQ(SeenSummary(RunCheck().resultJson), "S2");
  // That run warned again, so the one after it fetches first.
  SetSummary("S4");
  EXPECT_EQ(SeenSummary(RunCheck().resultJson), "S4");

  // A failure asks for a fresh summary too; a pass does not.
  UseScript(R"(return JSON.stringify({checkResult: "fail", hw: hw});)");
  SetSummary("S5");
  // The S4 run warned, so this run fetches S5. Its result is not needed, just the request that its
  // failure leaves behind.
  RunCheck();
  SetSummary("S6");
  // Passes for S6 alone, so the run would warn if it still had S5. The pass leaves no request, and
  // the last run therefore sees S6 although the file says S7.
  UseScript(R"(return hw == "S6" ? JSON.stringify({checkResult: "success"}) : JSON.stringify({checkResult: "warn"});)");
  EXPECT_TRUE(RunCheck().passed);
  SetSummary("S7");
  UseScript(echo);
  EXPECT_EQ(SeenSummary(RunCheck().resultJson), "S6");
}

TEST_F(CompatibilityScriptIntegration, WithoutACatalogueOrScriptTheCheckPasses) {
  context()->productsData = nullptr;
  Run run = RunCheck();
  EXPECT_TRUE(run.passed);
  // Without a catalogue the choice of a version gives the same code as a latest version that fits.
  EXPECT_EQ(check_.selectInstallableVersion(), kLatestVersionInstallable);
  UseScript("");
  run = RunCheck();
  EXPECT_TRUE(run.passed);
  EXPECT_EQ(run.resultJson, "untouched");
  // One line for each of the two runs: a missing catalogue and a catalogue without a script are
  // reported alike. The version choice between them logs nothing at this level.
  EXPECT_EQ(Messages(40),
            (std::vector<std::string>(2, "Empty compatibilityCheckScript. Skipping check.")));
}

}  // namespace
