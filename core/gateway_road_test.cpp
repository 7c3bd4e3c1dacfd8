// The road of the two processes, for real: the gateway probe (the program's
// entry with the real gateway and a journalling mediator) runs as the test
// user from a bundle of the user's, the fake privileged helper starts it
// again as root from its private copy, and the two talk over the channel.
// Then the ways the helper refuses, each followed by the fallback.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/entry_test_support.h"
#include "core/testdata/gateway_probe.h"
#include "core/workflow_ui_state.h"
#include "platform/child_process.h"
#include "platform/users.h"
#include "services/tlm_test_support.h"
#include "testing/code_sign_chain.h"
#include "testing/fake_privileged_helper.h"
#include "testing/fake_services.h"
#include "testing/start_as_user.h"
#include "testing/temp_root.h"
#include "util/logger.h"

namespace {

namespace gp = gateway_probe;
using nlohmann::json;
using testing_support::CodeSignChain;
using testing_support::FakePrivilegedHelper;
using testing_support::ReadFile;
using testing_support::ReadLines;
using testing_support::TempRoot;
using testing_support::WriteFile;

// Given to the processes as a setting and expected back as the user of the child's analytics
// event.
constexpr const char* kUserGuid = "7F3A1C2E@KivTestUser";

// Builds the whole scene anew for each test: settings, signing chain, fake services, a recording
// pkexec, the signed probe in the user's Downloads folder, and last the helper. The tests then run
// the probe as a separate process and judge it only by what it leaves behind: journals, logs,
// posted events and the pkexec record.
class GatewayRoadIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = testing_support::TestUserName();
    // Root is needed to start one process as another user and its counterpart as root. After a
    // skip gtest still calls TearDown, which then resets empty pointers.
    if (geteuid() != 0 || user_.empty()) GTEST_SKIP() << "needs root and KIV_TEST_USER";
    ASSERT_TRUE(platform::UserByName(user_, &info_));
    root_ = std::make_unique<TempRoot>(std::map<std::string, std::string>{
        {"proxy", "direct"},
        {"tls_ca_file", testing_support::FakeServices::CaFile()},
        {"tlm.post_timeout_s", "10"},
        {"console_user", user_},
        {"elevation.authorization", "grant"},
        {"pipe_open_interval_ms", "20"},
        {"gateway.channel_wait_ms", "30000"},
        {gp::kUserGuid, kUserGuid}});
    // Settings that contain the root's own path, or a port known only once a service listens, can
    // be set only after the root is made.
    root_->Set(gp::kJournalFolder, root_->Path("/tmp"));
    WriteFile(root_->dir() + "/chain/.keep", "");
    chain_ = std::make_unique<CodeSignChain>(root_->dir() + "/chain");
    for (const auto& [key, value] : chain_->settings()) root_->Set(key, value);
    services_ = std::make_unique<testing_support::FakeServices>(root_->dir() + "/services", tlm_test::kEventRoute);
    root_->Set("tlm.host.default", "127.0.0.1:" + std::to_string(services_->Port("https")));
    // The fallback's stand-in records its arguments, one a line.
    const std::string pkexec = root_->Path("/tools/pkexec");
    WriteFile(pkexec, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + PkexecRecord() + "\"\n");
    chmod(pkexec.c_str(), 0755);
    root_->Set("tool.pkexec", pkexec);

    home_ = root_->Path("/Users/" + user_);
    bundle_ = home_ + "/Downloads/Kiv.app";
    program_ = bundle_ + "/Contents/MacOS/Install";
    Install(program_, chain_->makerIdentity());
    helper_ = std::make_unique<FakePrivilegedHelper>(*root_);
    ASSERT_TRUE(helper_->running());
  }
  void TearDown() override {
    // The helper and the services work with the root's settings and folders, so they go before it.
    helper_.reset();
    services_.reset();
    root_.reset();
  }

  std::string PkexecRecord() const { return root_->Path("/tmp/pkexec.args"); }
  std::string UiLog() const { return home_ + "/Library/Logs/Pexora/ZPX/KIV.log"; }
  // The child runs as uid 0 and logs below root's home, the UI process below the user's, so each
  // side's lines can be checked apart.
  std::string ChildLog() const { return root_->Path("/var/root/Library/Logs/Pexora/ZPX/KIV.log"); }

  // The probe at `path`, the user's, signed with `identity` (none: unsigned).
  void Install(const std::string& path, const std::string& identity) {
    ASSERT_TRUE(testing_support::LayDownProgramForUser(KIV_GATEWAY_PROBE, path, identity, home_, info_.uid, info_.gid));
  }

  // Runs `program` as the test user until it ends; its exit status.
  int RunAsUser(const std::string& program) {
    pid_t pid = testing_support::StartAsUser(program, {});
    EXPECT_GT(pid, 0) << strerror(errno);
    // Stays -1 if the wait fails without setting it, so that failure cannot pass for an exit
    // status of 0.
    int status = -1;
    EXPECT_TRUE(platform::WaitChild(pid, &status));
    return status;
  }

  // `role` is "ui" or "child". A missing file gives no entries, but json::parse throws on a
  // half-written line, so read a journal once its process has ended.
  std::vector<json> Journal(const std::string& role) const {
    std::vector<json> out;
    for (const auto& line : ReadLines(root_->Path("/tmp/" + role + ".jsonl"))) out.push_back(json::parse(line));
    return out;
  }
  // The first entry of that event, or null.
  static json Entry(const std::vector<json>& journal, const std::string& event) {
    // A const lookup in this JSON library requires the key to exist, so every journal line must
    // carry "event".
    for (const auto& e : journal)
      if (e["event"] == event) return e;
    return nullptr;
  }
  static std::vector<std::string> Messages(const std::string& log) {
    std::vector<std::string> out;
    // A message of several lines (the helper's XML) continues without columns.
    for (const auto& line : ReadLines(log)) {
      // Takes what follows the last separator: "a | b | text" gives "text". A message that itself
      // contains " | " would come back as its tail only.
      size_t at = line.rfind(" | ");
      if (at != std::string::npos) out.push_back(line.substr(at + 3));
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& messages, const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  // The service events posted so far: {eventType, nevSessionID, userGuid}.
  std::vector<tlm_test::PostedEvent> Events() const {
    std::vector<tlm_test::PostedEvent> out;
    for (const auto& request : services_->Requests("https")) out.push_back(tlm_test::ParsePosted(request["body"]));
    return out;
  }

  // A fresh run: no journals, logs or records of the one before.
  void ForgetLastRun() {
    // A file that is not there is no error, since unlink's result is ignored. The helper's own
    // journal is not among these and keeps growing from run to run.
    for (const std::string& path : {root_->Path("/tmp/ui.jsonl"), root_->Path("/tmp/child.jsonl"), PkexecRecord(),
                                    UiLog(), ChildLog()})
      unlink(path.c_str());
  }

  std::unique_ptr<TempRoot> root_;
  std::string user_, home_, bundle_, program_;
  platform::UserInfo info_;
  std::unique_ptr<CodeSignChain> chain_;
  std::unique_ptr<testing_support::FakeServices> services_;
  std::unique_ptr<FakePrivilegedHelper> helper_;
};

// Runs the full exchange twice, closed once from each side, and compares what one process says it
// sent with what the other says it received.
TEST_F(GatewayRoadIntegration, TheTwoProcessesTalkUntilOneOfThemCloses) {
  for (const std::string closer : {"ui", "child"}) {
    SCOPED_TRACE("closed by the " + closer);
    if (closer != "ui") {
      // gtest calls these once per test, so the second turn calls them itself. Without a new root
      // and helper, the first turn's request and events would spoil the exact counts below.
      TearDown();
      SetUp();
    }
    root_->Set(gp::kCloser, closer);

    // Returns when the UI process ends; the child may still be running then.
    EXPECT_EQ(RunAsUser(program_), 0);

    // The helper started the child once, as root; it ended by itself.
    auto requests = helper_->Journal("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["verdict"], "started") << requests[0].dump();
    EXPECT_EQ(requests[0]["caller_uid"], info_.uid);
    const int childPid = requests[0]["child_pid"];
    // The child's journal and log are complete only after its end, so this wait must come before
    // they are read.
    ASSERT_TRUE(core_test::WaitFor([&] { return !helper_->Journal("ended").empty(); }));
    EXPECT_EQ(helper_->Journal("ended")[0]["status"], 0);
    EXPECT_EQ(helper_->Journal("ended")[0]["child_pid"], childPid);

    auto ui = Journal("ui");
    auto child = Journal("child");
    // The pipe names and the session id are made up during the run, so the UI process's "ui" entry
    // supplies the values expected of the child.
    const json uiStart = Entry(ui, "start"), childStart = Entry(child, "start"), uiSaid = Entry(ui, "ui");
    ASSERT_FALSE(uiStart.is_null());
    ASSERT_FALSE(childStart.is_null());
    ASSERT_FALSE(uiSaid.is_null());
    EXPECT_EQ(uiStart["uid"], info_.uid);
    EXPECT_EQ(uiStart["exe"], program_);
    const std::string pipe = uiSaid["pipeName"];
    // The child: root, from the helper's private copy, one argument, the
    // user's bundle as its own.
    EXPECT_EQ(childStart["uid"], 0);
    EXPECT_EQ(childStart["euid"], 0);
    // argv[0] still names the user's program although the file being executed is the helper's
    // copy, as the next checks show.
    EXPECT_EQ(childStart["argv"], json::array({program_, "--pipename=" + pipe}));
    const std::string exe = childStart["exe"];
    // rfind with position 0 can match only at the start, so this asks whether the path begins with
    // the helper's folder.
    EXPECT_EQ(exe.rfind(root_->Path("/var/db/kiv-fake-helper/"), 0), 0u) << exe;
    EXPECT_NE(exe, program_);
    EXPECT_EQ(childStart["bundle"], bundle_);

    // Init packet: the child holds both pipe names and the session id.
    const json end = Entry(child, "end");
    // Written at the child's end, so it shows what the child held after the packets had arrived.
    ASSERT_FALSE(end.is_null());
    EXPECT_EQ(end["installHelperPipeName"], uiSaid["installHelperPipeName"]);
    EXPECT_EQ(end["installHelper2PipeName"], uiSaid["installHelper2PipeName"]);
    EXPECT_EQ(end["sessionId"], uiSaid["sessionId"]);
    // A view message each way, the specials intact.
    EXPECT_EQ(Entry(child, "fromView"), (json{{"event", "fromView"}, {"message", gp::kPageMessage}, {"data", gp::kPageData}}));
    // Whole objects are compared, so an additional or missing field fails as well as a wrong
    // value.
    EXPECT_EQ(Entry(ui, "toView"), (json{{"event", "toView"}, {"message", gp::kAnswerMessage}, {"data", gp::kPageData}}));
    // A state record each way, the proxy pair to the child.
    const json childGot = Entry(child, "received"), uiGot = Entry(ui, "received");
    // The values cross over: the child must hold the UI process's state and error text, and the UI
    // process the child's.
    EXPECT_EQ(childGot["state"], WFState_DownloadApplicationsXml);
    EXPECT_EQ(childGot["errorText"], gp::kUiErrorText);
    EXPECT_EQ(childGot["remember"], true);
    EXPECT_EQ(uiGot["state"], WFState_ConnectInstallHelper);
    EXPECT_EQ(uiGot["errorText"], gp::kChildErrorText);
    EXPECT_EQ(Entry(child, "proxy"), (json{{"event", "proxy"}, {"user", gp::kProxyUser}, {"password", gp::kProxyPassword}}));
    // The other side's loop ended as on a termination, and its wait returned.
    const std::string other = closer == "ui" ? "child" : "ui";
    EXPECT_FALSE(Entry(other == "ui" ? ui : child, "waitForReader").is_null());
    EXPECT_TRUE(Has(Messages(other == "ui" ? UiLog() : ChildLog()), "Error CB_PktID_Terminate"));
    EXPECT_EQ(Entry(ui, "exit")["code"], 0);
    EXPECT_EQ(Entry(child, "exit")["code"], 0);

    const auto uiLines = Messages(UiLog());
    // On success the logged retCode is the child's pid, so it must match the one in the helper's
    // journal.
    EXPECT_TRUE(Has(uiLines, "Launch process was successful with retCode " + std::to_string(childPid)));
    EXPECT_FALSE(Has(uiLines, "In elevateAndLaunchProcessFallback now"));
    EXPECT_TRUE(ReadLines(PkexecRecord()).empty()) << "the fallback ran";
    for (const std::string& file : {UiLog(), ChildLog(), helper_->journalPath()}) {
      // Checked first because an empty file would pass the password search without proving
      // anything.
      EXPECT_FALSE(ReadFile(file).empty()) << file;
      EXPECT_EQ(ReadFile(file).find(gp::kProxyPassword), std::string::npos) << "the password is in " << file;
    }

    // Analytics: the UI process's prompt events; the child's event under the
    // UI process's session and user.
    std::vector<std::string> uiEvents;
    bool childEvent = false;
    // The child's event can arrive anywhere among the others, so it is picked out by type; the
    // rest keep their order of arrival and must match the list exactly.
    for (const auto& event : Events()) {
      const std::string type = event.Param("eventType");
      if (type == gp::kChildEvent) {
        childEvent = true;
        EXPECT_EQ(event.Param("nevSessionID"), uiSaid["sessionId"]);
        EXPECT_EQ(event.userGuid, kUserGuid);
      } else {
        uiEvents.push_back(type);
        EXPECT_EQ(event.Param("nevSessionID"), uiSaid["sessionId"]);
      }
    }
    EXPECT_TRUE(childEvent);
    EXPECT_EQ(uiEvents, (std::vector<std::string>{"nev-launch", "nev-workflow-start", "nev-security-prompt",
                                                  "nev-security-prompt-yes"}));
  }
}

// Each case spoils one thing in an otherwise good installation or request. The helper must refuse
// it with the matching reason, and the UI process must then pass its program and pipe name to
// pkexec.
TEST_F(GatewayRoadIntegration, WhatTheHelperRefusesIsStartedThroughTheFallback) {
  const std::string resources = bundle_ + "/Contents/Resources/Install";
  const std::string other = home_ + "/Other.app/Contents/MacOS/Install";
  struct Case {
    const char* what;
    // Runs after the good program has been laid down, so it can replace or alter it; null when the
    // settings alone make the case.
    std::function<void()> plant;
    std::string program;  // what runs (empty: the bundle's program)
    std::map<std::string, std::string> settings;
    std::string reason;
  } cases[] = {
      {"a caller that is not the installer", [&] { Install(other, chain_->makerIdentity()); }, "",
       {{gp::kRequestPath, other}}, "the caller is not the program"},
      {"an unsigned installer", [&] { Install(program_, ""); }, "", {}, "the program is not signed by the maker"},
      {"a tampered installer",
       [&] {
         std::string bytes = ReadFile(program_);
         // The match starts at the "g" of "gateway", so a single byte changes and the length stays
         // the same: the program still runs, but its content is no longer what was signed.
         size_t at = bytes.find("gateway probe: a text for tests to alter");
         ASSERT_NE(at, std::string::npos);
         bytes[at] = 'G';
         WriteFile(program_, bytes);
       },
       "", {}, "the program is not signed by the maker"},
      {"an installer of another organisation", [&] { Install(program_, chain_->otherIdentity()); }, "", {},
       "the program is not signed by the maker"},
      {"a program outside a bundle's Contents/MacOS", [&] { Install(resources, chain_->makerIdentity()); },
       resources, {}, "the program is not in a bundle's Contents/MacOS"},
      {"two arguments", nullptr, "", {{gp::kExtraArgument, "--more"}}, "not exactly one argument"},
      {"a name that is not a GUID", nullptr, "", {{gp::kRequestArgument, "--pipename=kivpipe"}},
       "the argument is not --pipename= and an upper-case GUID"},
  };
  root_->Set(gp::kMode, "launch");
  root_->Set("gateway.channel_wait_ms", "300");
  // The helper's journal spans all cases: the third must find three requests, the last being its
  // own. A lower count means the helper was not asked.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetLastRun();
    // Undoes what the case before did to the program, such as a removed signature or an altered
    // byte, so it must come before `plant`.
    Install(program_, chain_->makerIdentity());
    if (c.plant) c.plant();
    // Set before the start, since the probe is a new process for each case.
    for (const auto& [key, value] : c.settings) root_->Set(key, value);
    const std::string program = c.program.empty() ? program_ : c.program;

    // A refusal is no failure for the UI process: with the fallback taken it still exits with 0.
    EXPECT_EQ(RunAsUser(program), 0);

    auto requests = helper_->Journal("request");
    ASSERT_EQ(requests.size(), ++seen);
    EXPECT_EQ(requests.back()["verdict"], "refused");
    EXPECT_EQ(requests.back()["reason"], c.reason);
    EXPECT_EQ(requests.back()["caller_uid"], info_.uid);
    // These lines are the same for every case; which rule was broken shows only in the helper's
    // journal.
    const auto lines = Messages(UiLog());
    for (const std::string line : {"Failure returned by launchElevatedProcessViaHelperTool. Status: 2",
                                   "In elevateAndLaunchProcessFallback now",
                                   "AuthorizationExecuteWithPrivileges succeeded."}) {
      EXPECT_TRUE(Has(lines, line)) << line;
    }
    // The fallback gets the program itself and its one argument.
    const json uiSaid = Entry(Journal("ui"), "ui");
    ASSERT_FALSE(uiSaid.is_null());
    ASSERT_TRUE(core_test::WaitFor([&] { return ReadLines(PkexecRecord()).size() == 2; }));
    // The expected option comes from the pipe name the UI process reported. A case that adds an
    // argument or alters it for the helper therefore must not change what the fallback receives.
    EXPECT_EQ(ReadLines(PkexecRecord()),
              (std::vector<std::string>{program, "--pipename=" + uiSaid["pipeName"].get<std::string>()}));
    // Blanked so that the next case does not run with this one's request path or arguments.
    for (const auto& [key, value] : c.settings) root_->Set(key, "");
  }
  // An "ended" entry would mean that the helper had started a program in one of the cases,
  // whatever its verdict said.
  EXPECT_TRUE(helper_->Journal("ended").empty()) << "a refused program ran";
}

}  // namespace
