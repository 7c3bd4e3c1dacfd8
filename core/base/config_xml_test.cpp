/*
 * Checks the settings store from its plain getters up to the file it writes. The URL tests point
 * the seven service bases at distinct hosts through a TempRoot, so a result shows which base was
 * chosen; one test leaves them unset to look at the built-in defaults. Many tests are tables of
 * input and expected result, where a missing key and an empty one are separate rows because
 * several getters treat them differently. The product info tests share a fixture with a small
 * filled store and write inside the temporary root.
 */
#include "core/base/config_xml.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "core/base/context_test_support.h"
#include "platform/users.h"
#include "testing/temp_root.h"
#include "util/json.h"
#include "util/json_utils.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempRoot;
using testing_support::WriteFile;

// The seven bases pointed somewhere a test can tell apart.
const std::map<std::string, std::string> kBases = {
    {kFulfilmentProductionSetting, "https://fulfil.prod.test"},
    {kFulfilmentStageSetting, "https://fulfil.stage.test"},
    {kFulfilmentQeSetting, "https://fulfil.qe.test"},
    {kWebSiteProductionSetting, "https://web.prod.test"},
    {kWebSiteStageSetting, "https://web.stage.test"},
    {kNotificationProductionSetting, "https://notify.prod.test"},
    {kNotificationStageSetting, "https://notify.stage.test"},
};

// Leaves out keys whose value is nullopt, so one table can hold both "missing" and "present but
// empty"; setting them to "" would make the two rows the same.
ConfigXml StoreWith(const std::map<std::string, std::optional<std::string>>& values) {
  ConfigXml config;
  for (const auto& [key, value] : values) {
    if (value) config.setProperty(key, *value);
  }
  return config;
}

// The same text goes to all four switches. "TRUE" and "yes" are the telling rows: the three screen
// switches accept nothing but "true" and turn off, while the icon switch rejects nothing but
// "false" and turns on.
TEST(ConfigXmlTest, SwitchesReadMissingAndEmptyAsTheirDefault) {
  struct Case {
    std::optional<std::string> text;
    bool shown;  // showAuth, showSurvey, showPII
    bool icon;   // iconInProgressBar
  } cases[] = {
      {std::nullopt, true, false}, {"", true, false},     {"true", true, true},
      {"TRUE", false, true},       {"false", false, false}, {"yes", false, true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, with quotes so that empty text can be told from a missing key.
    const std::string what = c.text ? "\"" + *c.text + "\"" : "missing";
    ConfigXml config = StoreWith({{"showAuth", c.text}, {"showSurvey", c.text}, {"showPII", c.text},
                                  {"iconInProgressBar", c.text}});
    EXPECT_EQ(config.getShowAuth(), c.shown) << what;
    EXPECT_EQ(config.getShowSurvey(), c.shown) << what;
    EXPECT_EQ(config.getShowPII(), c.shown) << what;
    EXPECT_EQ(config.getIconInProgressBar(), c.icon) << what;
  }
}

// Covers the getters that change the stored text (the default of kivExp, upper-casing) next to
// those that return it as it is, and keys that have no getter of their own.
TEST(ConfigXmlTest, ValueGettersAndTheirTransformations) {
  ConfigXml config;
  EXPECT_EQ(config.getKivExp(), "default");
  // An empty kivExp counts as missing, unlike an empty URL override.
  config.setProperty("kivExp", "");
  EXPECT_EQ(config.getKivExp(), "default");
  config.setProperty("kivExp", "variantB");
  EXPECT_EQ(config.getKivExp(), "variantB");

  config.setProperty("sapCode", "phsp");
  config.setProperty("sapcode", "other");  // keys are case-sensitive
  config.setEnvironment("sTaGe");
  config.setProperty("UsageMeterVersion", "7");
  config.setProperty("kor_uuid", "k-1");
  config.setProperty("productSize", "1234");
  EXPECT_EQ(config.getSapCode(), "PHSP");
  EXPECT_EQ(config.getEnvironment(), "STAGE");
  EXPECT_EQ(config.getUsageMeterVersion(), "7");
  EXPECT_EQ(config.getKorUuid(), "k-1");
  EXPECT_EQ(config.findValue("productSize"), "1234");
  // The two spellings are separate entries: getSapCode read "phsp", and this one still holds
  // "other".
  EXPECT_EQ(config.findValue("sapcode"), "other");
  EXPECT_EQ(config.findValue("missing"), "");
  EXPECT_EQ(config.getVersion(), "");
  // A lookup adds nothing: the missing key stays missing for the overrides.
  EXPECT_NE(config.getPackageServiceUrl(), "");
}

// Upper-casing makes "stg", "Stage" and "STG" equal, but nothing is trimmed, so " stg" with its
// leading space ends on production. "QE" changes the fulfilment base alone; its web site and
// notification hosts are the production ones.
TEST(ConfigXmlTest, EnvironmentChoosesTheBases) {
  TempRoot root(kBases);
  struct Case {
    std::optional<std::string> environment;
    const char* fulfilment;
    const char* web;
    const char* notification;
  } cases[] = {
      {"stg", "https://fulfil.stage.test", "https://web.stage.test", "https://notify.stage.test"},
      {"Stage", "https://fulfil.stage.test", "https://web.stage.test", "https://notify.stage.test"},
      {"STG", "https://fulfil.stage.test", "https://web.stage.test", "https://notify.stage.test"},
      {"QE", "https://fulfil.qe.test", "https://web.prod.test", "https://notify.prod.test"},
      {"qe", "https://fulfil.qe.test", "https://web.prod.test", "https://notify.prod.test"},
      {"PROD", "https://fulfil.prod.test", "https://web.prod.test", "https://notify.prod.test"},
      {"DEV1", "https://fulfil.prod.test", "https://web.prod.test", "https://notify.prod.test"},
      {"", "https://fulfil.prod.test", "https://web.prod.test", "https://notify.prod.test"},
      {std::nullopt, "https://fulfil.prod.test", "https://web.prod.test", "https://notify.prod.test"},
      {" stg", "https://fulfil.prod.test", "https://web.prod.test", "https://notify.prod.test"},
  };
  for (const Case& c : cases) {
    const std::string what = c.environment ? "\"" + *c.environment + "\"" : "missing";
    ConfigXml config = StoreWith({{"environment", c.environment}});
    const std::string f = c.fulfilment;
    EXPECT_EQ(config.getFulfilmentBaseUrl(), f) << what;
    EXPECT_EQ(config.getWebSiteUrl(), c.web) << what;
    EXPECT_EQ(config.getNotificationBaseUrl(), c.notification) << what;
    // The paths are spelled out in full here, so a changed service version or query in the getters
    // shows up as a failure.
    EXPECT_EQ(config.getPackageServiceUrl(), f + "/zentu-dsv-external/core/v1/applications") << what;
    EXPECT_EQ(config.getFeatureServiceUrl(), f + "/zentu-dsv-external/core/v3/features") << what;
    EXPECT_EQ(config.getProductServiceUrl(),
              f + "/zentu-dsv-external/core/v4/products/all?channel=pxm&channel=sti")
        << what;
    EXPECT_EQ(config.getContextServiceUrl(), f + "/zentu-dsv-external/core/v2/context") << what;
    EXPECT_EQ(config.getSmsServiceUrl(), std::string(c.notification) + "/nfy/v1/sms") << what;
  }
}

// TempRoot is made without bases, so the getters fall back to the table in the code. The three
// environments together reach all seven entries: production and stage of each service, and the
// fulfilment base for "QE".
TEST(ConfigXmlTest, DefaultBasesAreHttpsWithoutTrailingSlash) {
  TempRoot root;
  for (const char* environment : {"", "STG", "QE"}) {
    ConfigXml config;
    config.setEnvironment(environment);
    for (const std::string& url :
         {config.getFulfilmentBaseUrl(), config.getWebSiteUrl(), config.getNotificationBaseUrl()}) {
      // rfind with position 0 can match at the start alone, which makes it a test for the prefix.
      EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
      EXPECT_GT(url.size(), 8u);
      // The getters append paths that begin with a slash; a base ending in one would give a double
      // slash.
      EXPECT_NE(url.back(), '/') << url;
    }
  }
}

// Walks each overridable URL through its three states: key missing gives the built URL, key empty
// gives empty text, key filled gives exactly that text.
TEST(ConfigXmlTest, OverridesTellEmptyFromMissing) {
  TempRoot root(kBases);
  struct Case {
    const char* key;
    std::string (ConfigXml::*getter)() const;
  } cases[] = {
      {"packageServiceUrl", &ConfigXml::getPackageServiceUrl},
      {"featureServiceUrl", &ConfigXml::getFeatureServiceUrl},
      {"productServiceUrl", &ConfigXml::getProductServiceUrl},
  };
  for (const Case& c : cases) {
    ConfigXml config;
    // Taken before the key is set, and it also shows that the getter does not create the key by
    // looking for it.
    const std::string built = (config.*c.getter)();
    EXPECT_EQ(built.rfind("https://fulfil.prod.test/zentu-dsv-external/core/", 0), 0u) << c.key;
    config.setProperty(c.key, "");
    EXPECT_EQ((config.*c.getter)(), "") << c.key;
    config.setProperty(c.key, "https://override.test/x");
    EXPECT_EQ((config.*c.getter)(), "https://override.test/x") << c.key;
  }

  // The context and SMS URLs listen to nothing but the environment.
  ConfigXml config;
  // Fills the store with keys that sound as if they could redirect these URLs, including the
  // override keys of other getters; none may have an effect.
  for (const char* key : {"packageServiceUrl", "featureServiceUrl", "productServiceUrl", "contextServiceUrl",
                          "contentUrl", "smsServiceUrl", "notificationBaseUrl", "fulfilmentBaseUrl",
                          "sapCode", "locale"}) {
    config.setProperty(key, "https://override.test/" + std::string(key));
  }
  EXPECT_EQ(config.getContextServiceUrl(), "https://fulfil.prod.test/zentu-dsv-external/core/v2/context");
  EXPECT_EQ(config.getSmsServiceUrl(), "https://notify.prod.test/nfy/v1/sms");
  // The environment is read on each call, so the same object moves to the stage hosts at once.
  config.setEnvironment("stg");
  EXPECT_EQ(config.getContextServiceUrl(), "https://fulfil.stage.test/zentu-dsv-external/core/v2/context");
  EXPECT_EQ(config.getSmsServiceUrl(), "https://notify.stage.test/nfy/v1/sms");
}

// The rows mark the edges of the country rule. "en_" has three characters and therefore no
// country, "zh_TW_x" uses the two characters after the first underscore and ignores the rest, and
// "pt_BR" and "pt_PT" meet in the same folder by different branches: the first from the language,
// the second from the country.
TEST(ConfigXmlTest, ContentUrlPerLocale) {
  TempRoot root(kBases);
  const std::string base = "https://web.prod.test";
  struct Case {
    const char* locale;
    std::string url;
  } cases[] = {
      {"en_US", base + "/kiv/phsp.html?kiv=true"},
      {"es_US", base + "/kiv/phsp.html?kiv=true"},
      {"en_GB", base + "/gb/kiv/phsp.html?kiv=true"},
      {"de_DE", base + "/de/kiv/phsp.html?kiv=true"},
      {"fr_FR", base + "/fr/kiv/phsp.html?kiv=true"},
      {"fr_CA", base + "/ca_fr/kiv/phsp.html?kiv=true"},
      {"en_CA", base + "/ca/kiv/phsp.html?kiv=true"},
      {"pt_BR", base + "/pt/kiv/phsp.html?kiv=true"},
      {"pt_PT", base + "/pt/kiv/phsp.html?kiv=true"},
      {"zh_TW_x", base + "/tw/kiv/phsp.html?kiv=true"},
      {"en", base + "/kiv/phsp.html?kiv=true"},
      {"en_", base + "/kiv/phsp.html?kiv=true"},
      {"", base + "/kiv/phsp.html?kiv=true"},
  };
  ConfigXml config;
  for (const Case& c : cases) EXPECT_EQ(config.getContentUrl("PHSP", c.locale), c.url) << c.locale;

  // The page name is one path piece, whatever the image says.
  EXPECT_EQ(config.getContentUrl("../A?b", "en_US"), base + "/kiv/..%2Fa%3Fb.html?kiv=true");
  // A lone 0xff byte is not valid UTF-8 and cannot be encoded, so there is no URL at all rather
  // than one with a damaged page name.
  EXPECT_EQ(config.getContentUrl("\xff", "en_US"), "");

  config.setEnvironment("stage");
  // The environment changes the host while the country folder and page stay the same.
  EXPECT_EQ(config.getContentUrl("PHSP", "en_GB"), "https://web.stage.test/gb/kiv/phsp.html?kiv=true");
  // A present contentUrl wins over page name and locale, even when it is empty.
  config.setProperty("contentUrl", "");
  EXPECT_EQ(config.getContentUrl("PHSP", "fr_CA"), "");
  config.setProperty("contentUrl", "https://content.test/page");
  EXPECT_EQ(config.getContentUrl("PHSP", "fr_CA"), "https://content.test/page");
}

// The sample mixes what the reader has to cope with: a root of any name, attributes, a repeated
// element, nested markup, a comment and an empty element.
TEST(ConfigXmlTest, BundleConfigurationReplacesTheStore) {
  ConfigXml config;
  config.setProperty("stale", "x");
  ASSERT_TRUE(config.initWithConfigXml(
      "<?xml version=\"1.0\"?>\n<anyRoot kind=\"ignored\">\n"
      "  <sapCode>first</sapCode>\n  <version attr=\"a\">1.2</version>\n"
      "  <sapCode>second</sapCode>\n  <productName>Pro <b>Suite</b> X</productName>\n"
      "  <!-- a comment -->\n  <showAuth/>\n</anyRoot>\n"));
  // The first of the two sapCode elements is kept, then upper-cased by the getter.
  EXPECT_EQ(config.getSapCode(), "FIRST");
  EXPECT_EQ(config.getVersion(), "1.2");
  // The text inside the nested element is joined with the text around it: "Pro ", "Suite" and " X"
  // make one value.
  EXPECT_EQ(config.getProductName(), "Pro Suite X");
  EXPECT_EQ(config.findValue("stale"), "");
  // An attribute of the root is not a setting; child elements alone become keys.
  EXPECT_EQ(config.findValue("kind"), "");
  // Present but empty.
  config.setProperty("productServiceUrl", "");
  // The empty showAuth element reads as unset, which leaves the screen on.
  EXPECT_TRUE(config.getShowAuth());

  // Empty text, plain text, mismatched tags and an undefined entity all fail to parse. The call
  // still reports success, and the earlier sapCode is gone because the empty result replaces the
  // map.
  for (const char* bad : {"", "not xml", "<a><b></a>", "<a>&undefined;</a>"}) {
    ConfigXml store;
    store.setProperty("sapCode", "kept?");
    EXPECT_TRUE(store.initWithConfigXml(bad)) << bad;
    EXPECT_EQ(store.getSapCode(), "") << bad;
  }
}

// Numbers and booleans arrive as their text, while empty, null, missing, object and array members
// leave the store as it was.
TEST(ConfigXmlTest, SetFromJsonCopiesNonEmptyTexts) {
  Json::Value object;
  ASSERT_TRUE(JsonUtils::Parse(
      R"({"SAPCODE":"phsp","size":12,"flag":false,"empty":"","nothing":null,"obj":{"a":1},"arr":[1]})",
      object));
  ConfigXml config;
  // Values set beforehand make a skipped member visible: "empty" and "obj" would lose "kept" if
  // the copy went through.
  config.setProperty("empty", "kept");
  config.setProperty("obj", "kept");
  // The member is found as "SAPCODE" although "sapcode" is asked for, and is stored under the
  // exact spelling of the key, "sapCode".
  config.setFromJson(object, "sapCode", "sapcode");
  // With an empty member name the key itself is the name to look for.
  config.setFromJson(object, "size", "");
  config.setFromJson(object, "flag", "");
  config.setFromJson(object, "empty", "");
  config.setFromJson(object, "nothing", "");
  config.setFromJson(object, "missing", "");
  config.setFromJson(object, "obj", "");
  config.setFromJson(object, "arr", "");
  EXPECT_EQ(config.findValue("sapCode"), "phsp");
  EXPECT_EQ(config.findValue("size"), "12");
  EXPECT_EQ(config.findValue("flag"), "false");
  EXPECT_EQ(config.findValue("empty"), "kept");
  EXPECT_EQ(config.findValue("obj"), "kept");
  // No earlier value here, so this shows that a skipped array does not store anything either.
  EXPECT_EQ(config.findValue("arr"), "");
  EXPECT_EQ(config.findValue("nothing"), "");

  // Not an object: every member reads as absent.
  Json::Value text("just text");
  config.setFromJson(text, "sapCode", "");
  EXPECT_EQ(config.findValue("sapCode"), "phsp");
}

// A fresh root and store for each test. The product code is stored in lower case so that "PHSP" in
// the file proves it went through the getter.
class ProductInfoTest : public ::testing::Test {
 protected:
  ProductInfoTest() {
    config.setProperty("sapCode", "phsp");
    config.setProperty("actionList", "install,launch");
    config.setProperty("locale", "fr_FR");
  }
  TempRoot root;
  ConfigXml config;
};

// Compares the whole file, so the order of the elements, the indentation and the declaration are
// all fixed. The second write goes to the same path and must replace the longer first file
// completely, with no rest of it left behind.
TEST_F(ProductInfoTest, ExactChildrenWithAndWithoutTheActionList) {
  const std::string path = root.Path("/tmp/productInfo.xml");
  ASSERT_TRUE(config.writeProductInfoXml(path, true));
  EXPECT_EQ(ReadFile(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_info>\n  <SAPCode>PHSP</SAPCode>\n"
            "  <actionList>install,launch</actionList>\n  <locale>fr_FR</locale>\n</product_info>\n");
  ASSERT_TRUE(config.writeProductInfoXml(path, false));
  EXPECT_EQ(ReadFile(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_info>\n  <SAPCode>PHSP</SAPCode>\n"
            "  <locale>fr_FR</locale>\n</product_info>\n");
  // Missing keys give empty elements; text is text, never markup.
  ConfigXml empty;
  ASSERT_TRUE(empty.writeProductInfoXml(path, true));
  EXPECT_EQ(ReadFile(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_info>\n  <SAPCode/>\n"
            "  <actionList/>\n  <locale/>\n</product_info>\n");
  // The characters that mean something in XML must come out as entities, or the action list would
  // break the document.
  config.setProperty("actionList", "a<b>&c");
  ASSERT_TRUE(config.writeProductInfoXml(path, true));
  EXPECT_NE(ReadFile(path).find("<actionList>a&lt;b&gt;&amp;c</actionList>"), std::string::npos);
}

// Two ways to fail: the folder does not exist, and the document cannot be built. Both must return
// false and leave nothing on disk.
TEST_F(ProductInfoTest, AFailedWriteLeavesNoFileAndWarns) {
  // Has to exist before the write, because log lines are dropped while no context offers a logger.
  core_test::ContextWithLog context;
  const std::string missingFolder = root.Path("/tmp/missing/productInfo.xml");
  EXPECT_FALSE(config.writeProductInfoXml(missingFolder, true));
  // The writer must not create the missing folder on its own.
  EXPECT_FALSE(fs::exists(root.Path("/tmp/missing")));
  EXPECT_EQ(context.Messages(40, "ConfigXml"),
            std::vector<std::string>{"Could not write xml at path=\"" + missingFolder + "\""});

  // A value XML cannot carry: no file rather than one without the element.
  const std::string path = root.Path("/tmp/productInfo.xml");
  // Three bytes, "f", "r" and 0x01; XML 1.0 does not allow that control character. The locale is
  // added last, so the two elements before it are already in the document when the failure comes.
  config.setProperty("locale", std::string("fr\x01", 3));
  EXPECT_FALSE(config.writeProductInfoXml(path, true));
  EXPECT_FALSE(fs::exists(path));
  std::vector<std::string> left;
  // Lists the whole folder, since a leftover temporary file would have another name than path.
  for (const auto& e : fs::directory_iterator(root.Path("/tmp"))) left.push_back(e.path().filename());
  // The text after << is evaluated when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(left.empty()) << left.front();
}

// A link waits at the path and points to a root-owned file. The write must put a regular file in
// its place and leave the file behind the link as it was.
TEST_F(ProductInfoTest, FileIsTheConsoleUsersAndReplacesAPlantedLink) {
  const char* user = std::getenv("KIV_TEST_USER");
  // Changing a file's owner needs root, and the environment variable must name an existing account
  // to give it to.
  if (geteuid() != 0 || user == nullptr) GTEST_SKIP() << "needs root and KIV_TEST_USER";
  // Makes this account the console user that writeProductInfoXml asks the platform for.
  root.Set("console_user", user);
  platform::UserInfo info;
  ASSERT_TRUE(platform::UserByName(user, &info));
  const std::string target = root.Path("/Users/Shared/precious");
  WriteFile(target, "keep me");
  // Mode 0600 differs from the 0644 the writer sets, so a mode change that went through the link
  // would show below.
  chmod(target.c_str(), 0600);
  const std::string path = root.Path("/tmp/productInfo.xml");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

  ASSERT_TRUE(config.writeProductInfoXml(path, true));
  struct stat st;
  // lstat looks at the path itself; stat would follow a link still standing there and describe its
  // target.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the permission bits and drops the file type, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, info.uid);
  EXPECT_EQ(st.st_gid, info.gid);
  EXPECT_NE(ReadFile(path).find("<SAPCode>PHSP</SAPCode>"), std::string::npos);
  // From here st describes the old target: its text, mode and root owner must all be unchanged.
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(target), "keep me");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
