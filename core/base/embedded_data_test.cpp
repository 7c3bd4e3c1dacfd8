/*
 * Runs getEmbeddedData and ApplicationContext::init against real disk images built inside a
 * temporary root. A builder writes the image, hdiutil attaches it under the root's Volumes folder,
 * and settings such as "bundle" and "os_version" tell the code where it runs and on which system.
 * The outcome is read back from the returned flag, the text, the context's volumePath and the
 * logged messages. Volumes and settings last for the whole test, so the order of attaching,
 * setting and detaching matters within each one.
 */
#include "core/base/embedded_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/application_context.h"
#include "core/base/context_test_support.h"
#include "platform/child_process.h"
#include "platform/file_copy.h"
#include "platform/settings.h"
#include "testing/config_signer.h"
#include "testing/disk_image_builder.h"
#include "testing/temp_root.h"

namespace {

using testing_support::DiskImageBuilder;
using testing_support::TempRoot;

// The %20 stays encoded in what getEmbeddedData hands back, since the tests compare against this
// exact text; percent-decoding belongs to the later import into the configuration.
const std::string kJson = R"({"sapcode":"PHSP","version":"25.0","contextParams":{"mid":"m%201"}})";

// Returned by value, so each test can add its own description, property list or signature to a
// fresh builder. The config.xml text matters too: one test changes a single letter of it in a copy
// to make the two bundles differ.
DiskImageBuilder Bundle() {
  return DiskImageBuilder()
      .Folder("Install.app/")
      .File("Install.app/Contents/MacOS/Install", "#!/bin/sh\n", 0100755)
      .File("Install.app/Contents/Resources/config.xml", "<config><sapCode>x</sapCode></config>")
      .Link("Install.app/Contents/Frameworks", "../Resources");
}

// Shared set-up for tests that attach one or more images and then ask a single context for the
// description. The context keeps volumePath between calls, so a test that reads twice clears it
// first wherever it wants to see what the second call stored.
class EmbeddedDataIntegration : public ::testing::Test {
 protected:
  // Builds and attaches an image at <root>/Volumes/<name>, and runs from the
  // bundle on it.
  std::string Attach(const DiskImageBuilder& builder, const std::string& name = "Installer") {
    const std::string image = root.Path("/tmp/" + name + ".dmg");
    EXPECT_TRUE(builder.Build(image));
    const std::string mountPoint = root.Path("/Volumes/" + name);
    // Starts at -1 so a tool that never ran cannot look like exit status 0. The checks here are
    // EXPECT rather than ASSERT because a fatal gtest assertion can only be used in a function
    // returning void.
    int status = -1;
    std::string out;
    EXPECT_TRUE(platform::RunTool(platform::ToolPath("hdiutil"), {"attach", image, "-mountpoint", mountPoint},
                                  &status, &out, true));
    EXPECT_EQ(status, 0) << out;
    // The last Attach decides which bundle the code believes it runs from; a test that wants
    // another location sets "bundle" again afterwards.
    root.Set("bundle", mountPoint + "/Install.app");
    return image;
  }

  // Hands back the text and stores the success flag through `ok`. The text starts as "stale", so a
  // successful call that wrote nothing would fail the comparison with the expected JSON.
  std::string Read(bool* ok) {
    std::string out = "stale";
    *ok = context.context->getEmbeddedData(out);
    return out;
  }

  // Declared before the context, so the root is constructed first and destroyed last, and its
  // folders outlive the context that works in them.
  TempRoot root;
  core_test::ContextWithLog context;
};

TEST_F(EmbeddedDataIntegration, ReturnsTheEmbeddedDescriptionAndTheVolume) {
  // The same description must be found with and without a signature block in the image, so both
  // passes expect identical results.
  for (bool signedImage : {false, true}) {
    DiskImageBuilder builder = Bundle().ProductDetails(kJson);
    if (signedImage) builder.SignatureBlock(std::string(300, 'S'));
    const std::string name = signedImage ? "Signed" : "Plain";
    const std::string image = Attach(builder, name);
    // The context is shared by both passes; without the reset the second pass would start with the
    // volume of the first.
    context.context->volumePath.clear();
    bool ok = false;
    EXPECT_EQ(Read(&ok), kJson) << name;
    EXPECT_TRUE(ok) << name;
    EXPECT_EQ(context.context->volumePath, root.Path("/Volumes/" + name));
    // The last message must name the image file, not the mount point, which shows that the volume
    // was traced back to the file it was attached from.
    EXPECT_EQ(context.Messages(20, "ApplicationContext").back(), "Mounted DMG path : " + image);
    // The same bundle on two volumes would be found on the first.
    int status = -1;
    ASSERT_TRUE(platform::RunTool(platform::ToolPath("hdiutil"), {"detach", context.context->volumePath}, &status));
    ASSERT_EQ(status, 0);
  }
}

TEST_F(EmbeddedDataIntegration, ACopyOfTheBundleElsewhereFindsItsVolume) {
  Attach(Bundle().ProductDetails(kJson));
  // A path shaped like the one macOS uses when it runs a translocated app. It says nothing about
  // the volume, so the volume has to be found by comparing bundles.
  const std::string copy = root.Path("/private/var/folders/xy/T/AppTranslocation/ABCD/d/Install.app");
  // Only the parent folders are made here; the bundle folder itself is left to CopyTree.
  std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
  ASSERT_TRUE(platform::CopyTree(root.Path("/Volumes/Installer/Install.app"), copy, false));
  root.Set("bundle", copy);
  bool ok = false;
  // 11.0.1 and 14.2 have minor numbers below 12, so a check that looked at the minor number alone
  // would wrongly treat them as older than 10.12.
  for (const char* version : {"10.12.0", "10.15.7", "11.0.1", "14.2"}) {
    root.Set("os_version", version);
    EXPECT_EQ(Read(&ok), kJson) << version;
    EXPECT_TRUE(ok) << version;
  }
  // An older system looks only at the path.
  root.Set("os_version", "10.11.6");
  // The loop above left the volume recorded. Clearing it lets the empty check below prove that the
  // failed call stored nothing.
  context.context->volumePath.clear();
  Read(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(context.context->volumePath, "");

  // A copy that differs is no copy of the volume's bundle.
  root.Set("os_version", "10.15.7");
  // Only x becomes y, so the file keeps its size and the difference lies in its content alone.
  testing_support::WriteFile(copy + "/Contents/Resources/config.xml", "<config><sapCode>y</sapCode></config>");
  Read(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(context.Messages(40, "ApplicationContext").back(), "Unable to fetch mounted DMG path");
}

// Counterpart to the copy test: 10.11.6 does no search, but a bundle path that itself lies under
// Volumes is enough to find the image.
TEST_F(EmbeddedDataIntegration, OlderSystemFromTheVolumeItself) {
  Attach(Bundle().ProductDetails(kJson));
  root.Set("os_version", "10.11.6");
  bool ok = false;
  EXPECT_EQ(Read(&ok), kJson);
  EXPECT_TRUE(ok);
}

TEST_F(EmbeddedDataIntegration, VolumesThatAreNotTheImage) {
  // A declared volume without "removable": false, nothing recorded.
  const std::string folder = root.Path("/Volumes/Stick/Install.app");
  testing_support::WriteFile(folder + "/Contents/MacOS/Install", "#!/bin/sh\n");
  root.Set("bundle", folder);
  // Starts true, so the false expected below can only come from the call.
  bool ok = true;
  Read(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(context.context->volumePath, "");
  // The whole list is compared, so this also requires that nothing else was logged at this level
  // up to here.
  EXPECT_EQ(context.Messages(40, "ApplicationContext"), std::vector<std::string>{"Unable to fetch mounted DMG path"});

  // Removable, but the image tool does not list it: false, the volume kept.
  root.Set("volume.Stick.removable", "1");
  // The volume is recorded before the image behind it is looked up, so a failure in the later step
  // leaves volumePath filled.
  Read(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(context.context->volumePath, root.Path("/Volumes/Stick"));

  // Without the tool nothing is listed either.
  context.context->volumePath.clear();
  Attach(Bundle().ProductDetails(kJson));
  // Has to come after Attach, which needs the working tool itself to mount the image.
  root.Set("tool.hdiutil", root.Path("/tmp/no-such-tool"));
  Read(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(context.context->volumePath, root.Path("/Volumes/Installer"));
}

// An image is attached and would offer a description, but the bundle path lies outside Volumes. On
// 10.11.6 the path is all that counts, so the call fails and records no volume.
TEST_F(EmbeddedDataIntegration, BundleOutsideVolumesOnAnOlderSystem) {
  Attach(Bundle().ProductDetails(kJson));
  root.Set("os_version", "10.11.6");
  root.Set("bundle", root.Path("/Applications/Install.app"));
  bool ok = true;
  Read(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(context.context->volumePath, "");
}

// Swaps the property list of an attached image and checks which shapes still yield a description.
// The first ProductDetails entry wins, its string must follow the key and be closed, and its
// Base64 must decode: "abc" has three characters where a group needs four.
TEST_F(EmbeddedDataIntegration, MalformedTrailersAndPropertyLists) {
  const std::string base64 = "eyJzYXBjb2RlIjoiWCJ9";  // {"sapcode":"X"}
  const std::string entry = "<key>ProductDetails</key><string>" + base64 + "</string>";
  const std::string image = Attach(Bundle().ProductDetails(kJson));
  // In the NUL case the explicit length of 8 keeps the zero byte after the seven characters of the
  // plist tag; without it the string would end before the NUL and the case would test nothing.
  struct Case {
    const char* what;
    DiskImageBuilder builder;
    bool found;
  } cases[] = {
      {"second entry ignored",
       Bundle().RawPropertyList("<plist><dict>" + entry +
                                "<key>ProductDetails</key><string>c2Vjb25k</string></dict></plist>"),
       true},
      {"no end tag", Bundle().RawPropertyList("<plist><dict><key>ProductDetails</key><string>" + base64), false},
      {"no string after the key", Bundle().RawPropertyList("<plist><dict><key>ProductDetails</key></dict>"), false},
      {"a string only before the key",
       Bundle().RawPropertyList("<string>" + base64 + "</string><key>ProductDetails</key>"), false},
      {"no entry", Bundle().Property("Other", base64), false},
      {"a NUL before the entry", Bundle().RawPropertyList(std::string("<plist>\0", 8) + entry), false},
      {"Base64 that does not decode", Bundle().Property("ProductDetails", "abc"), false},
  };
  for (const Case& c : cases) {
    // The attached image stays; its file is replaced behind it.
    ASSERT_TRUE(c.builder.Build(image)) << c.what;
    bool ok = !c.found;
    std::string out = Read(&ok);
    EXPECT_EQ(ok, c.found) << c.what;
    // The text is compared only on success; these cases leave open what a failed call puts in it.
    // The expected JSON differs from kJson, so a leftover of the first image cannot pass.
    if (c.found) {
      EXPECT_EQ(out, R"({"sapcode":"X"})") << c.what;
    }
  }
}

// Writes chosen offset and length words into the trailer. Only the low 32 bits of each count, so
// bits set above them change nothing, and 1 << 32 reads as offset 0, where no property list lies.
TEST_F(EmbeddedDataIntegration, TrailerWordsAsTheyAreWritten) {
  const std::string image = Attach(Bundle().ProductDetails(kJson));
  // Where the property list lies in an image built normally.
  const std::string plist = Bundle().ProductDetails(kJson).PropertyListText();
  const std::string bytes = testing_support::ReadFile(image);
  const uint64_t offset = bytes.find(plist), length = plist.size(), size = bytes.size();
  ASSERT_NE(offset, std::string::npos);
  // The last case needs a sum wider than 32 bits: 0xFFFFFFF0 + 0x20 is 0x100000010, which would
  // wrap to 0x10 and seem to lie inside the file. The length case before it ends exactly one byte
  // past the end.
  struct Case {
    const char* what;
    uint64_t offset, length;
    bool found;
  } cases[] = {
      {"as built", offset, length, true},
      {"high word of the offset set", offset | 0xABCD000000000000ull, length, true},
      {"high word of the length set", offset, length | (7ull << 32), true},
      {"offset past the end", size + 10, length, false},
      {"offset at 4 GiB is read as 0", 1ull << 32, length, false},
      {"length past the end", offset, size - offset + 1, false},
      {"offset and length overflowing", 0xFFFFFFF0ull, 0x20ull, false},
  };
  for (const Case& c : cases) {
    // The content is the same as in the first build, so the property list lies at the offset
    // measured there and only the trailer words differ.
    ASSERT_TRUE(Bundle().ProductDetails(kJson).PropertyListPointer(c.offset, c.length).Build(image)) << c.what;
    bool ok = !c.found;
    std::string out = Read(&ok);
    EXPECT_EQ(ok, c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(out, kJson) << c.what;
    }
  }

  // A file too short for a trailer.
  testing_support::WriteFile(image, std::string(100, 'x'));
  bool ok = true;
  Read(&ok);
  EXPECT_FALSE(ok);
}

// The sources in their order: the bundle's configuration, the image's
// description, the signed configuration, the command line.
TEST(EmbeddedDataInitIntegration, TheImageThenTheSignedConfigurationThenTheCommandLine) {
  const testing_support::ConfigSigner signer;
  // The root takes over the signer's settings, so the signer has to exist first.
  TempRoot root(signer.settings());
  const std::string folder = root.Path("/Applications/Utilities/Zentu Pexora");
  testing_support::WriteFile(folder + "/K7Config.xml",
                             "<K7Config><config><namespace name=\"kiv.bootstrapper\">"
                             "<property name=\"version\">signed</property>"
                             "<property name=\"environment\">qe</property>"
                             "</namespace></config></K7Config>");
  // Signing comes after the file is written, because the signature has to cover its final content.
  ASSERT_TRUE(signer.SignConfig(folder + "/K7Config.xml"));
  // Each value shows which source won. The version goes from "b" over "e" to "signed", the
  // environment from "stg" over "qe" to the command line's "prod", and the product name is set by
  // the bundle alone. With the broken description "{" the bundle's sapCode stays and init carries
  // on with the later sources.
  struct Case {
    const char* what;
    std::string description;
    std::string sapCode;
    std::vector<std::string> warnings, found;
  } cases[] = {
      {"a description", R"({"sapcode":"embedded","version":"e","environment":"stg"})", "EMBEDDED", {},
       {"Found embedded data.", "Embedded Json contextParams : null\n"}},
      {"no JSON", "{", "BUNDLE", {"Failed to initialize with embedded json data."}, {"Found embedded data."}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string image = root.Path("/tmp/i" + std::to_string(n) + ".dmg");
    const std::string mountPoint = root.Path("/Volumes/I" + std::to_string(n++));
    ASSERT_TRUE(DiskImageBuilder()
                    .File("Install.app/Contents/MacOS/Install", "#!/bin/sh\n", 0100755)
                    .File("Install.app/Contents/Resources/config.xml",
                          "<config><sapCode>bundle</sapCode><version>b</version><productName>P</productName></config>")
                    .ProductDetails(c.description)
                    .Build(image));
    int status = -1;
    ASSERT_TRUE(platform::RunTool(platform::ToolPath("hdiutil"), {"attach", image, "-mountpoint", mountPoint}, &status));
    ASSERT_EQ(status, 0);
    root.Set("bundle", mountPoint + "/Install.app");
    // A new context for each pass, so the exact comparison of messages sees this pass alone.
    core_test::ContextWithLog log;
    const char* argv[] = {"Install", "--environment=prod"};
    log.context->init(2, argv);
    // The getter returns capitals: "bundle" in the file is expected as "BUNDLE", and the
    // environment below behaves the same way.
    EXPECT_EQ(log.context->config.getSapCode(), c.sapCode) << c.what;
    EXPECT_EQ(log.context->config.getVersion(), "signed") << c.what;
    EXPECT_EQ(log.context->config.getProductName(), "P") << c.what;
    EXPECT_EQ(log.context->config.getEnvironment(), "PROD") << c.what;
    EXPECT_EQ(log.context->volumePath, mountPoint) << c.what;
    EXPECT_EQ(log.Messages(40, "ApplicationContext"), c.warnings) << c.what;
    std::vector<std::string> debug = log.Messages(20, "ApplicationContext");
    // Other messages may stand between these, so each line is only looked for, unlike the exact
    // comparison above.
    for (const std::string& line : c.found) {
      EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << c.what << ": " << line;
    }
    ASSERT_TRUE(platform::RunTool(platform::ToolPath("hdiutil"), {"detach", mountPoint}, &status));
  }
}

// Calls the reader directly on a descriptor. It returns the entry still in Base64, "e30=" for
// "{}"; getEmbeddedData is the one that hands out decoded text. The caller keeps ownership of the
// descriptor and closes it.
TEST(ProductDetailsFromImageTest, ReadsOnlyInsideTheContent) {
  TempRoot root;
  const std::string image = root.Path("/tmp/a.dmg");
  ASSERT_TRUE(DiskImageBuilder().File("f", "x").ProductDetails("{}").SignatureBlock("sig").Build(image));
  int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string out;
  EXPECT_TRUE(readProductDetailsFromImage(fd, out));
  EXPECT_EQ(out, "e30=");
  close(fd);
}

}  // namespace
