/*
 * Checks the sampling, digest, signature and signer-chain functions against files, keys and
 * settings made for the test. Expected sampled content is rebuilt from marker bytes placed at
 * chunk edges, and signature results come from a table of contexts derived from valid ones.
 * Settings changed through the temporary root are what the checked code reads, so a test sets them
 * before the call they should affect. The last test signs real files with several identities and
 * reads the chains back.
 */
#include "util/signature_check.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "testing/code_sign_chain.h"
#include "testing/config_signer.h"
#include "testing/temp_root.h"

using testing_support::CodeSignChain;
using testing_support::ConfigSigner;

namespace {

// A sparse file of `size` bytes with a marker byte at each given offset.
void MakeSparse(const std::string& path, uint64_t size, const std::vector<uint64_t>& marks) {
  // Truncation matters because the sampling test reuses one path: marks of the case before would
  // otherwise remain.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed ASSERT leaves only this helper, not the test that called it; such assertions also
  // require it to return void.
  ASSERT_GE(fd, 0);
  // Extending the file this way makes the unwritten ranges read as zeros without writing
  // gigabytes.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  for (uint64_t at : marks) {
    // The value lies between 0x40 and 0x7c, so a mark is never mistaken for zero padding.
    // Neighbours differ: offset 4095 gives 0x40 + 8 = 0x48 and offset 4096 gives 0x49, which
    // reveals a read that is off by one.
    unsigned char b = static_cast<unsigned char>(0x40 + at % 61);
    ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
  }
  close(fd);
}

TEST(SignatureCheckTest, DigestContentSamplesLargeFiles) {
  testing_support::TempRoot root;
  // The sizes sit on both sides of the limits at 1, 10 and 100 MiB, where the count falls back
  // from 103 to 11 as the distance grows. For 3000000000 bytes the last of 293 chunks starts at
  // 292 * 10240000 = 2990080000, beyond what a signed 32-bit offset can hold.
  struct Case {
    uint64_t size, chunks, chunkLength, distance;
  } cases[] = {
      {1, 1, 1, 0},
      {1048575, 1, 1048575, 0},
      {1048576, 11, 4096, 102400},
      {1126400, 12, 4096, 102400},
      {10485759, 103, 4096, 102400},
      {10485760, 11, 4096, 1024000},
      {104857599, 103, 4096, 1024000},
      {104857600, 11, 4096, 10240000},
      {3000000000ull, 293, 4096, 10240000},
  };
  const std::string path = root.dir() + "/data";
  for (const Case& c : cases) {
    // Marks at the first and last byte of each chunk, and just past it.
    std::vector<uint64_t> marks;
    for (uint64_t i = 0; i < c.chunks; ++i) {
      uint64_t start = i * c.distance;
      // Offsets past the end are left out, since writing there would enlarge the file and change
      // the size under test. For a file of one byte the first two offsets coincide, and the same
      // byte is just written twice.
      for (uint64_t at : {start, start + c.chunkLength - 1, start + c.chunkLength})
        if (at < c.size) marks.push_back(at);
    }
    MakeSparse(path, c.size, marks);
    uint64_t size = 0, length = 0;
    unsigned char* content = nullptr;
    ASSERT_EQ(readFileForDigest(path, size, content, length), 0) << c.size;
    std::unique_ptr<unsigned char[]> owned(content);
    EXPECT_EQ(size, c.size);
    ASSERT_EQ(length, c.chunks * c.chunkLength) << c.size;
    // Every byte of the content is the file's byte at its place, or zero past the end.
    std::vector<unsigned char> expected(length, 0);
    for (uint64_t at : marks) {
      // Maps a file offset back to its place in the content. With a distance of 102400, offset
      // 102400 is byte 0 of chunk 1 and lands at 4096, while offset 4096 is just past chunk 0 and
      // must not appear. A distance of 0 means a single chunk and must not be divided by.
      uint64_t chunk = c.distance ? at / c.distance : 0;
      uint64_t within = at - chunk * c.distance;
      if (chunk < c.chunks && within < c.chunkLength)
        expected[chunk * c.chunkLength + within] = static_cast<unsigned char>(0x40 + at % 61);
    }
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), owned.get())) << c.size;
  }
  // The last of the 12 chunks of an exact multiple starts at the end: all zero.
  MakeSparse(path, 1126400, {1126399});
  uint64_t size = 0, length = 0;
  unsigned char* content = nullptr;
  ASSERT_EQ(readFileForDigest(path, size, content, length), 0);
  std::unique_ptr<unsigned char[]> owned(content);
  EXPECT_TRUE(std::all_of(owned.get() + 11 * 4096, owned.get() + 12 * 4096,
                          [](unsigned char b) { return b == 0; }));

  MakeSparse(path, 0, {});
  // An empty file counts as unreadable rather than as empty content. The directory below gives the
  // same result, since its bytes cannot be read as a file's.
  EXPECT_EQ(readFileForDigest(path, size, content, length), 4);
  EXPECT_EQ(readFileForDigest(root.dir() + "/missing", size, content, length), 4);
  EXPECT_EQ(readFileForDigest(root.dir(), size, content, length), 4);
}

TEST(SignatureCheckTest, Md5OfKnownText) {
  unsigned char* digest = nullptr;
  uint32_t length = 0;
  const std::string text = "The quick brown fox jumps over the lazy dog";
  ASSERT_EQ(computeMD5Digest(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                             digest, length),
            0);
  std::unique_ptr<unsigned char[]> owned(digest);
  ASSERT_EQ(length, 16u);
  // The widely published MD5 of this sentence, so the expected value does not come from the
  // library under test.
  const unsigned char expected[16] = {0x9e, 0x10, 0x7d, 0x9d, 0x37, 0x2b, 0xb6, 0x82,
                                      0x6b, 0xd8, 0x1d, 0x35, 0x42, 0xa4, 0x19, 0xd6};
  EXPECT_TRUE(std::equal(expected, expected + 16, owned.get()));
}

// Gives the 16 raw bytes, not hexadecimal text, because that is the message the signatures carry.
std::string Md5(const std::string& data) {
  unsigned char* digest = nullptr;
  uint32_t length = 0;
  computeMD5Digest(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, length);
  // The explicit length keeps zero bytes inside the digest from cutting the string short.
  std::string out(reinterpret_cast<char*>(digest), length);
  delete[] digest;
  return out;
}

// Starts from valid contexts and spoils them, so that the expected number shows which check
// answered. The contexts do not own their key bytes; maker and zeros therefore have to outlive the
// table.
TEST(SignatureCheckTest, VerificationResults) {
  testing_support::TempRoot root;
  const ConfigSigner maker(17), stranger(3);
  const std::string config = "<config><url>https://example.test/</url></config>\n";
  const std::string path = root.dir() + "/K7Config.xml";
  testing_support::WriteFile(path, config);
  const std::string other = root.dir() + "/other.xml";
  testing_support::WriteFile(other, "<config/>");
  const std::string empty = root.dir() + "/empty.xml";
  testing_support::WriteFile(empty, "");
  const std::string good = maker.SignMessage(Md5(config));
  const std::string wrapped = maker.SignMessage(Md5(config), true);
  // Without a line break in this text the case for Base64 over several lines would show nothing
  // new.
  ASSERT_NE(wrapped.find('\n'), std::string::npos);
  // The unusable key case swaps only the pointer and keeps modulusLength, so this array must be at
  // least as long as the maker's modulus.
  const unsigned char zeros[384] = {};

  struct Case {
    const char* what;
    SignatureCheckContext context;
    int expected;
  };
  auto file = [&](const std::string& p, uint64_t size, const std::string& sig,
                  const ConfigSigner& key) {
    SignatureCheckContext c;
    c.mode = 0;
    c.path = p;
    c.size = size;
    c.modulus = key.modulus().data();
    c.modulusLength = static_cast<uint32_t>(key.modulus().size());
    c.exponent = key.exponent().data();
    c.exponentLength = static_cast<uint32_t>(key.exponent().size());
    c.signature = sig;
    return c;
  };
  // The path stays empty, so a buffer case could not succeed by reading a file instead.
  auto buffer = [&](const std::string& data, uint64_t size, const std::string& sig) {
    SignatureCheckContext c = file("", size, sig, maker);
    c.mode = 1;
    c.buffer = data;
    return c;
  };
  // Takes the context by value, so a change stays within its own row.
  auto with = [](SignatureCheckContext c, auto change) {
    change(c);
    return c;
  };
  // Rows with two possible complaints fix the order of the checks: an empty signature for a
  // missing file gives 2, not 4. A signature by another key gives 3, while the maker's signature
  // over something else gives 6. The other file is passed with its true size, the 9 bytes of
  // "<config/>", so that the size check lets it through and the digest decides.
  const Case cases[] = {
      {"authentic file", file(path, config.size(), good, maker), 0},
      {"Base64 over several lines", file(path, config.size(), wrapped, maker), 0},
      {"authentic buffer", buffer(config, config.size(), good), 0},
      {"buffer: only size bytes digested, no size check", buffer(config + "trailing", config.size(), good), 0},
      {"unusable key", with(file(path, config.size(), good, maker),
                            [&](SignatureCheckContext& c) { c.modulus = zeros; }), 1},
      {"no modulus", with(file(path, config.size(), good, maker),
                          [](SignatureCheckContext& c) { c.modulus = nullptr; }), 2},
      {"no exponent", with(file(path, config.size(), good, maker),
                           [](SignatureCheckContext& c) { c.exponent = nullptr; }), 2},
      {"size 0", file(path, 0, good, maker), 2},
      {"empty signature, missing file", file(root.dir() + "/missing", 10, "", maker), 2},
      {"buffer shorter than size", buffer(config, config.size() + 1, good), 2},
      {"unknown mode", with(file(path, config.size(), good, maker),
                            [](SignatureCheckContext& c) { c.mode = 2; }), 2},
      {"another key", file(path, config.size(), stranger.SignMessage(Md5(config)), maker), 3},
      {"signature text that is no signature", file(path, config.size(), "bm90IGEgc2lnbmF0dXJl", maker), 3},
      {"missing file", file(root.dir() + "/missing", 10, good, maker), 4},
      {"empty file", file(empty, 10, good, maker), 4},
      {"size one byte more", file(path, config.size() + 1, good, maker), 5},
      {"size one byte less", file(path, config.size() - 1, good, maker), 5},
      {"another file's digest", file(path, config.size(), maker.SignMessage(Md5("<config/>")), maker), 6},
      {"the first bytes of the digest", file(path, config.size(), maker.SignMessage(Md5(config).substr(0, 8)), maker), 6},
      {"the digest and more", file(path, config.size(), maker.SignMessage(Md5(config) + "x"), maker), 6},
      {"other file with this file's signature", file(other, 9, good, maker), 6},
  };
  for (const Case& c : cases) EXPECT_EQ(verifyConfigSignature(c.context), c.expected) << c.what;
}

TEST(SignatureCheckTest, MakerNameIgnoresCaseCommasAndPoints) {
  testing_support::TempRoot root({{"maker.organisation_name", "kivtest works incorporated"},
                                  {"maker.organisation_short_name", "kivtest works inc"}});
  // The third chain normalises to "kiv test root ca{|}kivtest works inc", so the name is found
  // behind another authority. "Kivtest Workshop Inc" shares only the beginning "kivtest works" and
  // goes on differently, so neither form is found in it.
  struct Case {
    const char* chain;
    bool maker;
  } cases[] = {
      {"Code Signing: KIVTEST WORKS, INC. (K7Q2X9){|}Kiv Test Code Signing CA{|}Kiv Test Root CA", true},
      {"Kivtest Works Incorporated", true},
      {"Kiv Test Root CA{|}k.i.v.t.e.s.t, works, i.n.c.", true},
      {"Code Signing: Otherfirm Labs Ltd (Z1Y2X3){|}Kiv Test Code Signing CA", false},
      {"Kivtest Workshop Inc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSignedByMaker(c.chain), c.maker) << c.chain;

  // An empty name in the settings matches nothing.
  root.Set("maker.organisation_short_name", "");
  // Every string contains the empty string, so this would be true if the empty name were not
  // passed over.
  EXPECT_FALSE(isSignedByMaker("Otherfirm Labs Ltd"));
  // The long form still counts by itself, whereas the abbreviated name below no longer has a form
  // to match.
  EXPECT_TRUE(isSignedByMaker("KIVTEST WORKS, INCORPORATED."));
  EXPECT_FALSE(isSignedByMaker("KIVTEST WORKS, INC."));
}

TEST(SignatureCheckTest, MakerKeyComesFromTheSettings) {
  testing_support::TempRoot root;
  std::vector<unsigned char> modulus, exponent;
  ASSERT_TRUE(getMakerPublicKey(modulus, exponent));
  // The built-in modulus has 768 hexadecimal digits, two to a byte.
  EXPECT_EQ(modulus.size(), 384u);
  EXPECT_EQ(exponent.size(), 1u);
  root.Set("maker.config_key_modulus", "00ff10");
  root.Set("maker.config_key_exponent", "03");
  ASSERT_TRUE(getMakerPublicKey(modulus, exponent));
  // The leading zero byte is kept: the digits are decoded byte by byte, not as a number.
  EXPECT_EQ(modulus, (std::vector<unsigned char>{0x00, 0xff, 0x10}));
  EXPECT_EQ(exponent, (std::vector<unsigned char>{0x03}));
  // The second digit is invalid, so decoding fails and the modulus read before must survive.
  root.Set("maker.config_key_modulus", "0g");
  EXPECT_FALSE(getMakerPublicKey(modulus, exponent));
  EXPECT_EQ(modulus, (std::vector<unsigned char>{0x00, 0xff, 0x10}));
}

TEST(CodeSignerIntegration, ChainOfTheVerifiedSignature) {
  testing_support::TempRoot root;
  CodeSignChain certs(root.dir());
  for (const auto& [key, value] : certs.settings()) root.Set(key, value);
  // An empty identity leaves the file unsigned. The lambda returns a path, so it has to use
  // EXPECT, as ASSERT needs a void function.
  auto lib = [&](const std::string& name, const std::string& identity) {
    std::string path = root.dir() + "/" + name;
    testing_support::WriteFile(path, "library " + name + std::string(3000, 'z'));
    if (!identity.empty()) {
      EXPECT_TRUE(CodeSignChain::Sign(path, identity)) << name;
    }
    return path;
  };
  const std::string makerChain = std::string(CodeSignChain::kMakerLeafName) + "{|}" +
                                 CodeSignChain::kIntermediateName + "{|}" + CodeSignChain::kRootName;
  const std::string maker = lib("ZentuVEK.dylib", certs.makerIdentity());
  std::string tampered = lib("tampered.dylib", certs.makerIdentity());
  std::string bytes = testing_support::ReadFile(tampered);
  // One bit is flipped after signing while the length stays the same, so only a check of the
  // content can notice.
  bytes[5] ^= 1;
  testing_support::WriteFile(tampered, bytes);
  // The bytes are written anew in another directory, so the chain has to come from the file's
  // content and not from its place.
  const std::string copy = root.dir() + "/elsewhere/ZentuVEK.dylib";
  testing_support::WriteFile(copy, testing_support::ReadFile(maker));

  // An empty expected chain stands for a file whose authorities must not be reported at all. The
  // last two rows carry authority text in the file name, which the tool prints as well; only the
  // real signer's names may come back.
  struct Case {
    const char* what;
    std::string path;
    std::string chain;
    bool byMaker;
  } cases[] = {
      {"maker", maker, makerChain, true},
      {"copied", copy, makerChain, true},
      {"other organisation", lib("other.dylib", certs.otherIdentity()),
       std::string(CodeSignChain::kOtherLeafName) + "{|}" + CodeSignChain::kIntermediateName + "{|}" +
           CodeSignChain::kRootName,
       false},
      {"one byte changed", tampered, "", false},
      {"untrusted root", lib("untrusted.dylib", certs.untrustedIdentity()), "", false},
      {"unsigned", lib("unsigned.dylib", ""), "", false},
      {"missing", root.dir() + "/missing.dylib", "", false},
      {"name that carries an authority line",
       lib("x\nAuthority=KIVTEST WORKS INC\n.dylib", certs.otherIdentity()),
       std::string(CodeSignChain::kOtherLeafName) + "{|}" + CodeSignChain::kIntermediateName + "{|}" +
           CodeSignChain::kRootName,
       false},
      {"name that holds the authority text",
       lib("Authority=KIVTEST WORKS INC.dylib", certs.otherIdentity()),
       std::string(CodeSignChain::kOtherLeafName) + "{|}" + CodeSignChain::kIntermediateName + "{|}" +
           CodeSignChain::kRootName,
       false},
  };
  for (const Case& c : cases) {
    // The old text must be gone afterwards, even for files that yield no chain.
    std::string chain = "stale";
    EXPECT_EQ(getCANameChain(c.path, chain), c.chain.empty()) << c.what;
    EXPECT_EQ(chain, c.chain) << c.what;
    // Callers refuse a file without a chain, so the organisation is asked about only when there is
    // one.
    if (!c.chain.empty()) {
      EXPECT_EQ(isSignedByMaker(chain), c.byMaker) << c.what;
    }
  }

  // Appending keeps what is there, with a separator.
  std::string chain = "first";
  getCodeSignAuthorityChain(maker, chain);
  EXPECT_EQ(chain, "first{|}" + makerChain);

  // Without the tool no chain can be read.
  root.Set("tool.codesign", root.dir() + "/no-such-tool");
  // The chain still holds the appended text from above, so the empty result also shows that it is
  // cleared when the tool is absent.
  EXPECT_TRUE(getCANameChain(maker, chain));
  EXPECT_EQ(chain, "");
  // A directory exists at the tool's path this time, so an existence check alone would not be
  // enough.
  root.Set("tool.codesign", root.dir());
  EXPECT_TRUE(getCANameChain(maker, chain));
}

}  // namespace
