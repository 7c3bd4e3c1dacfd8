#include "platform/child_process.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(ChildProcessTest, RunToolCapturesOutputAndStatus) {
  struct Case {
    std::string script;
    bool merge;
    std::string output;
    int status;
  } cases[] = {
      {"echo out; echo err >&2; exit 2", false, "out\n", 2},
      {"echo out; echo err >&2", true, "out\nerr\n", 0},
      // Standard input is empty, so a tool that reads it does not hang.
      {"cat; echo end", false, "end\n", 0},
      {"kill -15 $$", false, "", 15},
  };
  for (const auto& c : cases) {
    std::string output = "kept:";
    int status = -1;
    ASSERT_TRUE(platform::RunTool("/bin/sh", {"-c", c.script}, &status, &output, c.merge));
    EXPECT_EQ(output, "kept:" + c.output) << c.script;
    EXPECT_EQ(status, c.status) << c.script;
  }
}

TEST(ChildProcessTest, MissingToolIsNotStarted) {
  int status = -7;
  std::string output;
  EXPECT_FALSE(platform::RunTool("/nonexistent/tool", {}, &status, &output));
  EXPECT_EQ(status, -7);
  EXPECT_FALSE(platform::RunTool("", {}, &status));
  pid_t pid = 0;
  EXPECT_FALSE(platform::Spawn("/nonexistent/tool", {}, &pid));
  EXPECT_FALSE(platform::WaitChild(getpid(), &status));
}

}  // namespace
