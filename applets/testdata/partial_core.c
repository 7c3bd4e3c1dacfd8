/* A Core library that lacks one of its three exports (the one named by
 * WITHOUT_INITIALIZE, WITHOUT_PROCESS_MESSAGE or WITHOUT_FINALIZE), for the
 * host's tests; the fake Core always has all three. */
#include "applets/sdk/core_interface.h"

#define EXPORT __attribute__((visibility("default")))

#ifndef WITHOUT_INITIALIZE
EXPORT int initialize(const char* applicationXml, ContainerCallbacks* callbacks) {
  (void)applicationXml;
  (void)callbacks;
  return CORE_STATUS_SUCCESS;
}
#endif

#ifndef WITHOUT_PROCESS_MESSAGE
/* A static reply: no free function. */
EXPORT char* processMessage(const CoreMessage* message, FreeFn* freeReply) {
  static char reply[] = "partial core";
  (void)message;
  *freeReply = 0;
  return reply;
}
#endif

#ifndef WITHOUT_FINALIZE
EXPORT int finalize(const char* reserved) {
  (void)reserved;
  return CORE_STATUS_SUCCESS;
}
#endif
