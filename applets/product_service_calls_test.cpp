// The product query's suffix: the platform list by the machine's bitness,
// the user id percent-encoded, or left out.
#include "applets/product_service_calls.h"

#include <gtest/gtest.h>

namespace {

TEST(ProductQueryTest, ThePlatformListAndUserIdFollowTheMachineAndTheProfile) {
  struct Case {
    std::optional<int32_t> bits;
    const char* userId;
    const char* suffix;
  } cases[] = {
      {64, "u@Z", "&platform=osx10-64,osx10&_type=xml&productType=Desktop&personGuid=u%40Z&payload=true"},
      {32, "u@Z", "&platform=osx10&_type=xml&productType=Desktop&personGuid=u%40Z&payload=true"},
      {std::nullopt, "", "&platform=osx10&_type=xml&productType=Desktop&payload=true"},
      {64, "a&b=c d", "&platform=osx10-64,osx10&_type=xml&productType=Desktop&personGuid=a%26b%3Dc%20d&payload=true"},
      {64, "\xff\xfe", "&platform=osx10-64,osx10&_type=xml&productType=Desktop&payload=true"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(applets_internal::ProductQuerySuffix(c.bits, c.userId), c.suffix) << c.userId;
}

}  // namespace
