// Reply ownership across the library boundary. Also built under
// AddressSanitizer (asan.*), which catches a copy too short, a static text
// handed over for freeing, or a reply left unfreed.
#include "applets/sdk/applet_message_output.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using VasaSDK::AppletMessageOutput;
using VasaSDK::freeReplyText;

int NotCalled(void*) { return 0; }

TEST(AppletMessageOutput, OwnedCTextIsHandedOverAsItStands) {
  static const char kOwned[] = "owned elsewhere";
  AppletMessageOutput out;
  out.text = "ignored";
  out.cText = kOwned;
  FreeFn fn = &NotCalled;
  EXPECT_EQ(out.toCText(&fn), kOwned);
  EXPECT_EQ(fn, nullptr);
}

TEST(AppletMessageOutput, EmptyTextIsAStaticEmptyString) {
  AppletMessageOutput out;
  FreeFn fn = &NotCalled;
  const char* a = out.toCText(&fn);
  EXPECT_EQ(fn, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "");
  // The same static text every time: nothing was allocated.
  EXPECT_EQ(out.toCText(&fn), a);
}

TEST(AppletMessageOutput, TextIsCopiedWithItsFreeFunction) {
  AppletMessageOutput out;
  out.text = "abc";
  FreeFn fn = nullptr;
  const char* reply = out.toCText(&fn);
  ASSERT_EQ(fn, &freeReplyText);
  ASSERT_NE(reply, out.text.c_str());
  EXPECT_EQ(memcmp(reply, "abc", 4), 0);  // exactly length + 1 bytes, NUL included
  EXPECT_EQ(fn(const_cast<char*>(reply)), 1);
}

TEST(AppletMessageOutput, FreeingNullAnswersOne) { EXPECT_EQ(freeReplyText(nullptr), 1); }

}  // namespace
