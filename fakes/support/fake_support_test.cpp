#include "fakes/support/fake_support.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(FakeSupport, XmlLeavesFlattenNestedDocuments) {
  struct Case {
    const char* xml;
    json expected;
  } cases[] = {
      {"<propertyChange><data><applet><CommandLineArguments><event>click</event>"
       "<componentMode>retry</componentMode></CommandLineArguments></applet></data>"
       "<propertyID>userActionProperty</propertyID></propertyChange>",
       {{"event", "click"}, {"componentMode", "retry"}, {"propertyID", "userActionProperty"}}},
      {"<a><x>first</x><b><x>second</x></b></a>", {{"x", "first"}}},
      {"<applet appletID=\"A\" instanceID=\"\"/>", {{"@appletID", "A"}, {"@instanceID", ""}, {"applet", ""}}},
      {"<zpxVersion>1 &lt;&amp;&gt;</zpxVersion>", {{"zpxVersion", "1 <&>"}}},
      {"<a><!-- c --><b/></a>", {{"b", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(fake_support::XmlLeaves(c.xml), c.expected) << c.xml;
  EXPECT_TRUE(fake_support::XmlLeaves("not xml").is_null());
  EXPECT_TRUE(fake_support::XmlLeaves("").is_null());
}

}  // namespace
