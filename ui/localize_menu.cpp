/*
 * Walks a menu depth first and swaps each item's label for the dictionary text found under its
 * current one.
 */
#include "ui/localize_menu.h"

#include <gtk/gtk.h>

#include "util/string_utils.h"

void localizeMenu(GtkMenuShell* menu, const std::function<std::string(const std::string& key)>& localizedString,
                  const std::string& productName) {
  if (menu == nullptr) return;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* at = items; at != nullptr; at = at->next) {
    if (!GTK_IS_MENU_ITEM(at->data) || GTK_IS_SEPARATOR_MENU_ITEM(at->data)) continue;
    GtkMenuItem* item = GTK_MENU_ITEM(at->data);
    const char* title = gtk_menu_item_get_label(item);
    std::string text = localizedString(std::string("Menu") + (title == nullptr ? "" : title));
    // Filled in after the lookup, so the key keeps its placeholder: "About {0}" is looked up as
    // "MenuAbout {0}".
    StringUtils::ReplaceAll(text, "{0}", productName);
    if (!text.empty()) gtk_menu_item_set_label(item, text.c_str());
    GtkWidget* submenu = gtk_menu_item_get_submenu(item);
    if (submenu != nullptr && GTK_IS_MENU_SHELL(submenu)) {
      localizeMenu(GTK_MENU_SHELL(submenu), localizedString, productName);
    }
  }
  // Frees the list only; the items still belong to the menu.
  g_list_free(items);
}
