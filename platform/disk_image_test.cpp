/*
 * Checks the trailer's bytes at fixed positions, without using the code's own reader, and then the
 * reader against whole images, good and damaged. The images are written to a temporary root
 * because ReadDiskImageLayout works on a descriptor.
 */
#include "platform/disk_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/signed_file.h"
#include "testing/temp_root.h"

namespace {

uint32_t WordAt(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(DiskImageLayoutTest, TrailerFieldsWhereTheInstallerReadsThem) {
  std::string t = platform::MakeDiskImageTrailer(1000, 345);
  ASSERT_EQ(t.size(), 512u);
  EXPECT_EQ(t.substr(0, 4), "koly");
  // The installer takes the low 32 bits of the offset and the length.
  EXPECT_EQ(WordAt(t, 220), 1000u);
  EXPECT_EQ(WordAt(t, 228), 345u);
  // These are the high halves of the 8-byte fields, zero for values below 4 GiB.
  EXPECT_EQ(WordAt(t, 216), 0u);
  EXPECT_EQ(WordAt(t, 224), 0u);
}

TEST(DiskImageLayoutTest, ReadsOnlyWhatLiesInsideTheContent) {
  testing_support::TempRoot root;
  std::string payload(1000, 'p'), plist(345, 'x');
  std::string good = payload + plist + platform::MakeDiskImageTrailer(1000, 345);
  // One byte too many: the list would end at 1346, but the trailer starts at 1345.
  std::string badOffset = payload + plist + platform::MakeDiskImageTrailer(1000, 346);
  std::string noSignature = good;
  // Only the first trailer byte changes, koly to Koly; the comparison is exact.
  noSignature[good.size() - 512] = 'K';
  struct Case {
    std::string name, bytes;
    bool ok;
  } cases[] = {
      {"plain", good, true},
      {"signed", good + std::string(64, 's') + platform::MakeSignatureTrailer(64), true},
      {"property list past the trailer", badOffset, false},
      {"no trailer signature", noSignature, false},
      {"short file", std::string(511, 'k'), false},
      {"empty", "", false},
      {"payload past the end", std::string(10, 'p') + platform::MakeDiskImageTrailer(11, 0), false},
  };
  for (const auto& c : cases) {
    std::string path = root.Path("/tmp/i.dmg");
    testing_support::WriteFile(path, c.bytes);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    platform::DiskImageLayout layout;
    EXPECT_EQ(platform::ReadDiskImageLayout(fd, &layout), c.ok) << c.name;
    // A refused image leaves the layout untouched, so the fields are compared only for accepted
    // ones.
    if (c.ok) {
      EXPECT_EQ(layout.payloadOffset, 0u);
      EXPECT_EQ(layout.payloadLength, 1000u);
      EXPECT_EQ(layout.plistOffset, 1000u);
      EXPECT_EQ(layout.plistLength, 345u);
    }
    close(fd);
  }
}

}  // namespace
