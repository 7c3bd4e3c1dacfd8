/*
 * Shows a modal GTK folder chooser and reports the chosen path, a display form of it, an error
 * string and a success flag. browseInstallLocation stores the title under a lock, then has the
 * main thread run browseCall, which fills a BrowseObject that the caller reads afterwards.
 * PXMOpenPanelDelegate decides three times: which entries are listed, whether a confirm may close
 * the dialog, and whether the accepted folder can be installed to.
 */
#include "ui/install_location_chooser.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <mutex>
#include <utility>

#include "core/install_location.h"
#include "platform/settings.h"
#include "ui/app_controller.h"
#include "ui/main_thread.h"

namespace {

std::mutex gTitleLock;  // browsePanelTitle: set by the caller's thread, read on the main thread
std::string browsePanelTitle;

std::function<GtkWindow*()> gParent = getMainWindow;  // main thread

// Returns a copy, so the lock is not held while the dialog is open.
std::string panelTitle() {
  std::lock_guard<std::mutex> hold(gTitleLock);
  return browsePanelTitle;
}

// Joins decomposed characters for display: "e" followed by U+0301 becomes the single U+00E9. Bytes
// that are not valid UTF-8 come back unchanged, since g_utf8_normalize needs valid input.
std::string canonicalComposition(const std::string& path) {
  if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) return path;
  gchar* composed = g_utf8_normalize(path.data(), static_cast<gssize>(path.size()), G_NORMALIZE_NFC);
  if (composed == nullptr) return path;
  std::string out = composed;
  g_free(composed);
  return out;
}

gboolean listsFolder(const GtkFileFilterInfo* info, gpointer) {
  return info->filename != nullptr && PXMOpenPanelDelegate::sharedDelegate().shouldShowFilename(info->filename);
}

// Runs before gtk_dialog_run's own handler: a confirm of anything but a
// folder that is no package is stopped there, and the dialog stays.
void onResponse(GtkDialog* dialog, gint response, gpointer) {
  if (response != GTK_RESPONSE_ACCEPT) return;
  gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  const bool valid = chosen != nullptr && PXMOpenPanelDelegate::sharedDelegate().isValidFilename(chosen);
  g_free(chosen);
  if (!valid) g_signal_stop_emission_by_name(dialog, "response");
}

// An existing folder is opened, and an existing file is selected inside its own folder. An empty
// path, or one stat cannot reach, falls through to the resolved /Applications.
void startIn(GtkFileChooser* chooser, const std::string& startPath) {
  struct stat st;
  if (!startPath.empty() && stat(startPath.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      gtk_file_chooser_set_current_folder(chooser, startPath.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, startPath.c_str());
    }
    return;
  }
  gtk_file_chooser_set_current_folder(chooser, platform::Resolve("/Applications").c_str());
}

}  // namespace

void BrowseObject::browseCall(const std::string& startPath) {
  // These defaults are also the result of a cancel: success, no error, and the start path
  // unchanged.
  _succeeded = true;
  _outErrNumStr = kLocationErrorNone;
  _outInstallPath = startPath;
  _outDisplayPath = startPath;

  const std::string title = panelTitle();
  GtkWindow* parent = gParent ? gParent() : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
  // The title as it stands, with no mnemonic made of its underscores.
  GtkWidget* confirm = gtk_button_new_with_label(title.c_str());
  // Without this flag the button could not become the default response set below.
  gtk_widget_set_can_default(confirm, TRUE);
  gtk_widget_show(confirm);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), confirm, GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);

  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_FILENAME, listsFolder, nullptr, nullptr);
  gtk_file_chooser_set_filter(chooser, filter);
  startIn(chooser, startPath);
  // Handlers run in the order they are connected, so this must come before gtk_dialog_run connects
  // its own.
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), nullptr);

  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* chosen = gtk_file_chooser_get_filename(chooser)) {
      _outInstallPath = chosen;
      // Only the display path is normalized; the install path keeps the file system's exact bytes,
      // which a composed name might not match.
      _outDisplayPath = canonicalComposition(_outInstallPath);
      g_free(chosen);
      // A refused folder still stays in both output paths, so callers must check the flag.
      if (!_outInstallPath.empty() &&
          !PXMOpenPanelDelegate::sharedDelegate().isInstallableFile(_outInstallPath, _outErrNumStr)) {
        _succeeded = false;
      }
    }
  }
  gtk_widget_destroy(dialog);
}

bool browseInstallLocation(std::string& installPath, std::string& errNumStr, const std::string& title) {
  {
    std::lock_guard<std::mutex> hold(gTitleLock);
    browsePanelTitle = title;
  }
  BrowseObject browse;
  const std::string start = installPath;
  // The lambda borrows locals of this function, so it must not run after Call returns. If Call
  // returns false, installPath is left alone and the result reads like a cancel.
  if (!ui::MainThread::Call([&] { browse.browseCall(start); })) {
    errNumStr = kLocationErrorNone;
    return true;
  }
  installPath = browse.outInstallPath();
  errNumStr = browse.outErrNumStr();
  return browse.succeeded();
}

// gParent has no lock, so set it on the main thread. An empty function gives a dialog without a
// parent.
void setInstallLocationChooserParent(std::function<GtkWindow*()> parent) { gParent = std::move(parent); }
