// The audience-id sync before the survey and the privacy-notice preference.
// Neither fails the workflow: the sync's answer is not looked at and a
// failed save is only logged, so the next run shows the notice again.
#include <map>
#include <string>

#include "core/audience_id_sync.h"
#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/pii_notice_preference.h"
#include "core/workflow_manager.h"
#include "services/uma_user_profile.h"
#include "util/http_connector.h"
#include "util/logger.h"

namespace {

constexpr const char* kModule = "WorkflowManager";

}  // namespace

void WorkflowManager::syncAudienceId() {
  ApplicationContext* context = ApplicationContext::getInstance();
  const std::string audienceId = context->config.getKorUuid();
  if (audienceId.empty()) return;
  std::string userId = context->userProfile != nullptr ? context->userProfile->getShortUserId() : "";
  std::string url;
  if (!buildAudienceIdSyncUrl(userId, audienceId, url)) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "Audience id sync skipped: an id is not UTF-8 text");
    return;
  }
  HTTPRequest request;
  request.hostUrl = url;
  request.method = "GET";
  request.timeoutSeconds = kAudienceIdSyncTimeoutSeconds;
  std::string userName, password;
  context->getProxyCredentials(userName, password);
  HTTPConnector connector;
  connector.setProxyCredentials(userName, password);
  std::string body;
  connector.SendHTTPRequest(request, nullptr, &body);
}

bool WorkflowManager::isPiiNoticeShown() { return readPiiNoticeShown(piiNoticePreferencePath()); }

void WorkflowManager::savePiiNoticeShown() {
  const std::string path = piiNoticePreferencePath();
  if (!writePiiNoticeShown(path, piiNoticeTimestamp())) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Save PII failed - File: %s", path.c_str());
  }
}
