/*
 * Tests the request checks as plain functions, then runs the helper as root and calls it as an
 * ordinary user would. The fixture signs a small client with a test chain, places it in a bundle
 * of the test user and starts the helper on a temporary root. The client sends the requests and
 * records the replies; when the helper starts it in turn, it records how it was run. The tests
 * compare these records with the helper's journal, and wait where a child writes its record after
 * the reply has come.
 */
#include "fakes/programs/privileged_helper/fake_privileged_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/helper_tool_messages.h"
#include "platform/child_process.h"
#include "platform/elevation.h"
#include "platform/helper_socket.h"
#include "platform/users.h"
#include "testing/code_sign_chain.h"
#include "testing/fake_privileged_helper.h"
#include "testing/start_as_user.h"
#include "testing/temp_root.h"
#include "util/string_utils.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::CodeSignChain;
using testing_support::FakePrivilegedHelper;
using testing_support::ReadFile;
using testing_support::ReadLines;
using testing_support::TempRoot;
using testing_support::WriteFile;

// Every accepted request here relies on this giving upper-case digits without braces, since the
// helper refuses other forms.
std::string NewGuid() {
  std::string guid;
  StringUtils::utilGenerateUUID(guid);
  return guid;
}

TEST(FakePrivilegedHelperTest, OnlyAPipeNameWithAnUpperCaseGuidIsAnArgument) {
  struct Case {
    std::string argument;
    bool ok;
  } cases[] = {
      {"--pipename=0A1B2C3D-4E5F-6789-ABCD-EF0123456789", true},
      {"--pipename=0a1b2c3d-4e5f-6789-abcd-ef0123456789", false},
      {"--pipename=0A1B2C3D-4E5F-6789-ABCD-EF012345678", false},
      {"--pipename=0A1B2C3D-4E5F-6789-ABCD-EF01234567890", false},
      {"--pipename=0A1B2C3D4-E5F-6789-ABCD-EF0123456789", false},
      {"--pipename=0A1B2C3D-4E5F-6789-ABCD-EF012345678G", false},
      {"--pipename={0A1B2C3D-4E5F-6789-ABCD-EF01234567}", false},
      {"--pipename=0A1B2C3D-4E5F-6789-ABCD-EF0123456789 ", false},
      {"--PIPENAME=0A1B2C3D-4E5F-6789-ABCD-EF0123456789", false},
      {"--pipename 0A1B2C3D-4E5F-6789-ABCD-EF0123456789", false},
      {"0A1B2C3D-4E5F-6789-ABCD-EF0123456789", false},
      {"", false},
  };
  // The refused cases each break one thing, such as the letter case, the length, a dash's place, a
  // digit or the prefix. One of them only adds a space at the end.
  for (const Case& c : cases) EXPECT_EQ(fake_helper::IsPipeNameArgument(c.argument), c.ok) << c.argument;
}

TEST(FakePrivilegedHelperTest, AProgramLiesInABundlesContentsMacOS) {
  struct Case {
    std::string path;
    std::string bundle;  // empty: refused
  } cases[] = {
      {"/Volumes/Kiv/Install.app/Contents/MacOS/Install", "/Volumes/Kiv/Install.app"},
      {"/Install.app/Contents/MacOS/Other Name", "/Install.app"},
      {"/a/b c.app/Contents/MacOS/x", "/a/b c.app"},
      {"/Volumes/Kiv/Install.app/Contents/Resources/Install", ""},
      {"/Volumes/Kiv/Install.app/Contents/MacOS/", ""},
      {"/Volumes/Kiv/Install.app/Contents/MacOS", ""},
      {"/Volumes/Kiv/Install/Contents/MacOS/Install", ""},
      {"/Volumes/Kiv/.app/Contents/MacOS/Install", ""},
      {"/Volumes/Kiv/Install.app/Contents/MacOS/sub/Install", ""},
      {"/Volumes/Kiv/Install.app/Contents/MacOS/../MacOS/Install", ""},
      {"/Volumes/Kiv/Install.app/Contents/MacOS/./Install", ""},
      {"/Volumes//Kiv/Install.app/Contents/MacOS/Install", ""},
      {"/Volumes/Kiv/../Install.app/Contents/MacOS/Install", ""},
      {"Install.app/Contents/MacOS/Install", ""},
      {"/Volumes/Kiv\n/Install.app/Contents/MacOS/Install", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // A marker value, so that the comparison below also shows that a refused path leaves the
    // output alone.
    std::string bundle = "kept";
    EXPECT_EQ(fake_helper::BundleOfProgram(c.path, &bundle), !c.bundle.empty()) << c.path;
    // For a refused path c.bundle is empty and the marker must still be there.
    EXPECT_EQ(bundle, c.bundle.empty() ? "kept" : c.bundle) << c.path;
  }
}

TEST(FakePrivilegedHelperTest, MisbehaviourGoesByTheRequestsSinceTheSettingChanged) {
  EXPECT_EQ(fake_helper::MisbehaveMode("", 0), "");
  EXPECT_EQ(fake_helper::MisbehaveMode("never", 5), "never");
  // The space after the comma is trimmed, so the second mode is "none" and not " none".
  EXPECT_EQ(fake_helper::MisbehaveMode("late, none", 0), "late");
  EXPECT_EQ(fake_helper::MisbehaveMode("late, none", 1), "none");
  // Request 9 lies beyond the three modes, and the last one holds.
  EXPECT_EQ(fake_helper::MisbehaveMode("late,close,none", 9), "none");
}

// The helper as root, with the maker's test signing chain, a test user with
// a bundle of its own whose program is the helper's test caller.
class FakePrivilegedHelperIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = testing_support::TestUserName();
    // Skipping returns from SetUp and the test body does not run, but TearDown still does, with
    // helper_ empty.
    if (geteuid() != 0 || user_.empty()) GTEST_SKIP() << "needs root and KIV_TEST_USER";
    ASSERT_TRUE(platform::UserByName(user_, &info_));
    // Writing a file here makes the folder that the signing chain is then created in.
    WriteFile(root_.dir() + "/chain/.keep", "");
    chain_ = std::make_unique<CodeSignChain>(root_.dir() + "/chain");
    // The signing settings must be in place before the program is signed and before the helper
    // starts.
    for (const auto& [key, value] : chain_->settings()) root_.Set(key, value);
    root_.Set("console_user", user_);
    home_ = root_.Path("/Users/" + user_);
    bundle_ = home_ + "/Downloads/Kiv.app";
    program_ = bundle_ + "/Contents/MacOS/Install";
    Install(program_, chain_->makerIdentity());
    helper_ = std::make_unique<FakePrivilegedHelper>(root_);
    ASSERT_TRUE(helper_->running());
    // Set after the helper started: only the caller has it.
    setenv("KIV_CALLER_MARK", "1", 1);
  }
  // The mark is taken out of this process's environment again, and the helper is stopped while
  // root_ still exists.
  void TearDown() override {
    unsetenv("KIV_CALLER_MARK");
    helper_.reset();
  }

  // The test caller at `path`, the user's, signed with `identity` (none: unsigned).
  void Install(const std::string& path, const std::string& identity) {
    // A failure here leaves Install but not the test that called it.
    ASSERT_TRUE(testing_support::LayDownProgramForUser(KIV_HELPER_CLIENT, path, identity, home_, info_.uid, info_.gid));
  }

  // Runs `program` as the test user, asking for `processPath` with `args`;
  // its record, one entry a request.
  std::vector<json> Call(const std::string& program, const std::string& processPath,
                         const std::vector<std::string>& args, bool wait = false, int count = 1) {
    // A new name for each call, so the records of earlier calls in the same test are not read
    // again.
    const std::string record = root_.Path("/tmp/record-" + NewGuid());
    // The client's own arguments come in this order: record file, number of requests, processPath,
    // waitForFinish. What follows is passed on in the request.
    std::vector<std::string> all = {record, std::to_string(count), processPath, wait ? "true" : "false"};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = testing_support::StartAsUser(program, all);
    EXPECT_GT(pid, 0) << strerror(errno);
    // Kept for comparison with the caller_pid the helper journals from the socket.
    callerPid_ = pid;
    int status = -1;
    // Once the client has ended its record is complete and can be read without waiting.
    EXPECT_TRUE(platform::WaitChild(pid, &status));
    EXPECT_EQ(status, 0);
    std::vector<json> out;
    for (const auto& line : ReadLines(record)) out.push_back(json::parse(line));
    return out;
  }

  // A reply that cannot be decoded fails the test and shows the whole entry; the empty reply is
  // returned so that the test can go on.
  HelperToolReply ReplyOf(const json& entry) {
    HelperToolReply reply;
    EXPECT_TRUE(decodeHelperToolReply(entry["reply"].get<std::string>(), &reply)) << entry.dump();
    return reply;
  }

  // What the started child recorded, once it has.
  json ChildRecord(const std::string& guid) {
    const std::string path = root_.Path("/tmp/" + guid + ".child.json");
    // The child writes its record some time after the reply, so this waits up to 2000 times 5 ms,
    // about 10 seconds.
    for (int i = 0; i < 2000 && ReadFile(path).empty(); ++i) std::this_thread::sleep_for(5ms);
    // Parsing without exceptions: an empty or broken record becomes a discarded value and a test
    // failure with the path.
    auto record = json::parse(ReadFile(path), nullptr, false);
    EXPECT_FALSE(record.is_discarded()) << path;
    return record;
  }

  // Waits for the "ended" line of this child, for about 10 seconds of sleeping. If it does not
  // come, the failure is noted and a null value returned.
  json EndOf(int childPid) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : helper_->Journal("ended"))
        if (e["child_pid"] == childPid) return e;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "child " << childPid << " did not end";
    return {};
  }

  // Declared first and so destroyed last, after the helper and the chain that use its folder.
  TempRoot root_;
  std::string user_, home_, bundle_, program_;
  platform::UserInfo info_;
  std::unique_ptr<CodeSignChain> chain_;
  std::unique_ptr<FakePrivilegedHelper> helper_;
  pid_t callerPid_ = -1;
};

TEST_F(FakePrivilegedHelperIntegration, TheInstallerRunsAsRootFromThePrivateCopyInTheHelpersEnvironment) {
  const std::string guid = NewGuid();
  auto record = Call(program_, program_, {"--pipename=" + guid});
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["status"], kHelperToolSucceeded) << record[0].dump();
  HelperToolReply reply = ReplyOf(record[0]);
  EXPECT_EQ(reply.result, "Success");
  ASSERT_TRUE(reply.retCode);
  // Without waitForFinish the retCode is the child's pid, which ties the reply to the journal
  // lines below.
  const int childPid = std::stoi(*reply.retCode);

  // Comes before the other checks because the child may still be starting when the client has its
  // reply.
  json child = ChildRecord(guid);
  EXPECT_EQ(child["uid"], 0);
  EXPECT_EQ(child["euid"], 0);
  // argv[0] is the path in the user's bundle, although exe below shows the copy.
  EXPECT_EQ(child["argv"], json::array({program_, "--pipename=" + guid}));
  // It runs from the helper's copy, a folder of root's, not from the user's file.
  const std::string exe = child["exe"];
  const std::string runs = root_.Path("/var/db/kiv-fake-helper/");
  EXPECT_EQ(exe.substr(0, runs.size()), runs) << exe;
  EXPECT_EQ(exe.substr(exe.rfind('/')), "/Install");
  const std::string folder = exe.substr(0, exe.rfind('/'));
  EXPECT_EQ(child["platform"], folder + "/platform.conf");
  EXPECT_TRUE(child["settings_readable"]);
  EXPECT_EQ(child["bundle"], bundle_);
  // The mark was set after the helper started, so it could only come from the caller, which
  // inherits it.
  EXPECT_FALSE(child["caller_mark"]) << "the caller's environment reached the child";

  auto requests = helper_->Journal("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["caller_pid"], callerPid_);
  EXPECT_EQ(requests[0]["caller_uid"], info_.uid);
  EXPECT_EQ(requests[0]["verdict"], "started");
  EXPECT_EQ(requests[0]["child_pid"], childPid);
  HelperToolAction asked;
  // The journal holds the request's text as it was received, so it can be decoded again.
  ASSERT_TRUE(decodeHelperToolAction(requests[0]["request"], &asked));
  EXPECT_EQ(asked.processPath, program_);

  // 7 is the exit status the client ends with when the helper has started it.
  EXPECT_EQ(EndOf(childPid)["status"], 7);
  // Once reaped, the copy and its settings are gone.
  struct stat st;
  // Needs the wait above: the helper removes the folder before it journals "ended".
  EXPECT_NE(lstat(folder.c_str(), &st), 0) << folder;
}

TEST_F(FakePrivilegedHelperIntegration, WaitingForTheChildAnswersWithItsExitStatus) {
  const std::string guid = NewGuid();
  auto record = Call(program_, program_, {"--pipename=" + guid}, true);
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["status"], kHelperToolSucceeded) << record[0].dump();
  // With waitForFinish the retCode is the exit status, 7, and not a pid.
  EXPECT_EQ(ReplyOf(record[0]).retCode, "7");
  // The reply came after the child's end.
  EXPECT_FALSE(ReadFile(root_.Path("/tmp/" + guid + ".child.json")).empty());
  EXPECT_EQ(helper_->Journal("ended").size(), 1u);
}

// Every case sends one request through a real caller and expects a "Failure" without retCode, and
// the exact reason in the journal. Most reach the file checks; the argument cases fail on the
// request's text.
TEST_F(FakePrivilegedHelperIntegration, RefusesWhatIsNotTheSignedInstallerAskingForItself) {
  const std::string tools = bundle_ + "/Contents/MacOS";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string program;      // what runs (empty: the bundle's program)
    std::string processPath;  // what it asks for (empty: the same)
    std::vector<std::string> args;  // empty: one pipe name
    std::string reason;
  } cases[] = {
      {"a caller that is not the installer",
       [&] { Install(home_ + "/Other.app/Contents/MacOS/Install", chain_->makerIdentity()); },
       home_ + "/Other.app/Contents/MacOS/Install", program_, {}, "the caller is not the program"},
      {"an unsigned installer", [&] { Install(program_, ""); }, "", "", {},
       "the program is not signed by the maker"},
      {"a tampered installer",
       [&] {
         // Changes one byte of the signed file. The length stays the same, so the refusal comes
         // from the signature and not from a damaged layout.
         std::string bytes = ReadFile(program_);
         size_t at = bytes.find("usage: kiv-helper-client");
         // Without this check a missing text would make the next line write far outside the
         // string.
         ASSERT_NE(at, std::string::npos);
         bytes[at] = 'U';
         WriteFile(program_, bytes);
       },
       "", "", {}, "the program is not signed by the maker"},
      {"an installer of another organisation", [&] { Install(program_, chain_->otherIdentity()); }, "", "", {},
       "the program is not signed by the maker"},
      {"a program outside a bundle's Contents/MacOS",
       [&] { Install(bundle_ + "/Contents/Resources/Install", chain_->makerIdentity()); },
       bundle_ + "/Contents/Resources/Install", "", {}, "the program is not in a bundle's Contents/MacOS"},
      {"a link to the installer",
       [&] {
         // The link lies beside the real program, so the path has the right form and only the open
         // without following links can refuse it.
         ASSERT_EQ(symlink("Install", (tools + "/Link").c_str()), 0);
         // lchown changes the link itself; chown would change the program it points to.
         ASSERT_EQ(lchown((tools + "/Link").c_str(), info_.uid, info_.gid), 0);
       },
       "", tools + "/Link", {}, "the program is not a regular file: Too many levels of symbolic links"},
      {"two arguments", nullptr, "", "", {"--pipename=" + NewGuid(), "--more"}, "not exactly one argument"},
      {"no argument", nullptr, "", "", {"-"}, "not exactly one argument"},
      {"a name that is not a GUID", nullptr, "", "", {"--pipename=kivpipe"},
       "the argument is not --pipename= and an upper-case GUID"},
      {"a GUID in lower case", nullptr, "", "", {"--pipename=0a1b2c3d-4e5f-6789-abcd-ef0123456789"},
       "the argument is not --pipename= and an upper-case GUID"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts back a correctly signed program, since an earlier case may have left it unsigned,
    // tampered or signed by another.
    Install(program_, chain_->makerIdentity());
    if (c.plant) c.plant();
    const std::string guid = NewGuid();
    std::vector<std::string> args = c.args.empty() ? std::vector<std::string>{"--pipename=" + guid} : c.args;
    // "-" stands for no arguments, because an empty list in the table already stands for one valid
    // pipe name.
    if (args == std::vector<std::string>{"-"}) args.clear();
    const std::string program = c.program.empty() ? program_ : c.program;
    // Both names fall back in turn: an empty program means the bundle's, an empty processPath
    // means whatever program runs.
    auto record = Call(program, c.processPath.empty() ? program : c.processPath, args);
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0]["status"], kHelperToolBadReply) << record[0].dump();
    EXPECT_EQ(ReplyOf(record[0]).result, "Failure");
    EXPECT_FALSE(ReplyOf(record[0]).retCode);
    auto requests = helper_->Journal("request");
    // One more request than in the case before, so back() below belongs to this case and not to an
    // older one.
    ASSERT_EQ(requests.size(), ++seen);
    EXPECT_EQ(requests.back()["verdict"], "refused");
    EXPECT_EQ(requests.back()["reason"], c.reason);
    EXPECT_EQ(requests.back()["caller_uid"], info_.uid);
    EXPECT_EQ(requests.back()["caller_pid"], callerPid_);
  }
  // Nothing ran, and no copy is left behind.
  EXPECT_TRUE(helper_->Journal("ended").empty());
  std::vector<std::string> left;
  // The folder exists by now, because the signature cases get as far as making a copy; the
  // iterator would throw on a missing one.
  for (const auto& e : std::filesystem::directory_iterator(root_.Path("/var/db/kiv-fake-helper")))
    left.push_back(e.path());
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(left.empty()) << left.front();
  // A started client would have left its record here, so this would show a child even without an
  // "ended" line.
  for (const auto& e : std::filesystem::directory_iterator(root_.Path("/tmp")))
    EXPECT_EQ(e.path().string().find(".child.json"), std::string::npos) << e.path();
}

// Sends raw text from this process, which runs as root, so caller_uid is 0. The refusals come from
// reading the request, before the caller's program is looked at.
TEST_F(FakePrivilegedHelperIntegration, RequestsThatAreNotCreateProcessAreRefused) {
  platform::SystemElevation elevation;
  struct Case {
    std::string request;
    std::string reason;
  } cases[] = {
      {"createProcess " + program_, "not an action request"},
      {"<action><actionType>createProcess</actionType></action>", "not an action request"},
      {"<action><actionType>deleteFile</actionType><actionArgs><cmdArgs><cmdArg>--pipename=" + NewGuid() +
           "</cmdArg></cmdArgs><processPath>" + program_ + "</processPath><waitForFinish>false</waitForFinish>"
           "</actionArgs></action>",
       "the action is not createProcess"},
  };
  for (const Case& c : cases) {
    // The second argument asks not to wait for a child; no case here gets far enough to start one.
    platform::HelperExchange e = elevation.Exchange(c.request, false);
    EXPECT_EQ(helperToolStatusOf(e), kHelperToolBadReply) << c.request;
    EXPECT_EQ(helper_->Journal("request").back()["reason"], c.reason) << c.request;
    EXPECT_EQ(helper_->Journal("request").back()["caller_uid"], 0) << c.request;
  }
}

TEST_F(FakePrivilegedHelperIntegration, MisbehaviourAsTheConnectionSeesIt) {
  // The client gives up after 300 ms, while the late reply comes after 1500 ms, so "late" is seen
  // as a timeout.
  root_.Set("helper.reply_wait_ms", "300");
  root_.Set("fake.helper.late_ms", "1500");
  HelperToolAction action;
  action.cmdArgs = {"--pipename=" + NewGuid()};
  // The request is well formed, but this test process is not program_. A request that is not
  // misbehaved on is therefore refused with "Failure".
  action.processPath = program_;
  std::string request;
  ASSERT_TRUE(encodeHelperToolAction(action, &request));
  struct Case {
    std::string modes;
    std::vector<HelperToolStatus> statuses;  // one a request, in turn
    std::string lastResult;                  // of the last reply
  } cases[] = {
      {"lowercase-success", {kHelperToolBadReply}, "success"},
      {"no-retcode", {kHelperToolSucceeded}, "Success"},
      {"not-xml", {kHelperToolBadReply}, ""},
      {"late", {kHelperToolTimedOut}, ""},
      {"never", {kHelperToolTimedOut}, ""},
      {"close", {kHelperToolCallFailed}, ""},
      // The late "Success" is not taken for the next request's refusal.
      {"late,none", {kHelperToolTimedOut, kHelperToolBadReply}, "Failure"},
      {"never,none", {kHelperToolTimedOut, kHelperToolBadReply}, "Failure"},
      {"close,none", {kHelperToolCallFailed, kHelperToolBadReply}, "Failure"},
  };
  for (const Case& c : cases) {
    // Differs from the value before it in every case, so the helper starts counting at 0 and the
    // first mode applies first.
    root_.Set("fake.helper.misbehave", c.modes);
    // One object serves all requests of a case, so the second request shows how it recovers from
    // the first one's timeout or closed connection.
    platform::SystemElevation elevation;
    platform::HelperExchange e;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      e = elevation.Exchange(request, false);
      EXPECT_EQ(helperToolStatusOf(e), c.statuses[i]) << c.modes << " #" << i << ": " << e.reply << e.error;
    }
    // e still holds the last exchange, so with two modes this is the reply to the second request.
    HelperToolReply reply;
    if (decodeHelperToolReply(e.reply, &reply)) {
      EXPECT_EQ(reply.result.value_or(""), c.lastResult) << c.modes;
      // Of the replies that can be decoded, only the lower-case one carries a retCode;
      // "no-retcode" and the refusals have none.
      EXPECT_EQ(reply.retCode.has_value(), c.lastResult == "success") << c.modes;
    } else {
      // No reply, or one that is not XML, must be a case with no result listed.
      EXPECT_EQ(c.lastResult, "") << c.modes;
    }
  }
  // Misbehaving answers run nothing.
  EXPECT_TRUE(helper_->Journal("ended").empty());
}

TEST_F(FakePrivilegedHelperIntegration, TheHelperListensUntilStoppedAndTakesItsSocketAlong) {
  // The socket appears as the helper listens; its journal line follows a
  // moment later.
  auto journal = helper_->Journal();
  // Waits up to 500 times 10 ms, about 5 seconds, for the first line.
  for (int i = 0; i < 500 && journal.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    journal = helper_->Journal();
  }
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front()["event"], "listening");
  EXPECT_EQ(journal.front()["socket"], platform::HelperSocketPath());
  struct stat st;
  ASSERT_EQ(lstat(platform::HelperSocketPath().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so the mode must be exactly 0666
  // and open to every user.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(lstat(root_.Path("/var/run").c_str(), &st), 0);
  // The socket's folder is 0755: others may reach the socket but cannot replace it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::string why;
  platform::SystemElevation elevation;
  // Checked before and after the stop with the same object, so the change in the answer comes from
  // the helper.
  EXPECT_TRUE(elevation.HelperReady(&why)) << why;
  helper_->Stop();
  // "stopped" is the last line because the helper writes it after its threads have been joined.
  EXPECT_EQ(helper_->Journal().back()["event"], "stopped");
  EXPECT_FALSE(elevation.HelperReady(&why));
}

}  // namespace
