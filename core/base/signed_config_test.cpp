/*
 * Checks that parseZpxConfigXml moves properties into the store when K7Config.xml matches its
 * signature file, and that a refused file changes nothing. The fixture signs with a test key,
 * writes both files into a temporary root and seeds the store with known values, so an overwrite
 * and a leftover can be told apart. Failures are recognised by the exact warning logged as well as
 * by the false result.
 */
#include <sys/stat.h>

#include <memory>

#include <gtest/gtest.h>

#include "core/base/application_context.h"
#include "core/base/context_test_support.h"
#include "testing/config_signer.h"
#include "testing/temp_root.h"
#include "util/signature_check.h"

namespace {

using testing_support::ConfigSigner;
using testing_support::WriteFile;

// Each property stands for one rule: a foreign namespace is skipped, a repeated name takes the
// last value, comments are dropped, nested elements and entities keep their XML form, and a
// missing name attribute becomes the empty key.
const std::string kConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<K7Config>\n  <config>\n"
    "    <namespace name=\"other.product\">\n      <property name=\"sapCode\">FOREIGN</property>\n"
    "    </namespace>\n    <namespace name=\"kiv.bootstrapper\">\n"
    "      <property name=\"sapCode\">first</property>\n"
    "      <property name=\"environment\">qe</property>\n"
    "      <!-- a comment first --><property name=\"contentUrl\"><!-- c --><url kind=\"x\">https://c.test/</url></property>\n"
    "      <property name=\"productName\">A &amp; B</property>\n"
    "      <property name=\"sapCode\">later</property>\n"
    "      <property>nameless</property>\n"
    "    </namespace>\n  </config>\n</K7Config>\n";

class SignedConfigTest : public ::testing::Test {
 protected:
  // These two values stand in the store before the file is applied. The file sets sapCode but not
  // version, so one shows overriding and the other shows that unrelated keys survive.
  SignedConfigTest() : root(signer.settings()), folder(root.Path("/Applications/Utilities/Zentu Pexora")) {
    context.context->config.setProperty("sapCode", "bundle");
    context.context->config.setProperty("version", "1.0");
  }

  // Writes the configuration and its signature file with the test key.
  void Write(const std::string& config) {
    WriteFile(folder + "/K7Config.xml", config);
    // The configuration has to be on disk first, because SignConfig is given its path. A failed
    // ASSERT leaves this helper only; the calling test runs on.
    ASSERT_TRUE(signer.SignConfig(folder + "/K7Config.xml"));
  }
  // 40 and "ApplicationContext" are the level and module parseZpxConfigXml passes to the log, so
  // lines from other modules do not disturb the comparison.
  std::vector<std::string> Warnings() const { return context.Messages(40, "ApplicationContext"); }
  std::string Value(const std::string& key) const { return context.context->config.findValue(key); }
  // Nothing of the file reached the store.
  void ExpectUntouched(const std::string& what) const {
    EXPECT_EQ(Value("sapCode"), "bundle") << what;
    // The fixture does not seed environment, so any value here would have come from the file.
    EXPECT_EQ(Value("environment"), "") << what;
    EXPECT_EQ(Value("version"), "1.0") << what;
  }

  // The order matters: root is initialised from signer, and folder from root. context is declared
  // last and so is destroyed first, while the temporary root still exists.
  ConfigSigner signer;
  testing_support::TempRoot root;
  std::string folder;
  core_test::ContextWithLog context;
};

TEST_F(SignedConfigTest, ValidFileOverridesTheStore) {
  Write(kConfig);
  EXPECT_TRUE(context.context->parseZpxConfigXml());
  // Properties are applied in document order, so "later" replaces "first".
  EXPECT_EQ(Value("sapCode"), "later");
  EXPECT_EQ(Value("environment"), "qe");
  EXPECT_EQ(Value("contentUrl"), "<url kind=\"x\">https://c.test/</url>");
  // The value is the node's XML text rather than its decoded text, so the entity stays as written.
  EXPECT_EQ(Value("productName"), "A &amp; B");
  EXPECT_EQ(Value(""), "nameless");
  EXPECT_EQ(Value("version"), "1.0");
  EXPECT_TRUE(Warnings().empty());
}

// The byte 0xe9 is é in ISO-8859-1 and must arrive as the UTF-8 pair c3 a9. Parsing from memory
// therefore has to respect the encoding named in the declaration.
TEST_F(SignedConfigTest, TheDeclaredEncodingOfTheVerifiedBytesHolds) {
  Write("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><K7Config><config><namespace name=\"kiv.bootstrapper\">"
        "<property name=\"productName\">Caf\xe9</property></namespace></config></K7Config>");
  EXPECT_TRUE(context.context->parseZpxConfigXml());
  EXPECT_EQ(Value("productName"), "Caf\xc3\xa9");
}

TEST_F(SignedConfigTest, FailuresApplyNothing) {
  const std::string size = std::to_string(kConfig.size());
  const std::string good = signer.Sign(kConfig);
  std::string changed = kConfig;
  // Changes a letter without changing the length, so the size check passes and the signature has
  // to catch it.
  changed[changed.find("first")] = 'F';
  const ConfigSigner stranger(3);
  // The number that follows is the status. Size 0 or an empty checksum gives 2, an empty file 4
  // and a differing size 5; 3 and 6 come from verifyConfigSignature. "many" parses as 0 and so
  // gives 2, while "-1" wraps to the largest 64-bit value and gives 5.
  const std::string failed = "Signature validation failed for K7Config file! TCE Return status : ";
  // An empty `signature` asks the loop to sign `config` properly. Such a case passes the signature
  // check and fails afterwards, in the parser or in the property query.
  struct Case {
    const char* what;
    std::string config, signature;
    std::vector<std::string> warnings;
  } cases[] = {
      {"one changed byte", changed, ConfigSigner::SignatureXml(size, good), {failed + "6"}},
      {"a size one byte more", kConfig, ConfigSigner::SignatureXml(std::to_string(kConfig.size() + 1), good),
       {failed + "5"}},
      {"a size one byte less", kConfig, ConfigSigner::SignatureXml(std::to_string(kConfig.size() - 1), good),
       {failed + "5"}},
      {"an empty signature", kConfig, ConfigSigner::SignatureXml(size, ""), {failed + "2"}},
      {"no signature element", kConfig, "<Signature><FileSize>" + size + "</FileSize></Signature>", {failed + "2"}},
      {"size 0", kConfig, ConfigSigner::SignatureXml("0", good), {failed + "2"}},
      {"size not a number", kConfig, ConfigSigner::SignatureXml("many", good), {failed + "2"}},
      {"a negative size", kConfig, ConfigSigner::SignatureXml("-1", good), {failed + "5"}},
      {"another key", kConfig, ConfigSigner::SignatureXml(size, stranger.Sign(kConfig)), {failed + "3"}},
      {"an empty file", "", ConfigSigner::SignatureXml("10", good), {failed + "4"}},
      {"a signature file that is no XML", kConfig, "<Signature>", {"Could not initialize K7Config sig file as XML data"}},
      {"every namespace foreign",
       "<K7Config><config><namespace name=\"kiv.bootstrapper.other\"><property name=\"sapCode\">X</property>"
       "</namespace><namespace name=\"KIV.BOOTSTRAPPER\"><property name=\"sapCode\">Y</property></namespace>"
       "</config></K7Config>",
       "", {"No kiv property node found in K7Config xml"}},
      {"a signed file that is no XML", "<K7Config><config>", "", {"Could not initialize K7Config xml"}},
  };
  for (const Case& c : cases) {
    WriteFile(folder + "/K7Config.xml", c.config);
    WriteFile(folder + "/K7Config.sig", c.signature.empty() ? ConfigSigner::SignatureXml(
                                                                  std::to_string(c.config.size()), signer.Sign(c.config))
                                                            : c.signature);
    // Without this, warnings of earlier cases would pile up and the comparison of the whole list
    // would fail.
    context.log->lines.clear();
    EXPECT_FALSE(context.context->parseZpxConfigXml()) << c.what;
    EXPECT_EQ(Warnings(), c.warnings) << c.what;
    ExpectUntouched(c.what);
  }
}

// FileSize is read with base 0, which takes the prefix into account and skips leading blanks:
// "0x3e8", "01750" and " 1000" all mean 1000.
TEST_F(SignedConfigTest, SizesInCNotation) {
  for (const std::string& size : {std::string("0x") + [] {
                                    char hex[32];
                                    snprintf(hex, sizeof hex, "%zx", kConfig.size());
                                    return std::string(hex);
                                  }(),
                                  [] {
                                    char octal[32];
                                    snprintf(octal, sizeof octal, "0%zo", kConfig.size());
                                    return std::string(octal);
                                  }(),
                                  " " + std::to_string(kConfig.size())}) {
    WriteFile(folder + "/K7Config.xml", kConfig);
    WriteFile(folder + "/K7Config.sig", ConfigSigner::SignatureXml(size, signer.Sign(kConfig)));
    // The round before left "later" in the store; putting "bundle" back makes the check below
    // prove that this round applied the file.
    context.context->config.setProperty("sapCode", "bundle");
    EXPECT_TRUE(context.context->parseZpxConfigXml()) << size;
    EXPECT_EQ(Value("sapCode"), "later") << size;
  }
}

TEST_F(SignedConfigTest, EitherFileMissingIsSkippedSilently) {
  WriteFile(folder + "/K7Config.xml", kConfig);
  EXPECT_FALSE(context.context->parseZpxConfigXml());
  // Writes both files, then removes the configuration, so the signature file is the one left
  // alone.
  Write(kConfig);
  unlink((folder + "/K7Config.xml").c_str());
  EXPECT_FALSE(context.context->parseZpxConfigXml());
  // Looks at the entire log, not just the warnings: both files are optional, so their absence is
  // no event.
  EXPECT_TRUE(context.log->lines.empty());
  ExpectUntouched("missing");
}

TEST_F(SignedConfigTest, AFileOfOneMebibyteOrMoreIsRefused) {
  // Padded with a comment to the size wanted.
  auto padded = [](size_t size) {
    std::string head = kConfig + "<!--";
    // The 3 is the length of "-->", which makes the result exactly `size` bytes. A comment after
    // the root element is valid XML, so the padded text still parses.
    return head + std::string(size - head.size() - 3, 'p') + "-->";
  };
  // 1048575 bytes, the largest size that is still applied.
  const std::string below = padded((1u << 20) - 1);
  Write(below);
  EXPECT_TRUE(context.context->parseZpxConfigXml());
  EXPECT_EQ(Value("sapCode"), "later");

  // Signed as the check digests such a file (in samples), so only the size refuses it.
  context.context->config.setProperty("sapCode", "bundle");
  // Clears what the accepted file has just set, so the second half does not start with its values.
  context.context->config.setProperty("environment", "");
  const std::string large = padded(1u << 20);
  const std::string path = folder + "/K7Config.xml";
  WriteFile(path, large);
  uint64_t fileSize = 0, sampledLength = 0;
  unsigned char* sampled = nullptr;
  ASSERT_EQ(readFileForDigest(path, fileSize, sampled, sampledLength), 0);
  // Takes over the array that readFileForDigest handed back, so it is freed even when an ASSERT
  // below returns early.
  std::unique_ptr<unsigned char[]> owned(sampled);
  // Confirms that the digest covers samples here, the situation the size limit exists for.
  ASSERT_LT(sampledLength, large.size());
  const std::string digest =
      testing_support::Md5(std::string(reinterpret_cast<const char*>(sampled), sampledLength));
  const std::string signature = signer.SignMessage(digest);
  SignatureCheckContext check;
  // Gives the file by path, whereas parseZpxConfigXml hands over the bytes it has read and sets
  // mode 1.
  check.path = path;
  check.size = large.size();
  check.modulus = signer.modulus().data();
  check.modulusLength = static_cast<uint32_t>(signer.modulus().size());
  check.exponent = signer.exponent().data();
  check.exponentLength = static_cast<uint32_t>(signer.exponent().size());
  check.signature = signature;
  // With the signature shown to match, the refusal below can come from the size alone.
  ASSERT_EQ(verifyConfigSignature(check), kSignatureAuthentic) << "the file check passes it";
  WriteFile(folder + "/K7Config.sig", ConfigSigner::SignatureXml(std::to_string(large.size()), signature));
  context.log->lines.clear();
  EXPECT_FALSE(context.context->parseZpxConfigXml());
  // No status number appears, since the size branch returns before the signature is looked at.
  EXPECT_EQ(Warnings(), std::vector<std::string>{"K7Config file is 1 MiB or larger and is not applied: " + path});
  EXPECT_EQ(Value("sapCode"), "bundle");
}

}  // namespace
