/*
 * Tests the applications list parser on lists put together from small string builders, one per
 * level of the XML. The fixture writes each list to a temporary file, parses it with a sink that
 * records the country codes, and reads errors back from a captured log. Tables of cases cover
 * refused lists, the sum of sizes, manifest URLs and the hub description. One test outside the
 * fixture uses the overload without a sink and follows the country code into the events that are
 * posted.
 */
#include "core/applications_xml.h"

#include <gtest/gtest.h>

#include "core/base/context_test_support.h"
#include "services/tlm_test_support.h"
#include "testing/temp_root.h"
#include "util/xml_parser.h"

namespace {

// Must equal the module name the parser logs under, or Errors() would find nothing.
constexpr char kModule[] = "ZpxApplication";
constexpr char kConfigManifestUrl[] = "https://config.example/hub/manifest.xml";
// Makes Package leave the assetSize element out altogether, which the parser refuses; an empty
// string instead writes an empty element, which it accepts as 0.
constexpr char kNoSize[] = "-";

std::string Package(const std::string& size, const std::string& extra = "") {
  return "<package>" + extra + (size == kNoSize ? "" : "<assetSize>" + size + "</assetSize>") + "</package>";
}
// Puts all the packages into a single set; the case with several sets writes its XML by hand.
std::string Sets(const std::string& packages) {
  return "<packageSets><packageSet><packages>" + packages + "</packages></packageSet></packageSets>";
}
std::string Nev(const std::string& size = "100",
                const std::string& manifestUrl = "https://cdn.example/nev/manifest.xml") {
  return "<application><name>PXNEV</name>" +
         Sets(Package(size, "<version>3.2.0.5</version><manifestUrl>" + manifestUrl + "</manifestUrl>")) +
         "</application>";
}
std::string Hub(const std::string& size = "200") {
  return "<application><name>Pexora</name><version>5.1.0.7</version>" + Sets(Package(size)) + "</application>";
}
// For names the parser has no branch for: such an application adds its size but fills no field.
std::string Named(const std::string& name, const std::string& size) {
  return "<application><name>" + name + "</name>" + Sets(Package(size)) + "</application>";
}
constexpr char kCdn[] = "<cdn><secure>https://secure.example</secure><plain>http://plain.example</plain></cdn>";
constexpr char kCountry[] = "<metaData><countryCode>DE</countryCode></metaData>";
// An empty `cdn` or `meta` leaves that element out of the list.
std::string List(const std::string& applications, const std::string& cdn = kCdn,
                 const std::string& meta = kCountry) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><applications>" + cdn + applications + meta +
         "</applications>";
}

class ApplicationsXmlTest : public ::testing::Test {
 protected:
  // The parser takes the hub's manifest URL from the configuration, not from the list, so a known
  // value is set before each test.
  ApplicationsXmlTest() { log_.context->config.setProperty("manifestUrl", kConfigManifestUrl); }

  // Overwrites the same file on each call. Country codes pile up in countryCodes_ and fields of
  // info_ keep their last values, so a test that parses in a loop clears what it compares.
  bool Parse(const std::string& xml) {
    testing_support::WriteFile(path_, xml);
    return parseApplicationsXml(info_, path_, [this](const std::string& code) { countryCodes_.push_back(code); });
  }
  std::vector<std::string> Errors() const { return log_.Messages(tesk::kLogError, kModule); }

  // Must be declared before path_, whose initialiser uses it.
  testing_support::TempRoot root_;
  core_test::ContextWithLog log_;
  std::string path_ = root_.Path("/tmp/applications.xml");
  ZpxApplicationInfo info_;
  std::vector<std::string> countryCodes_;
};

TEST_F(ApplicationsXmlTest, ListsAreAcceptedOrRefusedWithTheirLine) {
  struct Case {
    const char* what;
    std::string xml;
    bool ok;
    // What had been added when the parse ended: a list refused for its count leaves 0, while a hub
    // package without a size leaves the 100 of the PXNEV package before it.
    uint64_t total;
    std::string error;  // the one line at 50 besides none about the country
  } cases[] = {
      {"one application", List(Nev()), false, 0, "Invalid number of application nodes in application info xml: 1"},
      {"three applications", List(Nev() + Hub() + Hub()), false, 0,
       "Invalid number of application nodes in application info xml: 3"},
      {"no application", List(""), false, 0, "Invalid number of application nodes in application info xml: 0"},
      {"two other names", List(Named("Reader", "5") + Named("Viewer", "7")), false, 12,
       "PXNEV or Pexora application info not present"},
      {"only the hub", List(Named("Reader", "5") + Hub("7")), false, 12,
       "PXNEV or Pexora application info not present"},
      {"hexadecimal and decimal", List(Nev("0x10") + Hub("16")), true, 32, ""},
      {"upper-case hexadecimal", List(Nev("0X10") + Hub("")), true, 16, ""},
      {"package without a size", List(Nev() + Hub(kNoSize)), false, 100,
       "package size tag not found in application xml"},
      {"empty package set", List(Nev("9") + "<application><name>Pexora</name>" + Sets("") + "</application>"), true,
       9, ""},
      {"application without sets", List(Nev("9") + "<application><name>Pexora</name></application>"), true, 9, ""},
      {"several sets and packages",
       List(Nev("1") + "<application><name>Pexora</name><packageSets><packageSet><packages>" + Package("2") +
            Package("4") + "</packages></packageSet><packageSet><packages>" + Package("8") +
            "</packages></packageSet></packageSets></application>"),
       true, 15, ""},
      {"application without a name", List(Nev() + "<application>" + Sets(Package("1")) + "</application>"), false,
       101, "Application name tag not found in application xml"},
      {"no XML", "applications", false, 0, "Invalid/corrupt application info xml recieved from server"},
      {"cut short", List(Nev() + Hub()).substr(0, 120), false, 0,
       "Invalid/corrupt application info xml recieved from server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.log->lines.clear();
    info_ = ZpxApplicationInfo{};
    // A leftover value that must not survive, not even when the file is no XML and the parse ends
    // before any size is read.
    info_.totalAssetSize = 999;
    EXPECT_EQ(Parse(c.xml), c.ok);
    EXPECT_EQ(info_.totalAssetSize, c.total);
    std::vector<std::string> errors = Errors();
    std::erase(errors, "No countryCode found in applicationXML");
    EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    // The closing trace line must appear exactly when the parse succeeds.
    EXPECT_EQ(log_.log->Has(tesk::kLogTrace, "Parsing of applications xml recieved from server successful"), c.ok);
  }
}

TEST_F(ApplicationsXmlTest, SuccessFillsEveryField) {
  ASSERT_TRUE(Parse(List(Nev() + Hub())));
  EXPECT_EQ(info_.nevVersion, "3.2.0.5");
  EXPECT_EQ(info_.nevManifestUrl, "https://cdn.example/nev/manifest.xml");
  EXPECT_EQ(info_.hubVersion, "5.1.0.7");
  // The builders' default sizes, 100 for PXNEV and 200 for the hub.
  EXPECT_EQ(info_.totalAssetSize, 300u);
  // Compares the whole list of trace lines, so an extra line or a changed order fails too.
  EXPECT_EQ(log_.Messages(tesk::kLogTrace, kModule),
            (std::vector<std::string>{"Parsing applications xml recieved from server", "countryCode: DE found in applicationXML",
                                      "Parsing of applications xml recieved from server successful"}));
}

// Only a leading "/" brings in the base: "nev/manifest.xml" stays as it is. An empty "secure"
// element and a list without "cdn" both leave the path without a base, and the parse still
// succeeds.
TEST_F(ApplicationsXmlTest, ARelativeManifestUrlGetsTheSecureBase) {
  struct Case {
    std::string manifestUrl, cdn, expected;
  } cases[] = {
      {"/nev/manifest.xml", kCdn, "https://secure.example/nev/manifest.xml"},
      {"/nev/manifest.xml", "<cdn><secure></secure></cdn>", "/nev/manifest.xml"},
      {"/nev/manifest.xml", "", "/nev/manifest.xml"},
      {"https://other.example/m.xml", kCdn, "https://other.example/m.xml"},
      {"nev/manifest.xml", kCdn, "nev/manifest.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifestUrl + " with " + c.cdn);
    EXPECT_TRUE(Parse(List(Nev("1", c.manifestUrl) + Hub(), c.cdn)));
    EXPECT_EQ(info_.nevManifestUrl, c.expected);
  }
}

// The "hub first" case matters because the "cdn" node has then left the list before PXNEV is read.
// The parse must still succeed and the hub must still get the node.
TEST_F(ApplicationsXmlTest, HubDescriptionEndsWithTheListsCdnAndTheConfiguredManifestUrl) {
  struct Case {
    const char* what;
    std::string list;
    bool cdn;
  } cases[] = {
      {"with cdn", List(Nev() + Hub()), true},
      {"hub first", List(Hub() + Nev()), true},
      {"without cdn", List(Nev() + Hub(), ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    info_ = ZpxApplicationInfo{};
    ASSERT_TRUE(Parse(c.list));
    XMLParser hub;
    ASSERT_TRUE(hub.initWithXMLString(info_.hubApplicationXml)) << info_.hubApplicationXml;
    EXPECT_TRUE(hub.nodeExistsXQuery("/application/*[last()][self::manifestUrl]"));
    std::string text;
    EXPECT_TRUE(hub.stringValueForXQuery("/application/manifestUrl", text));
    EXPECT_EQ(text, kConfigManifestUrl);
    // "cdn" has to come directly before the last element, which fixes the order of the two
    // additions. The search over the whole document below shows that without a "cdn" in the list
    // none turns up anywhere.
    EXPECT_EQ(hub.nodeExistsXQuery("/application/*[last()-1][self::cdn]"), c.cdn);
    EXPECT_EQ(hub.nodeExistsXQuery("//cdn"), c.cdn);
    if (c.cdn) {
      // The parser itself never reads "plain", so finding it here shows that the element moved
      // with all its children and not just the part the parser uses.
      EXPECT_TRUE(hub.stringValueForXQuery("/application/cdn/plain", text));
      EXPECT_EQ(text, "http://plain.example");
    }
    // The rest of the application stays as the list gave it.
    EXPECT_TRUE(hub.stringValueForXQuery("/application/version", text));
    EXPECT_EQ(text, "5.1.0.7");
    EXPECT_TRUE(hub.nodeExistsXQuery("/application/packageSets/packageSet/packages/package/assetSize"));
  }
}

// The parse fails for want of PXNEV, but the fields filled on the way remain and can be checked.
// The second hub application overwrites the description of the first, so the text examined here is
// the second's: it has the manifest URL but no "cdn". Both sizes count, 1 + 2 = 3.
TEST_F(ApplicationsXmlTest, ASecondHubApplicationFindsTheCdnMovedAway) {
  // Both named "Pexora": the first takes the node, the second gets none.
  ASSERT_FALSE(Parse(List(Hub("1") + Hub("2"))));
  XMLParser hub;
  ASSERT_TRUE(hub.initWithXMLString(info_.hubApplicationXml));
  EXPECT_FALSE(hub.nodeExistsXQuery("//cdn"));
  EXPECT_TRUE(hub.nodeExistsXQuery("/application/*[last()][self::manifestUrl]"));
  EXPECT_EQ(info_.totalAssetSize, 3u);
}

// An empty countryCode element is treated like a missing one: the sink is not called and the error
// line is logged, yet the parse succeeds.
TEST_F(ApplicationsXmlTest, CountryCodeReachesAnalyticsOnlyWhenTheListHasOne) {
  struct Case {
    std::string meta;
    std::vector<std::string> given;
    bool missingLogged;
  } cases[] = {
      {kCountry, {"DE"}, false},
      {"", {}, true},
      {"<metaData><countryCode></countryCode></metaData>", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    countryCodes_.clear();
    log_.log->lines.clear();
    EXPECT_TRUE(Parse(List(Nev() + Hub(), kCdn, c.meta)));
    EXPECT_EQ(countryCodes_, c.given);
    EXPECT_EQ(log_.log->Has(tesk::kLogError, "No countryCode found in applicationXML"), c.missingLogged);
  }
}

// Uses the overload that passes the code to the real wrapper. "FR" is set beforehand; the first
// list has no code, so the event after it still carries "FR", and the second list changes it to
// "DE". The order of the two lists matters, as the wrapper keeps its code between them.
TEST(ApplicationsXmlAnalyticsIntegration, LaterEventsCarryTheListsCountryCodeOrTheOneBefore) {
  tlm_test::WrapperWorld world;
  const std::string path = world.root.Path("/tmp/applications.xml");
  TLMWrapper::getInstance()->setCountryCode("FR");
  ZpxApplicationInfo info;
  for (const std::string& meta : {std::string(""), std::string(kCountry)}) {
    testing_support::WriteFile(path, List(Nev() + Hub(), kCdn, meta));
    EXPECT_TRUE(parseApplicationsXml(info, path));
    // One event after each parse, so the posted codes line up with the lists.
    TLMWrapper::getInstance()->sendServiceEvent("nev-test");
  }
  std::vector<std::string> codes;
  for (const tlm_test::PostedEvent& e : world.Flushed()) codes.push_back(e.Param("countryCode"));
  EXPECT_EQ(codes, (std::vector<std::string>{"FR", "DE"}));
}

// A file that was never written gives the same line as one that is not XML. The null sink does no
// harm, since the parse ends long before a country code is read.
TEST_F(ApplicationsXmlTest, MissingFileFailsAsUnreadable) {
  EXPECT_FALSE(parseApplicationsXml(info_, root_.Path("/tmp/none.xml"), nullptr));
  EXPECT_EQ(Errors(), std::vector<std::string>{"Invalid/corrupt application info xml recieved from server"});
}

}  // namespace
