/*
 * Checks the client through its C calls and the helpers behind it one by one, with settings taken
 * from a temporary root. The interface tests share the process-wide client: each starts it,
 * registers once and shuts it down, so nothing carries over to the next. Their posts end in a
 * refused connection, which makes failure the expected result of a synchronous send. The remaining
 * tests call the event, time stamp, acknowledgement, result and endpoint functions directly, or
 * work on the workflow id file below the temporary root.
 */
#include "services/tlm_client.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "services/async_event_sender.h"
#include "services/tlm_interface.h"
#include "services/tlm_test_support.h"
#include "services/workflow_id_file.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"
#include "util/http_connector.h"

namespace {

using testing_support::RecordingLogger;
using testing_support::TempRoot;
using TLMFramework::HostedServicesEvent;

// A client with one registration, whose posts go to a port nobody serves.
class TLMInterfaceTest : public ::testing::Test {
 protected:
  // root_ is already built here, which matters because tlm_init reads the host setting at once and
  // keeps it.
  void SetUp() override {
    tlm_init(&log_, TLM_ENV_DEFAULT, nullptr, nullptr);
    ASSERT_EQ(tlm_registerClientApp(&client_, "app", "1.0", "pre"), TLM_SUCCESS);
  }
  // Runs before the members are destroyed, so the sender has stopped before log_ and root_ go. A
  // test that has already shut down passes as well, since a repeated shutdown succeeds.
  void TearDown() override { EXPECT_EQ(tlm_shutdown(), TLM_SUCCESS); }

  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one.
  const char* NewEvent() {
    const char* event = nullptr;
    EXPECT_EQ(tlm_createEvent(&event, "CODE", "SUB", nullptr, nullptr, nullptr, nullptr), TLM_SUCCESS);
    return event;
  }

  // The short time-out bounds a post should the connection hang instead of being refused.
  TempRoot root_{{"tlm.host.default", "127.0.0.1:1"}, {"tlm.post_timeout_s", "5"}};
  RecordingLogger log_;
  const char* client_ = nullptr;
};

TEST_F(TLMInterfaceTest, RefusesMissingArgumentsAndEmptyCodes) {
  const char* event = NewEvent();
  const char* out = nullptr;
  struct Case {
    const char* what;
    int result;
  };
  // The calls run while the table is being filled; the loop below only compares their results.
  const Case cases[] = {
      {"create without out-parameter", tlm_createEvent(nullptr, "C", "S", nullptr, nullptr, nullptr, nullptr)},
      {"create without code", tlm_createEvent(&out, nullptr, "S", nullptr, nullptr, nullptr, nullptr)},
      {"create without sub code", tlm_createEvent(&out, "C", nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"create with empty code", tlm_createEvent(&out, "", "S", nullptr, nullptr, nullptr, nullptr)},
      {"create with empty sub code", tlm_createEvent(&out, "C", "", nullptr, nullptr, nullptr, nullptr)},
      {"register without out-parameter", tlm_registerClientApp(nullptr, "a", "1", "p")},
      {"register without name", tlm_registerClientApp(&out, nullptr, "1", "p")},
      {"register without version", tlm_registerClientApp(&out, "a", nullptr, "p")},
      {"register without prefix", tlm_registerClientApp(&out, "a", "1", nullptr)},
      {"property without event", tlm_addEventProperty(nullptr, "n", "v")},
      {"property without name", tlm_addEventProperty(event, nullptr, "v")},
      {"property without value", tlm_addEventProperty(event, "n", nullptr)},
      {"send without client", tlm_sendEvent(nullptr, event, TLM_SEND_ASYNC)},
      {"send without event", tlm_sendEvent(client_, nullptr, TLM_SEND_ASYNC)},
      {"proxy without user", tlm_setProxyCredentials(nullptr, "p")},
      {"proxy without password", tlm_setProxyCredentials("u", nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, TLM_INVALID_ARGUMENT) << c.what;
  // Shows that a refused call leaves the out-parameter alone.
  EXPECT_EQ(out, nullptr);
  // The other side of the limit: an empty value is accepted, only a null one is refused.
  EXPECT_EQ(tlm_addEventProperty(event, "empty", ""), TLM_SUCCESS);
}

TEST_F(TLMInterfaceTest, FindsAnEventOnlyByTheHandleItGaveAndOnlyWhilePending) {
  const char* event = NewEvent();
  EXPECT_EQ(std::strlen(event), 36u);
  EXPECT_TRUE(std::regex_match(event, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
  // Same text at another address, which is what the two calls below must not accept. It also keeps
  // the text for the log checks.
  std::string copy = event;
  EXPECT_EQ(tlm_addEventProperty(copy.c_str(), "n", "v"), TLM_UNKNOWN_EVENT);
  EXPECT_EQ(tlm_sendEvent(client_, copy.c_str(), TLM_SEND_ASYNC), TLM_UNKNOWN_EVENT);
  EXPECT_TRUE(log_.Has(tesk::kLogError, "Invalid Event to be send. There is no event with GUID: '" + copy + "'"));

  // Success means only that the event was queued; the post itself fails later on the sender thread
  // without changing this result.
  EXPECT_EQ(tlm_sendEvent(client_, event, TLM_SEND_ASYNC), TLM_SUCCESS);
  // Queuing took the event out of the pending map, so the very same handle is now unknown.
  EXPECT_EQ(tlm_sendEvent(client_, event, TLM_SEND_ASYNC), TLM_UNKNOWN_EVENT);
  EXPECT_EQ(tlm_addEventProperty(event, "n", "v"), TLM_UNKNOWN_EVENT);
  EXPECT_TRUE(log_.Has(tesk::kLogInfo, "There is no event with eventguid '" + copy + "'"));
}

TEST_F(TLMInterfaceTest, AClientHandleIsFoundByItsTextAndEachRegistrationIsItsOwn) {
  const char* second = nullptr;
  ASSERT_EQ(tlm_registerClientApp(&second, "app", "1.0", "pre"), TLM_SUCCESS);
  // The same name, version and prefix still give a new GUID, so registering twice does not return
  // the first handle.
  EXPECT_STRNE(second, client_);
  std::string copy = client_;
  // Known by its text: the post is tried (and fails on the closed port), so
  // the result is not -8, and the failed event stays pending.
  const char* event = NewEvent();
  EXPECT_EQ(tlm_sendEvent(copy.c_str(), event, TLM_SEND_SYNC), TLM_ERROR);
  EXPECT_EQ(tlm_addEventProperty(event, "still", "pending"), TLM_SUCCESS);
}

TEST_F(TLMInterfaceTest, UnknownClientFailsASynchronousSendAndLeavesTheEventPending) {
  const char* event = NewEvent();
  // Nothing has been queued in this test, so no sender message can disturb the count.
  size_t before = log_.lines.size();
  EXPECT_EQ(tlm_sendEvent("no-such-client", event, TLM_SEND_SYNC), TLM_UNKNOWN_CLIENT);
  EXPECT_EQ(log_.lines.size(), before) << "the unknown registration is not logged";
  // Succeeds only if the failed send left the event pending.
  EXPECT_EQ(tlm_addEventProperty(event, "n", "v"), TLM_SUCCESS);
  // Taken by the sender, which then drops it.
  EXPECT_EQ(tlm_sendEvent("no-such-client", event, TLM_SEND_ASYNC), TLM_SUCCESS);
  // The registration is valid this time, so the result can only come from the event having left
  // the pending map.
  EXPECT_EQ(tlm_sendEvent(client_, event, TLM_SEND_ASYNC), TLM_UNKNOWN_EVENT);
}

TEST_F(TLMInterfaceTest, ShutdownFreesEverythingAndASecondOneDoesNothing) {
  // Left pending on purpose, so that shutdown has an unsent event to free.
  NewEvent();
  // Copied first, because shutdown frees the text that client_ points to.
  std::string registration = client_;
  EXPECT_EQ(tlm_shutdown(), TLM_SUCCESS);
  EXPECT_EQ(tlm_shutdown(), TLM_SUCCESS);
  // A later call meets a fresh client that knows no registration.
  const char* event = NewEvent();
  // The new client has had no tlm_init and so has no endpoint. The look-up of the registration
  // fails before one is needed.
  EXPECT_EQ(tlm_sendEvent(registration.c_str(), event, TLM_SEND_SYNC), TLM_UNKNOWN_CLIENT);
}

// The sender cannot start: asynchronous sends are refused and the event stays
// pending; shutdown waits for no thread.
TEST(TLMSenderTest, WithoutItsThreadRefusesEventsAndStopsAtOnce) {
  TempRoot root{{"tlm.host.default", "127.0.0.1:1"}};
  // Each pass sets exactly one of the two failure switches, so both ways of failing to start are
  // covered.
  for (bool eventFails : {true, false}) {
    RecordingLogger log;
    // Has to come before tlm_init, which already asks for the sender.
    TLMFramework::internal::FailNextSenderStart(eventFails, !eventFails);
    tlm_init(&log, TLM_ENV_DEFAULT, nullptr, nullptr);
    const char* client = nullptr;
    ASSERT_EQ(tlm_registerClientApp(&client, "app", "1", "p"), TLM_SUCCESS);
    const char* event = nullptr;
    ASSERT_EQ(tlm_createEvent(&event, "C", "S", nullptr, nullptr, nullptr, nullptr), TLM_SUCCESS);
    EXPECT_EQ(tlm_sendEvent(client, event, TLM_SEND_ASYNC), TLM_ERROR) << eventFails;
    // Proves that the refused event is still pending.
    EXPECT_EQ(tlm_addEventProperty(event, "n", "v"), TLM_SUCCESS);
    std::string guid = event;
    EXPECT_TRUE(log.Has(tesk::kLogInfo, "Thread is not live. So event with guid '" + guid +
                                            "' will NOT not be sent"));
    // Ends the client of this pass, so the next one begins with a new client and its own logger.
    EXPECT_EQ(tlm_shutdown(), TLM_SUCCESS);
  }
}

TEST(HostedServicesEventTest, SettingAPropertyAgainMovesItToTheEnd) {
  HostedServicesEvent e("g", "C", "S");
  e.setProperty("a", "1");
  e.setProperty("b", "2");
  e.setProperty("a", "3");
  e.setProperty("c", "");
  using P = std::vector<std::pair<std::string, std::string>>;
  // Setting "a" again removed the first entry and appended the new one, so "b" moves to the front.
  // The empty value of "c" is kept.
  EXPECT_EQ(e.properties, (P{{"b", "2"}, {"a", "3"}, {"c", ""}}));
  // Names are compared exactly: "A" does not replace "a", and the count rises from three to four.
  e.setProperty("A", "case counts");
  EXPECT_EQ(e.properties.back().first, "A");
  EXPECT_EQ(e.properties.size(), 4u);
}

TEST(HostedServicesEventTest, ItsElementLeavesEmptyFieldsOutButAlwaysHasParameterData) {
  HostedServicesEvent bare("g-1", "CODE", "SUB");
  std::string xml;
  ASSERT_TRUE(bare.toXML(xml));
  // eventDts and eventSource are missing because postEvent fills them, and this event was never
  // posted.
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<HostedServicesEvent>\n"
            "  <eventGuid>g-1</eventGuid>\n"
            "  <eventCode>CODE</eventCode>\n"
            "  <eventSubCode>SUB</eventSubCode>\n"
            "  <eventParamData/>\n"
            "</HostedServicesEvent>\n");

  // Fills every field, so the expected text fixes the full order of the elements.
  HostedServicesEvent full("g-2", "CODE", "SUB");
  full.eventDts = "D";
  full.eventSource = "src";
  full.userGuid = "U";
  full.eventReqActionCode = "R";
  full.userTID = "T";
  full.blob = "B";
  // Covers escaping in both places, the attribute and the element text.
  full.setProperty("x&y", "<1>");
  // Unlike an empty field, a property with an empty value keeps its element.
  full.setProperty("e", "");
  ASSERT_TRUE(full.toXML(xml));
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<HostedServicesEvent>\n"
            "  <eventGuid>g-2</eventGuid>\n"
            "  <eventDts>D</eventDts>\n"
            "  <eventCode>CODE</eventCode>\n"
            "  <eventSubCode>SUB</eventSubCode>\n"
            "  <eventSource>src</eventSource>\n"
            "  <userGuid>U</userGuid>\n"
            "  <eventReqActionCode>R</eventReqActionCode>\n"
            "  <userTID>T</userTID>\n"
            "  <blob>B</blob>\n"
            "  <eventParamData>\n"
            "    <eventParam name=\"x&amp;y\">&lt;1&gt;</eventParam>\n"
            "    <eventParam name=\"e\"/>\n"
            "  </eventParamData>\n"
            "</HostedServicesEvent>\n");

  // Text XML cannot carry stops the building.
  HostedServicesEvent bad("g-3", "CODE", "SUB");
  // XML 1.0 has no way to write this control character, not even as a character reference, so
  // escaping cannot help.
  bad.setProperty("n", std::string("\x01", 1));
  EXPECT_FALSE(bad.toXML(xml));
}

TEST(ClientAppDescriptorTest, HoldsNameVersionAndPrefixInThatOrder) {
  std::string xml;
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  ASSERT_TRUE((TLMFramework::ClientAppDescriptor{"zpxc_client", "4.3.0.255", "zpxc"}.toXML(xml)));
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ClientAppDescriptor>\n"
            "  <clientAppName>zpxc_client</clientAppName>\n"
            "  <clientAppVersion>4.3.0.255</clientAppVersion>\n"
            "  <tlmPrefix>zpxc</tlmPrefix>\n"
            "</ClientAppDescriptor>\n");
}

// Switches the time zone of the whole process for one scope, then puts the earlier one back.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // Copied into a string because the setenv below may invalidate the pointer that getenv gave.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not read TZ again by itself, so the change is made known here, and once
    // more after restoring.
    tzset();
  }
  ~TimeZone() {
    // When TZ was not set before, old_ is empty and the variable is removed again.
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(EventTimestampTest, Has29CharactersEndingInTheLocalOffset) {
  struct Case {
    const char* tz;
    const char* end;
  };
  // In this notation the sign counts westward, opposite to the stamp: "EET-2" lies east and ends
  // in +02:00, "NST+3:30" ends in -03:30. None of the strings has a summer time rule, so the
  // result does not depend on the date.
  const Case cases[] = {{"UTC0", "+00:00"}, {"EET-2", "+02:00"}, {"NST+3:30", "-03:30"}};
  for (const Case& c : cases) {
    TimeZone zone(c.tz);
    std::string stamp = TLMFramework::eventTimestamp();
    EXPECT_EQ(stamp.size(), 29u) << stamp;
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
        << stamp;
    // Date and time take 19 characters and the milliseconds with their point 4, so the offset
    // starts at 23.
    EXPECT_EQ(stamp.substr(23), c.end) << c.tz;
  }
}

TEST(AcknowledgementTest, NamesTheFirstAcknowledgedGuidOrNothing) {
  struct Case {
    const char* body;
    const char* guid;
  };
  // Besides the plain cases, a foreign root, an EventAck without the attribute and a document left
  // unclosed each have to give nothing, even where the text contains a GUID.
  const Case cases[] = {
      {R"(<EventListAck><EventAck eventGuid="a-1"/></EventListAck>)", "a-1"},
      {R"(<?xml version="1.0"?><EventListAck><EventAck eventGuid="a-1"/><EventAck eventGuid="b"/></EventListAck>)", "a-1"},
      {R"(<EventListAck><EventAck/></EventListAck>)", ""},
      {R"(<EventListAck/>)", ""},
      {R"(<Other><EventAck eventGuid="a-1"/></Other>)", ""},
      {R"(<EventListAck><EventAck eventGuid="a-1">)", ""},
      {"not xml", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TLMFramework::acknowledgedGuid(c.body), c.guid) << c.body;
}

TEST(PostResultTest, MapsFailedExchangesToTheClientsCodes) {
  // Only a time-out and a required proxy login have codes of their own. A failed proxy login, HTTP
  // statuses and the other connector results share the general error.
  const std::pair<int, int> cases[] = {
      {kHTTPTimeout, TLM_POST_TIMEOUT},       {kHTTPProxyAuthRequired, TLM_PROXY_AUTH_REQUIRED},
      {kHTTPProxyAuthFailed, TLM_ERROR},      {500, TLM_ERROR},
      {404, TLM_ERROR},                       {kHTTPStreamNetDB, TLM_ERROR},
      {kHTTPCertificateUnknownRoot, TLM_ERROR}, {kHTTPCancelled, TLM_ERROR},
  };
  for (auto [connector, result] : cases) {
    EXPECT_EQ(TLMFramework::resultOfFailedExchange(connector), result) << connector;
  }
}

TEST(EndpointTest, EachEnvironmentHasItsHostSettingAndPath) {
  // Each setting has a different value, so the expected server shows which key was read.
  TempRoot root{{"tlm.host.dev", "d:1"}, {"tlm.host.qa", "q"}, {"tlm.host.stage", "s"},
                {"tlm.host.default", "p:443"}};
  struct Case {
    int environment;
    const char* server;
    const char* path;
  };
  // Plain numbers are used so that values without a name can be listed too: 6 goes to the stage
  // host without a query, while 7, 0 and -1 fall back to the default.
  const Case cases[] = {
      {1, "https://d:1", "/hsmessaging/rest"},           {2, "https://q", "/hsmessaging/rest"},
      {3, "https://q", "/hsmessaging/rest?env=qa2"},     {4, "https://s", "/hsmessaging/rest"},
      {5, "https://s", "/hsmessaging/rest?env=PR-Prod"}, {6, "https://s", "/hsmessaging/rest"},
      {7, "https://p:443", "/hsmessaging/rest"},         {0, "https://p:443", "/hsmessaging/rest"},
      {-1, "https://p:443", "/hsmessaging/rest"},
  };
  for (const Case& c : cases) {
    auto [server, path] = TLMFramework::endpointOfEnvironment(c.environment);
    EXPECT_EQ(server, c.server) << c.environment;
    EXPECT_EQ(path, c.path) << c.environment;
  }
}

class WorkflowIdFileTest : public ::testing::Test {
 protected:
  std::string Folder() const { return root_.Path("/Users/" + user_ + "/Library/Application Support/Zentu/Tesk"); }
  std::string File() const { return Folder() + "/temp_nev_wid"; }

  // Declared before root_, whose initialiser uses it; members are built in the order of
  // declaration.
  std::string user_ = tlm_test::OwnUserName();
  TempRoot root_{{"console_user", user_}};
};

TEST_F(WorkflowIdFileTest, KeepsAnIdOfAtLeast38CharactersAndReplacesAShorterOne) {
  std::regex braced(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})");
  EXPECT_EQ(WorkflowIdFilePath(kNevWorkflowId), File());
  EXPECT_EQ(WorkflowIdFilePath(kInstallerWorkflowId), Folder() + "/temp_ins_nev_wid");
  // An unknown kind of id has no file, which shows as an empty path.
  EXPECT_EQ(WorkflowIdFilePath(3), "");

  std::string made = LoadOrCreateWorkflowId(kNevWorkflowId, nullptr);
  EXPECT_TRUE(std::regex_match(made, braced)) << made;
  EXPECT_EQ(testing_support::ReadFile(File()), made);
  // The second call has to read the file back, as a newly made id would differ.
  EXPECT_EQ(LoadOrCreateWorkflowId(kNevWorkflowId, nullptr), made);

  // A brace, 36 characters and a brace make 38, and "xy" brings it to 40. It has no hyphens, so
  // the check below also shows that only the length decides whether a stored id is kept.
  const std::string forty = "{0123456789ABCDEF0123456789ABCDEF0123}xy";
  testing_support::WriteFile(File(), forty);
  EXPECT_EQ(LoadOrCreateWorkflowId(kNevWorkflowId, nullptr), forty.substr(0, 38));
  // The surplus is cut from the returned id only; the file keeps all 40 characters.
  EXPECT_EQ(testing_support::ReadFile(File()), forty);

  // One character short of the limit, so the content has to be replaced.
  testing_support::WriteFile(File(), forty.substr(0, 37));
  std::string replaced = LoadOrCreateWorkflowId(kNevWorkflowId, nullptr);
  EXPECT_TRUE(std::regex_match(replaced, braced)) << replaced;
  EXPECT_EQ(testing_support::ReadFile(File()), replaced);
  // Rules out that the short text was merely filled up to 38 characters.
  EXPECT_NE(replaced.substr(0, 37), forty.substr(0, 37));
}

TEST_F(WorkflowIdFileTest, ALinkOrAFifoAtTheFilesPlaceIsReplacedNeverFollowed) {
  ASSERT_EQ(WorkflowIdFilePath(kNevWorkflowId), File());
  const std::string target = root_.dir() + "/elsewhere";
  const std::string forty = "{0123456789ABCDEF0123456789ABCDEF0123}xy";
  // Long enough to be accepted as an id, so following the link would show in the result.
  testing_support::WriteFile(target, forty);
  ASSERT_EQ(symlink(target.c_str(), File().c_str()), 0);
  std::string id = LoadOrCreateWorkflowId(kNevWorkflowId, nullptr);
  EXPECT_NE(id, forty.substr(0, 38)) << "the link was read";
  EXPECT_EQ(testing_support::ReadFile(target), forty) << "the link's target was written";
  struct stat st {};
  // lstat examines the entry itself; stat would follow a link and report its target.
  ASSERT_EQ(lstat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testing_support::ReadFile(File()), id);

  // mkfifo fails on a name that exists, so the file from the first half has to go.
  ASSERT_EQ(unlink(File().c_str()), 0);
  ASSERT_EQ(mkfifo(File().c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so the
  // test would hang if the file were simply opened.
  id = LoadOrCreateWorkflowId(kNevWorkflowId, nullptr);
  ASSERT_EQ(lstat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testing_support::ReadFile(File()), id);
}

TEST_F(WorkflowIdFileTest, AFailedWriteNamesThePathAndStillGivesAnId) {
  ASSERT_EQ(WorkflowIdFilePath(kNevWorkflowId), File());
  ASSERT_EQ(mkdir(File().c_str(), 0700), 0);  // nothing can take a folder's place
  std::string failed;
  std::string first = LoadOrCreateWorkflowId(kNevWorkflowId, &failed);
  EXPECT_EQ(failed, File());
  EXPECT_EQ(first.size(), 38u);
  // The first id could not be stored, so the next call has nothing to read and makes another.
  EXPECT_NE(LoadOrCreateWorkflowId(kNevWorkflowId, nullptr), first);
}

TEST(WorkflowIdFileAsRootTest, FoldersAndFileAreTheConsoleUsersAndNotWorldWritable) {
  const char* name = std::getenv("KIV_TEST_USER");
  // Giving files to another user takes root, and the account has to exist on the machine, so the
  // test is skipped where either is missing.
  if (geteuid() != 0 || !name) GTEST_SKIP() << "needs root and KIV_TEST_USER";
  TempRoot root{{"console_user", name}};
  std::string path = WorkflowIdFilePath(kInstallerWorkflowId);
  ASSERT_FALSE(path.empty());
  // Called for its effect on the disk; the checks below look at the file and its folders, not at
  // the id.
  LoadOrCreateWorkflowId(kInstallerWorkflowId, nullptr);
  struct passwd* pw = getpwnam(name);
  ASSERT_NE(pw, nullptr);
  // Cutting the last part twice leads from the file to its folder and then to the folder above,
  // the three entries checked in the loop.
  std::string tesk = path.substr(0, path.rfind('/'));
  std::string zentu = tesk.substr(0, tesk.rfind('/'));
  for (const std::string& p : {zentu, tesk, path}) {
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, pw->pw_uid) << p;
    // The mask also covers the set-user, set-group and sticky bits, so none of them may be set.
    // Folders must be exactly 0755 and the file 0644, which leaves writing to the owner.
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0755u : 0644u) << p;
  }
}

}  // namespace
