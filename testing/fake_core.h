// The fake Core library and its apps panel (fakes/libs/core, fakes/libs/apps_panel)
// for one test: copies both libraries into a folder of the test's platform,
// points fake.core.control and fake.core.journal at files of its own, and
// reads the journal back.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

class TempRoot;

class FakeCore {
 public:
  // `coreFolder` (made when missing) receives Core.dylib and AppsPanel_BL.dylib,
  // for example the "Core" folder beside the bundle's parent or the shared
  // desktop-components folder followed by "/Core". The control file and the
  // journal live in root.dir()/fake_core, outside the platform root.
  FakeCore(TempRoot& root, const std::string& coreFolder,
           const nlohmann::json& control = nlohmann::json::object());

  // coreFolder + "/Core.dylib".
  const std::string& libraryPath() const { return library_; }
  // Replaces the control file; Core reads it at its next initialize, the
  // apps panel when it is loaded.
  void SetControl(const nlohmann::json& control) const;
  // Every journal line so far, oldest first; or those of one source ("core",
  // "apps_panel") and event.
  std::vector<nlohmann::json> Journal() const;
  std::vector<nlohmann::json> Journal(const std::string& source, const std::string& event) const;
  const std::string& journalPath() const { return journal_; }

  // Where the build puts both libraries.
  static std::string BuiltDir();
  // A shipped apps-panel scenario (fakes/libs/apps_panel/scenarios/<name>.json).
  static std::string ScenarioFile(const std::string& name);

 private:
  std::string library_, control_, journal_;
};

}  // namespace testing_support
