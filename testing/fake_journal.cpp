/*
 * Reads journals of one JSON value per line and offers small queries over the result. ReadJournal
 * does the parsing, and the other functions work on lists already in memory, so a test can take
 * one snapshot and ask it several questions. Entry order is kept throughout, since tests compare
 * sequences.
 */
#include "testing/fake_journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace testing_support {

// A file that cannot be opened reads as empty text, so a journal not yet written gives no entries
// and no failure.
std::vector<nlohmann::json> ReadJournal(const std::string& path) {
  std::vector<nlohmann::json> entries;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  // Only whole lines: a last one without its line end is still being written.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  for (const auto& line : lines) {
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded()) {
      ADD_FAILURE() << path << ": not a JSON line: " << line;
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Gives one element per entry, "" where there is no call text, so that positions match those in
// the journal.
std::vector<std::string> JournalCalls(const std::vector<nlohmann::json>& journal) {
  std::vector<std::string> calls;
  for (const auto& e : journal) {
    calls.push_back(e.contains("call") && e["call"].is_string() ? e["call"].get<std::string>()
                                                                : "");
  }
  return calls;
}

// The journal is taken by value, so matching entries can be moved out without disturbing the
// caller's list.
std::vector<nlohmann::json> JournalEvents(std::vector<nlohmann::json> journal, const std::string& event) {
  if (event.empty()) return journal;
  std::vector<nlohmann::json> out;
  for (nlohmann::json& entry : journal) {
    if (entry.value("event", "") == event) out.push_back(std::move(entry));
  }
  return out;
}

// Later matches overwrite earlier ones; with no match the result is JSON null.
nlohmann::json LastCall(const std::vector<nlohmann::json>& journal, const std::string& call) {
  nlohmann::json found;
  for (const auto& e : journal) {
    if (e.contains("call") && e["call"] == call) found = e;
  }
  return found;
}

nlohmann::json JournalXml(const std::string& root,
                          const std::vector<std::pair<std::string, std::string>>& children) {
  nlohmann::json list = nlohmann::json::array();
  // Each child becomes a two-element array, not an object member, which keeps order and repeated
  // names. Root "a" with a child b = "c" gives {"root":"a","children":[["b","c"]]}.
  for (const auto& [name, value] : children) list.push_back({name, value});
  return {{"root", root}, {"children", list}};
}

}  // namespace testing_support
