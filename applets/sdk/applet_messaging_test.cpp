/*
 * Checks what the send functions put into a message and how loadApplet and unloadApplet read the
 * reply. RecordingManager takes the place of a real manager: it registers itself when built, so
 * the load and unload calls find it through the registry, then keeps a copy of each message and
 * answers with a preset reply. It unregisters when destroyed, so one test's manager is not found
 * by the next; the last test depends on that when it expects its first calls to fail.
 */
#include "applets/sdk/applet_messaging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using VasaSDK::AppletMessageManager;
using VasaSDK::MessageObject;

// Records what it is asked to send (through the base, so sender fields are
// filled) and answers from a script.
class RecordingManager : public AppletMessageManager {
 public:
  explicit RecordingManager(const std::string& instance) {
    // These identity values are the ones the first test expects back as the sender of each
    // message.
    appletID = "PXIM";
    appletVersion = "1.0";
    appletInstanceID = instance;
    VasaSDK::registerAppletMessageManager(instance, this);
  }
  // Leaves the registry without a pointer to a destroyed manager.
  ~RecordingManager() override { Unregister(); }
  std::string SendMessage(MessageObject& message) override {
    // The qualified name runs the base version and not this override. Its return value is dropped
    // because the answer comes from reply.
    AppletMessageManager::SendMessage(message);  // no callback: fills the senders only
    // Copied after the base call, so that the record includes the sender fields.
    sent.push_back(message);
    return reply;
  }
  std::vector<MessageObject> sent;
  std::string reply;
};

TEST(AppletMessaging, SendFunctionsDifferOnlyInTypeTargetAndFirstFlag) {
  RecordingManager m("ID-1");
  VasaSDK::sendCoreMessage(&m, "ProcessCommandLine", "<CommandLineArguments/>");
  VasaSDK::sendAppletMessage(&m, "AppsPanel_BL", "1.0", "UserContextData", "d1");
  VasaSDK::postAppletMessage(&m, "AppsPanel_BL", "1.0", "UserAction", "d2");
  // Fatal on a mismatch, because the loop below indexes three entries. They lie in call order,
  // which the table follows.
  ASSERT_EQ(m.sent.size(), 3u);

  struct Expect {
    const char* type;
    const char* target;
    const char* version;
    const char* command;
    const char* data;
    uint8_t first;
  } expected[] = {
      {"Core", "", "", "ProcessCommandLine", "<CommandLineArguments/>", 0},
      {"Applet", "AppsPanel_BL", "1.0", "UserContextData", "d1", 0},
      {"Applet", "AppsPanel_BL", "1.0", "UserAction", "d2", 1},
  };
  for (size_t i = 0; i < 3; ++i) {
    const MessageObject& s = m.sent[i];
    const Expect& e = expected[i];
    EXPECT_EQ(s.messageType, e.type) << i;
    EXPECT_EQ(s.targetAppletID, e.target) << i;
    EXPECT_EQ(s.targetAppletVersion, e.version) << i;
    // None of the send functions takes a target instance, so this is empty for applet messages
    // too.
    EXPECT_EQ(s.targetInstanceID, "") << i;
    EXPECT_EQ(s.command, e.command) << i;
    EXPECT_EQ(s.data, e.data) << i;
    EXPECT_EQ(s.flags, (std::array<uint8_t, 4>{e.first, 1, 0, 0})) << i;
    EXPECT_EQ(s.senderAppletID, "PXIM") << i;
    EXPECT_EQ(s.senderAppletVersion, "1.0") << i;
    EXPECT_EQ(s.senderInstanceID, "ID-1") << i;
  }
}

// The null check sits in the shared Send, so core and posted messages behave alike.
TEST(AppletMessaging, NullManagerSendsNothing) {
  EXPECT_EQ(VasaSDK::sendCoreMessage(nullptr, "X", ""), "");
  EXPECT_EQ(VasaSDK::postAppletMessage(nullptr, "A", "1", "X", ""), "");
}

TEST(AppletMessaging, LoadAppletSendsTheAppletElementAndTakesTheInstanceId) {
  RecordingManager m("ID-1");
  m.reply = "<result><instanceID>42</instanceID></result>";
  std::string instance = "given";
  ASSERT_TRUE(VasaSDK::loadApplet("AppsPanel_BL", "1.0", instance));
  EXPECT_EQ(instance, "42");
  ASSERT_EQ(m.sent.size(), 1u);
  EXPECT_EQ(m.sent[0].messageType, "Core");
  EXPECT_EQ(m.sent[0].command, "LoadApplet");
  // The whole text is compared, so the declaration, attribute order and final newline count as
  // well. "given" shows that the caller's value was sent before "42" replaced it.
  EXPECT_EQ(m.sent[0].data,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<applet appletID=\"AppsPanel_BL\" appletVersion=\"1.0\" instanceID=\"given\"/>\n");
}

TEST(AppletMessaging, LoadAppletRepliesThatGiveNoInstance) {
  // The first row yields "first" although that node is nested deeper: document order decides. An
  // empty node is a success with an empty id. Element names are case-sensitive, so InstanceID is
  // not found, and a bare 42 without the node is not taken as an id.
  struct Case {
    const char* reply;
    bool ok;
    const char* instance;
  } cases[] = {
      {"<a><b><instanceID>first</instanceID></b><instanceID>second</instanceID></a>", true, "first"},
      {"<result><instanceID/></result>", true, ""},
      {"not xml", false, "before"},
      {"", false, "before"},
      {"<result><InstanceID>7</InstanceID></result>", false, "before"},
      {"<result>42</result>", false, "before"},
  };
  for (const Case& c : cases) {
    RecordingManager m("ID-1");
    m.reply = c.reply;
    std::string instance = "before";
    EXPECT_EQ(VasaSDK::loadApplet("PRV_Native", "3.0", instance), c.ok) << c.reply;
    EXPECT_EQ(instance, c.instance) << c.reply;
  }
}

TEST(AppletMessaging, UnloadAppletWantsExactlyTrue) {
  struct Case {
    const char* reply;
    bool ok;
  } cases[] = {{"true", true}, {"TRUE", false}, {"true ", false}, {"", false}, {"1", false}};
  for (const Case& c : cases) {
    // A new manager for each row starts with an empty sent list, so exactly one message is
    // expected each time.
    RecordingManager m("ID-1");
    m.reply = c.reply;
    EXPECT_EQ(VasaSDK::unloadApplet("AppsPanel_BL", "1.0", "42"), c.ok) << "'" << c.reply << "'";
    ASSERT_EQ(m.sent.size(), 1u);
    EXPECT_EQ(m.sent[0].command, "UnloadApplet");
    EXPECT_NE(m.sent[0].data.find("instanceID=\"42\""), std::string::npos);
  }
}

TEST(AppletMessaging, LoadAndUnloadUseTheDefaultManager) {
  // No manager is registered yet, so both calls fail before anything is sent.
  std::string instance = "before";
  EXPECT_FALSE(VasaSDK::loadApplet("AppsPanel_BL", "1.0", instance));
  EXPECT_EQ(instance, "before");
  EXPECT_FALSE(VasaSDK::unloadApplet("AppsPanel_BL", "1.0", "42"));

  // B1 registers before A7, yet A7 gets the request, so the default is not simply the first one
  // registered. The differing replies also make the result show which manager answered.
  RecordingManager b1("B1"), a7("A7");
  a7.reply = "true";
  b1.reply = "false";
  EXPECT_TRUE(VasaSDK::unloadApplet("AppsPanel_BL", "1.0", "42"));
  EXPECT_EQ(a7.sent.size(), 1u);
  EXPECT_TRUE(b1.sent.empty());
}

}  // namespace
