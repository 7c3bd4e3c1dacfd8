// The hub application's installation, handed whole to the install-manager
// library (core/base/vek_interface.h) on the workflow's hub-install thread.
//
//   WFState_StartHubInstall  StartInstallWorkflow: the state becomes
//                            WFState_WaitHubInstall, then the thread starts.
//   the thread               installHubAppThread: vek_startWorkflow with the
//                            progress callback, the hub application's
//                            description and copies of the proxy pair; at its
//                            return the final status picks the next state.
//   the callback             installProgressCallback, on the library's
//                            threads: answers the pending decision (the
//                            record's installResponse), sends the analytics
//                            events, raises the library's errors, shows the
//                            progress 5 + 95 p / 100 on the page.
//
// What the library is handed stays valid until vek_startWorkflow returns:
// the proxy user and password are copies the workflow owns, taken under the
// context's proxy lock, fresh for every retry.
//
// The decisions live here, apart from the thread, so that they are tested
// as tables; the members are in core/hub_install.cpp.
#pragma once

#include <cstdint>
#include <optional>

// A status the library returns that has no name of its own; the workflow
// takes it as installed.
inline constexpr int32_t kVekStatusTreatedAsInstalled = 6;

// The page's hub progress for the library's percent: p clamped to 0-100,
// then 5 + p * 95 / 100 in single precision, truncated. None for NaN.
std::optional<int32_t> hubProgressForPercent(float percent);

// How the thread ends the installation.
enum class HubInstallEnd { kCancelled, kInstalled, kFailed };

struct HubInstallOutcome {
  HubInstallEnd end;
  int32_t status;  // what the end reports: the library's status, or the error it stopped for
  int32_t state;   // the workflow's next state
  bool operator==(const HubInstallOutcome&) const = default;
};

// `status` is what vek_startWorkflow returned; `cancelRequested` the user's
// confirmed quit; `abortedForError` the error the callback answered with an
// abort of its own (0 none). The library answers such an abort with
// "cancelled" (215): that is the error's failure, not the user's cancel.
HubInstallOutcome decideHubInstallEnd(int32_t status, bool cancelRequested, int32_t abortedForError);
