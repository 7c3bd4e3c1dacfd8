#include "testing/fake_journal.h"

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace testing_support {

std::vector<nlohmann::json> ReadJournal(const std::string& path) {
  std::vector<nlohmann::json> entries;
  for (const auto& line : ReadLines(path)) {
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded()) {
      ADD_FAILURE() << path << ": not a JSON line: " << line;
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> JournalCalls(const std::vector<nlohmann::json>& journal) {
  std::vector<std::string> calls;
  for (const auto& e : journal) {
    calls.push_back(e.contains("call") && e["call"].is_string() ? e["call"].get<std::string>()
                                                                : "");
  }
  return calls;
}

}  // namespace testing_support
