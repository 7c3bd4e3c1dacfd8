// What every fake library and program of the maker shares: its control file
// and its journal, both named by platform settings ("fake.<name>.control",
// "fake.<name>.journal").
//
// Settings, the control file and the journal's place are read afresh at every
// call, so a test may change them while a library stays loaded. The fakes run
// inside the installer's processes: nothing here throws or aborts on what a
// test wrote; a control file that does not parse reads as empty, and the
// fake says so in its journal.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace fake_support {

// The setting's value in the file named by KIV_PLATFORM; "" when unset.
// When that file can no longer be read, the value the process's platform
// settings hold (those it loaded when it started).
std::string Setting(const std::string& key);

// The JSON object in the file named by the setting `controlKey`. An unset
// setting or a missing file gives {} and no error; a file that is not a JSON
// object gives {} and the reason in `error`.
nlohmann::json ReadControl(const std::string& controlKey, std::string* error);

// Typed members of a control object: a missing member, or one of another
// type, gives the fallback.
bool GetBool(const nlohmann::json& object, const char* key, bool fallback);
int64_t GetInt(const nlohmann::json& object, const char* key, int64_t fallback);
std::string GetString(const nlohmann::json& object, const char* key, const std::string& fallback);

// Appends `entry` with "pid" and "time_ms" added as one line to the file
// named by the setting `journalKey` (made 0600 when missing, never through a
// link). Nothing happens while the setting is unset. Lines of concurrent
// writers do not interleave.
void Journal(const std::string& journalKey, nlohmann::json entry);

// The root element of an XML text with its element children in order:
// {"root": name, "children": [[name, text], ...]}; null when it does not parse.
nlohmann::json XmlChildren(const std::string& xml);

// Every leaf element of an XML text, however deep, as name -> text (the
// first of a name wins), and the root element's attributes as "@name" ->
// value; null when it does not parse. For journals of nested documents.
nlohmann::json XmlLeaves(const std::string& xml);

// The text with the five XML special characters escaped.
std::string XmlEscape(const std::string& text);

// The threads a fake library answers from. Stop (and the destructor, which
// runs when the library is unloaded) wakes every wait and joins every
// thread, so no answer runs after it and no thread outlives the library's
// code.
class AnswerThreads {
 public:
  AnswerThreads() = default;
  ~AnswerThreads() { Stop(); }
  AnswerThreads(const AnswerThreads&) = delete;
  AnswerThreads& operator=(const AnswerThreads&) = delete;

  // Waits the time given, false when stopped first.
  using Wait = std::function<bool(int64_t ms)>;
  // Runs `body` on a thread of its own.
  void Run(std::function<void(const Wait& wait)> body);
  // Returns once every thread has ended; Run works again afterwards.
  void Stop();

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace fake_support
