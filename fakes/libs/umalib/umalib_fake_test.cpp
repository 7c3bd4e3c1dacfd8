/*
 * Exercises the fake UMA library through the C exports a real caller would use, checking both the
 * answers and the journal the library writes. A test builds a fixture with its own root, writes a
 * control file if it wants other than default behaviour, loads the library, makes a reference and
 * then calls the exports. Completion callbacks land in a global queue guarded by a mutex, because
 * they may arrive on another thread. The control file goes in before the load, and unloading comes
 * before the checks on final journal entries.
 */
#include "fakes/libs/umalib/umalib_fake.h"

#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "services/umalib_interface.h"
#include "testing/fake_journal.h"
#include "testing/temp_root.h"
#include "util/native_library.h"
#include "util/path_utils.h"
#include "util/xml_parser.h"

namespace {

using nlohmann::json;
using testing_support::TempRoot;
using namespace umalib_fake;

// RTLD_NOLOAD yields a handle only if the image is already in the process, so asking does not load
// it. A successful dlopen still adds a reference, which dlclose gives back; without that, the
// question itself would keep the library mapped.
bool IsMapped(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// What the library's completion callback delivered.
struct Delivery {
  int32_t status;
  std::string text;
  // Compared with the test's own thread id to tell a callback made inside the request from one
  // made on another thread.
  std::thread::id thread;
};

// The completion callback has no context argument, so what it receives has to go into globals.
// gLock guards gDeliveries, and gCalled is signalled after each addition.
std::mutex gLock;
std::condition_variable gCalled;
std::vector<Delivery> gDeliveries;

// Copies the text into a string, so a record does not depend on how long the library keeps its
// buffer. A null text is stored as "<null>", which keeps it distinct from an empty one.
void Completion(int32_t status, const char* text) {
  std::lock_guard<std::mutex> guard(gLock);
  gDeliveries.push_back({status, text ? text : "<null>", std::this_thread::get_id()});
  gCalled.notify_all();
}

// Takes the oldest delivery out of the queue, or gives nullopt after 30 seconds. The predicate
// looks at the queue before sleeping, so a callback that ran before this call is not missed.
std::optional<Delivery> WaitForDelivery() {
  std::unique_lock<std::mutex> wait(gLock);
  if (!gCalled.wait_for(wait, std::chrono::seconds(30), [] { return !gDeliveries.empty(); })) {
    return std::nullopt;
  }
  Delivery d = gDeliveries.front();
  gDeliveries.erase(gDeliveries.begin());
  return d;
}

// Counts deliveries not yet taken by WaitForDelivery, without waiting for more. Zero therefore
// means either that nothing came or that everything was consumed.
size_t DeliveriesSoFar() {
  std::lock_guard<std::mutex> guard(gLock);
  return gDeliveries.size();
}

// The installer's way of making a request document.
std::string QlxArgs(const std::vector<std::pair<std::string, std::string>>& children) {
  // The checks here are EXPECTs, so a failure marks the test but still returns whatever text was
  // made. Values are passed unescaped, for example "a&b=c<d>", and the children keep the order of
  // the list.
  XMLParser doc;
  EXPECT_TRUE(doc.initWithXMLString("<qlxArgs/>"));
  XMLNodeHandle root = nullptr;
  EXPECT_TRUE(doc.getRootNode(root));
  for (const auto& [name, value] : children) EXPECT_TRUE(doc.addChildToNode(name, value, root));
  std::string xml;
  EXPECT_TRUE(doc.getXMLString(xml));
  return xml;
}

// The journal's form of the same pairs that QlxArgs turns into XML, so one list can serve as both
// the request and the expected entry.
json Fields(const std::vector<std::pair<std::string, std::string>>& children) {
  return testing_support::JournalXml("qlxArgs", children);
}

// One private root with the library laid down where the installer looks for
// it, its control file and its journal; the eight exports looked up.
class FakeUmaLib {
 public:
  // The settings naming the control file and journal are in place before the library can be
  // loaded, since loading already writes an entry. The delivery queue is emptied as well, because
  // it is global and outlives a fixture.
  explicit FakeUmaLib(const char* build = KIV_FAKE_UMALIB)
      : root_(std::map<std::string, std::string>{}) {
    root_.Set("fake.umalib.control", root_.dir() + "/umalib-control.json");
    root_.Set("fake.umalib.journal", root_.dir() + "/umalib-journal.jsonl");
    EXPECT_TRUE(PathUtils::GetSpecialFolderPath(24, path_));
    // Appended without a separator, so the folder path must already end in one.
    path_ += "Q4/UMALib.dylib";
    // A copy of the chosen build goes under the private root, so the loaded path belongs to this
    // fixture alone.
    testing_support::WriteFile(path_, testing_support::ReadFile(build));
    { std::lock_guard<std::mutex> guard(gLock); gDeliveries.clear(); }
  }

  void Control(const json& control) const {
    testing_support::WriteFile(root_.dir() + "/umalib-control.json", control.dump());
  }
  // Writes the text as it stands, which lets a test supply a control file that is not valid JSON.
  void RawControl(const std::string& text) const {
    testing_support::WriteFile(root_.dir() + "/umalib-control.json", text);
  }

  // Fails only when the library itself does not load. An export that is absent leaves its pointer
  // null and the result is still true, so with the build lacking the device-token export fetchIdp
  // must not be called.
  bool Load() {
    if (!lib_.Load(path_)) return false;
    createRef = reinterpret_cast<UMA_createRefExWithXMLParams_fn>(Symbol(UMA_EXPORT_CREATE_REF));
    registerClient =
        reinterpret_cast<UMA_registerClientToGroup_fn>(Symbol(UMA_EXPORT_REGISTER_CLIENT));
    releaseRef = reinterpret_cast<UMA_releaseRef_fn>(Symbol(UMA_EXPORT_RELEASE_REF));
    setProxy = reinterpret_cast<UMA_setProxyCredentialsInUMALibSession_fn>(
        Symbol(UMA_EXPORT_SET_PROXY_CREDENTIALS));
    fetchDefaultUser = reinterpret_cast<UMA_fetchDefaultUserInfoForClientId_fn>(
        Symbol(UMA_EXPORT_FETCH_DEFAULT_USER));
    fetchAccessToken =
        reinterpret_cast<UMA_fetchAccessToken2_fn>(Symbol(UMA_EXPORT_FETCH_ACCESS_TOKEN));
    fetchIdp =
        reinterpret_cast<UMA_fetchIDPResponseForKey_fn>(Symbol(UMA_EXPORT_FETCH_IDP_RESPONSE));
    releaseData = reinterpret_cast<UMA_releaseData_fn>(Symbol(UMA_EXPORT_RELEASE_DATA));
    return true;
  }
  void* Symbol(const char* name) const { return lib_.GetSymbol(name); }
  // The function pointers are not reset here and must not be called afterwards, as their code may
  // be gone.
  bool Unload() { return lib_.Unload(); }
  bool Mapped() const { return IsMapped(path_); }

  // A reference made and registered as the installer does.
  UMALibRef Open() {
    // The caller owns the reference and gives it back with releaseRef. Registration is checked
    // with EXPECT, so the reference is returned even if that step fails.
    UMALibRef ref = createRef(nullptr, QlxArgs(kSession).c_str());
    EXPECT_NE(ref, nullptr);
    EXPECT_EQ(registerClient(ref, "PexoraInstaller_v1_0", 0), UMA_SUCCESS);
    return ref;
  }

  // Reads the file again at each call, so entries written while unloading show up once Unload has
  // returned.
  std::vector<json> Journal() const {
    return testing_support::ReadJournal(root_.dir() + "/umalib-journal.jsonl");
  }
  std::vector<std::string> Calls() const { return testing_support::JournalCalls(Journal()); }
  json Last(const std::string& call) const { return testing_support::LastCall(Journal(), call); }

  // Shared by Open and the journal check of the first test. The userAgent value is itself JSON
  // text, so its quotes have to survive the trip through XML.
  static inline const std::vector<std::pair<std::string, std::string>> kSession = {
      {"LEID", "GM"}, {"userAgent", R"({"ac":"PXInstaller","av":"4.3.0.255"})"}};

  // Null until Load has looked them up.
  UMA_createRefExWithXMLParams_fn createRef = nullptr;
  UMA_registerClientToGroup_fn registerClient = nullptr;
  UMA_releaseRef_fn releaseRef = nullptr;
  UMA_setProxyCredentialsInUMALibSession_fn setProxy = nullptr;
  UMA_fetchDefaultUserInfoForClientId_fn fetchDefaultUser = nullptr;
  UMA_fetchAccessToken2_fn fetchAccessToken = nullptr;
  UMA_fetchIDPResponseForKey_fn fetchIdp = nullptr;
  UMA_releaseData_fn releaseData = nullptr;

 private:
  // Declared first, so it is constructed before the path is asked for and destroyed after lib_.
  TempRoot root_;
  std::string path_;
  NativeLibrary lib_;
};

// Walks one whole session in the order a caller would use and then compares the journal entry by
// entry.
TEST(FakeUmaLibTest, DefaultUserSessionIsAnsweredAndJournalledInOrder) {
  FakeUmaLib fake;
  fake.Control({{"user_id", "ABC@x.y"},
                {"access_token", "tok-1"},
                {"profile", {{"email", "a@b.c"}}}});
  ASSERT_TRUE(fake.Load());

  UMALibRef ref = fake.Open();
  EXPECT_EQ(fake.setProxy(ref, "proxy user", "p&ss=word", 0), UMA_SUCCESS);
  char* data = nullptr;
  ASSERT_EQ(fake.fetchDefaultUser(ref, "PexoraInstaller_v1_0", &data), UMA_SUCCESS);
  ASSERT_NE(data, nullptr);
  XMLParser user;
  ASSERT_TRUE(user.initWithXMLString(data));
  std::string userId;
  ASSERT_TRUE(user.stringValueForXQuery("/UserData/UserID", userId));
  EXPECT_EQ(userId, "ABC@x.y");
  // Takes the address of the pointer, because a successful release also sets the caller's pointer
  // to null.
  EXPECT_EQ(fake.releaseData(ref, 0, &data), UMA_SUCCESS);
  EXPECT_EQ(data, nullptr);

  // The user id read from the first reply goes into the second request, linking the two calls.
  std::vector<std::pair<std::string, std::string>> request = {
      {"clientId", "PexoraInstaller_v1_0"}, {"clientSecret", "s3cret"},
      {"scope", "openid"}, {"userGUID", userId}};
  ASSERT_EQ(fake.fetchAccessToken(ref, QlxArgs(request).c_str(), Completion), UMA_SUCCESS);
  auto delivery = WaitForDelivery();
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->status, UMA_SUCCESS);
  // With no "callback" key in the control file, the answer arrives on a thread other than the
  // caller's.
  EXPECT_NE(delivery->thread, std::this_thread::get_id());
  // Compared as parsed JSON, so key order and spacing do not matter. The profile's email is merged
  // in beside the user id and token.
  EXPECT_EQ(json::parse(delivery->text),
            json({{"userId", "ABC@x.y"}, {"access_token", "tok-1"}, {"email", "a@b.c"}}));

  EXPECT_EQ(fake.releaseRef(&ref), UMA_SUCCESS);
  EXPECT_EQ(ref, nullptr);
  EXPECT_TRUE(fake.Unload());
  EXPECT_FALSE(fake.Mapped());

  // This fixed order relies on the test having waited for the delivery before releasing the
  // reference and unloading.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{
                              "load", "UMA_createRefExWithXMLParams", "UMA_registerClientToGroup",
                              "UMA_setProxyCredentialsInUMALibSession",
                              "UMA_fetchDefaultUserInfoForClientId", "UMA_releaseData",
                              "UMA_fetchAccessToken2", "callback", "UMA_releaseRef", "unload"}));
  auto journal = fake.Journal();
  // The indexes follow the list of calls above: 0 is the load, 3 the proxy call, 5 the data
  // release, 6 the token request, 7 the callback and 9 the unload.
  EXPECT_EQ(journal[0]["build"], "full");
  EXPECT_EQ(journal[1]["reserved_null"], true);
  EXPECT_EQ(journal[1]["xml_fields"], Fields(FakeUmaLib::kSession));
  EXPECT_EQ(journal[1]["ref"], 1);
  EXPECT_EQ(journal[2]["client_id"], "PexoraInstaller_v1_0");
  EXPECT_EQ(journal[2]["options"], 0);
  EXPECT_EQ(journal[3]["user"], "proxy user");
  EXPECT_EQ(journal[3]["password"], "p&ss=word");
  EXPECT_EQ(journal[5]["known_data"], true);
  EXPECT_EQ(journal[6]["request_fields"], Fields(request));
  EXPECT_EQ(journal[6]["callback"], "thread");
  EXPECT_EQ(journal[7]["on"], "own_thread");
  EXPECT_EQ(journal[8]["open_data"], 0);
  EXPECT_EQ(journal[9]["open_refs"], 0);
  EXPECT_EQ(journal[9]["open_data"], 0);
  for (const auto& e : journal) EXPECT_FALSE(e.contains("control_error")) << e;
}

TEST(FakeUmaLibTest, DeviceTokenReplyCarriesTheProfileInsideItsXml) {
  FakeUmaLib fake;
  // The values hold characters that are special in XML and in JSON, so the reply is right only if
  // the profile is escaped at both levels.
  json profile = {{"userId", "U@x"}, {"access_token", "t<&>\"'"}, {"name", "A & B <c>"}};
  fake.Control({{"profile", profile}, {"callback", "caller"}});
  ASSERT_TRUE(fake.Load());
  UMALibRef ref = fake.Open();

  std::vector<std::pair<std::string, std::string>> request = {
      {"clientId", "PexoraInstaller_v1_0"}, {"clientSecret", "s"}, {"scope", "openid"},
      {"deviceId", "dev-1"}, {"deviceToken", "a&b=c<d>"}};
  ASSERT_EQ(fake.fetchIdp(ref, QlxArgs(request).c_str(), Completion), UMA_SUCCESS);
  // Called back before the request returned, on this thread.
  ASSERT_EQ(DeliveriesSoFar(), 1u);
  auto delivery = WaitForDelivery();
  // Setting "callback" to "caller" makes the library call back from inside the request, so the
  // thread is the test's own.
  EXPECT_EQ(delivery->thread, std::this_thread::get_id());
  XMLParser reply;
  ASSERT_TRUE(reply.initWithXMLString(delivery->text)) << delivery->text;
  std::string profileJson;
  ASSERT_TRUE(reply.stringValueForXQuery("/UMALibData/profileData/UserData/UMAProfile",
                                         profileJson));
  // Two layers are undone in turn: the XML query gives back the unescaped text, and that text
  // parses as the original profile.
  EXPECT_EQ(json::parse(profileJson), profile);

  EXPECT_EQ(fake.releaseRef(&ref), UMA_SUCCESS);
  auto entry = fake.Last("UMA_fetchIDPResponseForKey");
  EXPECT_EQ(entry["request_fields"], Fields(request));
  EXPECT_EQ(fake.Last("callback")["on"], "caller");
}

// Each control row, run through one access-token and one device-token request.
TEST(FakeUmaLibTest, CallbackFollowsTheControlFile) {
  struct Case {
    const char* name;
    json control;
    // What the request itself returns, separate from callbackStatus, which arrives later through
    // the callback. A row with status 17 still has a request status of 0.
    int32_t requestStatus;
    bool calledBack;
    int32_t callbackStatus;
  };
  const Case cases[] = {
      {"own thread, later", {{"callback", "thread"}, {"callback_delay_ms", 50}}, 0, true, 0},
      {"never", {{"callback", "none"}}, 0, false, 0},
      {"error status", {{"callback_status", 17}}, 0, true, 17},
      {"access request refused", {{"access_token_request_status", 5}, {"idp_request_status", 5}},
       5, false, 0},
  };
  for (const auto& c : cases) {
    for (bool idp : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (idp ? ", device token" : ", access token"));
      FakeUmaLib fake;
      fake.Control(c.control);
      ASSERT_TRUE(fake.Load());
      UMALibRef ref = fake.Open();
      // The two exports share a signature, so the rest of the pass is the same for either one.
      auto fetch = idp ? fake.fetchIdp : fake.fetchAccessToken;
      EXPECT_EQ(fetch(ref, QlxArgs({{"clientId", "c"}}).c_str(), Completion), c.requestStatus);
      if (c.calledBack) {
        auto delivery = WaitForDelivery();
        ASSERT_TRUE(delivery);
        EXPECT_EQ(delivery->status, c.callbackStatus);
        if (c.callbackStatus != 0) {
          // On an error the text is empty rather than null; a null would have been recorded as
          // "<null>".
          EXPECT_EQ(delivery->text, "");
        }
      }
      EXPECT_EQ(fake.releaseRef(&ref), UMA_SUCCESS);
      ASSERT_TRUE(fake.Unload());
      // Checked after the unload, when the expected delivery has been taken. Anything left would
      // be a second callback or one that should not have come.
      EXPECT_EQ(DeliveriesSoFar(), 0u);
      auto calls = fake.Calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "callback"), c.calledBack ? 1 : 0);
      // Shows that "none" and a refused request leave no callback pending, since a pending one
      // would be journalled as cancelled on unload.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "callback_cancelled"), 0);
    }
  }
}

TEST(FakeUmaLibTest, UnloadingCancelsACallbackStillWaiting) {
  FakeUmaLib fake;
  // 600000 ms is ten minutes, so the callback is still waiting when the library is unloaded
  // moments later.
  fake.Control({{"callback_delay_ms", 600000}});
  ASSERT_TRUE(fake.Load());
  UMALibRef ref = fake.Open();
  ASSERT_EQ(fake.fetchAccessToken(ref, QlxArgs({{"clientId", "c"}}).c_str(), Completion),
            UMA_SUCCESS);
  EXPECT_EQ(fake.releaseRef(&ref), UMA_SUCCESS);
  ASSERT_TRUE(fake.Unload());
  EXPECT_FALSE(fake.Mapped());
  EXPECT_EQ(DeliveriesSoFar(), 0u);
  auto calls = fake.Calls();
  // Guards the index below, which would wrap around on a shorter list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "callback_cancelled");
  EXPECT_EQ(calls.back(), "unload");
}

TEST(FakeUmaLibTest, SessionAnswersFollowTheControlFile) {
  struct Case {
    const char* name;
    json control;
    bool refMade;
    int32_t registerStatus, proxyStatus, defaultUserStatus;
    // Also decides whether the row has a text to release.
    const char* userXml;  // null: no text handed out
  };
  const Case cases[] = {
      {"defaults", json::object(), true, 0, 0, 0,
       "<UserData><UserID>1A2B3C4D5E6F7A8B@kiv.fake</UserID></UserData>"},
      {"no reference", {{"create_ref", false}}, false, kUmaFakeUnknownRef, kUmaFakeUnknownRef,
       kUmaFakeUnknownRef, nullptr},
      {"refusals", {{"register_status", 9}, {"proxy_status", 8}}, true, 9, 8, 0,
       "<UserData><UserID>1A2B3C4D5E6F7A8B@kiv.fake</UserID></UserData>"},
      {"no default user", {{"user_present", false}}, true, 0, 0, kUmaFakeNoDefaultUser, nullptr},
      {"default user refused", {{"default_user_status", 6}}, true, 0, 0, 6, nullptr},
      {"user id escaped", {{"user_id", "a<b>&c"}}, true, 0, 0, 0,
       "<UserData><UserID>a&lt;b&gt;&amp;c</UserID></UserData>"},
      {"user XML as given", {{"default_user_xml", "<UserData><Broken>"}}, true, 0, 0, 0,
       "<UserData><Broken>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUmaLib fake;
    fake.Control(c.control);
    ASSERT_TRUE(fake.Load());
    UMALibRef ref = fake.createRef(nullptr, "<qlxArgs/>");
    EXPECT_EQ(ref != nullptr, c.refMade);
    EXPECT_EQ(fake.registerClient(ref, "id", 0), c.registerStatus);
    EXPECT_EQ(fake.setProxy(ref, "u", "p", 0), c.proxyStatus);
    // Starting from a non-null value means the null check below can pass only if the call cleared
    // the pointer itself.
    char* data = reinterpret_cast<char*>(&fake);  // overwritten in every case
    EXPECT_EQ(fake.fetchDefaultUser(ref, "id", &data), c.defaultUserStatus);
    if (c.userXml) {
      ASSERT_NE(data, nullptr);
      EXPECT_STREQ(data, c.userXml);
      EXPECT_EQ(fake.releaseData(ref, 0, &data), UMA_SUCCESS);
    } else {
      EXPECT_EQ(data, nullptr);
    }
    // The row without a reference has nothing to release, and releasing null would be refused.
    if (ref) {
      EXPECT_EQ(fake.releaseRef(&ref), UMA_SUCCESS);
    }
    ASSERT_TRUE(fake.Unload());
    EXPECT_EQ(fake.Last("unload")["open_refs"], 0);
    EXPECT_EQ(fake.Last("unload")["open_data"], 0);
  }
}

// A caller that mixes up references or texts is told so, and the journal
// shows what it left open.
TEST(FakeUmaLibTest, UnknownReferencesAndTextsAreRefused) {
  FakeUmaLib fake;
  ASSERT_TRUE(fake.Load());
  // A session document that does not parse still makes a reference; the
  // journal shows it as it came.
  UMALibRef broken = fake.createRef(nullptr, "<qlxArgs><LEID>GM</qlxArgs>");
  EXPECT_NE(broken, nullptr);
  // A document that cannot be split into fields is journalled with null fields and its raw text
  // under "xml".
  EXPECT_EQ(fake.Last("UMA_createRefExWithXMLParams")["xml_fields"], nullptr);
  EXPECT_EQ(fake.Last("UMA_createRefExWithXMLParams")["xml"], "<qlxArgs><LEID>GM</qlxArgs>");
  EXPECT_EQ(fake.releaseRef(&broken), UMA_SUCCESS);

  UMALibRef ref = fake.Open();
  // A successful release nulls the variable it is given, so this copy is needed to try the old
  // reference again.
  UMALibRef kept = ref;
  char* data = nullptr;
  ASSERT_EQ(fake.fetchDefaultUser(ref, "id", &data), UMA_SUCCESS);
  // A text the library did not hand out. It lies on the stack, so the library must refuse it
  // without freeing it, and the pointer stays as it was.
  char foreign[] = "<UserData/>";
  char* foreignPtr = foreign;
  EXPECT_EQ(fake.releaseData(ref, 0, &foreignPtr), kUmaFakeUnknownData);
  EXPECT_EQ(foreignPtr, foreign);
  EXPECT_EQ(fake.releaseData(ref, 0, nullptr), kUmaFakeBadArgument);

  EXPECT_EQ(fake.releaseRef(&ref), UMA_SUCCESS);
  // Releasing a reference does not free the texts fetched through it; this one stays counted until
  // the unload.
  EXPECT_EQ(fake.Last("UMA_releaseRef")["open_data"], 1);
  // The released reference is gone for every call.
  EXPECT_EQ(fake.releaseRef(&kept), kUmaFakeUnknownRef);
  EXPECT_EQ(fake.registerClient(kept, "id", 0), kUmaFakeUnknownRef);
  EXPECT_EQ(fake.fetchAccessToken(kept, "<qlxArgs/>", Completion), kUmaFakeUnknownRef);
  EXPECT_EQ(fake.Last("UMA_registerClientToGroup")["ref"], nullptr);
  EXPECT_EQ(fake.releaseRef(nullptr), kUmaFakeUnknownRef);

  UMALibRef open = fake.Open();
  EXPECT_EQ(fake.fetchAccessToken(open, "<qlxArgs/>", nullptr), kUmaFakeBadArgument);
  ASSERT_TRUE(fake.Unload());
  // Of the three references made, only the last was never released. The open text is the one
  // fetched before the second was released.
  EXPECT_EQ(fake.Last("unload")["open_refs"], 1);
  EXPECT_EQ(fake.Last("unload")["open_data"], 1);
  EXPECT_EQ(DeliveriesSoFar(), 0u);
}

// A forced status makes the release do nothing: the caller's pointers stay set and the unload
// entry still counts both items as open.
TEST(FakeUmaLibTest, ForcedReleaseFailuresKeepWhatTheyHold) {
  FakeUmaLib fake;
  fake.Control({{"release_data_status", 3}, {"release_ref_status", 4}});
  ASSERT_TRUE(fake.Load());
  UMALibRef ref = fake.Open();
  char* data = nullptr;
  ASSERT_EQ(fake.fetchDefaultUser(ref, "id", &data), UMA_SUCCESS);
  EXPECT_EQ(fake.releaseData(ref, 0, &data), 3);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(fake.releaseRef(&ref), 4);
  EXPECT_NE(ref, nullptr);
  ASSERT_TRUE(fake.Unload());
  EXPECT_EQ(fake.Last("unload")["open_refs"], 1);
  EXPECT_EQ(fake.Last("unload")["open_data"], 1);
}

TEST(FakeUmaLibTest, SecondBuildLacksOnlyTheDeviceTokenExport) {
  const char* exports[] = {UMA_EXPORT_CREATE_REF,          UMA_EXPORT_REGISTER_CLIENT,
                           UMA_EXPORT_RELEASE_REF,         UMA_EXPORT_SET_PROXY_CREDENTIALS,
                           UMA_EXPORT_FETCH_DEFAULT_USER,  UMA_EXPORT_FETCH_ACCESS_TOKEN,
                           UMA_EXPORT_FETCH_IDP_RESPONSE,  UMA_EXPORT_RELEASE_DATA};
  for (const char* build : {KIV_FAKE_UMALIB, KIV_FAKE_UMALIB_WITHOUT_IDP}) {
    // Both builds have the same file name, so they are told apart by the whole path.
    bool withoutIdp = std::string(build) == KIV_FAKE_UMALIB_WITHOUT_IDP;
    SCOPED_TRACE(build);
    EXPECT_EQ(std::string(build).substr(std::string(build).rfind('/')), "/UMALib.dylib");
    FakeUmaLib fake(build);
    ASSERT_TRUE(fake.Load());
    for (const char* name : exports) {
      // The lookup must fail for just one name in one build, and succeed for the other names in
      // both.
      bool expected = !(withoutIdp && std::string(name) == UMA_EXPORT_FETCH_IDP_RESPONSE);
      EXPECT_EQ(fake.Symbol(name) != nullptr, expected) << name;
    }
    ASSERT_TRUE(fake.Unload());
    EXPECT_FALSE(fake.Mapped());
    EXPECT_EQ(fake.Journal().front()["build"], withoutIdp ? "without_idp" : "full");
  }
}

TEST(FakeUmaLibTest, MalformedControlFilesFallBackToDefaults) {
  struct Case {
    const char* name;
    std::string control;
    // Whether the library reports the file as a "control_error". A well-formed object with values
    // of the wrong type falls back to defaults without a report, while text that is not a JSON
    // object is reported.
    bool complaint;
  };
  const Case cases[] = {
      {"not JSON", "{\"user_present\": fal", true},
      {"not an object", "[1, 2]", true},
      {"wrong types", R"({"user_present": "no", "register_status": "9", "callback": 3,
                          "user_id": 7, "profile": [1], "callback_delay_ms": "x"})",
       false},
      {"empty file", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUmaLib fake;
    fake.RawControl(c.control);
    ASSERT_TRUE(fake.Load());
    UMALibRef ref = fake.Open();
    char* data = nullptr;
    ASSERT_EQ(fake.fetchDefaultUser(ref, "id", &data), UMA_SUCCESS);
    EXPECT_STREQ(data, "<UserData><UserID>1A2B3C4D5E6F7A8B@kiv.fake</UserID></UserData>");
    EXPECT_EQ(fake.releaseData(ref, 0, &data), UMA_SUCCESS);
    ASSERT_EQ(fake.fetchAccessToken(ref, "<qlxArgs/>", Completion), UMA_SUCCESS);
    auto delivery = WaitForDelivery();
    ASSERT_TRUE(delivery);
    // The exact match also shows that the unusable "profile" list added no fields.
    EXPECT_EQ(json::parse(delivery->text),
              json({{"userId", kUmaFakeUserId}, {"access_token", kUmaFakeAccessToken}}));
    EXPECT_EQ(fake.releaseRef(&ref), UMA_SUCCESS);
    // The complaint is looked for on the entry of an ordinary call, where it appears as an extra
    // field.
    EXPECT_EQ(fake.Last("UMA_registerClientToGroup").contains("control_error"), c.complaint);
  }
}

}  // namespace
