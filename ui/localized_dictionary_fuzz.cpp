// Outside dictionary files and locales: the bytes before the first NUL are
// the locale asked for, the rest the file "Dictionary/fr_FR.json" (an
// "en_US.json" always lies beside it). Whatever the bytes, the text is UTF-8,
// and a locale that names no file of the folder falls back to English.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "testing/temp_root.h"
#include "testing/test_bundle.h"
#include "ui/localized_dictionary.h"
#include "util/string_utils.h"

namespace {

constexpr char kEnglish[] = R"({"WindowTitle": {"message": "{0} Installer"}})";

struct Setup {
  testing_support::TempRoot root;
  testing_support::TestBundle bundle{root};
  std::string french = bundle.resources() + "/Dictionary/fr_FR.json";
  Setup() { bundle.Add("Dictionary/en_US.json", testing_support::Utf16WithMark(kEnglish)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string asked = nul == std::string::npos ? "fr_FR" : input.substr(0, nul);
  testing_support::WriteFile(setup->french, nul == std::string::npos ? input : input.substr(nul + 1));

  std::string locale = asked;
  std::string text = "stale";
  loadLocalizedDictionary(text, locale);
  if (!StringUtils::IsValidUTF8(text)) std::abort();
  if (locale != asked && locale != "en_US") std::abort();
  if (locale == "en_US" && asked != "en_US" && text != kEnglish) std::abort();
  // Nothing outside the folder: a locale with a path in it is no file of it.
  if (asked.find('/') != std::string::npos && locale != "en_US") std::abort();
  return 0;
}
