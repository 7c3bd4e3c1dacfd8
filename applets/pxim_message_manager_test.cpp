// The product-installation manager as the host of the Core library: where
// the library is taken from, what it is initialised with, how messages go
// out and come in, progress, and the shutdown; against the fake Core and,
// for missing exports, small libraries of this folder's own.
#include "applets/pxim_message_manager.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "applets/product_install_factory.h"
#include "applets/sdk/applet_messaging.h"
#include "core/base/context_test_support.h"
#include "testing/fake_core.h"
#include "testing/start_as_user.h"
#include "testing/temp_root.h"
#include "testing/wait_for.h"
#include "util/xml_parser.h"

namespace {

using json = nlohmann::json;
using testing_support::FakeCore;
using testing_support::TempRoot;

constexpr const char* kModule = "PXIMMessageManager";

// The returned value goes straight into ScopedContextFactories in the Installer's initialiser
// list, so the registration is done before a context is built from it.
ContextFactories WithManager() {
  ContextFactories factories;
  registerProductInstallManager(factories);
  return factories;
}

// One installer process: a platform whose bundle lies on a mounted image, a
// context that made its manager through the registered factory, and the
// two places Core.dylib is looked for.
class Installer {
 public:
  // The order matters. The members are built in the order of their declaration, so the temp root
  // and the factories exist first; the bundle is then set, and the context, which makes the
  // manager, comes last. A context made earlier would have no registered factory to make its
  // manager with.
  Installer() : factories_(WithManager()) {
    root_.Set("bundle", root_.Path("/Volumes/Kiv Installer/Install.app"));
    context_ = std::make_unique<core_test::ContextWithLog>();
  }
  ~Installer() {
    // A non-empty Core path is taken as the sign that a library is loaded. Finalising has to come
    // before the reset, because the manager is reached through the context. It also unloads the
    // library, so the next Installer in the same process starts without one.
    if (manager() && manager()->getCorePath().size()) manager()->finalizeCoreLibrary();
    context_.reset();
  }

  TempRoot& root() { return root_; }
  PXIMMessageManager* manager() { return context_->context->productInstallManager; }
  // Beside the parent of the folder holding the bundle, and the shared one.
  std::string besideFolder() const { return root_.Path("/Volumes/Core"); }
  std::string sharedFolder() const {
    return root_.Path("/Library/Application Support/Zentu/Zentu Desktop Common/Core");
  }

  // Lines the manager logged at `level` with the context tag `tag`.
  std::vector<std::string> Logged(int level, const std::string& tag = "") const {
    // The lines are read under the program's log lock, so that a thread logging under the same
    // lock cannot grow the vector while it is walked. What is returned is a copy and may be used
    // after the lock is gone.
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    // The tag has to match exactly. Logged(40) therefore leaves out the warnings tagged "2", and a
    // test that cares about both kinds asks twice.
    std::vector<std::string> out;
    // The program-wide log function writes the context tag in the module column.
    for (const auto& l : context_->log->lines)
      if (l.level == level && l.moduleColumn == kModule && l.module == tag) out.push_back(l.message);
    return out;
  }

 private:
  TempRoot root_;
  core_test::ScopedContextFactories factories_;
  std::unique_ptr<core_test::ContextWithLog> context_;
};

// Text that does not parse, or that has no such element, gives an empty path, so a comparison with
// the expected file fails plainly.
std::string CorePathIn(const std::string& applicationXml) {
  XMLParser xml;
  std::string path;
  if (xml.initWithXMLString(applicationXml)) xml.stringValueForXQuery("/Application/CorePath", path);
  return path;
}

// Whether the library file is mapped in this process now.
bool Mapped(const std::string& path) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking does not
  // load it. A handle that is given still adds a reference, which the dlclose takes back; without
  // that the library would stay mapped after the manager's own unload, and the shutdown tests
  // would fail.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(PXIMMessageManagerTest, ConstructorGivesTheIdentityAndRegistersUnderTheInstanceId) {
  std::string id;
  {
    PXIMMessageManager manager;
    // Copied out of the inner scope, since the last check looks the ID up again after the manager
    // is destroyed.
    id = manager.getAppletInstanceID();
    EXPECT_EQ(manager.getAppletID(), "PXIM");
    EXPECT_EQ(manager.getAppletVersion(), "1.0");
    EXPECT_EQ(manager.getState(), kPximStateIdle);
    ASSERT_EQ(id.size(), 36u) << id;
    // The hyphens at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12,
    // which leaves 32 hexadecimal digits. Letters must be upper case: an 'a' fails.
    for (size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(id[i], '-') << id;
      else
        EXPECT_TRUE(isdigit(id[i]) || (id[i] >= 'A' && id[i] <= 'F')) << id;
    }
    EXPECT_EQ(VasaSDK::findAppletMessageManager(id.c_str()), &manager);
    // Both managers are alive here. The ID is the key they are found by, so two equal ones could
    // not be told apart.
    PXIMMessageManager other;
    EXPECT_NE(other.getAppletInstanceID(), id);
  }
  // A manager that is gone is no longer found.
  EXPECT_EQ(VasaSDK::findAppletMessageManager(id.c_str()), nullptr);
}

TEST(PXIMMessageManagerTest, TheContextMakesItsManagerThroughTheRegisteredFactory) {
  Installer installer;
  ASSERT_NE(installer.manager(), nullptr);
  // A null ID stands for no particular instance, and the lookup then answers with the context's
  // manager.
  EXPECT_EQ(VasaSDK::findAppletMessageManager(nullptr), installer.manager());
}

TEST(PXIMMessageManagerTest, TheLibraryIsTakenFromTheFirstPlaceThatPasses) {
  enum class Place { kNone, kBeside, kShared };
  struct Case {
    const char* name;
    // Which of the two places gets a fake library before the spoiling, if there is one, is done.
    bool beside, shared;
    // Spoils the candidate beside the bundle's parent.
    std::function<void(Installer&)> spoil;
    Place loaded;
    bool besideRefused;  // a warning names the candidate beside
  };
  // The library file itself is left alone. The folder's mode is enough for a refusal, because
  // whoever can write in a folder can exchange the files in it.
  auto worldWritable = [](Installer& in) { chmod(in.besideFolder().c_str(), 0777); };
  // The link's target is the shared library, which the same row then expects to be loaded from its
  // own path. What is refused is thus the link and not the file it leads to.
  auto link = [](Installer& in) {
    const std::string file = in.besideFolder() + "/Core.dylib";
    std::filesystem::remove(file);
    std::filesystem::create_symlink(in.sharedFolder() + "/Core.dylib", file);
  };
  // This candidate is a plain file in its proper place, but it cannot be loaded. The search has to
  // go on to the shared place after a failed load just as after a refused file.
  auto notALibrary = [](Installer& in) {
    testing_support::WriteFile(in.besideFolder() + "/Core.dylib", "not a library\n");
  };
  const Case cases[] = {
      {"both present", true, true, nullptr, Place::kBeside, false},
      {"only beside", true, false, nullptr, Place::kBeside, false},
      {"only shared", false, true, nullptr, Place::kShared, false},
      {"beside in a folder others can write", true, true, worldWritable, Place::kShared, true},
      {"beside is a link to the shared one", true, true, link, Place::kShared, true},
      {"beside is not a library", true, true, notALibrary, Place::kShared, true},
      {"neither", false, false, nullptr, Place::kNone, false},
      {"beside refused, no shared", true, false, worldWritable, Place::kNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own root and context, and the destructor at the end of the row unloads what
    // was loaded, so Mapped cannot be answered by an earlier row.
    Installer in;
    std::unique_ptr<FakeCore> beside, shared;
    if (c.beside) beside = std::make_unique<FakeCore>(in.root(), in.besideFolder());
    if (c.shared) shared = std::make_unique<FakeCore>(in.root(), in.sharedFolder());
    // Only after both fakes are in place, because the spoilers change or replace files that the
    // fakes have put there. Rows with nullptr have an empty function and skip this.
    if (c.spoil) c.spoil(in);

    const bool ok = in.manager()->initCoreLibrary();
    EXPECT_EQ(ok, c.loaded != Place::kNone);
    const std::string besidePath = in.besideFolder() + "/Core.dylib";
    const std::string sharedPath = in.sharedFolder() + "/Core.dylib";
    std::vector<std::string> warnings = in.Logged(40);
    // The warnings are searched for the quoted path only, since the reason that follows differs
    // between a writable folder, a link and a failed load. A row that expects no refusal fails if
    // the path turns up at all.
    bool refusedLogged = false;
    for (const std::string& w : warnings) refusedLogged |= w.find("'" + besidePath + "'") != std::string::npos;
    EXPECT_EQ(refusedLogged, c.besideRefused) << testing::PrintToString(warnings);

    if (c.loaded == Place::kNone) {
      // The error names the shared path, the last place tried, even in the row where the candidate
      // beside was present and refused; that one has its own warning.
      EXPECT_EQ(in.Logged(50), std::vector<std::string>{"Unable to load core library at path '" + sharedPath + "'"});
      continue;
    }
    EXPECT_TRUE(in.Logged(50).empty());
    const std::string expected = c.loaded == Place::kBeside ? besidePath : sharedPath;
    const FakeCore& fake = beside ? *beside : *shared;  // one journal for both
    std::vector<json> init = fake.Journal("core", "initialize");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(CorePathIn(init[0].value("xml", "")), expected);
    EXPECT_EQ(in.manager()->getCorePath(), expected);
    EXPECT_TRUE(Mapped(expected));
  }
}

// Root's process takes a library of root's only: one that another user owns
// could be that user's code.
TEST(PXIMMessageManagerTest, ACandidateOfAnotherUserIsSkippedForTheSharedOne) {
  const std::string user = testing_support::TestUserName();
  // Giving a file to another user takes root's rights, so without them the case cannot be set up
  // and is skipped.
  if (user.empty() || geteuid() != 0) GTEST_SKIP() << "needs root and KIV_TEST_USER";
  const passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr) << user;
  Installer in;
  FakeCore beside(in.root(), in.besideFolder());
  FakeCore shared(in.root(), in.sharedFolder());
  const std::string besidePath = in.besideFolder() + "/Core.dylib";
  // Only the file changes hands; its folder keeps its owner. The file's owner alone must be enough
  // to refuse it.
  ASSERT_EQ(chown(besidePath.c_str(), pw->pw_uid, pw->pw_gid), 0);

  ASSERT_TRUE(in.manager()->initCoreLibrary());
  EXPECT_EQ(in.manager()->getCorePath(), in.sharedFolder() + "/Core.dylib");
  // The whole list is compared: one warning, ending in the system's text for EPERM, and none about
  // the shared library that was taken.
  EXPECT_EQ(in.Logged(40), std::vector<std::string>{"Core library at path '" + besidePath +
                                                    "' not used: " + std::strerror(EPERM)});
}

TEST(PXIMMessageManagerTest, CoreIsInitialisedWithTheApplicationXmlInItsOrder) {
  Installer in;
  FakeCore core(in.root(), in.sharedFolder());
  ASSERT_TRUE(in.manager()->initCoreLibrary());

  std::vector<json> init = core.Journal("core", "initialize");
  ASSERT_EQ(init.size(), 1u);
  // Path() places an absolute path under the temp root. The manager's paths go through the same
  // root, so the expected text has to be built with it as well.
  const std::string common = in.root().Path("/Library/Application Support/Zentu/Zentu Desktop Common");
  // The text is compared whole, so the order of the elements, the indentation and the closing
  // newline all count. The common folder appears three times: inside CorePath, as the last VekPath
  // and as PrimaryVekPath. The two application folders end in a slash and the common one does not.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Application ApplicationID=\"NEV\" AllowMultipleInstances=\"0\" IsServiceInstance=\"0\">\n"
      "  <CorePath>" + common + "/Core/Core.dylib</CorePath>\n"
      "  <VekPaths>\n"
      "    <VekPath>" + in.root().Path("/Applications/Utilities/Kor Manager/") + "</VekPath>\n"
      "    <VekPath>" + in.root().Path("/Applications/Utilities/Zentu Pexora/") + "</VekPath>\n"
      "    <VekPath>" + common + "</VekPath>\n"
      "    <PrimaryVekPath>" + common + "</PrimaryVekPath>\n"
      "  </VekPaths>\n"
      "  <coreExtensions>\n"
      "    <coreExtension>\n      <name>LocManager</name>\n      <version>1.0</version>\n    </coreExtension>\n"
      "    <coreExtension>\n      <name>Analytics</name>\n      <version>1.0</version>\n    </coreExtension>\n"
      "    <coreExtension>\n      <name>K7Prefs</name>\n      <version>1.0</version>\n    </coreExtension>\n"
      "    <coreExtension>\n      <name>ElevationManager</name>\n      <version>1.0</version>\n    </coreExtension>\n"
      "  </coreExtensions>\n"
      "  <AppletRoles>\n"
      "    <AppletRole>\n      <Role>Container</Role>\n      <AppletID>ProcessExe</AppletID>\n    </AppletRole>\n"
      "  </AppletRoles>\n"
      "</Application>\n";
  EXPECT_EQ(init[0].value("xml", ""), expected);
  // The callback record: Core's message callback and the program's log function only.
  EXPECT_EQ(init[0]["callbacks"], (json{{"reserved", false},
                                        {"message_callback", true},
                                        {"log_function", true},
                                        {"reserved2", false},
                                        {"reserved3", false}}));
  EXPECT_TRUE(in.Logged(40, "2").empty());
}

TEST(PXIMMessageManagerTest, InitializeAnsweringOtherThanOneWarnsAndTheInstallationGoesOn) {
  Installer in;
  FakeCore core(in.root(), in.sharedFolder(), {{"initialize_result", 0}});
  // The return value tells whether a library was loaded, not what its initialize answered. An
  // answer of 0 costs a warning tagged "2", and the send below shows that the library stays in
  // use.
  EXPECT_TRUE(in.manager()->initCoreLibrary());
  EXPECT_EQ(in.Logged(40, "2"), std::vector<std::string>{"Error during initializing Core and Core Extensions!"});
  EXPECT_EQ(VasaSDK::sendCoreMessage(in.manager(), "GetCurrentApplicationVersion", ""), "5.0.0.0");
}

TEST(PXIMMessageManagerTest, EmptySenderFieldsAreFilledAndSetOnesKept) {
  struct Case {
    const char* name;
    std::string id, version, instance;  // as sent; "" to be filled
  };
  Installer in;
  FakeCore core(in.root(), in.sharedFolder());
  ASSERT_TRUE(in.manager()->initCoreLibrary());
  const std::string own = in.manager()->getAppletInstanceID();
  const Case cases[] = {
      {"all empty", "", "", ""},
      {"id set", "Other", "", ""},
      {"version and instance set", "", "9.9", "FIXED-INSTANCE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh message for each row, because SendMessage writes into the object it is given. A
    // reused one would carry the "PXIM" filled in by the first row into the later ones.
    VasaSDK::MessageObject m;
    m.messageType = "Core";
    m.command = "SetPersonGuid";
    m.senderAppletID = c.id;
    m.senderAppletVersion = c.version;
    m.senderInstanceID = c.instance;
    EXPECT_EQ(in.manager()->SendMessage(m), "true");
    // For the third row this expects "PXIM", "9.9" and "FIXED-INSTANCE": each field is decided by
    // itself, so one that is set does not keep the empty one beside it from being filled.
    const std::string id = c.id.empty() ? "PXIM" : c.id;
    const std::string version = c.version.empty() ? "1.0" : c.version;
    const std::string instance = c.instance.empty() ? own : c.instance;
    // Filled in place, and so they reach Core.
    EXPECT_EQ(m.senderAppletID, id);
    EXPECT_EQ(m.senderAppletVersion, version);
    EXPECT_EQ(m.senderInstanceID, instance);
    // The journal gathers the messages of all rows so far, and the last entry is the one just
    // sent.
    json sent = core.Journal("core", "processMessage").back()["message"];
    EXPECT_EQ(sent["senderAppletID"], id);
    EXPECT_EQ(sent["senderAppletVersion"], version);
    EXPECT_EQ(sent["senderInstanceID"], instance);
    EXPECT_EQ(sent["command"], "SetPersonGuid");
  }
}

TEST(PXIMMessageManagerTest, RepliesAreCopiedAndFreedWithTheFunctionThatCameWithThem) {
  Installer in;
  FakeCore core(in.root(), in.sharedFolder(),
                {{"replies",
                  {{"Owned", {{"text", "owned <reply> & more"}}},
                   {"Static", {{"text", "static reply"}, {"free", false}}},
                   {"Null", {{"null", true}}}}}});
  ASSERT_TRUE(in.manager()->initCoreLibrary());
  EXPECT_EQ(VasaSDK::sendCoreMessage(in.manager(), "Owned", ""), "owned <reply> & more");
  EXPECT_EQ(VasaSDK::sendCoreMessage(in.manager(), "Static", ""), "static reply");
  EXPECT_EQ(VasaSDK::sendCoreMessage(in.manager(), "Null", ""), "");
  // Of the three replies only the first came with a free function, so just one release may be
  // recorded. The recorded text is still whole, and the caller's copy compared above does not
  // depend on Core's buffer.
  std::vector<json> freed = core.Journal("core", "reply_freed");
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0]["text"], "owned <reply> & more");
  // A null reply counts as an empty text and not as a failure, so it leaves no warning.
  EXPECT_TRUE(in.Logged(40).empty());
}

TEST(PXIMMessageManagerTest, WithoutALibraryNothingIsSentAndTheReplyIsEmpty) {
  Installer in;
  // No fake was set up and initCoreLibrary was not called, so this send meets a manager without a
  // library. The caller gets an empty string, and only the warning tells this from an empty answer
  // of Core's.
  EXPECT_EQ(VasaSDK::sendCoreMessage(in.manager(), "GetCurrentApplicationVersion", ""), "");
  EXPECT_EQ(in.Logged(40), std::vector<std::string>{"Message 'GetCurrentApplicationVersion' not sent: "
                                                    "the Core library is not loaded"});
  in.manager()->finalizeCoreLibrary();  // nothing to finalise: no line
  EXPECT_TRUE(in.Logged(40, "2").empty());
}

// The libraries of testdata/partial_core.c, each lacking one export.
TEST(PXIMMessageManagerTest, AMissingExportIsLoggedAsItsFailureAndTheRunGoesOn) {
  struct Case {
    const char* variant;
    // The exact lines expected at each stage. Those of initialising and finalising carry the tag
    // "2", while the send's warning has none, which is why the loop below reads two different
    // lists.
    std::vector<std::string> initWarning, sendWarning, finalizeWarning;
    std::string reply;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {"without_initialize", {"Error during initializing Core and Core Extensions!"}, none, none, "partial core"},
      {"without_process_message", none,
       {"Message 'SetPersonGuid' not sent: the Core library has no processMessage"}, none, ""},
      {"without_finalize", none, none, {"Error during finalize Core and Core Extensions!"}, "partial core"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    Installer in;
    const std::string file = in.sharedFolder() + "/Core.dylib";
    std::filesystem::create_directories(in.sharedFolder());
    std::filesystem::copy_file(std::string(KIV_PARTIAL_CORE_DIR) + "/" + c.variant + "/Core.dylib", file);

    // True even for the library without initialize: a file that loads is kept, and what it lacks
    // is reported when it is needed.
    EXPECT_TRUE(in.manager()->initCoreLibrary());
    EXPECT_EQ(in.Logged(40, "2"), c.initWarning);
    EXPECT_EQ(VasaSDK::sendCoreMessage(in.manager(), "SetPersonGuid", ""), c.reply);
    EXPECT_EQ(in.Logged(40), c.sendWarning);
    // Checked before the shutdown, so that the opposite result after it proves an unload and not a
    // library that was absent all along.
    ASSERT_TRUE(Mapped(file));
    in.manager()->finalizeCoreLibrary();
    std::vector<std::string> tagged = in.Logged(40, "2");
    // Logged gives everything since the start, so the lines of the initialisation are cut off the
    // front. For "without_initialize" one line goes and nothing may remain.
    tagged.erase(tagged.begin(), tagged.begin() + static_cast<long>(c.initWarning.size()));
    EXPECT_EQ(tagged, c.finalizeWarning);
    EXPECT_FALSE(Mapped(file));
  }
}

TEST(PXIMMessageManagerTest, ShutdownFinalisesThenUnloadsWhateverFinalizeAnswers) {
  for (int answer : {1, 0}) {
    SCOPED_TRACE(answer);
    Installer in;
    FakeCore core(in.root(), in.sharedFolder(), {{"finalize_result", answer}});
    ASSERT_TRUE(in.manager()->initCoreLibrary());
    // Kept before the shutdown, because the path is needed afterwards to ask whether the file is
    // still mapped.
    const std::string file = in.manager()->getCorePath();
    EXPECT_EQ(VasaSDK::sendCoreMessage(in.manager(), "SetPersonGuid", ""), "true");
    in.manager()->finalizeCoreLibrary();

    std::vector<std::string> calls = testing_support::JournalCalls(core.Journal());
    ASSERT_FALSE(calls.empty());
    // Finalize has to be the last call Core sees; a message after it would reach a library that
    // has already shut down.
    EXPECT_EQ(calls.back(), "finalize");
    std::vector<json> fin = core.Journal("core", "finalize");
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0]["reserved"], "");
    EXPECT_FALSE(Mapped(file));
    EXPECT_EQ(in.Logged(40, "2").size(), answer == 1 ? 0u : 1u);
    // Unloaded: later sends go nowhere.
    EXPECT_EQ(VasaSDK::sendCoreMessage(in.manager(), "SetPersonGuid", ""), "");
  }
}

TEST(PXIMMessageManagerTest, AnEmptyReplyToCoreIsAStaticTextWithoutFreeFunction) {
  Installer in;
  VasaSDK::MessageObject m;
  m.messageType = "Applet";
  m.command = "GetUMAClientID";
  FreeFn freeReply = &VasaSDK::freeReplyText;  // must be cleared
  // The callback has to write the out-parameter even when there is nothing to free. A function
  // left in it would make the caller release a static text. No library is loaded here, so this
  // answer does not depend on one.
  const char* reply = coreMessageCallback(m.toCoreMessage(), &freeReply);
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "");
  EXPECT_EQ(freeReply, nullptr);
}

// The apps panel, loaded by a Core that was opened through a descriptor,
// asks the container; the container's answer goes back through Core.
TEST(PXIMMessageManagerTest, CoreDeliversAppletRequestsToTheContextsManager) {
  Installer in;
  // On being loaded, the panel sends a single request, which is what sets off the delivery under
  // test.
  json scenario = {{"reactions",
                    json::array({{{"on", "load"},
                                  {"steps", json::array({{{"send", "request"},
                                                          {"command", "GetUserProfileXml"}}})}}})}};
  FakeCore core(in.root(), in.besideFolder(), {{"apps_panel", scenario}});
  ASSERT_TRUE(in.manager()->initCoreLibrary());
  std::string instance;
  ASSERT_TRUE(VasaSDK::loadApplet("AppsPanel_BL", "1.0", instance));
  // The delivery is waited for because loadApplet may return before the panel's request has gone
  // round through Core.
  ASSERT_TRUE(testing_support::WaitFor([&] { return !core.Journal("core", "deliver").empty(); }));

  json deliver = core.Journal("core", "deliver")[0];
  EXPECT_EQ(deliver["to"], "container");
  EXPECT_EQ(deliver["message"]["command"], "GetUserProfileXml");
  // The container's empty answer arrives as an empty text without a free function, the same form
  // that the direct call of coreMessageCallback gives.
  EXPECT_EQ(deliver["reply"], "");
  EXPECT_EQ(deliver["free_fn"], false);
  // The panel is unloaded while Core is still up; the Installer's destructor finalises Core
  // afterwards.
  EXPECT_TRUE(VasaSDK::unloadApplet("AppsPanel_BL", "1.0", instance));
}

TEST(PXIMMessageManagerTest, ProgressIsRescaledOntoTheLastNinetyPercent) {
  struct Case {
    float in, out;
  };
  // The rule is 10 + 0.9 * progress. For 50 that is 10 + 45 = 55, and for 33.3 it is 10 + 29.97 =
  // 39.97. The first ten percent are left to the workflow's own steps.
  const Case cases[] = {{0, 10}, {50, 55}, {100, 100}, {33.3f, 39.97f}};
  PXIMMessageManager manager;
  std::vector<ProductProgressInfo> seen;
  // The record is copied, since the pointer refers to a local of the caller. The function's return
  // value is what reportProgress hands back.
  manager.setProgressFunction([&seen](ProductProgressInfo* r) {
    seen.push_back(*r);
    return 0;
  });
  for (const Case& c : cases) {
    ProductProgressInfo record;
    record.progress = c.in;
    EXPECT_EQ(manager.reportProgress(&record), 0);
    // The caller's own record is changed too, so reporting the same record twice would scale it
    // twice: 50 would become 55 and then 59.5.
    EXPECT_FLOAT_EQ(record.progress, c.out) << c.in;
  }
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_FLOAT_EQ(seen[1].progress, 55.0f);

  // Every record type passes, with its other fields as they were.
  ProductProgressInfo error;
  // An error record is scaled like the others, 20 becoming 10 + 18 = 28, while its codes stay
  // untouched.
  error.type = kProductProgressError;
  error.progress = 20;
  error.errorCode = 124;
  error.subErrorCode = "ProxyAuthenticationFailure";
  manager.reportProgress(&error);
  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  EXPECT_EQ(seen.back().type, kProductProgressError);
  EXPECT_EQ(seen.back().errorCode, 124);
  EXPECT_STREQ(seen.back().subErrorCode, "ProxyAuthenticationFailure");
  EXPECT_FLOAT_EQ(seen.back().progress, 28.0f);

  // Without a function the record goes nowhere.
  manager.setProgressFunction(nullptr);
  ProductProgressInfo lost;
  EXPECT_EQ(manager.reportProgress(&lost), 0);
  EXPECT_EQ(manager.reportProgress(nullptr), 0);
  EXPECT_EQ(seen.size(), std::size(cases) + 1);
}

}  // namespace
