/*
 * Turns the UI-state and progress records into Base64 text and back, and decides when two records
 * differ. Encoding takes the record's bytes as they lie in memory; decoding fills a local record
 * and copies it out only after the length has matched, so a refused text leaves the caller's
 * record alone. Nothing here keeps state or takes a lock: a caller that shares a record has to
 * guard it.
 */
#include "core/workflow_ui_state.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "util/string_utils.h"

namespace {

// Indexed by the WorkflowScreen value, so the order must follow that enum: 9 gives "Main-Screen".
constexpr const char* kScreenTexts[] = {
    "No-Screen",
    "Spinner-before-Welcome-Screen",
    "Welcome-Screen",
    "Spinner-between-Welcome-MAVO",
    "MAVO-Screen",
    "Spinner-after-MAVO-Screen",
    "Survey-Screen",
    "Spinner-after-Survey-Screen",
    "PII-Screen",
    "Main-Screen",
    "Launch-Screen",
};

std::string encodeBytes(const void* bytes, std::size_t size) {
  std::string text;
  StringUtils::utilEncodeDataInBase64(static_cast<const unsigned char*>(bytes),
                                      static_cast<uint32_t>(size), text);
  return text;
}

// Decodes into `out` only when the text gives exactly `size` bytes.
bool decodeBytes(const std::string& text, void* out, std::size_t size) {
  if (text.empty()) return false;
  unsigned char* raw = nullptr;
  uint32_t length = 0;
  if (!StringUtils::utilDecodeBase64Data(text.c_str(), static_cast<int32_t>(text.size()), &raw,
                                         length)) {
    return false;
  }
  // Takes ownership before the length is checked, so a buffer of the wrong size is freed too.
  std::unique_ptr<unsigned char[]> decoded(raw);
  if (length != size || decoded == nullptr) return false;
  std::memcpy(out, decoded.get(), size);
  return true;
}

}  // namespace

const char* workflowScreenAnalyticsText(int32_t screen) {
  // Guards the table index; WorkflowScreen_Launch, 10, is its last entry.
  if (screen < 0 || screen > WorkflowScreen_Launch) return nullptr;
  return kScreenTexts[screen];
}

void storeWorkflowErrorText(WorkflowUIState& record, const std::string& text) {
  std::memset(record.errorText, 0, sizeof(record.errorText));
  // A text of 120 bytes keeps its first 99, and the last byte stays NUL.
  std::memcpy(record.errorText, text.data(), std::min(text.size(), sizeof(record.errorText) - 1));
}

std::string workflowErrorText(const WorkflowUIState& record) {
  // The bound stops the scan at the field's end even in a record without a NUL.
  return std::string(record.errorText, strnlen(record.errorText, sizeof(record.errorText)));
}

bool workflowUIStateDiffers(const WorkflowUIState& a, const WorkflowUIState& b) {
  return a.state != b.state || a.uiAction != b.uiAction || a.installResponse != b.installResponse ||
         a.errorCode != b.errorCode || a.recoverable != b.recoverable ||
         std::memcmp(a.errorText, b.errorText, sizeof(a.errorText)) != 0 ||
         a.cancelRequested != b.cancelRequested || a.crossButtonOverride != b.crossButtonOverride ||
         a.screen != b.screen;
}

bool workflowProgressDiffers(const WorkflowProgress& a, const WorkflowProgress& b) {
  return a.minutesLeftMin != b.minutesLeftMin || a.minutesLeftMax != b.minutesLeftMax ||
         a.progress != b.progress;
}

std::string encodeWorkflowUIState(const WorkflowUIState& record) {
  WorkflowUIState wire = record;
  // Cleared in a copy, since the caller's record is const.
  wire.reserved = 0;
  return encodeBytes(&wire, sizeof(wire));
}

bool decodeWorkflowUIState(const std::string& text, WorkflowUIState* out) {
  WorkflowUIState received;
  if (!decodeBytes(text, &received, sizeof(received))) return false;
  received.errorText[sizeof(received.errorText) - 1] = '\0';
  received.reserved = 0;
  *out = received;
  return true;
}

std::string encodeWorkflowProgress(const WorkflowProgress& block) {
  return encodeBytes(&block, sizeof(block));
}

bool decodeWorkflowProgress(const std::string& text, WorkflowProgress* out) {
  WorkflowProgress received;
  if (!decodeBytes(text, &received, sizeof(received))) return false;
  *out = received;
  return true;
}
