// A packet as the gateway's reader takes it from the channel, types 0 to 9
// (the first byte), in the child or the UI process (the second), with any
// payload (the rest), through the real dispatch against a context, a
// workflow and a recording mediator. Only a termination ends the loop, a
// page message reaches the mediator exactly once, and no line of the
// program's log carries the proxy password. (The utility library's own
// lines, which the program does not route to its log, are not looked at:
// the XML reader's parse errors quote bytes of a malformed text.)
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/gateway_messages.h"
#include "core/message_gateway_probe.h"
#include "core/workflow_test_support.h"
#include "services/tlm_wrapper.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"

namespace {

struct World {
  testing_support::TempRoot root{{"console_user", "nobody"}, {"proxy", "direct"}, {"tlm.host.default", "127.0.0.1:1"}};
  ApplicationContext* context = ApplicationContext::getInstance();
  testing_support::RecordingLogger* log = new testing_support::RecordingLogger;
  core_test::RecordingMediator mediator;
  WorkflowManager workflow;
  MessageGateway gateway;

  World() {
    {
      std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
      delete context->logger;
      context->logger = log;
    }
    context->viewMediator = &mediator;
    context->workflowManager = &workflow;
    context->isAdmin = true;
  }
};

World* world() {
  static World* made = [] {
    auto* w = new World;
    // The analytics wrapper goes before the context, as in the teardown.
    std::atexit([] {
      TLMWrapper::releaseInstance();
      ApplicationContext::getInstance()->viewMediator = nullptr;
      ApplicationContext::getInstance()->workflowManager = nullptr;
      ApplicationContext::destroy();
    });
    return w;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  World* w = world();
  const uint32_t type = data[0] % 10;
  const std::string payload(reinterpret_cast<const char*>(data) + 2, size - 2);
  w->context->isChild = (data[1] & 1) != 0;
  w->mediator.clear();
  {
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    w->log->lines.clear();
  }

  const bool goesOn = MessageGatewayProbe(w->gateway).dispatch(type, payload);

  if (goesOn != (type != 4 && type != 5)) std::abort();
  const size_t pageCalls = w->mediator.fromView().size() + w->mediator.messages().size();
  if (pageCalls != (type == 2 || type == 3 ? 1u : 0u)) std::abort();
  if (type == 7) {
    if (w->mediator.proxyPairs().size() != 1) std::abort();
    // The password as taken, and as it stands in a payload that may not parse.
    GatewayProxyData proxy;
    decodeGatewayProxyData(payload, &proxy);
    std::string raw;
    if (size_t at = payload.find("<password>"); at != std::string::npos) {
      raw = payload.substr(at + 10, payload.find('<', at + 10) - (at + 10));
    }
    for (const std::string& secret : {proxy.password, raw}) {
      if (secret.size() < 6) continue;
      for (const std::string& line : w->log->Messages()) {
        if (line.find(secret) != std::string::npos) std::abort();
      }
    }
  }
  return 0;
}
