// The network side of the installer's short survey: the stored survey
// context that may let the survey be skipped, the page's answers merged into
// one answer document, and their submission to the audience service, the
// fulfilment service's context store and the analytics beacon.
//
// Threads: the workflow thread fetches, submits and sends beacons; the UI
// thread hands in the page's answers while the workflow waits on the survey
// screen, so the two never run at once and the fields have no lock. A
// beacon goes out on a thread of its own, with its URL and the proxy pair
// taken on the calling thread; the destructor joins those threads.
//
// Reads from the application context: the configuration (product code and
// name, environment, visitor and analytics ids, analytics library version,
// the context service's URL), the locale, the proxy pair and the identity
// profile (access token, user id, short user id).
//
// Outside values put into a query (short user id, answers, product name)
// are percent-encoded; a request holding one that is not UTF-8 is not sent.
//
// Settings: survey.audience_base (scheme and host), survey.beacon_host
// (host[:port], used with "https://"), survey.report_suites.prod and
// survey.report_suites.other, time-outs survey.context_fetch_timeout_s (30),
// survey.audience_timeout_s (60), survey.context_store_timeout_s (60),
// survey.beacon_timeout_s (10).
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SurveyManager {
 public:
  // Results of fetchSurveyContext.
  enum ContextResult : int {
    kNoContext = 0,        // no context data, or the request failed
    kContextWithoutSkill,  // the common questions are answered
    kContextAnswered,      // a skill for this product too: skip the survey
  };

  SurveyManager();
  ~SurveyManager();
  SurveyManager(const SurveyManager&) = delete;
  SurveyManager& operator=(const SurveyManager&) = delete;

  int fetchSurveyContext();
  // The text of the context reply's context-data element: JSON object, or
  // the "job=b:purpose=a" text form.
  int applyContextData(const std::string& data);
  // The flat JSON data of the page's "surveyContinueButtonClicked".
  void setSurveyAnswers(const std::string& data);
  // Audience event, context store, OnSubmit beacon, in this order.
  void submitSurvey();
  void sendAudienceEvent();
  void postSurveyContext();
  void sendSurveyBeacon(bool onLoad);
  // The whole beacon URL, or "" when a value in it is not UTF-8.
  std::string buildSurveyBeaconUrl(bool onLoad) const;

  const std::string& getContextKey() const { return contextKey; }
  const std::string& getAnswerJson() const { return answerJson; }
  const std::string& getSkill() const { return skill; }
  const std::string& getJob() const { return job; }
  const std::string& getPurpose() const { return purpose; }

 private:
  std::string contextKey;
  std::string answerJson;
  std::string skill;
  std::string job;
  std::string purpose;

  std::mutex beaconLock_;  // beaconThreads_
  std::vector<std::thread> beaconThreads_;
};
