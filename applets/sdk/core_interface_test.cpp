// The boundary records keep the maker's field order; on a 32-bit target they
// have its exact offsets too.
#include "applets/sdk/core_interface.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "util/logger.h"

extern "C" int kiv_core_interface_c_check(void);

namespace {

#define ORDERED(T, a, b) static_assert(offsetof(T, a) < offsetof(T, b), #T ": " #a " before " #b)

ORDERED(CoreMessage, version, messageType);
ORDERED(CoreMessage, messageType, targetAppletID);
ORDERED(CoreMessage, targetAppletID, targetAppletVersion);
ORDERED(CoreMessage, targetAppletVersion, targetInstanceID);
ORDERED(CoreMessage, targetInstanceID, senderAppletID);
ORDERED(CoreMessage, senderAppletID, senderAppletVersion);
ORDERED(CoreMessage, senderAppletVersion, senderInstanceID);
ORDERED(CoreMessage, senderInstanceID, command);
ORDERED(CoreMessage, command, data);
ORDERED(CoreMessage, data, flag1);
ORDERED(CoreMessage, flag1, flag2);
ORDERED(CoreMessage, flag2, flag3);
ORDERED(CoreMessage, flag3, auxData);
ORDERED(CoreMessage, auxData, flag4);

ORDERED(ContainerCallbacks, reserved, messageCallback);
ORDERED(ContainerCallbacks, messageCallback, logFunction);
ORDERED(ContainerCallbacks, logFunction, reserved2);
ORDERED(ContainerCallbacks, reserved2, reserved3);

// The three flags sit side by side, as bytes 40 to 42 of the 32-bit form.
static_assert(offsetof(CoreMessage, flag2) == offsetof(CoreMessage, flag1) + 1);
static_assert(offsetof(CoreMessage, flag3) == offsetof(CoreMessage, flag1) + 2);
// Five words, each one pointer wide.
static_assert(sizeof(ContainerCallbacks) == 5 * sizeof(void*));

static_assert(std::is_same_v<CoreLogFunction, TeskUtils::LogFunction>,
              "Core logs through the program's own log function type");
static_assert(std::is_same_v<CoreProcessMessageFn, CoreMessageCallback>);

#if UINTPTR_MAX == 0xffffffffu
// A 32-bit build has the maker's offsets exactly.
static_assert(offsetof(CoreMessage, messageType) == 4 && offsetof(CoreMessage, data) == 36 &&
              offsetof(CoreMessage, flag1) == 40 && offsetof(CoreMessage, flag3) == 42 &&
              offsetof(CoreMessage, auxData) == 44 && offsetof(CoreMessage, flag4) == 48 &&
              sizeof(CoreMessage) == 52);
static_assert(offsetof(ContainerCallbacks, messageCallback) == 4 &&
              offsetof(ContainerCallbacks, logFunction) == 8 && sizeof(ContainerCallbacks) == 20);
#endif

TEST(CoreInterface, HeaderIsPlainC) { EXPECT_EQ(kiv_core_interface_c_check(), 1); }

}  // namespace
