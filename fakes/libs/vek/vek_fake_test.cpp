/*
 * Loads a copy of the built fake library and checks it from outside. A test writes a JSON control
 * file, starts the library through looked-up function pointers, then compares what the callback
 * recorded with what the journal holds. The callback reaches its test through one global recorder,
 * which the fixture sets and clears. The library reads the control file afresh at a start or
 * status call, so it must be written before that call, while the journal keeps growing until a
 * test removes it. The last two tests parse control text directly, without loading a library.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/vek_interface.h"
#include "fakes/libs/vek/testdata/vek_layout.h"
#include "fakes/libs/vek/vek_control.h"
#include "testing/fake_journal.h"
#include "testing/code_sign_chain.h"
#include "testing/temp_root.h"
#include "util/file_utils.h"
#include "util/native_library.h"
#include "util/signature_check.h"

extern "C" {
// No bound is declared here, so the comparison relies on the array holding at least as many
// entries as the list expanded on the C++ side.
extern const size_t kivVekLayoutC[];
}

namespace {

using nlohmann::json;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Both local arrays expand from the same list, so index i means the same offset or size in the
// values, the names and the C array. A difference would mean that C and C++ code read a field of
// the shared records at different places.
TEST(VekInterfaceTest, CAndCppLayTheRecordsOutAlike) {
  const size_t layout[] = {KIV_VEK_LAYOUT(KIV_VEK_OFFSET, KIV_VEK_SIZE)};
  const char* names[] = {KIV_VEK_LAYOUT(KIV_VEK_FIELD_NAME, KIV_VEK_SIZE_NAME)};
  for (size_t i = 0; i < std::size(layout); ++i) EXPECT_EQ(kivVekLayoutC[i], layout[i]) << names[i];
}

// What the callback saw of one call.
struct Seen {
  float percent;
  int32_t event;
  int32_t errorCode;
  bool recoverable;
  int32_t subErrorCode;
  // Copied into a string because the library's pointer leads into its loaded script, which is gone
  // once the start call returns, and the tests look at it only after that.
  std::optional<std::string> errorDetail;
  float downloadCompleteBeforeCancel;
  float downloadRate;
  int32_t buttonClickTime;
  // Kept so that a test can tell the library's worker thread from its own.
  std::thread::id thread;
};

// One answer of the recording callback; with a user, the proxy fields are
// pointed at the recorder's texts first.
struct Answer {
  InstallResponse response;
  const char* proxyUser = nullptr;
  // Must be set whenever proxyUser is: the callback assigns both to strings, and a string cannot
  // be assigned from a null pointer.
  const char* proxyPassword = nullptr;
};

// The callback has no context argument: one recorder per test, reached
// through a global.
struct Recorder {
  // Held during a callback, which runs on the library's thread. The tests read the fields without
  // it, which works because the start call joins that thread before it returns.
  std::mutex lock;
  std::vector<Seen> calls;
  std::vector<Answer> answers;  // in turn; the last repeats; none: 0
  // They live in the recorder and not in the callback because the library reads the proxy fields
  // after the callback has returned, when it journals the retry.
  std::string user, password;   // what the proxy fields point at
};
// The callback uses this without a null check, so the library may call it only while a fixture
// object exists.
Recorder* gRecorder = nullptr;

// Records the call first and picks the answer afterwards, so a call answered with an abort is in
// the list too.
InstallResponse RecordingCallback(InstallProgressInfo* info) {
  std::lock_guard<std::mutex> lock(gRecorder->lock);
  Recorder& r = *gRecorder;
  Seen seen{info->percent,
            info->event,
            info->errorCode,
            info->recoverable != 0,
            info->subErrorCode,
            info->errorDetail ? std::optional<std::string>(info->errorDetail) : std::nullopt,
            info->downloadCompleteBeforeCancel,
            info->downloadRate,
            info->buttonClickTime,
            std::this_thread::get_id()};
  size_t n = r.calls.size();
  r.calls.push_back(seen);
  if (r.answers.empty()) return INSTALL_RESPONSE_NONE;
  // n is the number of earlier calls, capped at the last answer. With two answers, calls 0, 1, 2
  // and 3 get answers 0, 1, 1 and 1. The empty list has returned above, so size() - 1 cannot wrap
  // round.
  const Answer& a = r.answers[std::min(n, r.answers.size() - 1)];
  // Without a user the record's proxy fields stay as they were. What is written here remains for
  // the following calls of the same step, since the library keeps one record per step.
  if (a.proxyUser) {
    r.user = a.proxyUser;
    r.password = a.proxyPassword;
    info->proxyUser = r.user.c_str();
    info->proxyPassword = r.password.c_str();
  }
  return a.response;
}

// One loaded copy of the library and its three exports. Load must have succeeded before Start,
// GetInstallStatus or FreeString is used, because these call through pointers that are null until
// then.
class VekFake {
 public:
  // A copy of the built library below the temporary folder, loaded from there.
  VekFake(const testing_support::TempRoot& temp, const char* built = KIV_FAKE_VEK_NEW,
          const std::string& folder = "lib") {
    path_ = temp.dir() + "/" + folder + "/ZentuVEK.dylib";
    std::filesystem::create_directories(temp.dir() + "/" + folder);
    // Throws when the target already exists. A test that builds several of these with the same
    // folder has to remove the folder in between.
    std::filesystem::copy_file(built, path_);
  }
  // Loading alone already runs library code: its constructor function journals a "load" entry, so
  // the journal setting must be in place by now. The casts rely on the typedefs matching the
  // exports, which the library asserts when it is built.
  bool Load() {
    if (!library_.Load(path_)) return false;
    start_ = reinterpret_cast<VekStartWorkflowFunction>(library_.GetSymbol("vek_startWorkflow"));
    status_ = reinterpret_cast<VekGetInstallStatusFunction>(library_.GetSymbol("vek_getInstallStatus"));
    free_ = reinterpret_cast<VekFreeStringFunction>(library_.GetSymbol("vek_freeString"));
    return start_ && status_ && free_;
  }
  const std::string& path() const { return path_; }
  VekStatus Start(const VekStartInfo* start, VekStartOut* out) { return start_(start, out); }
  void GetInstallStatus(char** text) { status_(text); }
  void FreeString(char** text) { free_(text); }

 private:
  std::string path_;
  NativeLibrary library_;
  VekStartWorkflowFunction start_ = nullptr;
  VekGetInstallStatusFunction status_ = nullptr;
  VekFreeStringFunction free_ = nullptr;
};

// Gives a test its own temporary folder, settings and recorder. The library runs inside the test
// process, so it can call straight back into the recorder.
class VekFakeTest : public ::testing::Test {
 protected:
  // Only names the two files in the settings and creates neither. A test that never calls Control
  // therefore runs without a control file.
  VekFakeTest() {
    temp_.Set("fake.vek.control", temp_.dir() + "/control.json");
    temp_.Set("fake.vek.journal", temp_.dir() + "/journal.jsonl");
    gRecorder = &recorder_;
  }
  ~VekFakeTest() override { gRecorder = nullptr; }

  // Takes effect at the next start or status call, even when the library is already loaded.
  void Control(const json& control) { WriteFile(temp_.dir() + "/control.json", control.dump()); }

  // The journal's entries (of one call, when given) without their pid and time.
  std::vector<json> Journal(const std::string& call = "") const {
    std::vector<json> entries;
    for (json entry : testing_support::ReadJournal(temp_.dir() + "/journal.jsonl")) {
      // The pid shows that the entry comes from this process. It and the time change from run to
      // run, so they are removed to let tests compare whole entries.
      EXPECT_EQ(entry.at("pid"), getpid());
      entry.erase("pid");
      entry.erase("time_ms");
      if (call.empty() || entry.at("call") == call) entries.push_back(entry);
    }
    return entries;
  }
  // The answers as the library journalled them, in call order; the recorder holds only what the
  // callback was shown.
  std::vector<int> Answers() const {
    std::vector<int> answers;
    for (const json& call : Journal("callback")) answers.push_back(call.at("answer").get<int>());
    return answers;
  }
  std::vector<int32_t> EventsSeen() {
    std::vector<int32_t> events;
    for (const Seen& s : recorder_.calls) events.push_back(s.event);
    return events;
  }

  // Runs the library with the recording callback and the given start texts.
  VekStatus Run(VekFake& fake, const char* user = "", const char* password = "") {
    // Zeroed first, so the reserved field is journalled as 0. The structures and texts can be
    // locals because the library makes its last callback before Start returns.
    VekStartInfo start{};
    start.progressCallback = RecordingCallback;
    start.hubApplicationXml = "<application><name>Pexora</name></application>";
    start.proxyUserName = user;
    start.proxyPassword = password;
    VekStartOut out{0, 0};
    return fake.Start(&start, &out);
  }

  testing_support::TempRoot temp_;
  Recorder recorder_;
};

TEST_F(VekFakeTest, PlaysTheScriptedEventsFromItsOwnThread) {
  Control({{"events",
            {{{"event", 1}},
             {{"after_ms", 5}, {"percent", 40.5}},
             {{"event", 2}, {"downloadCompleteBeforeCancel", 100}, {"downloadRate", 12.5},
              {"buttonClickTime", 1700}, {"errorDetail", "all there"}},
             {{"event", 3}, {"errorCode", 207}, {"subErrorCode", 206}, {"recoverable", false}},
             {{"event", 5}, {"percent", 60}},
             {{"percent", 100}}}},
           {"status", 0}});
  VekFake fake(temp_);
  ASSERT_TRUE(fake.Load());
  ASSERT_EQ(Run(fake, "proxy user", "proxy secret"), VEK_STATUS_SUCCESS);

  // One row per scripted step: the recorder has no answers here, so the callback returns
  // INSTALL_RESPONSE_NONE and the library moves on after a single call, even for the step with
  // error 207.
  struct Expected {
    float percent;
    int32_t event, errorCode, subErrorCode;
    std::optional<std::string> errorDetail;
    float downloadCompleteBeforeCancel, downloadRate;
    int32_t buttonClickTime;
  } expected[] = {
      {0, 1, 0, 0, std::nullopt, 0, 0, 0},
      {40.5f, 0, 0, 0, std::nullopt, 0, 0, 0},
      // A step without percent keeps the last one.
      {40.5f, 2, 0, 0, "all there", 100, 12.5f, 1700},
      {40.5f, 3, 207, 206, std::nullopt, 0, 0, 0},
      {60, 5, 0, 0, std::nullopt, 0, 0, 0},
      {100, 0, 0, 0, std::nullopt, 0, 0, 0},
  };
  ASSERT_EQ(recorder_.calls.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const Seen& s = recorder_.calls[i];
    const Expected& e = expected[i];
    // Exact comparison works because the percentages and rates used here, such as 40.5 and 12.5,
    // have exact binary forms.
    EXPECT_EQ(s.percent, e.percent);
    EXPECT_EQ(s.event, e.event);
    EXPECT_EQ(s.errorCode, e.errorCode);
    EXPECT_EQ(s.subErrorCode, e.subErrorCode);
    EXPECT_EQ(s.errorDetail, e.errorDetail);
    EXPECT_EQ(s.downloadCompleteBeforeCancel, e.downloadCompleteBeforeCancel);
    EXPECT_EQ(s.downloadRate, e.downloadRate);
    EXPECT_EQ(s.buttonClickTime, e.buttonClickTime);
    EXPECT_NE(s.thread, std::this_thread::get_id());
  }

  auto journal = Journal();
  // The load entry, the start entry, one callback entry for each of the six steps and the end
  // entry: 1 + 1 + 6 + 1 = 9.
  ASSERT_EQ(journal.size(), 1u + 1u + std::size(expected) + 1u);
  EXPECT_EQ(journal.front().at("call"), "load");
  EXPECT_EQ(journal.front().at("version"), KIV_FAKE_VEK_NEW_VERSION);
  EXPECT_EQ(journal[1], (json{{"call", "vek_startWorkflow"},
                              {"reserved", 0},
                              {"progressCallback", true},
                              {"hubApplicationXml", "<application><name>Pexora</name></application>"},
                              {"proxyUserName", "proxy user"},
                              {"proxyPassword", "proxy secret"},
                              {"out", {0, 0}}}));
  // Callbacks begin at index 2, after load and start, so index 5 is step 3. Its percent is the
  // 40.5 set by step 1, as neither step 2 nor step 3 gives one.
  EXPECT_EQ(journal[5], (json{{"call", "callback"},
                              {"step", 3},
                              {"event", 3},
                              {"percent", 40.5},
                              {"errorCode", 207},
                              {"recoverable", false},
                              {"answer", 0}}));
  EXPECT_EQ(journal.back(), (json{{"call", "end"}, {"status", 0}}));
}

// Plays scripts against fixed answers and checks both sides: the events and error codes the
// callback saw, and the answers and retries the library journalled. After a pause on event 4 the
// library clears the event but keeps the error code, so a waiting call shows event 0 with error
// 212.
TEST_F(VekFakeTest, HonoursEachAnswerOfTheCallback) {
  const json proxyError = {{"event", 4}, {"percent", 30}, {"errorCode", 212}, {"recoverable", true}};
  struct Case {
    const char* what;
    json events;
    std::vector<Answer> answers;
    // One entry per callback call, not per step. In the first case step 0 is called three times
    // (pause, pause, resume) and step 1 once, which gives 1, 1, 1, 0.
    std::vector<int32_t> eventsSeen;
    std::vector<int32_t> errorsSeen;
    // The script's own status 7 when the steps run to their end; an abort replaces it with
    // VEK_STATUS_DOWNLOAD_CANCELED.
    VekStatus status;
    std::vector<json> retries;
  } cases[] = {
      {"a pause calls again until resumed, then goes on",
       {{{"event", 1}}, {{"percent", 50}}},
       {{INSTALL_RESPONSE_PAUSE}, {INSTALL_RESPONSE_PAUSE}, {INSTALL_RESPONSE_RESUME}, {0}},
       {1, 1, 1, 0}, {0, 0, 0, 0}, 7, {}},
      {"an abort stops at once with 215",
       {{{"percent", 10}}, {{"percent", 50}}},
       {{INSTALL_RESPONSE_PAUSE}, {INSTALL_RESPONSE_ABORT}},
       {0, 0}, {0, 0}, VEK_STATUS_DOWNLOAD_CANCELED, {}},
      {"a non-recoverable error answered with abort",
       {{{"event", 4}, {"errorCode", 42}}, {{"percent", 50}}},
       {{INSTALL_RESPONSE_ABORT}},
       {4}, {42}, VEK_STATUS_DOWNLOAD_CANCELED, {}},
      {"a retry after 212 takes the proxy fields; the error is reported once while paused",
       {proxyError, {{"percent", 60}}},
       {{INSTALL_RESPONSE_PAUSE}, {INSTALL_RESPONSE_PAUSE},
        {INSTALL_RESPONSE_RETRY, "entered user", "entered secret"}, {0}},
       {4, 0, 0, 0}, {212, 212, 212, 0}, 7,
       {{{"call", "retry"}, {"step", 0}, {"errorCode", 212},
         {"proxyUser", "entered user"}, {"proxyPassword", "entered secret"}}}},
      {"a retry of another error takes no proxy fields",
       {{{"event", 4}, {"errorCode", 207}, {"recoverable", true}}, {{"percent", 60}}},
       {{INSTALL_RESPONSE_PAUSE}, {INSTALL_RESPONSE_RETRY, "ignored", "ignored"}, {0}},
       {4, 0, 0}, {207, 207, 0}, 7,
       {{{"call", "retry"}, {"step", 0}, {"errorCode", 207}}}},
      {"a step that fails twice reports its error again after the first retry",
       {[&] {
          json failsTwice = proxyError;
          // The first retry counts 2 down to 1, so event 4 is restored and the step is called
          // again. The second counts down to 0 and the script goes on. With a pause before each
          // retry, the events are 4, 0, 4, 0 and then 0 from the next step.
          failsTwice["failures"] = 2;
          return failsTwice;
        }(),
        {{"percent", 60}}},
       {{INSTALL_RESPONSE_PAUSE}, {INSTALL_RESPONSE_RETRY, "first", "wrong"},
        {INSTALL_RESPONSE_PAUSE}, {INSTALL_RESPONSE_RETRY, "second", "right"}, {0}},
       {4, 0, 4, 0, 0}, {212, 212, 212, 212, 0}, 7,
       {{{"call", "retry"}, {"step", 0}, {"errorCode", 212},
         {"proxyUser", "first"}, {"proxyPassword", "wrong"}},
        {{"call", "retry"}, {"step", 0}, {"errorCode", 212},
         {"proxyUser", "second"}, {"proxyPassword", "right"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed before the library is loaded, so the journal read below holds this case's entries
    // alone.
    testing_support::RemoveTree(temp_.dir() + "/journal.jsonl");
    // The callback picks its answer by the number of recorded calls, so a list left from the
    // previous case would make it start in the middle of the new answers.
    recorder_.calls.clear();
    recorder_.answers = c.answers;
    // Each pause answer makes the library sleep for pause_ms, which would be 100 without this
    // entry.
    Control({{"pause_ms", 1}, {"events", c.events}, {"status", 7}});
    VekFake fake(temp_);
    ASSERT_TRUE(fake.Load());
    EXPECT_EQ(Run(fake), c.status);
    EXPECT_EQ(EventsSeen(), c.eventsSeen);
    std::vector<int32_t> errors;
    for (const Seen& s : recorder_.calls) errors.push_back(s.errorCode);
    EXPECT_EQ(errors, c.errorsSeen);
    EXPECT_EQ(Journal("retry"), c.retries);
    std::vector<int> answers;
    for (size_t i = 0; i < c.eventsSeen.size(); ++i) {
      // Follows the same capping rule as the callback, applied to as many calls as the case
      // expects.
      answers.push_back(c.answers[std::min(i, c.answers.size() - 1)].response);
    }
    EXPECT_EQ(Answers(), answers);
    EXPECT_EQ(Journal("end").back().at("status"), c.status);
    // The next case copies the library to the same path, and that copy fails if the file is still
    // there.
    std::filesystem::remove_all(temp_.dir() + "/lib");
  }
}

TEST_F(VekFakeTest, LaysDownTheListedFilesWithoutFollowingLinks) {
  // The library changes a file's owner only when the effective user is root, so ownership is
  // checked only then.
  const bool root = geteuid() == 0;
  WriteFile(temp_.dir() + "/src/Pexora", "hub executable");
  WriteFile(temp_.dir() + "/src/agent.plist", "<plist/>");
  WriteFile(temp_.dir() + "/outside", "not to be touched");
  const std::string agentFolder = temp_.Path("/Library/LaunchAgents");
  std::filesystem::create_directories(agentFolder);
  // The second file's destination starts out as a link to a file outside. Writing through the link
  // would change that file; the library has to put a regular file in the link's place.
  ASSERT_EQ(symlink((temp_.dir() + "/outside").c_str(), (agentFolder + "/com.zentu.ZentuPexora.plist").c_str()), 0);
  const char* hub = "/Applications/Utilities/Zentu Pexora/ZPX/Pexora.app/Contents/MacOS/Pexora";
  Control({{"events", {{{"percent", 100}}}},
           {"files",
            {{{"source", temp_.dir() + "/src/Pexora"}, {"destination", hub}, {"owner", "root"},
              {"mode", "0755"}},
             {{"source", temp_.dir() + "/src/agent.plist"},
              {"destination", "/Library/LaunchAgents/com.zentu.ZentuPexora.plist"},
              {"owner", "nobody"}, {"mode", "0644"}}}}});
  VekFake fake(temp_);
  ASSERT_TRUE(fake.Load());
  ASSERT_EQ(Run(fake), VEK_STATUS_SUCCESS);

  struct Placed {
    std::string path, content;
    mode_t mode;
    const char* owner;
  } placed[] = {
      {temp_.Path(hub), "hub executable", 0755, "root"},
      {agentFolder + "/com.zentu.ZentuPexora.plist", "<plist/>", 0644, "nobody"},
  };
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.path);
    struct stat st;
    // lstat looks at the path itself. With stat, a link left in place would pass as the regular
    // file it points to.
    ASSERT_EQ(lstat(p.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the set-id and sticky bits along with the permissions, so an unexpected one
    // would show up too.
    EXPECT_EQ(st.st_mode & 07777, p.mode);
    EXPECT_EQ(ReadFile(p.path), p.content);
    if (root) {
      EXPECT_EQ(st.st_uid, p.owner == std::string("root") ? 0u : 65534u);
    }
  }
  EXPECT_EQ(ReadFile(temp_.dir() + "/outside"), "not to be touched");
  auto files = Journal("file");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (json{{"call", "file"}, {"destination", hub}, {"path", temp_.Path(hub)}, {"ok", true}}));
}

// Each case lists a file that must fail, followed by one that could be laid down. The scripts have
// no events, so the library goes straight to the files and the callback is never called.
TEST_F(VekFakeTest, AFileThatCannotBeLaidDownStopsTheRunWith44) {
  const bool root = geteuid() == 0;
  WriteFile(temp_.dir() + "/src/file", "content");
  // Written for its folder: this creates the directory that the link below points to.
  WriteFile(temp_.dir() + "/elsewhere/.keep", "");
  // A user's link in the middle of the destination's folders.
  std::filesystem::create_directories(temp_.Path("/Library"));
  ASSERT_EQ(symlink((temp_.dir() + "/elsewhere").c_str(), temp_.Path("/Library/Via").c_str()), 0);
  if (root) {
    // lchown changes the link itself and not the folder behind it. A link created by root would
    // otherwise belong to root and not to a user.
    ASSERT_EQ(lchown(temp_.Path("/Library/Via").c_str(), 65534, 65534), 0);
  }
  const std::string later = "/Library/Later/file";
  struct Case {
    const char* what;
    json file;
  } cases[] = {
      {"a missing source", {{"source", temp_.dir() + "/src/missing"}, {"destination", "/Library/A/file"}}},
      {"an unknown owner",
       {{"source", temp_.dir() + "/src/file"}, {"destination", "/Library/A/file"}, {"owner", "no-such-user-kiv"}}},
      {"a user's link on the way", {{"source", temp_.dir() + "/src/file"}, {"destination", "/Library/Via/file"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::RemoveTree(temp_.dir() + "/journal.jsonl");
    Control({{"files", {c.file, {{"source", temp_.dir() + "/src/file"}, {"destination", later}}}}});
    VekFake fake(temp_);
    ASSERT_TRUE(fake.Load());
    EXPECT_EQ(Run(fake), VEK_STATUS_FILE_CREATE_ERROR);
    auto files = Journal("file");
    // Exactly one entry, because the library returns at the first file that fails and never
    // reaches the second.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].at("ok"), false);
    EXPECT_TRUE(files[0].contains("error"));
    EXPECT_FALSE(std::filesystem::exists(temp_.Path("/Library/A/file")));
    EXPECT_FALSE(std::filesystem::exists(temp_.Path(later)));
    // The link on the way leads to this folder, so a file here would mean that the link had been
    // followed.
    EXPECT_FALSE(std::filesystem::exists(temp_.dir() + "/elsewhere/file"));
    std::filesystem::remove_all(temp_.dir() + "/lib");
  }

  // An aborted run lays down nothing.
  testing_support::RemoveTree(temp_.dir() + "/journal.jsonl");
  Control({{"events", {{{"percent", 1}}}}, {"files", {{{"source", temp_.dir() + "/src/file"}, {"destination", later}}}}});
  // The library returns from the step loop on an abort, before it looks at the file list, so not
  // even a failed "file" entry is written.
  recorder_.answers = {{INSTALL_RESPONSE_ABORT}};
  VekFake fake(temp_);
  ASSERT_TRUE(fake.Load());
  EXPECT_EQ(Run(fake), VEK_STATUS_DOWNLOAD_CANCELED);
  EXPECT_TRUE(Journal("file").empty());
  EXPECT_FALSE(std::filesystem::exists(temp_.Path(later)));
}

TEST_F(VekFakeTest, StatusTextIsGivenAndFreed) {
  const std::string xml =
      "<install_result><tlm_params><param name=\"a\">1</param></tlm_params></install_result>";
  VekFake fake(temp_);
  ASSERT_TRUE(fake.Load());
  for (bool withText : {true, false}) {
    SCOPED_TRACE(withText ? "with a status text" : "without one");
    // The library is loaded once before the loop, so the first pass also removes its load entry.
    // That leaves just the status call and the free call to compare below.
    testing_support::RemoveTree(temp_.dir() + "/journal.jsonl");
    Control(withText ? json{{"status_xml", xml}} : json::object());
    // The library writes to the pointer only when the control file has a status text, so in the
    // second pass it must keep this null.
    char* text = nullptr;
    fake.GetInstallStatus(&text);
    if (withText) {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), xml);
    } else {
      EXPECT_EQ(text, nullptr);
    }
    // The text is allocated by the library and so goes back to it. Freeing also clears the
    // pointer, and a pointer that is already null is accepted and journalled as no text.
    fake.FreeString(&text);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(Journal(), (std::vector<json>{json{{"call", "vek_getInstallStatus"}, {"text", withText}},
                                            json{{"call", "vek_freeString"}, {"text", withText}}}));
  }
  // Both exports also take a null argument; all that is checked here is that the calls return.
  fake.GetInstallStatus(nullptr);
  fake.FreeString(nullptr);
}

TEST_F(VekFakeTest, RefusesMissingArgumentsAndScriptsNothingFromABadControlFile) {
  VekFake fake(temp_);
  ASSERT_TRUE(fake.Load());
  VekStartOut out{0, 0};
  EXPECT_EQ(fake.Start(nullptr, &out), VEK_STATUS_INVALID_ARGUMENTS);
  VekStartInfo noCallback{};
  // Without a callback the library returns before it reads the control file, but it still journals
  // the start with its null texts and null out.
  EXPECT_EQ(fake.Start(&noCallback, nullptr), VEK_STATUS_INVALID_ARGUMENTS);
  auto starts = Journal("vek_startWorkflow");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].at("hubApplicationXml"), nullptr);
  EXPECT_EQ(starts[1].at("out"), nullptr);

  // A control file that cannot be used scripts nothing, and the journal says why.
  recorder_.answers = {{INSTALL_RESPONSE_ABORT}};
  // A wrong type, text that is not JSON, and an unknown key: "errorcode" differs from "errorCode"
  // only in case, and the whole file is refused for it.
  for (const char* text : {"{\"events\": 5}", "not json", "{\"events\": [{\"errorcode\": 212}]}"}) {
    SCOPED_TRACE(text);
    WriteFile(temp_.dir() + "/control.json", text);
    EXPECT_EQ(Run(fake), VEK_STATUS_SUCCESS);
  }
  EXPECT_EQ(Journal("control_error").size(), 3u);
  EXPECT_TRUE(recorder_.calls.empty());

  // No control file, or no setting: nothing scripted, and nothing to say.
  testing_support::RemoveTree(temp_.dir() + "/control.json");
  EXPECT_EQ(Run(fake), VEK_STATUS_SUCCESS);
  temp_.Set("fake.vek.control", "");
  EXPECT_EQ(Run(fake), VEK_STATUS_SUCCESS);
  // Still the three entries of the unusable files; the two runs since then have added none.
  EXPECT_EQ(Journal("control_error").size(), 3u);
}

// Checks that signing a copy leaves its version readable from the file and the library loadable.
// It uses no fixture because no workflow is started, only the journal of the load matters.
TEST(VekFakeVersionTest, SignedCopiesKeepTheirVersionAndStillLoad) {
  testing_support::TempRoot temp;
  testing_support::CodeSignChain certs(temp.dir());
  for (const auto& [key, value] : certs.settings()) temp.Set(key, value);
  temp.Set("fake.vek.journal", temp.dir() + "/journal.jsonl");
  struct Case {
    const char* built;
    int version[4];
    const char* text;
  } cases[] = {
      {KIV_FAKE_VEK_OLD, {3, 1, 0, 12}, KIV_FAKE_VEK_OLD_VERSION},
      {KIV_FAKE_VEK_NEW, {3, 2, 0, 5}, KIV_FAKE_VEK_NEW_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::RemoveTree(temp.dir() + "/journal.jsonl");
    // The version text serves as the folder name, so the two copies get separate paths and nothing
    // has to be removed between the cases.
    VekFake fake(temp, c.built, c.text);
    ASSERT_TRUE(testing_support::CodeSignChain::Sign(fake.path(), certs.makerIdentity()));
    // Filled with -1 because 0 is a real part of both versions; a part that was never written
    // would otherwise pass unnoticed.
    int version[4] = {-1, -1, -1, -1};
    ASSERT_TRUE(FileUtils::GetDynamicLibraryVersion(fake.path(), version, nullptr));
    EXPECT_EQ(std::vector<int>(version, version + 4), std::vector<int>(c.version, c.version + 4));
    std::string chain;
    // The call is expected to return false and still fill in the chain, which the next check uses.
    EXPECT_FALSE(getCANameChain(fake.path(), chain));
    EXPECT_TRUE(isSignedByMaker(chain)) << chain;

    // Loading would have journalled an entry, so an empty journal shows that signing, reading the
    // version and reading the chain did not load the library.
    EXPECT_TRUE(testing_support::ReadJournal(temp.dir() + "/journal.jsonl").empty());
    ASSERT_TRUE(fake.Load());
    auto journal = testing_support::ReadJournal(temp.dir() + "/journal.jsonl");
    ASSERT_EQ(journal.size(), 1u);
    journal[0].erase("time_ms");
    EXPECT_EQ(journal[0],
              (json{{"call", "load"}, {"version", c.text}, {"pid", getpid()}, {"uid", geteuid()}}));
  }
}

// The empty object in "events" and the second file show the defaults beside entries that set their
// fields.
TEST(VekControlTest, ReadsEveryFieldAndItsDefaults) {
  fake_vek::Control control;
  std::string error;
  ASSERT_TRUE(fake_vek::ParseControlText(R"({
      "pause_ms": 3, "status": 212, "status_xml": "<x/>",
      "events": [{}, {"percent": "nan", "errorDetail": null, "failures": 3, "errorCode": -5}],
      "files": [{"source": "/s", "destination": "/d", "owner": "root", "mode": "4755"},
                {"source": "/s", "destination": "/e"}]})",
                                     &control, &error))
      << error;
  EXPECT_EQ(control.pauseMs, 3);
  EXPECT_EQ(control.status, 212);
  EXPECT_EQ(control.statusXml, "<x/>");
  ASSERT_EQ(control.steps.size(), 2u);
  EXPECT_FALSE(control.steps[0].percent.has_value());
  EXPECT_EQ(control.steps[0].failures, 1);
  EXPECT_FALSE(control.steps[0].errorDetail.has_value());
  ASSERT_TRUE(control.steps[1].percent.has_value());
  // JSON has no literal for NaN, so the control file spells it as the string "nan". NaN is unequal
  // even to itself, which rules out a plain comparison.
  EXPECT_TRUE(std::isnan(*control.steps[1].percent));
  EXPECT_EQ(control.steps[1].failures, 3);
  EXPECT_EQ(control.steps[1].errorCode, -5);
  ASSERT_EQ(control.files.size(), 2u);
  // The mode is a string of octal digits: "4755" becomes 04755, which is 2541 in decimal, with the
  // set-user-id bit kept.
  EXPECT_EQ(control.files[0].mode, 04755u);
  EXPECT_EQ(control.files[0].owner, "root");
  EXPECT_EQ(control.files[1].mode, 0644u);
  EXPECT_FALSE(control.files[1].owner.has_value());

  fake_vek::Control defaults;
  ASSERT_TRUE(fake_vek::ParseControlText("{}", &defaults, &error)) << error;
  EXPECT_EQ(defaults.pauseMs, 100);
  EXPECT_EQ(defaults.status, 0);
  EXPECT_TRUE(defaults.steps.empty());
  EXPECT_FALSE(defaults.statusXml.has_value());
}

TEST(VekControlTest, RefusesMalformedControlFiles) {
  // Several entries sit just past a limit: 2147483648 and -2147483649 are one beyond the 32-bit
  // range, "17777" is above 07777, and "0999" has digits that are not octal. The number 420 equals
  // 0644 but is refused because a mode must be a string.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"event": []})",
      R"({"events": {}})",
      R"({"events": [5]})",
      R"({"events": [{"percent": "half"}]})",
      R"({"events": [{"percent": true}]})",
      R"({"events": [{"errorCode": "212"}]})",
      R"({"events": [{"errorCode": 2147483648}]})",
      R"({"events": [{"errorCode": -2147483649}]})",
      R"({"events": [{"errorCode": 1.5}]})",
      R"({"events": [{"recoverable": 1}]})",
      R"({"events": [{"failures": 0}]})",
      R"({"events": [{"after_ms": -1}]})",
      R"({"events": [{"errorDetail": 5}]})",
      R"({"events": [{"errorcode": 212}]})",
      R"({"pause_ms": 18446744073709551615})",
      R"({"status": null})",
      R"({"status_xml": 7})",
      R"({"files": [{"destination": "/d"}]})",
      R"({"files": [{"source": "s", "destination": "/d"}]})",
      R"({"files": [{"source": "/s", "destination": ""}]})",
      R"({"files": [{"source": "/s", "destination": "/d", "mode": 420}]})",
      R"({"files": [{"source": "/s", "destination": "/d", "mode": "0999"}]})",
      R"({"files": [{"source": "/s", "destination": "/d", "mode": "17777"}]})",
      R"({"files": [{"source": "/s", "destination": "/d", "owner": 0}]})",
  };
  for (const char* text : cases) {
    fake_vek::Control control;
    // A value that is neither the default 100 nor taken from a case. If it is still there after
    // the refusal, the parser has neither reset nor partly filled this field of the caller's
    // object.
    control.pauseMs = 77;
    std::string error;
    EXPECT_FALSE(fake_vek::ParseControlText(text, &control, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(control.pauseMs, 77) << text;
  }
}

}  // namespace
