/*
 * Checks the misbehaviour parser on plain strings, then plays the installer against a real helper
 * process over a CommunicationBridge. The fixture starts the helper under a fresh pipe name, opens
 * the channel as context 1, waits for SYNC, sends AUTH and reads the answer. The tests then close
 * the channel or let the helper end it, and wait for the process to exit before they read its
 * journal as the record of what happened. Settings go through the shared temporary root.
 */
#include "fakes/programs/install_helper/fake_install_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/base/install_helper_messages.h"
#include "testing/fake_install_helper.h"
#include "testing/temp_root.h"
#include "util/communication_bridge.h"
#include "util/string_utils.h"

namespace {

namespace ihm = InstallHelperMessage;
using namespace std::chrono_literals;
using Packet = CommunicationBridge::CBPacket;

TEST(FakeInstallHelperTest, MisbehaviourItems) {
  fake_install_helper::Misbehaviour m;
  ASSERT_TRUE(fake_install_helper::ParseMisbehaviour(
      "no_sync,sync_msg_id=SYNK,resp_msg_id=,eStatus=False,signStatus=0,no_eStatus,no_signStatus",
      &m));
  EXPECT_TRUE(m.noSync);
  EXPECT_EQ(m.syncMsgId, "SYNK");
  EXPECT_EQ(m.respMsgId, "");
  EXPECT_EQ(m.eStatus, "False");
  EXPECT_EQ(m.signStatus, "0");
  EXPECT_TRUE(m.noEStatus && m.noSignStatus);

  // The same object is parsed into again, so an empty text must also put back the defaults: noSync
  // false, "SYNC" as the id, no eStatus.
  ASSERT_TRUE(fake_install_helper::ParseMisbehaviour("", &m));
  EXPECT_FALSE(m.noSync);
  EXPECT_EQ(m.syncMsgId, "SYNC");
  EXPECT_EQ(m.eStatus, std::nullopt);

  // A flag takes no value and a valued item needs its "=", though the value may be empty, as
  // resp_msg_id= shows above.
  for (const char* bad : {"nosync", "no_sync=1", "eStatus", "sync_msg_id"}) {
    EXPECT_FALSE(fake_install_helper::ParseMisbehaviour(bad, &m)) << bad;
  }
}

// The installer's side, driven by hand: context 1 of a channel.
class FakeInstallHelperIntegration : public ::testing::Test {
 protected:
  // The settings must be in root_ before helper_ is built on it, which the declaration order of
  // the two members ensures.
  FakeInstallHelperIntegration()
      : root_({{"pipe_open_interval_ms", "10"}, {"fake.install_helper.time_limit_ms", "20000"}}),
        helper_(root_) {}

  static std::string NewName() {
    std::string guid;
    StringUtils::utilGenerateUUID(guid);
    return guid;
  }
  // Polls every millisecond while readPacket returns 1, for up to 10 seconds. The last result is
  // returned: 0 with a packet read, still 1 when the time ran out.
  static int Next(CommunicationBridge& bridge, Packet& packet) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int rc;
    while ((rc = bridge.readPacket(packet)) == 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return rc;
  }
  static void Send(CommunicationBridge& bridge, const std::string& text) {
    Packet p;
    p.type = ihm::kPacketType;
    p.data = text;
    // The size counts the terminating NUL as well, so a text of 3 characters is sent with size 4.
    p.size = static_cast<uint32_t>(text.size() + 1);
    ASSERT_EQ(bridge.writePacket(p), 0);
  }
  // Opens `name` and expects SYNC.
  static void Open(CommunicationBridge& bridge, const std::string& name) {
    // A failed ASSERT leaves this function but not the calling test, which goes on with an
    // unopened bridge.
    ASSERT_EQ(bridge.initCommBridge(1, name, true, 10000), 0);
    Packet p;
    ASSERT_EQ(Next(bridge, p), 0);
    EXPECT_TRUE(ihm::decodeSync(p.data)) << p.data;
  }
  // Sends AUTH; the AUTH_RESP read.
  static ihm::AuthResp Authenticate(CommunicationBridge& bridge,
                                    const std::string& token = CurrentToken()) {
    ihm::AuthResp resp;
    Send(bridge, ihm::encodeAuth(token, getpid()));
    Packet p;
    EXPECT_EQ(Next(bridge, p), 0);
    EXPECT_TRUE(ihm::decodeAuthResp(p.data, &resp)) << p.data;
    return resp;
  }
  static std::string CurrentToken() {
    return ihm::makeAuthToken(std::chrono::system_clock::now());
  }
  testing_support::TempRoot root_;
  testing_support::FakeInstallHelper helper_;
};

TEST_F(FakeInstallHelperIntegration, AnswersAuthThenEndsWhenThePeerGoes) {
  const std::string name = NewName();
  pid_t pid = helper_.Start(name);
  ASSERT_GT(pid, 0);
  CommunicationBridge bridge;
  // Kept in a variable so that the journal can be searched for this very token at the end.
  const std::string token = CurrentToken();
  Open(bridge, name);
  ihm::AuthResp resp = Authenticate(bridge, token);
  // The expected eStatus follows the effective user of the test process, so the test holds both as
  // root and as an ordinary user.
  EXPECT_EQ(resp.eStatus, geteuid() == 0 ? "true" : "false");
  EXPECT_EQ(resp.signStatus, "true");
  // Closing this side is what ends the helper: it journals peer_gone and exits with 0.
  bridge.closeBridge();

  EXPECT_EQ(helper_.WaitForExit(pid, 10s), 0);
  EXPECT_EQ(helper_.Events(), (std::vector<std::string>{"open", "sent SYNC", "received AUTH",
                                                "sent AUTH_RESP", "peer_gone"}));
  auto auth = helper_.Journal("received")[0];
  EXPECT_EQ(auth["authPid"], std::to_string(getpid()));
  EXPECT_EQ(auth["tokenAccepted"], true);
  EXPECT_EQ(helper_.JournalText().find(token), std::string::npos);
}

TEST_F(FakeInstallHelperIntegration, MovesToTheNewNameOnlyAfterAnAcceptedAuth) {
  const std::string first = NewName(), second = NewName();
  pid_t pid = helper_.Start(first);
  ASSERT_GT(pid, 0);
  {
    CommunicationBridge bridge;
    Open(bridge, first);
    Send(bridge, ihm::encodeReinit(second));  // not yet authenticated
    Authenticate(bridge);
    // The same request as before, now after an accepted AUTH. The early one was refused without
    // ending the channel, or the AUTH in between would get no answer.
    Send(bridge, ihm::encodeReinit(second));
    bridge.closeBridge();
  }
  CommunicationBridge moved;
  Open(moved, second);
  EXPECT_TRUE(ihm::authRespAccepted(Authenticate(moved)));
  moved.closeBridge();
  EXPECT_EQ(helper_.WaitForExit(pid, 10s), 0);

  auto refused = helper_.Journal("refused");
  // One refusal for two REINIT messages shows that the second was accepted.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["reason"], "not authenticated");
  auto opens = helper_.Journal("open");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0]["pipeName"], first);
  EXPECT_EQ(opens[1]["pipeName"], second);
  EXPECT_EQ(helper_.Journal("peer_gone").back()["pipeName"], second);
}

TEST_F(FakeInstallHelperIntegration, AStaleTokenClosesTheChannel) {
  const std::string name = NewName();
  pid_t pid = helper_.Start(name);
  CommunicationBridge bridge;
  Open(bridge, name);
  // The token is made for a time three minutes ago, while the pid is the right one, so the token
  // alone causes the refusal.
  Send(bridge, ihm::encodeAuth(
                   ihm::makeAuthToken(std::chrono::system_clock::now() - std::chrono::minutes(3)),
                   getpid()));
  // No answer: the channel ends.
  Packet p;
  // The first packet after the AUTH is the terminate packet, so no AUTH_RESP came before it. The
  // helper still exits with 0.
  ASSERT_EQ(Next(bridge, p), 0);
  EXPECT_EQ(p.type, CB_PktID_Terminate);
  EXPECT_EQ(helper_.WaitForExit(pid, 10s), 0);
  EXPECT_EQ(helper_.Journal("received")[0]["tokenAccepted"], false);
  EXPECT_EQ(helper_.Journal("refused")[0]["reason"], "token");
}

TEST_F(FakeInstallHelperIntegration, EndsOnItsTimeLimit) {
  root_.Set("fake.install_helper.time_limit_ms", "300");
  // Nobody opens the other side.
  pid_t alone = helper_.Start(NewName());
  EXPECT_EQ(helper_.WaitForExit(alone, 10s), 3);

  // A peer that opens the channel and then says nothing.
  root_.Set("fake.install_helper.time_limit_ms", "1500");
  // Without SYNC the helper sends nothing at all, which the empty "sent" journal at the end
  // confirms for both runs.
  root_.Set("fake.install_helper.misbehave", "no_sync");
  const std::string name = NewName();
  pid_t idle = helper_.Start(name);
  CommunicationBridge bridge;
  ASSERT_EQ(bridge.initCommBridge(1, name, true, 10000), 0);
  EXPECT_EQ(helper_.WaitForExit(idle, 10s), 3);

  std::vector<pid_t> ended;
  for (const auto& e : helper_.Journal("time_limit")) ended.push_back(e["pid"].get<pid_t>());
  // The order is fixed because the first helper's exit is awaited before the second one starts.
  EXPECT_EQ(ended, (std::vector<pid_t>{alone, idle}));
  EXPECT_TRUE(helper_.Journal("sent").empty());
}

TEST_F(FakeInstallHelperIntegration, RefusesToStartWithoutANameOrWithAnUnknownMisbehaviour) {
  // Exit status 2 stands for bad arguments, as against 3 for the time limit and 0 for a normal
  // end.
  EXPECT_EQ(helper_.WaitForExit(helper_.Start(""), 10s), 2);
  root_.Set("fake.install_helper.misbehave", "explode");
  EXPECT_EQ(helper_.WaitForExit(helper_.Start(NewName()), 10s), 2);
  EXPECT_EQ(helper_.Journal("bad_arguments").size(), 2u);
}

}  // namespace
