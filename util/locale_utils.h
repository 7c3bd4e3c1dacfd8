// The supported locale ("de_DE") that the user prefers.
#pragma once

#include <map>
#include <string>
#include <vector>

// From the preferred languages in order: the locale setting, else LANGUAGE,
// else LC_ALL, LC_MESSAGES and LANG. The first entry that the table knows
// decides; "ar" and "he" have rules of their own; nothing known gives en_US
// when out is still empty. Always true.
bool GetUserLocale(std::string& out);
// Looks the tag up as given, then shortened to 7 and 5 characters, lower-cased
// and cut to the language; false (out untouched) when none is known.
bool LookupSupportedLocale(const std::string& tag, std::string& out);
// The process-wide table from language tags to supported locales.
const std::map<std::string, std::string>& GetLocaleAliasMap();

namespace locale_internal {
// The choice itself, from the preferred list and the current locale ("ar_MA").
void ChooseLocale(const std::vector<std::string>& preferred, const std::string& current,
                  std::string& out);
// The user's preferred languages as language tags ("de_DE.UTF-8" is "de-DE").
std::vector<std::string> PreferredLanguages();
// The first of LC_ALL, LC_MESSAGES and LANG that is set, without codeset or modifier.
std::string CurrentLocaleIdentifier();
}  // namespace locale_internal
