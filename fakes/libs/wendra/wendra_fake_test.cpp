/*
 * Loads the built fake messaging library as a client would and checks both what reaches the
 * callbacks and what the journal says. Responses arrive on the library's own thread, so the
 * callbacks record into globals under gLock and the tests wait on gArrived. Each FakeWendra
 * prepares a private root with the settings and a copy of the library, and empties those globals.
 * A test then loads, initialises and sends, and closes or unloads before it reads the results, so
 * that no late answer can change them.
 */
#include "fakes/libs/wendra/wendra_fake.h"

#include <dlfcn.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "core/wendra_interface.h"
#include "testing/fake_journal.h"
#include "testing/temp_root.h"
#include "util/native_library.h"
#include "util/path_utils.h"

namespace {

using nlohmann::json;
using testing_support::TempRoot;
using namespace wendra_fake;

constexpr const char* kRequestNamespace = "wendra.SuiteMessage.zpxc.app.ShowNotificationRequest";
// The message holds "&amp;" so that the two journal forms differ: "record" keeps the raw text,
// while "payload_fields" shows a plain "&".
constexpr const char* kRequestXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<request>\n"
    "  <requestid>6F1C2B0A-3D4E-4F50-8A9B-0C1D2E3F4A5B</requestid>\n"
    "  <context>KIVB</context>\n  <ackNamespace>kiv.app.ShowNotificationResponse</ackNamespace>\n"
    "  <title>Pexora</title>\n  <message>Your app is ready &amp; waiting</message>\n</request>\n";

// What reached the client's callbacks.
struct Received {
  // True for a NULL record; the strings are then left empty.
  bool null;
  std::string messageNamespace, payload, target;
  std::thread::id thread;
};

// Guards gReceived and gEvents. OnEvent runs inside initialize on the test's thread, OnResponse on
// a thread of the library.
std::mutex gLock;
std::condition_variable gArrived;
std::vector<Received> gReceived;
int gEvents = 0;

// The 0 returned here is what the journal shows as "event_result".
int32_t OnEvent(const WendraMessage* message) {
  std::lock_guard<std::mutex> guard(gLock);
  ++gEvents;
  EXPECT_STREQ(message->messageNamespace, kWendraFakeInitializedNamespace);
  return 0;
}

// Copies the strings, because the record is valid only during the call.
void OnResponse(const WendraMessage* message) {
  std::lock_guard<std::mutex> guard(gLock);
  if (message) {
    gReceived.push_back({false, message->messageNamespace, message->payload, message->target,
                         std::this_thread::get_id()});
  } else {
    gReceived.push_back({true, "", "", "", std::this_thread::get_id()});
  }
  gArrived.notify_all();
}

// Returns at once when enough responses are already in, and false after 30 seconds. More than
// `count` also passes, so the tests check the exact number afterwards.
bool WaitForResponses(size_t count) {
  std::unique_lock<std::mutex> wait(gLock);
  return gArrived.wait_for(wait, std::chrono::seconds(30),
                           [count] { return gReceived.size() >= count; });
}

std::vector<Received> Responses() {
  std::lock_guard<std::mutex> guard(gLock);
  return gReceived;
}

// The library laid down where the relaunched copy loads it, in a private root.
class FakeWendra {
 public:
  FakeWendra() {
    // Both settings must be in place before Load, since the library writes its "load" line while
    // it is being mapped.
    root_.Set("fake.wendra.control", root_.dir() + "/wendra-control.json");
    root_.Set("fake.wendra.journal", root_.dir() + "/wendra-journal.jsonl");
    EXPECT_TRUE(PathUtils::GetSpecialFolderPath(29, path_));
    EXPECT_TRUE(PathUtils::AppendPathComponent(path_, "TPX"));
    EXPECT_TRUE(PathUtils::AppendPathComponent(path_, "WendraWrapper.dylib"));
    testing_support::WriteFile(path_, testing_support::ReadFile(KIV_FAKE_WENDRA));
    std::lock_guard<std::mutex> guard(gLock);
    // The globals outlive a fixture, and one test builds several in a loop, so leftovers would be
    // counted again.
    gReceived.clear();
    gEvents = 0;
  }

  // Can be called between library calls too, as the library reads the file afresh each time. A
  // test that never calls it gets the default behaviour.
  void Control(const json& control) const {
    testing_support::WriteFile(root_.dir() + "/wendra-control.json", control.dump());
  }

  bool Load() {
    if (!lib_.Load(path_)) return false;
    // These pointers lead into the mapped library and must not be called after Unload.
    initialize = reinterpret_cast<initializeWendra_fn>(lib_.GetSymbol(WENDRA_EXPORT_INITIALIZE));
    close = reinterpret_cast<closeWendra_fn>(lib_.GetSymbol(WENDRA_EXPORT_CLOSE));
    send = reinterpret_cast<sendMessage_fn>(lib_.GetSymbol(WENDRA_EXPORT_SEND_MESSAGE));
    return initialize && close && send;
  }
  bool Unload() { return lib_.Unload(); }
  bool Mapped() const {
    // RTLD_NOLOAD gives a handle only if the library is already mapped, so asking does not load
    // it. A handle obtained this way adds a reference, and without the dlclose the library would
    // stay mapped after Unload.
    void* h = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }

  int32_t SendRequest() const {
    WendraMessage request{kRequestNamespace, kRequestXml, "KTVS", "", 0};
    return send(&request);
  }

  std::vector<json> Journal() const {
    return testing_support::ReadJournal(root_.dir() + "/wendra-journal.jsonl");
  }
  std::vector<std::string> Calls() const { return testing_support::JournalCalls(Journal()); }

  initializeWendra_fn initialize = nullptr;
  closeWendra_fn close = nullptr;
  sendMessage_fn send = nullptr;

 private:
  TempRoot root_;
  std::string path_;
  NativeLibrary lib_;
};

TEST(FakeWendraTest, RequestIsJournalledAndAnsweredFromTheLibrarysThread) {
  FakeWendra fake;
  ASSERT_TRUE(fake.Load());
  ASSERT_EQ(fake.initialize(OnEvent, "KIVB", OnResponse), WENDRA_SUCCESS);
  ASSERT_EQ(fake.SendRequest(), WENDRA_SUCCESS);
  // Closing at once could cancel the answer before it is delivered, so the test waits for it
  // first.
  ASSERT_TRUE(WaitForResponses(1));
  EXPECT_EQ(fake.close(), WENDRA_SUCCESS);
  ASSERT_TRUE(fake.Unload());
  EXPECT_FALSE(fake.Mapped());

  auto got = Responses();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].null);
  EXPECT_EQ(got[0].messageNamespace, kWendraFakeResponseNamespace);
  EXPECT_EQ(got[0].payload,
            "<response><requestid>6F1C2B0A-3D4E-4F50-8A9B-0C1D2E3F4A5B</requestid></response>");
  // The answer must not come from within sendMessage on the caller's thread.
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
  EXPECT_EQ(gEvents, 1);

  // This order also fixes the indices used below: 1 is the initialisation, 2 the request, 3 the
  // answer and 4 the close.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"load", "initializeWendra", "sendMessage",
                                                    "answer", "closeWendra", "unload"}));
  auto journal = fake.Journal();
  EXPECT_EQ(journal[1]["client"], "KIVB");
  EXPECT_EQ(journal[1]["event_callback"], true);
  EXPECT_EQ(journal[1]["response_callback"], true);
  EXPECT_EQ(journal[1]["event_result"], 0);
  EXPECT_EQ(journal[2]["record"], json({{"namespace", kRequestNamespace},
                                        {"payload", kRequestXml},
                                        {"target", "KTVS"},
                                        {"reserved", ""},
                                        {"reserved_flag", 0}}));
  EXPECT_EQ(journal[2]["payload_fields"], json::parse(R"({"root": "request", "children": [
                ["requestid", "6F1C2B0A-3D4E-4F50-8A9B-0C1D2E3F4A5B"], ["context", "KIVB"],
                ["ackNamespace", "kiv.app.ShowNotificationResponse"], ["title", "Pexora"],
                ["message", "Your app is ready & waiting"]]})"));
  EXPECT_EQ(journal[3]["record"]["namespace"], kWendraFakeResponseNamespace);
  EXPECT_EQ(journal[4]["cancelled"], 0);
}

TEST(FakeWendraTest, AnswersFollowTheControlFileInOrder) {
  FakeWendra fake;
  // The answers are a NULL record, one with its own namespace and payload, and one sent 30 ms
  // later that sets only the target and so takes the default namespace.
  fake.Control({{"answers",
                 {nullptr,
                  {{"namespace", "wendra.SuiteMessage.other"}, {"payload", "<x/>"}},
                  {{"delay_ms", 30}, {"target", "T"}}}}});
  ASSERT_TRUE(fake.Load());
  ASSERT_EQ(fake.initialize(OnEvent, "KIVB", OnResponse), WENDRA_SUCCESS);
  ASSERT_EQ(fake.SendRequest(), WENDRA_SUCCESS);
  ASSERT_TRUE(WaitForResponses(3));
  EXPECT_EQ(fake.close(), WENDRA_SUCCESS);

  auto got = Responses();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].null);
  EXPECT_EQ(got[1].messageNamespace, "wendra.SuiteMessage.other");
  EXPECT_EQ(got[1].payload, "<x/>");
  EXPECT_EQ(got[2].messageNamespace, kWendraFakeResponseNamespace);
  EXPECT_EQ(got[2].target, "T");
  auto journal = fake.Journal();
  // Entries 0 to 2 are load, initialise and send, so entry 3 is the first answer, the NULL one.
  EXPECT_EQ(journal[3]["record"], nullptr);
}

// An unanswered request, and answers still waiting when the client closes or
// unloads the library: none of them reaches the client afterwards.
TEST(FakeWendraTest, AnswersNotYetDeliveredAreDroppedByCloseAndUnload) {
  struct Case {
    const char* name;
    json answers;
    bool closeFirst;
    size_t cancelled;
  };
  // A delay of 600000 ms is ten minutes, so the first answer is still waiting when the case ends.
  // In the second case the one behind it is lost as well, which makes 2.
  const Case cases[] = {
      {"no answer", json::array(), true, 0},
      {"closed while waiting", {{{"delay_ms", 600000}}, json::object()}, true, 2},
      {"unloaded while waiting", {{{"delay_ms", 600000}}}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWendra fake;
    fake.Control({{"answers", c.answers}});
    ASSERT_TRUE(fake.Load());
    ASSERT_EQ(fake.initialize(OnEvent, "KIVB", OnResponse), WENDRA_SUCCESS);
    ASSERT_EQ(fake.SendRequest(), WENDRA_SUCCESS);
    if (c.closeFirst) {
      EXPECT_EQ(fake.close(), WENDRA_SUCCESS);
      // Close journals after it has stopped the answers, so its line is the last one and holds the
      // final count.
      EXPECT_EQ(fake.Journal().back()["cancelled"], c.cancelled);
    }
    ASSERT_TRUE(fake.Unload());
    EXPECT_FALSE(fake.Mapped());
    // Read after the unload, when no library thread is left that could still add a response.
    EXPECT_TRUE(Responses().empty());
    auto journal = fake.Journal();
    EXPECT_EQ(journal.back()["call"], "unload");
    // Close takes the count and resets it, so the unload after it reports 0; without a close the
    // unload reports the lost answers itself.
    EXPECT_EQ(journal.back()["cancelled"], c.closeFirst ? 0 : c.cancelled);
  }
}

TEST(FakeWendraTest, RefusedCallsAnswerNothing) {
  FakeWendra fake;
  ASSERT_TRUE(fake.Load());
  // Before initialisation, and after close.
  EXPECT_EQ(fake.SendRequest(), kWendraFakeNotReady);
  // With no event callback the initialisation still succeeds, but gEvents stays at 0.
  ASSERT_EQ(fake.initialize(nullptr, "KIVB", OnResponse), WENDRA_SUCCESS);
  EXPECT_EQ(fake.send(nullptr), kWendraFakeBadArgument);
  EXPECT_EQ(fake.close(), WENDRA_SUCCESS);
  EXPECT_EQ(fake.SendRequest(), kWendraFakeNotReady);

  fake.Control({{"init_status", 7}, {"send_status", 8}});
  // A refused initialisation leaves the library closed, so the send below gets the not-ready code
  // instead of the 8 from the control file.
  EXPECT_EQ(fake.initialize(OnEvent, "KIVB", OnResponse), 7);
  EXPECT_EQ(fake.SendRequest(), kWendraFakeNotReady);
  // Replaces the whole file, so "init_status" is gone and the next initialisation succeeds.
  fake.Control({{"send_status", 8}});
  ASSERT_EQ(fake.initialize(OnEvent, "KIVB", OnResponse), WENDRA_SUCCESS);
  // The library is ready now, so the control file's own status comes through.
  EXPECT_EQ(fake.SendRequest(), 8);
  EXPECT_EQ(fake.close(), WENDRA_SUCCESS);
  ASSERT_TRUE(fake.Unload());

  EXPECT_TRUE(Responses().empty());
  EXPECT_EQ(gEvents, 1);  // only the accepted initialisation with a callback
  for (const auto& e : fake.Journal()) {
    if (e["call"] == "initializeWendra" && e["status"] != 0) {
      EXPECT_EQ(e["event_result"], nullptr);
    }
    EXPECT_NE(e["call"], "answer");
  }
}

}  // namespace
