// The message gateway in one process: its role table, its sends, the
// packets a peer on the other end of its channel (a channel of this
// process) sends it, and what malformed payloads leave behind.
#include "core/message_gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/bootstrapper_log.h"
#include "core/entry_test_support.h"
#include "core/gateway_messages.h"
#include "core/message_gateway_factory.h"
#include "core/message_gateway_probe.h"
#include "core/program_hooks.h"
#include "core/workflow_test_support.h"
#include "platform/elevation.h"
#include "util/command_line_parser.h"
#include "util/logger.h"
#include "util/xml_parser.h"

namespace {

using namespace std::chrono_literals;
using core_test::ViewMessage;
using core_test::WaitFor;
using core_test::WorkflowWorld;
using Packet = CommunicationBridge::CBPacket;

constexpr const char* kModule = "MessageGateway";
constexpr const char* kLaunchModule = "MessageGatewayMac";
// The retCode here is what the log is checked for: 42 gives "Launch process was successful with
// retCode 42" in the role table.
constexpr const char* kSuccessReply = "<output><result>Success</result><retCode>42</retCode></output>";

// The platform's elevation steps as a test sets them, each call recorded.
class ScriptedElevation : public platform::Elevation {
 public:
  // The defaults describe a launch that succeeds: the user authorizes, the helper is ready and it
  // answers with kSuccessReply. A test changes just the step it wants to go wrong, and does so
  // before Init, which may ask at once.
  int authorization = platform::kAuthorizationSuccess;
  bool helperReady = true;
  platform::HelperExchange exchange{platform::HelperExchange::kReplied, kSuccessReply, ""};
  int fallback = 0;

  int Authorize() override {
    note("Authorize");
    return authorization;
  }
  // The error text is written only on failure, so a ready helper leaves the caller's string as it
  // was.
  bool HelperReady(std::string* error) override {
    note("HelperReady");
    if (!helperReady) *error = "no helper socket";
    return helperReady;
  }
  platform::HelperExchange Exchange(const std::string& request, bool) override {
    // Recorded before lock_ is taken below, because note takes the same mutex and std::mutex is
    // not recursive; calling it under the lock would deadlock.
    note("Exchange");
    std::lock_guard<std::mutex> lock(lock_);
    requests.push_back(request);
    return exchange;
  }
  int LaunchFallback(const std::string&, const std::vector<std::string>&) override {
    note("LaunchFallback");
    return fallback;
  }
  // Hands out a copy made under the lock, so a test can compare the list while another thread may
  // still add to it.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(lock_);
    return calls_;
  }
  std::vector<std::string> requests;

 private:
  void note(const char* call) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back(call);
  }
  // Mutable so that the const calls() can lock it.
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

std::string InitXml(const GatewayInit& init) {
  std::string xml;
  // EXPECT rather than ASSERT, here and in the two helpers below, because ASSERT returns without a
  // value and so fits only void functions. A failed encoding is reported and the string goes back
  // as it stands.
  EXPECT_TRUE(encodeGatewayInit(init, &xml));
  return xml;
}

std::string MessageXml(const std::string& message, const std::string& data) {
  std::string xml;
  EXPECT_TRUE(encodeGatewayViewMessage({message, data}, &xml));
  return xml;
}

std::string ProxyXml(const std::string& user, const std::string& password, bool remember) {
  std::string xml;
  EXPECT_TRUE(encodeGatewayProxyData({user, password, remember}, &xml));
  return xml;
}

// Runs one gateway against a scripted elevation and a whole workflow world. A test usually calls
// Init for the role, then ConnectPeer for the other end, then exchanges packets with PeerSends and
// PeerReads. What the gateway's reader does shows up asynchronously in the world, so tests wait
// for it with WaitFor.
class MessageGatewayTest : public ::testing::Test {
 protected:
  MessageGatewayTest()
      : world({{"gateway.channel_wait_ms", "20000"}, {"pipe_open_interval_ms", "10"}, {"tool.pkexec", "/nonexistent"}}) {
    // The channel's and the XML reader's lines land in the same log.
    TeskUtils::gLogFunction = gBootstrapperLogFunction;
    // Installed before any Init, since setting up a UI process without administrator rights asks
    // for elevation.
    platform::SetElevationForTesting(&elevation);
    // Takes the place of the world's own gateway, which the destructor puts back.
    world.workflow->setGateway(gateway.get());
  }
  ~MessageGatewayTest() override {
    // As the context's teardown: the quit flag, then the gateway.
    world.app()->quitRequested = true;
    // The workflow is pointed back at the world's gateway before this one is freed, so it never
    // holds a pointer to a deleted object.
    world.workflow->setGateway(&world.gateway);
    gateway.reset();
    peer.reset();
    // The elevation is a member and goes right after this body, so the global pointer to it has to
    // be cleared here.
    platform::SetElevationForTesting(nullptr);
    TeskUtils::gLogFunction = nullptr;
  }

  // Sets up a fresh gateway in a role; the child is given `childPipe`.
  bool Init(bool admin, bool child, const std::string& childPipe = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789") {
    // The role comes first because InitMessageGateway acts on it, and ConnectPeer reads it again
    // later.
    world.setRole(admin, child);
    CommandLineParser options;
    const std::string argument = "--pipename=" + childPipe;
    const char* argv[] = {"Install", argument.c_str()};
    // The count hides the pipe argument from a UI process: with 1 the parser sees just "Install",
    // with 2 also --pipename.
    options.parse(child ? 2 : 1, argv);
    return gateway->InitMessageGateway(options);
  }
  // Ends the gateway as the context's teardown does, and makes a new one.
  void Renew() {
    // Same order as the teardown: quit flag, workflow lets go, gateway freed, then its peer. The
    // log belongs to the world and survives, so lines from before a renewal can still be found
    // afterwards.
    world.app()->quitRequested = true;
    world.workflow->setGateway(nullptr);
    gateway.reset();
    peer.reset();
    // Cleared before the next gateway is made, or that one would start with a quit already
    // requested.
    world.app()->quitRequested = false;
    gateway = std::make_unique<MessageGateway>();
    world.workflow->setGateway(gateway.get());
  }

  // The other end of the gateway's channel.
  void ConnectPeer() {
    // A failed ASSERT in this helper leaves only the helper; the test itself carries on, with the
    // failure recorded.
    peer = std::make_unique<CommunicationBridge>();
    // The first argument depends on the gateway's role, 1 when it is the child and 3 when it is
    // the UI process. The pipe name is asked of the gateway, so Init has to have run.
    ASSERT_EQ(peer->initCommBridge(world.app()->isChild ? 1 : 3, gateway->getPipeName(), true, 20000), 0);
    ASSERT_TRUE(WaitFor([&] { return gateway->isConnected(); }));
  }
  void PeerSends(uint32_t type, const std::string& text) {
    Packet packet;
    packet.type = type;
    packet.data = text;
    // The size counts the closing NUL: "bye" is sent with size 4.
    packet.size = static_cast<uint32_t>(text.size() + 1);
    ASSERT_EQ(peer->writePacket(packet), 0);
  }
  Packet PeerReads() {
    Packet packet;
    // Polls until a packet is there, for up to ten seconds. On a timeout the failure is recorded
    // and the packet comes back as it stands, so the caller's own checks probably fail too.
    EXPECT_TRUE(WaitFor([&] { return peer->readPacket(packet) == 0; }, 10s)) << "nothing came";
    return packet;
  }

  std::vector<std::string> Lines(int level, const std::string& module = kModule) const {
    return world.context.Messages(level, module);
  }
  bool Logged(int level, const std::string& line, const std::string& module = kModule) const {
    // Held in a local because Lines returns a new vector on each call, and begin and end must
    // belong to the same one.
    auto lines = Lines(level, module);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Every line logged so far, whatever its module.
  std::vector<std::string> AllLines() const { return world.context.log->Messages(); }

  // Declared first, so it is built before the gateway and destroyed after the elevation, the
  // gateway and the peer.
  WorkflowWorld world;
  ScriptedElevation elevation;
  std::unique_ptr<MessageGateway> gateway = std::make_unique<MessageGateway>();
  std::unique_ptr<CommunicationBridge> peer;
};

TEST_F(MessageGatewayTest, TheRolesDecideWhetherAChildStartsAndAReaderRuns) {
  // No peer connects in this test, so a short wait lets a started reader give up quickly instead
  // of after the fixture's 20 seconds.
  world.root.Set("gateway.channel_wait_ms", "100");
  struct Case {
    const char* what;
    bool admin, child;
    int authorization;
    bool result;
    std::string module;
    int level;
    std::string line;
    bool reader;
    // The elevation steps expected, in order. A cancelled authorization must stop after
    // "Authorize", and roles that start no child must ask nothing.
    std::vector<std::string> asked;
  } cases[] = {
      {"a child without administrator rights", false, true, platform::kAuthorizationSuccess, false, kModule, 50,
       "Not admin and child process. Error case.", false, {}},
      {"a UI process with administrator rights", true, false, platform::kAuthorizationSuccess, true, kModule, 30,
       "Admin and not child process. No need for IPC", false, {}},
      {"a UI process that starts its child", false, false, platform::kAuthorizationSuccess, true, kLaunchModule, 30,
       "Launch process was successful with retCode 42", true, {"Authorize", "HelperReady", "Exchange"}},
      {"a UI process whose user cancels", false, false, platform::kAuthorizationCanceled, false, kLaunchModule, 50,
       "Authorization cancelled by user", false, {"Authorize"}},
      {"the elevated child", true, true, platform::kAuthorizationSuccess, true, kModule, 10,
       "Validating parent process", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Renew();
    // A new one for each case, so calls() holds this case's steps alone.
    ScriptedElevation scripted;
    scripted.authorization = c.authorization;
    platform::SetElevationForTesting(&scripted);
    EXPECT_EQ(Init(c.admin, c.child), c.result);
    // This searches the log of all cases so far; it still tells them apart because each row
    // expects a different line.
    EXPECT_TRUE(Logged(c.level, c.line, c.module));
    EXPECT_EQ(MessageGatewayProbe(*gateway).readerStarted(), c.reader);
    EXPECT_EQ(scripted.calls(), c.asked);
    // Ends the gateway while the scripted elevation is still installed and alive; it goes out of
    // scope with this iteration.
    Renew();
    platform::SetElevationForTesting(&elevation);
  }
  // A reader whose peer never came.
  EXPECT_TRUE(Logged(50, "Error initializing IPC"));
}

TEST_F(MessageGatewayTest, TheAdministratorUiProcessSendsNothingAndHasNoChannel) {
  ASSERT_TRUE(Init(true, false));
  // Types 0 to 9 reach past both ends of the packet table. The result must be 0 for each, not
  // kNotConnected: having no channel is normal in this role and not an error.
  for (int type = 0; type <= 9; ++type) EXPECT_EQ(gateway->sendPacket(type, "text"), 0) << type;
  gateway->sendInitPacket();
  gateway->sendViewMessage("retryClicked", "", true);
  gateway->sendProxyData();
  EXPECT_FALSE(gateway->isConnected());
  EXPECT_FALSE(MessageGatewayProbe(*gateway).readerStarted());
  // Nothing in the test root's /tmp may carry the pipe name, which would be the trace of a channel
  // opened after all.
  for (const auto& entry : std::filesystem::directory_iterator(world.root.Path("/tmp"))) {
    EXPECT_EQ(entry.path().string().find(gateway->getPipeName()), std::string::npos) << entry.path();
  }
}

TEST_F(MessageGatewayTest, ASendWaitsAboutASecondForTheChannelThenGoesOutWhole) {
  ASSERT_TRUE(Init(true, true));
  auto start = std::chrono::steady_clock::now();
  // The reader is already waiting for a peer here, but none has connected, so the send has to run
  // out its own wait.
  EXPECT_EQ(gateway->sendPacket(CB_PktID_UIState, "abc"), MessageGateway::kNotConnected);
  // The bound is a little under a second to allow for timer slack. There is no upper bound, so a
  // slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);

  ConnectPeer();
  EXPECT_EQ(gateway->sendPacket(CB_PktID_UIState, "abc"), 0);
  Packet packet = PeerReads();
  EXPECT_EQ(packet.type, 6u);
  EXPECT_EQ(packet.id, 0xFFFFu);
  // Three letters and the closing NUL; the data compared next comes without the NUL.
  EXPECT_EQ(packet.size, 4u);
  EXPECT_EQ(packet.data, "abc");
}

TEST_F(MessageGatewayTest, TheChildTakesWhatTheUiProcessSends) {
  ASSERT_TRUE(Init(true, true));
  ConnectPeer();
  // A session of its own, so that reading "{SESSION}" later proves the init packet replaced it.
  TLMWrapper::setSessionId("{CHILD-OWN}");
  WorkflowUIState record{};
  record.state = WFState_DownloadApplicationsXml;
  record.recoverable = 1;
  storeWorkflowErrorText(record, "P<&>");
  WorkflowProgress progress{3, 9, 42};
  // Holds tags, an entity, both kinds of quotes and "]]>", which would end a CDATA section. It
  // must arrive character for character, neither cut short nor unescaped twice.
  const std::string data = "{\"a\":\"<b>&amp;</b>\",\"c\":\"]]>\",\"d\":\"'\\\"\"}";

  PeerSends(CB_PktID_Init, InitXml({"/tmp/x", "PIPE-ONE", "PIPE-TWO", "{SESSION}", "user@guid"}));
  PeerSends(CB_PktID_MessageFromView, MessageXml("surveyContinueButtonClicked", data));
  PeerSends(CB_PktID_UIState, encodeWorkflowUIState(record));
  PeerSends(CB_PktID_ProxyData, ProxyXml("proxy user", "s3cr&t<pw>", true));
  PeerSends(CB_PktID_Progress, encodeWorkflowProgress(progress));
  // Progress was sent last and packets are handled in order, so once 42 shows up the four before
  // it have been handled too, and the checks below need no waits of their own.
  ASSERT_TRUE(WaitFor([&] { return world.workflow->progressSnapshot().progress == 42; }));

  EXPECT_EQ(world.app()->installHelperPipeName, "PIPE-ONE");
  EXPECT_EQ(world.app()->installHelper2PipeName, "PIPE-TWO");
  std::string session;
  TLMWrapper::getSessionId(session);
  EXPECT_EQ(session, "{SESSION}");
  EXPECT_EQ(world.mediator.fromView(), (std::vector<ViewMessage>{{"surveyContinueButtonClicked", data}}));
  EXPECT_EQ(world.workflow->getState(), WFState_DownloadApplicationsXml);
  EXPECT_EQ(workflowErrorText(world.workflow->uiStateSnapshot()), "P<&>");
  EXPECT_EQ(world.workflow->progressSnapshot().minutesLeftMax, 9);
  std::string user, password;
  world.app()->getProxyCredentials(user, password);
  EXPECT_EQ(user, "proxy user");
  EXPECT_EQ(password, "s3cr&t<pw>");
  EXPECT_TRUE(world.app()->getRememberProxyCredentials());
  EXPECT_EQ(world.mediator.proxyPairs(), (std::vector<ViewMessage>{{"proxy user", "s3cr&t<pw>"}}));
  EXPECT_TRUE(Logged(30, "Message received from other viewMediator: 'surveyContinueButtonClicked' fromView:1"));
  // Searches the lines of every module, not just the gateway's. The name of a view message may be
  // logged, as checked above, but neither its data nor the proxy password.
  for (const auto& line : AllLines()) {
    EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
    EXPECT_EQ(line.find("<b>"), std::string::npos) << "a payload was logged: " << line;
  }
  EXPECT_TRUE(gateway->isConnected());
}

TEST_F(MessageGatewayTest, TheUiProcessSendsItsInitOnConnectAndTakesTheChildsPackets) {
  ASSERT_TRUE(Init(false, false));
  // Set before the peer connects, because the init packet goes out on connection with the values
  // held at that moment.
  world.app()->installHelperPipeName = "UI-ONE";
  world.app()->installHelper2PipeName = "UI-TWO";
  TLMWrapper::setSessionId("{UI-SESSION}");
  ConnectPeer();

  Packet init = PeerReads();
  ASSERT_EQ(init.type, 1u);
  GatewayInit sent;
  decodeGatewayInit(init.data, &sent);
  EXPECT_EQ(sent.installHelperPipeName, "UI-ONE");
  EXPECT_EQ(sent.installHelper2PipeName, "UI-TWO");
  EXPECT_EQ(sent.sessionId, "{UI-SESSION}");
  EXPECT_EQ(sent.userGuid, "") << "no one has signed in";
  XMLParser doc;
  ASSERT_TRUE(doc.initWithXMLString(init.data));
  std::string temp;
  // Read from the XML by its path, which pins the element names as well as the value.
  ASSERT_TRUE(doc.stringValueForXQuery("/init/tempLocation", temp));
  EXPECT_EQ(temp, ApplicationContext::getTempExtractionDir());

  // The child's messages for the page, its record; an init packet from it changes nothing.
  WorkflowUIState record{};
  record.state = WFState_ConnectInstallHelper;
  PeerSends(CB_PktID_MessageToView, MessageXml("updateZPXProgress", "{\"p\":\"<5>\"}"));
  // Placed before the state record on purpose: when the record has taken effect, this packet has
  // already been dispatched, so finding the pipe names and session unchanged below proves it was
  // ignored and not merely late.
  PeerSends(CB_PktID_Init, InitXml({"", "CHILD-ONE", "CHILD-TWO", "{CHILD}", "x"}));
  PeerSends(CB_PktID_UIState, encodeWorkflowUIState(record));
  ASSERT_TRUE(WaitFor([&] { return world.workflow->getState() == WFState_ConnectInstallHelper; }));
  EXPECT_EQ(world.mediator.messages(), (std::vector<ViewMessage>{{"updateZPXProgress", "{\"p\":\"<5>\"}"}}));
  EXPECT_TRUE(Logged(30, "Message received from other viewMediator: 'updateZPXProgress' fromView:0"));
  EXPECT_EQ(world.app()->installHelperPipeName, "UI-ONE");
  EXPECT_EQ(world.app()->installHelper2PipeName, "UI-TWO");
  std::string session;
  TLMWrapper::getSessionId(session);
  EXPECT_EQ(session, "{UI-SESSION}");

  // Its own sends: a page message as packet 2, the proxy pair as packet 7.
  gateway->sendViewMessage("retryClicked", "a&b", true);
  // sendProxyData takes no arguments; the pair and the remember flag travel by way of the
  // application context.
  world.app()->setProxyCredentials("u", "p<w>");
  world.app()->setRememberProxyCredentials(false);
  gateway->sendProxyData();
  Packet message = PeerReads();
  EXPECT_EQ(message.type, 2u);
  GatewayViewMessage forwarded = decodeGatewayViewMessage(message.data);
  EXPECT_EQ(forwarded.message, "retryClicked");
  EXPECT_EQ(forwarded.data, "a&b");
  EXPECT_TRUE(Logged(30, "Sending message to other viewMediator: 'retryClicked' fromView:1"));
  Packet proxy = PeerReads();
  EXPECT_EQ(proxy.type, 7u);
  // Filled with other values first, so a field the decoder failed to write would show up as "kept"
  // or true.
  GatewayProxyData pair{"kept", "kept", true};
  decodeGatewayProxyData(proxy.data, &pair);
  EXPECT_EQ(pair.userName, "u");
  EXPECT_EQ(pair.password, "p<w>");
  EXPECT_FALSE(pair.remember);
}

TEST_F(MessageGatewayTest, AGatewayWhoseParentIsNotValidSaysSoFirst) {
  // Has to be set before Init starts the reader, which decides by it what to send first.
  MessageGatewayProbe(*gateway).setParentValid(false);
  ASSERT_TRUE(Init(false, false));
  ConnectPeer();
  Packet first = PeerReads();
  EXPECT_EQ(first.type, 5u);
  EXPECT_EQ(first.data, "InvalidParent");
  // The notice goes ahead of the init packet and does not replace it.
  EXPECT_EQ(PeerReads().type, 1u);
}

TEST_F(MessageGatewayTest, TypesOutsideTheTableAreLoggedAndTheLoopGoesOn) {
  ASSERT_TRUE(Init(true, true));
  ConnectPeer();
  PeerSends(0, "zero");
  PeerSends(9, "nine");
  // A valid message behind the two unknown ones. Its arrival shows that the loop outlived them and
  // that both have been handled by then.
  PeerSends(CB_PktID_MessageFromView, MessageXml("retryClicked", ""));
  ASSERT_TRUE(WaitFor([&] { return !world.mediator.fromView().empty(); }));
  EXPECT_TRUE(Logged(30, "Unhandled IPC message: 0"));
  EXPECT_TRUE(Logged(30, "Unhandled IPC message: 9"));
  EXPECT_TRUE(gateway->isConnected());
}

TEST_F(MessageGatewayTest, ATerminationOrThePeerGoingEndsTheLoop) {
  struct Case {
    const char* what;
    // The actions capture the fixture and not the peer, because Renew and ConnectPeer replace the
    // peer for each case.
    std::function<void()> end;
  } cases[] = {
      {"packet 5", [this] { PeerSends(CB_PktID_InvalidParent, "InvalidParent"); }},
      {"packet 4", [this] { PeerSends(CB_PktID_Terminate, "bye"); }},
      {"the peer closing", [this] {
         // After a packet: a channel that never carried one waits longer for its peer.
         PeerSends(0, "first");
         peer->closeAllPipes();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Renew();
    // Each case gets its own pipe name, with its index as the last digit: the second case ends in
    // 1. The index comes from the address of c, so c must stay a reference into the array.
    ASSERT_TRUE(Init(true, true, "0A1B2C3D-4E5F-6789-ABCD-EF012345678" + std::to_string(&c - cases)));
    ConnectPeer();
    // All three endings log the same line and the log is kept between cases. Only lines after this
    // mark count, or the second case would pass on the first one's line.
    size_t before = Lines(30).size();
    c.end();
    EXPECT_TRUE(WaitFor([&] { return !gateway->isConnected(); }));
    // Waited for before the handle is checked, since the connection can be seen to drop before the
    // reader has finished.
    EXPECT_TRUE(gateway->waitForReader());
    EXPECT_FALSE(MessageGatewayProbe(*gateway).readerStarted());
    auto lines = Lines(30);
    EXPECT_NE(std::find(lines.begin() + static_cast<long>(before), lines.end(), "Error CB_PktID_Terminate"),
              lines.end());
  }
}

TEST_F(MessageGatewayTest, MalformedPayloadsLeaveOrEmptyTheirTargets) {
  const std::string kept = "{KEPT-SESSION}";
  // One packet and the state expected after it. Bad payloads are not simply dropped: "not xml" as
  // type 1 keeps both pipe names but empties the session, as type 2 still delivers a message with
  // empty texts, and as type 7 keeps "u" and "p", turns remember off and still tells the mediator.
  struct Case {
    uint32_t type;
    bool child;
    std::string payload;
    std::string pipeOne, pipeTwo;  // afterwards
    bool sessionKept;
    std::string session;           // when not kept: "" means a fresh one
    std::vector<ViewMessage> fromView, toView;
    std::string user, password;
    bool remember;
    bool proxyToMediator;
  } cases[] = {
      {1, true, "not xml", "ONE", "TWO", false, "", {}, {}, "u", "p", true, false},
      {1, true, "<init><sessionId>S</sessionId></init>", "ONE", "TWO", false, "S", {}, {}, "u", "p", true, false},
      {1, true, "<init><installHelperPipeName>N</installHelperPipeName></init>", "N", "TWO", false, "", {}, {}, "u",
       "p", true, false},
      {1, false, InitXml({"", "N1", "N2", "S", "G"}), "ONE", "TWO", true, "", {}, {}, "u", "p", true, false},
      {2, true, "not xml", "ONE", "TWO", true, "", {{"", ""}}, {}, "u", "p", true, false},
      {2, true, "<msg><data>d</data></msg>", "ONE", "TWO", true, "", {{"", "d"}}, {}, "u", "p", true, false},
      {3, false, "<other><message>m</message></other>", "ONE", "TWO", true, "", {}, {{"", ""}}, "u", "p", true,
       false},
      {7, true, "not xml", "ONE", "TWO", true, "", {}, {}, "u", "p", false, true},
      {7, true, "<proxydata><password>new</password></proxydata>", "ONE", "TWO", true, "", {}, {}, "u", "new",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.payload);
    // No Init and no peer here: the role is set directly and the packet goes straight into the
    // dispatch on this thread, so its effects can be checked as soon as it returns.
    world.setRole(true, c.child);
    // Every target gets a known value again before each case, so nothing can carry over from the
    // one before.
    world.app()->installHelperPipeName = "ONE";
    world.app()->installHelper2PipeName = "TWO";
    world.app()->setProxyCredentials("u", "p");
    world.app()->setRememberProxyCredentials(true);
    TLMWrapper::setSessionId(kept);
    world.mediator.clear();

    EXPECT_TRUE(MessageGatewayProbe(*gateway).dispatch(c.type, c.payload)) << "the loop goes on";

    EXPECT_EQ(world.app()->installHelperPipeName, c.pipeOne);
    EXPECT_EQ(world.app()->installHelper2PipeName, c.pipeTwo);
    std::string session;
    TLMWrapper::getSessionId(session);
    if (c.sessionKept) {
      EXPECT_EQ(session, kept);
    } else if (c.session.empty()) {
      EXPECT_NE(session, kept) << "emptied, so the next use makes a fresh one";
    } else {
      EXPECT_EQ(session, c.session);
    }
    EXPECT_EQ(world.mediator.fromView(), c.fromView);
    EXPECT_EQ(world.mediator.messages(), c.toView);
    std::string user, password;
    world.app()->getProxyCredentials(user, password);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(world.app()->getRememberProxyCredentials(), c.remember);
    // The mediator was cleared above, so this counts what this one packet caused.
    EXPECT_EQ(world.mediator.proxyPairs().size(), c.proxyToMediator ? 1u : 0u);
    if (c.proxyToMediator) {
      EXPECT_EQ(world.mediator.proxyPairs()[0], (ViewMessage{c.user, c.password}));
    }
  }
}

TEST_F(MessageGatewayTest, OnlyExactlyTrueRemembersTheProxyPair) {
  struct Case {
    std::string remember;  // "-" : no element
    bool remembered;
  } cases[] = {{"true", true}, {"TRUE", false}, {"True", false}, {"yes", false}, {"1", false},
               {"", false},    {" true", false}, {"-", false}};
  for (const Case& c : cases) {
    const std::string xml = "<proxydata><username>u</username><password>p</password>" +
                            (c.remember == "-" ? "" : "<remember>" + c.remember + "</remember>") + "</proxydata>";
    // Starts as the opposite of what is expected, so a decoder that left the flag alone would
    // fail. For "-" it starts true and must become false: a missing element means no.
    GatewayProxyData proxy{"", "", !c.remembered};
    decodeGatewayProxyData(xml, &proxy);
    EXPECT_EQ(proxy.remember, c.remembered) << c.remember;
    world.app()->setRememberProxyCredentials(!c.remembered);
    // The same text once more through the whole dispatch, which must carry the decoded flag on to
    // the application context.
    MessageGatewayProbe(*gateway).dispatch(CB_PktID_ProxyData, xml);
    EXPECT_EQ(world.app()->getRememberProxyCredentials(), c.remembered) << c.remember;
  }
}

TEST_F(MessageGatewayTest, XmlsSpecialCharactersTravelAsText) {
  // Texts that go wrong if they are escaped carelessly or decoded twice. A bare carriage return,
  // for one, is read back as a line feed by an XML parser unless it is written as a character
  // reference.
  const std::string texts[] = {"",
                               "plain",
                               "<tag attr=\"v\">&amp;</tag>",
                               "a & b < c > d ' e \" f",
                               "]]> <![CDATA[x]]>",
                               "<!-- not a comment --> <?pi?> &#65; &lt;",
                               "  leading and trailing  ",
                               "line\nbreak\r\nand\ttab\r",
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"};
  for (const std::string& text : texts) {
    GatewayViewMessage back = decodeGatewayViewMessage(MessageXml(text, text));
    EXPECT_EQ(back.message, text);
    EXPECT_EQ(back.data, text);
    GatewayProxyData proxy;
    decodeGatewayProxyData(ProxyXml(text, text, true), &proxy);
    EXPECT_EQ(proxy.userName, text);
    EXPECT_EQ(proxy.password, text);
    GatewayInit init;
    decodeGatewayInit(InitXml({text, text, text, text, text}), &init);
    EXPECT_EQ(init.installHelperPipeName, text);
    EXPECT_EQ(init.sessionId, text);
    EXPECT_EQ(init.userGuid, text);
  }
  // What XML cannot carry is not sent at all.
  std::string xml = "kept";
  // XML 1.0 has no way to write this control character, not even as a reference; the bytes in the
  // next check are not valid UTF-8.
  EXPECT_FALSE(encodeGatewayViewMessage({"a\x01", ""}, &xml));
  EXPECT_FALSE(encodeGatewayViewMessage({"ok", "\xFF\xFE"}, &xml));
  EXPECT_EQ(xml, "kept");

  ASSERT_TRUE(Init(true, true));
  ConnectPeer();
  // The hex escape ends at the "n" because that is no hex digit. A word beginning with a to f
  // would be swallowed into the escape.
  gateway->sendViewMessage("bad\x01name", "", false);
  gateway->sendViewMessage("good", texts[3], false);
  // The first packet to arrive is already the good one, which shows that the bad one produced no
  // packet at all.
  Packet packet = PeerReads();
  EXPECT_EQ(packet.type, 3u);
  EXPECT_EQ(decodeGatewayViewMessage(packet.data).message, "good");
  EXPECT_EQ(decodeGatewayViewMessage(packet.data).data, texts[3]);
}

TEST_F(MessageGatewayTest, TheGatewayGoesOnlyOnceTheSendsUnderWayHaveReturned) {
  // Short, so the reader soon gives up on the channel and the send is left waiting for one that
  // cannot come.
  world.root.Set("gateway.channel_wait_ms", "200");
  ASSERT_TRUE(Init(true, true));
  std::atomic<bool> returned{false};
  std::atomic<int> result{1};
  // The thread gets a plain pointer, so it does not touch the unique_ptr that this thread resets.
  MessageGateway* sending = gateway.get();
  // A jthread joins when it is destroyed, so leaving early by a failed ASSERT or by the skip is
  // fine. It is declared after the variables it refers to and therefore ends before they do.
  std::jthread sender([&] {
    result = sending->sendPacket(CB_PktID_Progress, "AAAA");
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return Logged(50, "Error initializing IPC"); }));
  // The send waits for a channel that will not come.
  ASSERT_TRUE(WaitFor([&] { return MessageGatewayProbe(*gateway).sendsUnderWay() == 1 || returned; }));
  // With the send already back there is nothing for the shutdown to wait for, and a pass would
  // prove nothing.
  if (returned) GTEST_SKIP() << "the send's second went by before the gateway could go";
  world.app()->quitRequested = true;
  world.workflow->setGateway(nullptr);
  // As the context's teardown: shut down, then free. The count is the
  // send's own mark of being in the gateway, read while it still stands (a
  // flag set after the call would trail the return).
  gateway->shutDown();
  // Must come between shutDown and reset: the count lives in the gateway and can be read only
  // while that exists.
  EXPECT_EQ(MessageGatewayProbe(*gateway).sendsUnderWay(), 0) << "the gateway closed while a send was still in it";
  gateway.reset();
  // Joined first, so the result is final when it is compared.
  sender.join();
  EXPECT_EQ(result, MessageGateway::kNotConnected);
}

// The program's registration: the context makes the gateway, its set-up
// hands it to the workflow, the workflow lets go of it before it goes.
TEST(MessageGatewayFactoryTest, TheContextsSetUpWiresTheGatewayIntoTheWorkflow) {
  testing_support::TempRoot root(core_test::WorkflowSettings({{"admin", "true"}}));
  WorkflowManager* made = nullptr;
  // A marker that is never dereferenced. The last check expects null, which can be reached only if
  // the workflow's destroy function ran and found the gateway already let go.
  IGatewaySend* heldAtTheEnd = reinterpret_cast<IGatewaySend*>(1);
  ContextFactories factories;
  ProgramHooks hooks;
  registerMessageGateway(factories, hooks);
  // Flushed while the context lives, as the program's teardown does.
  factories.releaseAnalytics = [] { TLMWrapper::resetForTesting(); };
  TLMWrapper::resetForTesting();
  factories.workflowManager.make = [&] { return made = new WorkflowManager; };
  // Looks at the gateway pointer just before the delete, the last moment at which the manager can
  // be asked.
  factories.workflowManager.destroy = [&](WorkflowManager* workflow) {
    heldAtTheEnd = workflow->gateway();
    delete workflow;
  };
  // Outlives the block below, so the context is both made and torn down with these factories.
  core_test::ScopedContextFactories scoped(factories);
  {
    core_test::ContextWithLog context;
    ApplicationContext* app = context.context;
    ASSERT_NE(app->messageGateway, nullptr);
    ASSERT_EQ(app->workflowManager, made);
    // Making the two objects does not connect them; that happens in initMessageGateway.
    EXPECT_EQ(made->gateway(), nullptr);
    const char* argv[] = {"Install"};
    app->init(1, argv);
    ASSERT_TRUE(app->isAdmin) << "from the admin setting";
    EXPECT_TRUE(app->initMessageGateway(1, argv));
    const auto lines = context.log->Messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Admin and not child process. No need for IPC"), lines.end());
    EXPECT_EQ(made->gateway(), static_cast<IGatewaySend*>(app->messageGateway));
    // No reader was started in this role, and waiting for it must count as success.
    EXPECT_TRUE(hooks.waitForReader(*app));
  }
  // Checked outside the block because the context's teardown, which sets this, runs at its closing
  // brace.
  EXPECT_EQ(heldAtTheEnd, nullptr);
}

}  // namespace
