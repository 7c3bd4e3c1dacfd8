// The bundle's assembled resources as the installer reads them: the
// dictionaries (UTF-16 with a mark) hold every text that the page, the
// alerts, the windows and the menus name, in every locale; the
// configuration fills the store; main.ui holds both windows and a menu bar
// the dictionaries translate.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/base/config_xml.h"
#include "testing/temp_root.h"
#include "testing/test_bundle.h"
#include "ui/localize_menu.h"
#include "ui/localized_dictionary.h"
#include "util/json.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempRoot;
using testing_support::TestBundle;

// Copies the built resources into a temporary bundle before each test, so that the installer's own
// loaders read the real files. The locales come from the dictionary file names, so a new
// dictionary is tested without a change here. English is the reference for keys and placeholders.
// The keys that must exist are gathered by pattern from the page, the script and the menus, and
// added to the fixed list below. The last test goes further and lets localizeMenu rewrite real GTK
// menus, then compares the labels with texts worked out separately.
const std::string kResources = KIV_BUNDLE_RESOURCES;

// The identifiers the workflow hands the page for its alerts, and the keys
// native code looks up itself; their wording is ours, their names are not.
const std::vector<std::string> kNamedKeys = {
    // Window title, second sign-in window, the folder chooser.
    "WindowTitle", "Type3WindowTitle", "Select",
    // Workflow errors.
    "InitErrorGeneric", "ZPXInstallYOTFailed", "InitErrorIncompatibleOS", "InitErrorCaseSensitiveVolume",
    "ZPXInstallErrorDiskSpace", "ZPXInstallAdminError", "ZPXInstallFileAccessErrorInstall",
    "ZPXInstallFileCopyErrorInstall", "ZPXInstallFileCreateErrorInstall", "InitErrorNetworkPath",
    "InitErrorAnotherInstallerRunning", "ZPXInstallWaitOrCloseOtherInstances",
    "ZPXInstallWaitOrCloseOtherInstancesNotifier", "ZPXInstallWaitOrCloseOtherInstancesZPXC",
    "ZPXInstallAnotherMSIRunning", "ZPXInstallZentuDetecPluginLoaded", "ZPXInstallErrorDownloadError",
    "ZPXDownloadExtractionError", "ZPXInstallFileAccessError", "ZPXInstallNetworkUnavailable",
    "ZPXInstallDownloadServerErr", "ZPXInstallDownloadDiskSpaceErr", "ZPXInstallDownloadPermisionErr",
    "ZPXInstallDownloadResumableErr", "InitErrorIncompatibleInstallOlderVersion", "ErrorSocialSignIn",
    // Install-location errors.
    "InstallLocationTitleGenericErr", "InstallLocationRootPathErr", "InstallLocationMaxPathErr",
    "InstallLocationFlashPathErr", "InstallLocationNetworkPathErr", "InstallLocationCaseSensitivePathErr",
    "InstallLocationTitleLockedPathErr", "InstallLocationLockedPathErr", "InstallLocationGenericErr",
    // Product-installation errors.
    "ProductInstallationInvalidFile", "ProductInstallationInitializeFailed", "ProductInstallationmsiRunningErr",
    "ProductInstallationgenericHTTPError", "ProductInstallationTitlegenericHTTPError",
    "ProductInstallationgenericExtractionErr", "ProductInstallationnetworkUnavailable",
    "ProductInstallationnetworkUnavailableRetry", "ProductInstallationdiskSpaceErr",
    "ProductInstallationTitlediskSpaceErr", "ProductInstallationwriteErrorNew",
    "ProductInstallationconflictingProcessErr", "ProductInstallationTitleConflict", "ProductInstallationdiskSpaceErr3",
    "ProductInstallationNoMemoryError", "ProductInstallationaccessPermissionErrNew",
    "ProductInstallationTitleRegistryError", "ProductInstallationFileAlreadyExist", "InstallationFailedTitle",
    "ProductInstallationFileMoveError", "ProductInstallationFileCopyError", "ProductInstallationFolderDelError",
    "ProductInstallationFileDelError", "ProductInstallationSymlinkCreateError", "ProductInstallationRegistryError",
    "ProductInstallationNotFullPathError", "ProductInstallationTitleInvalidPath",
    "ProductInstallationHigherVersionAlreadyInstalled", "ProductInstallationpathUnavailableFatal",
    "ProductInstallationmaxPathErr", "ProductInstallationsystemReqErr", "ProductInstallationbetaVersionErr",
    "ProductInstallationSyncFailureError", "ProductInstallationDLLPatchRequiredErr",
};

// Returns the first capture group of each match, in text order and with repeats kept, which the
// search for colliding keys relies on. A pattern needs a group of its own, or the results are
// empty strings.
std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// A set, so a translation may reorder or repeat placeholders: "{1} of {0}" matches "{0}: {1}", but
// not a text with {0} alone.
std::set<std::string> Placeholders(const std::string& text) {
  auto found = Matches(text, R"((\{\d+\}))");
  return {found.begin(), found.end()};
}

// The texts as getLocalizedString reads them; "" for an entry of another shape.
std::string Message(Json::Value& dictionary, const std::string& key) {
  // A missing key, an entry that is no object and a message that is no string all end as "", so
  // callers catch these, and an empty translation too, with one comparison.
  if (!dictionary.isMember(key) || !dictionary[key].isObject()) return "";
  Json::Value& message = dictionary[key]["message"];
  return message.isString() ? message.asString() : "";
}

class BundleResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Overwriting lets the real files replace any of the same name that the test bundle already
    // holds.
    std::filesystem::copy(kResources, bundle_.resources(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    // Listed from the source folder, not the copy, so only dictionaries the build delivers count.
    // "en_US.json" gives "en_US"; the order is unspecified, so no test may depend on it.
    for (const auto& entry : std::filesystem::directory_iterator(kResources + "/Dictionary")) {
      locales_.push_back(entry.path().stem().string());
    }
  }

  // The dictionary of a locale through the installer's own loader.
  std::string Load(const std::string& locale) {
    // The loader gets the locale in a variable it can change. Comparing it afterwards reveals a
    // fallback to another language, whose texts would otherwise pass as this locale's.
    std::string text, used = locale;
    loadLocalizedDictionary(text, used);
    EXPECT_EQ(used, locale);
    return text;
  }

  // Must stay above bundle_, which is constructed from it and has to be destroyed before it.
  TempRoot root_;
  TestBundle bundle_{root_};
  std::vector<std::string> locales_;
};

TEST_F(BundleResourcesTest, DictionariesAreUtf16ObjectsOfMessagesWithOneKeySetAndPlaceholders) {
  // With English alone, the comparisons below would only set it against itself.
  ASSERT_GE(locales_.size(), 2u);
  ASSERT_NE(std::find(locales_.begin(), locales_.end(), "en_US"), locales_.end());
  Json::Value english;
  ASSERT_TRUE(Json::Reader().parse(Load("en_US"), english));
  for (const std::string& locale : locales_) {
    SCOPED_TRACE(locale);
    // Checked on the raw bytes of the file: FF FE is the mark of little-endian UTF-16.
    EXPECT_EQ(ReadFile(kResources + "/Dictionary/" + locale + ".json").substr(0, 2), "\xFF\xFE");
    std::string text = Load(locale);
    Json::Value dictionary;
    ASSERT_TRUE(Json::Reader().parse(text, dictionary));
    ASSERT_TRUE(dictionary.isObject());
    // Keys compare without case in the installer: no two may collide.
    std::vector<std::string> keys = Matches(text, R"re("([^"]+)"\s*:\s*\{)re");
    std::set<std::string> folded;
    for (std::string key : keys) {
      // The cast keeps bytes above 127 from reaching tolower as negative values, which is
      // undefined. "Select" and "SELECT" both fold to "select", and the second insert then fails.
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_TRUE(folded.insert(key).second) << "twice: " << key;
    }
    EXPECT_EQ(dictionary.getMemberNames(), english.getMemberNames());
    for (const std::string& key : dictionary.getMemberNames()) {
      std::string message = Message(dictionary, key);
      EXPECT_NE(message, "") << key;
      EXPECT_EQ(Placeholders(message), Placeholders(Message(english, key))) << key;
    }
  }
}

TEST_F(BundleResourcesTest, DictionariesHoldEveryTextThePageTheAlertsAndTheMenusName) {
  std::set<std::string> wanted(kNamedKeys.begin(), kNamedKeys.end());
  const std::string html = ReadFile(kResources + "/main.html");
  // The optional part is a non-capturing group, so the key stays group 1 for both data-l10n and
  // data-l10n-placeholder.
  for (const std::string& key : Matches(html, R"re(data-l10n(?:-placeholder)?="([^"]+)")re")) wanted.insert(key);
  // Every capitalised literal of the script is a key, but for these.
  const std::set<std::string> notKeys = {"DOMContentLoaded", "Open", "CompatibilityType"};
  // Finds single-quoted words of letters and digits that start with a capital, so 'quit-yes' is
  // passed over. A new literal of this form that is not a key has to go into notKeys.
  for (const std::string& key : Matches(ReadFile(kResources + "/main.js"), R"('([A-Z][A-Za-z0-9]*)')")) {
    if (!notKeys.count(key)) wanted.insert(key);
  }
  // A label "File" asks for the key "MenuFile". The pattern expects the property to have no
  // attribute but its name.
  for (const std::string& title : Matches(ReadFile(kResources + "/main.ui"), R"re(<property name="label">([^<]+)<)re")) {
    wanted.insert("Menu" + title);
  }
  // Guards the patterns themselves: if they stopped matching, wanted would hold no more than the
  // fixed list and the loop below would prove little.
  ASSERT_GT(wanted.size(), kNamedKeys.size() + 60);
  for (const std::string& locale : locales_) {
    Json::Value dictionary;
    ASSERT_TRUE(Json::Reader().parse(Load(locale), dictionary));
    for (const std::string& key : wanted) EXPECT_NE(Message(dictionary, key), "") << locale << ": " << key;
  }
}

TEST_F(BundleResourcesTest, ConfigurationFillsTheStoreWithAProductOfOurOwn) {
  ConfigXml config;
  // Takes the file's text, not its path. The values below are pinned, so an edit to config.xml
  // must be repeated here.
  ASSERT_TRUE(config.initWithConfigXml(ReadFile(kResources + "/config.xml")));
  EXPECT_EQ(config.getSapCode(), "NMBD");
  EXPECT_EQ(config.getProductName(), "Nimbus Draw");
  EXPECT_EQ(config.getVersion(), "1.0.0");
  EXPECT_EQ(config.getEnvironment(), "PROD");
  EXPECT_EQ(config.getLocale(), "en_US");
  EXPECT_EQ(config.getActionList(), "install");
  EXPECT_TRUE(config.getShowAuth());
  EXPECT_TRUE(config.getShowSurvey());
  EXPECT_TRUE(config.getShowPII());
  EXPECT_TRUE(config.getIconInProgressBar());
}

// Shares the set-up but gives the test that needs a display a suite name of its own, by which it
// can be filtered.
class BundleWindowsGui : public BundleResourcesTest {};

TEST_F(BundleWindowsGui, MainUiHoldsBothWindowsAndAMenuBarEveryDictionaryTranslates) {
  // Unlike gtk_init, this returns false without a display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  for (const std::string& locale : locales_) {
    SCOPED_TRACE(locale);
    // A fresh builder for each locale, because localizeMenu replaces the very labels that serve as
    // keys; a second pass over the same menu would look up translated titles.
    GtkBuilder* builder = gtk_builder_new();
    GError* error = nullptr;
    ASSERT_TRUE(gtk_builder_add_from_file(builder, (bundle_.resources() + "/main.ui").c_str(), &error))
        << (error != nullptr ? error->message : "");
    // The builder keeps ownership of what this returns. An unknown id gives null, which the
    // GTK_IS_ checks below turn into a failure.
    auto object = [&](const char* id) { return gtk_builder_get_object(builder, id); };
    ASSERT_TRUE(GTK_IS_WINDOW(object("mainWindow")));
    ASSERT_TRUE(GTK_IS_WINDOW(object("umaType3Window")));
    ASSERT_TRUE(GTK_IS_CONTAINER(object("mainView")));
    ASSERT_TRUE(GTK_IS_CONTAINER(object("umaType3MainView")));
    ASSERT_TRUE(GTK_IS_MENU_SHELL(object("mainMenu")));
    ASSERT_TRUE(GTK_IS_MENU_ITEM(object("quitMenuItem")));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(object("mainWindow"))));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(object("umaType3Window"))));
    // The accelerators' group belongs to the main window, where keys arrive.
    GSList* groups = gtk_accel_groups_from_object(object("mainWindow"));
    EXPECT_EQ(g_slist_length(groups), 1u);
    // The length check above does not stop the test, so an empty list must be handled here.
    EXPECT_EQ(groups != nullptr ? groups->data : nullptr, object("accelGroup"));

    // Every title, the top-level ones included, is a key of the dictionary.
    Json::Value dictionary;
    ASSERT_TRUE(Json::Reader().parse(Load(locale), dictionary));
    // Titles are copied before the menu is translated, since the label text belongs to the widget
    // and changes with it.
    std::vector<std::pair<GtkMenuItem*, std::string>> items;
    // A std::function, so that the lambda can call itself by name for submenus.
    std::function<void(GtkMenuShell*)> collect = [&](GtkMenuShell* shell) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
      for (GList* at = children; at != nullptr; at = at->next) {
        // A separator is a menu item too, but has no title to translate.
        if (!GTK_IS_MENU_ITEM(at->data) || GTK_IS_SEPARATOR_MENU_ITEM(at->data)) continue;
        GtkMenuItem* item = GTK_MENU_ITEM(at->data);
        items.emplace_back(item, gtk_menu_item_get_label(item));
        if (GtkWidget* sub = gtk_menu_item_get_submenu(item)) collect(GTK_MENU_SHELL(sub));
      }
      // Frees just the list; the items in it still belong to the menu.
      g_list_free(children);
    };
    collect(GTK_MENU_SHELL(object("mainMenu")));
    ASSERT_GE(items.size(), 2u);
    localizeMenu(GTK_MENU_SHELL(object("mainMenu")), [&](const std::string& key) { return Message(dictionary, key); },
                 "Nimbus Draw");
    for (const auto& [item, title] : items) {
      std::string text = Message(dictionary, "Menu" + title);
      ASSERT_NE(text, "") << title;
      // "Quit {0}" becomes "Quit Nimbus Draw"; the 3 is the length of "{0}".
      if (size_t at = text.find("{0}"); at != std::string::npos) text.replace(at, 3, "Nimbus Draw");
      EXPECT_EQ(gtk_menu_item_get_label(item), text) << title;
    }
    // GTK itself holds a reference to top-level windows, so releasing the builder would not
    // destroy them. They go first, while the builder can still look them up.
    gtk_widget_destroy(GTK_WIDGET(object("mainWindow")));
    gtk_widget_destroy(GTK_WIDGET(object("umaType3Window")));
    g_object_unref(builder);
  }
}

}  // namespace
