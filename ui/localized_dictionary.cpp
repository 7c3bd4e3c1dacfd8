/*
 * Finds the bundle's dictionary for a locale, or the English one, and reads it into a string.
 */
#include "ui/localized_dictionary.h"

#include "util/file_utils.h"
#include "util/path_utils.h"

void loadLocalizedDictionary(std::string& out, std::string& locale) {
  out.clear();
  std::string path;
  if (!PathUtils::GetBundleResourcePath(locale, "json", "Dictionary", path)) {
    locale = "en_US";
    if (!PathUtils::GetBundleResourcePath(locale, "json", "Dictionary", path)) return;
  }
  // Only a missing locale file leads to English; one that exists but cannot be read ends here with
  // an empty text.
  if (!FileUtils::ReadFileContent(path, out)) out.clear();
}
