#include "fakes/support/fake_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/settings.h"
#include "testing/temp_root.h"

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

// A journal or control named in the settings keeps working in a process
// whose settings file is removed while it runs (the elevated child's
// private settings go when the child ends; the programs it started stay).
TEST(FakeSupport, SettingsAreReadAfreshAndOutliveTheirFile) {
  testing_support::TempRoot root({{"fake.x.journal", "/first"}});
  EXPECT_EQ(fake_support::Setting("fake.x.journal"), "/first");
  root.Set("fake.x.journal", "/second");  // read afresh: the changed value
  EXPECT_EQ(fake_support::Setting("fake.x.journal"), "/second");
  platform::Settings::Get();  // what the process has loaded
  ASSERT_EQ(unlink(root.settingsFile().c_str()), 0);
  EXPECT_EQ(fake_support::Setting("fake.x.journal"), "/second");
  EXPECT_EQ(fake_support::Setting("fake.x.control"), "");
}

}  // namespace
