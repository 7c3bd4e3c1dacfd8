// Reading what the maker's fakes (fakes/libs, fakes/programs) journal.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The entries of a JSON-lines journal, oldest first; none for a missing
// file. A last line without its line end (a writer is at it) is left out;
// any other line that is not JSON fails the test and is left out.
std::vector<nlohmann::json> ReadJournal(const std::string& path);

// The "call" member of each entry, in order.
std::vector<std::string> JournalCalls(const std::vector<nlohmann::json>& journal);

// The entries whose "event" is `event`, in order; all of them for an empty
// `event`.
std::vector<nlohmann::json> JournalEvents(std::vector<nlohmann::json> journal, const std::string& event);

// The last entry whose "call" is `call`; null without one.
nlohmann::json LastCall(const std::vector<nlohmann::json>& journal, const std::string& call);

// An XML document as the fakes journal it (fake_support::XmlChildren):
// {"root": root, "children": [[name, text], ...]}.
nlohmann::json JournalXml(const std::string& root,
                          const std::vector<std::pair<std::string, std::string>>& children);

}  // namespace testing_support
