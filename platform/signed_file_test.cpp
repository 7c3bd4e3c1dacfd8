/*
 * Writes files with complete, broken and absent signature blocks and compares the content length
 * found for each, by path, with the expected one.
 */
#include "platform/signed_file.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_root.h"

namespace {

TEST(SignedFileTest, ContentLengthLooksPastTheBlock) {
  testing_support::TempRoot root;
  const std::string content = "content bytes";
  const std::string sig(300, 's');
  // Claims 14 signature bytes where only 13 precede the trailer, the smallest length that does not
  // fit. The whole 29 bytes must then count as content.
  std::string badLength = platform::MakeSignatureTrailer(content.size() + 1);
  // In the table, the signed case has 13 + 300 + 16 bytes and expects 13. The same bytes with one
  // magic character changed expect all 329.
  struct Case {
    const char* what;
    std::string bytes;
    int64_t expected;
  } cases[] = {
      {"empty", "", 0},
      {"shorter than a trailer", "KIVCSIG1", 8},
      {"unsigned", content, static_cast<int64_t>(content.size())},
      {"signed", content + sig + platform::MakeSignatureTrailer(sig.size()),
       static_cast<int64_t>(content.size())},
      {"signed, empty content", sig + platform::MakeSignatureTrailer(sig.size()), 0},
      {"length past the start", content + badLength,
       static_cast<int64_t>(content.size() + badLength.size())},
      {"zero length", content + platform::MakeSignatureTrailer(0),
       static_cast<int64_t>(content.size() + 16)},
      {"other magic", content + sig + platform::MakeSignatureTrailer(sig.size()).replace(8, 1, "X"),
       static_cast<int64_t>(content.size() + sig.size() + 16)},
  };
  for (const Case& c : cases) {
    const std::string path = root.dir() + "/f";
    testing_support::WriteFile(path, c.bytes);
    // The case name is printed on a mismatch, since all cases share this line.
    EXPECT_EQ(platform::SignedContentLength(path), c.expected) << c.what;
  }
  // A file that cannot be opened gives -1, which stays distinct from the 0 of an empty one.
  EXPECT_EQ(platform::SignedContentLength(root.dir() + "/missing"), -1);
}

}  // namespace
