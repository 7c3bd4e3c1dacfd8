// The exports of Core.dylib; every other symbol of the library is hidden.
#include "applets/sdk/core_interface.h"
#include "fakes/libs/core/fake_core.h"

#define CORE_EXPORT extern "C" __attribute__((visibility("default")))

CORE_EXPORT int initialize(const char* applicationXml, ContainerCallbacks* callbacks) {
  return fake_core::Initialize(applicationXml, callbacks);
}

CORE_EXPORT char* processMessage(const CoreMessage* message, FreeFn* freeReply) {
  return fake_core::ProcessMessage(message, freeReply);
}

CORE_EXPORT int finalize(const char* reserved) { return fake_core::Finalize(reserved); }
