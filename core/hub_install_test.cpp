// The hub installation: the progress callback as a table, and the thread
// against the fake install-manager library and the fake event service. Also
// built under AddressSanitizer (hub_install_asan_tests): the texts handed to
// the library must outlive its use of them.
#include "core/hub_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/install_manager_test_support.h"
#include "core/workflow_manager_probe.h"
#include "platform/users.h"
#include "services/tlm_test_support.h"
#include "testing/fake_services.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Strings = std::vector<std::string>;

using core_test::Member;
using core_test::WaitFor;

// The hub progress values the page was sent.
std::vector<int> ShownProgress(const core_test::RecordingMediator& mediator) {
  std::vector<int> out;
  for (const std::string& data : mediator.dataOf("updateZPXProgress")) {
    // Checked here so that callers comparing the numbers also prove that the page keeps its cancel
    // button enabled with every progress message.
    EXPECT_EQ(Member(data, "isCancelEnabled"), "true");
    // std::stoi throws on text that does not begin with a number, so a malformed message ends the
    // test instead of counting as 0.
    out.push_back(std::stoi(Member(data, "progress")));
  }
  return out;
}

// NaN is unequal to everything, itself included, so "none" has to be tested with std::isnan and
// never with ==. It doubles as a real input: the "percent NaN" row hands it to the callback.
constexpr float kNone = NAN;

// Each row builds its own world, puts a decision and an error code in the record, calls the
// callback directly on the test's thread, then compares the answer, the record, the page's
// messages and the peer's packets. A field a row leaves out is still checked against its default:
// no answer, no pending decision, no message, progress as before. The designated initializers must
// follow the order of the fields below.
TEST(HubInstallCallbackTest, AnswersThePendingDecisionThenTheEventThenTheProgress) {
  struct Case {
    const char* what;
    bool nullRecord = false;
    bool quitting = false;  // the context is going
    InstallResponse pending = INSTALL_RESPONSE_NONE;
    // The earlier value goes through the callback itself rather than into the record, so that the
    // page has really been shown it. With 60 the page got 5 + 57 = 62.
    float shownBefore = kNone;  // a progress call made first
    int32_t errorBefore = 0;    // the record's error code before the call
    // The shown value is truncated: 50.5 gives 5 + 47.975 = 52.975, shown as 52. In rows with a
    // download event the percent of 10 is not shown at all, while the one that comes with the
    // install's start is: 20 gives 24.
    float percent = 0;
    int32_t event = 0;
    // Two things hang on 212: an error event with it brings up the proxy prompt instead of the
    // error alert, and a retry after it has the context's proxy pair put into the library's
    // record. A retry after 207 leaves the pair alone.
    int32_t errorCode = 0;
    bool recoverable = false;
    // An error event outranks the pending decision: a pending abort with an error that can be
    // retried answers pause, and a pending pause with one that cannot answers abort. A context
    // that is going answers abort even when paused. A null record gets -1.
    InstallResponse answer = INSTALL_RESPONSE_NONE;
    // Resume, abort and retry are used up by the call that answers them, so the record goes back
    // to none. A pause stays, because the library keeps calling while paused and must get the same
    // answer until another decision is made.
    InstallResponse pendingAfter = INSTALL_RESPONSE_NONE;
    // The full list of message names in order, so an unexpected extra message fails the row too.
    Strings messages = {};
    std::vector<int> shown = {};
    // The record and the page can differ. After 60 was shown as 62, a percent of 40 puts 5 + 38 =
    // 43 in the record, yet the page gets no message, since its progress must not go back. Equal
    // values are not sent again either.
    float overall = kNone;  // the record's progress after; none: as before the call
    bool proxyAttached = false;
    bool clearedAndSynced = false;  // the answer's clear reached the peer
  } cases[] = {
      {.what = "a null record", .nullRecord = true, .pending = INSTALL_RESPONSE_PAUSE, .answer = -1,
       .pendingAfter = INSTALL_RESPONSE_PAUSE},
      {.what = "pause while the context is going", .quitting = true, .pending = INSTALL_RESPONSE_PAUSE,
       .percent = 50, .answer = INSTALL_RESPONSE_ABORT, .pendingAfter = INSTALL_RESPONSE_PAUSE},
      {.what = "pause with an error event", .pending = INSTALL_RESPONSE_PAUSE, .event = VEK_EVENT_ERROR,
       .errorCode = 207, .recoverable = true, .answer = INSTALL_RESPONSE_PAUSE,
       .pendingAfter = INSTALL_RESPONSE_PAUSE, .messages = {"showErrorAlert"}},
      {.what = "pause with an error event that cannot be retried", .pending = INSTALL_RESPONSE_PAUSE,
       .event = VEK_EVENT_ERROR, .errorCode = 23, .answer = INSTALL_RESPONSE_ABORT,
       .pendingAfter = INSTALL_RESPONSE_PAUSE, .messages = {"showErrorAlert"}},
      {.what = "pause without an error", .pending = INSTALL_RESPONSE_PAUSE, .percent = 50,
       .answer = INSTALL_RESPONSE_PAUSE, .pendingAfter = INSTALL_RESPONSE_PAUSE},
      {.what = "pause, the library calling again after its error", .pending = INSTALL_RESPONSE_PAUSE,
       .errorCode = 207, .recoverable = true, .answer = INSTALL_RESPONSE_PAUSE,
       .pendingAfter = INSTALL_RESPONSE_PAUSE},
      {.what = "resume", .pending = INSTALL_RESPONSE_RESUME, .percent = 50, .answer = INSTALL_RESPONSE_RESUME,
       .clearedAndSynced = true},
      {.what = "abort", .pending = INSTALL_RESPONSE_ABORT, .percent = 50, .answer = INSTALL_RESPONSE_ABORT,
       .clearedAndSynced = true},
      {.what = "abort with an error event", .pending = INSTALL_RESPONSE_ABORT, .event = VEK_EVENT_ERROR,
       .errorCode = 207, .recoverable = true, .answer = INSTALL_RESPONSE_PAUSE,
       .pendingAfter = INSTALL_RESPONSE_PAUSE, .messages = {"showErrorAlert"}},
      {.what = "retry after 212", .pending = INSTALL_RESPONSE_RETRY, .errorCode = 212, .recoverable = true,
       .answer = INSTALL_RESPONSE_RETRY, .proxyAttached = true, .clearedAndSynced = true},
      {.what = "retry after another error", .pending = INSTALL_RESPONSE_RETRY, .errorCode = 207,
       .recoverable = true, .answer = INSTALL_RESPONSE_RETRY, .clearedAndSynced = true},
      {.what = "download started", .percent = 10, .event = VEK_EVENT_DOWNLOAD_STARTED,
       .pendingAfter = INSTALL_RESPONSE_DOWNLOAD_STARTED},
      {.what = "download ended", .percent = 10, .event = VEK_EVENT_DOWNLOAD_ENDED,
       .pendingAfter = INSTALL_RESPONSE_DOWNLOAD_OVER},
      {.what = "download failed", .percent = 10, .event = VEK_EVENT_DOWNLOAD_FAILED, .errorCode = 207,
       .pendingAfter = INSTALL_RESPONSE_DOWNLOAD_OVER},
      {.what = "install started", .percent = 20, .event = VEK_EVENT_INSTALL_STARTED,
       .messages = {"updateZPXProgress"}, .shown = {24}, .overall = 24},
      {.what = "an error that can be retried", .event = VEK_EVENT_ERROR, .errorCode = 206, .recoverable = true,
       .answer = INSTALL_RESPONSE_PAUSE, .pendingAfter = INSTALL_RESPONSE_PAUSE, .messages = {"showErrorAlert"}},
      {.what = "an error that cannot be retried", .event = VEK_EVENT_ERROR, .errorCode = 23,
       .answer = INSTALL_RESPONSE_ABORT, .messages = {"showErrorAlert"}},
      {.what = "proxy credentials wanted", .event = VEK_EVENT_ERROR, .errorCode = 212, .recoverable = true,
       .answer = INSTALL_RESPONSE_PAUSE, .pendingAfter = INSTALL_RESPONSE_PAUSE, .messages = {"showProxyAlert"}},
      {.what = "percent 0", .percent = 0, .messages = {"updateZPXProgress"}, .shown = {5}, .overall = 5},
      {.what = "percent 100", .percent = 100, .messages = {"updateZPXProgress"}, .shown = {100}, .overall = 100},
      {.what = "percent 50.5", .errorBefore = 207, .percent = 50.5f, .messages = {"updateZPXProgress"},
       .shown = {52}, .overall = 52},
      {.what = "percent NaN", .shownBefore = 60, .percent = kNone},
      {.what = "percent 150", .percent = 150, .messages = {"updateZPXProgress"}, .shown = {100}, .overall = 100},
      {.what = "percent below 0", .percent = -20, .messages = {"updateZPXProgress"}, .shown = {5}, .overall = 5},
      {.what = "a value below the last shown", .shownBefore = 60, .percent = 40, .overall = 43},
      {.what = "the value last shown", .shownBefore = 60, .percent = 60, .overall = 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The callback is static and takes no workflow, so state left by one row could reach the next;
    // a new world for each row prevents that.
    core_test::WorkflowWorld world;
    world.setRole(true, true);
    WorkflowManager& wf = *world.workflow;
    // These texts differ from the sentinels set further down, which lets the checks tell whether
    // the callback replaced the pointers.
    world.app()->setProxyCredentials("proxy-user-of-the-context", "proxy-secret-of-the-context");
    if (!std::isnan(c.shownBefore)) {
      InstallProgressInfo before{};
      before.percent = c.shownBefore;
      ASSERT_EQ(WorkflowManager::installProgressCallback(&before), INSTALL_RESPONSE_NONE);
    }
    // This comes after the earlier progress call: that call would have answered the pending
    // decision, and its progress would have cleared the error code.
    wf.updateUiState([&](WorkflowUIState& r) {
      r.installResponse = c.pending;
      r.errorCode = c.errorBefore;
    });
    // The peer gets the prepared record first, then the messages are cleared and the snapshots
    // taken, so that what is counted afterwards comes from the tested call alone.
    wf.syncUiStateToPeer();
    world.mediator.clear();
    const WorkflowUIState recordBefore = wf.uiStateSnapshot();
    const size_t packetsBefore = world.gateway.records().size();

    const char* sentinelUser = "sentinel user";
    const char* sentinelPassword = "sentinel password";
    InstallProgressInfo info{};
    info.percent = c.percent;
    info.event = c.event;
    info.errorCode = c.errorCode;
    info.recoverable = c.recoverable ? 1 : 0;
    info.proxyUser = sentinelUser;
    info.proxyPassword = sentinelPassword;
    // Set last, so that the preparation above still runs with a context that is not going.
    world.app()->quitRequested = c.quitting;
    InstallResponse answer = WorkflowManager::installProgressCallback(c.nullRecord ? nullptr : &info);

    EXPECT_EQ(answer, c.answer);
    const WorkflowUIState record = wf.uiStateSnapshot();
    EXPECT_EQ(record.installResponse, c.pendingAfter);
    EXPECT_EQ(world.mediator.names(), c.messages);
    EXPECT_EQ(ShownProgress(world.mediator), c.shown);
    EXPECT_EQ(record.overallProgress, std::isnan(c.overall) ? recordBefore.overallProgress : c.overall);
    // Attached credentials are compared as text. Otherwise EXPECT_EQ on the char pointers compares
    // addresses, so even a replacement by an equal text would fail.
    if (c.proxyAttached) {
      EXPECT_STREQ(info.proxyUser, "proxy-user-of-the-context");
      EXPECT_STREQ(info.proxyPassword, "proxy-secret-of-the-context");
    } else {
      EXPECT_EQ(info.proxyUser, sentinelUser);
      EXPECT_EQ(info.proxyPassword, sentinelPassword);
    }
    if (c.nullRecord) {
      // Comparing the raw bytes covers the fields that have no check of their own. Together with
      // the packet count it shows that a null record changes nothing and sends nothing.
      EXPECT_EQ(std::memcmp(&record, &recordBefore, sizeof record), 0);
      EXPECT_EQ(world.gateway.records().size(), packetsBefore);
    }
    if (c.clearedAndSynced) {
      // The new packet has to exist before back() is read; otherwise the last one could be from
      // the preparation, still holding the old decision.
      ASSERT_GT(world.gateway.records().size(), packetsBefore);
      EXPECT_EQ(world.gateway.records().back().installResponse, INSTALL_RESPONSE_NONE);
    }
    // The proxy prompt's row enters neither branch, as its message is another one and it shows no
    // progress; its answer and pending pause are checked above.
    if (!c.messages.empty() && c.messages[0] == "showErrorAlert") {
      EXPECT_EQ(record.uiAction, UIAction_AlertPending);
      EXPECT_EQ(record.errorCode, c.errorCode);
      EXPECT_EQ(record.recoverable, c.recoverable ? 1 : 0);
      EXPECT_EQ(Member(world.mediator.dataOf("showErrorAlert")[0], "showRetry"), c.recoverable ? "true" : "false");
    } else if (!c.shown.empty()) {
      EXPECT_EQ(record.errorCode, 0) << "progress ends the error the record held";
    }
  }
}

// Runs the fake library on the workflow's hub-install thread.
class HubInstallIntegration : public ::testing::Test {
 protected:
  // The fake event service keeps its files under the world's root, and the telemetry host setting
  // points to its local port, so the events posted by the workflow land where Posted() reads them.
  explicit HubInstallIntegration(std::map<std::string, std::string> settings = {})
      : im_(settings), fake_(im_.world.root.dir() + "/fake") {
    fake_.SetScenario(std::string(R"({"routes":[)") + core_test::kEventRoute + "]}");
    world().root.Set("tlm.host.default", "127.0.0.1:" + std::to_string(fake_.Port("https")));
    // Load() asserts that the library loads, so the fake one has to be at the installed path, with
    // the maker's identity, before a test body runs.
    core_test::InstallManagerWorld::SignedCopy(KIV_FAKE_VEK_NEW, core_test::InstallManagerWorld::InstalledPath(),
                                               im_.certs.makerIdentity());
    world().setRole(true, true);
  }

  core_test::WorkflowWorld& world() { return im_.world; }
  // Looked up at each call because Load() renews the workflow; a reference kept from before a
  // Load() must not be used after it.
  WorkflowManager& wf() { return *im_.world.workflow; }

  // A fresh workflow with the library loaded and the hub's description set.
  void Load() {
    im_.Renew();
    ZpxApplicationInfo info;
    info.hubApplicationXml = "<application><name>Pexora</name></application>";
    WorkflowManagerProbe(wf()).setApplicationInfo(info);
    ASSERT_TRUE(wf().loadInstallManagerLibrary());
    // Drops what loading sent to the page, so that the tests see only the messages of the run.
    world().mediator.clear();
  }
  // The step that starts the thread, then the thread's end.
  void RunThread() {
    // One step is enough to start the thread. After the join the final status has been handled, so
    // callers can read the state, the journal and the messages without waiting.
    wf().setState(WFState_StartHubInstall);
    wf().runWorkflowStep();
    ASSERT_TRUE(WorkflowManagerProbe(wf()).joinHubInstall());
  }
  // The install events posted since the last call (the wrapper is flushed).
  std::vector<tlm_test::PostedEvent> Posted() {
    TLMWrapper::resetForTesting();
    std::vector<tlm_test::PostedEvent> out;
    // The fake service returns every body since it started, so postsSeen_ marks where the last
    // call stopped. A loop over cases has to call this once per case, or the events of one case
    // show up in the next.
    auto bodies = core_test::WorkflowWorld::PostedBodies(fake_);
    for (size_t i = postsSeen_; i < bodies.size(); ++i) {
      tlm_test::PostedEvent e = tlm_test::ParsePosted(bodies[i]);
      // rfind with position 0 is a prefix test; events with other codes are skipped but still
      // counted as seen.
      if (e.code.rfind("ZPXC_BOOTSTRAP_", 0) == 0) out.push_back(e);
    }
    postsSeen_ = bodies.size();
    return out;
  }
  static Strings Codes(const std::vector<tlm_test::PostedEvent>& events) {
    Strings out;
    for (const auto& e : events) out.push_back(e.code);
    return out;
  }
  bool Logged(int level, const std::string& line) {
    Strings lines = world().context.Messages(level, "WorkflowManager");
    // The whole line has to match, not a part of it.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The order of these members matters: fake_ is built from a directory inside im_'s world, so im_
  // is constructed first and destroyed last.
  core_test::InstallManagerWorld im_;
  testing_support::FakeServices fake_;
  size_t postsSeen_ = 0;
};

// The rows fix an order of precedence. The user's cancel ends in WFState_End whether the library
// returned 0 or 42. An abort the callback gave for error 23 ends as that error's failure, although
// the library calls it cancelled. Only then does the status itself decide: 0 and 6 go on to the
// helpers, 215 ends, 42 fails.
TEST_F(HubInstallIntegration, TheFinalStatusPicksTheNextStateTheEventsAndTheAlert) {
  const json installing = {{{"event", VEK_EVENT_INSTALL_STARTED}, {"percent", 50}}, {{"percent", 100}}};
  const std::string statusXml =
      R"(<install_result><tlm_params><param name="Vek_Phase">copy</param></tlm_params></install_result>)";
  struct Case {
    const char* what;
    // The script for the fake library. Each row needs a "status", since the check of the
    // completion line reads it with at(), which throws when it is absent.
    json control;
    bool cancelRequested;
    int32_t state;
    // Status 6 goes on like 0 but posts no end event. Nor does a status of 0 without an
    // install-started event before it: the row "returning at once" expects no events at all.
    Strings events;
    int32_t alert;  // the error of the alert shown, 0 none
    std::string fatalCode;
    bool statusText;
  } cases[] = {
      {"installed", {{"events", installing}, {"status", 0}}, false, WFState_LaunchInstallHelpers,
       {"ZPXC_BOOTSTRAP_INSTALL_START", "ZPXC_BOOTSTRAP_INSTALL_END"}, 0, "", false},
      {"treated as installed", {{"events", installing}, {"status", 6}}, false, WFState_LaunchInstallHelpers,
       {"ZPXC_BOOTSTRAP_INSTALL_START"}, 0, "", false},
      {"cancelled by the library", {{"events", installing}, {"status", 215}}, false, WFState_End,
       {"ZPXC_BOOTSTRAP_INSTALL_START"}, 0, "", false},
      {"installed after the user's cancel", {{"events", installing}, {"status", 0}}, true, WFState_End,
       {"ZPXC_BOOTSTRAP_INSTALL_START"}, 0, "", false},
      {"failed after the user's cancel", {{"events", installing}, {"status", 42}}, true, WFState_End,
       {"ZPXC_BOOTSTRAP_INSTALL_START"}, 0, "", false},
      {"failed with a status text", {{"events", installing}, {"status", 42}, {"status_xml", statusXml}}, false,
       WFState_EndError, {"ZPXC_BOOTSTRAP_INSTALL_START", "ZPXC_BOOTSTRAP_INSTALL_FATAL_ERROR"}, 42,
       "VEK_STATUS_FILE_CORRUPTED", true},
      {"failed without a status text", {{"events", installing}, {"status", 42}}, false, WFState_EndError,
       {"ZPXC_BOOTSTRAP_INSTALL_START", "ZPXC_BOOTSTRAP_INSTALL_FATAL_ERROR"}, 42, "VEK_STATUS_FILE_CORRUPTED",
       false},
      // The callback answers an error that cannot be retried with an abort,
      // and the library reports that as cancelled: still the error's end.
      {"stopped for an error that cannot be retried",
       {{"events", {{{"event", VEK_EVENT_INSTALL_STARTED}}, {{"event", VEK_EVENT_ERROR}, {"errorCode", 23}}}},
        {"status", 0}},
       false, WFState_EndError, {"ZPXC_BOOTSTRAP_INSTALL_START", "ZPXC_BOOTSTRAP_INSTALL_FATAL_ERROR"}, 23,
       "VEK_STATUS_INSUFFICIENT_FREE_DISK_SPACE", false},
      {"returning at once", {{"status", 0}}, false, WFState_LaunchInstallHelpers, {}, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load();
    im_.Control(c.control);
    // The journal is emptied after Load() and before the run, so that the count of freed texts
    // below belongs to this row.
    std::filesystem::remove(im_.journalPath());
    // Written after Load(), which makes a fresh workflow; set earlier, the cancel would be lost
    // with the old one.
    wf().updateUiState([&](WorkflowUIState& r) { r.cancelRequested = c.cancelRequested ? 1 : 0; });
    RunThread();

    const WorkflowUIState record = wf().uiStateSnapshot();
    EXPECT_EQ(record.state, c.state);
    EXPECT_EQ(world().gateway.records().back().state, c.state) << "the end reached the peer";
    const std::vector<tlm_test::PostedEvent> events = Posted();
    EXPECT_EQ(Codes(events), c.events);
    const Strings alerts = world().mediator.dataOf("showErrorAlert");
    if (c.alert == 0) {
      EXPECT_TRUE(alerts.empty());
      EXPECT_NE(record.uiAction, UIAction_AlertPending);
    } else {
      // The last alert is the one that counts, as the callback may already have shown one for the
      // same error before the thread's end.
      ASSERT_FALSE(alerts.empty());
      EXPECT_EQ(Member(alerts.back(), "errorCode"), "P" + std::to_string(c.alert));
      EXPECT_EQ(Member(alerts.back(), "showRetry"), "false");
      EXPECT_EQ(record.errorCode, c.alert);
      EXPECT_EQ(record.recoverable, 0);
      // Guards the reads of events[1], the fatal error event, which follows the start event.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1].Param("Error_Code"), c.fatalCode);
      // The parameter comes from the tlm_params of the library's status text, so it is there only
      // when the row supplies that text.
      EXPECT_EQ(events[1].Param("Vek_Phase"), c.statusText ? "copy" : "<absent>");
      // The text is asked for and freed, also when none came.
      auto freed = im_.Journal("vek_freeString");
      ASSERT_EQ(freed.size(), 1u);
      EXPECT_EQ(freed[0].at("text"), c.statusText);
    }
    if (c.alert == 0) {
      EXPECT_TRUE(im_.Journal("vek_freeString").empty());
    }
    // Status 6 reaches the same next state as 0 but must not be logged as a completed
    // installation, hence the second condition.
    EXPECT_EQ(Logged(tesk::kLogInfo, "ZPX installation is completed successfully"),
              c.state == WFState_LaunchInstallHelpers && c.control.at("status") == 0);
    EXPECT_EQ(Logged(tesk::kLogError, "Installation of ZPX is cancelled"), c.state == WFState_End);
    world().mediator.clear();
    // The world, and with it the log, lives on across the rows. Without this clearing, a line
    // logged for one row would satisfy or break Logged() in the next. Other threads may log, so
    // the lines are touched under the log's lock.
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    world().context.log->lines.clear();
  }
}

TEST_F(HubInstallIntegration, TheThreadStartsOnceWithTheHubsDescriptionAndTheContextsProxyPair) {
  Load();
  world().app()->setProxyCredentials("proxy user", "proxy secret");
  // The delay of 100 ms before the only event keeps the first thread busy while the second start
  // is tried.
  im_.Control({{"events", {{{"after_ms", 100}, {"percent", 50}}}}, {"status", 0}});
  wf().setState(WFState_StartHubInstall);
  wf().runWorkflowStep();
  EXPECT_EQ(wf().getState(), WFState_WaitHubInstall);
  // A second start, the thread made: only error 1.
  EXPECT_TRUE(wf().StartInstallWorkflow());
  EXPECT_EQ(Member(world().mediator.dataOf("showErrorAlert").back(), "errorCode"), "P1");
  // The journal is read only after the thread has ended. A single vek_startWorkflow entry then
  // proves that the refused start never reached the library.
  ASSERT_TRUE(WorkflowManagerProbe(wf()).joinHubInstall());
  auto starts = im_.Journal("vek_startWorkflow");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at("reserved"), 0);
  EXPECT_EQ(starts[0].at("progressCallback"), true);
  EXPECT_EQ(starts[0].at("hubApplicationXml"), "<application><name>Pexora</name></application>");
  EXPECT_EQ(starts[0].at("proxyUserName"), "proxy user");
  EXPECT_EQ(starts[0].at("proxyPassword"), "proxy secret");
  EXPECT_EQ(starts[0].at("out"), json::array({0, 0}));
  const Strings warnings = world().context.Messages(tesk::kLogWarn, "WorkflowManager");
  ASSERT_EQ(warnings.size(), 1u);
  // The text between the brackets varies from run to run, so only the beginning and the end of the
  // warning are compared.
  EXPECT_EQ(warnings[0].rfind("StartInstallWorkflow: thread (", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find(") is already running"), std::string::npos) << warnings[0];
  EXPECT_EQ(im_.Journal("vek_startWorkflow").size(), 1u);
}

class HubInstallAsAdministratorIntegration : public HubInstallIntegration {
 protected:
  HubInstallAsAdministratorIntegration() : HubInstallIntegration({{"admin", "true"}}) {
    // Takes the process's real standing instead of a fixed true; the test's first ASSERT then
    // stops it where the rights are missing, before any file is laid down.
    world().app()->isAdmin = platform::IsAdministrator();
    world().app()->isChild = false;
  }
};

TEST_F(HubInstallAsAdministratorIntegration, AScriptedInstallShowsRisingProgressSendsItsEventsAndLaysDownItsFiles) {
  ASSERT_TRUE(world().app()->isAdmin);
  const std::string src = world().root.dir() + "/src";
  WriteFile(src + "/Pexora", "placeholder hub program\n");
  WriteFile(src + "/agent.plist", "placeholder launch agent\n");
  const std::string hub = "/Applications/Utilities/Zentu Pexora/Pexora.app/Contents/MacOS/Pexora";
  const std::string agent = "/Library/LaunchAgents/com.zentu.ZentuPexora.plist";
  // A link planted at one destination, pointing out of the way.
  const std::string outside = world().root.dir() + "/outside";
  WriteFile(outside, "not the installer's\n");
  // Path() places the absolute destination under the test's root, so the machine's own /Library is
  // not touched.
  std::filesystem::create_directories(std::filesystem::path(world().root.Path(agent)).parent_path());
  ASSERT_EQ(symlink(outside.c_str(), world().root.Path(agent).c_str()), 0);
  Load();
  im_.Control({{"events",
                {{{"event", VEK_EVENT_DOWNLOAD_STARTED}, {"percent", 0}},
                 {{"percent", 30}},
                 {{"event", VEK_EVENT_DOWNLOAD_ENDED}, {"percent", 60}, {"downloadRate", 2.5}},
                 {{"event", VEK_EVENT_INSTALL_STARTED}, {"percent", 70}},
                 {{"percent", 100}}}},
               {"files",
                {{{"source", src + "/Pexora"}, {"destination", hub}, {"owner", "root"}, {"mode", "0755"}},
                 {{"source", src + "/agent.plist"}, {"destination", agent}, {"mode", "0644"}}}},
               {"status", 0}});

  // Starts further back than the other tests, at the loading of the library, so that the workflow
  // reaches the installation through its own steps.
  wf().setState(WFState_LoadInstallManager);
  ASSERT_TRUE(WaitFor([&] {
    // The state is checked before stepping, so the loop stops on reaching the helpers' state and
    // does not run that step.
    if (wf().getState() == WFState_LaunchInstallHelpers) return true;
    wf().runWorkflowStep();
    return false;
  }));
  ASSERT_TRUE(WorkflowManagerProbe(wf()).joinHubInstall());

  // 30 gives 33.5, shown as 33, and 70 gives 71.5, shown as 71. The 60 that came with the
  // download's end would be 62 and is missing, as a download event shows no progress.
  EXPECT_EQ(ShownProgress(world().mediator), (std::vector<int>{5, 33, 71, 100}));
  EXPECT_EQ(Codes(Posted()), (Strings{"ZPXC_BOOTSTRAP_DL_START", "ZPXC_BOOTSTRAP_DL_END",
                                      "ZPXC_BOOTSTRAP_INSTALL_START", "ZPXC_BOOTSTRAP_INSTALL_END"}));
  EXPECT_EQ(ReadFile(world().root.Path(hub)), "placeholder hub program\n");
  struct stat st;
  // lstat does not follow links, so a link still standing there would be seen as a link and not as
  // the regular file it points to.
  ASSERT_EQ(lstat(world().root.Path(agent).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced, not followed";
  EXPECT_EQ(ReadFile(world().root.Path(agent)), "placeholder launch agent\n");
  EXPECT_EQ(ReadFile(outside), "not the installer's\n");
  EXPECT_EQ(wf().uiStateSnapshot().errorCode, 0);
}

TEST_F(HubInstallIntegration, AProxyErrorPromptsPausesAndRetriesWithTheCredentialsOfTheLogIn) {
  Load();
  im_.Control({{"pause_ms", 10},
               {"events",
                {{{"event", VEK_EVENT_DOWNLOAD_STARTED}},
                 {{"percent", 20}},
                 {{"event", VEK_EVENT_ERROR}, {"errorCode", 212}, {"recoverable", true}},
                 {{"percent", 100}}}},
               {"status", 0}});
  wf().setState(WFState_StartHubInstall);
  wf().runWorkflowStep();
  // The installation runs on its own thread and stays paused after the prompt, so the test can
  // wait here and then act as the page.
  ASSERT_TRUE(WaitFor([&] {
    const Strings names = world().mediator.names();
    return std::find(names.begin(), names.end(), "showProxyAlert") != names.end();
  }));
  EXPECT_TRUE(world().mediator.dataOf("showErrorAlert").empty());
  EXPECT_EQ(wf().uiStateSnapshot().installResponse, INSTALL_RESPONSE_PAUSE);
  // The page's log-in: the context takes the pair and the action is set; the
  // workflow's next tick resumes, which asks the paused library to retry.
  wf().operations().handleCurrentUIAction = [this] { return wf().handleCurrentUIAction(); };
  // The pair has to be in the context before the step that resumes, because the retry copies it
  // from there.
  world().app()->setProxyCredentials("alice", "s3cret");
  wf().setCurrentUIAction(UIAction_ProxyLogin);
  wf().runWorkflowStep();
  ASSERT_TRUE(WorkflowManagerProbe(wf()).joinHubInstall());

  EXPECT_EQ(wf().getState(), WFState_LaunchInstallHelpers);
  Strings answersToTheError;
  for (const json& call : im_.Journal("callback")) {
    // Steps count from 0, so step 2 is the error, the third scripted event. The paused library
    // calls again for the same step, and how often depends on timing; therefore only the first and
    // the last answer are fixed.
    if (call.at("step") == 2) answersToTheError.push_back(std::to_string(call.at("answer").get<int>()));
  }
  ASSERT_GE(answersToTheError.size(), 2u);
  EXPECT_EQ(answersToTheError.front(), "2");
  EXPECT_EQ(answersToTheError.back(), "5");
  auto retries = im_.Journal("retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].at("proxyUser"), "alice");
  EXPECT_EQ(retries[0].at("proxyPassword"), "s3cret");
  // The installation began without credentials, so the pair seen in the retry can only have come
  // from the log-in.
  EXPECT_EQ(im_.Journal("vek_startWorkflow").at(0).at("proxyUserName"), "");
  for (const std::string& line : world().context.log->Messages()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

// The context's pair is reassigned on another thread all through the run,
// which retries many times: what the library reads stays the workflow's
// own copy until it returns (a use after free shows under AddressSanitizer).
TEST_F(HubInstallIntegration, ProxyCredentialsReassignedDuringTheRunReachTheLibraryWhole) {
  Load();
  // The lengths differ and each text repeats one character, so a mixture of the two pairs is
  // visible in the result. At 40 and 48 characters the strings are too long for the usual
  // in-object buffer and live on the heap, where AddressSanitizer notices a read after they are
  // freed.
  const std::string userA(40, 'a'), passwordA(40, 'A'), userB(48, 'b'), passwordB(48, 'B');
  world().app()->setProxyCredentials(userA, passwordA);
  // The error comes back 25 times before the script goes on, which makes 25 retries, each with a
  // fresh copy of the pair.
  im_.Control({{"pause_ms", 1},
               {"events",
                {{{"event", VEK_EVENT_ERROR}, {"errorCode", 212}, {"recoverable", true}, {"failures", 25}},
                 {{"percent", 100}}}},
               {"status", 0}});
  // Each prompt is answered at once with a retry, as a log-in would.
  world().mediator.onSend = [this](const std::string& message, const std::string&) {
    if (message != "showProxyAlert") return;
    // Writes the decision straight into the record, with no page action or workflow step in
    // between, so that the retries follow quickly while the other thread keeps reassigning.
    wf().updateUiState([](WorkflowUIState& r) { r.installResponse = INSTALL_RESPONSE_RETRY; });
  };
  std::atomic<bool> stop{false};
  std::thread reassigning([&] {
    for (bool flip = false; !stop.load(); flip = !flip) {
      world().app()->setProxyCredentials(flip ? userA : userB, flip ? passwordA : passwordB);
    }
  });
  // An ASSERT failing inside RunThread returns only from RunThread, so the join below is still
  // reached; destroying a joinable std::thread would terminate the program.
  RunThread();
  stop = true;
  reassigning.join();
  world().mediator.onSend = nullptr;

  EXPECT_EQ(wf().getState(), WFState_LaunchInstallHelpers);
  auto retries = im_.Journal("retry");
  EXPECT_EQ(retries.size(), 25u);
  auto pairs = im_.Journal("vek_startWorkflow");
  ASSERT_EQ(pairs.size(), 1u);
  // The first copy, handed over at the start, is renamed to the retries' keys so that the same
  // loop checks it as well.
  json start = {{"proxyUser", pairs[0].at("proxyUserName")}, {"proxyPassword", pairs[0].at("proxyPassword")}};
  retries.push_back(start);
  for (const json& r : retries) {
    const std::string user = r.at("proxyUser"), password = r.at("proxyPassword");
    // User and password must come from the same assignment: userA with passwordB would mean that
    // the two were copied on either side of a change.
    EXPECT_TRUE((user == userA && password == passwordA) || (user == userB && password == passwordB))
        << user << " / " << password;
  }
}

}  // namespace
