/*
 * Each case builds a fresh bundle in a temporary root, writes dictionary files into it and loads
 * one, checking the text and the locale that come back. The first test covers which file is
 * picked, the second what happens to damaged bytes.
 */
#include "ui/localized_dictionary.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_root.h"
#include "testing/test_bundle.h"

namespace {

using testing_support::TempRoot;
using testing_support::TestBundle;
using testing_support::Utf16WithMark;

TEST(LocalizedDictionaryTest, LocaleThenEnglishThenNothing) {
  const std::string french = R"({"WindowTitle": {"message": "Installation de {0} \u00e9t\u00e9 \U0001F600"}})";
  const std::string english = R"({"WindowTitle": {"message": "{0} Installer"}})";
  // `locale` is what is asked for and `localeAfter` what the call leaves in it.
  // "../Dictionary/fr_FR" would lead to the French file if joined as a path, yet English is
  // expected. With no files at all the locale still becomes "en_US".
  struct Case {
    const char* name;
    bool withFrench, withEnglish;
    std::string locale;
    std::string text, localeAfter;
  } cases[] = {
      {"the locale's own", true, true, "fr_FR", french, "fr_FR"},
      {"English for a missing locale", true, true, "de_DE", english, "en_US"},
      {"English for no locale", true, true, "", english, "en_US"},
      {"a locale naming another folder", true, true, "../Dictionary/fr_FR", english, "en_US"},
      {"nothing at all", false, false, "de_DE", "", "en_US"},
      {"nothing, asked for English", false, false, "en_US", "", "en_US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    TestBundle bundle(root);
    if (c.withFrench) bundle.Add("Dictionary/fr_FR.json", Utf16WithMark(french));
    if (c.withEnglish) bundle.Add("Dictionary/en_US.json", Utf16WithMark(english));
    std::string locale = c.locale;
    // Preset so that an empty result proves the output was cleared.
    std::string out = "stale";
    loadLocalizedDictionary(out, locale);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(locale, c.localeAfter);
  }
}

TEST(LocalizedDictionaryTest, UnreadableFilesGiveNothing) {
  // Strings holding NUL bytes are given their length, or they would end at the first one. The
  // first case reads 00 7B 00 7D as "{}"; the second stops halfway through a unit; the third has
  // D800 followed by an ordinary "{".
  struct Case {
    const char* name;
    std::string bytes, text;
  } cases[] = {
      {"big-endian with its mark", std::string("\xFE\xFF\x00{\x00}", 6), "{}"},
      {"an odd number of bytes", std::string("\xFF\xFE{\x00}", 5), ""},
      {"a lone surrogate", std::string("\xFF\xFE\x00\xD8{\x00", 6), ""},
      {"neither UTF-16 nor UTF-8", "\xC3\x28", ""},
      {"just the mark", "\xFF\xFE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    TestBundle bundle(root);
    bundle.Add("Dictionary/en_US.json", c.bytes);
    // Asks for the one file present, so no fallback can hide a failed read.
    std::string locale = "en_US", out = "stale";
    loadLocalizedDictionary(out, locale);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
