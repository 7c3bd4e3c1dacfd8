/* Compiled as C: the boundary header must stay a C header. */
#include <stddef.h>

#include "applets/sdk/core_interface.h"

_Static_assert(offsetof(CoreMessage, auxData) > offsetof(CoreMessage, flag3), "field order");

int kiv_core_interface_c_check(void) {
  CoreMessage message = {0};
  ContainerCallbacks callbacks = {0};
  message.version = CORE_MESSAGE_VERSION_CURRENT;
  return message.version == 2u && callbacks.messageCallback == NULL ? 1 : 0;
}
