// The fake install-manager library, built as ZentuVEK.dylib. It plays the
// script of its control file against the installer's progress callback,
// lays down the files the script lists and journals everything it is given;
// vek_control.h documents both files. The script runs on a thread of the
// library's own, as the real library calls back from its threads, while
// vek_startWorkflow waits for it, so no thread outlives the call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

#include "fakes/libs/vek/vek_control.h"
#include "fakes/support/fake_support.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "platform/users.h"
#include "util/file_utils.h"

#pragma GCC visibility push(default)
#include "core/base/vek_interface.h"
#pragma GCC visibility pop

// The typedefs callers look exports up with must match the exports.
static_assert(std::is_same_v<decltype(&vek_startWorkflow), VekStartWorkflowFunction>);
static_assert(std::is_same_v<decltype(&vek_getInstallStatus), VekGetInstallStatusFunction>);
static_assert(std::is_same_v<decltype(&vek_freeString), VekFreeStringFunction>);

#ifndef KIV_VEK_VERSION
#error "KIV_VEK_VERSION names the library's version"
#endif

// The version as the installer reads it: the bundle version of the property
// list in the library's "__info_plist" section.
__attribute__((section("__info_plist"), used)) static const char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.zentu.ZentuVEK</string>"
    "<key>CFBundleVersion</key><string>" KIV_VEK_VERSION "</string>"
    "</dict></plist>\n";

namespace fake_vek {
namespace {

using nlohmann::json;

constexpr const char* kControl = "fake.vek.control";
constexpr const char* kJournal = "fake.vek.journal";

void Journal(json entry) noexcept {
  try {
    fake_support::Journal(kJournal, std::move(entry));
  } catch (...) {
  }
}

json Text(const char* text) { return text ? json(text) : json(nullptr); }

// The script of the control file; an empty one, journalled, when it is unusable.
Control LoadControl() {
  std::string error;
  json doc = fake_support::ReadControl(kControl, &error);
  Control control;
  if (error.empty()) ParseControl(doc, &control, &error);
  if (!error.empty()) Journal({{"call", "control_error"}, {"error", error}});
  return control;
}

bool ReadWhole(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  int e = errno;
  close(fd);
  errno = e;
  if (n < 0) return false;
  *out = std::move(bytes);
  return true;
}

void Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

InstallProgressInfo Record(const Step& step, float percent) {
  InstallProgressInfo record;
  std::memset(&record, 0, sizeof record);
  record.percent = percent;
  record.event = step.event;
  record.downloadCompleteBeforeCancel = step.downloadCompleteBeforeCancel;
  record.errorCode = step.errorCode;
  record.recoverable = step.recoverable ? 1 : 0;
  record.downloadRate = step.downloadRate;
  record.buttonClickTime = step.buttonClickTime;
  record.errorDetail = step.errorDetail ? step.errorDetail->c_str() : nullptr;
  record.subErrorCode = step.subErrorCode;
  return record;
}

// Lays down one listed file; the reason on failure.
bool LayDown(const FileEntry& entry, const std::string& path, std::string* error) {
  std::string content;
  if (!ReadWhole(entry.source, &content)) {
    *error = "source " + entry.source + ": " + strerror(errno);
    return false;
  }
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (entry.owner) {
    platform::UserInfo user;
    if (!platform::UserByName(*entry.owner, &user)) {
      *error = "unknown owner " + *entry.owner;
      return false;
    }
    uid = user.uid;
    gid = user.gid;
  }
  std::string folder = path.substr(0, path.rfind('/'));
  if (!folder.empty() && !platform::MakeFoldersNoFollow(folder, 0755, uid, gid)) {
    *error = "folder " + folder + ": " + strerror(errno);
    return false;
  }
  // A new file takes the destination's place: a link there is replaced, never followed.
  int attributesError = 0;
  bool written = FileUtils::CreateFileWithContentAtPath(path, content, [&](int fd) {
    // The owner first: changing it clears set-id bits that the mode may ask for.
    if ((uid != static_cast<uid_t>(-1) && geteuid() == 0 && fchown(fd, uid, gid) != 0) ||
        fchmod(fd, entry.mode) != 0) {
      attributesError = errno;
    }
  });
  if (!written || attributesError != 0) {
    *error = written ? std::string("owner or mode: ") + strerror(attributesError) : "not written";
    return false;
  }
  return true;
}

VekStatus Run(const Control& control, VekProgressCallback callback) {
  float percent = 0;
  for (size_t i = 0; i < control.steps.size(); ++i) {
    const Step& step = control.steps[i];
    Sleep(step.afterMs);
    if (step.percent) percent = *step.percent;
    // One record per step: what the callback writes into it stays for the retry.
    InstallProgressInfo record = Record(step, percent);
    int failuresLeft = step.errorCode != 0 ? step.failures : 0;
    for (;;) {
      InstallResponse answer = callback(&record);
      Journal({{"call", "callback"},
               {"step", i},
               {"event", record.event},
               {"percent", record.percent},
               {"errorCode", record.errorCode},
               {"recoverable", record.recoverable != 0},
               {"answer", answer}});
      if (answer == INSTALL_RESPONSE_PAUSE) {
        Sleep(control.pauseMs);
        // The error has been reported; the calls that follow only wait.
        if (record.event == VEK_EVENT_ERROR) record.event = 0;
        continue;
      }
      if (answer == INSTALL_RESPONSE_ABORT) return VEK_STATUS_DOWNLOAD_CANCELED;
      if (answer == INSTALL_RESPONSE_RETRY) {
        json entry = {{"call", "retry"}, {"step", i}, {"errorCode", record.errorCode}};
        if (record.errorCode == VEK_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED) {
          entry["proxyUser"] = Text(record.proxyUser);
          entry["proxyPassword"] = Text(record.proxyPassword);
        }
        Journal(entry);
        // A step without an error is simply called again.
        if (failuresLeft == 0 || --failuresLeft > 0) {
          record.event = step.event;
          continue;
        }
      }
      break;
    }
  }
  // Destinations resolve below the root of the settings as they are now.
  platform::Settings::Reload();
  for (const FileEntry& entry : control.files) {
    std::string path = platform::Resolve(entry.destination);
    std::string error;
    bool ok = LayDown(entry, path, &error);
    json line = {{"call", "file"}, {"destination", entry.destination}, {"path", path}, {"ok", ok}};
    if (!ok) line["error"] = error;
    Journal(line);
    if (!ok) return VEK_STATUS_FILE_CREATE_ERROR;
  }
  return control.status;
}

__attribute__((constructor)) void OnLoad() {
  Journal({{"call", "load"}, {"version", KIV_VEK_VERSION}, {"uid", geteuid()}});
}

}  // namespace
}  // namespace fake_vek

using namespace fake_vek;

VekStatus vek_startWorkflow(const VekStartInfo* start, VekStartOut* out) {
  try {
    if (!start) {
      Journal({{"call", "vek_startWorkflow"}, {"start", nullptr}});
      Journal({{"call", "end"}, {"status", VEK_STATUS_INVALID_ARGUMENTS}});
      return VEK_STATUS_INVALID_ARGUMENTS;
    }
    Journal({{"call", "vek_startWorkflow"},
             {"reserved", start->reserved},
             {"progressCallback", start->progressCallback != nullptr},
             {"hubApplicationXml", Text(start->hubApplicationXml)},
             {"proxyUserName", Text(start->proxyUserName)},
             {"proxyPassword", Text(start->proxyPassword)},
             {"out", out ? json::array({out->first, out->second}) : json(nullptr)}});
    VekStatus status = VEK_STATUS_INVALID_ARGUMENTS;
    if (start->progressCallback) {
      Control control = LoadControl();
      std::thread worker([&] {
        try {
          status = Run(control, start->progressCallback);
        } catch (const std::exception& e) {
          Journal({{"call", "error"}, {"error", e.what()}});
          status = VEK_STATUS_ERROR;
        }
      });
      worker.join();
    }
    Journal({{"call", "end"}, {"status", status}});
    return status;
  } catch (const std::exception& e) {
    Journal({{"call", "error"}, {"error", e.what()}});
    return VEK_STATUS_ERROR;
  }
}

void vek_getInstallStatus(char** text) {
  try {
    bool given = false;
    if (text) {
      Control control = LoadControl();
      if (control.statusXml) {
        *text = strdup(control.statusXml->c_str());
        given = *text != nullptr;
      }
    }
    Journal({{"call", "vek_getInstallStatus"}, {"text", given}});
  } catch (...) {
  }
}

void vek_freeString(char** text) {
  Journal({{"call", "vek_freeString"}, {"text", text && *text}});
  if (!text) return;
  free(*text);
  *text = nullptr;
}
