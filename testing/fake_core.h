// The fake Core library and its apps panel (fakes/libs/core,
// fakes/libs/apps_panel) for one test: both libraries copied into a folder
// of the test's platform, fake.core.control and fake.core.journal pointed at
// files of the test's own, the journal read back. Tests that include this
// link fake_core_paths.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fake_journal.h"
#include "testing/temp_root.h"

#if !defined(KIV_FAKE_CORE) || !defined(KIV_FAKE_APPS_PANEL) || !defined(KIV_APPS_PANEL_SCENARIOS)
#error "link fake_core_paths"
#endif

namespace testing_support {

class FakeCore {
 public:
  // `coreFolder` (made when missing) receives Core.dylib and AppsPanel_BL.dylib:
  // the "Core" folder beside the bundle's parent, say, or the shared
  // desktop-components folder followed by "/Core". The control file and the
  // journal live in root.dir()/fake_core, outside the platform root.
  FakeCore(TempRoot& root, const std::string& coreFolder,
           const nlohmann::json& control = nlohmann::json::object())
      : library_(coreFolder + "/Core.dylib"),
        control_(root.dir() + "/fake_core/control.json"),
        journal_(root.dir() + "/fake_core/journal.jsonl") {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(coreFolder, ec);
    for (const char* built : {KIV_FAKE_CORE, KIV_FAKE_APPS_PANEL}) {
      fs::copy_file(built, coreFolder + "/" + fs::path(built).filename().string(),
                    fs::copy_options::overwrite_existing, ec);
      if (ec) ADD_FAILURE() << "cannot copy " << built << " to " << coreFolder << ": " << ec.message();
    }
    SetControl(control);
    root.Set("fake.core.control", control_);
    root.Set("fake.core.journal", journal_);
  }

  // coreFolder + "/Core.dylib".
  const std::string& libraryPath() const { return library_; }
  const std::string& journalPath() const { return journal_; }
  // Replaces the control file; Core reads it at its next initialize, the
  // apps panel when it is loaded.
  void SetControl(const nlohmann::json& control) const { WriteFile(control_, control.dump(2)); }

  // Every journal line so far, oldest first; or those of one source ("core",
  // "apps_panel") and call.
  std::vector<nlohmann::json> Journal() const { return ReadJournal(journal_); }
  std::vector<nlohmann::json> Journal(const std::string& source, const std::string& call) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& j : Journal())
      if (j.value("source", "") == source && j.value("call", "") == call) out.push_back(std::move(j));
    return out;
  }

  // A shipped apps-panel scenario (fakes/libs/apps_panel/scenarios/<name>.json).
  static std::string ScenarioFile(const std::string& name) {
    return std::string(KIV_APPS_PANEL_SCENARIOS) + "/" + name + ".json";
  }

 private:
  std::string library_, control_, journal_;
};

}  // namespace testing_support
