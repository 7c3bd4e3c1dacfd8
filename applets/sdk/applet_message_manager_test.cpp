/*
 * Tests the applet message manager against a fake container whose callback records what is sent
 * and gives a configurable reply. A test subclass exposes the handler tables and answers with text
 * naming the step and object that ran, so dispatch order can be read from the output. The fake's
 * state, the log function and the manager registry are all process-wide, so the fixture resets
 * them around each test. Tests that register a manager use only the ids which the teardown
 * removes.
 */
#include "applets/sdk/applet_message_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/utility_log_capture.h"
#include "util/hardware_utils.h"

namespace {

using VasaSDK::AppletMessageManager;
using VasaSDK::AppletMessageOutput;
using VasaSDK::ContainerMessageManager;
using VasaSDK::MessageObject;

// What the container's message callback was given, and what it answers.
struct Container {
  // The callback takes no context argument, so what it records and how it answers live in
  // function-local statics, reached by reference so that tests can assign to them.
  static std::vector<MessageObject>& sent() {
    static std::vector<MessageObject> v;
    return v;
  }
  static const char*& reply() {
    static const char* r = "";
    return r;
  }
  // Chooses who owns the reply: false hands out the reply() pointer itself with no free function,
  // true hands out a heap copy together with Free.
  static bool& allocate() {
    static bool a = false;
    return a;
  }
  static int& freed() {
    static int n = 0;
    return n;
  }
  // Matches the strdup in Callback and counts its calls, so a test can tell that the sender gave
  // the buffer back.
  static int Free(void* p) {
    ++freed();
    free(p);
    return 1;
  }
  static char* Callback(const CoreMessage* message, FreeFn* freeReply) {
    // Recorded before the reply is chosen, so a message answered with null still counts as sent.
    sent().push_back(MessageObject::fromCoreMessage(*message));
    if (!reply()) return nullptr;
    // The free function stays unset here because the text was not allocated for this call; the
    // receiver may only read it.
    if (!allocate()) return const_cast<char*>(reply());
    *freeReply = &Free;
    return strdup(reply());
  }
  static void Reset() {
    sent().clear();
    reply() = "";
    allocate() = false;
    freed() = 0;
  }
};

// The SDK's own lines among what the capture got.
std::vector<testing_support::UtilityLogCapture::Line> SdkLines(const testing_support::UtilityLogCapture& log) {
  // The capture can hold lines from other modules too, so only those with the manager's module
  // name are kept.
  std::vector<testing_support::UtilityLogCapture::Line> out;
  for (const auto& l : log.lines())
    if (l.module == "AppletMessageManager") out.push_back(l);
  return out;
}

// Overrides a single command with a recognisable prefix; the other commands keep the base class's
// answers, which the OnUIQuit check relies on.
class RecordingContainerManager : public ContainerMessageManager {
 public:
  AppletMessageOutput UserContextData(const std::string& data) override {
    return {"container:" + data};
  }
};

// Opens the protected state of the base to the tests.
class TestManager : public AppletMessageManager {
 public:
  // Sets the id without registering; the manager enters the registry only through Init or an
  // explicit register call.
  explicit TestManager(std::string id = "") { appletInstanceID = std::move(id); }
  using AppletMessageManager::containerMessageManager;
  using AppletMessageManager::messageHandlers;
  using AppletMessageManager::stringHandlers;
  void SetIdentity(const std::string& id, const std::string& version, const std::string& instance) {
    appletID = id;
    appletVersion = version;
    appletInstanceID = instance;
  }
  // The reply contains the object's name, which shows whether a handler ran on the dispatching
  // manager or on one of its own: "string:self:d" against "string:other:d".
  AppletMessageOutput OnString(const std::string& data) { return {"string:" + name + ":" + data}; }
  // Uses the sender id, which a string handler is never given, to prove that the whole message
  // arrived.
  AppletMessageOutput OnMessage(const MessageObject& m) {
    return {"message:" + m.command + ":" + m.senderAppletID};
  }
  std::string name = "self";
};

// The form stores the pointers as they are, so both strings must outlive it; the tests pass
// literals.
CoreMessage Incoming(const char* command, const char* data) {
  CoreMessage form{};
  form.version = 2;
  form.messageType = "Applet";
  form.senderAppletID = "Sender";
  form.command = command;
  form.data = data;
  return form;
}

class AppletMessageManagerTest : public ::testing::Test {
 protected:
  testing_support::UtilityLogCapture log_;
  void SetUp() override {
    Container::Reset();
    HardwareUtils::gProgramLogFunction = testing_support::UtilityLogCapture::function();
  }
  void TearDown() override {
    HardwareUtils::gProgramLogFunction = nullptr;  // before the capture goes
    // Managers are locals of the test bodies and their destructor does not unregister them.
    // Erasing by key never touches the manager, so this works after they are gone, and an id
    // without an entry is simply skipped.
    for (const char* id : {"", "A7", "B1", "ID-1", "X"}) VasaSDK::unregisterAppletMessageManager(id);
  }
};

TEST_F(AppletMessageManagerTest, InitReadsIdentityAndRegisters) {
  TestManager m;
  ContainerCallbacks callbacks{};
  // The pointer values are distinct markers that are compared and never dereferenced, so words
  // copied into the wrong place would show up.
  callbacks.reserved = reinterpret_cast<void*>(0x1);
  callbacks.messageCallback = &Container::Callback;
  callbacks.logFunction = testing_support::UtilityLogCapture::function();
  callbacks.reserved2 = reinterpret_cast<void*>(0x4);
  callbacks.reserved3 = reinterpret_cast<void*>(0x5);
  ASSERT_TRUE(m.Init("<CommandLineArguments><appletID>AppsPanel_BL</appletID>"
                     "<appletVersion>1.0</appletVersion><appletInstanceID>ID-1</appletInstanceID>"
                     "<appletDIR>/some/dir</appletDIR><isHighDPI>1</isHighDPI></CommandLineArguments>",
                     &callbacks));
  EXPECT_EQ(m.getAppletID(), "AppsPanel_BL");
  EXPECT_EQ(m.getAppletVersion(), "1.0");
  EXPECT_EQ(m.getAppletInstanceID(), "ID-1");
  EXPECT_EQ(m.getAppletDIR(), "/some/dir");
  EXPECT_TRUE(m.getIsHighDPI());
  EXPECT_EQ(m.getContainerCallbacks().messageCallback, &Container::Callback);
  EXPECT_EQ(m.getContainerCallbacks().logFunction, testing_support::UtilityLogCapture::function());
  EXPECT_EQ(m.getContainerCallbacks().reserved2, reinterpret_cast<void*>(0x4));
  EXPECT_EQ(m.getContainerCallbacks().reserved3, reinterpret_cast<void*>(0x5));
  EXPECT_EQ(VasaSDK::findAppletMessageManager("ID-1"), &m);
}

TEST_F(AppletMessageManagerTest, InitTakesHighDpiOnlyForOne) {
  struct Case {
    const char* xml;
    bool expected;
  } cases[] = {
      {"<CommandLineArguments><isHighDPI>1</isHighDPI></CommandLineArguments>", true},
      {"<CommandLineArguments><isHighDPI>true</isHighDPI></CommandLineArguments>", false},
      {"<CommandLineArguments><isHighDPI> 1</isHighDPI></CommandLineArguments>", false},
      {"<CommandLineArguments><isHighDPI>0</isHighDPI></CommandLineArguments>", false},
      {"<CommandLineArguments/>", false},
  };
  for (const Case& c : cases) {
    TestManager m("X");
    // Starts from true, so an expected false proves that the second Init cleared the flag and did
    // not merely leave the default.
    m.Init("<CommandLineArguments><isHighDPI>1</isHighDPI></CommandLineArguments>", nullptr);
    m.Init(c.xml, nullptr);  // a second Init decides again
    EXPECT_EQ(m.getIsHighDPI(), c.expected) << c.xml;
    m.Unregister();
  }
}

TEST_F(AppletMessageManagerTest, MissingNodesAndBadXmlKeepTheFields) {
  TestManager m;
  // The id is set beforehand because the XML below has none; Init then registers under the kept
  // "X".
  m.SetIdentity("Kept", "2.0", "X");
  ContainerCallbacks callbacks{};
  callbacks.messageCallback = &Container::Callback;
  ASSERT_TRUE(m.Init("<CommandLineArguments><appletVersion>3.0</appletVersion></CommandLineArguments>",
                     &callbacks));
  EXPECT_EQ(m.getAppletID(), "Kept");
  EXPECT_EQ(m.getAppletVersion(), "3.0");
  EXPECT_EQ(m.getAppletInstanceID(), "X");

  ASSERT_TRUE(m.Init("not <xml", nullptr));  // still true, still registered
  ASSERT_TRUE(m.Init(nullptr, nullptr));
  EXPECT_EQ(m.getAppletVersion(), "3.0");
  EXPECT_EQ(m.getContainerCallbacks().messageCallback, &Container::Callback);  // null keeps them
  EXPECT_EQ(VasaSDK::findAppletMessageManager("X"), &m);
}

TEST_F(AppletMessageManagerTest, UnparsableInitRegistersUnderTheEmptyId) {
  TestManager m;
  ASSERT_TRUE(m.Init("<<<", nullptr));
  // The id stayed empty, so the entry's key is "". Both lookups take the default branch and find
  // it as the first entry.
  EXPECT_EQ(VasaSDK::findAppletMessageManager(nullptr), &m);
  EXPECT_EQ(VasaSDK::findAppletMessageManager(""), &m);
}

TEST_F(AppletMessageManagerTest, RegistryDefaultIsTheSmallestId) {
  // These need an empty registry, which depends on the earlier tests' teardown.
  EXPECT_EQ(VasaSDK::findAppletMessageManager(nullptr), nullptr);
  EXPECT_EQ(VasaSDK::findAppletMessageManager(""), nullptr);
  EXPECT_EQ(VasaSDK::findAppletMessageManager("A7"), nullptr);

  TestManager b1, a7;
  // The larger id is registered first, so finding A7 as the default shows that key order decides,
  // not the order of registration.
  b1.Init("<CommandLineArguments><appletInstanceID>B1</appletInstanceID></CommandLineArguments>", nullptr);
  a7.Init("<CommandLineArguments><appletInstanceID>A7</appletInstanceID></CommandLineArguments>", nullptr);
  EXPECT_EQ(VasaSDK::findAppletMessageManager(nullptr), &a7);
  EXPECT_EQ(VasaSDK::findAppletMessageManager(""), &a7);
  EXPECT_EQ(VasaSDK::findAppletMessageManager("B1"), &b1);
  // Keys are compared exactly, including case, and an unknown id does not fall back to the default
  // manager.
  EXPECT_EQ(VasaSDK::findAppletMessageManager("b1"), nullptr);
  EXPECT_EQ(VasaSDK::findAppletMessageManager("C3"), nullptr);

  EXPECT_TRUE(a7.Unregister());
  EXPECT_FALSE(a7.Unregister());
  EXPECT_EQ(VasaSDK::findAppletMessageManager(nullptr), &b1);
}

TEST_F(AppletMessageManagerTest, UnregisterRemovesWhateverHoldsTheKey) {
  // Both managers carry the id "X", but only the second is entered, so the removal below goes by
  // key alone.
  TestManager first("X"), second("X");
  VasaSDK::registerAppletMessageManager("X", &second);
  EXPECT_TRUE(first.Unregister());  // the entry was the other manager's
  EXPECT_EQ(VasaSDK::findAppletMessageManager("X"), nullptr);
}

TEST_F(AppletMessageManagerTest, ContainerCommandsAreBoundOnlyWithAContainerManager) {
  TestManager without("X");
  without.Init("<CommandLineArguments/>", nullptr);
  CoreMessage form = Incoming("UserContextData", "<ctx/>");
  AppletMessageOutput out;
  EXPECT_FALSE(without.HandleMessage(&form, &out));

  TestManager with;
  // Has to be set before Init, which binds the container commands only when this pointer is there.
  with.containerMessageManager = new RecordingContainerManager;  // owned by the manager
  with.Init("<CommandLineArguments><appletInstanceID>ID-1</appletInstanceID></CommandLineArguments>", nullptr);
  ASSERT_TRUE(with.HandleMessage(&form, &out));
  EXPECT_EQ(out.text, "container:<ctx/>");
  CoreMessage quit = Incoming("OnUIQuit", "");
  EXPECT_TRUE(with.HandleMessage(&quit, &out));  // bound, answered by the default
  EXPECT_EQ(out.text, "");
}

TEST_F(AppletMessageManagerTest, DispatchOrder) {
  TestManager self("X");
  TestManager other;
  other.name = "other";
  self.containerMessageManager = new RecordingContainerManager;
  // With null XML the id "X" remains, and Init still binds the container commands, among them
  // UserContextData, which is added to the string table as well.
  self.Init(nullptr, nullptr);
  // The same command in several tables: the earlier step wins.
  self.stringHandlers.add("UserContextData", &TestManager::OnString);
  self.stringHandlers.add("str", &TestManager::OnString);
  self.stringHandlers.add("bound", &TestManager::OnString, &other);
  self.messageHandlers.add("str", &TestManager::OnMessage);
  self.messageHandlers.add("msg", &TestManager::OnMessage);
  // Added with its own object on purpose: HandleMessage tries bound entries only in the string
  // table, so this command counts as not taken.
  self.messageHandlers.add("boundmsg", &TestManager::OnMessage, &other);

  struct Case {
    const char* command;
    bool taken;
    std::string reply;
  } cases[] = {
      {"UserContextData", true, "container:d"},
      {"str", true, "string:self:d"},
      {"bound", true, "string:other:d"},  // step 3: on its own object, not on this one
      {"msg", true, "message:msg:Sender"},
      {"boundmsg", false, "before"},  // the whole-message table has no bound step
      {"unknown", false, "before"},
  };
  for (const Case& c : cases) {
    log_.clear();
    CoreMessage form = Incoming(c.command, "d");
    AppletMessageOutput out;
    // A preset text shows that an untaken message leaves the output alone.
    out.text = "before";
    EXPECT_EQ(self.HandleMessage(&form, &out), c.taken) << c.command;
    EXPECT_EQ(out.text, c.reply) << c.command;
    const auto lines = SdkLines(log_);
    if (c.taken) {
      EXPECT_TRUE(lines.empty()) << c.command;
    } else {
      // An untaken command must log exactly one line, and a taken one none, which is why the
      // capture is cleared for each case.
      ASSERT_EQ(lines.size(), 1u) << c.command;
      EXPECT_EQ(lines[0].level, 20);
      EXPECT_EQ(lines[0].component, "Bootstrapper");
      EXPECT_EQ(lines[0].context, "MethodNotFound");
      EXPECT_EQ(lines[0].message, std::string("WARN: ") + c.command + " message is not defined");
    }
  }
}

TEST_F(AppletMessageManagerTest, SendFillsOnlyEmptySenderFields) {
  TestManager m;
  m.SetIdentity("PXIM", "1.0", "ID-1");
  ContainerCallbacks callbacks{};
  callbacks.messageCallback = &Container::Callback;
  m.Init(nullptr, &callbacks);
  Container::reply() = "answer";
  Container::allocate() = true;

  MessageObject message;
  // One sender field is filled beforehand and the other two are left empty, so the test sees both
  // the kept value and the filled ones.
  message.senderAppletID = "Mine";
  message.command = "Cmd";
  EXPECT_EQ(m.SendMessage(message), "answer");
  EXPECT_EQ(Container::freed(), 1);  // the reply went back through its free function
  ASSERT_EQ(Container::sent().size(), 1u);
  const MessageObject& got = Container::sent()[0];
  EXPECT_EQ(got.senderAppletID, "Mine");
  EXPECT_EQ(got.senderAppletVersion, "1.0");
  EXPECT_EQ(got.senderInstanceID, "ID-1");
  EXPECT_EQ(got.command, "Cmd");
  EXPECT_EQ(message.senderAppletVersion, "1.0");  // filled in place
}

TEST_F(AppletMessageManagerTest, SendRepliesWithoutFreeFunctionOrNull) {
  TestManager m;
  ContainerCallbacks callbacks{};
  callbacks.messageCallback = &Container::Callback;
  m.Init(nullptr, &callbacks);
  MessageObject message;
  // With allocate() false the free function stays null, so SendMessage must copy the text without
  // releasing it; the count of zero at the end confirms that.
  Container::reply() = "static";  // handed back with no free function
  EXPECT_EQ(m.SendMessage(message), "static");
  Container::reply() = nullptr;
  EXPECT_EQ(m.SendMessage(message), "");
  EXPECT_EQ(Container::freed(), 0);
}

TEST_F(AppletMessageManagerTest, SendWithoutCallbackSendsNothing) {
  // Init is not called, so the message callback is still its null default.
  TestManager m;
  m.SetIdentity("PXIM", "1.0", "ID-1");
  MessageObject message;
  EXPECT_EQ(m.SendMessage(message), "");
  EXPECT_TRUE(Container::sent().empty());
  // The identity is filled in before the missing callback ends the send.
  EXPECT_EQ(message.senderAppletID, "PXIM");
}

}  // namespace
