// A UI-state record as the peer process sends it (packet 6): only a text of
// exactly the record's size is taken, into record and shadow alike, its
// error text always ends in a NUL, and it encodes back to what was taken.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/workflow_manager_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static WorkflowManager* workflow = new WorkflowManager;
  const std::string text(reinterpret_cast<const char*>(data), size);

  workflow->setState(0x7FFF);
  WorkflowUIState before = workflow->uiStateSnapshot();
  WorkflowUIState decoded;
  bool taken = decodeWorkflowUIState(text, &decoded);
  if (!workflow->applyPeerUiState(text)) std::abort();
  WorkflowUIState after = workflow->uiStateSnapshot();

  if (!taken) {
    if (std::memcmp(&before, &after, sizeof(after)) != 0) std::abort();
    return 0;
  }
  WorkflowUIState shadow = WorkflowManagerProbe(*workflow).shadow();
  if (std::memcmp(&after, &decoded, sizeof(after)) != 0) std::abort();
  if (std::memcmp(&after, &shadow, sizeof(after)) != 0) std::abort();
  if (after.errorText[kWorkflowErrorTextSize - 1] != '\0' || after.reserved != 0) std::abort();
  if (workflowErrorText(after).size() >= kWorkflowErrorTextSize) std::abort();
  WorkflowUIState again;
  if (!decodeWorkflowUIState(encodeWorkflowUIState(after), &again)) std::abort();
  if (std::memcmp(&again, &after, sizeof(after)) != 0) std::abort();
  return 0;
}
