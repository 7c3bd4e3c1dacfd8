#include "util/locale_utils.h"

#include <strings.h>

#include <cstdlib>

#include "platform/settings.h"
#include "util/string_utils.h"

namespace {

// "de_DE.UTF-8@euro" -> "de_DE"
std::string WithoutCodeset(const std::string& name) {
  return name.substr(0, name.find_first_of(".@"));
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Adds a POSIX locale name or language tag as a tag; C and POSIX name no language.
void AddLanguage(const std::string& name, std::vector<std::string>& out) {
  std::string tag = WithoutCodeset(name);
  if (tag.empty() || tag == "C" || tag == "POSIX") return;
  for (char& c : tag)
    if (c == '_') c = '-';
  out.push_back(tag);
}

}  // namespace

const std::map<std::string, std::string>& GetLocaleAliasMap() {
  // A function-local static is built once; concurrent first callers wait.
  static const std::map<std::string, std::string> table = [] {
    static const char* const kValues[] = {
        "cs_CZ", "da_DK", "de_DE", "el_GR", "en_US", "en_GB", "es_ES", "es_LA", "es_NA",
        "fi_FI", "fr_FR", "fr_CA", "hu_HU", "it_IT", "ja_JP", "ko_KR", "nb_NO", "nl_NL",
        "pl_PL", "pt_BR", "ro_RO", "ru_RU", "sv_SE", "tr_TR", "uk_UA", "zh_CN", "zh_TW",
    };
    std::map<std::string, std::string> m;
    for (const char* v : kValues) {
      std::string value = v, language = value.substr(0, 2), region = value.substr(3);
      // emplace keeps the first value of a key, so the bare language names
      // the first locale of that language.
      m.emplace(language, value);
      m.emplace(StringUtils::ToLower(language + "-" + region), value);
      m.emplace(value, value);
      m.emplace(StringUtils::ToLower(value), value);
    }
    m.emplace("zh-Hans", "zh_CN");
    m.emplace("zh-hk", "zh_TW");
    m.emplace("zh_HK", "zh_TW");
    m.emplace("zh-Hant", "zh_TW");
    return m;
  }();
  return table;
}

bool LookupSupportedLocale(const std::string& tag, std::string& out) {
  const auto& table = GetLocaleAliasMap();
  std::string k = tag;
  auto found = [&] {
    auto it = table.find(k);
    if (it == table.end()) return false;
    out = it->second;
    return true;
  };
  if (found()) return true;
  if (k.size() >= 8) {
    k.resize(7);
    if (found()) return true;
  }
  if (k.size() >= 6) {
    k.resize(5);
    if (found()) return true;
  }
  k = StringUtils::ToLower(k);
  if (found()) return true;
  if (k.size() < 3) return false;
  k.resize(2);
  return found();
}

namespace locale_internal {

void ChooseLocale(const std::vector<std::string>& preferred, const std::string& current,
                  std::string& out) {
  for (const std::string& entry : preferred) {
    if (EqualsIgnoringCase(entry, "ar")) {
      bool maghreb = EqualsIgnoringCase(current, "ar_DZ") || EqualsIgnoringCase(current, "ar_TN") ||
                     EqualsIgnoringCase(current, "ar_MA");
      out = maghreb ? "fr_MA" : "en_AE";
      return;
    }
    if (EqualsIgnoringCase(entry, "he")) {
      out = "en_IL";
      return;
    }
    if (LookupSupportedLocale(entry, out)) return;
  }
  if (out.empty()) out = "en_US";
}

std::vector<std::string> PreferredLanguages() {
  std::vector<std::string> out, pieces;
  if (auto setting = platform::Settings::Get().Find("locale"); setting && !setting->empty()) {
    StringUtils::Split(pieces, *setting, ":");
  } else if (std::string language = Env("LANGUAGE"); !language.empty()) {
    StringUtils::Split(pieces, language, ":");
  } else {
    pieces = {Env("LC_ALL"), Env("LC_MESSAGES"), Env("LANG")};
  }
  for (const std::string& p : pieces) AddLanguage(p, out);
  return out;
}

std::string CurrentLocaleIdentifier() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = Env(name);
    if (!v.empty()) return WithoutCodeset(v);
  }
  return "";
}

}  // namespace locale_internal

bool GetUserLocale(std::string& out) {
  locale_internal::ChooseLocale(locale_internal::PreferredLanguages(),
                                locale_internal::CurrentLocaleIdentifier(), out);
  return true;
}
