// The analytics wrapper against the fake event service over HTTPS.
#include "services/tlm_wrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>

#include "services/tlm_test_support.h"
#include "services/workflow_id_file.h"
#include "util/logger.h"

namespace {

using tlm_test::PostedEvent;
using Names = std::vector<std::string>;
using Params = std::vector<std::pair<std::string, std::string>>;

// gtest builds a new fixture for each test, so every test starts with its own world_.
class TLMWrapperIntegration : public ::testing::Test {
 protected:
  tlm_test::WrapperWorld world_;
  ApplicationContext& context() { return *world_.context->context; }
};

TEST_F(TLMWrapperIntegration, CommonParametersComeFirstInOrderThenTheCallersMapByName) {
  // Given in lower case and expected below as "ABC"; commonParams passes on what getSapCode
  // returns and changes no case itself.
  context().config.setProperty("sapCode", "abc");
  context().config.setProperty("contextParams", R"({"ctx":"web"})");
  world_.profile->parseUMAOrganizationsAPIResponse(R"([{"orgRef":{"ident":"o1"}},{"orgRef":{"ident":"o2"}}])");
  world_.profile->setUserProfile(R"({"userId":"person@example","access_token":"t"})", false);
  {
    // The handle lives in a block of its own so that it is gone before Flushed. A handle still
    // held there would keep the wrapper's destructor, and with it the posting of the queue, from
    // running.
    auto tlm = TLMWrapper::getInstance();
    tlm->setCountryCode("DE");
    tlm->setDownloadingVersion("5.1.0");
    // The names are listed out of order on purpose. Byte order puts the capital first, giving
    // Alpha, beta, eventType, zeta, and the map's own eventType must give way to the sender's
    // argument.
    tlm->sendServiceEventWithParams("nev-survey", {{"zeta", "1"}, {"Alpha", "2"}, {"eventType", "the map's"},
                                                   {"beta", "3"}});
  }
  // Read before Flushed: had the id been cleared first, as resetForTesting does, this call would
  // make a new one and the comparison would fail.
  std::string session;
  TLMWrapper::getSessionId(session);
  auto posts = world_.Flushed();
  ASSERT_EQ(posts.size(), 1u);
  const PostedEvent& e = posts[0];
  EXPECT_EQ(e.code, "ZPXC_SERVICE");
  EXPECT_EQ(e.subCode, "NULL_SUB_CODE");
  EXPECT_EQ(e.source, "zpxc.zpxc_client.4.3.0.255");
  EXPECT_EQ(e.userGuid, "person@example");
  const std::string stamp = e.Param("TimeStamp");
  // The stamp differs from run to run, so only its length is checked; the value itself is then put
  // into the expected list to let the whole list be compared in order.
  EXPECT_EQ(stamp.size(), 29u);
  // The workflow ids are loaded again for the comparison. They match because the first load stored
  // them in their files.
  EXPECT_EQ(e.params,
            (Params{{"OS", "mac"},
                    {"Product_ID", "ABC"},
                    {"ZPXC_Install_Mode", "Fresh"},
                    {"ZPXC_NEV_Version", "4.3.0.255"},
                    {"ZPXC_Version_Downloading", "5.1.0"},
                    {"OSBit", "64"},
                    {"ZPXC_OSBitness", "64"},
                    {"nevSessionID", session},
                    {"webContext", R"({"ctx":"web"})"},
                    {"source", "KIV"},
                    {"countryCode", "DE"},
                    {"nevWorkflowID", TLMWrapper::loadWorkflowIdByKind(nullptr, kNevWorkflowId)},
                    {"nevInstallerWorkflowID", TLMWrapper::loadWorkflowIdByKind(nullptr, kInstallerWorkflowId)},
                    {"Organization_IDs", "o1,o2"},
                    {"OSVersion", "10.15.7"},
                    {"Alpha", "2"},
                    {"beta", "3"},
                    {"eventType", "nev-survey"},
                    {"zeta", "1"},
                    {"TimeStamp", stamp}}));
  // The client's own lines follow, under the columns of the last line.
  auto messages = world_.context->Messages(tesk::kLogInfo, "TLMWrapper");
  // The min keeps resize from padding a shorter list with empty strings, which would blur the
  // failure message.
  messages.resize(std::min<size_t>(messages.size(), 3));
  // The second line ends in blanks because it logs the command-line id, empty here, and not the id
  // loaded from the file that the event carries.
  EXPECT_EQ(messages,
            (Names{"osVersion Received is  10.15.7", "workflowIdAsParameter Received is  ",
                   "osVersion Received is  10.15.7"}));
}

TEST_F(TLMWrapperIntegration, OptionalParametersAndTheUserAreLeftOutWhenUnknown) {
  // Sent before the profile has a user. The user is settled when the event is built, so this one
  // stays without a user although the profile is filled before the flush.
  TLMWrapper::getInstance()->sendServiceEvent("nev-launch");
  world_.profile->setUserProfile(R"({"userId":"person@example","access_token":"t"})", false);
  {
    auto tlm = TLMWrapper::getInstance();
    // The profile now holds "person@example", so this shows the explicit GUID taking precedence.
    tlm->setUserGuid("{PARENT-USER}");
    tlm->sendServiceEvent("nev-launch");
  }
  auto posts = world_.Flushed();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_FALSE(posts[0].hasUserGuid);
  // Product, downloading version, country and organisations are unknown and their names do not
  // appear; webContext keeps its place with an empty value.
  EXPECT_EQ(posts[0].Names(),
            (Names{"OS", "ZPXC_Install_Mode", "ZPXC_NEV_Version", "OSBit", "ZPXC_OSBitness", "nevSessionID",
                   "webContext", "source", "nevWorkflowID", "nevInstallerWorkflowID", "OSVersion", "eventType",
                   "TimeStamp"}));
  EXPECT_EQ(posts[0].Param("webContext"), "");
  EXPECT_EQ(posts[1].userGuid, "{PARENT-USER}");
}

TEST_F(TLMWrapperIntegration, InstallResultParametersGoOnlyWithTheTwoInstallEvents) {
  // Three shapes of element: an entity that must be decoded, one without a name attribute, and one
  // whose text is split by markup and must be joined, "co" and "py" giving "copy".
  const char* xml =
      "<install_result><status>46</status><tlm_params>"
      "<param name=\"Install_Error_Detail\">disk &amp; more</param>"
      "<param>nameless</param>"
      "<param name=\"Phase\"><b>co</b>py</param>"
      "</tlm_params></install_result>";
  {
    auto tlm = TLMWrapper::getInstance();
    tlm->setInstallResult(xml);
    tlm->sendDownloadStartEvent();
    tlm->sendInstallStartEvent();
    // Sent after the install start, with the XML already set, to show that being inside the phase
    // is not enough to attach the parameters.
    tlm->sendServiceEvent("nev-product-launch");
    tlm->sendInstallEndEvent();
    tlm->sendInstallFatalErrorEvent("VEK_STATUS_FILE_EXTRACTION_ERROR");
  }
  auto posts = world_.Flushed();
  ASSERT_EQ(posts.size(), 5u);
  const Params result{{"Install_Error_Detail", "disk & more"}, {"", "nameless"}, {"Phase", "copy"}};
  for (const PostedEvent& e : posts) {
    bool install = e.code == "ZPXC_BOOTSTRAP_INSTALL_END" || e.code == "ZPXC_BOOTSTRAP_INSTALL_FATAL_ERROR";
    auto names = e.Names();
    auto os = std::find(names.begin(), names.end(), "OSVersion") - names.begin();
    // Takes the three entries just before OSVersion, the place where commonParams inserts the
    // install result; comparing the slice checks position and order as well as content.
    Params before(e.params.begin() + os - 3, e.params.begin() + os);
    if (install) {
      EXPECT_EQ(before, result) << e.code;
    } else {
      // "<absent>" is what Param gives for a name the event does not have, which tells it apart
      // from an empty value.
      EXPECT_EQ(e.Param("Phase"), "<absent>") << e.code;
    }
  }
  // TimeStamp comes last, so the caller's single parameter is the second from the end.
  EXPECT_EQ(posts[4].Names().at(posts[4].Names().size() - 2), "Error_Code");
  EXPECT_EQ(posts[4].Param("Error_Code"), "VEK_STATUS_FILE_EXTRACTION_ERROR");
  // The elements are never closed, so parsing fails and the one readable parameter must not leak
  // out. The last check below is well-formed but has another root, so the query matches nothing.
  EXPECT_EQ(TLMWrapper::installResultParams("<install_result><tlm_params><param name='a'>1"), Params{});
  EXPECT_EQ(TLMWrapper::installResultParams(""), Params{});
  EXPECT_EQ(TLMWrapper::installResultParams("<other><tlm_params><param name='a'>1</param></tlm_params></other>"),
            Params{});
}

// The phases: each case runs on a fresh wrapper.
TEST_F(TLMWrapperIntegration, EventsOfAPhaseGoOnlyInsideIt) {
  // Value-initialised, so its numbers are zero and errorDetail is null. The steps that use it
  // capture it by reference, so it has to outlive the loop.
  InstallProgressInfo record{};
  using Step = std::function<void(TLMWrapper&)>;
  const Step dlStart = [](TLMWrapper& t) { t.sendDownloadStartEvent(); };
  const Step dlEnd = [&](TLMWrapper& t) { t.sendDownloadEndEvent(&record); };
  const Step dlFatal = [&](TLMWrapper& t) { t.sendDownloadFatalErrorEvent("E", "S", false, &record); };
  const Step retry = [](TLMWrapper& t) { t.sendDownloadRetryEvent("E"); };
  const Step inStart = [](TLMWrapper& t) { t.sendInstallStartEvent(); };
  const Step inEnd = [](TLMWrapper& t) { t.sendInstallEndEvent(); };
  const Step inFatal = [](TLMWrapper& t) { t.sendInstallFatalErrorEvent("E"); };
  const Step proxy = [](TLMWrapper& t) { t.sendProxyModeEvent(); };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Names codes;
  };
  // Each case lists its calls and the codes that should get through. In the install without a
  // download, the retry is barred twice over: no download started, and the install did.
  const Case cases[] = {
      {"ends before their starts", {dlEnd, dlFatal, retry, inEnd, inFatal}, {}},
      {"a download",
       {dlStart, retry, dlFatal, dlEnd},
       {"ZPXC_BOOTSTRAP_DL_START", "ZPXC_BOOTSTRAP_DL_RETRY", "ZPXC_BOOTSTRAP_DL_FATAL_ERROR",
        "ZPXC_BOOTSTRAP_DL_END"}},
      {"a retry after the install start",
       {dlStart, inStart, retry, inEnd, inFatal},
       {"ZPXC_BOOTSTRAP_DL_START", "ZPXC_BOOTSTRAP_INSTALL_START", "ZPXC_BOOTSTRAP_INSTALL_END",
        "ZPXC_BOOTSTRAP_INSTALL_FATAL_ERROR"}},
      {"an install without a download", {inStart, retry, inEnd}, {"ZPXC_BOOTSTRAP_INSTALL_START",
                                                                 "ZPXC_BOOTSTRAP_INSTALL_END"}},
      {"the proxy alert shown twice", {proxy, proxy}, {"ZPXC_SERVICE"}},
  };
  for (const Case& c : cases) {
    // Posts pile up across the cases, so each case looks only at those from this index on.
    size_t before = world_.Posts().size();
    {
      // The steps share one wrapper, since the phase flags live in it; leaving the block gives up
      // the handle ahead of Flushed.
      auto tlm = TLMWrapper::getInstance();
      for (const Step& step : c.steps) step(*tlm);
    }
    auto posts = world_.Flushed();
    Names codes;
    for (size_t i = before; i < posts.size(); ++i) codes.push_back(posts[i].code);
    EXPECT_EQ(codes, c.codes) << c.what;
  }
  EXPECT_TRUE(world_.context->log->Has(tesk::kLogTrace, "Sending proxy TLM event : eventType : nev-proxy-mode"));

  // Once per wrapper each; the proxy event once per process. Counted from
  // before the events, since the sender may post them at once.
  size_t before = world_.Posts().size();
  {
    auto tlm = TLMWrapper::getInstance();
    EXPECT_TRUE(tlm->sendCarouselLoadEvent(true));
    EXPECT_FALSE(tlm->sendCarouselLoadEvent(true));
    EXPECT_TRUE(tlm->sendCarouselLoadEvent(false));
    EXPECT_FALSE(tlm->sendCarouselLoadEvent(false));
  }
  auto posts = world_.Flushed();
  // Four calls leave two events: each repeated call returned false and sent nothing.
  ASSERT_EQ(posts.size() - before, 2u);
  EXPECT_EQ(posts[before].Param("eventType"), "nev-carousel-load-start");
  EXPECT_EQ(posts[before + 1].Param("eventType"), "nev-carousel-load-end");
}

// Plain functions, because HelperConnectedFunction is a bare function pointer.
bool HelperUp() { return true; }
bool HelperDown() { return false; }

TEST_F(TLMWrapperIntegration, DownloadFailureNamesItsCodesElevationAndCancel) {
  InstallProgressInfo record{};
  // Chosen to show the conversions: 42.9 is cut to "42" rather than rounded to 43, and 1.5 times 8
  // gives "12".
  record.downloadCompleteBeforeCancel = 42.9f;
  record.downloadRate = 1.5f;
  record.buttonClickTime = 7;
  record.errorDetail = "connection reset";
  struct Case {
    const char* subCode;
    TLMWrapper::HelperConnectedFunction helper;
    bool cancelled;
    std::string expectSubCode;
    const char* action;
  };
  // Covers no helper function, one that answers yes and one that answers no. No function and a
  // negative answer both give PRE_ELEVATION, and a sub-code that is empty or names success
  // disappears.
  const Case cases[] = {
      {"VEK_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE", nullptr, false, "VEK_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE",
       "PRE_ELEVATION"},
      {"VEK_STATUS_SUCCESS", HelperUp, false, "<absent>", "YES"},
      {"", HelperDown, false, "<absent>", "PRE_ELEVATION"},
      {"", HelperUp, true, "<absent>", "YES"},
  };
  for (const Case& c : cases) {
    // Set in every case, null included, because the function is process-wide and the previous
    // case's would otherwise stay in force.
    TLMWrapper::setHelperConnectedFunction(c.helper);
    size_t before = world_.Posts().size();
    {
      auto tlm = TLMWrapper::getInstance();
      // Opens the download phase; without it the fatal error event would be dropped.
      tlm->sendDownloadStartEvent();
      tlm->sendDownloadFatalErrorEvent(c.cancelled ? "cancelled" : "VEK_STATUS_DOWNLOAD_ERROR", c.subCode,
                                       c.cancelled, &record);
      if (c.cancelled) {
        // Posted when the call returns, while the wrapper still lives.
        bool posted = false;
        for (const PostedEvent& e : world_.Posts()) posted |= e.code == "ZPXC_BOOTSTRAP_DL_FATAL_ERROR";
        EXPECT_TRUE(posted);
      }
    }
    auto posts = world_.Flushed();
    ASSERT_EQ(posts.size() - before, 2u) << c.subCode;
    // Starts at this case's first post, as earlier cases left fatal error events with the same
    // code in the list.
    auto fatal = std::find_if(posts.begin() + static_cast<long>(before), posts.end(),
                              [](const PostedEvent& p) { return p.code == "ZPXC_BOOTSTRAP_DL_FATAL_ERROR"; });
    ASSERT_NE(fatal, posts.end());
    const PostedEvent& e = *fatal;
    EXPECT_EQ(e.Param("Error_SubCode"), c.expectSubCode) << c.subCode;
    EXPECT_EQ(e.Param("ZPXC_ELEVATION_ACTION"), c.action) << c.subCode;
    Names names = e.Names();
    // Builds the tail of the event: the sender's map in byte order, so ELEVATION precedes
    // TypeCancel, then the record's four parameters, then the stamp.
    Names expected{"Error_Code"};
    if (c.expectSubCode != "<absent>") expected.push_back("Error_SubCode");
    for (const char* n : {"ZPXC_ELEVATION_ACTION", "ZPXC_ELEVATION_TIME", "ZPXC_TypeCancel",
                          "ZPXC_DL_Complete_BefCancel", "ZPXC_Install_Upgrade_BtnClickTime", "Tesk_DownloadRate",
                          "Error_Subcode_Download_Detail", "TimeStamp"}) {
      expected.push_back(n);
    }
    // Compares just the last names, nine without a sub-code and ten with one, leaving the common
    // parameters in front to the test devoted to them.
    EXPECT_EQ(Names(names.end() - static_cast<long>(expected.size()), names.end()), expected) << c.subCode;
    EXPECT_EQ(e.Param("ZPXC_ELEVATION_TIME"), "0");
    EXPECT_EQ(e.Param("ZPXC_TypeCancel"), c.cancelled ? "TRUE" : "FALSE");
    EXPECT_EQ(e.Param("ZPXC_DL_Complete_BefCancel"), "42");
    EXPECT_EQ(e.Param("ZPXC_Install_Upgrade_BtnClickTime"), "7");
    EXPECT_EQ(e.Param("Tesk_DownloadRate"), "12");
    EXPECT_EQ(e.Param("Error_Subcode_Download_Detail"), "connection reset");
  }
}

TEST(TLMWrapperTest, DownloadParametersTruncateTowardZeroAndNeverOverflow) {
  struct Case {
    float complete, rate;
    const char* detail;
    Params expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // In turn: 0.1 times 8 is 0.8 and is cut to "0"; -0.5 gives "0" without a sign, and an empty
  // detail is still listed; NaN and infinity give "0"; 3e38 and -3e38 times 8 are finite as
  // doubles and stop at the 64-bit limits.
  const Case cases[] = {
      {99.99f, 0.1f, nullptr, {{"ZPXC_DL_Complete_BefCancel", "99"}, {"ZPXC_Install_Upgrade_BtnClickTime", "3"},
                              {"Tesk_DownloadRate", "0"}}},
      {-0.5f, -2.0f, "", {{"ZPXC_DL_Complete_BefCancel", "0"}, {"ZPXC_Install_Upgrade_BtnClickTime", "3"},
                          {"Tesk_DownloadRate", "-16"}, {"Error_Subcode_Download_Detail", ""}}},
      {std::nanf(""), inf, nullptr, {{"ZPXC_DL_Complete_BefCancel", "0"}, {"ZPXC_Install_Upgrade_BtnClickTime", "3"},
                                     {"Tesk_DownloadRate", "0"}}},
      {3e38f, -3e38f, nullptr, {{"ZPXC_DL_Complete_BefCancel", "9223372036854775807"},
                                {"ZPXC_Install_Upgrade_BtnClickTime", "3"},
                                {"Tesk_DownloadRate", "-9223372036854775808"}}},
  };
  for (const Case& c : cases) {
    InstallProgressInfo record{};
    record.downloadCompleteBeforeCancel = c.complete;
    record.downloadRate = c.rate;
    record.buttonClickTime = 3;
    record.errorDetail = c.detail;
    EXPECT_EQ(TLMWrapper::downloadParams(record), c.expected) << c.complete;
  }
}

TEST(TLMWrapperTest, NamesEveryInstallManagerStatusItKnows) {
  std::string name = "untouched";
  EXPECT_TRUE(TLMWrapper::findInstallStatusName(215, name));
  EXPECT_EQ(name, "VEK_STATUS_DOWNLOAD_CANCELED");
  name = "untouched";
  // A code without a name must leave the output as it was, hence the marker text put in
  // beforehand.
  EXPECT_FALSE(TLMWrapper::findInstallStatusName(7, name));
  EXPECT_EQ(name, "untouched");
  int known = 0;
  // Each hit adds 1, so this counts the distinct codes in the scanned range. Two names sharing one
  // code would collapse into one map entry and lower the total.
  for (int code = -10; code < 1000; ++code) known += TLMWrapper::findInstallStatusName(code, name);
  EXPECT_EQ(known, 54);
  EXPECT_TRUE(TLMWrapper::findInstallStatusName(0, name));
  EXPECT_EQ(name, "VEK_STATUS_SUCCESS");
  EXPECT_TRUE(TLMWrapper::findInstallStatusName(87, name));
  EXPECT_EQ(name, "VEK_STATUS_MSI_INSTALLER_RUNNING");
}

TEST_F(TLMWrapperIntegration, ACommandLineIdIsSentAndItsFileLeftAlone) {
  context().workflowId = "{FROM-THE-COMMAND-LINE}";
  context().nevInstallerWorkflowID = "{INSTALLER-FROM-THE-COMMAND-LINE}";
  TLMWrapper::getInstance()->sendServiceEvent("nev-launch");
  auto posts = world_.Flushed();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Param("nevWorkflowID"), "{FROM-THE-COMMAND-LINE}");
  EXPECT_EQ(posts[0].Param("nevInstallerWorkflowID"), "{INSTALLER-FROM-THE-COMMAND-LINE}");
  // lstat must fail for both paths. It does not follow links, so even a dangling link at the path
  // would count as written.
  for (int kind : {kNevWorkflowId, kInstallerWorkflowId}) {
    struct stat st {};
    EXPECT_NE(lstat(WorkflowIdFilePath(kind).c_str(), &st), 0) << kind << " was written";
  }
  EXPECT_TRUE(world_.context->log->Has(tesk::kLogInfo,
                                       "workflowIdAsParameter Received is  {FROM-THE-COMMAND-LINE}"));
}

TEST_F(TLMWrapperIntegration, FileIdsFollowThe38CharacterRule) {
  const std::string nev = WorkflowIdFilePath(kNevWorkflowId);
  const std::string installer = WorkflowIdFilePath(kInstallerWorkflowId);
  // Forty characters: a braced id of 38, then "xy". The first file thus holds more than an id
  // needs, while the second is cut to 37 and loses its closing brace.
  const std::string forty = "{0123456789ABCDEF0123456789ABCDEF0123}xy";
  testing_support::WriteFile(nev, forty);
  testing_support::WriteFile(installer, forty.substr(0, 37));
  TLMWrapper::getInstance()->sendServiceEvent("nev-launch");
  auto posts = world_.Flushed();
  ASSERT_EQ(posts.size(), 1u);
  // The long file yields its first 38 characters and is not rewritten; the short one is rejected
  // and replaced by a new id, which the event then carries.
  EXPECT_EQ(posts[0].Param("nevWorkflowID"), forty.substr(0, 38));
  EXPECT_EQ(testing_support::ReadFile(nev), forty);
  const std::string made = testing_support::ReadFile(installer);
  EXPECT_TRUE(std::regex_match(made, std::regex(R"(\{[0-9A-F-]{36}\})"))) << made;
  EXPECT_EQ(posts[0].Param("nevInstallerWorkflowID"), made);

  // A file that cannot be written: a warning on the logger given, a new id
  // each time.
  ASSERT_EQ(unlink(installer.c_str()), 0);
  // A directory in the file's place makes the write fail even for the root user, whom file
  // permissions would not stop.
  ASSERT_EQ(mkdir(installer.c_str(), 0700), 0);
  std::string first, second;
  TLMWrapper::getWorkflowIdByKind(first, world_.context->log, kInstallerWorkflowId);
  // With a null logger the warning is skipped, but an id must still come back. It differs from the
  // first because neither could be stored.
  TLMWrapper::getWorkflowIdByKind(second, nullptr, kInstallerWorkflowId);
  EXPECT_EQ(first.size(), 38u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(world_.context->log->Has(tesk::kLogWarn, "Failed to create workflowID file at: " + installer));
}

TEST_F(TLMWrapperIntegration, OneSessionIdPerProcessUnlessTheParentGivesOne) {
  std::string first, again;
  TLMWrapper::getSessionId(first);
  TLMWrapper::getSessionId(again);
  // Checks the full grouping of 8, 4, 4, 4 and 12 upper-case hex digits, not just the overall
  // length.
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})"))) << first;
  EXPECT_EQ(again, first);
  // Given after an id was already made, so the parent's id has to replace it and not merely fill a
  // gap.
  TLMWrapper::setSessionId("{FROM-THE-PARENT}");
  TLMWrapper::getInstance()->sendServiceEvent("nev-launch");
  auto posts = world_.Flushed();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Param("nevSessionID"), "{FROM-THE-PARENT}");
}

TEST_F(TLMWrapperIntegration, AfterTheReleaseEveryCallDoesNothing) {
  auto held = TLMWrapper::getInstance();
  held->sendServiceEvent("before");
  TLMWrapper::releaseInstance();
  // The handle is still valid, but releaseInstance has closed the wrapper behind it, so this event
  // must not join the queue.
  held->sendServiceEvent("held across the release");
  auto late = TLMWrapper::getInstance();
  // While held is alive its address cannot be reused, so different pointers prove that getInstance
  // returned another object.
  EXPECT_NE(late.get(), held.get());
  late->sendServiceEvent("late");
  late->sendDownloadStartEvent();
  // False although nothing was sent before: an inert wrapper turns the call down ahead of its
  // once-only flag.
  EXPECT_FALSE(late->sendCarouselLoadEvent(true));
  late->setCountryCode("XX");
  // Late callers share one inert wrapper; a new one is not made per call.
  EXPECT_EQ(TLMWrapper::getInstance().get(), late.get());
  held.reset();  // the last holder: the queue is posted now
  // Posts is enough here, since dropping the last handle has already run the destructor. Only the
  // event sent ahead of the release may appear.
  auto posts = world_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Param("eventType"), "before");
}

}  // namespace
