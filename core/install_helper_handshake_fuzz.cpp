// What the install helper sends during the handshake, as bytes on the pipe
// (frames back to back, cut as the channel's reader cuts them): the
// interface reads each message in order and checks it as SYNC and as
// AUTH_RESP. A SYNC passes exactly when its msgId is "SYNC"; an AUTH_RESP
// exactly when it carries both statuses and neither is "false", and a
// status "false" is said in the log only for such a response; once the
// messages are read, no more is read and the out text stays as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/application_context.h"
#include "core/base/install_helper_messages.h"
#include "core/install_helper_interface_probe.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"
#include "util/communication_bridge.h"

namespace {

namespace ihm = InstallHelperMessage;

struct World {
  testing_support::TempRoot root;
  testing_support::RecordingLogger* log = new testing_support::RecordingLogger;

  World() {
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    ApplicationContext* context = ApplicationContext::getInstance();
    delete context->logger;
    context->logger = log;
  }
};

World* world() {
  static World* made = [] {
    auto* w = new World;
    std::atexit([] { ApplicationContext::destroy(); });
    return w;
  }();
  return made;
}

size_t Said(const std::string& line) {
  std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
  size_t n = 0;
  for (const std::string& message : world()->log->Messages()) n += message == line;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World* w = world();
  {
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    w->log->lines.clear();
  }
  const char* bytes = reinterpret_cast<const char*>(data);
  std::vector<std::string> sent;
  InstallHelperInterface helper;
  InstallHelperInterfaceProbe probe(helper);
  CommunicationBridge::CBPacket packet;
  size_t at = 0, used = 0;
  while (CommunicationBridge::decodeFrame(bytes + at, size - at, packet, used)) {
    probe.arrive(packet);
    sent.push_back(packet.data);
    at += used;
  }

  size_t notElevated = 0, notGenuine = 0;
  for (const std::string& expected : sent) {
    std::string text;
    if (!probe.readMessage(&text, 10) || text != expected) std::abort();

    const bool isSync = ihm::messageId(text) == std::optional<std::string>(ihm::kSync);
    if (probe.validateSync(text) != isSync) std::abort();

    ihm::AuthResp resp;
    const bool complete = ihm::decodeAuthResp(text, &resp) && resp.eStatus && resp.signStatus;
    const bool accepted = complete && *resp.eStatus != "false" && *resp.signStatus != "false";
    if (probe.validateAuthResp(text) != accepted) std::abort();
    notElevated += complete && *resp.eStatus == "false";
    notGenuine += complete && *resp.signStatus == "false";
  }
  if (Said("Install Helper is not elevated") != notElevated ||
      Said("Install Helper is not genuine") != notGenuine)
    std::abort();

  std::string text = "untouched";
  if (probe.readMessage(&text, 10) || text != "untouched" || probe.channelOpen() || helper.isConnected())
    std::abort();
  return 0;
}
