// The product catalogue: its query, the getters over small catalogues, and
// the fetch against the fake services and their proxy.
#include "core/products_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context_test_support.h"
#include "core/compatibility_test_support.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"
#include "util/os_info.h"

namespace {

using core_test::CatalogueVersion;
using core_test::CatalogueXml;
using testing_support::FakeServices;
using testing_support::TempRoot;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ProductsQueryTest, NamesThePlatformsTheFixedPartsAndAnEncodedCodeOnlyWhenThereIsOne) {
  const std::string service = "https://svc.test/all?channel=pxm&channel=sti";
  const std::string fixed = "&_type=xml&productType=Desktop&payload=true";
  struct Case {
    std::optional<int32_t> bits;
    std::string code;
    std::string expected;
  };
  // An unset bitness gives the same URL as 32. In the row with "A&platform=x y" the ampersand,
  // equals sign and space become %26, %3D and %20, so the code cannot bring in a second platform
  // parameter. The single byte 0xff is no UTF-8, so encoding fails and the URL matches the one for
  // an empty code.
  const std::vector<Case> cases = {
      {64, "PHSP", service + "&platform=osx10-64,osx10" + fixed + "&sapCode=PHSP"},
      {64, "", service + "&platform=osx10-64,osx10" + fixed},
      {32, "PHSP", service + "&platform=osx10" + fixed + "&sapCode=PHSP"},
      {std::nullopt, "PHSP", service + "&platform=osx10" + fixed + "&sapCode=PHSP"},
      {64, "A&platform=x y", service + "&platform=osx10-64,osx10" + fixed + "&sapCode=A%26platform%3Dx%20y"},
      {64, "\xff", service + "&platform=osx10-64,osx10" + fixed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(products_internal::ProductsQuery(service, c.bits, c.code), c.expected)
        << (c.bits ? *c.bits : -1) << " '" << c.code << "'";
  }
}

// Exercises the queries without a network: Load passes generated XML straight to takeCatalogue,
// and context_ captures the log, from which Debug picks this module's level 20 lines.
class ProductsCatalogueTest : public ::testing::Test {
 protected:
  // A catalogue loaded as the fetch would take it.
  std::unique_ptr<ProductsData> Load(const std::vector<CatalogueVersion>& versions) {
    auto data = std::make_unique<ProductsData>();
    EXPECT_TRUE(data->takeCatalogue(CatalogueXml(versions)));
    return data;
  }
  std::vector<std::string> Debug() const { return context_.Messages(20, "ProductsData"); }

  TempRoot root_;
  core_test::ContextWithLog context_;
};

TEST_F(ProductsCatalogueTest, LatestVersionIsTheGreatestEnabledOneWithAFrenchOrMultiLanguageBuild) {
  const std::vector<std::string> english = {"en_US", "de_DE"};
  const std::vector<std::string> multi = {"mul"};
  struct Case {
    std::string name;
    std::vector<CatalogueVersion> versions;
    std::string latest;
    bool disabledLine;  // the platform-level line for 3.0
  };
  // A version listed by its number alone is expected to be enabled and to have a French build.
  // 10.10 beats 10.9 because the second parts compare as 10 and 9. The value "true " keeps its
  // trailing space and so does not disable 3.0.
  const std::vector<Case> cases = {
      {"greatest without French first", {{"3.0", english}, {"1.0"}, {"2.0"}}, "2.0", false},
      {"greatest without French between", {{"1.0"}, {"3.0", english}, {"2.0"}}, "2.0", false},
      {"greatest without French last", {{"2.0"}, {"1.0"}, {"3.0", english}}, "2.0", false},
      {"a multi-language build counts", {{"1.0"}, {"3.0", multi}}, "3.0", false},
      {"numbers, not letters, compare", {{"10.10"}, {"10.9"}}, "10.10", false},
      {"product level disabled, mixed case", {{"1.0"}, {"3.0", {"fr_FR"}, {}, {{"isVersionDisabled", "TrUe"}}}},
       "1.0", false},
      {"product level disabled, upper case", {{"3.0", {"fr_FR"}, {}, {{"isVersionDisabled", "TRUE"}}}, {"2.0"}},
       "2.0", false},
      {"platform level disabled", {{"1.0"}, {"3.0", {"fr_FR"}, {}, {}, {{"isVersionDisabled", "tRUE"}}}},
       "1.0", true},
      {"other values leave it enabled",
       {{"1.0"}, {"3.0", {"fr_FR"}, {}, {{"isVersionDisabled", "yes"}}, {{"isVersionDisabled", "true "}}}}, "3.0",
       false},
      {"no version has a French build", {{"1.0", english}, {"2.0", english}}, "0.0", false},
      {"no versions", {}, "0.0", false},
  };
  for (const Case& c : cases) {
    context_.log->lines.clear();
    auto data = Load(c.versions);
    std::string latest;
    data->getLatestVersion(latest);
    EXPECT_EQ(latest, c.latest) << c.name;
    // isVersionDisabled logs only when the platform-level entry decides; for a version disabled at
    // product level it returns before the log call.
    EXPECT_EQ(Contains(Debug(), "Product Version 3.0 Disabled. So skipping this version."), c.disabledLine)
        << c.name;
    EXPECT_TRUE(Contains(Debug(), "Latest version for the product is " + c.latest)) << c.name;
  }
}

TEST_F(ProductsCatalogueTest, ACatalogueWithoutVersionsAnswersNothingForItsLatestVersion) {
  auto data = Load({});
  std::vector<std::string> versions = {"stale"};
  data->getVersions(versions);
  EXPECT_TRUE(versions.empty());
  std::string value = "stale", version;
  // The empty version is replaced by "0.0", which matches no product in this catalogue, so value
  // is cleared and stays empty.
  data->getCustomEntryValue(value, "compatibilityCheckScript", version, false);
  EXPECT_EQ(version, "0.0");
  EXPECT_EQ(value, "");
  data->getCompatibilityScript(value);
  EXPECT_EQ(value, "");
  data->getSystemRequirementURL(value);
  EXPECT_EQ(value, "");
}

TEST_F(ProductsCatalogueTest, VersionsAndKeysWithQuotesAreFoundExactlyAndRewriteNoQuery) {
  // Holds both kinds of quote, so putting it between either kind as it stands would end the
  // literal early.
  const std::string quoted = "1'2\"3";
  // Version "1" is the neighbour a misread query would hit: its number starts the quoted one, and
  // it has its own script, range and key "k".
  auto data = Load({
      {quoted, {"mul"}, {"10.9-"}, {{"compatibilityCheckScript", "quoted script"}, {"k'\"", "odd key"}},
       {{"platformKey", "quoted platform"}}},
      {"1", {"en_US"}, {"10.5-10.6"}, {{"compatibilityCheckScript", "plain script"}, {"k", "plain key"}}},
  });
  std::vector<std::string> versions;
  data->getVersions(versions);
  EXPECT_EQ(versions, (std::vector<std::string>{quoted, "1"}));

  std::string version = quoted, value;
  data->getCustomEntryValue(value, "compatibilityCheckScript", version, false);
  EXPECT_EQ(value, "quoted script");
  data->getCustomEntryValue(value, "k'\"", version, false);
  EXPECT_EQ(value, "odd key");
  data->getCustomEntryValue(value, "platformKey", version, true);
  EXPECT_EQ(value, "quoted platform");
  EXPECT_EQ(version, quoted);
  EXPECT_TRUE(data->hasFrenchBuild(quoted));
  std::vector<std::string> ranges;
  EXPECT_TRUE(data->getOSRanges(quoted, ranges));
  EXPECT_EQ(ranges, (std::vector<std::string>{"10.9-"}));

  // Texts that would widen a pasted query select nothing.
  for (const std::string& probe : {std::string("1' or '1'='1"), std::string("x\"] | //value | a[\"")}) {
    // Pasted between single quotes, the first probe would give [@version='1' or '1'='1'], true for
    // every product. Pasted between double quotes, the second would close the predicate and add
    // //value, which selects every value element in the document.
    version = probe;
    value = "stale";
    data->getCustomEntryValue(value, "compatibilityCheckScript", version, false);
    EXPECT_EQ(value, "") << probe;
    std::string key = "k' or @key!='";
    // Version "1" exists, so an empty answer here can only come from the key. Pasted, it would
    // read [@key='k' or @key!=''] and match that version's script entry as well.
    version = "1";
    data->getCustomEntryValue(value, key, version, false);
    EXPECT_EQ(value, "") << probe;
    ranges.clear();
    EXPECT_FALSE(data->getOSRanges(probe, ranges)) << probe;
    EXPECT_TRUE(ranges.empty());
    EXPECT_FALSE(data->hasFrenchBuild(probe)) << probe;
  }
  EXPECT_FALSE(data->hasFrenchBuild("1"));
  EXPECT_TRUE(Contains(Debug(), "French build unavailable for product Version 1 : . So skipping this version"));
}

TEST_F(ProductsCatalogueTest, ScriptAndLinkAreTheLatestVersionsProductLevelEntries) {
  // 3.0 is the greatest but has no French build, so 2.0 is the latest. Its script sits at platform
  // level, where getCompatibilityScript does not look, and 1.0 is not used as a fallback; so the
  // script is empty while the link comes from 2.0.
  auto data = Load({
      {"1.0", {"fr_FR"}, {}, {{"compatibilityCheckScript", "old"}, {"systemRequirementURL", "https://old"}}},
      {"2.0", {"fr_FR"}, {}, {{"systemRequirementURL", "https://new"}},
       {{"compatibilityCheckScript", "platform level only"}}},
      {"3.0", {"en_US"}, {}, {{"compatibilityCheckScript", "no French build"}}},
  });
  std::string script = "stale", url;
  data->getCompatibilityScript(script);
  EXPECT_EQ(script, "");
  data->getSystemRequirementURL(url);
  EXPECT_EQ(url, "https://new");
}

TEST_F(ProductsCatalogueTest, OnlyAnXmlBodyBecomesTheCatalogue) {
  struct Case {
    std::string body;
    bool taken;
    std::string warning;
  };
  // The HTML error page is well-formed XML, so it is taken even though it holds no product. The
  // unclosed channel elements and the JSON text are not well-formed and leave no document.
  const std::vector<Case> cases = {
      {"", false, "Could not get ProductSpecific data since it is empty"},
      {"not xml at all", false, "failed in to init products data with XML Parser"},
      {"<channels><channel>", false, "failed in to init products data with XML Parser"},
      {"{\"channels\":[]}", false, "failed in to init products data with XML Parser"},
      {"<html><body>Service Unavailable</body></html>", true, ""},
      {CatalogueXml({{"1.0"}}), true, ""},
  };
  for (const Case& c : cases) {
    context_.log->lines.clear();
    ProductsData data;
    EXPECT_EQ(data.takeCatalogue(c.body), c.taken) << c.body;
    EXPECT_EQ(context_.Messages(40, "ProductsData"),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.body;
    // A loaded catalogue is never replaced.
    EXPECT_EQ(data.getProductsData("", false), c.taken) << c.body;
  }
}

TEST_F(ProductsCatalogueTest, WithoutADocumentEveryQueryAnswersNothing) {
  ProductsData data;
  std::vector<std::string> list = {"kept"};
  data.getVersions(list);
  EXPECT_TRUE(list.empty());
  list = {"kept"};
  EXPECT_FALSE(data.getOSRanges("1.0", list));
  EXPECT_EQ(list, (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(data.hasFrenchBuild("1.0"));
  EXPECT_FALSE(data.isVersionDisabled("1.0"));
  std::string value = "stale", version;
  data.getCustomEntryValue(value, "systemRequirementURL", version, false);
  EXPECT_EQ(value, "");
  EXPECT_EQ(version, "");
  std::string latest;
  data.getLatestVersion(latest);
  EXPECT_EQ(latest, "0.0");
}

// The fetch as the product service sees it.
class ProductsDataIntegration : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/zentu-dsv-external/core/v4/products/all";

  void SetUp() override {
    services_ = std::make_unique<FakeServices>(root_.dir() + "/services", Scenario(200, Catalogue()));
    root_.Set("service.fulfilment.production", services_->Url());
  }

  static std::string Catalogue() { return CatalogueXml({{"1.0", {"fr_FR"}, {"10.9-"}}}); }
  static std::string Scenario(int status, const std::string& body, int delayMs = 0,
                              const std::string& proxy = "") {
    nlohmann::json answer = {{"status", status}, {"body", body}, {"delay_ms", delayMs}};
    nlohmann::json scenario = {{"routes", {{{"path", "/"}, {"prefix", true}, {"answers", {answer}}}}}};
    // Parsed first so that the scenario holds an object; assigned directly, the text would become
    // a JSON string.
    if (!proxy.empty()) scenario["proxy"] = nlohmann::json::parse(proxy);
    return scenario.dump();
  }
  std::vector<nlohmann::json> Requests() const { return services_->Requests("http"); }
  // Makes the same choice as buildProductsQuery, so the expected query fits the machine the test
  // runs on, also when its bitness cannot be read.
  static std::string Platforms() {
    int32_t bits = 0;
    return GetCurrentOSBitness(bits) && bits == 64 ? "osx10-64,osx10" : "osx10";
  }

  TempRoot root_{{"proxy", "direct"}};
  core_test::ContextWithLog context_;
  std::unique_ptr<FakeServices> services_;
};

TEST_F(ProductsDataIntegration, OneRequestWithTheExactQueryAndBothHeadersThenNoMore) {
  for (const std::string code : {"PHSP", ""}) {
    size_t before = Requests().size();
    ProductsData data;
    ASSERT_TRUE(data.getProductsData(code, false)) << code;
    auto requests = Requests();
    ASSERT_EQ(requests.size(), before + 1) << code;
    const auto& r = requests.back();
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["path"], kPath);
    EXPECT_EQ(r["query"], "channel=pxm&channel=sti&platform=" + Platforms() +
                              "&_type=xml&productType=Desktop&payload=true" +
                              (code.empty() ? "" : "&sapCode=" + code));
    std::vector<std::pair<std::string, std::string>> wanted = {{"x-zentu-app-id", "PexoraInstaller"},
                                                               {"Accept", "application/xml"}};
    for (const auto& [name, value] : wanted) {
      size_t found = 0;
      // Adds one for each header equal in name and value; the sum must be exactly one, which rules
      // out a missing header and a doubled one.
      for (const auto& h : r["headers"]) found += h[0] == name && h[1] == value;
      EXPECT_EQ(found, 1u) << name;
    }
    EXPECT_TRUE(data.getProductsData(code, false));
    // Returns at the document check, before "OTHER" is stored or a thread created, so the request
    // count stays at one more than before.
    EXPECT_TRUE(data.getProductsData("OTHER", true));
    std::vector<std::string> versions;
    data.getVersions(versions);
    EXPECT_EQ(versions, (std::vector<std::string>{"1.0"}));
    EXPECT_EQ(Requests().size(), before + 1) << code;
  }
}

TEST_F(ProductsDataIntegration, ASecondCallOnAThreadWaitsForTheFetchUnderWay) {
  // The delay of 1500 ms keeps the first fetch under way when the second call arrives. That call
  // joins it, then finds the document loaded and returns true without a request. Without the join
  // it would see no document and start a second fetch.
  services_->SetScenario(Scenario(200, Catalogue(), 1500));
  ProductsData data;
  ASSERT_TRUE(data.getProductsData("PHSP", true));
  ASSERT_TRUE(data.getProductsData("PHSP", true));
  std::vector<std::string> versions;
  data.getVersions(versions);
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0"}));
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(context_.Messages(30, "ProductsData"),
            (std::vector<std::string>{"Getting Products Data", "Products data request returned 0 (HTTP status 200)"}));
}

TEST_F(ProductsDataIntegration, AFailedFetchIsTriedAgainByTheNextCall) {
  // Two answers in order: the first request gets an empty body, which takeCatalogue refuses, the
  // second gets the catalogue.
  nlohmann::json scenario = {{"routes",
                              {{{"path", "/"},
                                {"prefix", true},
                                {"answers", {{{"status", 200}, {"body", ""}}, {{"body", Catalogue()}}}}}}}};
  services_->SetScenario(scenario.dump());
  ProductsData data;
  ASSERT_TRUE(data.getProductsData("PHSP", true));  // the thread started; its fetch fails
  std::vector<std::string> versions;
  // Waits for the first fetch to end, so the empty answer is used up before the next call. The
  // empty list is not kept, which lets the same object return 1.0 below.
  data.getVersions(versions);
  EXPECT_TRUE(versions.empty());
  ASSERT_TRUE(data.getProductsData("", true));
  data.getVersions(versions);
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0"}));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The stored code is kept when the next call brings none.
  EXPECT_NE(requests[1]["query"].get<std::string>().find("&sapCode=PHSP"), std::string::npos);
}

TEST_F(ProductsDataIntegration, TheBodyDecidesWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    bool loaded;
  };
  // fetch passes the body on without looking at the result, so an empty body fails even with
  // status 200 and a catalogue is taken even with 404 or 500.
  const std::vector<Case> cases = {
      {200, "", false},
      {500, "", false},
      {404, "", false},
      {200, "Service temporarily unavailable", false},
      {500, Catalogue(), true},
      {404, Catalogue(), true},
  };
  for (const Case& c : cases) {
    services_->SetScenario(Scenario(c.status, c.body));
    context_.log->lines.clear();
    ProductsData data;
    EXPECT_EQ(data.getProductsData("PHSP", false), c.loaded) << c.status << " " << c.body;
    // For these cases the connector is expected to report a status of 400 or more as its result
    // and 200 as 0, so 404 is logged as 404.
    const int result = c.status >= 400 ? c.status : 0;
    EXPECT_TRUE(Contains(context_.Messages(30, "ProductsData"),
                         "Products data request returned " + std::to_string(result) + " (HTTP status " +
                             std::to_string(c.status) + ")"))
        << c.status;
    std::vector<std::string> versions;
    data.getVersions(versions);
    EXPECT_EQ(versions.size(), c.loaded ? 1u : 0u) << c.status << " " << c.body;
  }
}

TEST_F(ProductsDataIntegration, TheContextsProxyCredentialsReachTheProxy) {
  const std::string proxy = R"({"auth":"basic","user":"alice","password":"s3cret"})";
  services_->SetScenario(Scenario(200, Catalogue(), 0, proxy));
  root_.Set("proxy", services_->Url("proxy"));

  // No credentials are set yet, so the proxy answers 407, which the connector reports as 191, not
  // as the status itself. What comes back is no catalogue, so the call fails.
  ProductsData without;
  EXPECT_FALSE(without.getProductsData("PHSP", false));
  EXPECT_TRUE(Contains(context_.Messages(30, "ProductsData"),
                       "Products data request returned 191 (HTTP status 407)"));

  // Each fetch reads the credentials from the context when it builds its request, so setting them
  // now is enough; the context need not be made again.
  context_.context->setProxyCredentials("alice", "s3cret");
  ProductsData with;
  EXPECT_TRUE(with.getProductsData("PHSP", false));
  bool authenticated = false;
  for (const auto& r : services_->Requests("proxy")) {
    // The refused attempt may be recorded as well, so one matching record is enough. contains
    // comes first because reading a missing key of a const JSON object is undefined.
    if (r.contains("auth") && r["auth"]["user"] == "alice" && r["auth"]["password_ok"] == true &&
        r["target"].get<std::string>().find(kPath) != std::string::npos)
      authenticated = true;
  }
  EXPECT_TRUE(authenticated);
  // The password goes to the proxy but must not appear in a log message, whatever its level.
  for (const auto& line : context_.log->lines) EXPECT_EQ(line.message.find("s3cret"), std::string::npos);
}

}  // namespace
