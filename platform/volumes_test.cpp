#include "platform/volumes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/image_tool_state.h"
#include "platform/settings.h"
#include "testing/disk_image_builder.h"
#include "testing/temp_root.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempRoot;

std::string Describe(const platform::VolumeInfo& v) {
  return v.name + "|" + v.path + "|" + (v.removable ? "removable" : "fixed") + "|" +
         (v.read_only ? "read-only" : "writable");
}

std::vector<std::string> Table() {
  std::vector<std::string> out;
  for (const auto& v : platform::ListVolumes()) out.push_back(Describe(v));
  return out;
}

int Tool(const std::vector<std::string>& args) {
  int status = -1;
  std::string out;
  EXPECT_TRUE(platform::RunTool(platform::ToolPath("hdiutil"), args, &status, &out, true));
  return status;
}

TEST(VolumeTableTest, BootVolumeFoldersAndTheirSettings) {
  TempRoot root({{"system_volume_name", "Boot HD"}, {"volume.Stick.removable", "1"}});
  for (const char* name : {"Zeta", "Stick", "Alpha"}) mkdir(root.Path(std::string("/Volumes/") + name).c_str(), 0755);
  testing_support::WriteFile(root.Path("/Volumes/a-file"), "not a volume");
  symlink("/", root.Path("/Volumes/Link").c_str());
  EXPECT_EQ(Table(), (std::vector<std::string>{
                         "Boot HD|" + root.root() + "|fixed|writable",
                         "Alpha|" + root.Path("/Volumes/Alpha") + "|fixed|writable",
                         "Stick|" + root.Path("/Volumes/Stick") + "|removable|writable",
                         "Zeta|" + root.Path("/Volumes/Zeta") + "|fixed|writable",
                     }));
  root.Set("volume.Boot HD.removable", "1");
  EXPECT_TRUE(platform::ListVolumes().front().removable);
  // Case-insensitive unless a setting marks the volume, each on its own.
  for (const auto& v : platform::ListVolumes()) EXPECT_FALSE(v.case_sensitive) << v.name;
  root.Set("volume.Alpha.case_sensitive", "true");
  EXPECT_TRUE(platform::VolumeForPath(root.Path("/Volumes/Alpha/x")).case_sensitive);
  EXPECT_FALSE(platform::VolumeForPath(root.Path("/Volumes/Zeta/x")).case_sensitive);
  EXPECT_FALSE(platform::VolumeForPath(root.Path("/Users")).case_sensitive);
  root.Set("volume.Boot HD.case_sensitive", "true");
  EXPECT_TRUE(platform::VolumeForPath(root.Path("/Users")).case_sensitive);
  EXPECT_FALSE(platform::VolumeForPath(root.Path("/Volumes/Zeta/x")).case_sensitive);

  struct Case {
    std::string path, volume;
  } cases[] = {
      {root.Path("/Volumes/Stick"), "Stick"},
      {root.Path("/Volumes/Stick/"), "Stick"},
      {root.Path("/Volumes/Stick/Install.app/Contents"), "Stick"},
      {root.Path("/Volumes/Stick/../Alpha/x"), "Alpha"},
      {root.Path("/Volumes/Stickler/x"), "Boot HD"},
      {root.Path("/Volumes"), "Boot HD"},
      {root.Path("/Applications/X.app"), "Boot HD"},
      {"/elsewhere/entirely", "Boot HD"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::VolumeForPath(c.path).name, c.volume) << c.path;
}

TEST(VolumeTableIntegration, AttachedImagesComeFromTheToolsRecord) {
  TempRoot root({{"system_volume_name", "Boot HD"}});
  const std::string image = root.Path("/tmp/Product.dmg");
  ASSERT_TRUE(testing_support::DiskImageBuilder().File("readme.txt", "hi").Build(image));
  const std::string settingsBefore = ReadFile(root.settingsFile());
  const std::string mounted = root.Path("/Volumes/Product");
  const std::string elsewhere = root.Path("/private/mnt/Other");
  ASSERT_EQ(Tool({"attach", image, "-mountpoint", mounted}), 0);
  const std::string image2 = root.Path("/tmp/Other.dmg");
  ASSERT_TRUE(testing_support::DiskImageBuilder().File("b.txt", "b").Build(image2));
  ASSERT_EQ(Tool({"attach", image2, "-mountpoint", elsewhere}), 0);

  // The tool wrote nothing into the settings; the flags are in its record.
  EXPECT_EQ(ReadFile(root.settingsFile()), settingsBefore);
  const std::vector<std::string> attached = {
      "Boot HD|" + root.root() + "|fixed|writable",
      "Product|" + mounted + "|removable|read-only",
      "Other|" + elsewhere + "|removable|read-only",
  };
  EXPECT_EQ(Table(), attached);
  EXPECT_EQ(platform::VolumeForPath(mounted + "/readme.txt").name, "Product");
  EXPECT_EQ(platform::VolumeForPath(elsewhere + "/b.txt").name, "Other");
  // A setting of the same name does not speak for an attached image.
  root.Set("volume.Product.removable", "0");
  root.Set("volume.Product.case_sensitive", "true");
  EXPECT_EQ(Table(), attached);
  EXPECT_FALSE(platform::VolumeForPath(mounted + "/readme.txt").case_sensitive);
  root.Set("volume.Product.removable", "");
  root.Set("volume.Product.case_sensitive", "");

  ASSERT_EQ(Tool({"detach", mounted}), 0);
  EXPECT_EQ(Table(), (std::vector<std::string>{"Boot HD|" + root.root() + "|fixed|writable",
                                               "Other|" + elsewhere + "|removable|read-only"}));
  EXPECT_EQ(platform::VolumeForPath(mounted + "/readme.txt").name, "Boot HD");
  ASSERT_EQ(Tool({"detach", elsewhere}), 0);
  EXPECT_EQ(Table().size(), 1u);
}

TEST(ImageToolStateTest, RecordsReadBackAndMalformedListingsAreRefused) {
  std::vector<platform::AttachedImage> records = {
      {"/i/a.dmg", "/Volumes/A", "/dev/disk2", true, true},
      {"/i/b & <c>.dmg", "/Volumes/B C", "/dev/disk3", false, false},
  };
  std::vector<platform::AttachedImage> back;
  ASSERT_TRUE(platform::ParseAttachedImages(platform::AttachedImagesListing(records), &back));
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i].image, records[i].image);
    EXPECT_EQ(back[i].mountPoint, records[i].mountPoint);
    EXPECT_EQ(back[i].dev, records[i].dev);
    EXPECT_EQ(back[i].removable, records[i].removable);
    EXPECT_EQ(back[i].readOnly, records[i].readOnly);
  }

  auto listing = [](const std::string& images) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>images</key>" + images + "</dict></plist>";
  };
  const std::string entity =
      "<key>system-entities</key><array><dict><key>mount-point</key><string>/V/X</string>"
      "<key>dev-entry</key><string>/dev/disk9</string></dict></array>";
  struct Case {
    const char* what;
    std::string text;
    bool parses;
    size_t records;
  } cases[] = {
      {"empty", "", false, 0},
      {"not a property list", "images", false, 0},
      {"root not a dictionary", "<plist version=\"1.0\"><array/></plist>", false, 0},
      {"images not an array", listing("<string>x</string>"), false, 0},
      {"no images", listing("<array/>"), true, 0},
      {"image not a dictionary", listing("<array><string>x</string></array>"), true, 0},
      {"no entities", listing("<array><dict><key>image-path</key><string>/x</string></dict></array>"), true, 0},
      {"no image path", listing("<array><dict>" + entity + "</dict></array>"), true, 0},
      {"flags missing: neither removable nor read-only",
       listing("<array><dict><key>image-path</key><string>/x</string>" + entity + "</dict></array>"), true, 1},
      {"flags of the wrong type",
       listing("<array><dict><key>image-path</key><string>/x</string><key>removable</key><string>yes</string>"
               "<key>writeable</key><integer>0</integer>" + entity + "</dict></array>"),
       true, 1},
  };
  for (const Case& c : cases) {
    std::vector<platform::AttachedImage> out = {{"stale", "stale", "stale", true, true}};
    EXPECT_EQ(platform::ParseAttachedImages(c.text, &out), c.parses) << c.what;
    if (c.parses) {
      ASSERT_EQ(out.size(), c.records) << c.what;
      for (const auto& r : out) EXPECT_FALSE(r.removable || r.readOnly) << c.what;
    } else {
      EXPECT_EQ(out.size(), 1u) << c.what;
    }
  }
}

TEST(ImageToolStateTest, NothingRecordedIsAnEmptyList) {
  TempRoot root;
  std::vector<platform::AttachedImage> out = {{"stale", "", "", false, false}};
  EXPECT_TRUE(platform::ReadAttachedImages(&out));
  EXPECT_TRUE(out.empty());
  // A record file that does not read counts as nothing attached.
  testing_support::WriteFile(root.Path("/var/db/hdiutil/lock"), "");
  testing_support::WriteFile(root.Path("/var/db/hdiutil/images.plist"), "garbage");
  EXPECT_TRUE(platform::ReadAttachedImages(&out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
