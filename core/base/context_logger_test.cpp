// The forwarding logger that long-lived components log through: each line
// reaches the logger of the context of its time, under the log lock, and
// carries whole columns of the log function's last line.
#include "core/base/context_logger.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/base/context_test_support.h"
#include "testing/temp_root.h"

namespace {

using core_test::ContextWithLog;
using testing_support::TempRoot;

// Walks one forwarding logger through four states: no context, a first context, none again, and a
// second context.
TEST(ContextLoggerTest, ALineGoesToTheLoggerOfTheContextOfItsTimeUnderTheLogLock) {
  TempRoot root;
  tesk::Logger* forward = ContextLogger::getInstance();
  EXPECT_EQ(forward, ContextLogger::getInstance());
  forward->Info("before any context");
  {
    ContextWithLog first;
    core_test::LockNotingLogger noting;
    // Declared after the context and the noting logger, so it is destroyed first: the context gets
    // its own logger back before either of them goes away.
    core_test::ScopedContextLogger swapped(*first.context, &noting);
    // Written first to set the columns that the forwarded line is then expected to carry; it
    // becomes lines[0] and the forwarded one lines[1].
    bootstrapperLog(30, "SomeModule", "", "from the log function");
    forward->Warn("Manifest", "line %d of %s", 1, "two");
    ASSERT_EQ(noting.lines.size(), 2u);
    const auto& line = noting.lines[1];
    EXPECT_EQ(line.level, 40);
    EXPECT_EQ(line.module, "Manifest");
    EXPECT_EQ(line.context, "");
    EXPECT_EQ(line.message, "line 1 of two");
    // The columns the log function left.
    EXPECT_EQ(line.component, "Bootstrapper");
    EXPECT_EQ(line.moduleColumn, "SomeModule");
    EXPECT_EQ(noting.linesWithoutTheLock(), 0u);
  }
  // The first context's logger is gone; a line now reaches nobody.
  forward->Info("between contexts");
  ContextWithLog second;
  forward->Info("to the second");
  // The exact match also proves that the lines sent while no context existed were dropped, not
  // queued for the next one.
  EXPECT_EQ(second.log->Messages(), std::vector<std::string>{"to the second"});
}

// Writers keep changing the columns while forwarders log, so a forwarded line that mixed two
// writers' columns would show up as an unknown pair.
TEST(ContextLoggerTest, ForwardedLinesCarryOneLineOfTheLogFunctionsColumnsWhole) {
  TempRoot root;
  ContextWithLog context;
  constexpr int kWriters = 4, kForwarders = 2, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([t] {
      const std::string component = "Component" + std::to_string(t);
      const std::string module = "Module" + std::to_string(t);
      // Component and module share the writer's number, so Component1 with Module1 is whole, while
      // Component1 with Module2 would be torn.
      for (int i = 0; i < kLines; ++i) logSink(30, component.c_str(), module.c_str(), "", "", "writer %d", t);
    });
  }
  for (int t = 0; t < kForwarders; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kLines; ++i) ContextLogger::getInstance()->Info("forwarded %d", i);
    });
  }
  for (auto& thread : threads) thread.join();

  // The empty pair allows for forwarded lines that arrive before any writer has set the columns.
  std::set<std::pair<std::string, std::string>> pairs = {{"", ""}};
  for (int t = 0; t < kWriters; ++t) pairs.insert({"Component" + std::to_string(t), "Module" + std::to_string(t)});
  size_t forwarded = 0;
  // Read without the log lock, which is sound only because every thread has been joined.
  for (const auto& line : context.log->lines) {
    if (line.message.rfind("forwarded", 0) != 0) continue;
    ++forwarded;
    EXPECT_EQ(pairs.count({line.component, line.moduleColumn}), 1u) << line.component << " / " << line.moduleColumn;
  }
  // With 2 forwarders of 300 lines each, 600 must arrive, so no line is lost under contention.
  EXPECT_EQ(forwarded, static_cast<size_t>(kForwarders * kLines));
}

}  // namespace
