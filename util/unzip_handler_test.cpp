/*
 * Builds small archives with ZipBuilder inside a temporary root, runs UnzipHandler on them, and
 * compares the resulting tree, modes, link targets, extended attributes, log lines and progress
 * events with the expected ones. Tests that go through the fixture's Extract also get a listing of
 * the whole root before and after, so a path that appears outside the destination fails them. The
 * helpers look at paths without following links, so a link shows up as a link and not as what it
 * points to. The log and the recorded events pile up over all extractions of one test, so a count
 * covers the whole test unless the test clears them first.
 */
#include "util/unzip_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/signed_file.h"
#include "testing/code_sign_chain.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"
#include "testing/zip_builder.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::MakeAppleDouble;
using testing_support::ReadFile;
using testing_support::TempRoot;
using testing_support::WriteFile;
using testing_support::ZipBuilder;

// How many lines of a level hold the text.
size_t Count(const testing_support::RecordingLogger& log, int level, const std::string& part) {
  size_t n = 0;
  // The comparison gives 0 or 1, so a line that holds the text twice still counts once.
  for (const auto& l : log.lines) n += l.level == level && l.message.find(part) != std::string::npos;
  return n;
}

// Owns copies of a ProgressInfo's texts, which are valid only during the callback, so that events
// can be compared after the extraction has ended.
struct Event {
  int32_t type;
  int32_t bytes;
  std::string entryName;
  std::string path;
  bool isDirectory;
  bool operator==(const Event&) const = default;
};

// Lets the test library print readable events when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.type << ", " << e.bytes << ", " << e.entryName << ", " << e.path << ", "
            << e.isDirectory << "}";
}

// Returns the full mode, type bits included, or 0 if lstat fails. An existing path has nonzero
// type bits, so 0 can stand for "not there".
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// True for a dangling link too, since the link itself is examined. Tests that expect a link to be
// left out depend on this.
bool Exists(const std::string& path) { return ModeOf(path) != 0; }

// readlink writes no terminator, so the string is built from the returned length. A missing path
// and a path that is not a link both give an empty string.
std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::string Attribute(const std::string& path, const std::string& name) {
  char buf[65536];
  ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// Every path below `dir`, relative to it, without following links.
void ListTree(const std::string& dir, const std::string& prefix, std::set<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  // A folder that does not exist lists as empty, so Tree can be called on a destination that was
  // never made.
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out->insert(prefix + name);
    // ModeOf does not follow links, so a link to a folder is listed but not entered. Otherwise a
    // link such as a/self, which points to ".", would send the recursion round in circles.
    if (S_ISDIR(ModeOf(dir + "/" + name))) ListTree(dir + "/" + name, prefix + name + "/", out);
  }
  closedir(d);
}

std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  ListTree(dir, "", &out);
  return out;
}

class UnzipHandlerTest : public testing::Test {
 protected:
  // The short retry delay keeps tests that run into the retry loops quick. Only the work folder is
  // made here; the destination is left for the handler to create.
  UnzipHandlerTest() : root_({{"unzip.retry_delay_ms", "1"}}) {
    work_ = root_.dir() + "/work";
    mkdir(work_.c_str(), 0755);
    archive_ = work_ + "/pkg.zip";
    dest_ = work_ + "/out";
    handler_.SetLogger(&log_);
  }

  // Extracts and checks that nothing appeared outside the destination but
  // the archive itself, and no temporary file was left behind.
  bool Extract(const char* destination = nullptr, bool junk = false, int32_t forced = -1) {
    // The two listings compare names, not contents. A test that must show that an outside file
    // kept its data has to read that file itself, as the planted link test does.
    std::set<std::string> before = Tree(root_.dir());
    bool ok = handler_.Extract(archive_.c_str(), destination ? destination : dest_.c_str(), junk, forced);
    // The destination must lie below the root, because its prefix is cut off by length. With root
    // "/r", "/r/work/out/" becomes "work/out/", and the loop below then drops the final slash.
    std::string destRel = (destination ? std::string(destination) : dest_).substr(root_.dir().size() + 1);
    while (!destRel.empty() && destRel.back() == '/') destRel.pop_back();
    for (const std::string& p : Tree(root_.dir())) {
      // rfind at position 0 is a prefix test. The added "/" matters: "work/out/a" counts as inside
      // "work/out", while "work/outside" does not.
      if (before.count(p) || p == destRel || p.rfind(destRel + "/", 0) == 0) continue;
      ADD_FAILURE() << "written outside the destination: " << p;
    }
    // Runs after failed extractions as well, so temporary data must be removed on the error paths
    // too.
    EXPECT_TRUE(Tree(root_.Path("/tmp")).empty()) << "temporary file left behind";
    return ok;
  }

  // Records each event and returns `answerAtStart` for the start event of the entry named
  // `answerFor`, and 0 for everything else. A second call replaces the callback but keeps the
  // events already recorded.
  void RecordEvents(int32_t answerAtStart = 0, const std::string& answerFor = "") {
    handler_.SetProgressCallback([this, answerAtStart, answerFor](UnzipHandler::ProgressInfo* p) {
      events_.push_back({p->type, p->bytes, p->entryName ? p->entryName : "<null>", p->path ? p->path : "<null>",
                         p->isDirectory});
      // Reads the name back from the event just added, where a null name has already been
      // replaced.
      return p->type == UnzipHandler::kFileStart && events_.back().entryName == answerFor ? answerAtStart : 0;
    });
  }

  // Members are built in this order and destroyed in reverse: the root exists before the paths
  // derived from it, and the logger outlives the handler that holds a plain pointer to it.
  TempRoot root_;
  std::string work_, archive_, dest_;
  testing_support::RecordingLogger log_;
  UnzipHandler handler_;
  std::vector<Event> events_;
};

TEST_F(UnzipHandlerTest, FoldersFilesAndModes) {
  {
    ZipBuilder zip(archive_);
    // Modes include the type bits: 0104755 is a regular file (0100000) with set-user-ID (04000)
    // and 0755. No folder entry exists for "deep/er", so its folders must come from the file's
    // name. The 200,000 stored bytes are more than one 65,536-byte block.
    zip.Folder("d/", 040750)
        .File("d/run", "#!/bin/sh\n", 0104755)
        .File("d/plain.txt", "text", 0100640)
        .File("nomodes.txt", "dos", 0)
        .File("deep/er/file", "x", 0100600)
        .File("a\\b.txt", "backslash", 0100644)
        .File("stored.bin", std::string(200000, 'z'), 0100644, false);
    ASSERT_TRUE(zip.Close());
  }
  ASSERT_TRUE(Extract());

  // What a new file gets with the process umask.
  std::string probe = work_ + "/probe";
  // Measures the default mode instead of computing it: 0666 less the umask, for example 0644 with
  // umask 022. An entry that records no mode is expected to match it.
  close(open(probe.c_str(), O_WRONLY | O_CREAT, 0666));

  struct Case {
    const char* path;
    mode_t mode;
    const char* contents;
  } cases[] = {
      {"d", S_IFDIR | 0750, nullptr},
      {"d/run", S_IFREG | 04755, "#!/bin/sh\n"},
      {"d/plain.txt", S_IFREG | 0640, "text"},
      {"nomodes.txt", ModeOf(probe), "dos"},
      {"deep/er/file", S_IFREG | 0600, "x"},
      {"a/b.txt", S_IFREG | 0644, "backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Compares the whole mode, so losing the set-user-ID bit of d/run would fail here even with
    // 0755 intact.
    EXPECT_EQ(ModeOf(dest_ + "/" + c.path), c.mode);
    if (c.contents) {
      EXPECT_EQ(ReadFile(dest_ + "/" + c.path), c.contents);
    }
  }
  EXPECT_EQ(ReadFile(dest_ + "/stored.bin"), std::string(200000, 'z'));
  EXPECT_TRUE(S_ISDIR(ModeOf(dest_ + "/deep/er")));
}

TEST_F(UnzipHandlerTest, ForcedModeAppliesToEveryFileAndFolder) {
  {
    ZipBuilder zip(archive_);
    zip.Folder("d/", 040700).File("d/f", "1", 0100755).File("g", "2", 0);
    ASSERT_TRUE(zip.Close());
  }
  ASSERT_TRUE(Extract(nullptr, false, 0644));
  // The mask drops the type bits, so folder and files compare with one number. 0644 leaves folder
  // d without search permission, so looking up d/f inside it needs a process that bypasses
  // permission checks, such as root.
  for (const char* p : {"d", "d/f", "g"}) EXPECT_EQ(ModeOf(dest_ + "/" + p) & 07777, 0644u) << p;
}

TEST_F(UnzipHandlerTest, JunkPaths) {
  {
    ZipBuilder zip(archive_);
    zip.File("a/b/c.txt", "c").File("__MACOSX/a/._c.txt", "companion bytes").Folder("a/b/", 040711);
    ASSERT_TRUE(zip.Close());
  }
  ASSERT_TRUE(Extract(nullptr, true));
  // With junked paths the companion is not applied to c.txt but written as an ordinary file under
  // its own last name component.
  EXPECT_EQ(Tree(dest_), (std::set<std::string>{"c.txt", "._c.txt"}));
  EXPECT_EQ(ReadFile(dest_ + "/._c.txt"), "companion bytes");
  // The folder entry makes no folder of its own; its mode 0711 ends up on the destination itself.
  EXPECT_EQ(ModeOf(dest_) & 0777, 0711u);
}

TEST_F(UnzipHandlerTest, DestinationDefaultsAndSlashes) {
  // The second case expects the cut at the last dot of the whole path, even though that dot
  // belongs to a folder: "release.2/pkg" gives "release". Without an extension the default is the
  // archive's own path.
  struct Case {
    std::string archive, expected;
  } cases[] = {
      {"/tmp/pkg.zip", "/tmp/pkg"},
      {"/tmp/release.2/pkg", "/tmp/release"},
      {"pkg", "pkg"},
  };
  for (const Case& c : cases) {
    // Joined without a separator, so the third case is a file named "workpkg" beside the work
    // folder. In the other two the leading "/" puts the archive below it.
    std::string path = work_ + c.archive;
    mkdir((work_ + "/tmp").c_str(), 0755);
    mkdir((work_ + "/tmp/release.2").c_str(), 0755);
    ASSERT_TRUE(ZipBuilder(path).File("f", "1").Close());
    UnzipHandler h(path.c_str());
    EXPECT_EQ(h.DefaultDestination(), work_ + c.expected);
  }

  // No destination: next to the archive; a trailing "/" gets no second one.
  ASSERT_TRUE(ZipBuilder(archive_).File("f", "1").Close());
  ASSERT_TRUE(handler_.Extract(archive_.c_str(), nullptr, false, -1));
  EXPECT_EQ(ReadFile(work_ + "/pkg/f"), "1");
  // Recording starts after the first extraction, so event 0 belongs to the one with the trailing
  // slash.
  RecordEvents();
  std::string slashed = dest_ + "/";
  ASSERT_TRUE(Extract(slashed.c_str()));
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_[0].path, dest_ + "/f");
}

TEST_F(UnzipHandlerTest, ProgressEventsInOrder) {
  // One full block plus 100 bytes, which must be reported as two block events, 65,536 and 100.
  const std::string big(65536 + 100, 'b');
  {
    ZipBuilder zip(archive_);
    zip.Folder("d/").File("d/big", big).Link("d/l", "big").File("e", "");
    ASSERT_TRUE(zip.Close());
  }
  RecordEvents();
  ASSERT_TRUE(Extract());
  const std::string o = dest_ + "/";
  // A folder and a link report just their completion. The empty file has a start and an end but no
  // block event. The link precedes "e" in the archive yet is reported after it.
  EXPECT_THAT(events_, ElementsAre(Event{3, 0, "d/", o + "d/", true},
                                   Event{1, 0, "d/big", o + "d/big", false},
                                   Event{2, 65536, "d/big", o + "d/big", false},
                                   Event{2, 100, "d/big", o + "d/big", false},
                                   Event{3, 0, "d/big", o + "d/big", false},
                                   Event{1, 0, "e", o + "e", false},
                                   Event{3, 0, "e", o + "e", false},
                                   // Links come after every file.
                                   Event{3, 0, "d/l", o + "d/l", false}));
  EXPECT_EQ(LinkTarget(dest_ + "/d/l"), "big");
}

TEST_F(UnzipHandlerTest, CallbackStopsOrSkips) {
  {
    ZipBuilder zip(archive_);
    zip.File("a", "1").File("b", "2").File("c", "3");
    ASSERT_TRUE(zip.Close());
  }
  RecordEvents(UnzipHandler::kSkip, "b");
  // Skipping an entry still counts as success, and the entries after it are extracted.
  ASSERT_TRUE(Extract());
  EXPECT_EQ(Tree(dest_), (std::set<std::string>{"a", "c"}));

  // Without this, "c" from the first run would still be there and hide whether the stop took
  // effect.
  testing_support::RemoveTree(dest_);
  RecordEvents(UnzipHandler::kStop, "b");
  EXPECT_FALSE(Extract());
  // Stopping makes the extraction fail but does not undo it: "a", written earlier, stays.
  EXPECT_EQ(Tree(dest_), (std::set<std::string>{"a"}));
}

TEST_F(UnzipHandlerTest, SymbolicLinks) {
  {
    ZipBuilder zip(archive_);
    // Read as plain text, "self/../.." from folder a seems to end at the destination. But a/self
    // is a itself, so the first ".." reaches the destination and the second its parent. The check
    // therefore has to take the links already made into account.
    zip.Folder("a/")
        .Link("a/l", "../b")
        .Link("a/l", "../other")  // same path again: the first stays
        .Link("a/up", "../../outside")
        .Link("abs", "/etc/passwd")
        .Link("a/self", ".")
        .Link("a/via", "self/../..")  // climbs through another link
        .Link("a/deep/ok", "../../b")
        .File("b", "target");
    ASSERT_TRUE(zip.Close());
  }
  ASSERT_TRUE(Extract());
  EXPECT_EQ(LinkTarget(dest_ + "/a/l"), "../b");
  EXPECT_EQ(ReadFile(dest_ + "/a/l"), "target");
  EXPECT_EQ(LinkTarget(dest_ + "/a/self"), ".");
  EXPECT_EQ(LinkTarget(dest_ + "/a/deep/ok"), "../../b");
  for (const char* skipped : {"a/up", "abs", "a/via"}) EXPECT_FALSE(Exists(dest_ + "/" + skipped)) << skipped;
  // One line each for a/up, abs and a/via. Such a link is left out without failing the extraction.
  EXPECT_EQ(Count(log_, 40, "leads outside the destination"), 3u);
}

TEST_F(UnzipHandlerTest, UnsafeNamesFailTheExtraction) {
  // "a/.." is refused although it would resolve to the destination itself, and "..\y" because a
  // backslash counts as a separator.
  for (const char* name : {"../x", "a/../../x", "a/..", "..\\y"}) {
    SCOPED_TRACE(name);
    testing_support::RemoveTree(dest_);
    ASSERT_TRUE(ZipBuilder(archive_).File("first", "1").File(name, "evil").File("last", "2").Close());
    EXPECT_FALSE(Extract());
    // The bad name ends the run at that entry: "first" was already written and stays, and "last"
    // is never reached.
    EXPECT_EQ(Tree(dest_), (std::set<std::string>{"first"}));
  }
}

TEST_F(UnzipHandlerTest, AbsoluteNamesStayInside) {
  ASSERT_TRUE(ZipBuilder(archive_).File("/abs/x", "1").Close());
  ASSERT_TRUE(Extract());
  EXPECT_EQ(ReadFile(dest_ + "/abs/x"), "1");
}

TEST_F(UnzipHandlerTest, NothingGoesThroughPlantedLinks) {
  const std::string outside = work_ + "/outside";
  mkdir(outside.c_str(), 0755);
  WriteFile(outside + "/victim", "keep");
  mkdir(dest_.c_str(), 0755);
  mkdir((dest_ + "/a").c_str(), 0755);
  // Three traps: a link where a file will be written, one where a companion's target is expected,
  // and one in the place of a parent folder.
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (dest_ + "/a/f").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (dest_ + "/target").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dest_ + "/dir").c_str()), 0);

  // A link where a file goes, and where a companion's target is.
  ASSERT_TRUE(ZipBuilder(archive_)
                  .File("a/f", "new", 0100644)
                  .File("__MACOSX/._target", MakeAppleDouble("", {{"k", "v"}}, ""))
                  .Close());
  ASSERT_TRUE(Extract());
  EXPECT_EQ(ReadFile(outside + "/victim"), "keep");
  // A regular file here shows that the link was replaced, not written through; ModeOf would report
  // a link as a link.
  EXPECT_EQ(ModeOf(dest_ + "/a/f"), S_IFREG | 0644);
  EXPECT_EQ(ReadFile(dest_ + "/a/f"), "new");
  EXPECT_TRUE(S_ISREG(ModeOf(dest_ + "/target")));
  EXPECT_EQ(Attribute(outside + "/victim", "user.k"), "<none>");

  // A link where a folder goes fails the entry; nothing lands behind it.
  for (const char* name : {"dir/x", "dir/sub/x"}) {
    // In "dir/x" the link is the direct parent. In "dir/sub/x" a new folder would have to be made
    // behind it.
    ASSERT_TRUE(ZipBuilder(archive_).File(name, "evil").Close());
    EXPECT_FALSE(Extract());
  }
  EXPECT_EQ(Tree(outside), (std::set<std::string>{"victim"}));
}

TEST_F(UnzipHandlerTest, CorruptedDataFailsTheEntry) {
  const std::string payload = "payload-that-is-stored-uncompressed";
  ASSERT_TRUE(ZipBuilder(archive_).File("ok", "1").File("bad", payload, 0100644, false).Close());
  std::string bytes = ReadFile(archive_);
  // The payload is stored uncompressed, so its bytes appear unchanged in the archive and can be
  // found by a plain search.
  size_t at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  // Turns the "l" of "payload" into "L". The length stays the same, so the checksum is what gives
  // the change away.
  bytes[at + 3] ^= 0x20;
  WriteFile(archive_, bytes);
  EXPECT_FALSE(Extract());
  EXPECT_EQ(Count(log_, 50, "CRC mismatch"), 1u);
  EXPECT_EQ(ReadFile(dest_ + "/ok"), "1");
}

TEST_F(UnzipHandlerTest, SignedArchiveExtractsLikeTheUnsigned) {
  ASSERT_TRUE(ZipBuilder(archive_).Folder("d/").File("d/f", "content", 0100600).Link("d/l", "f").Close());
  const std::string unsignedArchive = ReadFile(archive_);
  ASSERT_TRUE(Extract());
  const std::set<std::string> unsignedTree = Tree(dest_);

  // Signed by the code-signature tool, and with a block whose signature
  // holds the bytes of an end record (minizip searches backwards for one).
  const std::string decoy = std::string("\x30\x82\x01\x00", 4) + "PK\x05\x06" + std::string(400, '\x11');
  testing_support::CodeSignChain chain(work_);
  for (bool byTool : {true, false}) {
    SCOPED_TRACE(byTool ? "signed by the tool" : "decoy end record");
    testing_support::RemoveTree(dest_);
    if (byTool) {
      // Starts again from the unsigned bytes, so that one round's signature does not carry over
      // into the next.
      WriteFile(archive_, unsignedArchive);
      ASSERT_TRUE(testing_support::CodeSignChain::Sign(archive_, chain.makerIdentity()));
      ASSERT_GT(ReadFile(archive_).size(), unsignedArchive.size());
    } else {
      // The block is 4 + 4 + 400 = 408 bytes, and the trailer is told that length. The false end
      // record lies nearer the end of the file than the real one, so a backward search over the
      // whole file would meet it first.
      WriteFile(archive_, unsignedArchive + decoy + platform::MakeSignatureTrailer(decoy.size()));
    }
    ASSERT_TRUE(Extract());
    EXPECT_EQ(Tree(dest_), unsignedTree);
    EXPECT_EQ(ReadFile(dest_ + "/d/f"), "content");
    EXPECT_EQ(ModeOf(dest_ + "/d/f"), S_IFREG | 0600);
    EXPECT_EQ(LinkTarget(dest_ + "/d/l"), "f");
  }
}

// Tries to set a user attribute on a throwaway file, since not every file system supports them.
// The caller skips its test if this fails.
bool UserAttributesWork(const std::string& dir) {
  std::string probe = dir + "/xattr-probe";
  WriteFile(probe, "");
  bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  unlink(probe.c_str());
  return ok;
}

TEST_F(UnzipHandlerTest, CompanionsBecomeUserAttributes) {
  if (!UserAttributesWork(work_)) GTEST_SKIP() << "no user attributes on this file system";
  // 32 bytes, 24 of them zero, so the later comparison also shows that the value is not cut at the
  // first zero byte.
  const std::string finder = "TEXTttxt" + std::string(24, '\0');
  const std::string fork = std::string(3000, 'r');
  {
    ZipBuilder zip(archive_);
    zip.Folder("a/")
        .File("a/c.txt", "data")
        .File("__MACOSX/a/._c.txt",
              MakeAppleDouble(finder, {{"com.example.tag", "blue"}, {"com.apple.acl.text", "!#acl 1"}}, fork))
        .File("__MACOSX/a/._new.txt", MakeAppleDouble("", {{"k", "v"}}, ""))  // target made empty
        .File("__MACOSX/._a", MakeAppleDouble("", {{"onfolder", "1"}}, ""))   // onto the folder
        .Folder("__MACOSX/b/")                                                // plain folder
        .File("__MACOSX/a/._", "discarded")                                   // too short a name
        .File("__MACOSX/notes", "discarded");
    ASSERT_TRUE(zip.Close());
  }
  RecordEvents();
  ASSERT_TRUE(Extract());
  const std::string c = dest_ + "/a/c.txt";
  EXPECT_EQ(ReadFile(c), "data");
  EXPECT_EQ(Attribute(c, "user.com.apple.FinderInfo"), finder);
  EXPECT_EQ(Attribute(c, "user.com.apple.ResourceFork"), fork);
  EXPECT_EQ(Attribute(c, "user.com.example.tag"), "blue");
  // The access list text is deliberately not turned into an attribute; it is logged once, and the
  // extraction still succeeds.
  EXPECT_EQ(Attribute(c, "user.com.apple.acl.text"), "<none>");
  EXPECT_EQ(Count(log_, 40, "com.apple.acl.text"), 1u);
  EXPECT_EQ(ReadFile(dest_ + "/a/new.txt"), "");
  EXPECT_EQ(Attribute(dest_ + "/a/new.txt", "user.k"), "v");
  EXPECT_EQ(Attribute(dest_ + "/a", "user.onfolder"), "1");
  // No file is left under __MACOSX, neither from the companions nor from the discarded entries.
  // Folders do remain, including __MACOSX/a, which has no entry of its own.
  EXPECT_EQ(Tree(dest_), (std::set<std::string>{"a", "a/c.txt", "a/new.txt", "__MACOSX", "__MACOSX/a",
                                                "__MACOSX/b"}));
  // A companion has no start event; its data goes through a temporary file.
  for (const Event& e : events_) {
    if (e.entryName != "__MACOSX/a/._c.txt") continue;
    EXPECT_NE(e.type, 1);
    EXPECT_THAT(e.path, HasSubstr("/tmp/zntzip.temp."));
  }
}

TEST_F(UnzipHandlerTest, CompanionFailures) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"__MACOSX/missing/._x", MakeAppleDouble("", {{"k", "v"}}, "")},  // target folder missing
      {"__MACOSX/._x", "not an AppleDouble file at all"},
      {"__MACOSX/._x", MakeAppleDouble("", {{"k", "v"}}, "").substr(0, 100)},  // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RemoveTree(dest_);
    ASSERT_TRUE(ZipBuilder(archive_).File(c.name, c.data).Close());
    EXPECT_FALSE(Extract());
    // A missing target folder is not made for a companion's sake, unlike a missing target file,
    // which is created empty.
    EXPECT_FALSE(Exists(dest_ + "/missing"));
  }
}

TEST_F(UnzipHandlerTest, EmptyArchiveAndMissingArchive) {
  // minizip cannot open an empty archive whose end record starts the file;
  // after a preamble (a self-extracting stub) it can, and finds no entry.
  ASSERT_TRUE(ZipBuilder(archive_).Close());
  EXPECT_FALSE(Extract());
  // Four bytes in front move the end record away from offset 0.
  WriteFile(archive_, "stub" + ReadFile(archive_));
  EXPECT_FALSE(Extract());
  // One line for two failed runs: the first already fails at opening and never gets as far as
  // counting entries.
  EXPECT_EQ(Count(log_, 50, "Failed to get file count."), 1u);
  for (const auto& l : log_.lines) EXPECT_EQ(l.context, "UnzipHandler");

  const std::string missing = work_ + "/none.zip";
  EXPECT_FALSE(handler_.Extract(missing.c_str(), dest_.c_str(), false, -1));
  EXPECT_FALSE(handler_.Extract(nullptr, dest_.c_str(), false, -1));
  // The opening before this failed, so no archive is open, and the calls must return false instead
  // of using a null handle.
  EXPECT_FALSE(handler_.ExtractAll(dest_.c_str(), false, -1));
  UnzipHandler::EntryInfo info;
  EXPECT_FALSE(handler_.GetCurrentEntryInfo(info));
}

TEST_F(UnzipHandlerTest, RetriesFoldersAndFilesTwentyTimes) {
  // 300 bytes exceed the 255-byte limit for one name on common Linux file systems, so each attempt
  // fails, even for root, whom a permission error would not stop.
  const std::string tooLong(300, 'n');
  struct Case {
    std::string name;
    const char* retryMessage;
    const char* finalMessage;
  } cases[] = {
      {tooLong + "/f", "Failed to create directory:", "Failed to create directory after 20 retry attempts"},
      {tooLong, "Failed to open file :", "Cannot open file '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryMessage);
    // Both cases share one log, so the counts would otherwise include lines from the case before.
    log_.lines.clear();
    ASSERT_TRUE(ZipBuilder(archive_).File(c.name, "x").Close());
    EXPECT_FALSE(Extract());
    // Twenty attempts give 19 retry lines, because the last failure is reported by the final
    // message instead.
    EXPECT_EQ(Count(log_, 10, c.retryMessage), 19u);
    EXPECT_EQ(Count(log_, 40, c.finalMessage), 1u);
  }
}

TEST_F(UnzipHandlerTest, CreateDirectoryRecursive) {
  WriteFile(work_ + "/file", "");
  // The link points to a real folder, yet the path must still be refused: a link does not pass for
  // an existing folder. Repeating a path that exists as a folder succeeds.
  ASSERT_EQ(symlink(work_.c_str(), (work_ + "/link").c_str()), 0);
  struct Case {
    std::string path;
    bool result;
  } cases[] = {
      {work_ + "/x/y/z", true}, {work_ + "/x/y/z", true}, {work_ + "/x/", true},  {work_ + "/file", false},
      {work_ + "/file/sub", false}, {work_ + "/link", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(handler_.CreateDirectoryRecursive(c.path.c_str()), c.result) << c.path;
  EXPECT_FALSE(handler_.CreateDirectoryRecursive(nullptr));
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With umask
  // 022 the expected mode is 0755.
  EXPECT_EQ(ModeOf(work_ + "/x/y/z") & 0777, 0775u & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

TEST_F(UnzipHandlerTest, EntryInfo) {
  ASSERT_TRUE(ZipBuilder(archive_).File("dir\\sub/", "", 040755).Close());
  // Opening makes the first entry the current one, so it can be queried and extracted without a
  // further step. Reading its information does not move on, as the extraction below shows.
  ASSERT_TRUE(handler_.Open(archive_.c_str()));
  UnzipHandler::EntryInfo info;
  ASSERT_TRUE(handler_.GetCurrentEntryInfo(info));
  EXPECT_STREQ(info.name, "dir/sub/");
  EXPECT_TRUE(info.isDirectory);
  EXPECT_EQ(info.unixMode, 040755u);
  // The upper byte names the system that made the entry; 3 is Unix in the ZIP format.
  EXPECT_EQ(info.versionMadeBy >> 8, 3u);
  ASSERT_TRUE(handler_.ExtractCurrentEntry(dest_.c_str(), false, -1));
  EXPECT_TRUE(S_ISDIR(ModeOf(dest_ + "/dir/sub")));

  const std::string longName(1100, 'n');
  ASSERT_TRUE(ZipBuilder(archive_).File(longName, "x", 0).Close());
  ASSERT_TRUE(handler_.Open(archive_.c_str()));
  ASSERT_TRUE(handler_.GetCurrentEntryInfo(info));
  // The 1,100-byte name is cut to 1,024 bytes, which leaves room for the terminator in the
  // 1,025-byte field.
  EXPECT_EQ(std::string(info.name), longName.substr(0, 1024));
  EXPECT_FALSE(info.isDirectory);
  EXPECT_EQ(info.unixMode, 0u);
  EXPECT_EQ(info.uncompressedSize, 1u);
}

}  // namespace
