#include "platform/safe_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "testing/temp_root.h"

namespace {

using testing_support::TempRoot;
using testing_support::WriteFile;

// The user the planted files and folders belong to; it need not exist.
constexpr uid_t kUser = 4321;

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(OpenOwnedFileNoFollowTest, AcceptsOnlyChainsOfAcceptedOwnersNobodyElseCanWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant other owners";
  // Each case gets <root>/Library/a/b/tool (root's, 0755 folders, 0755 file)
  // and <root>/tmp/x/tool (x root's, 0700), changes something, and opens one.
  struct Case {
    const char* what;
    std::function<void(const TempRoot&)> plant;
    std::string path;  // below the root, unless it starts with "!" (as is)
    std::vector<uid_t> owners;
    int error;  // 0: opened
  } cases[] = {
      {"a chain root owns", nullptr, "/Library/a/b/tool", {0}, 0},
      {"a group-writable folder in the chain",
       [](const TempRoot& r) { chmod(r.Path("/Library/a").c_str(), 0775); }, "/Library/a/b/tool", {0},
       EPERM},
      {"an other-writable folder that is not sticky",
       [](const TempRoot& r) { chmod(r.Path("/Library/a/b").c_str(), 0757); }, "/Library/a/b/tool",
       {0}, EPERM},
      {"the root folder itself group-writable",
       [](const TempRoot& r) { chmod(r.root().c_str(), 0775); }, "/Library/a/b/tool", {0}, EPERM},
      {"a group-writable file",
       [](const TempRoot& r) { chmod(r.Path("/Library/a/b/tool").c_str(), 0775); },
       "/Library/a/b/tool", {0}, EPERM},
      {"a user-owned file for a root-only caller",
       [](const TempRoot& r) { (void)chown(r.Path("/Library/a/b/tool").c_str(), kUser, kUser); },
       "/Library/a/b/tool", {0}, EPERM},
      {"a user-owned file when the user is accepted",
       [](const TempRoot& r) { (void)chown(r.Path("/Library/a/b/tool").c_str(), kUser, kUser); },
       "/Library/a/b/tool", {0, kUser}, 0},
      {"a user-owned folder for a root-only caller",
       [](const TempRoot& r) { (void)chown(r.Path("/Library/a").c_str(), kUser, kUser); },
       "/Library/a/b/tool", {0}, EPERM},
      {"a link at the file, even root's",
       [](const TempRoot& r) {
         unlink(r.Path("/Library/a/b/tool").c_str());
         (void)symlink(r.Path("/tmp/x/tool").c_str(), r.Path("/Library/a/b/tool").c_str());
       },
       "/Library/a/b/tool", {0}, ELOOP},
      {"a link in the chain, even root's",
       [](const TempRoot& r) {
         testing_support::RemoveTree(r.Path("/Library/a/b"));
         (void)symlink(r.Path("/tmp/x").c_str(), r.Path("/Library/a/b").c_str());
       },
       "/Library/a/b/tool", {0}, ELOOP},
      {"a file in the sticky /tmp under a folder of an accepted owner", nullptr, "/tmp/x/tool", {0},
       0},
      {"a file in the sticky /tmp under a user's folder, root only",
       [](const TempRoot& r) { (void)chown(r.Path("/tmp/x").c_str(), kUser, kUser); }, "/tmp/x/tool",
       {0}, EPERM},
      {"a file in the sticky /tmp under a user's folder, the user accepted",
       [](const TempRoot& r) { (void)chown(r.Path("/tmp/x").c_str(), kUser, kUser); }, "/tmp/x/tool",
       {0, kUser}, 0},
      {"a root file directly in the sticky /tmp",
       [](const TempRoot& r) { WriteFile(r.Path("/tmp/tool"), "tool"); }, "/tmp/tool", {0}, 0},
      {"a user's file directly in the sticky /tmp, root only",
       [](const TempRoot& r) {
         WriteFile(r.Path("/tmp/tool"), "tool");
         (void)chown(r.Path("/tmp/tool").c_str(), kUser, kUser);
       },
       "/tmp/tool", {0}, EPERM},
      {"a FIFO at the place (the open does not hang)",
       [](const TempRoot& r) {
         unlink(r.Path("/Library/a/b/tool").c_str());
         mkfifo(r.Path("/Library/a/b/tool").c_str(), 0644);
       },
       "/Library/a/b/tool", {0}, EINVAL},
      {"a folder at the place", nullptr, "/Library/a/b", {0}, EINVAL},
      {"nothing at the place", nullptr, "/Library/a/b/none", {0}, ENOENT},
      {"a file where a folder should be", nullptr, "/Library/a/b/tool/more", {0}, ENOTDIR},
      {"a path that climbs", nullptr, "/Library/a/b/../b/tool", {0}, EINVAL},
      {"a relative path", nullptr, "!Library/a/b/tool", {0}, EINVAL},
      {"no accepted owner at all", nullptr, "/Library/a/b/tool", {}, EPERM},
  };
  for (const Case& c : cases) {
    TempRoot root;
    chmod(root.root().c_str(), 0755);
    WriteFile(root.Path("/Library/a/b/tool"), "tool");
    chmod(root.Path("/Library").c_str(), 0755);
    chmod(root.Path("/Library/a").c_str(), 0755);
    chmod(root.Path("/Library/a/b").c_str(), 0755);
    chmod(root.Path("/Library/a/b/tool").c_str(), 0755);
    WriteFile(root.Path("/tmp/x/tool"), "tool");
    chmod(root.Path("/tmp/x").c_str(), 0700);
    chmod(root.Path("/tmp/x/tool").c_str(), 0644);
    if (c.plant) c.plant(root);
    std::string path = c.path[0] == '!' ? c.path.substr(1) : root.Path(c.path);
    errno = 0;
    int fd = platform::OpenOwnedFileNoFollow(path, c.owners);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << c.what << ": " << strerror(errno);
      EXPECT_EQ(ReadAll(fd), "tool") << c.what;
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.what;
      EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK) << c.what;
      close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.what;
      EXPECT_EQ(errno, c.error) << c.what << ": " << strerror(errno);
      if (fd >= 0) close(fd);
    }
  }
}

TEST(OpenOwnedFileNoFollowTest, OutsideTheRootTheChainIsCheckedFromTheTop) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the chain";
  TempRoot root;
  // Beside the root, not below it: the temporary folder's own chain counts.
  std::string folder = root.dir() + "/beside";
  WriteFile(folder + "/tool", "tool");
  chmod(folder.c_str(), 0755);
  chmod((folder + "/tool").c_str(), 0644);
  int fd = platform::OpenOwnedFileNoFollow(folder + "/tool", {0});
  ASSERT_GE(fd, 0) << strerror(errno);
  close(fd);
  chmod(root.dir().c_str(), 0775);
  errno = 0;
  EXPECT_EQ(platform::OpenOwnedFileNoFollow(folder + "/tool", {0}), -1);
  EXPECT_EQ(errno, EPERM);
  // Below the root the folders above it are not looked at.
  WriteFile(root.Path("/Library/tool"), "tool");
  chmod(root.Path("/Library").c_str(), 0755);
  chmod(root.Path("/Library/tool").c_str(), 0644);
  chmod(root.root().c_str(), 0755);
  fd = platform::OpenOwnedFileNoFollow(root.Path("/Library/tool"), {0});
  EXPECT_GE(fd, 0) << strerror(errno);
  if (fd >= 0) close(fd);
}

}  // namespace
