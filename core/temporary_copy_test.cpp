// The program's modes run as real processes: the entry probe stands in for
// the program "Install", with recorders where the higher layers would be.
#include "core/temporary_copy.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/entry_test_support.h"
#include "core/relaunch.h"
#include "platform/child_process.h"
#include "platform/settings.h"
#include "platform/users.h"
#include "testing/disk_image_builder.h"
#include "testing/fake_journal.h"
#include "testing/start_as_user.h"
#include "testing/temp_root.h"
#include "testing/test_bundle.h"
#include "util/file_utils.h"
#include "util/string_utils.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using core_test::CopyProgram;
using core_test::InstalledHubPath;
using core_test::StandInProcess;
using core_test::WaitFor;
using testing_support::ReadFile;
using testing_support::ReadLines;
using testing_support::TempRoot;
using testing_support::TestBundle;
using testing_support::WriteFile;
using Lines = std::vector<std::string>;
namespace internal = temporary_copy_internal;

// The pairs at 358 and 359 pin the limit from both sides, and round 100000 shows that without
// notification mode there is none. A product that is gone ends the wait in round 0 in either mode.
TEST(TemporaryCopyTest, TheProductWaitEndsWhenItQuitsOrAfter359NotificationRounds) {
  struct Case {
    int round;
    bool running, notification, ends;
  } cases[] = {
      {0, false, false, true},    {0, false, true, true},     {0, true, false, false},
      {100000, true, false, false}, {358, true, true, false}, {359, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::productWaitEnds(c.round, c.running, c.notification), c.ends)
        << c.round << " " << c.running << " " << c.notification;
  }
}

// Covers a member of the wrong type at each level, a root that is no object, text cut off in the
// middle and empty text. All of them must give "" rather than fail.
TEST(TemporaryCopyTest, NotificationTextFromTheDictionary) {
  struct Case {
    const char* dictionary;
    const char* message;
  } cases[] = {
      {R"({"ZPXLaunchNotificationBody": {"message": "Ready"}})", "Ready"},
      // Member names compare without regard to case; comments are allowed.
      {"// dictionary\n{\"zpxlaunchnotificationbody\": {\"MESSAGE\": \"Prêt\"} /* x */}", "Prêt"},
      {R"({"ZPXLaunchNotificationBody": {"message": 7}})", ""},
      {R"({"ZPXLaunchNotificationBody": "message"})", ""},
      {R"({"ZPXLaunchNotificationBody": []})", ""},
      {R"(["ZPXLaunchNotificationBody"])", ""},
      {R"("text root")", ""},
      {R"({"Other": {"message": "x"}})", ""},
      {R"({"ZPXLaunchNotificationBody": {"message": "cut)", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::notificationMessage(c.dictionary), c.message) << c.dictionary;
  }
}

// Compares the whole text, so the order, indentation and escaping of the elements are all fixed.
// The message carries "&" and angle brackets to show that it is escaped and cannot add elements of
// its own.
TEST(TemporaryCopyTest, RequestXmlCarriesItsFiveElementsInOrder) {
  EXPECT_EQ(internal::notificationRequestXml("6F1C2B0A-3D4E-4F50-8A9B-0C1D2E3F4A5B", "A & <b>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<request>\n"
            "  <requestid>6F1C2B0A-3D4E-4F50-8A9B-0C1D2E3F4A5B</requestid>\n"
            "  <context>KIVB</context>\n"
            "  <ackNamespace>kiv.app.ShowNotificationResponse</ackNamespace>\n"
            "  <title>Pexora</title>\n  <message>A &amp; &lt;b&gt;</message>\n</request>\n");
}

// One private root with the probe as a bundle's program and the fakes'
// journals.
class ProbeRoot {
 public:
  // Sets up journals and short waits that the started programs read through the root's settings.
  // The product code is a parameter because one mode depends on it.
  explicit ProbeRoot(const std::string& sapCode = "PXSC") : bundle_(root_, "Install Product.app") {
    root_.Set("probe.journal", root_.dir() + "/probe.journal");
    root_.Set("fake.hub.journal", root_.dir() + "/hub.journal");
    root_.Set("fake.wendra.journal", root_.dir() + "/wendra.journal");
    root_.Set("fake.wendra.control", root_.dir() + "/wendra.control");
    // 20 ms replaces the defaults of 1000 and 10000, so one poll or round hardly delays a test.
    root_.Set("temp_copy.parent_poll_ms", "20");
    root_.Set("temp_copy.product_round_ms", "20");
    bundle_.Add("config.xml", "<config><sapCode>" + sapCode + "</sapCode></config>");
    program_ = bundle_.path() + "/Contents/MacOS/Install";
    CopyProgram(KIV_ENTRY_PROBE, program_);
    // Written by whichever user the program runs as.
    for (const char* journal : {"/probe.journal", "/hub.journal", "/wendra.journal"}) {
      // Made in advance and opened to all by chmod, since the mode given at creation would be
      // narrowed by the umask.
      WriteFile(root_.dir() + journal, "");
      chmod((root_.dir() + journal).c_str(), 0666);
    }
  }

  TempRoot& root() { return root_; }
  const std::string& program() const { return program_; }

  // Puts the fake hub where the program looks for an installed one; the fake records each launch
  // in its journal.
  void InstallHub() { CopyProgram(KIV_FAKE_HUB, InstalledHubPath(root_)); }
  // The messaging library where the copy loads it.
  std::string InstallMessagingLibrary(const json& control) {
    const std::string path =
        root_.Path("/Library/Application Support/Zentu/Zentu Desktop Common/TPX/WendraWrapper.dylib");
    CopyProgram(KIV_FAKE_WENDRA, path);
    // Writable by the owner alone. A case further down loosens this to 0666 and expects root to
    // refuse the library.
    chmod(path.c_str(), 0644);
    WriteFile(root_.dir() + "/wendra.control", control.dump());
    return path;
  }

  // The relaunch's copy of the bundle, which then runs as a relaunched
  // copy does: special folder 16 is its own bundle.
  std::string MakeRelaunchedCopy() {
    // The setting points special folder 16 at the source bundle just for the copying, which
    // happens in this process. It is reset afterwards so that the started copy finds its own
    // bundle, not the source.
    root_.Set("bundle", bundle_.path());
    const std::string executable = copyAppToTempFolder();
    EXPECT_FALSE(executable.empty());
    root_.Set("bundle", "");
    return executable;
  }

  // What the probe recorded, less its start line and the environment call.
  Lines Journal() const {
    Lines out;
    for (const auto& line : ReadLines(root_.dir() + "/probe.journal")) {
      // The start line holds paths and ids that differ from run to run; the tests compare just the
      // steps that follow it.
      if (line.rfind("start ", 0) == 0 || line.rfind("setUserProfileEnvironment", 0) == 0) continue;
      out.push_back(line);
    }
    return out;
  }
  std::vector<json> HubJournal() const { return testing_support::ReadJournal(root_.dir() + "/hub.journal"); }
  // The hub runs on its own once started, so its line may come after the
  // program that started it has ended.
  std::vector<json> HubJournalOf(size_t launches) const {
    // The result of the wait is not used: if the launch never comes, the caller's comparison of
    // the count fails and reports it.
    WaitFor([&] { return HubJournal().size() >= launches; });
    return HubJournal();
  }
  std::vector<json> MessagingJournal() const {
    return testing_support::ReadJournal(root_.dir() + "/wendra.journal");
  }
  // Lines of root's log that report a removed folder.
  Lines Removals() const {
    Lines out;
    for (const auto& line : ReadLines(root_.Path("/var/root/Library/Logs/Pexora/ZPX/KIV.log"))) {
      if (line.find("Successfully deleted directory from path: ") != std::string::npos) {
        // Keeps the message after the last " | ", whose length is 3, and drops the varying columns
        // before it.
        out.push_back(line.substr(line.rfind(" | ") + 3));
      }
    }
    return out;
  }

  // Runs a program to its end; its exit status.
  int Run(const std::string& program, const Lines& args, std::string* output = nullptr) const {
    int status = -1;
    EXPECT_TRUE(platform::RunTool(program, args, &status, output));
    return status;
  }

 private:
  // Must come before the bundle, which is constructed from it.
  TempRoot root_;
  TestBundle bundle_;
  std::string program_;
};

// Four steps up from the program: MacOS, Contents, the bundle, and then the folder around it that
// the relaunch made.
std::string CopyFolderOf(const std::string& executable) {
  return fs::path(executable).parent_path().parent_path().parent_path().parent_path().string();
}

// Checks the choice of mode and the order of steps by comparing the complete journal of each run.
// A step too many, too few or out of place fails the case.
TEST(ProgramModesIntegration, EachModeCallsItsLayersInOrder) {
  // The two lists differ in one step: after a failed gateway comes the failure event, after a good
  // one the main loop. Analytics is released in both.
  const Lines uiFailing{"event nev-launch", "event nev-workflow-start", "initMessageGateway child=0",
                        "event nev-init-failure", "releaseAnalytics", "exit 0"};
  const Lines uiRunning{"event nev-launch", "event nev-workflow-start", "initMessageGateway child=0",
                        "runApplicationMain", "releaseAnalytics", "exit 0"};
  // The cases also pin what does not switch the mode: a product code "test" ignores an installed
  // hub, a write-out request without an output path runs the normal UI, and so does half of either
  // copy group, such as a parent id with no volume name.
  struct Case {
    const char* name;
    const char* sapCode;
    bool hubInstalled;
    const char* gateway;
    Lines args, journal;
  } cases[] = {
      {"UI process whose gateway fails", "PXSC", false, "fail", {}, uiFailing},
      {"UI process", "PXSC", false, "ok", {}, uiRunning},
      {"elevated child", "PXSC", false, "ok", {"--pipename=6F1C2B0A-3D4E-4F50-8A9B-0C1D2E3F4A5B"},
       {"initMessageGateway child=1", "startWorkflow", "waitForReader", "releaseAnalytics", "exit 0"}},
      {"elevated child whose gateway fails", "PXSC", false, "fail", {"--pipename=X"},
       {"initMessageGateway child=1", "event nev-init-failure", "releaseAnalytics", "exit 0"}},
      {"hub installed", "PXSC", true, "ok", {},
       {"event nev-launch", "event nev-vasa-launch", "launchHubApp installedNow=0", "releaseAnalytics",
        "exit 0"}},
      {"hub installed, elevated child", "PXSC", true, "ok", {"--pipename=X"},
       {"event nev-vasa-launch", "launchHubApp installedNow=0", "releaseAnalytics", "exit 0"}},
      {"hub installed, test product", "test", true, "ok", {}, uiRunning},
      {"write-out without an output path", "PXSC", false, "fail", {"--extractEmbeddedData=1"}, uiFailing},
      {"half of each copy group", "PXSC", false, "fail", {"--parentPID=1", "--kivExp=zpx"}, uiFailing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so no journal or installed hub carries over to the next.
    ProbeRoot probe(c.sapCode);
    probe.root().Set("probe.gateway", c.gateway);
    if (c.hubInstalled) probe.InstallHub();
    // The exit status is 0 even where the gateway fails; only the journal tells the cases apart.
    EXPECT_EQ(probe.Run(probe.program(), c.args), 0);
    EXPECT_EQ(probe.Journal(), c.journal);
    // Only the copy starts the hub application itself.
    EXPECT_EQ(probe.HubJournal().size(), 0u);
  }
}

// Runs the same command twice, first from a plain bundle and then with the bundle placed on an
// attached image. Only the second has a description to write.
TEST(ProgramModesIntegration, WriteOutWritesTheEmbeddedDescriptionOrSaysThereIsNone) {
  // The "%20" in the text must come out unchanged, which shows that the description is written as
  // it is and not decoded.
  const std::string description = R"({"sapcode":"PXSC","version":"25.0","contextParams":{"mid":"m%201"}})";
  ProbeRoot probe;
  const std::string output = probe.root().dir() + "/product.json";
  const Lines args{"--extractEmbeddedData=yes", "--outputPath=" + output};
  std::string printed;
  // Not run from an image.
  EXPECT_EQ(probe.Run(probe.program(), args, &printed), 0);
  EXPECT_EQ(printed, "Embedded data not found.\n");
  EXPECT_FALSE(fs::exists(output));
  // The write-out mode sends no launch event and opens no gateway; it only releases analytics and
  // ends.
  EXPECT_EQ(probe.Journal(), (Lines{"releaseAnalytics", "exit 0"}));

  // Run from the bundle on the installer's attached image.
  const std::string image = probe.root().Path("/tmp/Installer.dmg");
  // The program on the image is a small script that is never run here; the probe runs from its own
  // place, and the setting below names the image's bundle as its own.
  ASSERT_TRUE(testing_support::DiskImageBuilder()
                  .Folder("Install.app/")
                  .File("Install.app/Contents/MacOS/Install", "#!/bin/sh\n", 0100755)
                  .File("Install.app/Contents/Resources/config.xml", "<config><sapCode>PXSC</sapCode></config>")
                  .ProductDetails(description)
                  .Build(image));
  const std::string volume = probe.root().Path("/Volumes/Installer");
  EXPECT_EQ(probe.Run(platform::ToolPath("hdiutil"), {"attach", image, "-mountpoint", volume}), 0);
  probe.root().Set("bundle", volume + "/Install.app");
  // Emptied so that the next check sees the output of the second run alone.
  printed.clear();
  EXPECT_EQ(probe.Run(probe.program(), args, &printed), 0);
  // Nothing is printed on success; the file is the only result.
  EXPECT_EQ(printed, "");
  EXPECT_EQ(ReadFile(output), description);
}

// Runs the whole sequence with real processes and a really attached image. The parent and the
// product are ended one after the other, and after each end the test checks what has happened and
// what has not yet.
TEST(TemporaryCopyIntegration, AllFourOptionsWaitForTheParentThenForTheProduct) {
  ProbeRoot probe;
  probe.InstallHub();
  const std::string image = probe.root().dir() + "/Install Product.dmg";
  ASSERT_TRUE(testing_support::DiskImageBuilder().File("Install Product.app/Contents/x", "x").Build(image));
  std::string volume;
  bool attached = false;
  ASSERT_TRUE(FileUtils::MountDMG(image, probe.root().Path("/Volumes/Install Product"), volume, attached,
                                  nullptr));
  const std::string copy = probe.MakeRelaunchedCopy();
  const std::string folder = CopyFolderOf(copy);
  StandInProcess parent(probe.root().dir() + "/parent");
  StandInProcess product(probe.root().dir() + "/product");
  pid_t pid = -1;
  // Spawned rather than run to its end, because the test has to look at the volume and the folder
  // while the copy is waiting.
  ASSERT_TRUE(platform::Spawn(copy, {"--parentPID=" + std::to_string(parent.pid()), "--volumeName=" + volume,
                                     "--productPID=" + std::to_string(product.pid()), "--kivExp=zpx"},
                              &pid));

  // While the parent lives, the volume stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::exists(volume));
  // Its end (a zombie nobody reaped yet) lets the copy detach the volume,
  // and the copy goes on waiting for the product.
  parent.End();
  // Polled, because the copy starts the detach without waiting for it.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(volume); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // With WNOHANG a result of 0 means that the child exists and has not ended, so the copy is still
  // waiting for the product.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
  EXPECT_EQ(probe.HubJournal().size(), 0u);
  EXPECT_TRUE(fs::exists(folder));

  product.End();
  int status = -1;
  // Waits for the copy's end, after which its journal is complete and its folder should be gone.
  ASSERT_TRUE(platform::WaitChild(pid, &status));
  EXPECT_EQ(status, 0);
  const auto hub = probe.HubJournalOf(1);
  ASSERT_EQ(hub.size(), 1u);
  EXPECT_EQ(hub[0]["program"], InstalledHubPath(probe.root()));
  // The hub application is started without arguments; none of the copy's own options are passed
  // on.
  EXPECT_EQ(hub[0]["args"], json::array());
  EXPECT_EQ(probe.Journal(), (Lines{"event nev-vasa-launch-productQuit", "releaseAnalytics", "exit 0"}));
  EXPECT_FALSE(fs::exists(folder));
  // One line only: the removal of the folder is logged once and no other folder is reported.
  EXPECT_EQ(probe.Removals(), Lines{"Successfully deleted directory from path: " + folder + ". Recursive: 1"});
}

// Each case ends without waiting, and the folder goes in all of them, whether or not there was
// anything else to do. The variant is compared by exact case, so "Zpx" is not "zpx".
TEST(TemporaryCopyIntegration, WhatTheVariantAndTheIdsAskFor) {
  struct Case {
    const char* name;
    Lines args;
    size_t hubLaunches;
    Lines journal;
  } cases[] = {
      {"no product to wait for, zpx", {"--productPID=-1", "--kivExp=zpx"}, 1,
       {"event nev-vasa-launch-productQuit", "releaseAnalytics", "exit 0"}},
      // Process 1 runs, but the variant asks for nothing.
      {"another variant", {"--productPID=1", "--kivExp=Zpx"}, 0, {"releaseAnalytics", "exit 0"}},
      {"no parent to wait for", {"--parentPID=-1", "--volumeName=/Volumes/None"}, 0,
       {"releaseAnalytics", "exit 0"}},
      {"a parent id that is no number", {"--parentPID=none", "--volumeName=/Volumes/None"}, 0,
       {"releaseAnalytics", "exit 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRoot probe;
    probe.InstallHub();
    const std::string copy = probe.MakeRelaunchedCopy();
    EXPECT_EQ(probe.Run(copy, c.args), 0);
    // The count is passed twice: first as the number of launches to wait for, then as the number
    // that must be found.
    EXPECT_EQ(probe.HubJournalOf(c.hubLaunches).size(), c.hubLaunches);
    EXPECT_EQ(probe.Journal(), c.journal);
    EXPECT_FALSE(fs::exists(CopyFolderOf(copy)));
  }
}

// A copy ready to run in notification mode, with an installed hub and a French dictionary. The
// messaging library is left out, because each test installs it with its own answers or goes
// without.
class NotificationIntegration : public ::testing::Test {
 protected:
  NotificationIntegration() {
    probe_.InstallHub();
    probe_.root().Set("locale", "fr_FR");
    // The leading comment and the "&" in the message are deliberate: the first must be accepted by
    // the parser, the second must survive the XML escaping.
    WriteFile(probe_.root().dir() + "/dictionary.json",
              "// the bundle's dictionary\n{\"ZPXLaunchNotificationBody\": {\"message\": \"Votre app & vous\"}}");
    probe_.root().Set("probe.dictionary", probe_.root().dir() + "/dictionary.json");
    copy_ = probe_.MakeRelaunchedCopy();
  }
  // By default the product id is -1, so the notification comes at once without any waiting rounds.
  int RunCopy(const Lines& args = {"--productPID=-1", "--kivExp=notification"}) {
    return probe_.Run(copy_, args);
  }
  ProbeRoot probe_;
  std::string copy_;
};

TEST_F(NotificationIntegration, AnAnsweredRequestLaunchesTheHubAndEndsTheWaitEarly) {
  // Far longer than the test may take: only the answer ends the wait.
  probe_.root().Set("temp_copy.notification_wait_ms", "3600000");
  probe_.InstallMessagingLibrary(json::object());
  EXPECT_EQ(RunCopy(), 0);
  // The click event stands before the quit event because the callback launches the hub application
  // before it wakes the waiting side.
  EXPECT_EQ(probe_.Journal(), (Lines{"loadLocalizedDictionary fr_FR", "event nev-vasa-launch-notificationClick",
                                     "event nev-notification-productQuit", "releaseAnalytics", "exit 0"}));
  EXPECT_EQ(probe_.HubJournalOf(1).size(), 1u);

  const auto journal = probe_.MessagingJournal();
  // The library must be closed before it is unloaded, and the answer must fall between sending and
  // closing.
  ASSERT_EQ(testing_support::JournalCalls(journal),
            (Lines{"load", "initializeWendra", "sendMessage", "answer", "closeWendra", "unload"}));
  EXPECT_EQ(journal[1]["client"], "KIVB");
  EXPECT_EQ(journal[1]["event_result"], 0);
  EXPECT_EQ(journal[1]["response_callback"], true);
  const json& record = journal[2]["record"];
  EXPECT_EQ(record["namespace"], "wendra.SuiteMessage.zpxc.app.ShowNotificationRequest");
  EXPECT_EQ(record["target"], "KTVS");
  EXPECT_EQ(record["reserved"], "");
  EXPECT_EQ(record["reserved_flag"], 0);
  const json& fields = journal[2]["payload_fields"];
  EXPECT_EQ(fields["root"], "request");
  ASSERT_EQ(fields["children"].size(), 5u);
  // The id is new in each run, so it is taken from the request and put into the expected children;
  // its form is checked separately below.
  const std::string requestId = fields["children"][0][1];
  EXPECT_EQ(fields["children"], json::parse(R"([["requestid", ")" + requestId + R"("], ["context", "KIVB"],
      ["ackNamespace", "kiv.app.ShowNotificationResponse"], ["title", "Pexora"],
      ["message", "Votre app & vous"]])"));
  EXPECT_EQ(requestId.size(), 36u);
  // Unchanged by upper-casing, so the id holds no lower-case letters.
  EXPECT_EQ(StringUtils::ToUpper(requestId), requestId);
  EXPECT_EQ(journal[4]["cancelled"], 0);
  EXPECT_FALSE(fs::exists(CopyFolderOf(copy_)));
}

// The first round has no answers at all. The second has a null answer and one of another
// namespace, which the callback must drop; in both the wait runs its full 300 ms and only the quit
// event is sent.
TEST_F(NotificationIntegration, NoAnswerOrAForeignOneLaunchesNothingAfterTheWait) {
  probe_.root().Set("temp_copy.notification_wait_ms", "300");
  for (const json& answers :
       {json::array(), json::array({nullptr, {{"namespace", "wendra.SuiteMessage.other"}}})}) {
    SCOPED_TRACE(answers.dump());
    // Emptied for each round, since both share one root and the journal is compared as a whole.
    WriteFile(probe_.root().dir() + "/probe.journal", "");
    probe_.InstallMessagingLibrary({{"answers", answers}});
    // Each round needs its own copy, because a run removes the folder it was started from.
    const std::string copy = probe_.MakeRelaunchedCopy();
    EXPECT_EQ(probe_.Run(copy, {"--productPID=-1", "--kivExp=notification"}), 0);
    EXPECT_EQ(probe_.Journal(), (Lines{"loadLocalizedDictionary fr_FR", "event nev-notification-productQuit",
                                       "releaseAnalytics", "exit 0"}));
    EXPECT_EQ(probe_.HubJournal().size(), 0u);
    EXPECT_FALSE(fs::exists(CopyFolderOf(copy)));
  }
}

// The product is alive throughout, so only the limit of 359 rounds can end the wait. At 1 ms a
// round that takes well under the hour the default would need.
TEST_F(NotificationIntegration, AProductThatKeepsRunningGetsTheNotificationAfterItsRounds) {
  probe_.root().Set("temp_copy.product_round_ms", "1");
  probe_.root().Set("temp_copy.notification_wait_ms", "100");
  probe_.InstallMessagingLibrary({{"answers", json::array()}});
  StandInProcess product(probe_.root().dir() + "/product");
  EXPECT_EQ(RunCopy({"--productPID=" + std::to_string(product.pid()), "--kivExp=notification"}), 0);
  // No "answer" entry: the request was sent and the library closed after the 100 ms wait ran out.
  EXPECT_EQ(testing_support::JournalCalls(probe_.MessagingJournal()),
            (Lines{"load", "initializeWendra", "sendMessage", "closeWendra", "unload"}));
  // The first recorded step is the loading of the dictionary; nothing is reported while the copy
  // waits for the product.
  EXPECT_EQ(probe_.Journal().front(), "loadLocalizedDictionary fr_FR");
}

// Missing, or (as root) held where the checked open refuses it: the
// notification is skipped silently, and the folder still goes.
TEST_F(NotificationIntegration, WithoutALoadableLibraryOnlyTheFolderGoes) {
  struct Case {
    const char* name;
    mode_t mode;  // 0: no library
  } cases[] = {{"no library", 0}, {"a library others may write", 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode of the file counts only for root, because other users load the library directly by
    // its path. Without root this case would load it and show a notification.
    if (c.mode != 0 && geteuid() != 0) continue;
    WriteFile(probe_.root().dir() + "/probe.journal", "");
    if (c.mode != 0) chmod(probe_.InstallMessagingLibrary(json::object()).c_str(), c.mode);
    const std::string copy = probe_.MakeRelaunchedCopy();
    EXPECT_EQ(probe_.Run(copy, {"--productPID=-1", "--kivExp=notification"}), 0);
    // Not even the quit event is sent, since the function leaves before it gets that far.
    EXPECT_EQ(probe_.Journal(), (Lines{"releaseAnalytics", "exit 0"}));
    EXPECT_EQ(probe_.MessagingJournal().size(), 0u);
    EXPECT_EQ(probe_.HubJournal().size(), 0u);
    EXPECT_FALSE(fs::exists(CopyFolderOf(copy)));
  }
}

// The copy removes its own marked folder and nothing else.
TEST(CopyFolderIntegration, OnlyTheRelaunchsOwnFolderIsRemoved) {
  struct Case {
    const char* name;
    // Returns where the folder is after the change, as some cases move it; the program is then
    // started from there.
    std::function<std::string(ProbeRoot&, const std::string& folder)> arrange;  // the folder the copy is in
    bool removed;
  } cases[] = {
      {"the relaunch's folder", [](ProbeRoot&, const std::string& folder) { return folder; }, true},
      {"without the marker",
       [](ProbeRoot&, const std::string& folder) {
         fs::remove(folder + "/" + kRelaunchMarkerName);
         return folder;
       },
       false},
      {"a marker that is a link",
       [](ProbeRoot& probe, const std::string& folder) {
         // The link leads to a regular file, so a check that followed links would accept it.
         WriteFile(probe.root().dir() + "/marker", "");
         fs::remove(folder + "/" + kRelaunchMarkerName);
         fs::create_symlink(probe.root().dir() + "/marker", folder + "/" + kRelaunchMarkerName);
         return folder;
       },
       false},
      {"not GUID-named",
       [](ProbeRoot&, const std::string& folder) {
         // Marker, owner and parent folder stay as they were; only the name no longer has the form
         // of a GUID.
         const std::string renamed = fs::path(folder).parent_path().string() + "/Install-Copy-Of-Product-Folder-0001";
         fs::rename(folder, renamed);
         return renamed;
       },
       false},
      {"not directly in the temporary folder",
       [](ProbeRoot& probe, const std::string& folder) {
         // The GUID name is kept, so the wrong parent is the sole reason for refusal.
         const std::string deeper = probe.root().Path("/tmp/sub/") + fs::path(folder).filename().string();
         fs::create_directories(probe.root().Path("/tmp/sub"));
         fs::rename(folder, deeper);
         return deeper;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRoot probe;
    const std::string copy = probe.MakeRelaunchedCopy();
    const std::string folder = c.arrange(probe, CopyFolderOf(copy));
    // A link inside points at a folder of the test's.
    const std::string outside = probe.root().dir() + "/outside";
    WriteFile(outside + "/kept", "kept");
    // When the folder is removed, the link must go but the folder it points at must keep its file.
    fs::create_symlink(outside, folder + "/link");
    const std::string program = folder + "/Install Product.app/Contents/MacOS/Install";
    // A product id of -1 and a variant that asks for nothing leave the removal as the only step
    // with an effect.
    EXPECT_EQ(probe.Run(program, {"--productPID=-1", "--kivExp=none"}), 0);
    EXPECT_EQ(fs::exists(folder), !c.removed);
    EXPECT_EQ(ReadFile(outside + "/kept"), "kept");
    // The temporary folder around the copy stays, whatever the case.
    EXPECT_TRUE(fs::exists(probe.root().Path("/tmp")));
  }
}

// A copy run by a user removes only a folder of that user.
TEST(CopyFolderIntegration, TheFolderMustBeTheUsersOwn) {
  const std::string user = testing_support::TestUserName();
  if (geteuid() != 0 || user.empty()) GTEST_SKIP() << "needs root and KIV_TEST_USER";
  platform::UserInfo info;
  ASSERT_TRUE(platform::UserByName(user, &info));
  for (bool theirs : {false, true}) {
    SCOPED_TRACE(theirs ? "the user's folder" : "root's folder");
    ProbeRoot probe;
    const std::string home = probe.root().Path("/Users/" + user);
    fs::create_directories(home);
    // The home folder is made by root and has to belong to the user before a program started as
    // that user can write there.
    ASSERT_EQ(chown(home.c_str(), info.uid, info.gid), 0);
    const std::string copy = probe.MakeRelaunchedCopy();
    const std::string folder = CopyFolderOf(copy);
    // The folder was made with 0700 for root; without this the user could not even reach the
    // program in it, and the first round would not test the ownership check.
    chmod(folder.c_str(), 0755);
    if (theirs) {
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        // lchown changes a link itself rather than its target. The marker is among these entries,
        // and its owner is checked as well.
        ASSERT_EQ(lchown(e.path().c_str(), info.uid, info.gid), 0);
      }
      // Done separately, because the iterator yields what is inside the folder but not the folder
      // itself.
      ASSERT_EQ(chown(folder.c_str(), info.uid, info.gid), 0);
    }
    pid_t pid = testing_support::StartAsUser(copy, {"--productPID=-1", "--kivExp=none"});
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_TRUE(platform::WaitChild(pid, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(probe.Journal(), (Lines{"releaseAnalytics", "exit 0"}));
    // A refused removal does not change the exit status or the journal; only the folder's presence
    // shows the difference.
    EXPECT_EQ(fs::exists(folder), !theirs);
  }
}

}  // namespace
