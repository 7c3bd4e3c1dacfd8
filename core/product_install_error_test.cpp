// The apps panel's errors as the page sees them: every row of the table,
// the numbers it does not name, the parameters read from the error's XML,
// and the failed proxy log-in answered with the stored pair once per pair.
#include "core/product_install_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applets/product_progress_info.h"
#include "core/workflow_test_support.h"

namespace {

using core_test::Member;
using core_test::WorkflowWorld;
using Strings = std::vector<std::string>;

constexpr char kProductName[] = "Product Forge";
constexpr char kLocation[] = "/Volumes/Work Disk/Apps";
constexpr char kLink[] = "https://help.example.com/error";
// Holds both elements at once, so a row that read the wrong one would show the other's text
// instead of passing with an empty parameter.
constexpr char kBothParams[] =
    "<params><driveName>Macintosh HD</driveName><conflictingProcess>Product Helper</conflictingProcess></params>";

// Runs the real showProductInstallError in a test world that records what reaches the view
// mediator and the panel operations. A test calls Show for one error and then looks at those
// records.
class ProductInstallErrorTest : public ::testing::Test {
 protected:
  // The lookup takes the product name from the configuration and the path alert takes the location
  // from the workflow, so both are set before the first error is shown.
  ProductInstallErrorTest() {
    world.app()->config.setProperty("productName", kProductName);
    wf().setInstallLocation(kLocation);
    wf().setState(WFState_WaitProductInstall);
  }
  WorkflowManager& wf() { return *world.workflow; }

  // Null params and link go into the record unchanged, which lets tests reach the null handling.
  // The type and subErrorCode make the record complete; the function under test reads neither.
  void Show(int32_t code, bool resumable, const char* params, const char* link = kLink) {
    ProductProgressInfo record;
    record.type = kProductProgressError;
    record.errorCode = code;
    record.isErrorResumable = resumable ? 1 : 0;
    record.subErrorCode = "SomeType";
    record.moreInfoLink = link;
    record.errorParamXML = params;
    showProductInstallError(wf(), &record);
  }
  // Lets one test show many errors: without it the recorded calls would pile up and an earlier
  // alert's state could pass for the new one's. The panel operations' record is not cleared, so
  // counts on it run over the whole test.
  void Reset() {
    world.mediator.clear();
    wf().updateUiState([](WorkflowUIState& r) {
      r.uiAction = UIAction_None;
      storeWorkflowErrorText(r, "");
    });
  }
  // gtest builds a new fixture for each test, so each starts with a world of its own.
  WorkflowWorld world;
};

enum class Param { kNone, kProduct, kDrive, kProcess };

// The expected outcome for a group of numbers. The buttons are written out for both values of the
// resumable flag, so the table states results and does not repeat the marker used by the code
// under test. For path rows the two button columns are not checked.
struct Row {
  std::vector<int32_t> codes;
  bool path;
  const char* message;  // error type, or the path alert's text
  const char* title;
  int resumableButtons;  // buttons when the error is resumable
  int otherButtons;      // and when it is not
  Param param;
  bool link;
};

// The whole table as the page must see it.
const Row kTable[] = {
    {{104, 107, 115, 116, 117, 126, 128, 139, 143, 209}, false, "ProductInstallationInvalidFile", "", 0, 0, Param::kNone, false},
    {{105}, false, "ProductInstallationInitializeFailed", "", 1, 0, Param::kProduct, false},
    {{108}, false, "ProductInstallationmsiRunningErr", "", 0, 0, Param::kNone, false},
    {{113, 122, 123, 125}, false, "ProductInstallationgenericHTTPError", "ProductInstallationTitlegenericHTTPError", 1, 0,
     Param::kNone, false},
    {{114, 127}, false, "ProductInstallationgenericExtractionErr", "", 1, 0, Param::kNone, false},
    {{118}, false, "ProductInstallationnetworkUnavailable", "ProductInstallationTitlegenericHTTPError", 1, 0,
     Param::kNone, false},
    {{119}, false, "ProductInstallationnetworkUnavailableRetry", "ProductInstallationTitlegenericHTTPError", 1, 0,
     Param::kNone, false},
    {{120, 203}, false, "ProductInstallationdiskSpaceErr", "ProductInstallationTitlediskSpaceErr", 1, 0, Param::kDrive,
     false},
    {{121}, false, "ProductInstallationwriteErrorNew", "", 0, 0, Param::kNone, false},
    {{131}, false, "ProductInstallationconflictingProcessErr", "ProductInstallationTitleConflict", 2, 2,
     Param::kProcess, false},
    {{133}, true, "ProductInstallationdiskSpaceErr3", "ProductInstallationTitlediskSpaceErr", 0, 0, Param::kNone, false},
    {{138}, false, "ProductInstallationNoMemoryError", "", 0, 0, Param::kNone, false},
    {{140}, true, "ProductInstallationaccessPermissionErrNew", "ProductInstallationTitleRegistryError", 0, 0,
     Param::kProduct, false},
    {{145}, false, "ProductInstallationFileAlreadyExist", "InstallationFailedTitle", 0, 0, Param::kNone, true},
    {{146}, false, "ProductInstallationFileMoveError", "InstallationFailedTitle", 0, 0, Param::kNone, true},
    {{147}, false, "ProductInstallationFileCopyError", "InstallationFailedTitle", 0, 0, Param::kNone, true},
    {{149}, false, "ProductInstallationFolderDelError", "InstallationFailedTitle", 0, 0, Param::kNone, true},
    {{150}, false, "ProductInstallationFileDelError", "InstallationFailedTitle", 0, 0, Param::kNone, true},
    {{151, 156}, false, "ProductInstallationSymlinkCreateError", "", 1, 0, Param::kProduct, false},
    {{160}, false, "ProductInstallationRegistryError", "ProductInstallationTitleRegistryError", 1, 0, Param::kNone, false},
    {{179, 181}, true, "ProductInstallationNotFullPathError", "ProductInstallationTitleInvalidPath", 0, 0, Param::kNone,
     false},
    {{192}, false, "ProductInstallationHigherVersionAlreadyInstalled", "InstallationFailedTitle", 0, 0, Param::kNone,
     true},
    {{202}, false, "ProductInstallationpathUnavailableFatal", "", 0, 0, Param::kNone, false},
    {{204}, false, "ProductInstallationmaxPathErr", "", 0, 0, Param::kNone, false},
    {{206}, false, "ProductInstallationsystemReqErr", "", 0, 0, Param::kProduct, false},
    {{207}, false, "ProductInstallationbetaVersionErr", "", 0, 0, Param::kProduct, false},
    {{208}, false, "ProductInstallationSyncFailureError", "", 0, 0, Param::kProduct, false},
    {{301}, false, "ProductInstallationDLLPatchRequiredErr", "", 0, 0, Param::kProduct, false},
    // Numbers the table does not name: the last row.
    {{0, -5, 7, 100, 106, 132, 205, 1001, 2147483647, -2147483647 - 1}, false,
     "ProductInstallationInitializeFailed", "", 1, 0, Param::kProduct, false},
};

// The texts must match kProductName and the elements of kBothParams, as those are what Show passes
// in. Param::kNone leaves the switch and expects an empty parameter.
std::string ParamText(Param param) {
  switch (param) {
    case Param::kProduct:
      return kProductName;
    case Param::kDrive:
      return "Macintosh HD";
    case Param::kProcess:
      return "Product Helper";
    case Param::kNone:
      break;
  }
  return "";
}

// Each number is shown both as resumable and as not resumable. Error 124 is missing from the table
// because it raises neither of the two alerts checked here.
TEST_F(ProductInstallErrorTest, EveryRowOfTheTableShowsItsAlert) {
  for (const Row& row : kTable) {
    for (int32_t code : row.codes) {
      for (bool resumable : {true, false}) {
        SCOPED_TRACE("error " + std::to_string(code) + (resumable ? " resumable" : " not resumable"));
        Reset();
        Show(code, resumable, kBothParams);
        const std::string codeText = "C" + std::to_string(code);
        const WorkflowUIState record = wf().uiStateSnapshot();
        // Holds for both kinds of alert, so it is checked before the paths part.
        EXPECT_EQ(record.uiAction, UIAction_AlertPending);
        if (row.path) {
          // Comparing the whole list proves that this was the one call made, and the ASSERT ends
          // the test before the index below could reach into an empty list.
          ASSERT_EQ(world.mediator.names(), Strings{"showPathErrorAlert"});
          const std::string data = world.mediator.dataOf("showPathErrorAlert")[0];
          EXPECT_EQ(Member(data, "alertTitle"), row.title);
          EXPECT_EQ(Member(data, "alertText"), row.message);
          EXPECT_EQ(Member(data, "installLocation"), kLocation);
          EXPECT_EQ(Member(data, "incorrectLocation"), "false");
          EXPECT_EQ(Member(data, "errorParam"), ParamText(row.param));
          // The checks below concern members of the error alert and the buttons, which a path
          // alert is not given.
          continue;
        }
        ASSERT_EQ(world.mediator.names(), Strings{"showErrorAlert"});
        const std::string data = world.mediator.dataOf("showErrorAlert")[0];
        // Error 120 gives 1 when resumable, so showRetry is true, and 0 otherwise, so both flags
        // are false. Error 131 gives 2 both times, so showContinue is true and showRetry false.
        const int buttons = resumable ? row.resumableButtons : row.otherButtons;
        EXPECT_EQ(Member(data, "errorType"), row.message);
        EXPECT_EQ(Member(data, "errorTitle"), row.title);
        EXPECT_EQ(Member(data, "errorCode"), codeText);
        EXPECT_EQ(Member(data, "errorParam"), ParamText(row.param));
        // Show hands over kLink for all of these errors, so an empty member proves that the row
        // dropped the link, not that there was none.
        EXPECT_EQ(Member(data, "moreInfoLink"), row.link ? kLink : "");
        EXPECT_EQ(Member(data, "showRetry"), buttons == 1 ? "true" : "false");
        EXPECT_EQ(Member(data, "showContinue"), buttons == 2 ? "true" : "false");
        EXPECT_EQ(Member(data, "showYes"), "false");
        EXPECT_EQ(Member(data, "appendParamsAtEnd"), row.param == Param::kProcess ? "true" : "false");
        // The code text is what a quit reports and what the peer sees.
        EXPECT_EQ(workflowErrorText(record), codeText);
        // Retry and continue both make the error recoverable; an alert without buttons does not.
        EXPECT_EQ(record.recoverable, buttons != 0 ? 1 : 0);
      }
    }
  }
  // The operations were never cleared, so this zero covers all passes of the loops: no number in
  // the table sends the panel an answer.
  EXPECT_EQ(world.ops->count("sendUserResponse"), 0);
}

// Covers where the text is found and when it stays empty. An element nested deeper is found and
// "&amp;" arrives as "&", while null, empty or broken XML gives "". An element meant for the other
// kind of row is not used in its place, as the 131 case with a driveName and the 203 case with a
// conflictingProcess show. The external entity must yield an empty parameter, not a file's text.
TEST_F(ProductInstallErrorTest, ParametersComeOnlyFromTheirElementInTheErrorsXml) {
  const struct {
    int32_t code;
    const char* params;  // may be null
    const char* expected;
  } cases[] = {
      {131, "<params><conflictingProcess>Product Helper</conflictingProcess></params>", "Product Helper"},
      {131, nullptr, ""},
      {131, "", ""},
      {131, "<params><driveName>Macintosh HD</driveName></params>", ""},
      {131, "<params><conflictingProcess>Product Helper", ""},
      {131, "<a><b><conflictingProcess>Deep</conflictingProcess></b></a>", "Deep"},
      {131, "<params><conflictingProcess>A &amp; B</conflictingProcess></params>", "A & B"},
      {120, "<params><driveName>Work Disk</driveName></params>", "Work Disk"},
      {120, nullptr, ""},
      {120, "not xml at all", ""},
      {120, "<!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><params><driveName>&x;</driveName></params>",
       ""},
      {203, "<params><conflictingProcess>Product Helper</conflictingProcess></params>", ""},
  };
  for (const auto& c : cases) {
    // A null params needs its own text here, since a null pointer must not be appended to a
    // string.
    SCOPED_TRACE(std::to_string(c.code) + " with " + (c.params ? c.params : "(null)"));
    Reset();
    Show(c.code, true, c.params);
    auto alerts = world.mediator.dataOf("showErrorAlert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(Member(alerts[0], "errorParam"), c.expected);
    // All cases are shown as resumable, so this also checks that the flag does not turn the
    // continue button of 131 into a retry. A failed parse leaves the buttons and the placement of
    // the parameter as they are.
    EXPECT_EQ(Member(alerts[0], "showContinue"), c.code == 131 ? "true" : "false");
    EXPECT_EQ(Member(alerts[0], "appendParamsAtEnd"), c.code == 131 ? "true" : "false");
  }
}

// Error 145 is used because its row shows the help link; with a row that drops the link the test
// would pass whatever happened to the null.
TEST_F(ProductInstallErrorTest, ANullHelpLinkIsAnEmptyOne) {
  Show(145, false, nullptr, nullptr);
  auto alerts = world.mediator.dataOf("showErrorAlert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(Member(alerts[0], "moreInfoLink"), "");
}

// A failed proxy log-in: the stored pair answers once; the same pair failing
// again asks the user, and what the user enters is a new pair.
TEST_F(ProductInstallErrorTest, AFailedProxyLogInIsAnsweredSilentlyOncePerPair) {
  ApplicationContext* context = world.app();
  // Counts the prompts since the mediator was last cleared. That happens once, after the first
  // prompt, so the expected counts below run 1, 2, 2, 3.
  auto proxyAlerts = [this] { return world.mediator.dataOf("showProxyAlert").size(); };

  // No stored user: the prompt only.
  Show(124, true, nullptr);
  EXPECT_EQ(world.mediator.names(), Strings{"showProxyAlert"});
  EXPECT_EQ(world.ops->count("sendUserResponse"), 0);

  // The first pair to be stored, so its silent answer has not been used yet.
  context->setProxyCredentials("proxy-user", "first-secret");
  world.mediator.clear();
  Show(124, true, nullptr);
  // The whole list is compared: one answer, carrying the stored name and password, and none left
  // over from the earlier failure without a user.
  EXPECT_EQ(world.ops->calls(), Strings{"sendUserResponse(retry,proxy-user,first-secret,null)"});
  EXPECT_TRUE(world.mediator.names().empty());
  // A silent answer must not leave an alert pending, or the page would wait for a user who was
  // shown nothing.
  EXPECT_EQ(wf().uiStateSnapshot().uiAction, UIAction_None);

  // The same pair again: asked, and nothing is cleared.
  Show(124, true, nullptr);
  // The silent answer was used up by the failure before, so the prompt count rises while the
  // number of answers stays at 1.
  EXPECT_EQ(proxyAlerts(), 1u);
  EXPECT_EQ(world.ops->count("sendUserResponse"), 1);
  // Reads the pair back to show that a second failure keeps it.
  std::string user, password;
  context->getProxyCredentials(user, password);
  EXPECT_EQ(user, "proxy-user");
  EXPECT_EQ(password, "first-secret");
  // Showing the prompt does not give the same pair another silent answer, so a third failure asks
  // again.
  Show(124, true, nullptr);
  EXPECT_EQ(proxyAlerts(), 2u);
  EXPECT_EQ(world.ops->count("sendUserResponse"), 1);

  // The user's new pair fails: answered silently once more.
  context->setProxyCredentials("proxy-user", "second-secret", false);
  Show(124, true, nullptr);
  // The user name is unchanged, so a new password alone makes a new pair. The calls pile up over
  // the test, hence the look at the last one.
  EXPECT_EQ(world.ops->calls().back(), "sendUserResponse(retry,proxy-user,second-secret,null)");
  EXPECT_EQ(proxyAlerts(), 2u);
  // The new pair also gets one silent answer and no more: the prompts go from 2 to 3 and the
  // answers stay at 2.
  Show(124, true, nullptr);
  EXPECT_EQ(proxyAlerts(), 3u);
  EXPECT_EQ(world.ops->count("sendUserResponse"), 2);
  // A failed proxy log-in never appeared as an ordinary error alert after the clear above.
  EXPECT_TRUE(world.mediator.dataOf("showErrorAlert").empty());
}

}  // namespace
