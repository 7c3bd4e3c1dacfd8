#include "util/locale_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "testing/temp_root.h"

namespace {

TEST(LocaleTest, AliasTable) {
  const auto& table = GetLocaleAliasMap();
  EXPECT_EQ(&table, &GetLocaleAliasMap());
  std::set<std::string> values;
  for (const auto& [key, value] : table) values.insert(value);
  EXPECT_EQ(table.size(), 107u);
  EXPECT_EQ(values.size(), 27u);

  // Bare language names go to the first locale of that language.
  const std::pair<const char*, const char*> keys[] = {
      {"en", "en_US"},    {"es", "es_ES"},    {"fr", "fr_FR"},    {"pt", "pt_BR"},
      {"zh", "zh_CN"},    {"en-gb", "en_GB"}, {"es_LA", "es_LA"}, {"es_na", "es_NA"},
      {"fr-ca", "fr_CA"}, {"nb-no", "nb_NO"}, {"zh-Hans", "zh_CN"}, {"zh-Hant", "zh_TW"},
      {"zh-hk", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_tw", "zh_TW"}, {"uk_ua", "uk_UA"},
  };
  for (const auto& [key, value] : keys) {
    auto it = table.find(key);
    ASSERT_NE(it, table.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }
  for (const char* absent : {"EN", "en-US", "zh-hans", "zh-hant", "zh-HK", "nb_no_", "gb", "la"})
    EXPECT_EQ(table.count(absent), 0u) << absent;
}

TEST(LocaleTest, LookupShortensAndLowerCases) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"fr-CA", "fr_CA"},      {"pt-PT", "pt_BR"},      {"zh-Hant-TW", "zh_TW"},
      {"zh-HK", "zh_TW"},      {"es-419", "es_ES"},     {"EN-US", "en_US"},
      {"zh-hant", "zh_CN"},    {"zh-Hant", "zh_TW"},    {"zh-Hans-CN", "zh_CN"},
      {"de_DE", "de_DE"},      {"DE", "de_DE"},         {"en-GB-oxendict", "en_GB"},
      {"x", std::nullopt},     {"ar-SA", std::nullopt}, {"xx-YY", std::nullopt},
      {"", std::nullopt},      {"he", std::nullopt},
  };
  for (const auto& [tag, expected] : cases) {
    std::string out = "untouched";
    EXPECT_EQ(LookupSupportedLocale(tag, out), expected.has_value()) << tag;
    EXPECT_EQ(out, expected.value_or("untouched")) << tag;
  }
}

TEST(LocaleTest, FirstDecidingLanguageWins) {
  struct Case {
    std::vector<std::string> preferred;
    std::string current, result;
  } cases[] = {
      {{"ko", "ja"}, "", "ko_KR"},
      {{"xx", "de"}, "", "de_DE"},
      {{"xx"}, "", "en_US"},
      {{}, "", "en_US"},
      {{"AR"}, "ar_MA", "fr_MA"},
      {{"ar"}, "AR_dz", "fr_MA"},
      {{"ar"}, "ar_TN", "fr_MA"},
      {{"ar"}, "ar_SA", "en_AE"},
      {{"ar"}, "", "en_AE"},
      {{"he", "de"}, "", "en_IL"},
      {{"xx", "He"}, "", "en_IL"},
      {{"ar-SA", "xx"}, "ar_MA", "en_US"},  // a tag with a region is looked up
      {{"ar-SA", "fr"}, "ar_MA", "fr_FR"},
  };
  for (const auto& c : cases) {
    std::string out;
    locale_internal::ChooseLocale(c.preferred, c.current, out);
    EXPECT_EQ(out, c.result) << (c.preferred.empty() ? "" : c.preferred[0]);
  }
  // A caller's own value stays when nothing decides.
  std::string out = "it_IT";
  locale_internal::ChooseLocale({"xx"}, "", out);
  EXPECT_EQ(out, "it_IT");
}

// Sets the locale variables for one test and puts the old ones back.
class LocaleEnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) v ? setenv(n.c_str(), v->c_str(), 1) : unsetenv(n.c_str());
  }
  void Env(const std::map<std::string, std::string>& vars) {
    for (const char* n : kNames) unsetenv(n);
    for (const auto& [n, v] : vars) setenv(n.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  testing_support::TempRoot root;
};

TEST_F(LocaleEnvTest, PreferredLanguagesFromSettingAndEnvironment) {
  using V = std::vector<std::string>;
  struct Case {
    std::string setting;
    std::map<std::string, std::string> env;
    V preferred;
    std::string current;
  } cases[] = {
      {"", {}, {}, ""},
      {"", {{"LANG", "de_DE.UTF-8"}}, {"de-DE"}, "de_DE"},
      {"", {{"LANGUAGE", "fr_CA:en"}, {"LANG", "de_DE.UTF-8"}}, {"fr-CA", "en"}, "de_DE"},
      {"", {{"LC_ALL", "C"}, {"LC_MESSAGES", "POSIX"}, {"LANG", "sv_SE.UTF-8@euro"}},
       {"sv-SE"}, "C"},
      {"", {{"LC_MESSAGES", "ar_MA.UTF-8"}, {"LANG", "en_US.UTF-8"}}, {"ar-MA", "en-US"},
       "ar_MA"},
      {"", {{"LANGUAGE", "::ja:"}}, {"ja"}, ""},
      {"ko:pt-PT", {{"LANGUAGE", "fr"}, {"LANG", "de_DE"}}, {"ko", "pt-PT"}, "de_DE"},
  };
  for (const auto& c : cases) {
    root.Set("locale", c.setting);
    Env(c.env);
    EXPECT_EQ(locale_internal::PreferredLanguages(), c.preferred) << c.setting;
    EXPECT_EQ(locale_internal::CurrentLocaleIdentifier(), c.current) << c.setting;
  }
}

TEST_F(LocaleEnvTest, UserLocale) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string result;
  } cases[] = {
      {{}, "en_US"},
      {{{"LANG", "pt_PT.UTF-8"}}, "pt_BR"},
      {{{"LANGUAGE", "ar"}, {"LANG", "ar_MA.UTF-8"}}, "fr_MA"},
      {{{"LANGUAGE", "ar"}, {"LANG", "ar_SA.UTF-8"}}, "en_AE"},
      {{{"LANGUAGE", "xx:he:de"}}, "en_IL"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "nb_NO.UTF-8"}}, "nb_NO"},
  };
  for (const auto& c : cases) {
    Env(c.env);
    std::string out;
    EXPECT_TRUE(GetUserLocale(out));
    EXPECT_EQ(out, c.result);
  }
  root.Set("locale", "ja_JP");
  Env({{"LANG", "de_DE.UTF-8"}});
  std::string out;
  GetUserLocale(out);
  EXPECT_EQ(out, "ja_JP");
}

}  // namespace
