// The fake install-manager library (ZentuVEK.dylib, vek_fake.cpp): what its
// control file scripts and what its journal records.
//
// Control file, named by the setting "fake.vek.control" and read afresh at
// each vek_startWorkflow and vek_getInstallStatus. Every key is optional; a
// file that is missing scripts nothing (status 0), and one that does not
// parse, or holds an unknown key or a value of the wrong type or range,
// reads as empty too and is journalled as "control_error".
//
// {
//   "pause_ms": 100,          wait before calling again after an answer 2
//   "events": [               one progress call each, in order
//     {"after_ms": 0,         wait before the call
//      "percent": 12.5,       a number or "nan"; missing: the last one given (0 at first)
//      "event": 0,            1-5, or anything else for progress only
//      "errorCode": 0, "recoverable": false, "subErrorCode": 0,
//      "errorDetail": "...",  missing or null: a null text
//      "downloadCompleteBeforeCancel": 0, "downloadRate": 0, "buttonClickTime": 0,
//      "failures": 1}         with an errorCode: how many runs of the step fail
//   ],
//   "status": 0,              what vek_startWorkflow returns after the last call
//   "status_xml": "...",      the text vek_getInstallStatus gives; missing: none
//   "files": [                laid down after the last call, in order
//     {"source": "/a/linux/file", "destination": "/a/macOS/path below the root",
//      "owner": "root",       a user name; missing: the process's own
//      "mode": "0644"}        octal text
//   ]
// }
//
// The answers to a call, as the installer gives them:
//   0, 3 (and 1, 6 or anything unknown)  the next event;
//   2  pause: the same call again after "pause_ms" (an error event is reported
//      once: the calls that follow carry event 0 and the same errorCode);
//   4  abort: nothing more, vek_startWorkflow returns 215;
//   5  retry: the failed step runs again; after errorCode 212 the library takes
//      the record's proxyUser and proxyPassword. While the step has failures
//      left it reports its error again, else the next event follows.
// A file that cannot be laid down (missing source, unknown owner, a link of
// a user on the way) stops the run with status 44. Each file is written anew
// beside its destination and renamed over it, so a link at a destination is
// replaced, never followed; as root no link of a user on the way is followed
// either. Folders made on the way are 0755 and belong to the entry's owner.
//
// Journal, named by "fake.vek.journal": one JSON object a line, with "call"
// and "pid", "time_ms" (fakes/support):
//   {"call": "load", "version": "3.2.0.5", "uid": 0}
//   {"call": "vek_startWorkflow", "reserved": 0, "progressCallback": true,
//    "hubApplicationXml", "proxyUserName", "proxyPassword", "out": [0, 0]}
//                                               null for a null text or record
//   {"call": "callback", "step": 0, "event": 1, "percent": 12.5, "errorCode": 0,
//    "recoverable": false, "answer": 0}         one per call, with the answer
//   {"call": "retry", "step": 2, "errorCode": 212, "proxyUser", "proxyPassword"}
//                                               the proxy fields only after 212
//   {"call": "file", "destination", "path": "<root>/...", "ok": true}   or "error"
//   {"call": "end", "status": 0}                what vek_startWorkflow returns
//   {"call": "error", "error"}                  a failure of the library's own
//   {"call": "control_error", "error"}
//   {"call": "vek_getInstallStatus", "text": true}  whether a text was given
//   {"call": "vek_freeString", "text": true}        whether there was one to free
// The proxy credentials are journalled as given: tests check that they
// reached the library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fake_vek {

struct Step {
  int afterMs = 0;
  std::optional<float> percent;
  int32_t event = 0;
  float downloadCompleteBeforeCancel = 0;
  int32_t errorCode = 0;
  bool recoverable = false;
  float downloadRate = 0;
  int32_t buttonClickTime = 0;
  std::optional<std::string> errorDetail;
  int32_t subErrorCode = 0;
  int failures = 1;
};

struct FileEntry {
  std::string source;
  std::string destination;
  std::optional<std::string> owner;
  mode_t mode = 0644;
};

struct Control {
  int pauseMs = 100;
  std::vector<Step> steps;
  int32_t status = 0;
  std::optional<std::string> statusXml;
  std::vector<FileEntry> files;
};

// False with a reason on malformed JSON, a value of the wrong type or range,
// or an unknown key; `out` is left alone then.
bool ParseControlText(const std::string& text, Control* out, std::string* error);
bool ParseControl(const nlohmann::json& doc, Control* out, std::string* error);

}  // namespace fake_vek
