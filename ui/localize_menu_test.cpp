/*
 * Builds a small menu bar from interface XML, localises it with a map-backed lookup that records
 * every key, and compares both the keys asked for and the labels left behind. A second pass over
 * the same bar shows that localising is not idempotent, because the new labels form the next keys.
 */
#include "ui/localize_menu.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

#include "ui/gui_test_support.h"

namespace {

// The menu bar's shape in the bundle's interface file: top-level menus,
// items, a separator and a nested menu.
constexpr char kMenus[] = R"(<interface>
  <object class="GtkMenuBar" id="menubar">
    <child><object class="GtkMenuItem" id="app"><property name="label">{0}</property>
      <child type="submenu"><object class="GtkMenu">
        <child><object class="GtkMenuItem" id="about"><property name="label">About {0}</property></object></child>
        <child><object class="GtkSeparatorMenuItem"/></child>
        <child><object class="GtkMenuItem" id="more"><property name="label">More</property>
          <child type="submenu"><object class="GtkMenu">
            <child><object class="GtkMenuItem" id="deep"><property name="label">Deep Item</property></object></child>
          </object></child></object></child>
        <child><object class="GtkMenuItem" id="quit"><property name="label">Quit {0}</property></object></child>
      </object></child></object></child>
    <child><object class="GtkMenuItem" id="edit"><property name="label">Edit</property></object></child>
  </object>
</interface>)";

TEST(LocalizeMenuGui, TitlesFromTheDictionaryWithTheProductName) {
  if (!ui_test::StartGtk()) GTEST_SKIP() << "no display";
  GtkBuilder* builder = gtk_builder_new_from_string(kMenus, -1);
  auto label = [&](const char* id) {
    return std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(gtk_builder_get_object(builder, id))));
  };
  // "More" and "Edit" have no entry, so their lookups give an empty text and the labels must
  // survive. "MenuProfond" matches only in the second pass, once "Deep Item" has become "Profond".
  std::map<std::string, std::string> dictionary = {
      {"Menu{0}", "{0}"},
      {"MenuAbout {0}", "\u00c0 propos de {0}"},
      {"MenuDeep Item", "Profond"},
      {"MenuQuit {0}", "Quitter {0} {0}"},
      {"MenuProfond", "Encore"},
  };
  std::vector<std::string> asked;
  auto lookup = [&](const std::string& key) {
    asked.push_back(key);
    auto it = dictionary.find(key);
    return it == dictionary.end() ? std::string() : it->second;
  };
  GtkMenuShell* bar = GTK_MENU_SHELL(gtk_builder_get_object(builder, "menubar"));
  localizeMenu(bar, lookup, "Photo Pro");
  // An item comes before its submenu and the submenu before the next sibling, so "MenuDeep Item"
  // falls between "MenuMore" and "MenuQuit {0}". The separator asks for nothing.
  EXPECT_EQ(asked, (std::vector<std::string>{"Menu{0}", "MenuAbout {0}", "MenuMore", "MenuDeep Item",
                                             "MenuQuit {0}", "MenuEdit"}));
  EXPECT_EQ(label("app"), "Photo Pro");
  EXPECT_EQ(label("about"), "\u00c0 propos de Photo Pro");
  EXPECT_EQ(label("more"), "More");
  EXPECT_EQ(label("deep"), "Profond");
  // Both placeholders in one text are replaced.
  EXPECT_EQ(label("quit"), "Quitter Photo Pro Photo Pro");
  EXPECT_EQ(label("edit"), "Edit");

  // Again: the keys are made of the titles as they now are.
  asked.clear();
  localizeMenu(bar, lookup, "Photo Pro");
  EXPECT_EQ(asked, (std::vector<std::string>{"MenuPhoto Pro", "Menu\u00c0 propos de Photo Pro", "MenuMore",
                                             "MenuProfond", "MenuQuitter Photo Pro Photo Pro", "MenuEdit"}));
  // "Deep Item" became "Profond" in the first pass, and "MenuProfond" now gives "Encore".
  EXPECT_EQ(label("deep"), "Encore");

  asked.clear();
  // Neither a null menu nor one without items may reach the lookup.
  localizeMenu(nullptr, lookup, "x");
  localizeMenu(GTK_MENU_SHELL(gtk_menu_new()), lookup, "x");
  EXPECT_TRUE(asked.empty());
  g_object_unref(builder);
}

}  // namespace
