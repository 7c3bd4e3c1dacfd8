// The elevated child's launch against the fake privileged helper, run as
// root in this process: every way the helper's road fails ends in the
// fallback with its lines, and a refused authorization asks nobody.
#include "core/helper_tool_communicator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/helper_tool_messages.h"
#include "core/entry_test_support.h"
#include "core/message_gateway.h"
#include "core/message_gateway_probe.h"
#include "core/workflow_test_support.h"
#include "platform/helper_socket.h"
#include "platform/safe_fs.h"
#include "services/tlm_test_support.h"
#include "testing/fake_privileged_helper.h"
#include "testing/fake_services.h"
#include "util/command_line_parser.h"
#include "util/logger.h"

namespace {

using core_test::WorkflowWorld;
using testing_support::FakePrivilegedHelper;
using testing_support::ReadLines;
using testing_support::WriteFile;

constexpr const char* kGateway = "MessageGatewayMac";
constexpr const char* kHelper = "HelperToolCommunicator";

struct Line {
  std::string module;
  int level;
  std::string message;
};

// Path of the running test binary, which the fallback is expected to start. readlink writes no
// terminating zero, so the string is built from the returned length; a failure gives an empty
// string.
std::string Self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Gives each test its own settings root, with authorization granted and a recording script in
// place of pkexec. The helper is not started here: a test calls StartHelper once its settings are
// in place, and leaving it out is itself a case.
class ElevatedChildIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before world_ exists. The test body is then not run, and
    // TearDown copes because resetting an empty pointer does nothing.
    if (geteuid() != 0) GTEST_SKIP() << "the fake helper runs as root only";
    // 10.15.7 passes the 10.8 check of isXPCSupported, so the blessing gets as far as the helper
    // unless a case sets another version.
    world_ = std::make_unique<WorkflowWorld>(std::map<std::string, std::string>{{"os_version", "10.15.7"}});
    world_->setRole(false, false);
    world_->root.Set("elevation.authorization", "grant");
    // A stand-in that records its arguments, one a line.
    pkexec_ = world_->root.Path("/tools/pkexec");
    // The shell's printf repeats its format for each argument, which gives one line per argument.
    // The redirection replaces the file, so the record holds the last start only.
    WriteFile(pkexec_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + PkexecRecord() + "\"\n");
    chmod(pkexec_.c_str(), 0755);
    world_->root.Set("tool.pkexec", pkexec_);
  }
  void TearDown() override {
    // The helper was built on the world's root, so it goes first.
    helper_.reset();
    world_.reset();
  }

  // A new root, context and stand-in for the next case of a table.
  void Fresh() {
    // SetUp alone would construct the new world before the assignment destroyed the old one,
    // leaving two alive at once.
    TearDown();
    SetUp();
  }

  std::string PkexecRecord() const { return world_->root.Path("/tmp/pkexec.args"); }
  void StartHelper() {
    helper_ = std::make_unique<FakePrivilegedHelper>(world_->root);
    ASSERT_TRUE(helper_->running());
  }

  // The lines of the two modules, in order.
  std::vector<Line> Lines() const {
    // Other threads may still be logging, so the lines are copied under the log's lock and
    // compared afterwards without it.
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    std::vector<Line> out;
    for (const auto& l : world_->context.log->lines) {
      if (l.moduleColumn == kGateway || l.moduleColumn == kHelper) out.push_back({l.moduleColumn, l.level, l.message});
    }
    return out;
  }
  // `expected` appears in the log in this order (other lines between).
  void ExpectInOrder(const std::vector<Line>& expected) const {
    // One forward pass: `at` moves beyond each match, so two equal expected lines need two log
    // lines. With A, X, B in the log and A, B expected, A matches at 0, X is passed over and B
    // matches at 2. Module, level and the whole message must agree.
    auto lines = Lines();
    size_t at = 0;
    for (const Line& want : expected) {
      while (at < lines.size() && !(lines[at].module == want.module && lines[at].level == want.level &&
                                    lines[at].message == want.message))
        ++at;
      EXPECT_LT(at, lines.size()) << "missing, or out of order: " << want.module << " " << want.level << " "
                                  << want.message;
      // Once a line is missing the scan has used up the log, so later lines would be reported
      // missing as well; it stops at the first.
      if (at == lines.size()) return;
      ++at;
    }
  }

  std::unique_ptr<WorkflowWorld> world_;
  std::unique_ptr<FakePrivilegedHelper> helper_;
  std::string pkexec_;
};

TEST_F(ElevatedChildIntegration, EveryFailureOfTheHelpersRoadEndsInTheFallback) {
  // kRunning has the fake helper answer, kNobodyListening leaves a socket file that no process
  // serves, and kNone leaves no socket, so that already the blessing fails.
  enum HelperState { kRunning, kNobodyListening, kNone };
  struct Case {
    const char* what;
    std::map<std::string, std::string> settings;
    HelperState helper;
    std::vector<Line> lines;
  } cases[] = {
      {"\"success\" in lower case", {{"fake.helper.misbehave", "lowercase-success"}}, kRunning,
       {{kGateway, 50, "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"}}},
      {"\"Success\" without retCode", {{"fake.helper.misbehave", "no-retcode"}}, kRunning,
       {{kHelper, 10, "sendMessageToHelperTool: Success!!"},
        {kGateway, 50, "Invalid XML returned from PXHelperTool."}}},
      {"a reply that is not XML", {{"fake.helper.misbehave", "not-xml"}}, kRunning,
       {{kHelper, 50, "sendMessageToHelperTool initWithXMLString failed for string result=Success retCode=0"},
        {kGateway, 50, "Failure returned by launchElevatedProcessViaHelperTool. Status: 2"}}},
      {"no reply within the wait", {{"fake.helper.misbehave", "never"}, {"helper.reply_wait_ms", "300"}}, kRunning,
       {{kHelper, 50, "sendMessageToHelperTool: Wait Timed Out"},
        {kGateway, 50, "Failure returned by launchElevatedProcessViaHelperTool. Status: 3"}}},
      {"a close without a reply", {{"fake.helper.misbehave", "close"}}, kRunning,
       {{kHelper, 50, "sendMessageToHelperTool ERRROR the helper closed the connection without a reply"},
        {kHelper, 50, "connection with helper tool invalidated"},
        {kGateway, 50, "Failure returned by launchElevatedProcessViaHelperTool. Status: 1"}}},
      {"a socket with nobody listening", {}, kNobodyListening,
       {{kHelper, 30, "Inside blessHelper | SMJobBlessHelper blessed successfully"},
        {kHelper, 50, "sendMessageToHelperTool failed!"},
        {kGateway, 50, "Failure returned by launchElevatedProcessViaHelperTool. Status: 0"}}},
      {"no helper", {}, kNone,
       {{kHelper, 50, "Inside blessHelper | Error in blessing SMJobBlessHelper"},
        {kGateway, 50, "Failed to bless helper tool."}}},
      {"an OS before 10.8", {{"os_version", "10.7"}}, kRunning,
       {{kHelper, 30, "Inside isXPCSupported. XPC is not supported on current OS."},
        {kGateway, 50, "Failed to bless helper tool."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    // Set after Fresh, so that a case can replace a default such as the OS version, and before the
    // helper and the gateway are made.
    for (const auto& [key, value] : c.settings) world_->root.Set(key, value);
    if (c.helper == kRunning) StartHelper();
    if (c.helper == kNobodyListening) {
      // Folder and socket are made as the blessing wants them, owned by root and with a folder
      // only root can write. Closing the descriptor leaves the socket's file behind, so the
      // blessing succeeds while the connection is refused, which gives status 0.
      const std::string socket = platform::HelperSocketPath();
      ASSERT_TRUE(platform::MakeFoldersNoFollow(socket.substr(0, socket.rfind('/')), 0755, 0, 0));
      int fd = platform::ListenHelperSocket(socket, 0666);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    MessageGateway gateway;

    EXPECT_TRUE(gateway.launchElevatedChild());

    std::vector<Line> expected = {{kHelper, 30, "Inside getAuthorizationRef"},
                                  {kHelper, 30, "Inside getAuthorizationRef. Return Status: 0"}};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back({kGateway, 30, "In elevateAndLaunchProcessFallback now"});
    expected.push_back({kGateway, 30, "AuthorizationExecuteWithPrivileges succeeded."});
    ExpectInOrder(expected);
    // rfind with position 0 can match only at the start, so this says that no line begins with the
    // success text of the helper's road.
    for (const Line& l : Lines()) EXPECT_NE(l.message.rfind("Launch process was successful", 0), 0u) << l.message;
    // The stand-in was started without a wait; its record follows.
    ASSERT_TRUE(core_test::WaitFor([&] { return ReadLines(PkexecRecord()).size() == 2; }));
    // The fallback passes the program first and then the pipe name, which the child needs to reach
    // this very gateway.
    EXPECT_EQ(ReadLines(PkexecRecord()), (std::vector<std::string>{Self(), "--pipename=" + gateway.getPipeName()}));
    if (c.helper == kRunning) {
      // An entry would mean that the helper had started a child as well as the fallback.
      for (const auto& entry : helper_->Journal("ended")) ADD_FAILURE() << "the helper ran " << entry.dump();
    }
  }
}

// No helper is started and the pkexec path names no file, so both roads fail. This is the case in
// which launchElevatedChild has nothing left to try and returns false.
TEST_F(ElevatedChildIntegration, AFallbackThatCannotStartFailsTheLaunch) {
  world_->root.Set("tool.pkexec", world_->root.Path("/tools/none"));
  MessageGateway gateway;
  EXPECT_FALSE(gateway.launchElevatedChild());
  ExpectInOrder({{kGateway, 50, "Failed to bless helper tool."},
                 {kGateway, 30, "In elevateAndLaunchProcessFallback now"},
                 {kGateway, 50, "AuthorizationExecuteWithPrivileges failed with status: 2"}});
}

// Uses a refusal to show that a failed request still hands its reply back: the status is
// kHelperToolBadReply, but the response is readable XML with its own result.
TEST_F(ElevatedChildIntegration, TheActionRequestIsThePartsTableAndTheReplyComesBack) {
  StartHelper();
  const std::string program = world_->root.Path("/Volumes/Kiv/Install.app/Contents/MacOS/Install");
  // The file exists but is not the executable of this process, which is the reason the helper
  // records for refusing.
  WriteFile(program, "not this process");
  HelperToolCommunicator* communicator = HelperToolCommunicator::getInstance();
  EXPECT_EQ(communicator, HelperToolCommunicator::getInstance());
  std::string response;
  int status = communicator->launchProcessViaHelperTool(
      program, {"--pipename=0A1B2C3D-4E5F-6789-ABCD-EF0123456789"}, false, &response);
  // This process is not that program: the helper refuses.
  EXPECT_EQ(status, kHelperToolBadReply);
  HelperToolReply reply;
  ASSERT_TRUE(decodeHelperToolReply(response, &reply));
  EXPECT_EQ(reply.result, "Failure");
  auto requests = helper_->Journal("request");
  // A single entry also shows that the refused request was not sent again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["reason"], "the caller is not the program");
  EXPECT_EQ(requests[0]["request"],
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<action>\n"
            "  <actionType>createProcess</actionType>\n"
            "  <actionArgs>\n"
            "    <cmdArgs>\n"
            "      <cmdArg>--pipename=0A1B2C3D-4E5F-6789-ABCD-EF0123456789</cmdArg>\n"
            "    </cmdArgs>\n"
            "    <processPath>" + program + "</processPath>\n"
            "    <waitForFinish>false</waitForFinish>\n"
            "  </actionArgs>\n"
            "</action>\n");
  // The expected lines are built from the request the helper recorded, so the log must show the
  // very text that arrived. Only the lines of launchProcessViaHelperTool carry the zero-width
  // space; the one from sendMessageToHelperTool has the bare XML.
  ExpectInOrder({{kHelper, 30, "Method Entry: launchProcessViaHelperTool path = " + program},
                 {kHelper, 30, "Inside launchProcessViaHelperTool | Action request passed to PXHelperTool: \xE2\x80\x8B" +
                                   requests[0]["request"].get<std::string>()},
                 {kHelper, 30, "Method Entry: sendMessageToHelperTool inactionXML = " +
                                   requests[0]["request"].get<std::string>()},
                 {kHelper, 30, "Inside launchProcessViaHelperTool | Status:2 & Response XML recevied from PXHelperTool: \xE2\x80\x8B" +
                                   response}});
}

// The first request gives up after 300 ms while its reply is due at 1500 ms. The sleep of 1600 ms
// lets that reply arrive before the second request goes out. Were the old connection still in use,
// the second call could read the late "Success" and return kHelperToolSucceeded.
TEST_F(ElevatedChildIntegration, ALateReplyIsNotTakenForTheNextRequests) {
  world_->root.Set("helper.reply_wait_ms", "300");
  world_->root.Set("fake.helper.late_ms", "1500");
  world_->root.Set("fake.helper.misbehave", "late,none");
  StartHelper();
  HelperToolCommunicator* communicator = HelperToolCommunicator::getInstance();
  const std::vector<std::string> arguments = {"--pipename=0A1B2C3D-4E5F-6789-ABCD-EF0123456789"};
  // A value other than empty, so the check after the time-out proves that the response was
  // overwritten.
  std::string response = "kept";
  EXPECT_EQ(communicator->launchProcessViaHelperTool(Self(), arguments, false, &response), kHelperToolTimedOut);
  EXPECT_EQ(response, "");
  // Meanwhile the late "Success" arrives on the old connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(communicator->launchProcessViaHelperTool(Self(), arguments, false, &response), kHelperToolBadReply);
  HelperToolReply reply;
  ASSERT_TRUE(decodeHelperToolReply(response, &reply));
  EXPECT_EQ(reply.result, "Failure") << response;
  // Two entries show that the second answer belongs to a request that really reached the helper.
  EXPECT_EQ(helper_->Journal("request").size(), 2u);
}

// The helper is running here, so an empty request journal means that it was not asked, rather than
// that it could not be reached. The test enters through InitMessageGateway because it also checks
// the analytics events and that the reader has not started.
TEST_F(ElevatedChildIntegration, ARefusedOrCancelledAuthorizationAsksNobody) {
  struct Case {
    std::string answer;
    std::string line;
  } cases[] = {{"deny", "Unable to create authorization (-60005)"}, {"cancel", "Authorization cancelled by user"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Fresh();
    // Made after Fresh because its folder lies in the new root. Its port is put into the settings
    // before the gateway starts, so the events go to this local server.
    testing_support::FakeServices services(world_->root.dir() + "/services", tlm_test::kEventRoute);
    world_->root.Set("tlm.host.default", "127.0.0.1:" + std::to_string(services.Port("https")));
    world_->root.Set("elevation.authorization", c.answer);
    StartHelper();
    MessageGateway gateway;

    EXPECT_FALSE(gateway.InitMessageGateway(CommandLineParser()));

    ExpectInOrder({{kHelper, 30, "Inside getAuthorizationRef"}, {kGateway, 50, c.line}});
    // blessHelper logs exactly this text as its first act, so its absence proves that the method
    // was not entered.
    for (const Line& l : Lines()) EXPECT_NE(l.message, "Inside blessHelper") << "blessed anyway";
    EXPECT_FALSE(MessageGatewayProbe(gateway).readerStarted());
    TLMWrapper::resetForTesting();  // posts the queue
    std::vector<std::string> events;
    // Read only after the reset above has posted the queue. The comparison below also fixes the
    // order: the prompt's event first, then the refusal's, with the same pair for deny and cancel.
    for (const std::string& body : WorkflowWorld::PostedBodies(services)) {
      events.push_back(tlm_test::ParsePosted(body).Param("eventType"));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"nev-security-prompt", "nev-security-prompt-no"}));
    EXPECT_TRUE(helper_->Journal("request").empty());
    EXPECT_TRUE(ReadLines(PkexecRecord()).empty());
    helper_.reset();
  }
}

}  // namespace
