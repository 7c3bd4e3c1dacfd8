// What the fake Core and the applets it loads share (fake_core.h documents
// both files): the settings of the control file and the journal, the
// journal line of one writer, and the JSON form of a message's C form.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "applets/sdk/core_interface.h"

namespace fake_core {

inline constexpr const char* kControlSetting = "fake.core.control";
inline constexpr const char* kJournalSetting = "fake.core.journal";

// Appends `entry` with "source" (who writes: "core", "apps_panel").
void Journal(const char* source, nlohmann::json entry);

// The folder of the control file, against which relative paths in it resolve.
std::string ControlFolder();

// Every field of a C form: version, the texts (null as JSON null), flags;
// auxData only from version 2 on.
nlohmann::json MessageJson(const CoreMessage& message);

}  // namespace fake_core
