/*
 * Sets up the fake libraries for one test and reads back what they recorded. The constructor
 * copies the libraries, writes the control file and then publishes both paths as settings, so the
 * control file is in place before a setting names it. Set-up and parsing problems are reported as
 * test failures without stopping the test.
 */
#include "testing/fake_core.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_root.h"

namespace testing_support {

std::string FakeCore::BuiltDir() { return KIV_FAKE_CORE_DIR; }

std::string FakeCore::ScenarioFile(const std::string& name) {
  return std::string(KIV_APPS_PANEL_SCENARIOS_DIR) + "/" + name + ".json";
}

FakeCore::FakeCore(TempRoot& root, const std::string& coreFolder, const nlohmann::json& control) {
  namespace fs = std::filesystem;
  // Each copy resets this code, so a folder that could not be made shows up as a failed copy.
  std::error_code ec;
  fs::create_directories(coreFolder, ec);
  for (const char* name : {"Core.dylib", "AppsPanel_BL.dylib"}) {
    fs::copy_file(BuiltDir() + "/" + name, coreFolder + "/" + name,
                  fs::copy_options::overwrite_existing, ec);
    if (ec) ADD_FAILURE() << "cannot copy " << name << " to " << coreFolder << ": " << ec.message();
  }
  library_ = coreFolder + "/Core.dylib";
  const std::string dir = root.dir() + "/fake_core";
  control_ = dir + "/control.json";
  journal_ = dir + "/journal.jsonl";
  SetControl(control);
  root.Set("fake.core.control", control_);
  root.Set("fake.core.journal", journal_);
}

void FakeCore::SetControl(const nlohmann::json& control) const { WriteFile(control_, control.dump(2)); }

std::vector<nlohmann::json> FakeCore::Journal() const {
  std::vector<nlohmann::json> out;
  for (const std::string& line : ReadLines(journal_)) {
    // With exceptions turned off, a bad line comes back as a discarded value, which is reported
    // and left out.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "journal line is not JSON: " << line;
      continue;
    }
    out.push_back(std::move(j));
  }
  return out;
}

// A missing field counts as "", so an empty argument matches the entries that lack it. The entries
// can be moved because the list belongs to this call.
std::vector<nlohmann::json> FakeCore::Journal(const std::string& source, const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& j : Journal())
    if (j.value("source", "") == source && j.value("event", "") == event) out.push_back(std::move(j));
  return out;
}

}  // namespace testing_support
