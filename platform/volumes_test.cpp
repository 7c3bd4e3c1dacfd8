/*
 * Tests the volume table, its combination with a mount list, and the parsers for mount lines and
 * attached-image listings. Most tests set up a TempRoot, whose folders and settings feed the code
 * under test, and compare volumes as joined strings, so one comparison covers name, path and
 * flags. The image tests run the hdiutil tool itself to attach and detach images they have built.
 * The main mount test swaps the mount list and sysfs for files of its own through two settings,
 * while another reads the running system's mounts.
 */
#include "platform/volumes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/image_tool_state.h"
#include "platform/mount_table.h"
#include "platform/settings.h"
#include "testing/disk_image_builder.h"
#include "testing/temp_root.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempRoot;
using testing_support::WriteFile;

// Holds just the two flags that an image record can set, as in "Stick|<path>|removable|writable";
// the other three show up only through Flags.
std::string Describe(const platform::VolumeInfo& v) {
  return v.name + "|" + v.path + "|" + (v.removable ? "removable" : "fixed") + "|" +
         (v.read_only ? "read-only" : "writable");
}

// Keeps the order of ListVolumes, so a comparison with this list checks the order of the volumes
// too.
std::vector<std::string> Table() {
  std::vector<std::string> out;
  for (const auto& v : platform::ListVolumes()) out.push_back(Describe(v));
  return out;
}

int Tool(const std::vector<std::string>& args) {
  // Starts at -1 so that a run which sets no status cannot pass for the 0 that callers expect.
  int status = -1;
  std::string out;
  EXPECT_TRUE(platform::RunTool(platform::ToolPath("hdiutil"), args, &status, &out, true));
  return status;
}

TEST(VolumeTableTest, BootVolumeFoldersAndTheirSettings) {
  TempRoot root({{"system_volume_name", "Boot HD"}, {"volume.Stick.removable", "1"}});
  // Created out of name order on purpose: the expected table has Alpha, Stick, Zeta, which the
  // order of creation would not give.
  for (const char* name : {"Zeta", "Stick", "Alpha"}) mkdir(root.Path(std::string("/Volumes/") + name).c_str(), 0755);
  testing_support::WriteFile(root.Path("/Volumes/a-file"), "not a volume");
  // Neither the plain file nor this link may appear in the table, although the link leads to a
  // folder.
  symlink("/", root.Path("/Volumes/Link").c_str());
  EXPECT_EQ(Table(), (std::vector<std::string>{
                         "Boot HD|" + root.root() + "|fixed|writable",
                         "Alpha|" + root.Path("/Volumes/Alpha") + "|fixed|writable",
                         "Stick|" + root.Path("/Volumes/Stick") + "|removable|writable",
                         "Zeta|" + root.Path("/Volumes/Zeta") + "|fixed|writable",
                     }));
  // The volume's name goes into the setting's name as it is, with its space.
  root.Set("volume.Boot HD.removable", "1");
  EXPECT_TRUE(platform::ListVolumes().front().removable);
  // Case-insensitive unless a setting marks the volume, each on its own.
  for (const auto& v : platform::ListVolumes()) EXPECT_FALSE(v.case_sensitive) << v.name;
  root.Set("volume.Alpha.case_sensitive", "true");
  // The file x does not exist, which is no obstacle, since VolumeForPath looks at the text of the
  // path alone.
  EXPECT_TRUE(platform::VolumeForPath(root.Path("/Volumes/Alpha/x")).case_sensitive);
  EXPECT_FALSE(platform::VolumeForPath(root.Path("/Volumes/Zeta/x")).case_sensitive);
  EXPECT_FALSE(platform::VolumeForPath(root.Path("/Users")).case_sensitive);
  root.Set("volume.Boot HD.case_sensitive", "true");
  EXPECT_TRUE(platform::VolumeForPath(root.Path("/Users")).case_sensitive);
  EXPECT_FALSE(platform::VolumeForPath(root.Path("/Volumes/Zeta/x")).case_sensitive);

  // Edge cases of the text match. The trailing slash is dropped, "Stick/../Alpha/x" folds to Alpha
  // before the search, and Stickler merely begins like Stick. Paths that no folder in /Volumes
  // holds end at the boot volume, even one outside the root.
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

// One image is mounted inside /Volumes and the other outside it. The table has to show both, with
// the outside one last, and has to lose each of them again when it is detached.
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
  // Emptied before the detach, so that the tables checked from here on do not depend on these two
  // settings.
  root.Set("volume.Product.removable", "");
  root.Set("volume.Product.case_sensitive", "");

  ASSERT_EQ(Tool({"detach", mounted}), 0);
  // The whole Product entry has to go, not just its flags: a folder still standing in /Volumes
  // would be listed as a fixed, writable volume.
  EXPECT_EQ(Table(), (std::vector<std::string>{"Boot HD|" + root.root() + "|fixed|writable",
                                               "Other|" + elsewhere + "|removable|read-only"}));
  // The same path that lay on Product before the detach now has no nearer holder than the boot
  // volume.
  EXPECT_EQ(platform::VolumeForPath(mounted + "/readme.txt").name, "Boot HD");
  ASSERT_EQ(Tool({"detach", elsewhere}), 0);
  EXPECT_EQ(Table().size(), 1u);
}

// Every flag of a volume, for whole comparisons.
std::string Flags(const platform::VolumeInfo& v) {
  std::string out = v.name + "|" + v.path;
  // Naming std::pair for the first element settles the type of the list, which could not be
  // deduced from bare braces. The words come out in this order whatever flags are set, so expected
  // strings have to follow it.
  for (const auto& [set, word] : {std::pair{v.removable, "removable"}, {v.read_only, "read-only"},
                                  {v.unmountable, "unmountable"}, {v.network, "network"},
                                  {v.case_sensitive, "case-sensitive"}}) {
    if (set) out += std::string("|") + word;
  }
  return out;
}

// Disc carries two flags at once and Share a different one, so a flag read from the wrong setting
// or volume would show. Plain has no settings and must come out as name and path alone.
TEST(VolumeTableTest, FixedVolumesTakeEachFlagFromItsSetting) {
  TempRoot root({{"system_volume_name", "Boot HD"},
                 {"volume.Share.network", "1"},
                 {"volume.Disc.read_only", "1"},
                 {"volume.Disc.unmountable", "1"},
                 {"volume.Boot HD.removable", "1"}});
  for (const char* name : {"Share", "Disc", "Plain"}) mkdir(root.Path(std::string("/Volumes/") + name).c_str(), 0755);
  std::vector<std::string> table;
  for (const auto& v : platform::ListVolumes()) table.push_back(Flags(v));
  EXPECT_EQ(table, (std::vector<std::string>{
                       "Boot HD|" + root.root() + "|removable",
                       "Disc|" + root.Path("/Volumes/Disc") + "|read-only|unmountable",
                       "Plain|" + root.Path("/Volumes/Plain"),
                       "Share|" + root.Path("/Volumes/Share") + "|network",
                   }));
}

// The settings claim network and unmountable for the very name the image is mounted under. Neither
// may show, because the record's entry replaces the one built from settings.
TEST(VolumeTableIntegration, AnAttachedImageHasOnlyTheRecordsFlags) {
  TempRoot root({{"system_volume_name", "Boot HD"}, {"volume.Product.network", "1"}, {"volume.Product.unmountable", "1"}});
  const std::string image = root.Path("/tmp/Product.dmg");
  ASSERT_TRUE(testing_support::DiskImageBuilder().File("readme.txt", "hi").Build(image));
  const std::string mounted = root.Path("/Volumes/Product");
  ASSERT_EQ(Tool({"attach", image, "-mountpoint", mounted}), 0);
  EXPECT_EQ(Flags(platform::VolumeForPath(mounted)), "Product|" + mounted + "|removable|read-only");
  platform::VolumeInfo onMachine;
  // Asks again with the machine's mounts taken into account; the table's entry for the image must
  // still win, with the same flags.
  ASSERT_TRUE(platform::VolumeOnMachine(mounted + "/readme.txt", &onMachine));
  EXPECT_EQ(Flags(onMachine), "Product|" + mounted + "|removable|read-only");
  ASSERT_EQ(Tool({"detach", mounted}), 0);
}

TEST(MountTableTest, LinesReadBackWithTheirEscapes) {
  // The lines differ in the optional fields before the lone "-": the first has none and the second
  // has two, so the parser has to search for the separator instead of counting. The blank line
  // yields no entry, hence three mounts.
  const std::string text =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "29 28 0:26 / /media/My\\040Disk\\011x ro,nosuid shared:5 master:1 - vfat /dev/sdb1 ro\n"
      "\n"
      "30 28 0:50 /export /mnt/back\\134slash rw - nfs4 server:/export rw,vers=4.2\n";
  std::vector<platform::MountEntry> mounts;
  ASSERT_TRUE(platform::ParseMountInfo(text, &mounts));
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mountPoint, "/");
  EXPECT_EQ(mounts[0].fsType, "ext4");
  EXPECT_EQ(mounts[0].major, 254u);
  // In the text \040 is octal for 32, a space, and \011 is 9, a tab.
  EXPECT_EQ(mounts[1].mountPoint, "/media/My Disk\tx");
  EXPECT_EQ(mounts[1].source, "/dev/sdb1");
  // The device field 0:26 is split at its colon into major 0 and minor 26.
  EXPECT_EQ(mounts[1].major, 0u);
  EXPECT_EQ(mounts[1].minor, 26u);
  EXPECT_EQ(mounts[2].mountPoint, "/mnt/back\\slash");
  EXPECT_EQ(mounts[2].fsType, "nfs4");
  EXPECT_EQ(mounts[2].source, "server:/export");

  const std::string good = "28 1 254:0 / / rw - ext4 /dev/vda rw";
  for (const std::string& bad : {
           std::string("28 1 254:0 / / rw ext4 /dev/vda rw"),     // no separator
           std::string("28 1 254:0 / / rw - ext4 /dev/vda"),      // no super options
           std::string("28 1 2540 / / rw - ext4 /dev/vda rw"),    // no device numbers
           std::string("x 1 254:0 / / rw - ext4 /dev/vda rw"),    // id not a number
           std::string("28 1 254:0 / relative rw - ext4 /dev/vda rw"),
           std::string("28 1 254:0 / /a\\04 rw - ext4 /dev/vda rw"),  // cut escape
           std::string("28 1 254:0 / /a\\089 rw - ext4 /dev/vda rw"),  // not octal
           std::string("28 1 254:0 / /a\\777 rw - ext4 /dev/vda rw"),  // above a byte
           std::string("28  1 254:0 / / rw - ext4 /dev/vda rw"),      // empty field
           std::string("28 1 254:0 / / rw -  /dev/vda rw"),            // no type
       }) {
    // Begins with one element to show that a refused text leaves the caller's list alone. The good
    // line before each bad one would otherwise show up as an added entry.
    std::vector<platform::MountEntry> out(1);
    EXPECT_FALSE(platform::ParseMountInfo(good + "\n" + bad + "\n", &out)) << bad;
    EXPECT_EQ(out.size(), 1u) << bad;
  }
  for (const char* type : {"afpfs", "smbfs", "nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"}) {
    EXPECT_TRUE(platform::IsNetworkFileSystem(type)) << type;
  }
  // The comparison is exact: upper-case NFS and plain fuse do not count, although nfs and
  // fuse.sshfs do.
  for (const char* type : {"ext4", "tmpfs", "overlay", "fuse", "NFS", "vfat"}) {
    EXPECT_FALSE(platform::IsNetworkFileSystem(type)) << type;
  }
}

// The machine's mounts as a test lists them: each path below the test's
// folder, outside the root, is a real folder on the real file system.
TEST(VolumeOnMachineTest, TheDeepestOfTableVolumesAndRealMountsHoldsAPath) {
  TempRoot root({{"system_volume_name", "Boot HD"}, {"volume.Data.network", "1"}});
  const std::string out = root.dir() + "/outside";
  for (const char* folder : {"/share/deep", "/stick/photos", "/ram", "/disk"}) {
    ASSERT_EQ(system(("mkdir -p '" + out + folder + "'").c_str()), 0);
  }
  mkdir(root.Path("/Volumes/Data").c_str(), 0755);
  ASSERT_EQ(system(("mkdir -p '" + root.Path("/Users/kiv/cache") + "'").c_str()), 0);
  // sysfs: the stick's partition 8:17 is on the removable disk sdb; 8:0 is fixed.
  const std::string sys = root.dir() + "/sys";
  WriteFile(sys + "/devices/sdb/removable", "1\n");
  ASSERT_EQ(system(("mkdir -p '" + sys + "/devices/sdb/sdb1' '" + sys + "/dev/block'").c_str()), 0);
  // The link makes 8:17/../removable lead to the 1 in the sdb folder, since 8:17 has no such file
  // of its own. For 8:0 the first file tried exists, and its 0 decides.
  symlink((sys + "/devices/sdb/sdb1").c_str(), (sys + "/dev/block/8:17").c_str());
  WriteFile(sys + "/dev/block/8:0/removable", "0\n");
  // The first line mounts "/", so any path that resolves has at least one holder. Entries with
  // major 0 have no block device and are fixed without a look into sysfs.
  WriteFile(root.dir() + "/mountinfo",
            "1 0 8:0 / / rw - ext4 /dev/sda rw\n"
            "2 1 0:40 / " + out + "/share rw - cifs //server/share rw\n"
            "3 1 8:17 / " + out + "/stick rw - vfat /dev/sdb1 rw\n"
            "4 1 0:41 / " + out + "/ram rw - tmpfs tmpfs rw\n"
            "5 1 0:42 / " + root.Path("/Users/kiv/cache") + " rw - tmpfs tmpfs rw\n"
            "6 1 0:43 / " + root.Path("/Volumes/Data") + " rw - tmpfs tmpfs rw\n"
            "7 1 8:0 / " + out + "/disk rw - ext4 /dev/sda rw\n");
  // Both settings must be in place before the first query, or it would read the live system.
  root.Set("proc_mountinfo", root.dir() + "/mountinfo");
  root.Set("sysfs_root", sys);

  // The expected strings are in the form Flags gives. The stick gets removable and unmountable
  // from one sysfs value, and the share is on the network by its type, cifs. The folder above the
  // mounts falls to "/", whose name is also "/". Data is both a table volume and a tmpfs mount;
  // its network flag can come only from the setting, which shows that the table won.
  struct Case {
    std::string path, volume;
  } cases[] = {
      {out + "/share/deep", "share|" + out + "/share|network"},
      {out + "/stick/photos", "stick|" + out + "/stick|removable|unmountable"},
      {out + "/ram", "ram|" + out + "/ram"},
      {out + "/disk", "disk|" + out + "/disk"},
      {out, "/|/"},
      // A real mount below the root counts; a table volume at a mount's place wins.
      {root.Path("/Users/kiv/cache"), "cache|" + root.Path("/Users/kiv/cache")},
      {root.Path("/Users/kiv"), "Boot HD|" + root.root()},
      {root.Path("/Volumes/Data"), "Data|" + root.Path("/Volumes/Data") + "|network"},
      // Resolved first: through a link the path lies where the link leads.
      {root.Path("/Users/kiv/to-share"), "share|" + out + "/share|network"},
  };
  // The link has to exist before the loop below, since VolumeOnMachine refuses a path that cannot
  // be resolved.
  symlink((out + "/share/deep").c_str(), root.Path("/Users/kiv/to-share").c_str());
  for (const Case& c : cases) {
    platform::VolumeInfo v;
    ASSERT_TRUE(platform::VolumeOnMachine(c.path, &v)) << c.path;
    EXPECT_EQ(Flags(v), c.volume) << c.path;
  }
  platform::VolumeInfo v;
  // Both calls fail before a volume is looked at: the first path cannot be resolved, and an empty
  // one is refused at once.
  EXPECT_FALSE(platform::VolumeOnMachine(out + "/missing", &v));
  EXPECT_FALSE(platform::VolumeOnMachine("", &v));

  // Without a readable mount list only the table speaks, for paths below the root.
  root.Set("proc_mountinfo", root.dir() + "/no-such-file");
  // The folder still exists, but it lies outside the root and its mount is no longer known.
  EXPECT_FALSE(platform::VolumeOnMachine(out + "/ram", &v));
  ASSERT_TRUE(platform::VolumeOnMachine(root.Path("/Users/kiv/cache"), &v));
  // Without its tmpfs line the cache folder is an ordinary folder on the boot volume.
  EXPECT_EQ(Flags(v), "Boot HD|" + root.root());
}

// Sets no mount list, so the machine's own is read. Which mount holds the test's folder differs
// between machines, so only its relation to that folder is checked.
TEST(VolumeOnMachineTest, TheRunningSystemsMountsHoldAFolderOutsideTheRoot) {
  TempRoot root;
  platform::VolumeInfo v;
  ASSERT_TRUE(platform::VolumeOnMachine(root.dir(), &v));
  // A find from position 0 that yields 0 means a prefix. The added slash keeps /tmp from matching
  // /tmpfoo, and "/" is used as it stands because "//" would not match.
  EXPECT_EQ(root.dir().rfind(v.path == "/" ? "/" : v.path + "/", 0), 0u) << v.path;
  // Holds only where the test's folder is on a local file system.
  EXPECT_FALSE(v.network);
  EXPECT_FALSE(v.case_sensitive);
  // A link to the process's own folder, which still lies below /proc once resolved.
  ASSERT_TRUE(platform::VolumeOnMachine("/proc/self", &v));
  EXPECT_EQ(v.path, "/proc");
}

// Starts with a round trip. The second record has "&" and "<" in its image path, which must
// survive being written as XML, and flags opposite to the first one's, so a constant flag would be
// noticed.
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

  // Puts its argument in as the value of the images key, so that a case states only the part it
  // varies.
  auto listing = [](const std::string& images) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>images</key>" + images + "</dict></plist>";
  };
  // A complete entity with mount point and device, so a case that uses it is judged by what
  // surrounds it.
  const std::string entity =
      "<key>system-entities</key><array><dict><key>mount-point</key><string>/V/X</string>"
      "<key>dev-entry</key><string>/dev/disk9</string></dict></array>";
  // Two kinds of fault are told apart. A wrong overall shape fails the whole parse, while one
  // incomplete image is passed over and the parse succeeds without it. Missing or wrongly typed
  // flags do not cost the record: it is kept with both flags false.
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
    // The stale record has both flags set: a parse that succeeds must replace it, and one that
    // fails must leave it as the single entry.
    std::vector<platform::AttachedImage> out = {{"stale", "stale", "stale", true, true}};
    EXPECT_EQ(platform::ParseAttachedImages(c.text, &out), c.parses) << c.what;
    if (c.parses) {
      ASSERT_EQ(out.size(), c.records) << c.what;
      // No case that parses supplies a valid flag, so a true here would come from a wrong default
      // or from the stale record.
      for (const auto& r : out) EXPECT_FALSE(r.removable || r.readOnly) << c.what;
    } else {
      EXPECT_EQ(out.size(), 1u) << c.what;
    }
  }
}

TEST(ImageToolStateTest, NothingRecordedIsAnEmptyList) {
  TempRoot root;
  // The stale entry shows that the list is really emptied and not just left as it was.
  std::vector<platform::AttachedImage> out = {{"stale", "", "", false, false}};
  EXPECT_TRUE(platform::ReadAttachedImages(&out));
  EXPECT_TRUE(out.empty());
  // A record file that does not read counts as nothing attached.
  testing_support::WriteFile(root.Path("/var/db/hdiutil/lock"), "");
  testing_support::WriteFile(root.Path("/var/db/hdiutil/images.plist"), "garbage");
  // Unlike ParseAttachedImages, which returns false for text that is no property list, the reader
  // reports success here with an empty list.
  EXPECT_TRUE(platform::ReadAttachedImages(&out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
