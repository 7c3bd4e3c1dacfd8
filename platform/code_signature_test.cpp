/*
 * Exercises signing and verifying on real files in a temporary folder, with identities and anchors
 * from CodeSignChain. The fixture's tests call the library directly: they sign and verify, damage
 * the file or swap the anchors, and sign a second time. The last test has its own root and chain
 * and runs the codesign tool, so it checks exit statuses and printed text rather than the result
 * struct.
 */
#include "platform/code_signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/settings.h"
#include "platform/signed_file.h"
#include "testing/code_sign_chain.h"
#include "testing/temp_root.h"

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::CodeSignChain;

namespace {

class CodeSignatureTest : public testing::Test {
 protected:
  CodeSignatureTest() : chain(root.dir()) {}
  std::string File(const std::string& name, const std::string& content) {
    std::string path = root.dir() + "/" + name;
    testing_support::WriteFile(path, content);
    return path;
  }
  // Declared before chain because members are built in declaration order and chain's constructor
  // is given this folder.
  testing_support::TempRoot root;
  CodeSignChain chain;
  // The literal is split after \x7f because a hex escape takes in all hex digits that follow, and
  // E and F are such digits. The content is 19 + 5000 = 5019 bytes long.
  const std::string content = std::string("\x7f" "ELF library bytes ") + std::string(5000, 'x');
};

TEST_F(CodeSignatureTest, SignedFileVerifiesAndKeepsItsContent) {
  std::string path = File("lib.dylib", content);
  std::string error;
  ASSERT_TRUE(platform::SignFile(path, chain.makerIdentity(), false, error)) << error;
  platform::CodeSignature sig = platform::VerifyCodeSignature(path, chain.anchorsPath());
  EXPECT_EQ(sig.status, platform::CodeSignature::kVerified) << sig.reason;
  EXPECT_THAT(sig.authorities, ElementsAre(CodeSignChain::kMakerLeafName,
                                           CodeSignChain::kIntermediateName, CodeSignChain::kRootName));
  EXPECT_EQ(sig.contentLength, content.size());
  // The plain layout reader, which needs no anchors, must agree with the verifier on where the
  // content ends.
  EXPECT_EQ(platform::SignedContentLength(path), static_cast<int64_t>(content.size()));
  EXPECT_EQ(testing_support::ReadFile(path).substr(0, content.size()), content);
  // Small enough for readers that search a file's last 64 KiB.
  EXPECT_LT(sig.signatureLength, 4096u);

  // A copy keeps its signature.
  std::string copy = File("copied/lib.dylib", testing_support::ReadFile(path));
  EXPECT_EQ(platform::VerifyCodeSignature(copy, chain.anchorsPath()).status,
            platform::CodeSignature::kVerified);
}

TEST_F(CodeSignatureTest, OnlyAnIntactSignatureUnderTheAnchorsVerifies) {
  std::string error;
  std::string signedPath = File("signed", content);
  ASSERT_TRUE(platform::SignFile(signedPath, chain.makerIdentity(), false, error)) << error;
  const std::string good = testing_support::ReadFile(signedPath);
  std::string untrusted = File("untrusted", content);
  ASSERT_TRUE(platform::SignFile(untrusted, chain.untrustedIdentity(), false, error)) << error;

  // Each call starts again from the good bytes, so a single bit is wrong and the length stays; the
  // trailer is still where it was.
  auto flip = [&](size_t at) {
    std::string bytes = good;
    bytes[at] ^= 0x01;
    return bytes;
  };
  // Damage that keeps the layout gives kInvalid, while a changed file end hides the trailer and
  // gives kUnsigned. Position 5219 (content plus 200) falls inside the signature block. Missing or
  // foreign anchors give kInvalid too, because that status is already set when the anchors are
  // loaded.
  struct Case {
    const char* what;
    std::string bytes;  // empty: use `path`
    std::string path;
    std::string anchors;
    platform::CodeSignature::Status status;
  } cases[] = {
      {"content byte changed", flip(10), "", chain.anchorsPath(), platform::CodeSignature::kInvalid},
      {"last content byte changed", flip(content.size() - 1), "", chain.anchorsPath(),
       platform::CodeSignature::kInvalid},
      {"signature byte changed", flip(content.size() + 200), "", chain.anchorsPath(),
       platform::CodeSignature::kInvalid},
      {"content appended after the block", good + "tail", "", chain.anchorsPath(),
       platform::CodeSignature::kUnsigned},
      {"block cut short", good.substr(0, good.size() - 1), "", chain.anchorsPath(),
       platform::CodeSignature::kUnsigned},
      {"unsigned", content, "", chain.anchorsPath(), platform::CodeSignature::kUnsigned},
      {"untrusted root", "", untrusted, chain.anchorsPath(), platform::CodeSignature::kInvalid},
      {"no trust anchor file", good, "", root.dir() + "/none.pem", platform::CodeSignature::kInvalid},
      {"another anchor", good, "", chain.untrustedIdentity(), platform::CodeSignature::kInvalid},
      {"missing file", "", root.dir() + "/missing", chain.anchorsPath(),
       platform::CodeSignature::kUnreadable},
  };
  for (const Case& c : cases) {
    std::string path = c.path.empty() ? File("case", c.bytes) : c.path;
    platform::CodeSignature sig = platform::VerifyCodeSignature(path, c.anchors);
    EXPECT_EQ(sig.status, c.status) << c.what << ": " << sig.reason;
    // Holds for every case, since the names are filled in only after the last check.
    EXPECT_THAT(sig.authorities, IsEmpty()) << c.what;
  }
}

TEST_F(CodeSignatureTest, SigningAgainNeedsReplaceAndLeavesOneBlock) {
  std::string path = File("pkg", content);
  std::string error;
  ASSERT_TRUE(platform::SignFile(path, chain.makerIdentity(), false, error)) << error;
  // The refusal comes before anything is written, so the next call still finds the first signature
  // to replace.
  EXPECT_FALSE(platform::SignFile(path, chain.otherIdentity(), false, error));
  EXPECT_EQ(error, "is already signed");
  ASSERT_TRUE(platform::SignFile(path, chain.otherIdentity(), true, error)) << error;
  platform::CodeSignature sig = platform::VerifyCodeSignature(path, chain.anchorsPath());
  EXPECT_EQ(sig.status, platform::CodeSignature::kVerified) << sig.reason;
  // Still 5019: the second signature covers the content alone. Had the first block been kept as
  // content, this length would have grown.
  EXPECT_EQ(sig.contentLength, content.size());
  EXPECT_THAT(sig.authorities, ElementsAre(CodeSignChain::kOtherLeafName,
                                           CodeSignChain::kIntermediateName, CodeSignChain::kRootName));
  // An identity without a key, or a missing file, is refused.
  EXPECT_FALSE(platform::SignFile(path, chain.anchorsPath(), true, error));
  EXPECT_FALSE(platform::SignFile(root.dir() + "/missing", chain.makerIdentity(), true, error));
}

TEST(CodesignToolIntegration, DisplayPrintsAuthoritiesOfVerifiedSignaturesOnly) {
  testing_support::TempRoot root;
  CodeSignChain chain(root.dir());
  for (const auto& [key, value] : chain.settings()) root.Set(key, value);
  const std::string tool = platform::ToolPath("codesign");
  std::string path = root.dir() + "/asset.zip";
  testing_support::WriteFile(path, "PK archive bytes");
  int status = -1;
  std::string out;
  // The result tells whether the tool ran; its exit status comes separately, so a status of 1
  // still goes with a true result.
  ASSERT_TRUE(platform::RunTool(tool, {"-dvv", path}, &status, &out, true));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, path + ": code object is not signed at all\n");

  ASSERT_TRUE(CodeSignChain::Sign(path, chain.makerIdentity()));
  out.clear();
  ASSERT_TRUE(platform::RunTool(tool, {"-dvv", path}, &status, &out, true));
  EXPECT_EQ(status, 0);
  EXPECT_THAT(out, testing::HasSubstr(std::string("Authority=") + CodeSignChain::kMakerLeafName +
                                      "\nAuthority=" + CodeSignChain::kIntermediateName +
                                      "\nAuthority=" + CodeSignChain::kRootName + "\n"));

  // Identities may be named through the settings.
  root.Set("codesign.identity.Other", chain.otherIdentity());
  // The file already carries the maker's signature, so this run has to replace it; the display
  // below must then name the other signer.
  ASSERT_TRUE(platform::RunTool(tool, {"-f", "-s", "Other", path}, &status));
  EXPECT_EQ(status, 0);
  out.clear();
  ASSERT_TRUE(platform::RunTool(tool, {"-dvv", path}, &status, &out, true));
  EXPECT_THAT(out, testing::HasSubstr(std::string("Authority=") + CodeSignChain::kOtherLeafName));

  std::string bytes = testing_support::ReadFile(path);
  // Byte 3 is the first letter of "archive", and the flip turns a into A. The length is unchanged,
  // so the block is still found and it is the digest that no longer matches.
  bytes[3] ^= 0x20;
  testing_support::WriteFile(path, bytes);
  out.clear();
  ASSERT_TRUE(platform::RunTool(tool, {"-dvv", path}, &status, &out, true));
  EXPECT_EQ(status, 1);
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("Authority=")));

  // Wrong usage has its own status, 2, apart from the 1 for a file that does not verify: no
  // arguments, no path, an unknown option, display mixed with signing, and two paths.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"-dvv"}, {"-x", path}, {"-dvv", "-s", "x", path},
                                             {"-dvv", path, path}}) {
    ASSERT_TRUE(platform::RunTool(tool, args, &status));
    EXPECT_EQ(status, 2);
  }
}

}  // namespace
