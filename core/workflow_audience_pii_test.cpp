// The privacy-notice preference file and the audience-id sync request, as
// the fake services log it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/audience_id_sync.h"
#include "core/pii_notice_preference.h"
#include "core/workflow_test_support.h"
#include "services/uma_user_profile.h"
#include "testing/fake_services.h"

namespace {

using core_test::WorkflowWorld;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Strings = std::vector<std::string>;

// Each test gets a new fixture and so a new WorkflowWorld, which starts without a preference file
// and with no messages logged by an earlier test.
class PiiNoticeTest : public ::testing::Test {
 protected:
  WorkflowManager& wf() { return *world.workflow; }
  // Where the file lies: the console user's Application Support.
  std::string Path() const {
    // Spelled out here rather than taken from piiNoticePreferencePath, so that the first test can
    // hold one against the other.
    return world.root.Path("/Users/nobody/Library/Application Support/Zentu/PII/com.zentu.pii.prefs");
  }
  WorkflowWorld world;
};

TEST_F(PiiNoticeTest, SavingWritesTheOneLineFormAndMakesTheMissingFolder) {
  EXPECT_EQ(piiNoticePreferencePath(), Path());
  ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(Path()).parent_path()));
  const std::string before = piiNoticeTimestamp();
  wf().savePiiNoticeShown();
  const std::string after = piiNoticeTimestamp();
  const std::string content = ReadFile(Path());
  std::smatch m;
  // regex_match has to cover the whole file, so a trailing newline or an extra property fails the
  // test too.
  ASSERT_TRUE(std::regex_match(content, m,
                               std::regex("<prefs><property key=\"piiNoticeShown\">YES</property>"
                                          "<property key=\"piiNoticeVersion\">1.0</property>"
                                          "<property key=\"timestamp\">(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)"
                                          "</property></prefs>")))
      << content;
  // The form sorts as time does: the stamp lies between the two readings.
  EXPECT_LE(before, m[1].str());
  // Both comparisons include equality because the stamp stops at whole seconds: a save that takes
  // less than a second can give three equal strings.
  EXPECT_LE(m[1].str(), after);
  EXPECT_TRUE(wf().isPiiNoticeShown());

  // Saving again replaces the file.
  WriteFile(Path(), "<prefs><property key=\"piiNoticeShown\">NO</property></prefs>");
  // The file was changed behind the workflow's back, so this also shows that the answer is read
  // from disk again and not remembered from the save.
  EXPECT_FALSE(wf().isPiiNoticeShown());
  wf().savePiiNoticeShown();
  EXPECT_TRUE(wf().isPiiNoticeShown());
  // The same query finds the failure line in AFailedSaveIsLoggedAndTheNoticeCountsAsNotAccepted,
  // so an empty list means that neither save logged a failure.
  EXPECT_TRUE(world.context.Messages(50, "WorkflowManager").empty());
}

TEST_F(PiiNoticeTest, OnlyYesInAnyCaseCountsAsAccepted) {
  auto prefs = [](const std::string& shown) {
    return "<prefs><property key=\"piiNoticeShown\">" + shown +
           "</property><property key=\"piiNoticeVersion\">1.0</property></prefs>";
  };
  // The value must be the whole word, without trimming: " YES" and "YESS" fail, while "yEs"
  // passes. It must also sit under the key piiNoticeShown in a prefs root of well-formed XML, so
  // the case that lacks its closing tag is refused although the property itself is complete.
  // Whitespace between elements does no harm.
  const struct {
    std::string content;
    bool accepted;
  } cases[] = {
      {prefs("YES"), true},
      {prefs("yes"), true},
      {prefs("yEs"), true},
      {"<?xml version=\"1.0\"?>\n<prefs>\n  <property key=\"piiNoticeShown\">Yes</property>\n</prefs>\n", true},
      {prefs("Y"), false},
      {prefs("true"), false},
      {prefs(""), false},
      {prefs(" YES"), false},
      {prefs("YESS"), false},
      {"<prefs><property key=\"piiNoticeVersion\">YES</property></prefs>", false},
      {"<prefs><property>YES</property></prefs>", false},
      {"<other><property key=\"piiNoticeShown\">YES</property></other>", false},
      {"not xml at all", false},
      {"<prefs><property key=\"piiNoticeShown\">YES</property>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    WriteFile(Path(), c.content);
    EXPECT_EQ(wf().isPiiNoticeShown(), c.accepted) << c.content;
  }
  // The last case left an empty file behind; removing it makes the missing file a case of its own.
  std::filesystem::remove(Path());
  EXPECT_FALSE(wf().isPiiNoticeShown()) << "no file";
}

// Reading has a side effect here: isPiiNoticeShown deletes a folder that stands where the file
// belongs, so that a later save finds the path free.
TEST_F(PiiNoticeTest, AFolderAtThePathIsRemovedWithoutFollowingLinksAndCountsAsNotAccepted) {
  const std::string outside = world.root.dir() + "/outside";
  WriteFile(outside + "/keep.txt", "keep");
  // Writing below Path() turns Path() itself into a folder. The link added next leads out of it,
  // so a removal that followed links would take keep.txt along.
  WriteFile(Path() + "/inner/file", "<prefs/>");
  ASSERT_EQ(symlink(outside.c_str(), (Path() + "/inner/link").c_str()), 0);
  EXPECT_FALSE(wf().isPiiNoticeShown());
  // symlink_status looks at the entry itself, so even a dangling link left at the path would count
  // as existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Path())));
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");

  // A link at the path to a folder elsewhere: that folder is not the damage.
  std::filesystem::create_directories(std::filesystem::path(Path()).parent_path());
  ASSERT_EQ(symlink(outside.c_str(), Path().c_str()), 0);
  // Whether the read leaves the link in place is not checked, only that it answers false and
  // spares the target.
  EXPECT_FALSE(wf().isPiiNoticeShown());
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");
  // Saving puts a file in the link's place and leaves its target alone.
  wf().savePiiNoticeShown();
  EXPECT_FALSE(std::filesystem::is_symlink(Path()));
  EXPECT_TRUE(wf().isPiiNoticeShown());
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");

  // A folder again, now replaced by the save.
  std::filesystem::remove(Path());
  // No read comes between this and the save, so the save has to clear the folder by itself.
  WriteFile(Path() + "/x", "y");
  wf().savePiiNoticeShown();
  EXPECT_TRUE(std::filesystem::is_regular_file(Path()));
  EXPECT_TRUE(wf().isPiiNoticeShown());
}

TEST_F(PiiNoticeTest, AFailedSaveIsLoggedAndTheNoticeCountsAsNotAccepted) {
  // A plain file holds the name of the parent folder, so the folder cannot be made. Unlike missing
  // permissions, this also stops a test run as root.
  WriteFile(world.root.Path("/Users/nobody/Library/Application Support/Zentu/PII"), "a file, not a folder");
  wf().savePiiNoticeShown();
  EXPECT_EQ(world.context.Messages(50, "WorkflowManager"), Strings{"Save PII failed - File: " + Path()});
  EXPECT_FALSE(wf().isPiiNoticeShown());
}

// The sync against the fake services, which log every request.
class AudienceIdSyncIntegration : public ::testing::Test {
 protected:
  AudienceIdSyncIntegration() {
    services_ = std::make_unique<testing_support::FakeServices>(world.root.dir() + "/services");
    // No routes are needed: syncAudienceId ignores the answer, and the fake logs the request all
    // the same.
    services_->SetScenario(R"({"routes":[]})");
    world.root.Set(kAudienceIdSyncSetting, services_->Url("https"));
    world.app()->userProfile = &profile_;
  }
  // The context holds a plain pointer to profile_, which is destroyed before world because it is
  // declared after it; clearing the pointer keeps it from dangling in between.
  ~AudienceIdSyncIntegration() override { world.app()->userProfile = nullptr; }

  void Sync(const std::string& userId, const std::string& audienceId) {
    // The user id is pasted into the JSON without escaping, so ids used in these tests must not
    // contain a quote or a backslash.
    profile_.setUserProfile(R"({"userId":")" + userId + R"(","access_token":"t"})", false);
    world.app()->config.setProperty("kor_uuid", audienceId);
    world.workflow->syncAudienceId();
  }
  // The paths of the requests logged so far, with their method checked.
  Strings Paths() {
    Strings out;
    for (const auto& r : services_->Requests("https")) {
      EXPECT_EQ(r["method"], "GET");
      EXPECT_EQ(r["body"], "");
      std::string path = r["path"];
      // The query may be absent or not a string, and get<std::string> would throw on a null, so
      // both cases count as no query.
      std::string query = r.contains("query") && r["query"].is_string() ? r["query"].get<std::string>() : "";
      out.push_back(query.empty() ? path : path + "?" + query);
    }
    return out;
  }

  WorkflowWorld world;
  std::unique_ptr<testing_support::FakeServices> services_;
  UMAUserProfile profile_;
};

TEST_F(AudienceIdSyncIntegration, IdsGoOutEncodedSoTheyCannotAddPairs) {
  const struct {
    std::string userId, audienceId, path;
  } cases[] = {
      {"jane.doe@Zentu.com", "0aF-9_z.~", "/ibs:dpid=813&dpuuid=jane.doe&d_uuid=0aF-9_z.~"},
      {"a&dpid=1@b@example.com", "k&d_uuid=x", "/ibs:dpid=813&dpuuid=a%26dpid%3D1%40b&d_uuid=k%26d_uuid%3Dx"},
      {"no-at-sign", "A1", "/ibs:dpid=813&dpuuid=no-at-sign&d_uuid=A1"},
      {"", "A1", "/ibs:dpid=813&dpuuid=&d_uuid=A1"},
      {"sp ace@x", "q?r#s", "/ibs:dpid=813&dpuuid=sp%20ace&d_uuid=q%3Fr%23s"},
  };
  // Paths returns the whole log since the service started, so the expected list grows with each
  // case, which also shows that one sync sends exactly one request.
  Strings expected;
  for (const auto& c : cases) {
    Sync(c.userId, c.audienceId);
    expected.push_back(c.path);
    EXPECT_EQ(Paths(), expected) << c.userId;
  }
}

// An empty audience id returns before anything is logged, while the byte 0xff, which cannot occur
// in UTF-8, makes the URL builder fail. That is why two calls leave a single warning.
TEST_F(AudienceIdSyncIntegration, NothingIsSentWithoutAnAudienceIdOrWithOneThatIsNotText) {
  Sync("jane@x", "");
  Sync("jane@x", "bad\xff");
  EXPECT_TRUE(Paths().empty());
  EXPECT_EQ(world.context.Messages(40, "WorkflowManager"),
            Strings{"Audience id sync skipped: an id is not UTF-8 text"});
}

}  // namespace
