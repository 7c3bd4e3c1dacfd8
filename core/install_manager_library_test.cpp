// The install-manager library's acquisition against the fake library (signed
// copies) and the fake package service.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/install_manager_test_support.h"
#include "core/workflow_manager_probe.h"
#include "platform/settings.h"
#include "testing/fake_services.h"
#include "testing/package_builder.h"
#include "util/json_utils.h"

namespace {

using testing_support::FakeServices;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Strings = std::vector<std::string>;

// The fake library is built in two versions. The tests compare what was loaded with these texts to
// tell which copy was taken.
constexpr char kNew[] = KIV_FAKE_VEK_NEW_VERSION;
constexpr char kOld[] = KIV_FAKE_VEK_OLD_VERSION;

// An alert reduced to the two values the tests compare; the defaulted equality lets whole vectors
// of them be compared at once.
struct Raised {
  int32_t code;
  bool recoverable;
  bool operator==(const Raised&) const = default;
};

// GoogleTest finds this function by its argument's type and uses it to print a failed comparison
// in readable form.
void PrintTo(const Raised& r, std::ostream* out) {
  *out << "{" << r.code << (r.recoverable ? ", recoverable}" : ", not recoverable}");
}

// Each test signs fake libraries, places one where the machine's library belongs, serves another
// in a package, and runs the acquisition. The load journal then tells which library was really
// loaded, and the request list, log lines and alerts tell which way it came.
class InstallManagerLibraryIntegration : public ::testing::Test {
 protected:
  InstallManagerLibraryIntegration() {
    world().setRole(true, true);
    fake_.SetScenario("{}");
  }

  core_test::WorkflowWorld& world() { return im_.world; }
  WorkflowManager& wf() { return *im_.world.workflow; }
  const std::string& maker() const { return im_.certs.makerIdentity(); }

  void Listed(const std::string& version) {
    ZpxApplicationInfo info;
    info.nevVersion = version;
    info.nevManifestUrl = fake_.Url() + "/nev/manifest.xml";
    WorkflowManagerProbe(wf()).setApplicationInfo(info);
  }
  // The bytes of a copy of `built` signed with `identity`.
  std::string Signed(const std::string& built, const std::string& identity) {
    // The counter gives each signed copy its own path, so two copies made in one test do not
    // overwrite each other.
    std::string path = world().root.dir() + "/stage/" + std::to_string(staged_++) + ".dylib";
    core_test::InstallManagerWorld::SignedCopy(built, path, identity);
    return ReadFile(path);
  }
  void Install(const std::string& bytes) { WriteFile(core_test::InstallManagerWorld::InstalledPath(), bytes); }
  // Serves a ZIP package of these entries below /nev/.
  void Serve(const std::vector<std::pair<std::string, std::string>>& entries) {
    testing_support::PackageBuilder package(world().root.dir() + "/srv/nev");
    for (const auto& [name, data] : entries) package.File(name, data);
    ASSERT_TRUE(package.Build());
    // The package supplies the route's text, which is wrapped here into a scenario that holds this
    // one route.
    fake_.SetScenario(R"({"routes":[)" + package.Route("/nev/") + "]}");
  }
  // A request for the manifest is the sign that the download branch was taken, since the copy
  // branch asks for nothing.
  bool ManifestAsked() const {
    for (const auto& r : fake_.Requests("http")) {
      if (r["path"] == "/nev/manifest.xml") return true;
    }
    return false;
  }
  // The alerts raised since the last call, as the record held them.
  std::vector<Raised> Alerts() {
    std::vector<Raised> out;
    for (const core_test::ViewMessage& m : world().mediator.messages()) {
      if (m.message != "showErrorAlert") continue;
      // The record is read now, not when the message was sent, so it describes the latest alert.
      // Call this after each run that may raise one.
      WorkflowUIState record = wf().uiStateSnapshot();
      Json::Value data;
      EXPECT_TRUE(JsonUtils::Parse(m.data, data));
      // The alert's data and the workflow's record carry the retry choice separately, and the two
      // must agree.
      EXPECT_EQ(JsonUtils::MemberText(data, "showRetry"), record.recoverable ? "true" : "false");
      out.push_back({record.errorCode, record.recoverable != 0});
    }
    world().mediator.clear();
    // The messages and the record's action are both reset, so the next call reports only what was
    // raised after this one.
    wf().updateUiState([](WorkflowUIState& r) { r.uiAction = UIAction_None; });
    return out;
  }
  Strings Lines(int level) { return world().context.Messages(level, "WorkflowManager"); }
  void ClearLog() {
    // The lines are cleared under the log's own lock, because other threads may be writing to the
    // log.
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    world().context.log->lines.clear();
  }
  // One run of the step, from its state.
  bool Step() {
    // The state is set first because runWorkflowStep acts on the current one. Success shows as the
    // move to WFState_StartHubInstall; a failed load leaves the state where it was.
    wf().setState(WFState_LoadInstallManager);
    wf().runWorkflowStep();
    return wf().getState() == WFState_StartHubInstall;
  }

  // Declared before fake_, whose folder lies inside this world's root. Members are destroyed in
  // reverse order, so the fake services go before the root does. The short times keep retries from
  // slowing the tests.
  core_test::InstallManagerWorld im_{{{"package.step_ms", "10"},
                                      {"download.file_retry_ms", "1"},
                                      {"download.size_probe_retry_ms", "1"},
                                      {"download.close_terminate_checks", "5"}}};
  FakeServices fake_{im_.world.root.dir() + "/fake"};
  int staged_ = 0;
};

TEST_F(InstallManagerLibraryIntegration, TheMachinesLibraryIsCopiedWhenCurrentElseThePackageIsDownloaded) {
  const std::string newLib = Signed(KIV_FAKE_VEK_NEW, maker());
  const std::string oldLib = Signed(KIV_FAKE_VEK_OLD, maker());
  const std::string installed = core_test::InstallManagerWorld::InstalledPath();
  struct Case {
    const char* what;
    std::string installed;  // empty: none
    std::string listed;
    std::string packaged;  // the library the package holds
    bool download;
    std::string loaded;
  } cases[] = {
      {"installed at the listed version", newLib, kNew, oldLib, false, kNew},
      {"installed newer than listed", newLib, kOld, oldLib, false, kNew},
      {"two-part listed version below the installed one", newLib, "3.2", oldLib, false, kNew},
      {"two-part listed version above the installed one", newLib, "3.3", oldLib, true, kOld},
      {"installed older than listed", oldLib, kNew, newLib, true, kNew},
      {"none installed", "", kOld, newLib, true, kNew},
      {"installed file without a version", "not a library", "0.0.0.1", newLib, true, kNew},
  };
  // The cases that must not download stand before those that must, so a manifest request from an
  // earlier case cannot be mistaken for one of theirs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's library, so that "none installed" really has none.
    testing_support::RemoveTree(installed);
    if (!c.installed.empty()) Install(c.installed);
    Serve({{"PXNEV/ZentuVEK.vekx", "package description"}, {"PXNEV/ZentuVEK.dylib", c.packaged}});
    im_.Renew();
    // Must follow Renew, because it stores the application information in the workflow that wf()
    // returns at that moment.
    Listed(c.listed);
    ClearLog();
    // Without this the journal would still hold the loads of earlier cases.
    std::filesystem::remove(im_.journalPath());

    ASSERT_TRUE(wf().loadInstallManagerLibrary());
    EXPECT_EQ(im_.Loaded(), Strings{c.loaded});
    EXPECT_EQ(ManifestAsked(), c.download);
    EXPECT_TRUE(Alerts().empty());
    const Strings info = Lines(tesk::kLogInfo);
    auto has = [&](const std::string& line) { return std::find(info.begin(), info.end(), line) != info.end(); };
    EXPECT_EQ(has("VEK dll is latest on machine"), !c.download);
    // The line is expected both for a missing file and for one that carries no version, since
    // neither lets the version be read.
    EXPECT_EQ(has("Failed to get the VEK version from location: " + installed), c.installed.empty() ||
                                                                                    c.installed == "not a library");
    EXPECT_TRUE(has("VEK validation successful"));
    if (!c.installed.empty()) {
      // Compared inside EXPECT_TRUE so that a failure does not print the library's bytes.
      EXPECT_TRUE(ReadFile(installed) == c.installed) << "the machine's file stays";
    }
  }
}

TEST_F(InstallManagerLibraryIntegration, TheLibraryBesideTheSingleVekxEntryIsLoadedElseTheOneInTheWorkingFolder) {
  const std::string newLib = Signed(KIV_FAKE_VEK_NEW, maker());
  const std::string oldLib = Signed(KIV_FAKE_VEK_OLD, maker());
  const std::string working = core_test::InstallManagerWorld::WorkingFolder();
  // The two libraries in a package differ in version and folder, so the loaded version shows which
  // folder was chosen. With one .vekx entry it is the folder of that entry; with none or with two
  // it is the working folder itself.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    bool leftover;  // a folder of an earlier run, with a .vekx entry of its own
    std::string loaded;
  } cases[] = {
      {"one vekx entry", {{"sub/one.vekx", "x"}, {"sub/ZentuVEK.dylib", newLib}, {"ZentuVEK.dylib", oldLib}}, false,
       kNew},
      {"two vekx entries",
       {{"a/one.vekx", "x"}, {"b/two.vekx", "y"}, {"a/ZentuVEK.dylib", newLib}, {"ZentuVEK.dylib", oldLib}}, false,
       kOld},
      {"no vekx entry", {{"sub/ZentuVEK.dylib", newLib}, {"ZentuVEK.dylib", oldLib}}, false, kOld},
      {"one vekx entry after a leftover working folder", {{"sub/one.vekx", "x"}, {"sub/ZentuVEK.dylib", newLib}},
       true, kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    im_.Renew();
    Listed(kNew);
    Serve(c.entries);
    testing_support::RemoveTree(working);
    // If the leftovers survived, stale.vekx and sub/one.vekx would make two entries, the choice
    // would fall back to the working folder, and the old library there would be loaded instead of
    // the new one.
    if (c.leftover) {
      WriteFile(working + "/stale/stale.vekx", "from an earlier run");
      WriteFile(working + "/ZentuVEK.dylib", oldLib);
    }
    std::filesystem::remove(im_.journalPath());
    ASSERT_TRUE(wf().loadInstallManagerLibrary());
    EXPECT_EQ(im_.Loaded(), Strings{c.loaded});
    EXPECT_FALSE(std::filesystem::exists(working + "/stale")) << "the working folder was emptied";
  }
}

TEST_F(InstallManagerLibraryIntegration, ALibraryThatFailsTheCheckIsNotLoadedAndItsAlertOffersNoRetry) {
  const std::string newLib = Signed(KIV_FAKE_VEK_NEW, maker());
  std::string tampered = newLib;
  // XOR with a value other than zero is certain to change the byte. The size stays the same, so
  // only the content no longer fits the signature.
  tampered[tampered.size() / 3] = static_cast<char>(tampered[tampered.size() / 3] ^ 0x5a);
  const std::string installed = core_test::InstallManagerWorld::InstalledPath();
  struct Case {
    const char* what;
    std::string bytes;
    mode_t mode;
    int32_t error;
    std::string line;  // the error line's start; "{path}": the no-chain line, "": none
  };
  // The numbers follow the stage that refuses the file: 42 when no certificate chain is obtained,
  // 72 when the chain is there but is not the maker's. The file writable by others must end with
  // 42 although its signature is the maker's.
  std::vector<Case> cases = {
      {"signed by the other organisation", Signed(KIV_FAKE_VEK_NEW, im_.certs.otherIdentity()), 0644, 72,
       "VEK Validation Failed:Process certificate didnt match to Zentu certificate! CANameChain: "},
      {"signed under the untrusted root", Signed(KIV_FAKE_VEK_NEW, im_.certs.untrustedIdentity()), 0644, 42,
       "{path}"},
      {"tampered after signing", tampered, 0644, 42, "{path}"},
      {"unsigned", ReadFile(KIV_FAKE_VEK_NEW), 0644, 42, "{path}"},
      {"signed by the maker but writable by others", newLib, 0666, 42,
       "{path}"},
  };
  WriteFile(world().root.dir() + "/stage/text", "a signed text that no loader takes\n");
  // This file passes the signature checks and fails only when it is loaded, which gives error 1
  // and no error line from the acquisition itself.
  cases.push_back({"signed by the maker but no library", Signed(world().root.dir() + "/stage/text", maker()), 0644,
                   1, ""});
  const std::string library = core_test::InstallManagerWorld::WorkingFolder() + "/ZentuVEK.dylib";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install(c.bytes);
    // The mode is set for each case, after the file is written, so the 0666 of one case does not
    // stay on the file for the next.
    ASSERT_EQ(chmod(installed.c_str(), c.mode), 0);
    // An empty version makes the machine's file current in each case, even the signed text that
    // has no version, so no download is tried and the copied file is what gets checked.
    Listed("");
    ClearLog();
    std::filesystem::remove(im_.journalPath());
    EXPECT_FALSE(Step());
    EXPECT_EQ(wf().getState(), WFState_LoadInstallManager);
    EXPECT_TRUE(im_.Loaded().empty());
    EXPECT_EQ(Alerts(), (std::vector<Raised>{{c.error, false}}));
    const Strings errors = Lines(tesk::kLogError);
    // The workflow step adds its own general line after a failure. A case with a line of its own
    // therefore has two, and the general one comes last.
    ASSERT_EQ(errors.size(), c.line.empty() ? 1u : 2u);
    EXPECT_EQ(errors.back(), "Failed in download or load VEK ");
    if (c.line == "{path}") {
      EXPECT_EQ(errors[0], "could not get the CANameChain of the library " + library);
    } else if (!c.line.empty()) {
      EXPECT_EQ(errors[0].rfind(c.line, 0), 0u) << errors[0];
      // The line must also show the chain that was found, which the leaf certificate's name
      // proves.
      EXPECT_NE(errors[0].find(testing_support::CodeSignChain::kOtherLeafName), std::string::npos) << errors[0];
    }
  }
}

TEST_F(InstallManagerLibraryIntegration, ACodeSignatureToolThatSwapsTheFileAfterItsCheckDoesNotChangeWhatIsLoaded) {
  Install(Signed(KIV_FAKE_VEK_NEW, maker()));
  const std::string swapIn = world().root.dir() + "/stage/swap-in.dylib";
  WriteFile(swapIn, Signed(KIV_FAKE_VEK_OLD, maker()));
  const std::string library = core_test::InstallManagerWorld::WorkingFolder() + "/ZentuVEK.dylib";
  // The real tool checks, then the file at the library's path is replaced.
  const std::string tool = world().root.dir() + "/codesign-then-swap";
  // The script passes its arguments on to the real tool and keeps that exit status, so the check
  // itself succeeds. ToolPath is asked before the setting below changes, otherwise the script
  // would call itself. The move puts a different file at the path, while a descriptor opened
  // earlier still refers to the old one.
  WriteFile(tool, "#!/bin/sh\n\"" + platform::ToolPath("codesign") + "\" \"$@\"\nstatus=$?\n" +
                      "cp \"" + swapIn + "\" \"" + library + ".new\" && mv -f \"" + library + ".new\" \"" + library +
                      "\"\nexit $status\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  world().root.Set("tool.codesign", tool);
  Listed(kNew);

  ASSERT_TRUE(wf().loadInstallManagerLibrary());
  // The path now holds the old version, so loading the new one shows that the library came from
  // the descriptor that was checked.
  EXPECT_EQ(im_.Loaded(), Strings{kNew});
  // Makes sure the swap took place; without it the test would pass even if the script had replaced
  // nothing.
  EXPECT_TRUE(ReadFile(library) == ReadFile(swapIn)) << "the tool did replace the file";
  EXPECT_TRUE(Alerts().empty());
}

}  // namespace
