// The localisation dictionary of the bundle, without GTK (the notification
// mode of the program reads it too).
#pragma once

#include <string>

// The dictionary of the locale as UTF-8 JSON text: the bundle resource
// "Dictionary/<locale>.json", else "Dictionary/en_US.json" (and the locale
// becomes "en_US"), else "". The files are UTF-16 with a byte-order mark,
// which is dropped; a file that cannot be read gives "".
void loadLocalizedDictionary(std::string& out, std::string& locale);
