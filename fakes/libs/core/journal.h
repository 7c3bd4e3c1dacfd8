// What the fake Core and the applets it loads share: the settings that name
// the control file and the journal, the journal writer, and the JSON forms
// of messages and XML texts that journal lines carry.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "applets/sdk/core_interface.h"
#include "fakes/services/request_log.h"

namespace fake_core {

inline constexpr const char* kControlSetting = "fake.core.control";
inline constexpr const char* kJournalSetting = "fake.core.journal";

// The control file as JSON, re-reading the settings first: {} when no file is
// named or it does not exist; {} and a reason for malformed JSON.
nlohmann::json ReadControl(std::string* error);
// The folder of the control file, against which relative paths in it resolve.
std::string ControlFolder();

// One JSON object a line appended to the file of fake.core.journal, each
// with "source" (who writes it); nothing when the setting is empty.
class Journal {
 public:
  explicit Journal(std::string source);
  void Write(nlohmann::json entry);

 private:
  std::string source_;
  std::unique_ptr<fake_services::RequestLog> log_;
};

// Leaf elements of an XML text as name -> text (the first of a name wins)
// and the root element's attributes as "@name" -> value; null when the text
// is not XML.
nlohmann::json XmlFields(const std::string& xml);

// Every field of a C form: version, the texts (null as JSON null), flags.
nlohmann::json MessageJson(const CoreMessage& message);

}  // namespace fake_core
