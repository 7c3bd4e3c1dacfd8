#include "core/relaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/application_context.h"
#include "core/base/context_test_support.h"
#include "core/entry_test_support.h"
#include "core/program_hooks.h"
#include "core/workflow_manager.h"
#include "testing/temp_root.h"
#include "testing/test_bundle.h"

namespace {

namespace fs = std::filesystem;
using core_test::ContextWithLog;
using core_test::CopyProgram;
using core_test::ScopedProgramHooks;
using core_test::StandInProcess;
using core_test::WaitFor;
using testing_support::ReadLines;
using testing_support::TempRoot;
using testing_support::TestBundle;
using testing_support::WriteFile;

// A product whose launch path the product-install manager reports.
ProgramHooks ReportingLaunchPath(const std::string& path) {
  // The hook answers true even for an empty path, which lets a case reach the lookup's own check
  // for an empty launch path.
  ProgramHooks hooks;
  hooks.getProductInfo = [path](ApplicationContext&, std::string& out) {
    out = path;
    return true;
  };
  return hooks;
}

// Direct entries only; comparing the set before and after shows whether a copy folder was made.
std::set<std::string> TempEntries(const TempRoot& root) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(root.Path("/tmp"))) out.insert(e.path().string());
  return out;
}

// The two argument groups are decided separately, so the cases cover each alone, both together and
// neither. The product runs during the whole test; a case without it reports a launch path at
// which nothing runs.
TEST(RelaunchTest, ArgumentsByMountPathVariantAndProduct) {
  TempRoot root;
  const std::string productPath = root.Path("/Applications/Product.app/Contents/MacOS/Product");
  StandInProcess product(productPath);
  const std::string self = std::to_string(getpid());
  const std::string running = std::to_string(product.pid());
  struct Case {
    const char* name;
    std::string volume, variant, launchPath;
    bool answer;
    std::vector<std::string> arguments;
  } cases[] = {
      {"from the image, default variant", "/Volumes/Install Product", "", productPath, true,
       {"--volumeName=/Volumes/Install Product", "--parentPID=" + self}},
      {"zpx with the product running, not from an image", "", "zpx", productPath, true,
       {"--productPID=" + running, "--kivExp=zpx"}},
      {"notification, product not running, no mount path", "", "notification",
       root.Path("/Applications/Other.app/Contents/MacOS/Other"), false, {}},
      {"both groups", "/Volumes/P", "notification", productPath, true,
       {"--volumeName=/Volumes/P", "--parentPID=" + self, "--productPID=" + running,
        "--kivExp=notification"}},
      {"no launch path", "/Volumes/P", "zpx", "", true,
       {"--volumeName=/Volumes/P", "--parentPID=" + self}},
      {"another variant never looks for the product", "", "default", productPath, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextWithLog log;
    ScopedProgramHooks hooks(ReportingLaunchPath(c.launchPath));
    log.context->volumePath = c.volume;
    if (!c.variant.empty()) log.context->config.setProperty("kivExp", c.variant);
    // An entry put in beforehand shows that the function appends and leaves earlier arguments in
    // place.
    std::vector<std::string> arguments{"kept"};
    EXPECT_EQ(buildRelaunchArguments(*log.context, arguments), c.answer);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(arguments, expected);
    // The warning about the mount path appears exactly when the volume is empty, even in cases
    // that still succeed through the product group.
    EXPECT_EQ(log.Messages(30, "WorkflowManager"),
              c.volume.empty() ? std::vector<std::string>{"Could not get mount path for unmounting\n"}
                               : std::vector<std::string>{});
  }
}

// The members take no context, yet must give the same results as the free functions. The variant
// is not set, so only the image group is expected, and without a hook the product lookup gives -1.
TEST(RelaunchTest, TheWorkflowManagersMembersAreTheseOperations) {
  TempRoot root;
  ContextWithLog log;
  log.context->volumePath = "/Volumes/P";
  WorkflowManager workflow;
  std::vector<std::string> arguments;
  EXPECT_TRUE(workflow.buildRelaunchArguments(arguments));
  EXPECT_EQ(arguments, (std::vector<std::string>{"--volumeName=/Volumes/P", "--parentPID=" + std::to_string(getpid())}));
  EXPECT_EQ(workflow.findRunningProductProcessId(), -1);
  EXPECT_EQ(log.Messages(50, "WorkflowManager"), std::vector<std::string>{});
}

// Follows one product through its life: not started, running, ended, and finally with no hook to
// report its path. The namesake runs throughout and must never be taken for it.
TEST(RelaunchTest, TheProductIsTheProcessAtItsLaunchPath) {
  TempRoot root;
  ContextWithLog log;
  // Same executable name, another path: not the product.
  StandInProcess namesake(root.Path("/Users/Shared/Product"));
  const std::string productPath = root.Path("/Applications/Product.app/Contents/MacOS/Product");
  {
    ScopedProgramHooks hooks(ReportingLaunchPath(productPath));
    EXPECT_EQ(findRunningProductProcessId(*log.context), -1);
    StandInProcess product(productPath);
    EXPECT_EQ(findRunningProductProcessId(*log.context), product.pid());
    // An ended product that nobody reaped yet has ended.
    product.End();
    // Polled rather than checked once, since the end of the process may take a moment to show in
    // the process list.
    EXPECT_TRUE(WaitFor([&] { return findRunningProductProcessId(*log.context) == -1; }));
  }
  EXPECT_EQ(findRunningProductProcessId(*log.context), -1);  // no hook
}

// A source bundle whose own program has another name; the copy's "Install" is
// what the relaunch starts.
class RelaunchCopyTest : public ::testing::Test {
 protected:
  // The probe takes the place of "Install", while the other program in the folder is a plain text
  // file that could not run if it were started by mistake.
  RelaunchCopyTest() : bundle_(root_, "Install Product.app") {
    bundle_.Add("config.xml", "<config><sapCode>PXSC</sapCode></config>");
    CopyProgram(KIV_ENTRY_PROBE, bundle_.path() + "/Contents/MacOS/Install");
    WriteFile(bundle_.path() + "/Contents/MacOS/Product Installer", "other");
  }
  // Declared before the bundle because the bundle is built inside this root, and members are
  // constructed in order of declaration.
  TempRoot root_{{"probe.journal", ""}};
  TestBundle bundle_;
  ContextWithLog log_;
};

// Two copies in a row must not share a folder, and each must pass the same check the copy later
// makes before it removes its folder.
TEST_F(RelaunchCopyTest, EachCopyGetsAFreshPrivateMarkedFolder) {
  const std::string first = copyAppToTempFolder();
  const std::string second = copyAppToTempFolder();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  for (const std::string& executable : {first, second}) {
    SCOPED_TRACE(executable);
    const fs::path program(executable);
    EXPECT_EQ(program.filename(), "Install");
    // Three steps up from the program: MacOS, Contents, then the bundle itself.
    const fs::path copy = program.parent_path().parent_path().parent_path();
    EXPECT_EQ(copy.filename(), "Install Product.app");
    const fs::path folder = copy.parent_path();
    EXPECT_EQ(folder.parent_path(), fs::path(root_.Path("/tmp")));
    EXPECT_EQ(folder.filename().string().size(), 36u);
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type; 0700 leaves access to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(folder / kRelaunchMarkerName));
    EXPECT_TRUE(fs::is_regular_file(program));
    EXPECT_EQ(testing_support::ReadFile(copy.string() + "/Contents/Resources/config.xml"),
              "<config><sapCode>PXSC</sapCode></config>");
    EXPECT_TRUE(isRelaunchedCopyFolder(folder.string()));
  }
  EXPECT_NE(fs::path(first).parent_path(), fs::path(second).parent_path());
  const auto lines = log_.Messages(20, "WorkflowManager");
  ASSERT_GE(lines.size(), 4u);
  // Index 0 is the line with the temporary folder of the first copy; its own path and name follow.
  EXPECT_EQ(lines[1], "app self path " + bundle_.path());
  EXPECT_EQ(lines[2], "app name Install Product.app");
}

// Two failures at different stages: the bundle is missing after the folder was made, then the
// folder cannot be made at all. They log at different levels, 50 and 20.
TEST_F(RelaunchCopyTest, ABundleThatCannotBeCopiedGivesNothing) {
  root_.Set("bundle", root_.Path("/missing/Install.app"));
  EXPECT_EQ(copyAppToTempFolder(), "");
  const auto errors = log_.Messages(50, "WorkflowManager");
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the varying path open.
  EXPECT_EQ(errors[0].rfind("Error while copying app at temp location ", 0), 0u) << errors[0];
  // Without a temporary folder not even the folder is made.
  fs::rename(root_.Path("/tmp"), root_.Path("/tmp.away"));
  EXPECT_EQ(copyAppToTempFolder(), "");
  EXPECT_EQ(log_.Messages(20, "WorkflowManager").back(), "failed to crate Temp Location for copying app");
  fs::rename(root_.Path("/tmp.away"), root_.Path("/tmp"));
}

// Neither a mount path nor a variant is set, so the argument list stays empty and the relaunch
// must stop before it makes a folder.
TEST_F(RelaunchCopyTest, WithoutArgumentsNothingIsCopiedOrStarted) {
  const auto before = TempEntries(root_);
  relaunchFromTempCopy(*log_.context);
  EXPECT_EQ(TempEntries(root_), before);
}

// The same fixture under its own name, for the test that starts the copy as a real process.
class RelaunchCopyIntegration : public RelaunchCopyTest {};

// The copy runs from its folder with the product's arguments, waits for
// the product, and removes its folder when done.
TEST_F(RelaunchCopyIntegration, TheStartedCopyWaitsForTheProductThenRemovesItsFolder) {
  const std::string journal = root_.dir() + "/probe.journal";
  root_.Set("probe.journal", journal);
  // Rounds of 20 ms in place of the default 10000, so the copy notices the product's end quickly.
  root_.Set("temp_copy.product_round_ms", "20");
  const std::string productPath = root_.Path("/Applications/Product.app/Contents/MacOS/Product");
  StandInProcess product(productPath);
  ScopedProgramHooks hooks(ReportingLaunchPath(productPath));
  log_.context->config.setProperty("kivExp", "zpx");
  const auto before = TempEntries(root_);
  {
    core_test::SettingsForChildren copySettings(root_, {"bundle"});
    relaunchFromTempCopy(*log_.context);
  }

  // The launch is not waited for, so the first journal line is the sign that the copy is up.
  ASSERT_TRUE(WaitFor([&] { return !ReadLines(journal).empty(); }));
  const auto started = ReadLines(journal)[0];
  auto after = TempEntries(root_);
  // Exactly one new entry, which must be the copy's folder; its name is random and can only be
  // found by comparison.
  ASSERT_EQ(after.size(), before.size() + 1);
  std::string folder;
  for (const auto& e : after) {
    if (!before.count(e)) folder = e;
  }
  EXPECT_EQ(started, "start " + folder + "/Install Product.app/Contents/MacOS/Install --productPID=" +
                         std::to_string(product.pid()) + " --kivExp=zpx");
  const auto launching = log_.Messages(20, "WorkflowManager").back();
  EXPECT_EQ(launching, "Launching the app at temp location " + folder +
                           "/Install Product.app/Contents/MacOS/Install");
  // Still waiting for the product.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(folder));
  product.End();
  // The exit line is the last one written, so the folder is judged only once the copy has finished
  // its work.
  ASSERT_TRUE(WaitFor([&] { return ReadLines(journal).back() == "exit 0"; }));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
