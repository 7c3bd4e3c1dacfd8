// The UI-state record and the progress block between the two processes.
#include <gtest/gtest.h>

#include <cstring>

#include "core/workflow_test_support.h"
#include "util/string_utils.h"

namespace {

using core_test::WorkflowWorld;

// Each test drives the real workflow manager against a recording gateway. A sync compares the
// current record with a shadow of what the peer last had, so the tests judge it by the packets
// counted and by the shadow read through the probe.
class WorkflowSyncTest : public ::testing::Test {
 protected:
  // With both flags false this is the UI process without administrator rights, the role in which a
  // sync does send to a peer.
  WorkflowSyncTest() { world.setRole(false, false); }

  WorkflowManager& wf() { return *world.workflow; }
  // Counts attempts, not deliveries: the gateway records a packet before it returns its result, so
  // a failed send is included.
  size_t sent() const { return world.gateway.packets(CB_PktID_UIState).size(); }

  WorkflowWorld world;
};

TEST_F(WorkflowSyncTest, FirstSyncSendsTheFreshRecordAndASecondSendsNothing) {
  wf().syncUiStateToPeer();
  wf().syncUiStateToPeer();
  auto packets = world.gateway.packets(CB_PktID_UIState);
  ASSERT_EQ(packets.size(), 1u);
  // The 172 characters, one of them padding, encode 128 bytes. The group "AAEA" covers bytes 15 to
  // 17 and decodes to 0, 1, 0, so a fresh record is all zero except byte 16, which is 1. That byte
  // already differs from the zeroed shadow, hence the first send.
  EXPECT_EQ(packets[0].text, std::string(20, 'A') + "AAEA" + std::string(144, 'A') + "AAA=");
}

TEST_F(WorkflowSyncTest, ProgressAloneSendsNothingWhileAByteAfterTheTextsNulDoes) {
  wf().syncUiStateToPeer();
  wf().updateUiState([](WorkflowUIState& r) { r.overallProgress = 40.0f; });
  wf().syncUiStateToPeer();
  // Progress does not count as a difference by itself; it travels along with the next record that
  // is sent for another reason, as the 40 below shows.
  EXPECT_EQ(sent(), 1u);

  // Index 60 lies beyond the end of the empty text, so this passes only if the whole field is
  // compared and not just the string up to its NUL.
  wf().updateUiState([](WorkflowUIState& r) { r.errorText[60] = 'z'; });
  wf().syncUiStateToPeer();
  ASSERT_EQ(sent(), 2u);
  EXPECT_EQ(world.gateway.records().back().errorText[60], 'z');
  EXPECT_EQ(world.gateway.records().back().overallProgress, 40.0f);
}

TEST_F(WorkflowSyncTest, AChangeMadeBeforeTheGatewayConnectsReachesThePeerAfterwards) {
  world.gateway.setConnected(false);
  wf().setState(WFState_DownloadApplicationsXml);
  wf().syncUiStateToPeer();
  EXPECT_EQ(sent(), 0u) << "nothing is tried while not connected";

  world.gateway.setConnected(true);
  wf().syncUiStateToPeer();
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(world.gateway.records()[0].state, WFState_DownloadApplicationsXml);
}

TEST_F(WorkflowSyncTest, AFailedSendIsTriedAgainAtTheNextSync) {
  world.gateway.setSendResult(-4);
  wf().setState(WFState_ConnectInstallHelper);
  wf().syncUiStateToPeer();
  EXPECT_EQ(WorkflowManagerProbe(wf()).shadow().state, 0) << "the shadow keeps what the peer has";

  world.gateway.setSendResult(0);
  wf().syncUiStateToPeer();
  wf().syncUiStateToPeer();
  auto records = world.gateway.records();
  // One failed attempt and one retry; the third sync adds nothing because the successful retry
  // brought the shadow up to date.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].state, WFState_ConnectInstallHelper);
}

TEST_F(WorkflowSyncTest, WithoutAGatewayNothingIsSentAndTheChangeWaits) {
  wf().setGateway(nullptr);
  wf().syncUiStateToPeer();
  wf().setGateway(&world.gateway);
  wf().syncUiStateToPeer();
  // Had the sync without a gateway updated the shadow, this one would find no difference and send
  // nothing.
  EXPECT_EQ(sent(), 1u);
}

TEST_F(WorkflowSyncTest, TheAdministratorUIProcessHasNoPeerAndCountsEverySyncAsSent) {
  world.setRole(true, false);
  wf().setState(WFState_DownloadApplicationsXml);
  wf().syncUiStateToPeer();
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(WorkflowManagerProbe(wf()).shadow().state, WFState_DownloadApplicationsXml);
}

TEST_F(WorkflowSyncTest, APeerRecordReplacesRecordAndShadowSoItIsNotSentBack) {
  WorkflowUIState peer;
  // Clears padding as well as fields, since the memcmp below compares every byte.
  std::memset(&peer, 0, sizeof(peer));
  peer.state = WFState_ConnectInstallHelper;
  peer.uiAction = UIAction_AlertPending;
  peer.screen = WorkflowScreen_Main;
  peer.overallProgress = 100.0f;
  storeWorkflowErrorText(peer, "P48");
  EXPECT_TRUE(wf().applyPeerUiState(encodeWorkflowUIState(peer)));

  WorkflowUIState now = wf().uiStateSnapshot();
  EXPECT_EQ(std::memcmp(&now, &peer, sizeof(peer)), 0);
  EXPECT_EQ(WorkflowManagerProbe(wf()).shadow().overallProgress, 100.0f);
  wf().syncUiStateToPeer();
  EXPECT_EQ(sent(), 0u);
}

TEST_F(WorkflowSyncTest, PeerRecordsOfAnotherLengthOrNotBase64AreDropped) {
  wf().setState(WFState_WaitWelcome);
  std::string shortRecord;
  std::string bytes(96, '\x05');
  StringUtils::utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(bytes.data()), 96,
                                      shortRecord);
  for (const std::string& text : {shortRecord, std::string("not base64 at all!"), std::string()}) {
    // The result is true even for a dropped text, so only the unchanged record and shadow show
    // that it was rejected.
    EXPECT_TRUE(wf().applyPeerUiState(text));
    EXPECT_EQ(wf().getState(), WFState_WaitWelcome) << text;
    EXPECT_EQ(WorkflowManagerProbe(wf()).shadow().state, 0) << text;
  }
}

TEST_F(WorkflowSyncTest, APeerErrorTextThatFillsItsFieldIsCutInRecordAndShadowAlike) {
  std::string bytes(128, '\0');
  // The error text starts at byte 17 and holds 100 bytes. Filling all of them leaves no NUL, so
  // the last byte is given up and 99 characters remain.
  bytes.replace(17, 100, std::string(100, 'E'));
  std::string text;
  StringUtils::utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(bytes.data()), 128, text);
  wf().applyPeerUiState(text);
  EXPECT_EQ(workflowErrorText(wf().uiStateSnapshot()), std::string(99, 'E'));
  wf().syncUiStateToPeer();
  EXPECT_EQ(sent(), 0u) << "record and shadow agree, so nothing goes back";
}

TEST_F(WorkflowSyncTest, ProgressBlockTravelsOnlyWhenItChanged) {
  wf().updateProgress([](WorkflowProgress& p) { p = {2, 4, 30}; });
  wf().syncProgressToPeer();
  wf().syncProgressToPeer();
  auto packets = world.gateway.packets(CB_PktID_Progress);
  ASSERT_EQ(packets.size(), 1u);
  WorkflowProgress out{};
  ASSERT_TRUE(decodeWorkflowProgress(packets[0].text, &out));
  EXPECT_EQ(out.progress, 30);
  EXPECT_EQ(world.gateway.packets(CB_PktID_UIState).size(), 0u);

  wf().applyPeerProgress(encodeWorkflowProgress({1, 1, 60}));
  EXPECT_EQ(wf().progressSnapshot().progress, 60);
  wf().syncProgressToPeer();
  // The peer's 60 went into the progress shadow too; otherwise this sync would echo it back as a
  // second packet.
  EXPECT_EQ(world.gateway.packets(CB_PktID_Progress).size(), 1u);
  // Valid base64, but it decodes to only three bytes, too short for a block, so the 60 stays.
  wf().applyPeerProgress("AAAA");
  EXPECT_EQ(wf().progressSnapshot().progress, 60);
}

}  // namespace
