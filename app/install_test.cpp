// The program "Install" itself, run from a bundle in a private root.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/users.h"
#include "services/tlm_test_support.h"
#include "testing/fake_services.h"
#include "testing/start_as_user.h"
#include "testing/temp_root.h"
#include "testing/test_bundle.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadLines;
using testing_support::TempRoot;
using testing_support::TestBundle;

const std::string kStart =
    "*********************** Workflow start. Version: 4.3.0.255 **************************";
const std::string kEnd =
    "*********************** Workflow end. Version: 4.3.0.255 **************************";

class InstallProgramIntegration : public ::testing::Test {
 protected:
  // Analytics events go to the fake event service.
  InstallProgramIntegration()
      : root_({{"proxy", "direct"},
               {"tls_ca_file", testing_support::FakeServices::CaFile()},
               {"tlm.post_timeout_s", "10"}}),
        services_(root_.dir() + "/services", tlm_test::kEventRoute),
        bundle_(root_, "Install Product.app") {
    root_.Set("tlm.host.default", "127.0.0.1:" + std::to_string(services_.Port("https")));
    bundle_.Add("config.xml", "<config><sapCode>PXSC</sapCode></config>");
    program_ = bundle_.path() + "/Contents/MacOS/Install";
    fs::create_directories(fs::path(program_).parent_path());
    fs::copy_file(KIV_INSTALL_PROGRAM, program_);
    chmod(program_.c_str(), 0755);
  }

  // The messages of a log file, in order.
  static std::vector<std::string> Messages(const std::string& log) {
    std::vector<std::string> out;
    for (const auto& line : ReadLines(log)) out.push_back(line.substr(line.rfind(" | ") + 3));
    return out;
  }

  // A UI process whose main loop cannot start ends at once, its run logged
  // from the first line to the last, with the gateway's set-up line.
  static void ExpectWholeRun(const std::string& log, const std::string& gatewayLine) {
    const auto messages = Messages(log);
    ASSERT_GE(messages.size(), 4u) << log;
    EXPECT_EQ(messages.front(), kStart);
    EXPECT_EQ(messages.back(), kEnd);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "ApplicationContext initialized successfully."),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), gatewayLine), messages.end()) << gatewayLine;
  }

  // The eventType of each service event posted, in order.
  std::vector<std::string> ServiceEvents() const {
    std::vector<std::string> out;
    for (const auto& request : services_.Requests("https")) {
      out.push_back(tlm_test::ParsePosted(request["body"]).Param("eventType"));
    }
    return out;
  }

  TempRoot root_;
  testing_support::FakeServices services_;
  TestBundle bundle_;
  std::string program_;
};

// Root is an administrator: its gateway needs no child and no channel. With
// no display the main loop does not start, and the program ends with 1.
TEST_F(InstallProgramIntegration, RootLogsInItsOwnHome) {
  if (geteuid() != 0) GTEST_SKIP() << "runs as root";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  int status = -1;
  ASSERT_TRUE(platform::RunTool(program_, {}, &status));
  EXPECT_EQ(status, 1);
  const std::string log = root_.Path("/var/root/Library/Logs/Pexora/ZPX/KIV.log");
  ExpectWholeRun(log, "Admin and not child process. No need for IPC");
  const auto messages = Messages(log);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "No display to show the installer's window on."),
            messages.end());
  // Posted when the context's teardown releases the analytics wrapper.
  EXPECT_EQ(ServiceEvents(),
            (std::vector<std::string>{"nev-launch", "nev-workflow-start", "nev-security-prompt-skipped"}));
}

TEST_F(InstallProgramIntegration, AUserProcessLogsInTheUsersHome) {
  const std::string user = testing_support::TestUserName();
  if (geteuid() != 0 || user.empty()) GTEST_SKIP() << "needs root and KIV_TEST_USER";
  platform::UserInfo info;
  ASSERT_TRUE(platform::UserByName(user, &info));
  const std::string home = root_.Path("/Users/" + user);
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), info.uid, info.gid), 0);

  // The user refuses the administrator rights: no child, and the gateway's
  // set-up fails.
  root_.Set("elevation.authorization", "deny");
  root_.Set("tool.pkexec", root_.Path("/nonexistent"));
  pid_t pid = testing_support::StartAsUser(program_, {});
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_TRUE(platform::WaitChild(pid, &status));
  EXPECT_EQ(status, 0);
  const std::string log = home + "/Library/Logs/Pexora/ZPX/KIV.log";
  ExpectWholeRun(log, "Failed to initialize message gateway.");
  EXPECT_EQ(ServiceEvents(), (std::vector<std::string>{"nev-launch", "nev-workflow-start", "nev-security-prompt",
                                                       "nev-security-prompt-no", "nev-init-failure"}));
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, info.uid);
  EXPECT_FALSE(fs::exists(root_.Path("/var/root/Library/Logs/Pexora")));
}

}  // namespace
