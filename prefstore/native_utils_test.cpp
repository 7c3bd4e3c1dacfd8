/*
 * Runs the folder, file and mount point helpers against a temporary root and compares their
 * results with what stat and the kernel's mount table report. Each test gets a fresh root from the
 * fixture, so files made in one are not seen by the next. Out strings start with a marker or the
 * input itself, which shows that a failing call leaves them alone. The ownership checks adapt to
 * whether the tests run as root.
 */
#include "prefstore/native_utils.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/temp_root.h"

namespace {

using namespace lun;

// The mount point as the kernel's table gives it: the longest mount point
// that is a prefix of the path.
std::string MountOf(const std::string& path) {
  char resolved[PATH_MAX];
  EXPECT_NE(realpath(path.c_str(), resolved), nullptr);
  std::string p = resolved, best = "/";
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The fifth field of a mountinfo line is the mount point; the four before it are read only to
    // get past them.
    std::istringstream f(line);
    std::string id, parent, dev, rootField, mount;
    f >> id >> parent >> dev >> rootField >> mount;
    // The added slash keeps /mnt/a from matching /mnt/ab. The root needs no match here, as best
    // already starts as "/".
    if ((p == mount || p.compare(0, mount.size() + 1, mount + "/") == 0) &&
        mount.size() > best.size()) {
      best = mount;
    }
  }
  return best;
}

class NativeUtilsTest : public ::testing::Test {
 protected:
  testing_support::TempRoot root;
};

TEST_F(NativeUtilsTest, VolumePath) {
  std::string dir = root.dir();
  struct Case {
    std::string path;
    bool ok;
    std::string mount;
  } cases[] = {
      {"", false, ""},
      {"relative/path", false, ""},
      {"/", true, "/"},
      {dir, true, MountOf(dir)},
      {dir + "/not/there/yet", true, MountOf(dir)},
      {"/proc/self", true, "/proc"},
      // The emulated machine's volumes are folders on the device.
      {root.root(), true, root.root()},
      {root.Path("/Applications/New Folder"), true, root.root()},
      {root.Path("/Volumes/Stick"), true, root.Path("/Volumes/Stick")},
      {root.Path("/Volumes/Stick/Apps/x"), true, root.Path("/Volumes/Stick")},
      {root.Path("/Volumes/Stick2"), true, root.root()},
  };
  // Only Stick and its Apps folder are made. The x below Apps and Stick2 stay missing, so their
  // lookups have to climb to an existing ancestor. Stick2 also shows that sharing the start of a
  // name with Stick does not put a path on that volume.
  mkdir(root.Path("/Volumes/Stick").c_str(), 0755);
  mkdir(root.Path("/Volumes/Stick/Apps").c_str(), 0755);
  for (const auto& c : cases) {
    std::string mount = "untouched";
    EXPECT_EQ(util_getVolumePath(&c.path, &mount), c.ok) << c.path;
    EXPECT_EQ(mount, c.ok ? c.mount : "untouched") << c.path;
  }
}

TEST_F(NativeUtilsTest, FilesAndFolders) {
  std::string folder = root.dir() + "/f";
  std::string file = root.dir() + "/file";
  std::string missing = root.dir() + "/missing";
  mkdir(folder.c_str(), 0755);
  testing_support::WriteFile(file, "x");
  EXPECT_FALSE(utilFileExistsAtPath(&folder));
  EXPECT_TRUE(utilFileExistsAtPath(&file));
  EXPECT_FALSE(utilFileExistsAtPath(&missing));

  // Deleting reports success for a folder and for a missing file, so the stat below has to prove
  // that the folder is still there.
  EXPECT_TRUE(utilDeleteFileIfExitsAtPath(&folder));
  EXPECT_TRUE(utilDeleteFileIfExitsAtPath(&missing));
  struct stat st;
  EXPECT_EQ(stat(folder.c_str(), &st), 0) << "a folder is not removed";
  EXPECT_TRUE(utilDeleteFileIfExitsAtPath(&file));
  EXPECT_NE(stat(file.c_str(), &st), 0);

  std::string empty;
  EXPECT_EQ(setFileAttributesToDefault(&empty), -1);
  EXPECT_EQ(setFileAttributesToDefault(&missing), 0);
  testing_support::WriteFile(file, "x");
  // The mode is set by chmod because the umask could already have narrowed it when the file was
  // written, and the test needs a wide mode to start from.
  chmod(file.c_str(), 0666);
  EXPECT_EQ(setFileAttributesToDefault(&file), 0);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NativeUtilsTest, ParentFolder) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {{"/a/b/c", true, "/a/b"}, {"/a/b/", true, "/a"}, {"/a", true, "/"},
               {"/", false, "/"},        {"", false, ""},       {"name", false, "name"}};
  // The same string goes in and comes out, so for the three failing inputs the expected output is
  // the input unchanged.
  for (const auto& c : cases) {
    std::string p = c.in;
    EXPECT_EQ(utilGetParentFolder(&p), c.ok) << c.in;
    EXPECT_EQ(p, c.out) << c.in;
  }
}

TEST_F(NativeUtilsTest, CreateDirectoryWithOwnerAlsoFixesAnExistingFolder) {
  std::string path = root.dir() + "/x/y/z";
  EXPECT_TRUE(utilCreateDirectoryPath(&path));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(utilCreateDirectoryWithOwner(nullptr, 0, 0, 0700));

  // Root takes an id other than its own, to show that the ownership really moves. Any other user
  // keeps its own ids, which it may set without privilege.
  uid_t uid = geteuid() == 0 ? 65534 : geteuid();
  gid_t gid = geteuid() == 0 ? 65534 : getegid();
  // The folder exists with mode 0700 by now, so reading back 0750 proves that an existing folder
  // is changed too.
  ASSERT_TRUE(utilCreateDirectoryWithOwner(path.c_str(), uid, gid, 0750));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(st.st_uid, uid);
}

TEST_F(NativeUtilsTest, PlantedLinkInPlaceOfAFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link of another user";
  std::string target = root.dir() + "/target";
  mkdir(target.c_str(), 0755);
  std::string link = root.dir() + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  std::string inside = link + "/made";
  EXPECT_FALSE(utilCreateDirectoryPath(&inside));
  struct stat st;
  // The refusal alone would not show where a folder was made; this looks behind the link for one.
  EXPECT_NE(stat((target + "/made").c_str(), &st), 0);
}

}  // namespace
