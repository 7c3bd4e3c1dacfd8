/*
 * Runs the file and folder helpers against real files, mostly beneath a per-test TempRoot, and
 * then looks at the disk itself for the outcome. A typical test builds a small tree, makes one or
 * more calls, and checks the return value, the result on disk (through StatOf, ReadFile or
 * std::filesystem) and sometimes the text caught by RecordingLogger. Out parameters are often
 * preloaded with a marker such as "stale", "kept" or 99, so the checks can tell a value that was
 * overwritten from one left alone. Steps within a test build on each other, so their order
 * matters. Symbolic links recur throughout, because deleting, writing and copying must act on the
 * link and not on what it points to.
 */
#include "util/file_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/recording_logger.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RecordingLogger;
using testing_support::TempRoot;
using testing_support::WriteFile;

// Outcome of one lstat call. When ok is false the other fields stay 0, and uid 0 is also root's
// id, so ok is what tells a missing path from one owned by root.
struct Stat {
  bool ok = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

Stat StatOf(const std::string& path) {
  struct stat st;
  Stat s;
  // lstat reports on a link itself where stat would report on its target. The mask drops the file
  // type bits, so that mode can be compared with plain values such as 0775, while the set-id and
  // sticky bits stay visible.
  if (lstat(path.c_str(), &st) == 0) s = {true, st.st_uid, st.st_gid, st.st_mode & 07777};
  return s;
}

// The mask can only be read by setting it, so a temporary 022 goes in and the old value is put
// straight back. The mask belongs to the whole process: a thread creating files between the two
// calls would get 022.
mode_t CurrentUmask() {
  mode_t m = umask(022);
  umask(m);
  return m;
}

// ---- Folders ----

TEST(CreateDirectoryTest, NewFoldersTakeTheNearestParentsOwnerAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  TempRoot root;
  std::string home = root.Path("/Users/someone");
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), 12345, 23456), 0);
  RecordingLogger log;
  // Three levels are missing and home is the nearest folder that exists, so its 12345:23456 must
  // reach all three, not just the first or the last.
  ASSERT_TRUE(FileUtils::CreateDirectory(home + "/a/b/c", true, &log));
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    Stat s = StatOf(home + sub);
    EXPECT_TRUE(s.ok) << sub;
    EXPECT_EQ(s.uid, 12345u) << sub;
    EXPECT_EQ(s.gid, 23456u) << sub;
    // The mode is exactly 0775 whatever the umask is. A plain mkdir under umask 022 could give no
    // more than 0755.
    EXPECT_EQ(s.mode, 0775u) << sub;
  }
  EXPECT_TRUE(log.Has(30, " shouldSetPermission is true, parent folder found  =  " + home + " "));
  EXPECT_TRUE(log.Has(30, "shouldSetPermission is true,owner =12345,group =23456"));

  // Folders that exist already are left as they are.
  ASSERT_EQ(chmod((home + "/a").c_str(), 0700), 0);
  // The permission flag is on, yet a call that finds the whole path present succeeds without
  // turning the 0700 of /a back into 0775.
  EXPECT_TRUE(FileUtils::CreateDirectory(home + "/a/b", true, nullptr));
  EXPECT_EQ(StatOf(home + "/a").mode, 0700u);
}

// Two links lead to the same folder and differ only in who owns the link. That owner decides
// whether root goes through it.
TEST(CreateDirectoryTest, LinksOnTheWayAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the link rule is root's";
  TempRoot root;
  std::string target = root.Path("/tmp/real");
  fs::create_directories(target);
  ASSERT_EQ(chown(target.c_str(), 12345, 12345), 0);
  std::string rootLink = root.Path("/tmp/root-link");
  std::string userLink = root.Path("/tmp/user-link");
  fs::create_directory_symlink(target, rootLink);
  fs::create_directory_symlink(target, userLink);
  // lchown changes the link itself. chown would follow it to the target and leave the link owned
  // by root, and the refusal below would then not be exercised.
  ASSERT_EQ(lchown(userLink.c_str(), 12345, 12345), 0);

  // Root's own link is followed; being a link, it gives no owner, but the mode holds.
  ASSERT_TRUE(FileUtils::CreateDirectory(rootLink + "/x/y", true, nullptr));
  // The target belongs to 12345, so uid 0 shows that no owner was taken from behind the link.
  EXPECT_EQ(StatOf(target + "/x").uid, 0u);
  EXPECT_EQ(StatOf(target + "/x/y").mode, 0775u);

  // A user's link is not followed.
  RecordingLogger log;
  EXPECT_FALSE(FileUtils::CreateDirectory(userLink + "/z", true, &log));
  // Looked up through the real folder, since that is where z would appear if the link had been
  // followed.
  EXPECT_FALSE(StatOf(target + "/z").ok);
  EXPECT_TRUE(log.Has(50, "Failed to create directory at path ex " + userLink + "/z "));
  // The refusal does not depend on the permission flag: with false the user's link is still not
  // followed.
  EXPECT_FALSE(FileUtils::CreateDirectory(userLink + "/z", false, nullptr));
  EXPECT_FALSE(StatOf(target + "/z").ok);
}

TEST(CreateDirectoryTest, PlainCreationAndFailures) {
  TempRoot root;
  std::string base = root.Path("/tmp");
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(base + "/p/q", nullptr, false));
  // Without the permission flag the umask applies as usual: 022 gives 0755, 077 gives 0700.
  EXPECT_EQ(StatOf(base + "/p/q").mode, 0777u & ~CurrentUmask());
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPath(base + "/p/q", nullptr, false));

  WriteFile(base + "/file", "x");
  RecordingLogger log;
  // Three kinds of failure follow: a regular file in the middle of the path, a regular file at its
  // end, and an empty path. Something that already exists counts as success only when it is a
  // folder, as the repeated call above shows.
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPath(base + "/file/sub", &log, true));
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPath(base + "/file", &log, false));
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPath("", &log, false));
  EXPECT_TRUE(log.Has(50, "Failed to create directory at path ex " + base + "/file/sub "));
}

// The path loses its last part until something exists: for /a/b/c under base, first c, then b,
// then a go, which leaves base. The result may be a file, as with /f/g, where the walk stops at
// /f. A relative path with no existing part ends at ".", and an empty path gives an empty result.
TEST(NearestExistingPathTest, WalksUpToWhatExists) {
  TempRoot root;
  std::string base = root.Path("/tmp");
  WriteFile(base + "/f", "x");
  struct Case {
    std::string path, expected;
  } cases[] = {{base + "/a/b/c", base},
               {base, base},
               {base + "/f", base + "/f"},
               {base + "/f/g", base + "/f"},
               {"", ""},
               {"relative-missing/x", "."}};
  for (const auto& c : cases) {
    // The marker shows that the output is replaced in every case, even when the answer is an empty
    // string.
    std::string out = "stale";
    FileUtils::GetNearestExistingPath(c.path, out);
    EXPECT_EQ(out, c.expected) << c.path;
  }
}

TEST(DeleteDirectoryTest, RecursionAndLinks) {
  TempRoot root;
  std::string base = root.Path("/tmp");
  std::string outside = root.Path("/outside");
  WriteFile(outside + "/keep.txt", "keep");

  fs::create_directories(base + "/full");
  WriteFile(base + "/full/one", "1");
  // Without recursion a folder with content is refused and its content stays. The empty folder
  // further down goes with the same flag.
  EXPECT_FALSE(FileUtils::DeleteDirectory(base + "/full", false, nullptr, false));
  EXPECT_TRUE(fs::exists(base + "/full/one"));

  fs::create_directories(base + "/empty");
  RecordingLogger log;
  EXPECT_TRUE(FileUtils::DeleteDirectory(base + "/empty", false, &log, true));
  EXPECT_FALSE(fs::exists(base + "/empty"));
  EXPECT_TRUE(log.Has(30, "Successfully deleted directory from path: " + base +
                              "/empty. Recursive: 0"));

  WriteFile(base + "/plain", "p");
  // A plain file is accepted too, although the call is named for directories.
  EXPECT_TRUE(FileUtils::DeleteDirectory(base + "/plain", false, nullptr, false));
  EXPECT_FALSE(fs::exists(base + "/plain"));

  fs::create_directories(base + "/tree/deep/er");
  WriteFile(base + "/tree/deep/er/f", "f");
  // The link sits deep in the tree, so the recursion meets it on its way. It must unlink it rather
  // than descend, or keep.txt outside the tree would be lost.
  fs::create_directory_symlink(outside, base + "/tree/deep/link");
  EXPECT_TRUE(FileUtils::DeleteDirectory(base + "/tree", true, nullptr, false));
  EXPECT_FALSE(fs::exists(base + "/tree"));
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");

  // A missing path is a failure here, even with recursion on. removeFile treats the same situation
  // as success.
  EXPECT_FALSE(FileUtils::DeleteDirectory(base + "/missing", true, &log, false));
  EXPECT_TRUE(log.Has(40, "Failed to remove file. Error: No such file or directory"));
  EXPECT_FALSE(FileUtils::DeleteDirectory("", true, nullptr, false));
}

TEST(RemoveFileTest, TreesGoWithoutFollowingLinks) {
  TempRoot root;
  std::string base = root.Path("/tmp");
  std::string outside = root.Path("/outside");
  WriteFile(outside + "/keep.txt", "keep");
  fs::create_directories(base + "/t/u");
  fs::create_directory_symlink(outside, base + "/t/u/l");
  // Both kinds of link are in the tree, one to a folder and one to a file, and keep.txt has to
  // survive both.
  fs::create_symlink(outside + "/keep.txt", base + "/t/file-link");
  int code = 0;
  EXPECT_TRUE(removeFile(base + "/t", code));
  EXPECT_FALSE(fs::exists(base + "/t"));
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");

  // A link given itself is removed, not what it points to.
  fs::create_directory_symlink(outside, base + "/direct");
  EXPECT_TRUE(removeFile(base + "/direct", code));
  // is_symlink looks at the name itself. exists would follow the link and answer for the folder
  // behind it.
  EXPECT_FALSE(fs::is_symlink(base + "/direct"));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));

  // The earlier calls received the same variable, so it is reset first. A path that is already
  // gone counts as removed and leaves the code at 0, while an empty path fails and sets -80.
  code = 0;
  EXPECT_TRUE(removeFile(base + "/missing", code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(removeFile("", code));
  EXPECT_EQ(code, -80);
}

TEST(FilesWithExtensionTest, SuffixRules) {
  TempRoot root;
  std::string dir = root.Path("/tmp/list");
  WriteFile(dir + "/a.plist", "");
  WriteFile(dir + "/b.PLIST", "");
  WriteFile(dir + "/.plist", "");
  WriteFile(dir + "/c.txt", "");
  // Makes d.plist a folder whose name matches. The flat listing leaves it out, while the recursive
  // one reports the folder itself and also the file inside it.
  WriteFile(dir + "/d.plist/inner.plist", "");
  WriteFile(dir + "/sub/e.plist", "");
  struct Case {
    std::string extension;
    bool recursive;
    std::vector<std::string> expected;
  } cases[] = {
      {"plist", false, {dir + "/a.plist"}},
      {".plist", false, {dir + "/a.plist"}},
      {"plist", true,
       {dir + "/a.plist", dir + "/d.plist", dir + "/d.plist/inner.plist", dir + "/sub/e.plist"}},
      {"zip", true, {}},
  };
  for (const auto& c : cases) {
    // The entry placed here beforehand must still be first afterwards: results are appended and
    // the list is not cleared.
    std::vector<std::string> list = {"kept"};
    EXPECT_TRUE(FileUtils::GetFilesWithExtension(dir, c.extension, list, c.recursive));
    // Has to be an ASSERT, because front() and begin() + 1 are undefined on an empty vector.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), "kept");
    std::vector<std::string> got(list.begin() + 1, list.end());
    // Directory order is unspecified, so the results are sorted. The expected lists in the table
    // must therefore be written in sorted order too.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected) << c.extension << " " << c.recursive;
  }
  std::vector<std::string> none;
  // A missing folder is not an error: the call returns true and adds nothing.
  EXPECT_TRUE(FileUtils::GetFilesWithExtension(dir + "/missing", "plist", none, true));
  EXPECT_TRUE(none.empty());
}

// Everything from the last dot on is replaced, and slashes are not considered: in /a.d/b the last
// dot belongs to the folder, so d/b goes with it and /a.xml remains. With no dot at all the
// extension is appended. It is passed with its own dot, and only the last part of .tar.gz changes.
TEST(ReplaceExtensionTest, LastDotAnywhereCounts) {
  struct Case {
    std::string path, extension, expected;
  } cases[] = {{"/a/b.zip", ".xml", "/a/b.xml"},
               {"/a/b", ".xml", "/a/b.xml"},
               {"/a.d/b", ".xml", "/a.xml"},
               {"/a/b.tar.gz", ".zip", "/a/b.tar.zip"},
               {"", ".x", ".x"}};
  for (const auto& c : cases) {
    std::string out = "stale";
    FileUtils::ReplaceExtension(out, c.path, c.extension);
    EXPECT_EQ(out, c.expected) << c.path;
  }
}

// ---- Reading and writing ----

TEST(ReadFileContentTest, Encodings) {
  TempRoot root;
  std::string path = root.Path("/tmp/text");
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes in the UTF-16 samples, where a plain literal would end at
  // the first one. In the pair case the little-endian units are D83D and DE00, which combine to
  // U+1F600, four bytes in UTF-8. The sample without a mark is taken as UTF-8 and fails, since
  // 0xFC cannot occur there.
  struct Case {
    std::string name, bytes;
    bool ok;
    std::string text;
  } cases[] = {
      {"utf8", "gr\xC3\xBC\xC3\x9F", true, "gr\xC3\xBC\xC3\x9F"},
      {"utf8 mark", "\xEF\xBB\xBFhi", true, "hi"},
      {"empty", "", true, ""},
      {"utf16le mark", "\xFF\xFEh\0\xFC\0"s, true, "h\xC3\xBC"},
      {"utf16be mark", "\xFE\xFF\0h\0\xFC"s, true, "h\xC3\xBC"},
      {"utf16 pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, true, "\xF0\x9F\x98\x80"},
      {"utf16 lone surrogate", "\xFF\xFE\x3D\xD8h\0"s, false, ""},
      {"utf16 odd length", "\xFF\xFEh\0i"s, false, ""},
      {"utf16 without mark", "h\0\xFC\0"s, false, ""},
      {"latin1", "gr\xFC\xDF", false, ""},
      {"overlong", "\xC0\xAF", false, ""},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.bytes);
    // A failed read must leave this text alone, while a successful read of an empty file must
    // clear it.
    std::string out = "kept";
    EXPECT_EQ(FileUtils::ReadFileContent(path, out), c.ok) << c.name;
    EXPECT_EQ(out, c.ok ? c.text : "kept") << c.name;
  }
  std::string out = "kept";
  EXPECT_FALSE(FileUtils::ReadFileContent(root.Path("/tmp/missing"), out));
  // Reading a folder fails in the same way as reading a missing file, and the output is again
  // untouched.
  EXPECT_FALSE(FileUtils::ReadFileContent(root.Path("/tmp"), out));
  EXPECT_EQ(out, "kept");
}

TEST(CreateFileWithContentTest, AtomicReplaceNeverFollowsTheTarget) {
  TempRoot root;
  std::string dir = root.Path("/tmp/w");
  fs::create_directories(dir);
  // The explicit length carries the zero byte into the string. Together with 0xFF, which is not
  // valid UTF-8, it shows that content is written as raw bytes.
  std::string binary("a\0b\xFF", 4);
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(dir + "/f", binary));
  EXPECT_EQ(ReadFile(dir + "/f"), binary);
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(dir + "/f", "second"));
  EXPECT_EQ(ReadFile(dir + "/f"), "second");
  // A new file gets the usual default, 0644 under umask 022. Temporary files from mkstemp start at
  // 0600, so a write that goes through one has to adjust the mode.
  EXPECT_EQ(StatOf(dir + "/f").mode, 0666u & ~CurrentUmask());

  std::string victim = root.Path("/victim.txt");
  WriteFile(victim, "untouched");
  fs::create_symlink(victim, dir + "/planted");
  // The link is replaced by a regular file of the same name. Writing through it would have changed
  // victim.txt instead.
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(dir + "/planted", "new"));
  EXPECT_FALSE(fs::is_symlink(dir + "/planted"));
  EXPECT_EQ(ReadFile(dir + "/planted"), "new");
  EXPECT_EQ(ReadFile(victim), "untouched");

  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath("", "x"));
  // The parent folder is not created here, in contrast to CopyFile, which makes it.
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(dir + "/missing/f", "x"));
  fs::create_directories(dir + "/folder");
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(dir + "/folder", "x"));
  // No temporary file is left behind.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  // The three are f, planted and folder. The iterator skips only "." and "..", so a leftover with
  // a hidden name would be counted as well, including one from the failed write onto folder.
  EXPECT_EQ(entries, 3u);
}

TEST(FileSizeTest, SizesAndMissingFiles) {
  TempRoot root;
  std::string path = root.Path("/tmp/sized");
  WriteFile(path, std::string(1234, 'x'));
  uint64_t size = 99;
  EXPECT_TRUE(FileUtils::GetFileSize(path, size));
  EXPECT_EQ(size, 1234u);
  size = 99;
  EXPECT_FALSE(FileUtils::GetFileSize(path + ".missing", size));
  // A failure sets the size to 0 and does not keep the old value, unlike ReadFileContent with its
  // output.
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(FileUtils::DeleteFile(path));
  EXPECT_FALSE(fs::exists(path));
  // The file is already gone by now, and deleting it again still succeeds.
  EXPECT_TRUE(FileUtils::DeleteFile(path));
}

TEST(CopyFileTest, OverwriteRules) {
  TempRoot root;
  std::string dir = root.Path("/tmp/c");
  WriteFile(dir + "/src", "source");
  // 0751 is not a mode that creation under a common umask would give, so finding it on the copy
  // shows that it came from the source.
  chmod((dir + "/src").c_str(), 0751);
  WriteFile(dir + "/dst", "old");

  RecordingLogger log;
  // With overwrite off an existing target makes the copy fail, and its content stays.
  EXPECT_FALSE(FileUtils::CopyFile(dir + "/src", dir + "/dst", false, &log));
  EXPECT_EQ(ReadFile(dir + "/dst"), "old");
  EXPECT_TRUE(log.Has(50, "Error Failed to copy src file '" + dir + "/src' to dst file '" + dir +
                              "/dst'."));

  EXPECT_TRUE(FileUtils::CopyFile(dir + "/src", dir + "/dst", true, nullptr));
  EXPECT_EQ(ReadFile(dir + "/dst"), "source");
  EXPECT_EQ(StatOf(dir + "/dst").mode, 0751u);

  // A missing parent folder is made.
  EXPECT_TRUE(FileUtils::CopyFile(dir + "/src", dir + "/new/deeper/copy", false, nullptr));
  EXPECT_EQ(ReadFile(dir + "/new/deeper/copy"), "source");

  // A folder source never removes the target; the copy fails when it exists.
  WriteFile(dir + "/tree/a.txt", "a");
  // The link text is relative. The copy must hold a link with that same text, neither the content
  // of a.txt nor a path leading back to the source tree.
  fs::create_symlink("a.txt", dir + "/tree/link");
  fs::create_directories(dir + "/existing");
  // Overwrite is on and the copy still fails: the flag does not make a folder replace an existing
  // target. The same source copies well to tree-copy, which does not exist yet.
  EXPECT_FALSE(FileUtils::CopyFile(dir + "/tree", dir + "/existing", true, nullptr));
  EXPECT_TRUE(fs::is_directory(dir + "/existing"));
  EXPECT_TRUE(FileUtils::CopyFile(dir + "/tree", dir + "/tree-copy", true, nullptr));
  EXPECT_EQ(ReadFile(dir + "/tree-copy/a.txt"), "a");
  EXPECT_TRUE(fs::is_symlink(dir + "/tree-copy/link"));
  EXPECT_EQ(fs::read_symlink(dir + "/tree-copy/link"), "a.txt");

  // A target that cannot be removed.
  WriteFile(dir + "/busy/x", "x");
  // The source is a file this time, so overwrite tries to delete the target first. That fails
  // because busy is a folder with content.
  EXPECT_FALSE(FileUtils::CopyFile(dir + "/src", dir + "/busy", true, &log));
  EXPECT_TRUE(log.Has(50, "Unable to delete destination file '" + dir + "/busy'."));
}

TEST(RenameDirectoryTest, RenamesOrLogs) {
  TempRoot root;
  std::string dir = root.Path("/tmp");
  fs::create_directories(dir + "/from");
  EXPECT_TRUE(FileUtils::RenameDirectory(dir + "/from", dir + "/to", nullptr));
  EXPECT_TRUE(fs::is_directory(dir + "/to"));
  RecordingLogger log;
  // The first rename moved the folder away, so its old name no longer exists. This gives error 2
  // with its system text in the message.
  EXPECT_FALSE(FileUtils::RenameDirectory(dir + "/from", dir + "/to2", &log));
  EXPECT_TRUE(log.Has(50, "Failed to rename Error code (2:No such file or directory) the directory "
                          "from " + dir + "/from to " + dir + "/to2."));
}

TEST(SmallHelpersTest, ExistsAndGuids) {
  EXPECT_FALSE(fileExists(nullptr));
  EXPECT_TRUE(fileExists("/"));
  EXPECT_FALSE(fileExists("/nonexistent/path"));
  std::string a, b;
  EXPECT_TRUE(createUUIDString(a));
  EXPECT_TRUE(createUUIDString(b));
  // 32 hex digits and 4 hyphens, in groups of 8-4-4-4-12, which puts the hyphens at 8, 13, 18 and
  // 23. Letters must be upper case.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(isdigit(a[i]) || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
  }
}

}  // namespace
