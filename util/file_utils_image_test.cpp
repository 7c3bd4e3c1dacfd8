// Disk images attached and detached through the image tool, and folders
// copied with the copying tool.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "platform/child_process.h"
#include "platform/property_list.h"
#include "platform/settings.h"
#include "platform/volumes.h"
#include "testing/disk_image_builder.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"
#include "util/file_utils.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DiskImageBuilder;
using testing_support::ReadFile;
using testing_support::RecordingLogger;
using testing_support::TempRoot;
using testing_support::WriteFile;

struct Listed {
  std::string image, mountPoint, dev;
};

// Asks the tool directly instead of going through FileUtils, so the tests can hold MountDMG's
// answers against a separate view. Just the first entity of an image is read. The EXPECT checks do
// not stop the run, and a listing that cannot be parsed gives an empty list.
std::vector<Listed> AttachedImages() {
  std::string out;
  int status = -1;
  EXPECT_TRUE(platform::RunTool(platform::ToolPath("hdiutil"), {"info", "-plist"}, &status, &out));
  EXPECT_EQ(status, 0);
  std::vector<Listed> list;
  auto root = platform::ParsePropertyList(out);
  plist_t images = root ? plist_dict_get_item(root.get(), "images") : nullptr;
  for (uint32_t i = 0; images && i < plist_array_get_size(images); ++i) {
    plist_t image = plist_array_get_item(images, i);
    plist_t entity = plist_array_get_item(plist_dict_get_item(image, "system-entities"), 0);
    Listed l;
    platform::PlistDictString(image, "image-path", &l.image);
    platform::PlistDictString(entity, "mount-point", &l.mountPoint);
    platform::PlistDictString(entity, "dev-entry", &l.dev);
    list.push_back(l);
  }
  return list;
}

// What the volume table says of the volume mounted at <root>/Volumes/<name>.
bool VolumeRemovable(const std::string& name) {
  platform::VolumeInfo volume = platform::VolumeForPath(platform::Resolve("/Volumes/" + name));
  // The name is compared too, so that an answer describing another volume does not count.
  return volume.name == name && volume.removable && volume.read_only;
}

class DiskImageTest : public ::testing::Test {
 protected:
  // The framework makes a new fixture for each test, so each starts with its own root and a
  // freshly built image. The image's file name is used later as the name of a mount point, and the
  // two links lead out of the volume so that a test can check they are left out.
  void SetUp() override {
    image = root.Path("/tmp/Product Installer.dmg");
    DiskImageBuilder()
        .Folder("Install.app/")
        .File("Install.app/Contents/MacOS/Install", "#!/bin/sh\n", 0100755)
        .File("readme.txt", "hello")
        .Link("Applications", "/Applications")
        .Link("outside-link", "../../../outside")
        .Property("ProductDetails", "eyJhIjoxfQ==")
        .Build(image);
  }
  TempRoot root;
  std::string image;
};

TEST_F(DiskImageTest, AttachTwiceThenDetach) {
  std::string wanted = root.Path("/Volumes/Product");
  // The stale value shows that the call really writes its result.
  std::string actual = "stale";
  bool here = false;
  RecordingLogger log;
  ASSERT_TRUE(FileUtils::MountDMG(image, wanted, actual, here, &log));
  EXPECT_EQ(actual, wanted);
  EXPECT_TRUE(here);
  EXPECT_EQ(ReadFile(wanted + "/readme.txt"), "hello");
  EXPECT_TRUE(fs::exists(wanted + "/Install.app/Contents/MacOS/Install"));
  EXPECT_TRUE(VolumeRemovable("Product"));
  auto listed = AttachedImages();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].image, image);
  EXPECT_EQ(listed[0].mountPoint, wanted);
  // A search from position 0 backwards can match at the start alone, so this is a prefix test.
  EXPECT_EQ(listed[0].dev.rfind("/dev/disk", 0), 0u);

  // Attached already: the fallback finds where, and it is not ours to detach.
  actual = "stale";
  // A different mount point is wanted, but the attach fails and the listing supplies the first
  // one.
  EXPECT_TRUE(FileUtils::MountDMG(image, root.Path("/Volumes/Other"), actual, here, &log));
  EXPECT_EQ(actual, wanted);
  EXPECT_FALSE(here);
  EXPECT_TRUE(log.Has(50, "NOTE Failed to mount the package dmg. checking if already mounted..."));
  // The refused attach must leave no folder at the place it was asked to use.
  EXPECT_FALSE(fs::exists(root.Path("/Volumes/Other")));

  // A detach has to show in three places: the mount folder, the tool's listing and the volume
  // table.
  ASSERT_TRUE(FileUtils::UnmountDMG(wanted, &log));
  EXPECT_FALSE(fs::exists(wanted));
  EXPECT_TRUE(AttachedImages().empty());
  EXPECT_FALSE(VolumeRemovable("Product"));

  // Nothing is attached there any more, so the tool's failure becomes a false result and a log
  // line.
  EXPECT_FALSE(FileUtils::UnmountDMG(wanted, &log));
  EXPECT_TRUE(log.Has(50, "Error Failed to unmount"));
}

TEST_F(DiskImageTest, PayloadStaysInsideTheMountPoint) {
  std::string wanted = root.Path("/Volumes/Product");
  std::string actual;
  bool here = false;
  ASSERT_TRUE(FileUtils::MountDMG(image, wanted, actual, here, nullptr));
  // Links that lead out of the volume are not made; the rest is there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(wanted + "/outside-link")));
  // symlink_status looks at the link itself; following it would report a dangling link as absent
  // and prove nothing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(wanted + "/Applications")));
  EXPECT_EQ(ReadFile(wanted + "/readme.txt"), "hello");

  // An entry that climbs out fails the attach, and nothing lands anywhere.
  for (const char* name : {"../escape.txt", "sub/../../escape.txt", "../../tmp/escape.txt"}) {
    std::string evil = root.Path("/tmp/evil.dmg");
    // An ordinary entry comes before the one that climbs out, so the check of the mount folder
    // below also shows that no half-filled volume stays behind.
    ASSERT_TRUE(DiskImageBuilder().File("fine.txt", "ok").File(name, "out").Build(evil));
    std::string evilPoint = root.Path("/Volumes/Evil");
    EXPECT_FALSE(FileUtils::MountDMG(evil, evilPoint, actual, here, nullptr)) << name;
    EXPECT_FALSE(fs::exists(evilPoint)) << name;
    // The whole root is searched by file name, because the landing place would differ with the
    // entry's path.
    for (const auto& e : fs::recursive_directory_iterator(root.dir())) {
      EXPECT_NE(e.path().filename(), "escape.txt") << e.path();
    }
  }
  // The one record left is the fixture's image; the failed attaches added none.
  EXPECT_EQ(AttachedImages().size(), 1u);

  // Detaching removes links, never what they point to.
  WriteFile(root.Path("/keep/data.txt"), "keep");
  // The link sits inside the volume and leads to a folder outside it. A removal that followed it
  // would delete data.txt.
  fs::create_directory_symlink(root.Path("/keep"), wanted + "/planted");
  ASSERT_TRUE(FileUtils::UnmountDMG(wanted, nullptr));
  EXPECT_EQ(ReadFile(root.Path("/keep/data.txt")), "keep");
}

TEST_F(DiskImageTest, TheToolChoosesAMountPointWhenNoneIsWanted) {
  std::string actual = "stale";
  bool here = false;
  // Attached, but the caller has no mount point to report.
  EXPECT_FALSE(FileUtils::MountDMG(image, "", actual, here, nullptr));
  EXPECT_EQ(actual, "");
  // The tool takes the image's file name without its extension: "Product Installer.dmg" appears at
  // /Volumes/Product Installer.
  std::string chosen = root.Path("/Volumes/Product Installer");
  EXPECT_EQ(ReadFile(chosen + "/readme.txt"), "hello");
  EXPECT_TRUE(VolumeRemovable("Product Installer"));
  // Asked again, the listing tells where it is.
  EXPECT_TRUE(FileUtils::MountDMG(image, "", actual, here, nullptr));
  EXPECT_EQ(actual, chosen);
  // False although the earlier call attached the image: the flag describes this call, which merely
  // found it.
  EXPECT_FALSE(here);
  EXPECT_TRUE(FileUtils::UnmountDMG(chosen, nullptr));
}

TEST_F(DiskImageTest, SignedImagesAndRefusals) {
  std::string signedImage = root.Path("/tmp/signed.dmg");
  // The added block of 300 bytes must not hinder reading the files in the image.
  ASSERT_TRUE(DiskImageBuilder().File("a.txt", "signed").SignatureBlock(std::string(300, 'S'))
                  .Build(signedImage));
  std::string actual;
  bool here = false;
  ASSERT_TRUE(FileUtils::MountDMG(signedImage, root.Path("/Volumes/S"), actual, here, nullptr));
  EXPECT_EQ(ReadFile(root.Path("/Volumes/S/a.txt")), "signed");

  // A folder in use is no mount point.
  WriteFile(root.Path("/Volumes/Busy/file"), "x");
  RecordingLogger log;
  // The attach is refused, and this image is not in the listing either, so the fallback finds no
  // mount point.
  EXPECT_FALSE(FileUtils::MountDMG(image, root.Path("/Volumes/Busy"), actual, here, &log));
  EXPECT_EQ(ReadFile(root.Path("/Volumes/Busy/file")), "x");

  std::string garbage = root.Path("/tmp/garbage.dmg");
  WriteFile(garbage, std::string(2000, 'g'));
  // One file is no image and the other does not exist. The listing itself works both times, so the
  // message about the failed listing must not appear.
  for (const std::string& bad : {garbage, root.Path("/tmp/missing.dmg")}) {
    actual = "stale";
    // Emptied for each round, because the comparison below is with the complete list of messages.
    log.lines.clear();
    EXPECT_FALSE(FileUtils::MountDMG(bad, root.Path("/Volumes/Bad"), actual, here, &log)) << bad;
    EXPECT_EQ(actual, "");
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"NOTE Failed to mount the package dmg. checking if already mounted..."});
  }
  // The signed image is still attached, and none of the refused ones left a record.
  EXPECT_EQ(AttachedImages().size(), 1u);

  // Without a working tool both steps fail.
  root.Set("tool.hdiutil", root.Path("/tmp/no-such-tool"));
  log.lines.clear();
  // The listing needs the same tool, so this time the second message is logged too.
  EXPECT_FALSE(FileUtils::MountDMG(image, root.Path("/Volumes/X"), actual, here, &log));
  EXPECT_TRUE(log.Has(50, "Error Failed to find the already mounted location ...."));
}

TEST_F(DiskImageTest, AnotherUserListsWhatRootAttached) {
  // Switching to another user needs root, so the test is skipped elsewhere.
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  std::string wanted = root.Path("/Volumes/Product");
  std::string actual;
  bool here = false;
  ASSERT_TRUE(FileUtils::MountDMG(image, wanted, actual, here, nullptr));
  std::string out;
  int status = -1;
  // The build may sit where that user cannot reach it.
  ASSERT_TRUE(platform::RunTool("/usr/bin/setpriv",
                                {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test",
                                 "-x", platform::ToolPath("hdiutil"), "-a", "-r",
                                 root.settingsFile()},
                                &status));
  // A nonzero status means that this user cannot run the tool or read the settings file. That says
  // nothing about the listing, so the test is skipped and not failed.
  if (status != 0) GTEST_SKIP() << "the tool is out of that user's reach";
  ASSERT_TRUE(platform::RunTool("/usr/bin/setpriv",
                                {"--reuid=65534", "--regid=65534", "--clear-groups",
                                 platform::ToolPath("hdiutil"), "info", "-plist"},
                                &status, &out, true));
  EXPECT_EQ(status, 0) << out;
  // The mount point must appear as a complete string element of the property list, so a longer
  // path that contains it would not match.
  EXPECT_NE(out.find("<string>" + wanted + "</string>"), std::string::npos) << out;
  // Detaching stays with whoever may change the record.
  ASSERT_TRUE(platform::RunTool("/usr/bin/setpriv",
                                {"--reuid=65534", "--regid=65534", "--clear-groups",
                                 platform::ToolPath("hdiutil"), "detach", wanted},
                                &status, &out, true));
  // The status shows the refusal, and the file below shows that the volume was left in place.
  EXPECT_NE(status, 0);
  EXPECT_TRUE(fs::exists(wanted + "/readme.txt"));
}

TEST(CopyWithDittoTest, CopiesFoldersWithModesAndLinks) {
  TempRoot root;
  std::string src = root.Path("/tmp/src.app");
  WriteFile(src + "/Contents/MacOS/run", "#!/bin/sh\n");
  // 0751 differs from the usual default modes, so a copy that did not carry the mode over would be
  // noticed.
  chmod((src + "/Contents/MacOS/run").c_str(), 0751);
  fs::create_symlink("MacOS/run", src + "/Contents/link");
  std::string dst = root.Path("/tmp/copy/dst.app");
  ASSERT_TRUE(FileUtils::CopyWithDitto(src, dst));
  struct stat st;
  ASSERT_EQ(stat((dst + "/Contents/MacOS/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // Compares the link's own text: it must arrive as a link and keep its relative target.
  EXPECT_EQ(fs::read_symlink(dst + "/Contents/link"), "MacOS/run");

  // Only folders are copied, and only when the tool is there.
  EXPECT_FALSE(FileUtils::CopyWithDitto(src + "/Contents/MacOS/run", root.Path("/tmp/f")));
  // A missing source fails the folder test in CopyWithDitto before the tool is started.
  EXPECT_FALSE(FileUtils::CopyWithDitto(root.Path("/tmp/missing"), root.Path("/tmp/m")));
  root.Set("tool.ditto", root.Path("/tmp/no-ditto"));
  // The same source was copied above, so the missing tool is what makes this call fail.
  EXPECT_FALSE(FileUtils::CopyWithDitto(src, root.Path("/tmp/again")));
  EXPECT_FALSE(fs::exists(root.Path("/tmp/again")));
}

}  // namespace
