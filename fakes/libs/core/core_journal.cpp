/*
 * Adds the writer's name to journal entries, finds the folder of the control file and turns a
 * message's C form into JSON.
 */
#include "fakes/libs/core/core_journal.h"

#include "fakes/support/fake_support.h"

namespace fake_core {

namespace {
// A JSON text cannot be built from a null pointer, so null is mapped to JSON null and stays
// distinct from an empty text.
nlohmann::json Text(const char* p) { return p ? nlohmann::json(p) : nlohmann::json(nullptr); }
}  // namespace

void Journal(const char* source, nlohmann::json entry) {
  // Replaces a "source" already in the entry.
  entry["source"] = source;
  fake_support::Journal(kJournalSetting, std::move(entry));
}

std::string ControlFolder() {
  std::string path = fake_support::Setting(kControlSetting);
  size_t slash = path.find_last_of('/');
  // "control.json" gives ".", "/control.json" gives "/" and "/tmp/control.json" gives "/tmp".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

nlohmann::json MessageJson(const CoreMessage& m) {
  return {{"version", m.version},
          {"messageType", Text(m.messageType)},
          {"targetAppletID", Text(m.targetAppletID)},
          {"targetAppletVersion", Text(m.targetAppletVersion)},
          {"targetInstanceID", Text(m.targetInstanceID)},
          {"senderAppletID", Text(m.senderAppletID)},
          {"senderAppletVersion", Text(m.senderAppletVersion)},
          {"senderInstanceID", Text(m.senderInstanceID)},
          {"command", Text(m.command)},
          {"data", Text(m.data)},
          {"auxData", m.version >= CORE_MESSAGE_VERSION_CURRENT ? Text(m.auxData) : nlohmann::json(nullptr)},
          {"flags", {m.flag1, m.flag2, m.flag3, m.flag4}}};
}

}  // namespace fake_core
