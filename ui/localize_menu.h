// Localisation of the menu bar's titles from the dictionary.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkMenuShell GtkMenuShell;

// Main thread. For every item of the menu and its submenus, in order,
// separators skipped: the text of the key "Menu" followed by the item's
// current title, with every "{0}" replaced by the product name, becomes its
// title (which is also what the menu bar shows for a top-level menu); an
// empty text leaves the title. A null or empty menu stays as it is.
void localizeMenu(GtkMenuShell* menu, const std::function<std::string(const std::string& key)>& localizedString,
                  const std::string& productName);
