/*
 * Pins the on-disk format of the resume file byte by byte and checks how damaged content is read
 * back. A fixture gives each test an empty file in a temporary folder, already open in a manager.
 * Some tests write through the manager and compare the raw bytes, while others plant raw bytes and
 * read them through it. Planting a whole file needs the manager closed first and opened again
 * afterwards.
 */
#include "download/kord_file_manager.h"

#include <gtest/gtest.h>

#include "download/engine_test_support.h"
#include "testing/temp_root.h"

namespace {

using download_testing::EngineLines;
using testing_support::ReadFile;
using testing_support::WriteFile;

const std::map<std::string, std::string> kHeaders = {
    {"DOWNLOAD_START_ADDRESS", "0"}, {"ETAG", "\"abc-1\""},     {"FILE_SIZE", "8388608"},
    {"NO_Of_BYTES_TO_DOWNLOAD", "8388608"}, {"SEGMENT_SIZE", "2097152"},
    {"SERVER_PATH", "https://h/p/f.dmg?x=1"},
};

class KordFileTest : public ::testing::Test {
 protected:
  // The file is created first because open() fails on a path where nothing exists.
  void SetUp() override {
    int err = 0;
    ASSERT_TRUE(createFile(path.c_str(), err));
    ASSERT_TRUE(kord.open(path));
  }
  testing_support::TempRoot root{{"download.file_retry_ms", "1"}};
  // Built from root, so it has to be declared after it.
  std::string path = root.Path("/tmp/f.dmg.kordownload.kord");
  KORDFileManager kord;
};

TEST_F(KordFileTest, GoldenBytesOfFourSegments) {
  // 4 x 2 MiB: records 0..4, the last never written, headers after slot 4.
  ASSERT_TRUE(kord.writeKORDMetaInfoString());
  ASSERT_TRUE(kord.writeSegmentRecord(3, 2097152));
  // 8388608 / 2097152 is 4, one more than the last real index, 3. Slot 4 therefore stays empty and
  // the headers start at 18 + 21 * 5 = 123.
  ASSERT_TRUE(kord.writeHeaders(kHeaders, 8388608 / 2097152));
  std::string want = "Zentu_Download_001\n";
  // The magic line takes 19 bytes, so 62 zeros fill the gap up to record 3 at 18 + 21 * 3 = 81.
  want += std::string(81 - want.size(), '\0');
  want += "             2097152\n";  // 13 blanks, 7 digits, line feed at offset 81
  want += std::string(21, '\0');     // slot 4
  ASSERT_EQ(want.size(), 123u);
  want +=
      "<headers>@START@DOWNLOAD_START_ADDRESS{|}0@END@@START@ETAG{|}\"abc-1\"@END@"
      "@START@FILE_SIZE{|}8388608@END@@START@NO_Of_BYTES_TO_DOWNLOAD{|}8388608@END@"
      "@START@SEGMENT_SIZE{|}2097152@END@@START@SERVER_PATH{|}https://h/p/f.dmg?x=1@END@"
      "</headers>";
  EXPECT_EQ(ReadFile(path), want);

  std::map<std::string, std::string> back;
  ASSERT_TRUE(kord.readHeaders(back));
  EXPECT_EQ(back, kHeaders);
  EXPECT_TRUE(kord.isMetaInfoValid());

  // Record 0 replaces the magic's line feed; the magic still counts.
  ASSERT_TRUE(kord.writeSegmentRecord(0, 5));
  EXPECT_TRUE(kord.isMetaInfoValid());
  // The number 5 is padded with 19 blanks, so the byte at offset 18 changes from a line feed to a
  // blank.
  EXPECT_EQ(ReadFile(path).substr(0, 19), "Zentu_Download_001 ");
}

TEST_F(KordFileTest, SegmentRecords) {
  const uint32_t seg = 2097152;
  ASSERT_TRUE(kord.writeKORDMetaInfoString());
  ASSERT_TRUE(kord.writeSegmentRecord(1, seg));
  ASSERT_TRUE(kord.writeSegmentRecord(2, 1000));
  ASSERT_TRUE(kord.writeSegmentRecord(4, 4294967295u));
  // Puts the headers at 18 + 21 * 8 = 186, clear of the records written above. Slot 100 would
  // begin at 2118, far past the end of the file.
  ASSERT_TRUE(kord.writeHeaders(kHeaders, 7));
  struct Case {
    uint32_t index, length;
    bool ok;
    uint32_t value;
  } cases[] = {
      {0, seg, true, 0},         // slot 0 never written: only the magic's line feed
      {1, seg, true, seg},       // complete
      {2, seg, true, 1000},      // partial
      {3, seg, true, 0},         // never written: zeros
      {2, 999, false, 0},        // larger than this (short, last) segment
      {1, seg - 1, false, 0},
      {4, seg, false, 0},        // larger than any segment
      {4, 4294967295u, true, 4294967295u},  // read as 64 bits, no overflow
      {100, seg, true, 0},       // beyond the end of the file
  };
  for (const auto& c : cases) {
    // No case expects 77, so a read that returns true without setting v is caught.
    uint32_t v = 77;
    EXPECT_EQ(kord.readSegmentRecord(c.index, c.length, v), c.ok) << c.index;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.index;
    }
  }
}

// Each text is exactly 21 bytes, so only its content can be at fault. The magic is not written
// here, as reading a record does not look at it.
TEST_F(KordFileTest, MalformedRecords) {
  const std::string records[] = {
      "        12345678901x\n",  // not a number
      "                    \n",  // blanks only
      "                 123 ",   // no line feed
      "12345678901234567890\n",  // more than 32 bits can hold
      "        -00000000001\n",
  };
  for (const std::string& r : records) {
    {
      // Writes slot 2, at offset 60, directly, because writeSegmentRecord can only produce
      // well-formed records.
      DownloadFile f;
      ASSERT_TRUE(f.open(path));
      ASSERT_TRUE(f.writeAt(KORDFileManager::recordOffset(2), r.data(), 21));
    }
    uint32_t v = 77;
    EXPECT_FALSE(kord.readSegmentRecord(2, 2097152, v)) << r;
  }
}

// The block is found wherever it starts, with or without a magic before it. The last case passes
// the length 47 because the text holds a zero byte: 36 characters of block, the zero, 9 of a
// second tag and the literal's own ending zero. Reading stops at the first zero, so the second tag
// is ignored.
TEST_F(KordFileTest, HeaderBlocks) {
  EngineLines log;
  struct Case {
    std::string file;
    bool ok;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {std::string("Zentu_Download_001\n") + std::string(30, '\0') +
           "<headers>@START@A{|}1@END@@START@B{|}x{|}y@END@</headers>",
       true, {{"A", "1"}, {"B", "x{|}y"}}},
      {"<headers>@START@A{|}1@END@", false, {}},  // no closing tag
      {"</headers><headers>", false, {}},
      {"no block at all", false, {}},
      {"<headers>@START@noseparator@END@@START@A{|}2@END@@START@A{|}3@END@</headers>", true,
       {{"A", "3"}}},
      {std::string("<headers>@START@A{|}1@END@</headers>\0<headers>", 47), true, {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    kord.close();
    WriteFile(path, c.file);
    ASSERT_TRUE(kord.open(path));
    std::map<std::string, std::string> got;
    EXPECT_EQ(kord.readHeaders(got), c.ok) << c.file;
    // Refused blocks must also leave the map empty.
    EXPECT_EQ(got, c.headers) << c.file;
  }
  // The logged lines start with a level number, which is 40 for a warning.
  EXPECT_TRUE(log.Has("40 header xml is malformed."));
}

TEST_F(KordFileTest, ClosedManagerRefusesAndDeleteAndReset) {
  EXPECT_TRUE(kord.writeKORDMetaInfoString());
  EXPECT_TRUE(kord.writeSegmentRecord(0, 1));
  // Two writes precede the reset, so the empty file below shows that the old content is really
  // gone.
  ASSERT_TRUE(kord.reset());  // empty again, still open
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_TRUE(kord.isOpen());
  // The manager is open here, so it is the missing magic that makes this false.
  EXPECT_FALSE(kord.isMetaInfoValid());

  ASSERT_TRUE(kord.deleteKORDFile());
  EXPECT_FALSE(kord.isOpen());
  EXPECT_FALSE(doesFileExist(path.c_str()));
  uint32_t v = 0;
  EXPECT_FALSE(kord.writeKORDMetaInfoString());
  EXPECT_FALSE(kord.isMetaInfoValid());
  EXPECT_FALSE(kord.writeSegmentRecord(0, 1));
  EXPECT_FALSE(kord.readSegmentRecord(0, 1, v));
  EXPECT_FALSE(kord.writeHeaders(kHeaders, 0));
  // The manager still remembers its path, so this asks for the deletion of a file that is already
  // gone.
  EXPECT_TRUE(kord.deleteKORDFile());  // nothing there is fine

  KORDFileManager fresh;
  // With an empty path the call returns before it touches the disk.
  EXPECT_TRUE(fresh.deleteKORDFile());  // no path yet
  EXPECT_FALSE(fresh.open(root.Path("/tmp/none.kord")));
}

TEST_F(KordFileTest, WrongMagic) {
  kord.close();
  // One has a wrong last digit, one is shifted by a leading character so that its 18 bytes end in
  // "_00", and one is a byte short.
  for (const char* head : {"Zentu_Download_002\n", "xZentu_Download_001", "Zentu_Download_00"}) {
    WriteFile(path, head);
    ASSERT_TRUE(kord.open(path));
    EXPECT_FALSE(kord.isMetaInfoValid()) << head;
    kord.close();
  }
}

}  // namespace
