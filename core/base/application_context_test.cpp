#include "core/base/application_context.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bootstrapper_log.h"
#include "core/base/context_test_support.h"
#include "util/hardware_utils.h"

namespace {

// A logger whose lines outlive it, to see what reaches it around destroy.
std::vector<std::string> gKept;
class KeepingLogger : public tesk::Logger {
 public:
  KeepingLogger() : tesk::Logger("kiv.test.keeping") {}
  void LogV(int32_t, const char*, const char*, const char* format, va_list args) override {
    char buf[256];
    vsnprintf(buf, sizeof buf, format, args);
    gKept.push_back(buf);
  }
};

TEST(ApplicationContextTest, OneContextUntilDestroyed) {
  ApplicationContext* first = ApplicationContext::getInstance();
  EXPECT_EQ(ApplicationContext::getInstance(), first);
  EXPECT_FALSE(first->quitRequested);
  EXPECT_EQ(first->volumePath, "");
  EXPECT_EQ(first->logger, nullptr);
  EXPECT_EQ(first->config.getSapCode(), "");
  EXPECT_EQ(first->locale, "");
  EXPECT_EQ(first->userProfile, nullptr);
  std::string user = "x", password = "y";
  first->getProxyCredentials(user, password);
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");
  ApplicationContext::destroy();
  ApplicationContext::destroy();  // none left: nothing happens
  ApplicationContext* second = ApplicationContext::getInstance();
  EXPECT_EQ(second->config.findValue("sapCode"), "");
  ApplicationContext::destroy();
}

TEST(ApplicationContextTest, TheProxyPairIsAlwaysReadWhole) {
  ApplicationContext* context = ApplicationContext::getInstance();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const std::string n = std::to_string(i % 2 ? i : -i) + std::string(i % 7, 'x');
      context->setProxyCredentials("user" + n, "password" + n);
    }
  });
  int mixed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string user, password;
    context->getProxyCredentials(user, password);
    if (user.empty() && password.empty()) continue;
    if (user.substr(4) != password.substr(8)) ++mixed;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
  ApplicationContext::destroy();
}

TEST(ApplicationContextTest, LogsOnlyWhileAContextWithALoggerExists) {
  gKept.clear();
  EXPECT_EQ(logSink(30, gBootstrapperLogComponent, "M", "", "", "before %d", 1), 0);
  ApplicationContext* context = ApplicationContext::getInstance();
  EXPECT_EQ(logSink(30, gBootstrapperLogComponent, "M", "", "", "no logger %d", 2), 0);
  context->logger = new KeepingLogger;
  EXPECT_EQ(logSink(30, gBootstrapperLogComponent, "M", "", "", "with logger %d", 3), 0);
  bootstrapperLog(40, "M", "", "through the helper %s", "4");
  ApplicationContext::destroy();
  EXPECT_EQ(logSink(30, gBootstrapperLogComponent, "M", "", "", "after %d", 5), 0);
  bootstrapperLog(30, "M", "", "after the helper");
  EXPECT_EQ(gKept, (std::vector<std::string>{"with logger 3", "through the helper 4"}));
}

TEST(ApplicationContextTest, LineColumnsAndTheProgramWideHooks) {
  core_test::ContextWithLog context;
  EXPECT_EQ(gBootstrapperLogFunction, &logSink);
  EXPECT_STREQ(gBootstrapperLogComponent, "Bootstrapper");
  EXPECT_EQ(HardwareUtils::gProgramLogFunction, gBootstrapperLogFunction);
  EXPECT_EQ(TeskUtils::gLogFunction, nullptr);

  logSink(40, gBootstrapperLogComponent, "MessageGateway", "", "IPCCommunications", "packet %d of %s", 6, "x");
  bootstrapperLog(50, "ApplicationContext", "InitError", "text with %s", "%n%s");
  HardwareUtils::gProgramLogFunction(30, "Bootstrapper", "checkHardwareRequirements", "", "", "%s", "hw");
  const auto& lines = context.log->lines;
  ASSERT_EQ(lines.size(), 3u);
  struct Expected {
    int32_t level;
    const char *module, *contextColumn, *component, *moduleColumn, *message;
  } expected[] = {
      {40, "IPCCommunications", "Bootstrapper", "Bootstrapper", "MessageGateway", "packet 6 of x"},
      {50, "InitError", "Bootstrapper", "Bootstrapper", "ApplicationContext", "text with %n%s"},
      {30, "", "Bootstrapper", "Bootstrapper", "checkHardwareRequirements", "hw"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, expected[i].level) << i;
    EXPECT_EQ(lines[i].module, expected[i].module) << i;
    EXPECT_EQ(lines[i].context, expected[i].contextColumn) << i;
    EXPECT_EQ(lines[i].component, expected[i].component) << i;
    EXPECT_EQ(lines[i].moduleColumn, expected[i].moduleColumn) << i;
    EXPECT_EQ(lines[i].message, expected[i].message) << i;
  }

  // Without a function the helper stays quiet.
  gBootstrapperLogFunction = nullptr;
  bootstrapperLog(30, "M", "", "dropped");
  gBootstrapperLogFunction = logSink;
  EXPECT_EQ(lines.size(), 3u);
}

TEST(ApplicationContextTest, LinesOfThreadsKeepTheirOwnModule) {
  core_test::ContextWithLog context;
  constexpr int kThreads = 6, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string module = "Module" + std::to_string(t);
      for (int i = 0; i < kLines; ++i) {
        logSink(30, gBootstrapperLogComponent, module.c_str(), "", "", "from %d", t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(context.log->lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : context.log->lines) {
    EXPECT_EQ("from " + line.moduleColumn.substr(6), line.message);
  }
}

}  // namespace
