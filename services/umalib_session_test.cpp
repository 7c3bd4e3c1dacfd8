// The identity library bridge against the fake identity library: the calls
// it makes, in order, what it keeps, and that every run but a timed-out one
// releases the reference and unloads the library.
#include "services/umalib_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context_test_support.h"
#include "fakes/libs/umalib/umalib_fake.h"
#include "services/uma_user_profile.h"
#include "testing/fake_journal.h"
#include "testing/fake_services.h"
#include "testing/identity_scenario.h"
#include "testing/temp_root.h"

namespace {

using nlohmann::json;
using testing_support::TempRoot;

// Configured as the client secret by the fixture. Tests expect it in the requests to the library
// and nowhere in the log.
constexpr const char* kSecret = "11111111-2222-3333-4444-555555555555";
constexpr const char* kScope =
    "openid,ZentuID,pexora,pexora_sdk,read_organizations,sao.pxe_private,additional_info.account_type";

// Builds the expected value for a `qlxArgs` document in the form the journal records it, so that
// requests are compared by their fields and not as raw text.
json Fields(const std::vector<std::pair<std::string, std::string>>& children) {
  return testing_support::JournalXml("qlxArgs", children);
}

// Each test gets its own root folder with a control file that steers the fake library and a
// journal in which the fake records its calls. The tests run the real bridge code and then read
// the journal, the log and the profile.
class IdentityLibraryTest : public ::testing::Test {
 protected:
  IdentityLibraryTest() {
    root_.Set("fake.umalib.control", root_.dir() + "/umalib-control.json");
    root_.Set("fake.umalib.journal", root_.dir() + "/umalib-journal.jsonl");
    root_.Set("identity.client_secret.PROD", kSecret);
    // Nothing listens: an organisations request fails at once.
    root_.Set("identity.host.PROD", "127.0.0.1:1");
    // Built after the settings above are in place. A test that changes the identity services later
    // makes a new profile for the same reason.
    profile_ = std::make_unique<UMAUserProfile>();
  }

  // Copies a built fake to the very path the bridge looks at. Without this call the library counts
  // as missing.
  void Install(const char* build = KIV_FAKE_UMALIB) const {
    testing_support::WriteFile(UMALibPath(), testing_support::ReadFile(build));
  }
  void Control(const json& control) const {
    // Replaces the whole control file, so keys from an earlier call do not carry over to the next
    // run.
    testing_support::WriteFile(root_.dir() + "/umalib-control.json", control.dump());
  }
  std::vector<json> Journal() const {
    return testing_support::ReadJournal(root_.dir() + "/umalib-journal.jsonl");
  }
  std::vector<std::string> Calls() const { return testing_support::JournalCalls(Journal()); }
  json Last(const std::string& call) const { return testing_support::LastCall(Journal(), call); }
  // One case of a table: a journal of its own, the case's control, and a
  // profile holding a user ("kept@x", token "kept") that a failure keeps;
  // the log starts empty. The journal's path.
  std::string StartCase(size_t index, const json& control, UMAUserProfile& profile) {
    const std::string journal = root_.dir() + "/journal-" + std::to_string(index) + ".jsonl";
    root_.Set("fake.umalib.journal", journal);
    Control(control);
    // Gives the profile known contents, so a test can tell "left alone" from "emptied" when an
    // operation fails.
    profile.setUserProfile(R"({"userId":"kept@x","access_token":"kept"})", false);
    // Cleared after the profile is seeded, so that what is logged during the setup does not show
    // up among the case's warnings.
    context_.log->lines.clear();
    return journal;
  }
  // Warnings and errors of the bridge.
  std::vector<std::string> Warnings() const { return context_.Messages(40, "UMAUserProfile"); }

  // Declared first and therefore destroyed last: the folder and settings outlast the log context
  // and the profile that use them.
  TempRoot root_;
  core_test::ContextWithLog context_;
  std::unique_ptr<UMAUserProfile> profile_;
};

// The full journal of a successful run without a proxy. The text is released before the token
// request goes out, and the reference before the unload. With a proxy user one more call sits at
// index 3, right after the registration.
const std::vector<std::string> kDefaultUserCalls = {
    "load", "UMA_createRefExWithXMLParams", "UMA_registerClientToGroup",
    "UMA_fetchDefaultUserInfoForClientId", "UMA_releaseData", "UMA_fetchAccessToken2", "callback",
    "UMA_releaseRef", "unload"};

TEST_F(IdentityLibraryTest, AMissingLibraryIsOneTraceLineAndNothingLookedUp) {
  // Without a token storeDeviceToken would return true before it looks for the library, and its
  // trace line would be missing.
  profile_->setDeviceToken("dt");
  EXPECT_FALSE(profile_->getDefaultUserForClientId());
  EXPECT_FALSE(profile_->storeDeviceToken());
  // Creates a directory where the library file should be, which must be treated just like no file
  // at all. Together with the two calls above this makes three equal lines.
  ASSERT_TRUE(std::filesystem::create_directories(UMALibPath()));
  EXPECT_FALSE(profile_->getDefaultUserForClientId());
  const std::string line = "UMALib does not exist at path:" + UMALibPath();
  EXPECT_EQ(context_.log->Messages(), (std::vector<std::string>{line, line, line}));
  for (const auto& l : context_.log->lines) EXPECT_EQ(l.level, 10);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(IdentityLibraryTest, TheDefaultUserFillsTheProfileThroughOneWholeSession) {
  Install();
  Control({{"user_id", "AB12@KivID@kiv.test"}, {"access_token", "lib-token"}, {"profile", {{"name", "Ann"}}}});
  EXPECT_TRUE(profile_->getDefaultUserForClientId());
  EXPECT_EQ(profile_->getUserId(), "AB12@KivID@kiv.test");
  EXPECT_EQ(profile_->getShortUserId(), "AB12@KivID");
  EXPECT_EQ(profile_->getAccessToken(), "lib-token");
  // The organisation ids are null because the fixture's identity host refuses the connection. That
  // failure must not cost the user the rest of the profile.
  EXPECT_EQ(profile_->getProfileJson(),
            "{\"access_token\":\"lib-token\",\"kivAppendedOrgIds\":null,\"name\":\"Ann\","
            "\"userId\":\"AB12@KivID@kiv.test\"}\n");

  EXPECT_EQ(Calls(), kDefaultUserCalls);
  EXPECT_EQ(Last("UMA_createRefExWithXMLParams")["xml_fields"],
            Fields({{"LEID", "GM"}, {"userAgent", R"({"ac":"PXInstaller","av":"4.3.0.255"})"}}));
  EXPECT_EQ(Last("UMA_createRefExWithXMLParams")["reserved_null"], true);
  EXPECT_EQ(Last("UMA_registerClientToGroup")["client_id"], "PexoraInstaller_v1_0");
  EXPECT_EQ(Last("UMA_registerClientToGroup")["options"], 0);
  EXPECT_EQ(Last("UMA_fetchDefaultUserInfoForClientId")["client_id"], "PexoraInstaller_v1_0");
  EXPECT_EQ(Last("UMA_releaseData")["known_data"], true);
  // The userGUID is the id returned by the first library call, which shows that the second request
  // is built from the first one's answer.
  EXPECT_EQ(Last("UMA_fetchAccessToken2")["request_fields"],
            Fields({{"clientId", "PexoraInstaller_v1_0"}, {"clientSecret", kSecret}, {"scope", kScope},
                    {"userGUID", "AB12@KivID@kiv.test"}}));
  EXPECT_EQ(Last("UMA_releaseRef")["status"], 0);
  // Counted by the fake at the moment of unloading: zero for both means that the reference and the
  // text were given back beforehand.
  EXPECT_EQ(Last("unload")["open_refs"], 0);
  EXPECT_EQ(Last("unload")["open_data"], 0);
  EXPECT_TRUE(context_.log->Has(30, "Default user found"));
  EXPECT_TRUE(context_.log->Has(30, "UmalibCallback inde"));
}

TEST_F(IdentityLibraryTest, TheLibrarysProfileGetsTheOrganisationsOfTheService) {
  testing_support::IdentityScenario scenario;
  scenario.OrganizationIds({"o1", "o2"});
  testing_support::FakeServices services(root_.dir() + "/services", scenario.Dump());
  testing_support::IdentityScenario::UseFakeServices(root_, services);
  // The profile is made anew once the settings point to the fake services; the one from the
  // fixture was built with the dead host.
  profile_ = std::make_unique<UMAUserProfile>();
  Install();
  Control({{"access_token", "lib-token"}});
  ASSERT_TRUE(profile_->getDefaultUserForClientId());
  EXPECT_EQ(profile_->getOrgIds(), "o1,o2");
  // Exactly one request goes out, and it carries the token the library has just delivered, not one
  // the profile held before.
  auto requests = services.Requests("https");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["query"], "client_id=PexoraInstaller_v1_0&bearer_token=lib-token");
}

TEST_F(IdentityLibraryTest, TheProxyPairGoesToTheLibraryOnlyWithAUser) {
  Install();
  // A password without a user must not trigger the proxy call, so the journal is the same as
  // without any proxy.
  profile_->setProxyCredentials("", "ignored");
  EXPECT_TRUE(profile_->getDefaultUserForClientId());
  EXPECT_EQ(Calls(), kDefaultUserCalls);

  // A fresh journal makes the positions start at zero again: load, create, register, then the
  // proxy call at index 3.
  root_.Set("fake.umalib.journal", root_.dir() + "/second.jsonl");
  profile_->setProxyCredentials("CORP\\pu", "p&ss");
  // The library refuses the proxy with status 5. The run must still succeed and leave a single
  // warning.
  Control({{"proxy_status", 5}});
  EXPECT_TRUE(profile_->getDefaultUserForClientId());
  auto journal = testing_support::ReadJournal(root_.dir() + "/second.jsonl");
  std::vector<std::string> calls = testing_support::JournalCalls(journal);
  // Stops the test here if the run broke off early, since index 3 is read from the list next.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[3], "UMA_setProxyCredentialsInUMALibSession");
  EXPECT_EQ(journal[3]["user"], "CORP\\pu");
  EXPECT_EQ(journal[3]["password"], "p&ss");
  EXPECT_EQ(journal[3]["options"], 0);
  EXPECT_EQ(calls.back(), "unload");
  EXPECT_EQ(Warnings(), std::vector<std::string>{
                            "Failed to setProxyCredentials for the UMALib session in "
                            "SetProxyCredentialsInUMALibSession function of UMALib!"});
}

TEST_F(IdentityLibraryTest, FailuresOfTheDefaultUserKeepTheProfileAndCloseTheSession) {
  struct Case {
    const char* what;
    json control;
    bool result;
    std::vector<std::string> warnings;
    bool released;  // a reference was made and given back
  };
  // The rows follow the order of the run from the user lookup to the callback, then cover the
  // opening steps and the releases. In the last two rows only giving something back fails, so the
  // result is true and the new user is stored.
  const std::vector<Case> cases = {
      {"no default user", {{"user_present", false}}, false, {"Failed to get default user from UMALib. Error: 1"}, true},
      {"default user XML not XML", {{"default_user_xml", "not <xml"}}, false,
       {"failed in to init user XML in getDefaultUserForClientId"}, true},
      {"no user id", {{"default_user_xml", "<UserData><Name>x</Name></UserData>"}}, false,
       {"Failed to get User Profile json from userXmlObj"}, true},
      {"token request refused", {{"access_token_request_status", 7}}, false,
       {"Failed to get default user from UMALib. Error: 7"}, true},
      {"callback status", {{"callback_status", 9}}, false, {"Failed to get default user from UMALib. Error: 9"}, true},
      {"callback status on the caller's thread", {{"callback_status", 9}, {"callback", "caller"}}, false,
       {"Failed to get default user from UMALib. Error: 9"}, true},
      {"no reference", {{"create_ref", false}}, false,
       {"Failed in creating UMALib reference in openUMALibSessionWithXMLParams"}, false},
      {"client refused", {{"register_status", 3}}, false,
       {"Failed to register client ID to buddy group of KOR. Error: 3"}, true},
      {"text not taken back", {{"release_data_status", 4}, {"user_id", "new@x"}}, true,
       {"Failed in release user data function. Error: 4"}, true},
      {"reference not released", {{"release_ref_status", 6}, {"user_id", "new@x"}}, true,
       {"Error while closing UMALib session : 6"}, true},
  };
  // One installed file serves all rows; what differs is the control file, which is rewritten for
  // each case.
  Install();
  for (const Case& c : cases) {
    UMAUserProfile profile;
    // The distance from the start of the vector is the row's index, so the third row writes to
    // "journal-2.jsonl". It works only because `c` is a reference into the vector and not a copy.
    const std::string journal = StartCase(&c - cases.data(), c.control, profile);
    EXPECT_EQ(profile.getDefaultUserForClientId(), c.result) << c.what;
    EXPECT_EQ(Warnings(), c.warnings) << c.what;
    EXPECT_EQ(profile.getUserId(), c.result ? "new@x" : "kept@x") << c.what;
    EXPECT_EQ(profile.getAccessToken(), c.result ? umalib_fake::kUmaFakeAccessToken : "kept") << c.what;
    std::vector<std::string> calls = testing_support::JournalCalls(testing_support::ReadJournal(journal));
    ASSERT_FALSE(calls.empty()) << c.what;
    EXPECT_EQ(calls.back(), "unload") << c.what;
    // Only the row without a reference expects zero releases. A refused client expects one,
    // because the reference existed by then.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "UMA_releaseRef"), c.released ? 1 : 0) << c.what;
    // A text handed out is always given back.
    const bool handedOut = std::count(calls.begin(), calls.end(), "UMA_fetchDefaultUserInfoForClientId") &&
                           !c.control.contains("user_present");
    // No release is expected when the lookup was never reached, as with a refused client, or when
    // it had no user to return. Text that is not XML was still handed out and expects one.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "UMA_releaseData"), handedOut ? 1 : 0) << c.what;
  }
}

TEST_F(IdentityLibraryTest, ALibraryLackingAnExportIsRefusedForEitherOperation) {
  // The default user operation is refused as well, because the exports are looked up together
  // before either request is made.
  Install(KIV_FAKE_UMALIB_WITHOUT_IDP);
  profile_->setDeviceToken("dt");
  EXPECT_FALSE(profile_->getDefaultUserForClientId());
  EXPECT_FALSE(profile_->storeDeviceToken());
  const std::string line = "Invalid UMALib at path:" + UMALibPath();
  EXPECT_EQ(Warnings(), (std::vector<std::string>{line, line}));
  // No reference was ever created, so each attempt goes straight from load to unload.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"load", "unload", "load", "unload"}));
  EXPECT_EQ(profile_->getUserId(), "");
}

TEST_F(IdentityLibraryTest, TheDeviceTokenGoesToTheLibraryAndItsProfileIsKept) {
  Install();
  EXPECT_TRUE(profile_->storeDeviceToken());  // no token: nothing loaded
  EXPECT_TRUE(Journal().empty());

  Control({{"user_id", "dev@KivID"}, {"access_token", "idp-token"}});
  // The token contains characters that have a meaning in XML. It must arrive unchanged in the
  // request fields checked below, which fails if it is pasted into the document unescaped.
  profile_->setDeviceToken("dt&<1>");
  EXPECT_TRUE(profile_->storeDeviceToken());
  EXPECT_EQ(profile_->getUserId(), "dev@KivID");
  EXPECT_EQ(profile_->getAccessToken(), "idp-token");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"load", "UMA_createRefExWithXMLParams",
                                               "UMA_registerClientToGroup", "UMA_fetchIDPResponseForKey",
                                               "callback", "UMA_releaseRef", "unload"}));
  EXPECT_EQ(Last("UMA_fetchIDPResponseForKey")["request_fields"],
            Fields({{"clientId", "PexoraInstaller_v1_0"}, {"clientSecret", kSecret}, {"scope", kScope},
                    {"deviceId", profile_->getDeviceId()}, {"deviceToken", "dt&<1>"}}));
}

TEST_F(IdentityLibraryTest, FailuresOfTheDeviceTokenKeepTheProfileAndCloseTheSession) {
  struct Case {
    const char* what;
    json control;
    const char* warning;
  };
  // The first two rows fail before a usable reply exists. The other two get a successful callback
  // whose text is not XML or lacks the profile element, and these must leave the old profile in
  // place too.
  const std::vector<Case> cases = {
      {"request refused", {{"idp_request_status", 8}}, "Failed to get default user from UMALib. Error: 8"},
      {"callback status", {{"callback_status", 2}}, "Error occured in storing deviceToken: 2"},
      {"reply not XML", {{"idp_response", "{}"}}, "failed in to init user XML in getDefaultUserForClientId"},
      {"no profile in the reply", {{"idp_response", "<UMALibData><profileData/></UMALibData>"}},
       "Failed to get User Profile json from userXmlObj"},
  };
  Install();
  for (const Case& c : cases) {
    UMAUserProfile profile;
    const std::string journal = StartCase(&c - cases.data(), c.control, profile);
    // Needed for the run to reach the library at all: with an empty token storeDeviceToken would
    // return true.
    profile.setDeviceToken("dt");
    EXPECT_FALSE(profile.storeDeviceToken()) << c.what;
    EXPECT_EQ(Warnings(), std::vector<std::string>{c.warning}) << c.what;
    EXPECT_EQ(profile.getUserId(), "kept@x") << c.what;
    std::vector<std::string> calls = testing_support::JournalCalls(testing_support::ReadJournal(journal));
    // Guards the index of the last but one call below, which would wrap around on a shorter list.
    ASSERT_GE(calls.size(), 2u) << c.what;
    EXPECT_EQ(calls[calls.size() - 2], "UMA_releaseRef") << c.what;
    EXPECT_EQ(calls.back(), "unload") << c.what;
  }
}

TEST_F(IdentityLibraryTest, ACallbackPastTheBoundFailsTheCallAndWritesNothingWhenItComes) {
  Install();
  // The wait gives up after about 300 ms while the callback is due at 1500 ms, so there is a
  // window of more than a second in which the answer is owed.
  root_.Set("identity.library_callback_timeout_ms", "300");
  Control({{"callback_delay_ms", 1500}, {"user_id", "late@x"}});
  EXPECT_FALSE(profile_->getDefaultUserForClientId());
  // A snapshot taken within that window. No release and no unload may appear, because the library
  // still has to call back from code that must remain loaded.
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "UMA_releaseRef"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "unload"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "callback"), 0);
  EXPECT_EQ(Warnings(), std::vector<std::string>{"UMALib did not answer in time; it stays loaded"});

  // Until the late callback has come, nothing new is asked of the library.
  profile_->setDeviceToken("dt");
  // Turned away by the owed flag before a session is opened, although this is the other operation
  // and not the one that timed out.
  EXPECT_FALSE(profile_->storeDeviceToken());
  EXPECT_EQ(Warnings().back(), "UMALib has not answered an earlier request");
  // Polls the journal for up to 100 times 50 ms, about five seconds, and stops as soon as the late
  // callback is recorded.
  for (int i = 0; i < 100 && std::count(calls.begin(), calls.end(), "callback") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls = Calls();
  }
  ASSERT_EQ(std::count(calls.begin(), calls.end(), "callback"), 1);
  // The late answer carried "late@x". The profile staying empty shows that it was dropped and not
  // delivered.
  EXPECT_EQ(profile_->getUserId(), "");
  EXPECT_EQ(profile_->getProfileJson(), "");

  // Once it has come, the library is asked again.
  Control({{"user_id", "next@x"}});
  EXPECT_TRUE(profile_->getDefaultUserForClientId());
  EXPECT_EQ(profile_->getUserId(), "next@x");
}

TEST_F(IdentityLibraryTest, ALibraryOthersCouldReplaceIsNotLoaded) {
  struct Case {
    const char* what;
    std::string chmodPath;
    mode_t mode;
  };
  Install();
  const std::string file = UMALibPath();
  std::string folder = file.substr(0, file.rfind('/'));
  // Each row loosens one permission. The folder matters as much as the file, since whoever can
  // write to a folder can exchange the files in it.
  const std::vector<Case> cases = {
      {"folder others can write", folder, 0777},
      {"folder the group can write", folder, 0775},
      {"file others can write", file, 0666},
  };
  for (const Case& c : cases) {
    struct stat st;
    ASSERT_EQ(stat(c.chmodPath.c_str(), &st), 0);
    ASSERT_EQ(chmod(c.chmodPath.c_str(), c.mode), 0);
    context_.log->lines.clear();
    EXPECT_FALSE(profile_->getDefaultUserForClientId()) << c.what;
    EXPECT_EQ(Warnings(), std::vector<std::string>{"Failed to load UMALib at path:" + file}) << c.what;
    // The fake notes its own loading, so an empty journal shows that its code was never run, not
    // merely that the call failed.
    EXPECT_TRUE(Journal().empty()) << c.what;
    // Puts the old mode back, so that the next row fails for its own reason. The mask drops the
    // file type bits, which chmod does not take.
    chmod(c.chmodPath.c_str(), st.st_mode & 07777);
  }
  // Changing the owner needs root, so other users skip this part. For root both accepted owners
  // are 0, and a file owned by 65534 matches neither.
  if (geteuid() == 0) {
    // Root takes only its own library: not one of another user.
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(profile_->getDefaultUserForClientId());
    EXPECT_TRUE(Journal().empty());
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  }
  // The real library stays in the same folder with its owner and mode unchanged, so the symbolic
  // link is the only thing left to refuse.
  const std::string link = folder + "/UMALib.real";
  ASSERT_EQ(rename(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(link.c_str(), file.c_str()), 0);
  EXPECT_FALSE(profile_->getDefaultUserForClientId());
  EXPECT_TRUE(Journal().empty());
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(rename(link.c_str(), file.c_str()), 0);
  // With the plain file back in place the same call succeeds, which shows that the refusals above
  // came from the changed conditions and not from a broken setup.
  EXPECT_TRUE(profile_->getDefaultUserForClientId());
}

TEST_F(IdentityLibraryTest, NoSecretTokenOrPasswordReachesTheLog) {
  Install();
  // The token, the password and the device token all contain "SECRET", so one search finds any of
  // them in a log line. The client secret has no such mark and is searched for separately.
  Control({{"access_token", "SECRET-LIB-TOKEN"}});
  profile_->setProxyCredentials("pu", "SECRET-PASSWORD");
  profile_->setDeviceToken("SECRET-DEVICE-TOKEN");
  EXPECT_TRUE(profile_->getDefaultUserForClientId());
  EXPECT_TRUE(profile_->storeDeviceToken());
  // Adds a failed run, so that the messages of the error path are searched as well.
  Control({{"callback_status", 3}});
  EXPECT_FALSE(profile_->storeDeviceToken());
  // With an empty log the loop below would pass without having checked anything.
  ASSERT_FALSE(context_.log->lines.empty());
  for (const std::string& line : context_.log->Messages()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

}  // namespace
