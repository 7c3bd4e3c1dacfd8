// The project's own description stays in step with the tree: every top-level
// folder has its section, and the README points at it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace {

TEST(ArchitectureDocTest, NamesEveryTopLevelFolderAndTheReadmeLinksIt) {
  const std::string top = KIV_SOURCE_DIR;
  const std::string doc = testing_support::ReadFile(top + "/docs/architecture.md");
  ASSERT_FALSE(doc.empty());
  EXPECT_NE(testing_support::ReadFile(top + "/README.md").find("(docs/architecture.md)"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(top)) {
    const std::string name = entry.path().filename();
    // Build trees and tool caches are not part of the tree (.gitignore).
    if (!entry.is_directory() || name == ".git" || name == ".cache" || name.rfind("build", 0) == 0) continue;
    EXPECT_NE(doc.find("\n### `" + name + "/`\n"), std::string::npos) << name;
  }
}

}  // namespace
