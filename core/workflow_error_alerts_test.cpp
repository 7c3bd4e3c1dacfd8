/*
 * Raises errors on a workflow in a test world and compares the places where each must show up: the
 * alert the page got, the record read back with uiStateSnapshot, and the records the gateway
 * passed to the peer. Status codes are written as plain numbers, so a changed VEK_STATUS value
 * shows up here as a failure. The mediator collects calls until it is cleared, so a test that
 * raises several alerts clears it between them.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/workflow_test_support.h"

namespace {

using core_test::Member;
using core_test::WorkflowWorld;

// GoogleTest builds a new fixture for each test, so the workflow, the collected alerts and the
// sent records do not carry over from one test to the next.
class WorkflowErrorAlertsTest : public ::testing::Test {
 protected:
  WorkflowManager& wf() { return *world.workflow; }
  // The one alert the page got.
  std::string AlertData() {
    auto alerts = world.mediator.dataOf("showErrorAlert");
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. The test
    // therefore runs on after a wrong count, and the next line guards against indexing an empty
    // list.
    EXPECT_EQ(alerts.size(), 1u);
    return alerts.empty() ? "" : alerts[0];
  }
  WorkflowWorld world;
};

// Runs each code both with and without recovery. Code 212 is left out of the table because its
// recoverable form shows a different alert; it has its own test below.
TEST_F(WorkflowErrorAlertsTest, EachCodeShowsItsAlertWithItsCodeText) {
  const struct {
    int32_t code;
    const char* errorType;
  } cases[] = {
      {4, "ZPXInstallYOTFailed"},
      {21, "InitErrorIncompatibleOS"},
      {22, "InitErrorCaseSensitiveVolume"},
      {23, "ZPXInstallErrorDiskSpace"},
      {24, "ZPXInstallAdminError"},
      {41, "ZPXInstallFileAccessErrorInstall"},
      {42, "ZPXInstallFileAccessErrorInstall"},
      {43, "ZPXInstallFileCopyErrorInstall"},
      {44, "ZPXInstallFileCreateErrorInstall"},
      {45, "ZPXInstallFileAccessErrorInstall"},
      {46, "ZPXInstallFileAccessErrorInstall"},
      {47, "ZPXInstallFileAccessErrorInstall"},
      {48, "ZPXInstallFileAccessErrorInstall"},
      {49, "ZPXInstallFileAccessErrorInstall"},
      {71, "InitErrorNetworkPath"},
      {72, "ZPXInstallYOTFailed"},
      {73, "ZPXInstallYOTFailed"},
      {81, "InitErrorAnotherInstallerRunning"},
      {82, "ZPXInstallWaitOrCloseOtherInstances"},
      {83, "ZPXInstallWaitOrCloseOtherInstances"},
      {84, "ZPXInstallWaitOrCloseOtherInstancesNotifier"},
      {85, "ZPXInstallWaitOrCloseOtherInstancesNotifier"},
      {86, "ZPXInstallWaitOrCloseOtherInstancesZPXC"},
      {87, "ZPXInstallAnotherMSIRunning"},
      {88, "ZPXInstallZentuDetecPluginLoaded"},
      {201, "ZPXInstallErrorDownloadError"},
      {202, "ZPXDownloadExtractionError"},
      {203, "ZPXInstallYOTFailed"},
      {204, "ZPXInstallFileAccessError"},
      {205, "ZPXInstallYOTFailed"},
      {206, "ZPXInstallNetworkUnavailable"},
      {207, "ZPXInstallDownloadServerErr"},
      {208, "ZPXInstallDownloadDiskSpaceErr"},
      {209, "ZPXInstallDownloadPermisionErr"},
      {210, "ZPXInstallErrorDownloadError"},
      {211, "ZPXInstallErrorDownloadError"},
      {213, "ZPXInstallErrorDownloadError"},
      {214, "ZPXInstallYOTFailed"},
      // Codes without a row of their own.
      {1, "InitErrorGeneric"},
      {25, "InitErrorGeneric"},
      {50, "InitErrorGeneric"},
      {74, "InitErrorGeneric"},
      {89, "InitErrorGeneric"},
      {200, "InitErrorGeneric"},
      {215, "InitErrorGeneric"},
      {-1, "InitErrorGeneric"},
  };
  for (const auto& c : cases) {
    for (bool recoverable : {false, true}) {
      // AlertData expects exactly one alert, so the one from the previous round has to go first.
      world.mediator.clear();
      wf().setWorkflowError(c.code, recoverable);
      std::string data = AlertData();
      std::string what = std::to_string(c.code) + (recoverable ? " recoverable" : "");
      EXPECT_EQ(Member(data, "errorType"), c.errorType) << what;
      EXPECT_EQ(Member(data, "errorCode"), "P" + std::to_string(c.code)) << what;
      // setWorkflowError passes buttons 1 for a recoverable error and 0 otherwise, and 1 is the
      // set that shows the retry button.
      EXPECT_EQ(Member(data, "showRetry"), recoverable ? "true" : "false") << what;
      // This holds for code 21 too, since its parameter comes from the application context and no
      // minimum version is set there in this test.
      EXPECT_EQ(Member(data, "errorParam"), "") << what;
      WorkflowUIState record = wf().uiStateSnapshot();
      // The code must outlive raiseErrorAlert, which hands a 0 to storeErrorFields but asks it not
      // to store it.
      EXPECT_EQ(record.errorCode, c.code) << what;
      EXPECT_EQ(workflowErrorText(record), "P" + std::to_string(c.code)) << what;
    }
  }
}

TEST_F(WorkflowErrorAlertsTest, Code21CarriesTheMinimumOSVersion) {
  // Has to be set before the error is raised, because setWorkflowError reads it at that moment.
  world.app()->minimumOSVersionRequired = "10.13.6";
  wf().setWorkflowError(21, false);
  EXPECT_EQ(Member(AlertData(), "errorParam"), "10.13.6");
}

TEST_F(WorkflowErrorAlertsTest, ARecoverable212AsksForTheProxyAndPausesTheInstall) {
  wf().setWorkflowError(212, true);
  // Comparing the whole list of calls also proves that no ordinary error alert was shown beside
  // the prompt.
  EXPECT_EQ(world.mediator.names(), std::vector<std::string>{"showProxyAlert"});
  WorkflowUIState record = wf().uiStateSnapshot();
  EXPECT_EQ(record.installResponse, INSTALL_RESPONSE_PAUSE);
  EXPECT_EQ(record.uiAction, UIAction_AlertPending);
  EXPECT_EQ(record.errorCode, 212);
  // One record is enough for the peer: the pause is stored before the single sync, so code and
  // pause do not arrive separately.
  ASSERT_EQ(world.gateway.records().size(), 1u);
  EXPECT_EQ(world.gateway.records()[0].installResponse, INSTALL_RESPONSE_PAUSE);

  world.mediator.clear();
  // Without recovery the same code takes the ordinary way through the table and gets an error
  // alert.
  wf().setWorkflowError(212, false);
  EXPECT_EQ(Member(AlertData(), "errorType"), "ZPXInstallDownloadResumableErr");
}

TEST_F(WorkflowErrorAlertsTest, Error206LeavesTheRecordReadyForARetryAndTellsThePeer) {
  wf().setWorkflowError(206, true);
  WorkflowUIState record = wf().uiStateSnapshot();
  EXPECT_EQ(record.errorCode, 206);
  EXPECT_EQ(workflowErrorText(record), "P206");
  EXPECT_EQ(record.recoverable, 1);
  EXPECT_EQ(record.uiAction, UIAction_AlertPending);
  auto records = world.gateway.records();
  // On this way setWorkflowError leaves the sending to raiseErrorAlert; a sync in both would give
  // two records.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].errorCode, 206);
  // The 8 is UIAction_AlertPending printed as a number, so this line changes if the enum value
  // does.
  const std::string line = "WorkflowManager::setCurrentUIAction : Current UI action set to : 8";
  EXPECT_EQ(world.context.Messages(10, "WorkflowManager"), (std::vector<std::string>{line, line}))
      << "the error, then its alert";
}

// Calls raiseErrorAlert directly, with no setWorkflowError before it. Button set 3 turns on
// showYes and leaves retry and continue off.
TEST_F(WorkflowErrorAlertsTest, ErrorAlertWritesItsMembersAndButtonSet) {
  wf().raiseErrorAlert("InitErrorIncompatibleInstallOlderVersion", 3, "P21", "p", "t", "l", true);
  std::string data = AlertData();
  // The exact text is compared: members in alphabetical order, flags as the strings "true" and
  // "false", and a newline at the end.
  EXPECT_EQ(data,
            R"({"appendParamsAtEnd":"true","errorCode":"P21","errorParam":"p","errorTitle":"t",)"
            R"("errorType":"InitErrorIncompatibleInstallOlderVersion","moreInfoLink":"l",)"
            R"("showContinue":"false","showRetry":"false","showYes":"true"})"
            "\n");
  WorkflowUIState record = wf().uiStateSnapshot();
  // Any nonzero button set is stored as 1, so the record does not hold the 3.
  EXPECT_EQ(record.recoverable, 1);
  // The text "P21" is not parsed back into a number, and the record's code keeps its starting 0.
  EXPECT_EQ(record.errorCode, 0) << "the caller's code stays";
}

TEST_F(WorkflowErrorAlertsTest, ALongCodeTextIsStoredAsIts99FirstBytes) {
  std::string code(150, 'c');
  wf().raiseErrorAlert("InitErrorGeneric", 0, code, "", "", "", false);
  WorkflowUIState record = wf().uiStateSnapshot();
  // Of the 150 characters the record keeps 99, while the view is handed the caller's string before
  // any cut.
  EXPECT_EQ(workflowErrorText(record), code.substr(0, 99));
  EXPECT_EQ(record.recoverable, 0);
  EXPECT_EQ(Member(AlertData(), "errorCode"), code) << "the page gets the whole text";
}

// The last three rows reach the fallback: a number past the table, an empty one, and "01", which
// differs from "1" as text.
TEST_F(WorkflowErrorAlertsTest, PathErrorNumbersGiveTheirTexts) {
  const struct {
    std::string number;
    const char* title;
    const char* text;
  } cases[] = {
      {"1", "InstallLocationTitleGenericErr", "InstallLocationRootPathErr"},
      {"2", "InstallLocationTitleGenericErr", "InstallLocationMaxPathErr"},
      {"3", "InstallLocationTitleGenericErr", "InstallLocationFlashPathErr"},
      {"4", "InstallLocationTitleGenericErr", "InstallLocationNetworkPathErr"},
      {"5", "InstallLocationTitleGenericErr", "InstallLocationCaseSensitivePathErr"},
      {"6", "InstallLocationTitleLockedPathErr", "InstallLocationLockedPathErr"},
      {"7", "InstallLocationTitleGenericErr", "InstallLocationGenericErr"},
      {"", "InstallLocationTitleGenericErr", "InstallLocationGenericErr"},
      {"01", "InstallLocationTitleGenericErr", "InstallLocationGenericErr"},
  };
  for (const auto& c : cases) {
    // Starting from "old" shows that both outputs are overwritten, in the fallback as well.
    std::string title = "old", text = "old";
    wf().getPathErrorStrings(c.number, title, text);
    EXPECT_EQ(title, c.title) << '"' << c.number << '"';
    EXPECT_EQ(text, c.text) << '"' << c.number << '"';
  }
}

TEST_F(WorkflowErrorAlertsTest, PathAndCompatibilityAlertsClearTheCodeAndSetTheirTexts) {
  // Leaves code 48 and recoverable 0 in the record, so the 0 and 1 expected below can come only
  // from the path alert. Its own error alert is then cleared from the mediator.
  wf().setWorkflowError(48, false);
  world.mediator.clear();
  wf().raisePathErrorAlert("TitleId", "TextId", "/Applications/X", true, "");
  WorkflowUIState record = wf().uiStateSnapshot();
  EXPECT_EQ(record.errorCode, 0);
  EXPECT_EQ(record.recoverable, 1);
  EXPECT_EQ(workflowErrorText(record), "PathError");
  auto paths = world.mediator.dataOf("showPathErrorAlert");
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0],
            R"({"alertText":"TextId","alertTitle":"TitleId","errorParam":"",)"
            R"("incorrectLocation":"true","installLocation":"/Applications/X","showAlertIcon":"true"})"
            "\n");

  for (bool warning : {true, false}) {
    world.mediator.clear();
    // Puts a nonzero code and recoverable 1 back before each round; otherwise the cleared code
    // would already be there from the round before, and the failure case could not show that the
    // flag drops to 0.
    wf().setWorkflowError(21, true);
    wf().raiseCompatibilityErrorAlert(R"({"result":"warn"})", warning);
    record = wf().uiStateSnapshot();
    EXPECT_EQ(record.errorCode, 0);
    EXPECT_EQ(record.recoverable, warning ? 1 : 0);
    EXPECT_EQ(record.uiAction, UIAction_AlertPending);
    EXPECT_EQ(workflowErrorText(record), "CompatibilityError");
    // The result JSON reaches the page as it was given. The alert of the preceding
    // setWorkflowError has another name, so dataOf does not list it here.
    EXPECT_EQ(world.mediator.dataOf("showCompatibilityErrorAlert"),
              std::vector<std::string>{R"({"result":"warn"})"});
  }
  // Each call above sends a record, setWorkflowError included, so the last one belongs to the
  // compatibility alert of the final round.
  EXPECT_EQ(world.gateway.records().back().errorText, std::string("CompatibilityError"));
}

}  // namespace
