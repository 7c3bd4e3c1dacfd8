// Library versions read from Mach-O and ELF files that the tests build.
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/recording_logger.h"
#include "testing/temp_root.h"
#include "util/file_utils.h"

namespace {

using testing_support::ReadFile;
using testing_support::RecordingLogger;
using testing_support::TempRoot;
using testing_support::WriteFile;
using Version = std::array<int, 4>;

// The key sits in the top-level dictionary and holds a string with four parts, one for each int of
// a Version. The parts all differ, so a swapped or repeated one would show.
const std::string kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
    "<key>CFBundleVersion</key><string>3.14.15.92</string></dict></plist>";

// Builds a binary file image in memory by appending fields. Each writer returns the object, so the
// order of calls in a chain is the order of the fields in the file.
class Bytes {
 public:
  // Copies the value as it lies in memory, so the byte order is that of the machine running the
  // tests.
  Bytes& U32(uint32_t v) {
    data_.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  // The swap gives big-endian output on a little-endian machine, as the header of a universal file
  // needs.
  Bytes& BE32(uint32_t v) { return U32(__builtin_bswap32(v)); }
  Bytes& U64(uint64_t v) {
    data_.append(reinterpret_cast<const char*>(&v), 8);
    return *this;
  }
  // Name fields are exactly 16 bytes: "__text" gets ten zero bytes after it, and a longer name
  // would be cut.
  Bytes& Name(const std::string& s) {
    std::string padded = s;
    padded.resize(16, '\0');
    data_ += padded;
    return *this;
  }
  Bytes& Raw(const std::string& s) {
    data_ += s;
    return *this;
  }
  // n is a position counted from the start of the image, not a number of bytes to add. An image
  // that is already longer stays as it is.
  Bytes& PadTo(size_t n) {
    if (data_.size() < n) data_.resize(n, '\0');
    return *this;
  }
  size_t size() const { return data_.size(); }
  const std::string& str() const { return data_; }
  void Put32(size_t at, uint32_t v) { memcpy(&data_[at], &v, 4); }

 private:
  std::string data_;
};

// A 32-bit library: an unrelated command, then __TEXT with __text and __info_plist.
std::string Thin32(const std::string& plist, const std::string& segment = "__TEXT") {
  // A 56-byte segment command and two 68-byte sections make 192. With the 28-byte header and the
  // 24-byte first command, the plist starts at 28 + 24 + 192 = 244, right behind the last section.
  const uint32_t segSize = 56 + 2 * 68;
  const uint32_t plistOffset = 28 + 24 + segSize;
  Bytes b;
  b.U32(0xFEEDFACE).U32(7).U32(3).U32(6).U32(2).U32(24 + segSize).U32(0);
  b.U32(0xD).U32(24).PadTo(28 + 24);  // a library-id command, skipped
  // The padding skips the segment fields that stay zero and puts the section count at byte 100,
  // where the hostile header test overwrites it.
  b.U32(1).U32(segSize).Name(segment).PadTo(28 + 24 + 48).U32(2).U32(0);
  b.Name("__text").Name(segment).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0);
  // Within this record the size lies at byte 36 and the offset at byte 40. Adding or moving a
  // field would break the positions that the hostile header test patches.
  b.Name("__info_plist").Name(segment).U32(0).U32(static_cast<uint32_t>(plist.size()))
      .U32(plistOffset).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0);
  b.Raw(plist);
  return b.str();
}

// The 64-bit form, as a slice of its own (offsets count from its start).
std::string Thin64(const std::string& plist) {
  // 72 + 80 = 152, so the plist starts at 32 + 152 = 184 in the slice. Inside a universal file the
  // slice begins at 4096, and the reader has to add that to arrive at 4280.
  const uint32_t segSize = 72 + 80;
  const uint32_t plistOffset = 32 + segSize;
  Bytes b;
  b.U32(0xFEEDFACF).U32(0x01000007).U32(3).U32(6).U32(1).U32(segSize).U32(0).U32(0);
  b.U32(0x19).U32(segSize).Name("__TEXT").PadTo(32 + 64).U32(1).U32(0);
  b.Name("__info_plist").Name("__TEXT").U64(0).U64(plist.size()).U32(plistOffset).U32(0).U32(0)
      .U32(0).U32(0).U32(0).U32(0).U32(0);
  b.Raw(plist);
  return b.str();
}

// Wraps one slice. The header takes 28 bytes, with the slice offset at byte 16, and zeros fill the
// gap up to 4096. The header is big-endian while the slice keeps its own order.
std::string Universal(const std::string& firstSlice) {
  Bytes b;
  b.BE32(0xCAFEBABE).BE32(1).BE32(0x01000007).BE32(3).BE32(4096)
      .BE32(static_cast<uint32_t>(firstSlice.size())).BE32(12);
  b.PadTo(4096).Raw(firstSlice);
  return b.str();
}

struct Result {
  bool ok;
  Version version;
};

// The version starts as all nines, so a part that was not written can be recognised afterwards.
Result Read(const std::string& path, tesk::Logger* log = nullptr) {
  Version v = {9, 9, 9, 9};
  bool ok = FileUtils::GetDynamicLibraryVersion(path, v.data(), log);
  return {ok, v};
}

TEST(LibraryVersionTest, ReadsEachLibraryForm) {
  TempRoot root;
  std::string twoParts =
      "<plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>5.6</string></dict></plist>";
  // The same content can pass in one wrapping and fail in the other: 32-bit is read only as a thin
  // file, 64-bit only as the first slice of a universal one. A version with fewer than four parts
  // fills what it has, so 5.6 gives 5, 6, 9, 9.
  struct Case {
    std::string name, bytes;
    bool ok;
    Version version;
  } cases[] = {
      {"thin 32-bit", Thin32(kPlist), true, {3, 14, 15, 92}},
      {"two parts keep the rest", Thin32(twoParts), true, {5, 6, 9, 9}},
      {"universal, 64-bit first", Universal(Thin64(kPlist)), true, {3, 14, 15, 92}},
      {"thin 64-bit", Thin64(kPlist), false, {9, 9, 9, 9}},
      {"universal, 32-bit first", Universal(Thin32(kPlist)), false, {9, 9, 9, 9}},
      {"no text segment", Thin32(kPlist, "__DATA"), false, {9, 9, 9, 9}},
      {"not a dictionary", Thin32("<plist><array/></plist>"), false, {9, 9, 9, 9}},
      {"version not a string",
       Thin32("<plist><dict><key>CFBundleVersion</key><integer>3</integer></dict></plist>"), false,
       {9, 9, 9, 9}},
      {"not a library", "just some text, long enough to hold a header", false, {9, 9, 9, 9}},
  };
  for (const auto& c : cases) {
    std::string path = root.Path("/tmp/lib.dylib");
    WriteFile(path, c.bytes);
    Result r = Read(path);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.version, c.version) << c.name;
  }
}

TEST(LibraryVersionTest, ElfLibrariesCarryTheSameSection) {
  Result r = Read(KIV_NATIVE_FIXTURE);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.version, (Version{7, 2, 19, 4}));
  Version v = {0, 0, 0, 0};
  // The universal reader, called directly, accepts the ELF file as well and finds the same
  // version.
  EXPECT_TRUE(FileUtils::GetUniversalDynamicLibraryVersion(KIV_NATIVE_FIXTURE, v.data(), nullptr));
  EXPECT_EQ(v, (Version{7, 2, 19, 4}));
}

TEST(LibraryVersionTest, MessagesOfEachPath) {
  TempRoot root;
  std::string path = root.Path("/tmp/u.dylib");
  WriteFile(path, Universal(Thin32(kPlist)));
  RecordingLogger log;
  EXPECT_FALSE(Read(path, &log).ok);
  // Compares the whole list, so an extra message or a changed order fails the test too.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method",
                "magic value of dylib not matched feedface",
                "Error Failed to get the dylib " + path + "  version"}));

  WriteFile(path, Universal(Thin64(kPlist)));
  // Earlier messages are dropped before each step, so that a check cannot be satisfied by a line
  // from a previous read.
  log.lines.clear();
  EXPECT_TRUE(Read(path, &log).ok);
  EXPECT_TRUE(log.Has(30, "Type of load command 0x19"));
  EXPECT_TRUE(log.Has(30, "Segment loaded: __TEXT and it contains sections: 1"));
  EXPECT_TRUE(log.Has(30, "Version for the dylib " + path + " successfully obtained"));

  log.lines.clear();
  EXPECT_FALSE(Read(root.Path("/tmp/missing.dylib"), &log).ok);
  EXPECT_TRUE(log.Has(50, "Error Failed open the dylib " + root.Path("/tmp/missing.dylib") +
                              " while getting its version"));
  // An empty file can be opened, but mmap refuses a length of zero. The failure is therefore
  // reported for mapping and not for opening.
  WriteFile(path, "");
  log.lines.clear();
  EXPECT_FALSE(Read(path, &log).ok);
  EXPECT_TRUE(log.Has(50, "Error Failed map the dylib " + path + " while getting its version"));
}

// Every cut of each file fails cleanly: no read past the end, no version.
TEST(LibraryVersionTest, TruncatedFilesGiveNoVersion) {
  TempRoot root;
  std::string elf = ReadFile(KIV_NATIVE_FIXTURE);
  // Stops the test if the fixture was not really read. With an empty string the loop would make no
  // cuts and pass without testing anything.
  ASSERT_GT(elf.size(), 1000u);
  struct Case {
    std::string name, bytes;
    size_t step;
  } cases[] = {
      {"thin 32-bit", Thin32(kPlist), 1},
      {"universal", Universal(Thin64(kPlist)), 97},
      {"elf", elf, 97},
  };
  std::string path = root.Path("/tmp/cut.dylib");
  for (const auto& c : cases) {
    // Runs up to one byte short of the full size, as the complete file would give a version.
    for (size_t length = 0; length < c.bytes.size(); ++length) {
      // Every cut near the headers and the section, sparse ones elsewhere.
      bool near = length < 64 || (length >= 4090 && length < 4200) || length + 120 > c.bytes.size();
      // With a step of 1 no length is skipped. With 97 the lengths outside the near ranges are
      // tried only at multiples of 97, which keeps the number of files written low. The range
      // around 4096 covers the start of the universal file's slice.
      if (!near && length % c.step != 0) continue;
      WriteFile(path, c.bytes.substr(0, length));
      Result r = Read(path);
      EXPECT_FALSE(r.ok) << c.name << " " << length;
      EXPECT_EQ(r.version, (Version{9, 9, 9, 9})) << c.name << " " << length;
    }
  }
}

TEST(LibraryVersionTest, HostileHeadersEndTheSearch) {
  TempRoot root;
  std::string path = root.Path("/tmp/hostile.dylib");
  // Positions refer to the Thin32 layout, where the 133-byte plist begins at 244. The huge counts
  // still succeed because the real section comes before the invented ones. A command of size zero
  // would keep the walk on the same spot forever. In the wrapping case 0xFFFFFFFF + 133 is 132 in
  // 32 bits, which looks as if it lay inside the file, so the bounds check must not overflow.
  struct Case {
    std::string name;
    size_t at;
    uint32_t value;
    bool ok;  // the section is still found before the walk runs off the end
  } cases[] = {
      {"huge command count", 16, 0xFFFFFFFF, true},
      {"huge section count", 28 + 24 + 48, 0xFFFFFFFF, true},
      {"zero-size command", 28 + 4, 0, false},
      {"command size past the end", 28 + 4, 0x7FFFFFF0, false},
      {"section offset past the end", 28 + 24 + 56 + 68 + 40, 0xFFFFFF00, false},
      {"section size past the end", 28 + 24 + 56 + 68 + 36, 0xFFFFFFF0, false},
      {"section offset wraps", 28 + 24 + 56 + 68 + 40, 0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    // A fresh image for each case, so that only one field is wrong at a time.
    std::string bytes = Thin32(kPlist);
    uint32_t v = c.value;
    memcpy(&bytes[c.at], &v, 4);
    WriteFile(path, bytes);
    EXPECT_EQ(Read(path).ok, c.ok) << c.name;
  }
  // A universal file whose slice lies beyond the end.
  std::string fat = Universal(Thin64(kPlist));
  // Swapped because the universal header is big-endian. Byte 16 holds the offset of the slice.
  uint32_t far = __builtin_bswap32(0x7FFFFFFF);
  memcpy(&fat[16], &far, 4);
  WriteFile(path, fat);
  EXPECT_FALSE(Read(path).ok);
}

}  // namespace
