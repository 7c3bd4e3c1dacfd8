// Install helpers laid down as root lays them down, for tests that launch
// them: copies of the fake "Zentu Installer" beside the bundle's parent
// (the attached image's folder) or in the shared desktop-components folder,
// root's alone and signed by the maker unless a case asks otherwise. Only
// root can lay them down so; tests skip without it.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/install_helper_interface.h"
#include "platform/safe_fs.h"
#include "testing/code_sign_chain.h"
#include "testing/fake_install_helper.h"
#include "testing/temp_root.h"

namespace core_test {

class PlacedInstallHelpers {
 public:
  // Sets the trust anchor and the maker's names, and the bundle on an image.
  explicit PlacedInstallHelpers(testing_support::TempRoot& root)
      : root_(root),
        chain_(root.dir()),
        beside_(root.Path("/Volumes/ElevationManager/Zentu Installer")),
        shared_(root.Path(
            "/Library/Application Support/Zentu/Zentu Desktop Common/ElevationManager/Zentu Installer")) {
    for (const auto& [key, value] : chain_.settings()) root.Set(key, value);
    root.Set("bundle", root.Path("/Volumes/Kiv Installer/Kiv Installer.app"));
    // Folders made under the test's umask stay root's alone.
    for (const char* folder : {"", "/Volumes", "/Library"}) chmod(root.Path(folder).c_str(), 0755);
  }

  const testing_support::CodeSignChain& chain() const { return chain_; }
  const std::string& beside() const { return beside_; }
  const std::string& shared() const { return shared_; }

  // A copy of the fake at `path`, signed with `identity` (none when empty).
  void Place(const std::string& path, const std::string& identity) {
    std::string folder = path.substr(0, path.rfind('/'));
    ASSERT_TRUE(platform::MakeFoldersNoFollow(folder, 0755, 0, 0));
    testing_support::WriteFile(path, testing_support::ReadFile(testing_support::FakeInstallHelper::ProgramPath()));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    if (!identity.empty()) {
      ASSERT_TRUE(testing_support::CodeSignChain::Sign(path, identity));
    }
  }
  void PlaceShared() { Place(shared_, chain_.makerIdentity()); }
  void Clear() {
    testing_support::RemoveTree(root_.Path("/Volumes/ElevationManager"));
    testing_support::RemoveTree(shared_.substr(0, shared_.rfind('/')));
  }

  // Ends a launched helper the way its next peer would: a handshake on the
  // name it was moved to, then closing.
  static void Finish(const std::string& name) {
    InstallHelperInterface next;
    EXPECT_TRUE(next.handshakeWithInstallHelper(name)) << name;
  }

 private:
  testing_support::TempRoot& root_;
  testing_support::CodeSignChain chain_;
  std::string beside_, shared_;
};

}  // namespace core_test
