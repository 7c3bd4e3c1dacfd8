/*
 * Tests the install location's checks at three levels. A fake probe with settable answers fixes
 * the order of the checks and the number each one gives, without touching the file system. An
 * integration fixture then runs the same checks through the system probe on real folders, with
 * volume attributes declared as settings of a temporary root, an attached disk image and an
 * immutable folder. The last test reaches the checks through the workflow's own member.
 * Throughout, a text that starts as "untouched" shows that an accepted path leaves the error
 * number alone.
 */
#include "core/install_location.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/child_process.h"
#include "platform/settings.h"
#include "core/workflow_test_support.h"
#include "platform/users.h"
#include "testing/disk_image_builder.h"
#include "testing/temp_root.h"

namespace {

using testing_support::TempRoot;

// Answers every question from its fields; by default a plain folder on a
// fixed local volume, not its root.
struct FakeProbe : InstallLocationProbe {
  // On each line of flags the first is what the probe method returns, that is, whether it could
  // answer; the others are the answers it writes.
  bool resolves = true, isFolder = true;
  std::string resolvedTo;  // "" : the path itself
  bool networkKnown = true, network = false;
  bool attributesKnown = true, removable = false, readOnly = false, unmountable = false;
  // The trailing underscore here and on volumeLocked_ keeps the fields apart from the methods of
  // the same name.
  bool folderOpens = true, folderLocked_ = false;
  bool volumeFlagsRead = true, volumeLocked_ = false;
  bool parametersRead = true, caseSensitive = false;
  bool rootFound = true, isRoot = false;
  std::string home = "/Users/kiv";

  // The outputs are written even when the method returns false, as in the other methods of this
  // fake. A check that used an answer without looking at the returned bool would therefore give a
  // wrong result in the tables below.
  bool resolve(const std::string& path, std::string* resolved, bool* folder) override {
    *resolved = resolvedTo.empty() ? path : resolvedTo;
    *folder = isFolder;
    return resolves;
  }
  bool networkVolume(const std::string&, bool* out) override {
    *out = network;
    return networkKnown;
  }
  bool volumeAttributes(const std::string&, bool* r, bool* ro, bool* u) override {
    *r = removable, *ro = readOnly, *u = unmountable;
    return attributesKnown;
  }
  bool folderLocked(const std::string&, bool* out) override {
    *out = folderLocked_;
    return folderOpens;
  }
  bool volumeLocked(const std::string&, bool* out) override {
    *out = volumeLocked_;
    return volumeFlagsRead;
  }
  bool volumeCaseSensitive(const std::string&, bool* out) override {
    *out = caseSensitive;
    return parametersRead;
  }
  bool volumeRoot(const std::string&, bool* out) override {
    *out = isRoot;
    return rootFound;
  }
  std::string homeFolder() override { return home; }
};

// Cases that set two faults at once pin the order: network with removable must give "4", and a
// locked folder on a case-sensitive volume must give "6".
TEST(InstallLocationTest, ChecksRunInTheirOrderAndTheFirstFailureDecides) {
  struct Case {
    const char* what;
    std::string path;
    // A plain function pointer is enough because the lambdas capture nothing; each changes only
    // the fields its case is about.
    void (*set)(FakeProbe&);
    std::string number;  // "" : accepted
  } cases[] = {
      {"a plain local folder", "/Applications/Zentu", [](FakeProbe&) {}, ""},
      {"no path", "", [](FakeProbe&) {}, "7"},
      {"does not resolve", "/Applications/Gone", [](FakeProbe& p) { p.resolves = false; }, "7"},
      {"a file", "/Applications/notes.txt", [](FakeProbe& p) { p.isFolder = false; }, "7"},
      {"an application bundle", "/Applications/Tool.app", [](FakeProbe&) {}, "7"},
      {"a package in capitals", "/Applications/SETUP.PKG", [](FakeProbe&) {}, "7"},
      {"a bundle", "/Library/X.Bundle", [](FakeProbe&) {}, "7"},
      {"a framework", "/Library/Frameworks/Y.framework", [](FakeProbe&) {}, "7"},
      {"a link resolving into a package", "/Applications/link",
       [](FakeProbe& p) { p.resolvedTo = "/Applications/Real.app"; }, "7"},
      {"a name that only contains a suffix", "/Applications/x.application", [](FakeProbe&) {}, ""},
      // Check 3 before 4, and the home folder does not help it.
      {"network", "/Volumes/Share/Apps", [](FakeProbe& p) { p.network = true; }, "4"},
      {"network and removable", "/Volumes/Share/Apps",
       [](FakeProbe& p) { p.network = p.removable = true; }, "4"},
      {"network under the home", "/Users/kiv/Share", [](FakeProbe& p) { p.network = true; }, "4"},
      {"network unknown is skipped", "/Volumes/X/Apps", [](FakeProbe& p) { p.networkKnown = false; }, ""},
      // Check 4, and the home folder's plain text prefix.
      {"removable", "/Volumes/Stick/Apps", [](FakeProbe& p) { p.removable = true; }, "3"},
      {"read-only", "/Volumes/Disc/Apps", [](FakeProbe& p) { p.readOnly = true; }, "3"},
      {"unmountable", "/Volumes/Disk/Apps", [](FakeProbe& p) { p.unmountable = true; }, "3"},
      {"attributes unknown", "/Volumes/Disk/Apps", [](FakeProbe& p) { p.attributesKnown = false; }, "3"},
      {"removable under the home", "/Users/kiv/Apps", [](FakeProbe& p) { p.removable = true; }, ""},
      {"a prefix of text, not of folders", "/Users/kivvy/Apps", [](FakeProbe& p) { p.removable = true; }, ""},
      {"removable under the home goes on to later checks", "/Users/kiv/Apps",
       [](FakeProbe& p) { p.removable = p.caseSensitive = true; }, "5"},
      {"removable outside the home and locked", "/Volumes/Stick/Apps",
       [](FakeProbe& p) { p.removable = p.folderLocked_ = true; }, "3"},
      // Checks 5 to 10.
      {"folder cannot be opened", "/Applications/Zentu", [](FakeProbe& p) { p.folderOpens = false; }, "7"},
      {"folder locked", "/Applications/Zentu", [](FakeProbe& p) { p.folderLocked_ = true; }, "6"},
      {"folder locked and case-sensitive", "/Applications/Zentu",
       [](FakeProbe& p) { p.folderLocked_ = p.caseSensitive = true; }, "6"},
      {"volume flags unread", "/Applications/Zentu", [](FakeProbe& p) { p.volumeFlagsRead = false; }, "7"},
      {"volume locked", "/Applications/Zentu", [](FakeProbe& p) { p.volumeLocked_ = true; }, "6"},
      {"volume locked before unread parameters", "/Applications/Zentu",
       [](FakeProbe& p) { p.volumeLocked_ = true, p.parametersRead = false; }, "6"},
      {"parameters unread", "/Applications/Zentu", [](FakeProbe& p) { p.parametersRead = false; }, "7"},
      {"case-sensitive", "/Applications/Zentu", [](FakeProbe& p) { p.caseSensitive = true; }, "5"},
      {"case-sensitive volume root", "/Volumes/Data",
       [](FakeProbe& p) { p.caseSensitive = p.isRoot = true; }, "5"},
      // Check 11.
      {"volume root", "/Volumes/Data", [](FakeProbe& p) { p.isRoot = true; }, "1"},
      {"mount point not found", "/Volumes/Data", [](FakeProbe& p) { p.rootFound = false, p.isRoot = true; }, ""},
  };
  for (const Case& c : cases) {
    // A new probe for each case, so no fault carries over to the next one.
    FakeProbe probe;
    c.set(probe);
    std::string number = "untouched";
    const bool ok = PXMOpenPanelDelegate::sharedDelegate().isInstallableFile(c.path, number, probe);
    EXPECT_EQ(ok, c.number.empty()) << c.what;
    // An accepted folder must leave the starting text in place, so a check that wrote a number and
    // then returned true would be caught.
    EXPECT_EQ(number, c.number.empty() ? "untouched" : c.number) << c.what;
    // The chooser's filter: only resolvable folders that are no package.
    const bool listed = !c.path.empty() && probe.resolves && probe.isFolder &&
                        !isFilePackageName(probe.resolvedTo.empty() ? c.path : probe.resolvedTo);
    // The filter knows nothing of volumes: the network case is refused with "4" above, yet it is
    // expected to be listed here.
    EXPECT_EQ(PXMOpenPanelDelegate::sharedDelegate().restrictFileOrPackage(c.path, probe), listed) << c.what;
  }
}

// The running machine, with the volumes a test root declares.
class InstallLocationIntegration : public ::testing::Test {
 protected:
  // The folders have to exist on disk, since resolve uses realpath and stat. The text file serves
  // the case of a path that resolves but is no folder.
  void SetUp() override {
    for (const char* folder : {"/Volumes/Stick/Apps", "/Volumes/Share/Apps", "/Volumes/Data/Apps",
                               "/Applications/Zentu", "/Applications/Tool.app"}) {
      Mkdirs(root.Path(folder));
    }
    Mkdirs(platform::OwnHomeFolder() + "/Applications");
    testing_support::WriteFile(root.Path("/Applications/notes.txt"), "not a folder");
  }
  // ASSERT macros leave only the function they stand in, so a failure here is recorded but the
  // calling test goes on. The status starts at -1 so that 0 can only come from the tool.
  static void Mkdirs(const std::string& path) {
    int status = -1;
    std::string out;
    ASSERT_TRUE(platform::RunTool("/bin/mkdir", {"-p", path}, &status, &out));
    ASSERT_EQ(status, 0) << path;
  }
  // The error number, "" when the location is valid.
  static std::string Verdict(const std::string& path) {
    std::string number;
    return validateInstallLocation(path, number) ? "" : number;
  }

  // As a member it is built before SetUp runs, so root.Path() can be used there. The middle part
  // of a key such as "volume.Stick.removable" is the name of the folder below /Volumes.
  TempRoot root{{"system_volume_name", "Boot HD"},
                {"volume.Stick.removable", "1"},
                {"volume.Share.network", "1"},
                {"volume.Data.case_sensitive", "1"}};
};

TEST_F(InstallLocationIntegration, DeclaredVolumesImagesAndTheMachinesOwnFileSystem) {
  // Built from dir() and not from Path(), so this folder is reached without the root's path
  // mapping.
  const std::string outside = root.dir() + "/elsewhere";
  Mkdirs(outside);
  // Two rows name a volume's own folder and still do not give "1": "/Volumes/Stick" stops at the
  // removable check with "3" and "/Volumes/Data" at the case-sensitivity check with "5", both of
  // which come before the mount point check.
  struct Case {
    std::string path, number;
  } cases[] = {
      {"", ""},
      {root.Path("/Applications/Zentu"), ""},
      {root.Path("/Volumes/Stick"), "3"},
      {root.Path("/Volumes/Stick/Apps"), "3"},
      {root.Path("/Volumes/Share/Apps"), "4"},
      {root.Path("/Volumes/Data/Apps"), "5"},
      {root.Path("/Volumes/Data"), "5"},
      {root.Path("/Applications/notes.txt"), "7"},
      {root.Path("/Applications/Tool.app"), "7"},
      {root.Path("/Applications/Missing"), "7"},
      {outside, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Verdict(c.path), c.number) << c.path;

  // A volume's own folder is its root; so is the boot volume's.
  Mkdirs(root.Path("/Volumes/Plain"));
  // No attribute is declared for this volume, so nothing earlier refuses it and the mount point
  // check decides.
  EXPECT_EQ(Verdict(root.Path("/Volumes/Plain")), "1");
  EXPECT_EQ(Verdict(root.root()), "1");
  EXPECT_EQ(Verdict(root.Path("/Volumes/Plain/")), "") << "only the plain text equals the mount point";

  // An attached image is removable and read-only.
  const std::string image = root.Path("/tmp/Product.dmg");
  ASSERT_TRUE(testing_support::DiskImageBuilder().File("Apps/readme.txt", "hi").Build(image));
  const std::string mounted = root.Path("/Volumes/Product");
  int status = -1;
  std::string out;
  ASSERT_TRUE(platform::RunTool(platform::ToolPath("hdiutil"), {"attach", image, "-mountpoint", mounted}, &status, &out));
  ASSERT_EQ(status, 0) << out;
  // A folder inside the image is asked about, not the mount point, so the number comes from the
  // volume's attributes.
  EXPECT_EQ(Verdict(mounted + "/Apps"), "3");
  // Detached while the temporary root still exists, because the mount point lies inside it.
  ASSERT_TRUE(platform::RunTool(platform::ToolPath("hdiutil"), {"detach", mounted}, &status, &out));
}

TEST_F(InstallLocationIntegration, ARemovableBootVolumeIsAcceptedOnlyUnderTheHome) {
  // The key contains the boot volume's name, "Boot HD", space included, as the fixture declares it
  // in system_volume_name.
  root.Set("volume.Boot HD.removable", "1");
  EXPECT_EQ(Verdict(platform::OwnHomeFolder() + "/Applications"), "");
  // The same volume as in the line above, but outside the home folder, so the removable attribute
  // counts.
  EXPECT_EQ(Verdict(root.Path("/Applications/Zentu")), "3");
  // The home does not make a case-sensitive volume acceptable.
  root.Set("volume.Boot HD.case_sensitive", "1");
  // The volume is still removable at this point. The home prefix gets the path past that check,
  // and the later case-sensitivity check has no such exception.
  EXPECT_EQ(Verdict(platform::OwnHomeFolder() + "/Applications"), "5");
}

TEST_F(InstallLocationIntegration, AnImmutableFolderIsLocked) {
  const std::string folder = root.Path("/Applications/Zentu");
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The present flags are read first so that they can be put back afterwards; a file system
  // without them cannot run this test.
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    close(fd);
    GTEST_SKIP() << "the file system keeps no flags";
  }
  // The flag is added to the existing ones, since FS_IOC_SETFLAGS sets the whole word.
  int locked = flags | FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &locked) != 0) {
    close(fd);
    GTEST_SKIP() << "cannot set the immutable flag here (needs root)";
  }
  const std::string verdict = Verdict(folder);
  // Restored before any expectation is made, through the descriptor opened earlier. An immutable
  // folder cannot be removed, so leaving the flag set would get in the way of clearing the
  // temporary root.
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_EQ(verdict, "6");
  // With the old flags back the same folder is accepted, which shows that the flag alone caused
  // the "6".
  EXPECT_EQ(Verdict(folder), "");
}

TEST(InstallLocationTest, VolumeRootIsThePlainTextOfTheMountPoint) {
  TempRoot root({{"system_volume_name", "Boot HD"}});
  // Only this folder is made. "/Volumes/Stick/Apps" does not exist, yet its volume must still be
  // found.
  mkdir(root.Path("/Volumes/Stick").c_str(), 0755);
  struct Case {
    std::string path;
    bool found, isRoot;
  } cases[] = {
      {root.root(), true, true},
      {root.Path("/Volumes/Stick"), true, true},
      {root.Path("/Volumes/Stick/"), true, false},
      {root.Path("/Volumes/Stick/Apps"), true, false},
      {root.Path("/Volumes"), true, false},
      {"/", true, true},
      {"relative", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so the comparison below holds only if the
    // function wrote its answer.
    bool isRoot = !c.isRoot;
    EXPECT_EQ(isVolumeRootPath(c.path, isRoot), c.found) << c.path;
    // Without a mount point the function returns before it sets isRoot, so there is nothing to
    // compare.
    if (c.found) {
      EXPECT_EQ(isRoot, c.isRoot) << c.path;
    }
  }
}

// The workflow's location retry asks these checks.
TEST(InstallLocationWorkflowTest, TheWorkflowsMemberRunsTheChecks) {
  core_test::WorkflowWorld world(std::map<std::string, std::string>{{"volume.Stick.removable", "1"}});
  const std::string stick = world.root.Path("/Volumes/Stick");
  ASSERT_EQ(mkdir(stick.c_str(), 0755), 0);
  std::string number = "untouched";
  EXPECT_FALSE(world.workflow->validateInstallLocation(stick, number));
  EXPECT_EQ(number, "3");
  // Reset because the refused path before it has overwritten the text with "3".
  number = "untouched";
  EXPECT_TRUE(world.workflow->validateInstallLocation("", number));
  EXPECT_EQ(number, "untouched");
}

}  // namespace
