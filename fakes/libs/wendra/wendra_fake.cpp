// The fake messaging library; its control file and journal are in wendra_fake.h.
#include "fakes/libs/wendra/wendra_fake.h"

#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "fakes/support/fake_support.h"

#pragma GCC visibility push(default)
#include "core/wendra_interface.h"
#pragma GCC visibility pop

// The client casts each looked-up symbol to one of these types, and a symbol lookup carries no
// type, so a signature that drifts apart has to fail here at compile time.
static_assert(std::is_same_v<decltype(&initializeWendra), initializeWendra_fn>);
static_assert(std::is_same_v<decltype(&closeWendra), closeWendra_fn>);
static_assert(std::is_same_v<decltype(&sendMessage), sendMessage_fn>);

namespace wendra_fake {
namespace {

using nlohmann::json;
using fake_support::GetInt;
using fake_support::GetString;

constexpr const char* kControl = "fake.wendra.control";
constexpr const char* kJournal = "fake.wendra.journal";

// Building a std::string from a null pointer is undefined, so null becomes the empty string.
std::string Text(const char* s) { return s ? s : ""; }

struct Answer {
  int64_t delayMs = 0;
  bool null = false;  // a NULL record
  std::string messageNamespace, payload, target;
};

// The answers a request brings, as the control file lists them.
std::vector<Answer> PlanAnswers(const json& control, const std::string& requestId) {
  // The default is a list of one empty object, so a missing or non-array "answers" yields one
  // answer with every field defaulted. An explicit [] replaces it and yields none.
  json list = json::array({json::object()});
  if (auto it = control.find("answers"); it != control.end() && it->is_array()) list = *it;
  std::vector<Answer> answers;
  for (const auto& item : list) {
    Answer a;
    if (item.is_null()) {
      a.null = true;
    } else if (item.is_object()) {
      a.delayMs = GetInt(item, "delay_ms", 0);
      a.messageNamespace = GetString(item, "namespace", kWendraFakeResponseNamespace);
      // The id comes from parsed XML with its entities decoded, so it has to be escaped again
      // here.
      a.payload = GetString(item, "payload",
                            "<response><requestid>" + fake_support::XmlEscape(requestId) +
                                "</requestid></response>");
      a.target = GetString(item, "target", "KIVB");
    } else {
      // Other JSON kinds, such as numbers, are dropped and count as no answer.
      continue;
    }
    answers.push_back(std::move(a));
  }
  return answers;
}

// The library's one client.
class Library {
 public:
  Library() { fake_support::Journal(kJournal, {{"call", "load"}}); }
  ~Library() {
    size_t cancelled = Stop();
    fake_support::Journal(kJournal, {{"call", "unload"}, {"cancelled", cancelled}});
  }

  json Control(json* entry) {
    std::string error;
    json control = fake_support::ReadControl(kControl, &error);
    if (!error.empty()) (*entry)["control_error"] = error;
    return control;
  }

  void Start(WendraResponseCallback callback) {
    std::lock_guard<std::mutex> guard(lock_);
    // A later initialisation replaces the callback, but answers already under way keep the one
    // Deliver copied for them.
    responseCallback_ = callback;
    ready_ = true;
  }

  bool Ready() {
    std::lock_guard<std::mutex> guard(lock_);
    return ready_;
  }

  void Deliver(std::vector<Answer> answers) {
    WendraResponseCallback callback;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Copied so that the callback runs without lock_ held; a client may then call sendMessage
      // from it, which takes lock_ in Ready.
      callback = responseCallback_;
    }
    answers_.Run([this, answers = std::move(answers), callback](const auto& wait) {
      for (size_t i = 0; i < answers.size(); ++i) {
        const Answer& a = answers[i];
        if (!wait(a.delayMs)) {
          // The wait was cut short, so this answer and those after it are lost. Stopped at i = 0
          // of two answers, it adds 2.
          cancelled_ += answers.size() - i;
          return;
        }
        json record = nullptr;
        if (!a.null) {
          record = {{"namespace", a.messageNamespace}, {"payload", a.payload},
                    {"target", a.target}};
        }
        // Journalled before the callback, so a client that has seen an answer also finds its line.
        fake_support::Journal(kJournal, {{"call", "answer"}, {"record", record}});
        // The record lives on this stack frame and points into the answer's strings, so a callback
        // must copy what it keeps.
        WendraMessage message{a.messageNamespace.c_str(), a.payload.c_str(), a.target.c_str(),
                              "", 0};
        if (callback) callback(a.null ? nullptr : &message);
      }
    });
  }

  // Ends every answer thread; the number of answers not delivered.
  size_t Stop() {
    // The threads end first, because they add to cancelled_ as they give up and the count is read
    // below. Holding lock_ meanwhile would block a callback that calls sendMessage.
    answers_.Stop();
    std::lock_guard<std::mutex> guard(lock_);
    ready_ = false;
    responseCallback_ = nullptr;
    // Reading also resets, so each lost answer is reported once: a close that reports 2 leaves 0
    // for the unload.
    return cancelled_.exchange(0);
  }

 private:
  std::mutex lock_;
  bool ready_ = false;
  WendraResponseCallback responseCallback_ = nullptr;
  std::atomic<size_t> cancelled_{0};
  fake_support::AnswerThreads answers_;
};
// Being a global, it journals "load" when the library is mapped and "unload" when it is unmapped.
Library gLibrary;

// The first "requestid" child wins. A payload that did not parse, or has no such child, gives an
// empty id, and the default answer then carries an empty requestid.
std::string RequestId(const json& fields) {
  if (!fields.is_object()) return "";
  for (const auto& child : fields["children"]) {
    if (child[0] == "requestid") return child[1].get<std::string>();
  }
  return "";
}

}  // namespace
}  // namespace wendra_fake

using namespace wendra_fake;

int32_t initializeWendra(WendraEventCallback eventCallback, const char* clientName,
                         WendraResponseCallback responseCallback) {
  json entry = {{"call", WENDRA_EXPORT_INITIALIZE}};
  json control = gLibrary.Control(&entry);
  auto status = static_cast<int32_t>(GetInt(control, "init_status", WENDRA_SUCCESS));
  std::string client = Text(clientName);
  entry.update({{"client", client}, {"event_callback", eventCallback != nullptr},
                {"response_callback", responseCallback != nullptr}, {"event_result", nullptr}});
  // A refused initialisation changes no state. On success Start comes before the event callback,
  // so a client may already send from inside it.
  if (status == WENDRA_SUCCESS) {
    gLibrary.Start(responseCallback);
    if (eventCallback) {
      WendraMessage initialized{kWendraFakeInitializedNamespace, "", client.c_str(), "", 0};
      entry["event_result"] = eventCallback(&initialized);
    }
  }
  entry["status"] = status;
  fake_support::Journal(kJournal, entry);
  return status;
}

int32_t sendMessage(const WendraMessage* message) {
  json entry = {{"call", WENDRA_EXPORT_SEND_MESSAGE}};
  json control = gLibrary.Control(&entry);
  auto status = static_cast<int32_t>(GetInt(control, "send_status", WENDRA_SUCCESS));
  json record = nullptr;
  json fields = nullptr;
  if (message) {
    record = {{"namespace", Text(message->messageNamespace)},
              {"payload", Text(message->payload)},
              {"target", Text(message->target)},
              {"reserved", Text(message->reserved)},
              {"reserved_flag", message->reservedFlag}};
    fields = fake_support::XmlChildren(Text(message->payload));
  } else {
    status = kWendraFakeBadArgument;
  }
  // Checked last, so it overrides the other codes: a NULL record before initialisation returns 1,
  // not 2.
  if (!gLibrary.Ready()) status = kWendraFakeNotReady;
  entry.update({{"record", record}, {"payload_fields", fields}, {"status", status}});
  // Written before Deliver, so the request's line precedes those of its answers.
  fake_support::Journal(kJournal, entry);
  if (status != WENDRA_SUCCESS) return status;
  gLibrary.Deliver(PlanAnswers(control, RequestId(fields)));
  return WENDRA_SUCCESS;
}

int32_t closeWendra(void) {
  size_t cancelled = gLibrary.Stop();
  fake_support::Journal(kJournal, {{"call", WENDRA_EXPORT_CLOSE},
                                   {"cancelled", cancelled},
                                   {"status", WENDRA_SUCCESS}});
  return WENDRA_SUCCESS;
}
