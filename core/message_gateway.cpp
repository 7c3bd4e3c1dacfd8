/*
 * Carries typed text packets between two processes over one named channel, with a single reader
 * thread and any number of sending threads. Set-up picks the role, starts the peer if needed and
 * then the reader, which opens the channel, sets the connected flag, sends the init packet and
 * dispatches what arrives. Senders wait briefly for that flag and are counted under a lock, so
 * that teardown can refuse new ones, join the reader, let the counted ones finish and only then
 * close the pipes. Incoming packets end in the application context, the mediator, the workflow or
 * analytics, on the reader's thread.
 */
#include "core/message_gateway.h"

#include <unistd.h>

#include <climits>
#include <vector>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/base/helper_tool_messages.h"
#include "core/gateway_messages.h"
#include "core/helper_tool_communicator.h"
#include "core/view_mediator_base.h"
#include "core/workflow_manager.h"
#include "platform/elevation.h"
#include "platform/settings.h"
#include "services/tlm_wrapper.h"
#include "services/uma_user_profile.h"
#include "util/command_line_parser.h"
#include "util/logger.h"
#include "util/string_utils.h"

namespace {

constexpr const char* kModule = "MessageGateway";
constexpr const char* kLaunchModule = "MessageGatewayMac";
constexpr const char* kChannelTag = "IPCCommunications";
constexpr const char* kSetUpTag = "InitMessageGateway";
// The pause of both the reader's loop and a waiting send: 100,000 microseconds, so kSendWaits of
// 10 lets a send wait about one second.
constexpr useconds_t kCycleMicroseconds = 100000;
constexpr int kSendWaits = 10;
// Pipe contexts: the UI process writes <name>_OUT, the child <name>_IN.
constexpr int kUiPipeContext = 1;
constexpr int kChildPipeContext = 3;

ApplicationContext* context() { return ApplicationContext::getInstance(); }

void sendServiceEvent(const char* name) { TLMWrapper::getInstance()->sendServiceEvent(name); }

// Brings the 64-bit setting into unsigned range before the cast, which would otherwise wrap: -5
// gives 0, and 5000000000 gives UINT_MAX instead of a much shorter wait.
unsigned channelWaitMs() {
  int64_t ms = platform::Settings::Get().Int(MessageGateway::kChannelWaitSetting, MessageGateway::kChannelWaitMs);
  if (ms < 0) return 0;
  return ms > UINT_MAX ? UINT_MAX : static_cast<unsigned>(ms);
}

// The running program: the main bundle's executable.
std::string ownExecutablePath() {
  // readlink writes no terminating zero, so the string is built from the returned length. A failed
  // call gives an empty path.
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), PATH_MAX);
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

// True says only that the platform accepted the launch with status 0. Whether the child came up
// shows later, when the reader opens the channel.
bool elevateAndLaunchProcessFallback(const std::string& path, const std::vector<std::string>& arguments) {
  bootstrapperLog(tesk::kLogInfo, kLaunchModule, "", "In elevateAndLaunchProcessFallback now");
  int status = platform::CurrentElevation().LaunchFallback(path, arguments);
  if (status == 0) {
    bootstrapperLog(tesk::kLogInfo, kLaunchModule, "", "AuthorizationExecuteWithPrivileges succeeded.");
    return true;
  }
  bootstrapperLog(tesk::kLogError, kLaunchModule, "", "AuthorizationExecuteWithPrivileges failed with status: %d",
                  status);
  return false;
}

}  // namespace

MessageGateway::MessageGateway() { StringUtils::utilGenerateUUID(pipeName); }

MessageGateway::~MessageGateway() { shutDown(); }

// The order matters: refuse new sends, join the reader, wait for counted sends, close the pipes.
// Closing earlier could pull a pipe from under a write still in progress.
void MessageGateway::shutDown() {
  {
    // Held only for the flag. The reader may itself be inside sendPacket and need this lock, so
    // joining it with the lock held would deadlock.
    std::lock_guard<std::mutex> lock(sendsLock);
    if (closing) return;
    closing = true;
  }
  bootstrapperLog(tesk::kLogDebug, kModule, kChannelTag, "Waiting for IPC channel to terminate.");
  // The handle is 0 when no reader was started, as in the admin process that is not a child.
  if (reader.GetHandle() != 0) reader.Stop();
  {
    // The workflow and install threads may still be in a send.
    std::unique_lock<std::mutex> lock(sendsLock);
    sendsDone.wait(lock, [this] { return sendsUnderWay == 0; });
  }
  // A termination packet has already closed the pipes and cleared the flag, so this close is then
  // skipped.
  if (connected.load()) bridge.closeAllPipes();
  connected = false;
}

bool MessageGateway::InitMessageGateway(const CommandLineParser& commandLine) {
  std::string value;
  // Without the option the constructor's GUID stays. That is the UI process's case, and
  // launchElevatedChild hands the same GUID to the child, so both ends open one channel.
  if (commandLine.getArgumentValue("pipename", value)) pipeName = value;
  if (commandLine.getArgumentValue("pid", value)) {
    parentPid = static_cast<int32_t>(StringUtils::utilStringToInt64(value));
  }

  ApplicationContext* ctx = context();
  if (!ctx->isAdmin && ctx->isChild) {
    bootstrapperLog(tesk::kLogError, kModule, kSetUpTag, "Not admin and child process. Error case.");
    return false;
  }
  if (ctx->isAdmin && !ctx->isChild) {
    sendServiceEvent("nev-security-prompt-skipped");
    bootstrapperLog(tesk::kLogInfo, kModule, kSetUpTag, "Admin and not child process. No need for IPC");
    return true;
  }
  if (!ctx->isAdmin) {
    sendServiceEvent("nev-security-prompt");
    // The child is launched before the reader starts, because the reader's wait for the peer
    // begins at once and would otherwise run down while the user is still at the authorization
    // prompt.
    if (!launchElevatedChild()) {
      sendServiceEvent("nev-security-prompt-no");
      return false;
    }
    sendServiceEvent("nev-security-prompt-yes");
    return startReader();
  }
  bootstrapperLog(tesk::kLogTrace, kModule, kSetUpTag, "Validating parent process");
  parentValid = true;
  return startReader();
}

bool MessageGateway::startReader() {
  if (!reader.Create(&MessageGateway::gatewayReaderThread, this) || reader.GetHandle() == 0) {
    bootstrapperLog(tesk::kLogError, kModule, kSetUpTag, "Failed to start the worker Thread");
    bootstrapperLog(tesk::kLogError, kModule, kSetUpTag, "Failed to start listening to IPC Packets.");
    return false;
  }
  return true;
}

// Unlike shutDown, this neither refuses later sends nor closes the pipes itself; it returns when
// the reader's loop has ended.
bool MessageGateway::waitForReader() {
  bootstrapperLog(tesk::kLogDebug, kModule, kChannelTag, "Waiting for IPC channel to terminate.");
  if (reader.GetHandle() != 0) reader.Stop();
  return true;
}

// Static so that it fits the thread's plain function pointer; the gateway comes in as the argument
// and must outlive the thread, which shutDown ensures by joining.
uint32_t MessageGateway::gatewayReaderThread(void* gateway) {
  static_cast<MessageGateway*>(gateway)->readPackets();
  return 0;
}

void MessageGateway::readPackets() {
  connected = false;
  ApplicationContext* ctx = context();
  // Both processes pass the same pipe name; the context number alone tells the bridge which end
  // this one is.
  int opened = bridge.initCommBridge(ctx->isChild ? kChildPipeContext : kUiPipeContext, pipeName, true,
                                     channelWaitMs(), nullptr, nullptr);
  if (opened != 0) {
    bootstrapperLog(tesk::kLogError, kModule, kChannelTag, "Error initializing IPC");
    connected = false;
    return;
  }
  // Set before the init packet goes out: sendPacket waits for this flag, and on this thread nobody
  // else would set it, so the packet would be given up after a second.
  connected = true;
  if (!parentValid.load()) sendPacket(CB_PktID_InvalidParent, "InvalidParent");
  sendInitPacket();

  // The quit flag is looked at once per pass, so a pass under way, with its read, dispatch and
  // pause, finishes first.
  while (!ctx->quitRequested.load()) {
    CommunicationBridge::CBPacket packet;
    int read = bridge.readPacket(packet);
    if (read < 0) {
      bootstrapperLog(tesk::kLogError, kModule, kChannelTag, "Error reading packet : %d", read);
      break;
    }
    // Only a result of 0 holds a packet to dispatch. A positive one just leads to the next pass,
    // and a negative one has already left the loop.
    if (read == 0 && !dispatchPacket(packet)) break;
    // Follows each packet too, so a backlog drains at ten a second at most: 25 waiting packets
    // take about 2.5 seconds.
    usleep(kCycleMicroseconds);
  }
  if (bridge.closeBridge() == 0) {
    bootstrapperLog(tesk::kLogTrace, kModule, kChannelTag, "Successfully closed IPC channel");
  }
}

bool MessageGateway::isConnected() const { return connected.load(); }

// Returns the bridge's write result, kNotConnected when the channel is not up or the gateway is
// closing, or 0 in the process that needs no channel, so callers there see no error.
int MessageGateway::sendPacket(int type, const std::string& text) {
  ApplicationContext* ctx = context();
  if (ctx->isAdmin && !ctx->isChild) return 0;
  {
    // The check and the count share one hold of the lock. Were they apart, shutDown could see a
    // count of 0 in between and close the pipes before this send writes.
    std::lock_guard<std::mutex> lock(sendsLock);
    if (closing) return kNotConnected;
    ++sendsUnderWay;
  }
  int result = kNotConnected;
  for (int waits = 0; waits < kSendWaits && !connected.load(); ++waits) {
    {
      std::lock_guard<std::mutex> lock(sendsLock);
      // Leaves the wait early so that shutDown is not held up for the rest of the second. It
      // breaks instead of returning, because the count must still be taken down below.
      if (closing) break;
    }
    usleep(kCycleMicroseconds);
  }
  if (connected.load()) {
    CommunicationBridge::CBPacket packet;
    packet.type = static_cast<uint32_t>(type);
    packet.id = kPacketId;
    // One more than the text's length: "abc" is announced as 4.
    packet.size = static_cast<uint32_t>(text.size() + 1);
    packet.data = text;
    result = bridge.writePacket(packet);
  }
  {
    // Notified under the lock: once it is released the send touches nothing
    // of the gateway, so the one waiting in shutDown may free it.
    std::lock_guard<std::mutex> lock(sendsLock);
    --sendsUnderWay;
    sendsDone.notify_all();
  }
  return result;
}

void MessageGateway::sendInitPacket() {
  ApplicationContext* ctx = context();
  // readPackets calls this in both roles; in the child it does nothing, as the values travel from
  // the UI process.
  if (ctx->isChild) return;
  GatewayInit init;
  init.tempLocation = ApplicationContext::getTempExtractionDir();
  init.installHelperPipeName = ctx->installHelperPipeName;
  init.installHelper2PipeName = ctx->installHelper2PipeName;
  TLMWrapper::getSessionId(init.sessionId);
  // Without a user profile the GUID keeps its default and the packet is still sent.
  if (ctx->userProfile != nullptr) init.userGuid = ctx->userProfile->getUserId();
  std::string xml;
  if (!encodeGatewayInit(init, &xml)) {
    bootstrapperLog(tesk::kLogError, kModule, kChannelTag, "Failed to build the init packet.");
    return;
  }
  sendPacket(CB_PktID_Init, xml);
}

void MessageGateway::sendViewMessage(const std::string& message, const std::string& data, bool fromView) {
  bootstrapperLog(tesk::kLogInfo, kModule, kChannelTag, "Sending message to other viewMediator: '%s' fromView:%d",
                  message.c_str(), fromView ? 1 : 0);
  std::string xml;
  // A message that cannot be encoded is logged by name and dropped; the caller gets no result
  // either way.
  if (!encodeGatewayViewMessage({message, data}, &xml)) {
    bootstrapperLog(tesk::kLogError, kModule, kChannelTag,
                    "Failed to build the message for the other viewMediator: '%s'", message.c_str());
    return;
  }
  sendPacket(fromView ? CB_PktID_MessageFromView : CB_PktID_MessageToView, xml);
}

void MessageGateway::sendProxyData() {
  ApplicationContext* ctx = context();
  GatewayProxyData proxy;
  ctx->getProxyCredentials(proxy.userName, proxy.password);
  proxy.remember = ctx->getRememberProxyCredentials();
  std::string xml;
  if (!encodeGatewayProxyData(proxy, &xml)) {
    bootstrapperLog(tesk::kLogError, kModule, kChannelTag, "Failed to build the proxy data packet.");
    return;
  }
  sendPacket(CB_PktID_ProxyData, xml);
}

bool MessageGateway::dispatchPacket(const CommunicationBridge::CBPacket& packet) {
  ApplicationContext* ctx = context();
  switch (packet.type) {
    case CB_PktID_Init:
      applyInitPacket(packet.data);
      break;
    case CB_PktID_MessageFromView:
      deliverViewMessage(packet.data, true);
      break;
    case CB_PktID_MessageToView:
      deliverViewMessage(packet.data, false);
      break;
    case CB_PktID_Terminate:
    case CB_PktID_InvalidParent:
      // Clearing connected after the close makes later sends wait and then give kNotConnected. The
      // false return ends the reader's loop.
      bridge.closeAllPipes();
      bootstrapperLog(tesk::kLogInfo, kModule, kChannelTag, "Error CB_PktID_Terminate");
      connected = false;
      return false;
    case CB_PktID_UIState:
      // With no workflow manager the record is dropped and the loop goes on; the progress packet
      // is treated alike.
      if (ctx->workflowManager != nullptr) ctx->workflowManager->applyPeerUiState(packet.data);
      break;
    case CB_PktID_ProxyData:
      applyProxyData(packet.data);
      break;
    case CB_PktID_Progress:
      if (ctx->workflowManager != nullptr) ctx->workflowManager->applyPeerProgress(packet.data);
      break;
    default:
      bootstrapperLog(tesk::kLogInfo, kModule, kChannelTag, "Unhandled IPC message: %d",
                      static_cast<int>(packet.type));
      break;
  }
  return true;
}

void MessageGateway::applyInitPacket(const std::string& payload) {
  ApplicationContext* ctx = context();
  if (!ctx->isChild) return;
  // Written before the record that starts the child's steps, which read
  // them, arrives behind this packet.
  GatewayInit init;
  // Starts from the current names, so whatever the decoder leaves untouched is written back
  // unchanged.
  init.installHelperPipeName = ctx->installHelperPipeName;
  init.installHelper2PipeName = ctx->installHelper2PipeName;
  decodeGatewayInit(payload, &init);
  ctx->installHelperPipeName = init.installHelperPipeName;
  ctx->installHelper2PipeName = init.installHelper2PipeName;
  TLMWrapper::setSessionId(init.sessionId);
  TLMWrapper::getInstance()->setUserGuid(init.userGuid);
}

void MessageGateway::deliverViewMessage(const std::string& payload, bool fromView) {
  GatewayViewMessage message = decodeGatewayViewMessage(payload);
  bootstrapperLog(tesk::kLogInfo, kModule, kChannelTag, "Message received from other viewMediator: '%s' fromView:%d",
                  message.message.c_str(), fromView ? 1 : 0);
  ViewMediatorBase* view = context()->viewMediator;
  // Before a mediator exists, or after it is gone, the message is logged and dropped.
  if (view == nullptr) return;
  if (fromView) {
    view->processMessageFromView(message.message, message.data);
  } else {
    view->sendMessageToView(message.message, message.data);
  }
}

void MessageGateway::applyProxyData(const std::string& payload) {
  ApplicationContext* ctx = context();
  GatewayProxyData proxy;
  // Filled with the current pair first, so a field the decoder does not set keeps its value in the
  // context and goes on to the mediator and analytics as well.
  ctx->getProxyCredentials(proxy.userName, proxy.password);
  decodeGatewayProxyData(payload, &proxy);
  ctx->setProxyCredentials(proxy.userName, proxy.password);
  ctx->setRememberProxyCredentials(proxy.remember);
  if (ViewMediatorBase* view = ctx->viewMediator) view->setProxyCredentials(proxy.userName, proxy.password);
  TLMWrapper::getInstance()->setProxyCredentials(proxy.userName, proxy.password);
}

bool MessageGateway::launchElevatedChild() {
  HelperToolCommunicator::bringToFront();
  HelperToolCommunicator* helper = HelperToolCommunicator::getInstance();
  AuthorizationRef authorization;
  OSStatus status = helper->getAuthorizationRef(&authorization);
  // A cancelled or failed authorization ends the launch with false. The later failures, from the
  // blessing to the reply, go to the fallback instead.
  if (status == platform::kAuthorizationCanceled) {
    bootstrapperLog(tesk::kLogError, kLaunchModule, "", "Authorization cancelled by user");
    return false;
  }
  if (status != platform::kAuthorizationSuccess) {
    bootstrapperLog(tesk::kLogError, kLaunchModule, "", "Unable to create authorization (%d)", static_cast<int>(status));
    return false;
  }

  const std::vector<std::string> arguments = {"--pipename=" + pipeName};
  const std::string path = ownExecutablePath();
  if (!helper->blessHelper(&authorization)) {
    bootstrapperLog(tesk::kLogError, kLaunchModule, "", "Failed to bless helper tool.");
    return elevateAndLaunchProcessFallback(path, arguments);
  }
  std::string response;
  int launched = helper->launchProcessViaHelperTool(path, arguments, false, &response);
  if (launched != kHelperToolSucceeded) {
    bootstrapperLog(tesk::kLogError, kLaunchModule, "",
                    "Failure returned by launchElevatedProcessViaHelperTool. Status: %d", launched);
    return elevateAndLaunchProcessFallback(path, arguments);
  }
  HelperToolReply reply;
  // The helper call can succeed and still bring back a reply that does not decode or lacks a
  // result; the test of reply.result also guards the dereference below.
  if (!decodeHelperToolReply(response, &reply) || !reply.result) {
    bootstrapperLog(tesk::kLogError, kLaunchModule, "", "Failed to initialize the XML returned by PXHelperTool.");
    return elevateAndLaunchProcessFallback(path, arguments);
  }
  // The result is compared without regard to case, so "Success" passes. The return code must be
  // present, but its value is only logged; "success" without one goes to the fallback.
  if (StringUtils::ToLower(*reply.result) == "success" && reply.retCode) {
    bootstrapperLog(tesk::kLogInfo, kLaunchModule, "", "Launch process was successful with retCode %s",
                    reply.retCode->c_str());
    return true;
  }
  bootstrapperLog(tesk::kLogError, kLaunchModule, "", "Invalid XML returned from PXHelperTool.");
  return elevateAndLaunchProcessFallback(path, arguments);
}
