/*
 * Drives the real chooser on a display, over folders made under a temporary root. A run blocks in
 * the dialog's nested loop, so each test first installs a GLib timeout; that callback finds the
 * mapped dialog, inspects or moves it, and sends the response that ends the loop. Only then do the
 * blocking call's result, path and error number come back to be compared. The fixture names a
 * throwaway window as the chooser's parent and puts the application's own back afterwards.
 */
#include "ui/install_location_chooser.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/temp_root.h"
#include "ui/app_controller.h"
#include "ui/gui_test_support.h"

namespace {

using testing_support::TempRoot;

// The chooser's dialog, once it is on the screen.
GtkWidget* OpenChooser() {
  GtkWidget* found = nullptr;
  // GTK hands over the list but not the widgets in it, so only the list itself is freed below.
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    // A dialog that exists but is not yet mapped does not count, so nullptr means either not shown
    // yet or already closed.
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  return found;
}

// Copies the path GTK allocates so that it can be freed here; empty while the dialog has no
// current folder to report, which lets callers poll it.
std::string CurrentFolder(GtkWidget* dialog) {
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
  std::string out = folder != nullptr ? folder : "";
  g_free(folder);
  return out;
}

// The labels of the dialog's action buttons.
std::vector<std::string> ButtonLabels(GtkWidget* dialog) {
  std::vector<std::string> out;
  // Cancel comes first, then accept, so the result can be compared with a fixed two-element list;
  // a response without a button shows up as "(none)".
  for (gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    out.push_back(button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : "(none)");
  }
  return out;
}

// Asks the dialog's own filter about a path instead of reading the list on the screen. Only the
// file name is supplied, and `contains` tells the filter so. A dialog without a filter answers
// false, which would fail the check for a plain folder.
bool Lists(GtkWidget* dialog, const std::string& path) {
  GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_FILENAME;
  info.filename = path.c_str();
  return filter != nullptr && gtk_file_filter_filter(filter, &info);
}

// Holds the folder tree and the parent window for one test. The parent callback captures the
// fixture, so it must be replaced before the fixture is destroyed.
class InstallLocationChooserGui : public ::testing::Test {
 protected:
  void SetUp() override {
    // The chooser keeps its own settings; here they stay in memory.
    g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
    // Skipping here leaves parent_ null, and TearDown still runs.
    if (!ui_test::StartGtk()) GTEST_SKIP() << "no display";
    // Two folders under Applications, one plain and one a package, and two volume roots, of which
    // Stick is marked removable by the root's settings.
    for (const char* folder : {"/Applications/Zentu", "/Applications/Tool.app", "/Volumes/Plain", "/Volumes/Stick"}) {
      Mkdirs(root.Path(folder));
    }
    testing_support::WriteFile(root.Path("/Applications/notes.txt"), "not a folder");
    parent_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(parent_), "Main window");
    gtk_widget_show_all(parent_);
    setInstallLocationChooserParent([this] { return GTK_WINDOW(parent_); });
  }
  void TearDown() override {
    // Done before the window is destroyed, so the callback can no longer return a dead window.
    setInstallLocationChooserParent(getMainWindow);
    if (parent_ != nullptr) gtk_widget_destroy(parent_);
  }
  // Creates every level of an absolute path in turn and ignores mkdir's result, since upper levels
  // usually exist. For "/a/b" the first search finds the slash at 2 and makes "/a"; the next finds
  // none, so substr takes the whole path and the loop ends.
  static void Mkdirs(const std::string& path) {
    std::string sofar;
    for (size_t at = 1; at != std::string::npos;) {
      at = path.find('/', at + 1);
      sofar = path.substr(0, at);
      mkdir(sofar.c_str(), 0755);
    }
  }

  // Runs the chooser from `path` and hands its dialog, once shown, to
  // `drive` (on the main thread, inside the chooser's own loop).
  bool Browse(std::string& path, std::string& number, const std::string& title,
              std::function<void(GtkWidget*)> drive) {
    // Lives on Browse's stack, so the timeout pointing at it must be removed before Browse
    // returns. `done` makes the drive run once, although the timer goes on ticking.
    struct Driver {
      std::function<void(GtkWidget*)> drive;
      bool done = false;
    } driver{std::move(drive)};
    // Installed before the chooser starts, because browseInstallLocation returns only after the
    // dialog is closed.
    guint source = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Driver*>(data);
          GtkWidget* dialog = OpenChooser();
          if (d->done || dialog == nullptr) return G_SOURCE_CONTINUE;
          // Set before the drive, which runs nested loops of its own.
          d->done = true;
          d->drive(dialog);
          return G_SOURCE_CONTINUE;
        },
        &driver);
    bool result = browseInstallLocation(path, number, title);
    // The callback never removes itself, so the id is still valid here.
    g_source_remove(source);
    // Without this, a chooser that never appeared could pass for a cancel.
    EXPECT_TRUE(driver.done) << "the chooser was shown";
    return result;
  }

  // Moves the dialog to a folder and waits until it is there.
  static void GoTo(GtkWidget* dialog, const std::string& folder) {
    // The dialog changes folder asynchronously, so a response sent straight away could still act
    // on the old one.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
    EXPECT_TRUE(ui_test::RunUntil([&] { return CurrentFolder(dialog) == folder; })) << folder;
  }

  TempRoot root{{"system_volume_name", "Boot HD"}, {"volume.Stick.removable", "1"}};
  GtkWidget* parent_ = nullptr;
};

TEST_F(InstallLocationChooserGui, ACancelKeepsThePathAndGivesNoError) {
  // The number starts as "untouched", so the "0" expected below must have been written by the
  // call.
  std::string path = root.Path("/Applications/Zentu"), number = "untouched";
  const bool ok = Browse(path, number, "Choose", [&](GtkWidget* dialog) {
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), std::string("Choose"));
    EXPECT_EQ(ButtonLabels(dialog), (std::vector<std::string>{"_Cancel", "Choose"}));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(parent_));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(gtk_file_chooser_get_create_folders(chooser));
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
    // The chooser takes its start folder in once it is shown.
    EXPECT_TRUE(ui_test::RunUntil([&] { return CurrentFolder(dialog) == root.Path("/Applications/Zentu"); }))
        << CurrentFolder(dialog);
    // It lists folders that are no package.
    EXPECT_TRUE(Lists(dialog, root.Path("/Applications/Zentu")));
    EXPECT_FALSE(Lists(dialog, root.Path("/Applications/Tool.app")));
    EXPECT_FALSE(Lists(dialog, root.Path("/Applications/notes.txt")));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  });
  // A cancel counts as success; only a rejected folder gives false.
  EXPECT_TRUE(ok);
  EXPECT_EQ(number, "0");
  EXPECT_EQ(path, root.Path("/Applications/Zentu"));
  EXPECT_EQ(OpenChooser(), nullptr);
}

TEST_F(InstallLocationChooserGui, AChosenFolderIsCheckedAndReturnedEvenWhenRejected) {
  // A start path that is not there opens the Applications folder.
  std::string path = root.Path("/Applications/Missing"), number;
  const bool ok = Browse(path, number, "Choose", [&](GtkWidget* dialog) {
    EXPECT_TRUE(ui_test::RunUntil([&] { return CurrentFolder(dialog) == root.Path("/Applications"); }))
        << CurrentFolder(dialog);
    GoTo(dialog, root.Path("/Volumes/Plain"));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(number, "1") << "a volume root";
  EXPECT_EQ(path, root.Path("/Volumes/Plain"));

  // Error number and result for two more folders: the removable volume is rejected with "3", the
  // plain folder accepted with "0".
  struct Case {
    const char* folder;
    bool ok;
    std::string number;
  } cases[] = {
      {"/Volumes/Stick", false, "3"},  // removable
      {"/Applications/Zentu", true, "0"},
  };
  for (const Case& c : cases) {
    // Reset for each case, since the previous run left its chosen folder in `path`.
    path = root.Path("/Applications"), number.clear();
    EXPECT_EQ(Browse(path, number, "Choose",
                     [&](GtkWidget* dialog) {
                       GoTo(dialog, root.Path(c.folder));
                       gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                     }),
              c.ok)
        << c.folder;
    EXPECT_EQ(number, c.number) << c.folder;
    EXPECT_EQ(path, root.Path(c.folder));
  }
}

TEST_F(InstallLocationChooserGui, APackageCannotBeConfirmed) {
  std::string path = root.Path("/Applications"), number;
  bool stayed = false;
  const bool ok = Browse(path, number, "Choose", [&](GtkWidget* dialog) {
    GoTo(dialog, root.Path("/Applications/Tool.app"));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // Gives a dialog that is about to close time to do so, so that finding it afterwards means it
    // really stayed.
    ui_test::RunFor(std::chrono::milliseconds(200));
    stayed = OpenChooser() == dialog;
    // Ends the run; with the confirmation refused, the nested loop would otherwise go on.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  });
  EXPECT_TRUE(stayed);
  EXPECT_TRUE(ok);
  EXPECT_EQ(number, "0");
  EXPECT_EQ(path, root.Path("/Applications"));
}

TEST_F(InstallLocationChooserGui, TheDisplayPathIsInCanonicalComposition) {
  // The bytes cc 81 are U+0301, so the name ends in two code points.
  const std::string decomposed = root.Path("/Applications/Caf") + "e\xcc\x81";  // e and a combining acute
  Mkdirs(decomposed);
  // Uses BrowseObject directly, since browseInstallLocation does not hand out the display path.
  // Each tick asks for the folder again and confirms only once the dialog reports being there.
  guint source = g_timeout_add(
      50,
      [](gpointer target) -> gboolean {
        GtkWidget* dialog = OpenChooser();
        if (dialog == nullptr) return G_SOURCE_CONTINUE;
        const std::string folder = *static_cast<std::string*>(target);
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
        if (CurrentFolder(dialog) == folder) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        return G_SOURCE_CONTINUE;
      },
      const_cast<std::string*>(&decomposed));
  BrowseObject browse;
  browse.browseCall(root.Path("/Applications"));
  g_source_remove(source);
  EXPECT_TRUE(browse.succeeded());
  EXPECT_EQ(browse.outErrNumStr(), "0");
  EXPECT_EQ(browse.outInstallPath(), decomposed);
  // The accented letter is now the single code point U+00E9 (c3 a9), while the install path above
  // keeps the three bytes of the decomposed form.
  EXPECT_EQ(browse.outDisplayPath(), root.Path("/Applications/Caf") + "\xc3\xa9");
}

}  // namespace
