// For tests of the install-manager library's acquisition and of the hub
// installation: a workflow world with the code-signature chain, the fake
// library's control file and journal, signed copies of the fake, and the
// workflow's own entries for the two operations in place of the recorders.
// Header-only; tests include it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/workflow_test_support.h"
#include "testing/code_sign_chain.h"
#include "testing/fake_journal.h"
#include "testing/temp_root.h"
#include "util/path_utils.h"

namespace core_test {

struct InstallManagerWorld {
  explicit InstallManagerWorld(const std::map<std::string, std::string>& settings = {})
      : world(settings), certs(CertsFolder(world.root)) {
    for (const auto& [key, value] : certs.settings()) world.root.Set(key, value);
    world.root.Set("fake.vek.control", controlPath());
    world.root.Set("fake.vek.journal", journalPath());
    UseOwnOperations();
  }

  // A new workflow in the world's place (one workflow loads the library
  // once), with its recorders, gateway and own operations.
  void Renew() {
    world.ops.reset();
    world.workflow = std::make_unique<WorkflowManager>();
    world.ops = std::make_unique<RecordingOperations>(*world.workflow);
    world.workflow->setGateway(&world.gateway);
    world.app()->workflowManager = world.workflow.get();
    UseOwnOperations();
  }
  // The library's two operations are the workflow's own, not recorders.
  void UseOwnOperations() {
    WorkflowManager* wf = world.workflow.get();
    wf->operations().loadInstallManagerLibrary = [wf] { return wf->loadInstallManagerLibrary(); };
    wf->operations().StartInstallWorkflow = [wf] { return wf->StartInstallWorkflow(); };
  }

  std::string controlPath() const { return world.root.dir() + "/vek-control.json"; }
  std::string journalPath() const { return world.root.dir() + "/vek-journal.jsonl"; }
  void Control(const nlohmann::json& control) const {
    testing_support::WriteFile(controlPath(), control.dump());
  }
  // The fake's journal entries (of one call, when given).
  std::vector<nlohmann::json> Journal(const std::string& call = "") const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& entry : testing_support::ReadJournal(journalPath())) {
      if (call.empty() || entry.at("call") == call) out.push_back(entry);
    }
    return out;
  }
  // The versions of the fake that were loaded, in order.
  std::vector<std::string> Loaded() const {
    std::vector<std::string> out;
    for (const nlohmann::json& entry : Journal("load")) out.push_back(entry.at("version"));
    return out;
  }

  // The machine's install-manager library.
  static std::string InstalledPath() {
    std::string path;
    PathUtils::GetSpecialFolderPath(29, path);
    return path + "/Core/ZentuVEK.dylib";
  }
  // The working folder of the acquisition.
  static std::string WorkingFolder() { return ApplicationContext::getTempExtractionDir() + "/PXNEV"; }

  // A copy of `source` at `path` (folders made), signed with `identity`
  // unless it is empty.
  static void SignedCopy(const std::string& source, const std::string& path, const std::string& identity) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
    if (!identity.empty()) {
      ASSERT_TRUE(testing_support::CodeSignChain::Sign(path, identity)) << path;
    }
  }

  static std::string CertsFolder(const testing_support::TempRoot& root) {
    std::string folder = root.dir() + "/certs";
    std::filesystem::create_directories(folder);
    return folder;
  }

  WorkflowWorld world;
  testing_support::CodeSignChain certs;
};

}  // namespace core_test
