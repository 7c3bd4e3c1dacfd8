// The message gateway: joins the UI process that the user started and its
// elevated child over one named-pipe channel (util/communication_bridge.h,
// "/tmp/<pipeName>_OUT" written by the UI process, "_IN" by the child).
// Each process has one, owned by the application context.
//
// Set-up by role (InitMessageGateway), from the context's two flags:
//   admin  child   what happens                                     result
//   no     yes     "Not admin and child process. Error case."       false
//   yes    no      "nev-security-prompt-skipped"; no channel, no    true
//                  reader, every send does nothing and gives 0
//   no     no      "nev-security-prompt", the elevated child is     true when the
//                  started (launchElevatedChild); "nev-security-    reader started
//                  prompt-no" and false when that fails, else
//                  "nev-security-prompt-yes" and the reader starts
//   yes    yes     the reader starts                                the same
//
// Packets (core/gateway_send.h names them; XML payloads in
// core/gateway_messages.h): each is {type, 0xFFFF, length + 1, text}.
//   1 init        UI -> child   the child takes the install helpers' pipe names
//                               into the context and the session id and user
//                               GUID into analytics; the UI process ignores it
//   2 msg         UI -> child   the mediator's processMessageFromView
//   3 msg         child -> UI   the mediator's sendMessageToView
//   4, 5          either        the pipes close, connected clears, the loop ends
//   6, 8          either        the workflow applies the peer's record / block
//   7 proxydata   UI -> child   the context's proxy pair and remember flag,
//                               then the mediator's and analytics' proxy pair
//   other                       "Unhandled IPC message: %d", the loop goes on
// No payload is ever logged: packet 7 carries the proxy password, and page
// messages may carry it in their data.
//
// The reader thread opens the channel, waiting for the peer up to the
// setting "gateway.channel_wait_ms" (60000), then takes one packet every
// 100 ms until the context's quit flag is set, a termination arrives or a
// read fails, and dispatches it on its own thread. Any thread may send; the
// channel's write lock orders the writes. A send waits for the channel at
// most ten times 100 ms.
//
// Threads: `connected` is atomic. shutDown (the context's teardown, after
// its quit flag is set; the destructor too) refuses new sends, joins the
// reader, waits for the sends under way and closes the pipes. The context
// deletes the gateway before the workflow manager, whose threads and the
// child's mediator may be about to send: the program's registration
// (core/message_gateway_factory.h) therefore shuts it down there and frees
// it only once the next gateway is retired, or at exit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/gateway_send.h"
#include "util/communication_bridge.h"
#include "util/thread.h"

class CommandLineParser;

class MessageGateway : public IGatewaySend {
 public:
  static constexpr const char* kChannelWaitSetting = "gateway.channel_wait_ms";
  static constexpr int64_t kChannelWaitMs = 60000;
  static constexpr uint32_t kPacketId = 0xFFFF;
  // sendPacket's result while the channel has not connected.
  static constexpr int kNotConnected = -4;

  // Not connected, a fresh upper-case GUID as the channel's name.
  MessageGateway();
  ~MessageGateway() override;
  MessageGateway(const MessageGateway&) = delete;
  MessageGateway& operator=(const MessageGateway&) = delete;

  // Options "pipename" (the channel's name in the child) and "pid", then
  // the role table above. Called once, on the main thread at start-up.
  bool InitMessageGateway(const CommandLineParser& commandLine);
  // Joins the reader when one was started; true.
  bool waitForReader();
  // Ends the gateway's work (above); a second call does nothing. Every send
  // afterwards gives kNotConnected.
  void shutDown();

  bool isConnected() const override;
  int sendPacket(int type, const std::string& text) override;
  void sendInitPacket() override;
  void sendViewMessage(const std::string& message, const std::string& data, bool fromView) override;
  // Packet 7 from the context's proxy pair and remember flag.
  void sendProxyData() override;

  // Starts the elevated child with "--pipename=<pipeName>": authorization,
  // the helper's blessing and its start of the program, else the fallback
  // through the platform's privileged launch. True when it was started (the
  // channel shows whether it came up).
  bool launchElevatedChild();

  const std::string& getPipeName() const { return pipeName; }

 private:
  friend class MessageGatewayProbe;  // tests

  static uint32_t gatewayReaderThread(void* gateway);
  void readPackets();
  bool startReader();
  // False ends the reader loop.
  bool dispatchPacket(const CommunicationBridge::CBPacket& packet);
  void applyInitPacket(const std::string& payload);
  void deliverViewMessage(const std::string& payload, bool fromView);
  void applyProxyData(const std::string& payload);

  // Fields, in the order of the gateway's record.
  std::atomic<bool> connected{false};
  std::string pipeName;  // written by InitMessageGateway before the reader starts
  int32_t parentPid = 0;
  std::atomic<bool> parentValid{true};
  CommunicationBridge bridge;
  Thread reader;

  // Sends under way, and whether the gateway still takes them.
  std::mutex sendsLock;
  std::condition_variable sendsDone;
  int sendsUnderWay = 0;  // under sendsLock
  bool closing = false;   // under sendsLock
};
