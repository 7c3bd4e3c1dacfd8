// A progress block as the peer process sends it (packet 8): only a text of
// exactly 12 bytes is taken, into the block and its shadow alike.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/workflow_manager_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static WorkflowManager* workflow = new WorkflowManager;
  const std::string text(reinterpret_cast<const char*>(data), size);

  workflow->updateProgress([](WorkflowProgress& p) { p = {-7, -7, -7}; });
  WorkflowProgress decoded{};
  bool taken = decodeWorkflowProgress(text, &decoded);
  if (!workflow->applyPeerProgress(text)) std::abort();
  WorkflowProgress after = workflow->progressSnapshot();

  if (!taken) {
    if (workflowProgressDiffers(after, {-7, -7, -7})) std::abort();
    return 0;
  }
  if (workflowProgressDiffers(after, decoded)) std::abort();
  if (workflowProgressDiffers(after, WorkflowManagerProbe(*workflow).progressShadow())) std::abort();
  WorkflowProgress again{};
  if (!decodeWorkflowProgress(encodeWorkflowProgress(after), &again) ||
      workflowProgressDiffers(again, after))
    std::abort();
  return 0;
}
