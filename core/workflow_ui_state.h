// The workflow's words and records that both processes share.
//
// A state word is the step number shifted left by eight bits, or-ed with the
// flags: WFFlag_UIProcessOnly (the step is skipped in the elevated child),
// WFFlag_AdminOnly (skipped in a process without administrator rights) and
// WFFlag_Wait (the step does nothing; the state is left from outside).
//
// WorkflowUIState (128 bytes) and WorkflowProgress (12 bytes) cross the
// process boundary as raw bytes in gateway packets 6 and 8, Base64-encoded,
// so their layouts are wire formats: little-endian, no padding, pinned below.
//
//   WorkflowUIState                      WorkflowProgress
//   0   i32      state                   0  i32  minutesLeftMin
//   4   i32      uiAction                4  i32  minutesLeftMax
//   8   i32      installResponse         8  i32  progress
//   12  i32      errorCode
//   16  u8       recoverable
//   17  char[100] errorText (NUL-terminated, the rest zero)
//   117 u8       cancelRequested
//   118 u8       crossButtonOverride
//   119 u8       reserved (written as 0, ignored on receipt)
//   120 f32      overallProgress
//   124 i32      screen
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/vek_interface.h"  // InstallResponse and its values

enum WorkflowFlag : int32_t {
  WFFlag_UIProcessOnly = 1,
  WFFlag_AdminOnly = 2,
  WFFlag_Wait = 4,
};

// The state words in the order of the road.
enum WorkflowState : int32_t {
  WFState_AcquireLocks = 0x101,
  WFState_CheckCaseSensitivity = 0x201,
  WFState_PrepareSystemInfo = 0x301,
  WFState_CheckNetwork = 0x401,
  WFState_CheckOSVersion = 0x501,
  WFState_RunCompatibilityScript = 0x601,
  WFState_DecideSignIn = 0x701,
  WFState_WaitWelcome = 0x805,
  WFState_ShowSignIn = 0x901,
  WFState_WaitSignIn = 0xA05,
  WFState_WaitB = 0xB05,
  WFState_SignedIn = 0xC01,
  WFState_Survey = 0xD01,
  WFState_WaitSurvey = 0xE05,
  WFState_SubmitSurvey = 0xF01,
  WFState_PiiNotice = 0x1001,
  WFState_WaitPii = 0x1105,
  WFState_SavePii = 0x1201,
  WFState_ShowMain = 0x1301,
  WFState_DownloadApplicationsXml = 0x1402,
  WFState_LoadInstallManager = 0x1502,
  WFState_StartHubInstall = 0x1602,
  WFState_WaitHubInstall = 0x1706,
  WFState_LaunchInstallHelpers = 0x1802,
  WFState_ConnectInstallHelper = 0x1901,
  WFState_StartProductInstall = 0x1A01,
  WFState_WaitProductInstall = 0x1B05,
  WFState_LaunchProduct = 0x1C01,
  WFState_EndError = 0x1D00,
  WFState_End = 0x1E00,
};

// What the user asked for on the page, pending for the workflow thread.
// Value 2 has no name and no sender: it is cleared and ignored.
enum UIAction : int32_t {
  UIAction_None = 0,
  UIAction_ProxyLogin = 1,
  UIAction_Retry = 3,
  UIAction_Cancel = 4,
  UIAction_QuitConfirmed = 5,
  UIAction_QuitDeclined = 6,
  UIAction_LocationRetry = 7,
  UIAction_AlertPending = 8,
};

// The screen the page shows.
enum WorkflowScreen : int32_t {
  WorkflowScreen_None = 0,
  WorkflowScreen_SpinnerBeforeWelcome = 1,
  WorkflowScreen_Welcome = 2,
  WorkflowScreen_SpinnerBeforeSignIn = 3,
  WorkflowScreen_SignIn = 4,
  WorkflowScreen_SpinnerAfterSignIn = 5,
  WorkflowScreen_Survey = 6,
  WorkflowScreen_SpinnerAfterSurvey = 7,
  WorkflowScreen_Pii = 8,
  WorkflowScreen_Main = 9,
  WorkflowScreen_Launch = 10,
};

// The text the quit analytics report for a screen ("No-Screen" to
// "Launch-Screen"); null for a value outside 0 to 10.
const char* workflowScreenAnalyticsText(int32_t screen);

inline constexpr std::size_t kWorkflowErrorTextSize = 100;

struct WorkflowUIState {
  int32_t state;
  int32_t uiAction;
  InstallResponse installResponse;
  int32_t errorCode;
  uint8_t recoverable;
  char errorText[kWorkflowErrorTextSize];
  uint8_t cancelRequested;
  uint8_t crossButtonOverride;
  uint8_t reserved;
  float overallProgress;
  int32_t screen;
};

struct WorkflowProgress {
  int32_t minutesLeftMin;
  int32_t minutesLeftMax;
  int32_t progress;
};

static_assert(std::endian::native == std::endian::little, "the records travel as little-endian bytes");
static_assert(sizeof(float) == 4, "overallProgress is IEEE 754 single precision");
static_assert(sizeof(WorkflowUIState) == 128, "the UI-state record is 128 bytes");
static_assert(offsetof(WorkflowUIState, state) == 0);
static_assert(offsetof(WorkflowUIState, uiAction) == 4);
static_assert(offsetof(WorkflowUIState, installResponse) == 8);
static_assert(offsetof(WorkflowUIState, errorCode) == 12);
static_assert(offsetof(WorkflowUIState, recoverable) == 16);
static_assert(offsetof(WorkflowUIState, errorText) == 17);
static_assert(offsetof(WorkflowUIState, cancelRequested) == 117);
static_assert(offsetof(WorkflowUIState, crossButtonOverride) == 118);
static_assert(offsetof(WorkflowUIState, reserved) == 119);
static_assert(offsetof(WorkflowUIState, overallProgress) == 120);
static_assert(offsetof(WorkflowUIState, screen) == 124);
static_assert(sizeof(WorkflowProgress) == 12, "the progress block is 12 bytes");
static_assert(offsetof(WorkflowProgress, minutesLeftMin) == 0);
static_assert(offsetof(WorkflowProgress, minutesLeftMax) == 4);
static_assert(offsetof(WorkflowProgress, progress) == 8);

// Clears all 100 bytes of errorText, then copies at most 99 bytes of text, so
// the field always ends in a NUL and two equal texts give equal bytes.
void storeWorkflowErrorText(WorkflowUIState& record, const std::string& text);
std::string workflowErrorText(const WorkflowUIState& record);

// True when a field the peer must see differs: every field but
// overallProgress and the reserved byte, all 100 bytes of errorText included.
bool workflowUIStateDiffers(const WorkflowUIState& a, const WorkflowUIState& b);
bool workflowProgressDiffers(const WorkflowProgress& a, const WorkflowProgress& b);

// Standard Base64 with padding of the record's 128 bytes (172 characters),
// the reserved byte written as 0.
std::string encodeWorkflowUIState(const WorkflowUIState& record);
// False, and *out untouched, unless the text decodes to exactly 128 bytes.
// The record comes from another process: the last byte of errorText is set
// to NUL and the reserved byte to 0 before it is handed out.
bool decodeWorkflowUIState(const std::string& text, WorkflowUIState* out);

// The progress block's 12 bytes (16 characters), and back.
std::string encodeWorkflowProgress(const WorkflowProgress& block);
bool decodeWorkflowProgress(const std::string& text, WorkflowProgress* out);
