// A context-service answer to the survey's fetch, then the page's answers:
// the result is 0, 1 or 2 (2 only with a skill), and the answer document is
// either kept as it was or rebuilt as one JSON object.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/application_context.h"
#include "services/service_request.h"
#include "services/survey_manager.h"
#include "util/json.h"
#include "util/json_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  ApplicationContext* context = ApplicationContext::getInstance();
  context->config.initWithConfigXml("<config><sapCode>PHSP</sapCode></config>");
  services_internal::SetSendHookForTesting([&](const HTTPRequest&, std::string* body) {
    *body = reply;
    return kHTTPSuccess;
  });

  SurveyManager survey;
  const int result = survey.fetchSurveyContext();
  if (result < 0 || result > 2) std::abort();
  if ((result == 2) != !survey.getSkill().empty()) std::abort();
  const std::string before = survey.getAnswerJson();
  Json::Value root;
  if (!before.empty() && !(JsonUtils::Parse(before, root) && root.isObject())) std::abort();
  survey.setSurveyAnswers(R"({"skill":"s","job":"j","purpose":"p"})");
  Json::Value after;
  if (!JsonUtils::Parse(survey.getAnswerJson(), after) || !after.isObject()) std::abort();
  if (!JsonUtils::Member(after, "version")) std::abort();

  services_internal::SetSendHookForTesting(nullptr);
  ApplicationContext::destroy();
  return 0;
}
