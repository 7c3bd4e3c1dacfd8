/*
 * Runs the real context inside a temporary root, with settings and a bundle supplied by test
 * helpers. Recorders in the factory table note the calls and hand out fake addresses, and a logger
 * that keeps its lines can replace the context's own, so order, columns and messages can be
 * compared exactly. The context, the factory table and the log hooks are process-wide, so a test
 * has to end its context and put back what it changed before the next one starts.
 */
#include "core/base/application_context.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bootstrapper_log.h"
#include "core/base/context_factories.h"
#include "core/base/context_test_support.h"
#include "testing/temp_root.h"
#include "testing/test_bundle.h"
#include "util/hardware_utils.h"

namespace {

namespace fs = std::filesystem;
using core_test::ContextWithLog;
using core_test::ScopedContextFactories;
using testing_support::ReadLines;
using testing_support::TempRoot;
using testing_support::TestBundle;
using testing_support::WriteFile;

// A logger whose lines outlive it, to see what reaches it around destroy.
std::vector<std::string> gKept;
// The lines go to a global list because destroy deletes the logger itself. The buffer cuts text
// after 255 characters, more than the lines compared here need. The class does not empty gKept, so
// a test clears it first.
class KeepingLogger : public tesk::Logger {
 public:
  KeepingLogger() : tesk::Logger("kiv.test.keeping") {}
  void LogV(int32_t, const char*, const char*, const char* format, va_list args) override {
    char buf[256];
    vsnprintf(buf, sizeof buf, format, args);
    gKept.push_back(buf);
  }
};

// The context takes ownership and its destructor deletes the logger, so pass a heap object or
// null. The lock keeps other threads from writing on the old logger while it is deleted.
void UseLogger(ApplicationContext* context, tesk::Logger* logger) {
  std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
  delete context->logger;
  context->logger = logger;
}

// Stand-ins for objects of the higher layers: distinct addresses the
// recorders only compare, never dereference.
char gSlots[9];
// T may be a type that is only declared, as no object is made. The addresses are not null, so
// deleteOwned passes them to the destroy entry instead of skipping it.
template <class T>
T* Slot(int i) {
  return reinterpret_cast<T*>(&gSlots[i]);
}

std::string StartLine() {
  return "*********************** Workflow start. Version: 4.3.0.255 **************************";
}
std::string EndLine() {
  return "*********************** Workflow end. Version: 4.3.0.255 **************************";
}

// The message of a log-file line: the text after its last column separator.
std::string MessageOf(const std::string& line) {
  // For "a | b | text" the last separator starts at index 5, and 5 + 3 = 8 is where "text" begins.
  // A message that itself holds the separator would lose its front part.
  size_t bar = line.rfind(" | ");
  return bar == std::string::npos ? line : line.substr(bar + 3);
}

TEST(ApplicationContextTest, OneContextUntilDestroyed) {
  TempRoot root;
  ApplicationContext* first = ApplicationContext::getInstance();
  EXPECT_EQ(ApplicationContext::getInstance(), first);
  EXPECT_FALSE(first->quitRequested);
  EXPECT_EQ(first->installHelperPipeName, "");
  EXPECT_EQ(first->volumePath, "");
  EXPECT_FALSE(first->isAdmin);
  EXPECT_FALSE(first->isChild);
  EXPECT_FALSE(first->isTestWorkflow);
  EXPECT_EQ(first->locale, "");
  EXPECT_NE(first->logger, nullptr);
  EXPECT_NE(first->logTarget, nullptr);
  EXPECT_EQ(first->config.getSapCode(), "");
  // An empty table gives no objects.
  EXPECT_EQ(first->userProfile, nullptr);
  EXPECT_EQ(first->messageGateway, nullptr);
  EXPECT_EQ(first->productInstallManager, nullptr);
  EXPECT_EQ(first->viewMediator, nullptr);
  EXPECT_FALSE(first->getRememberProxyCredentials());
  std::string user = "x", password = "y";
  first->getProxyCredentials(user, password);
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");
  ApplicationContext::destroy();
  ApplicationContext::destroy();  // none left: nothing happens
  // The two addresses are not compared, since the allocator may hand out the freed block again.
  ApplicationContext* second = ApplicationContext::getInstance();
  EXPECT_EQ(second->config.findValue("sapCode"), "");
  ApplicationContext::destroy();
}

// One thread keeps changing the pair while the other reads it 20000 times. Both halves carry the
// same suffix, so a name from one write with a password from another shows up as a mismatch.
TEST(ApplicationContextTest, TheProxyPairIsAlwaysReadWhole) {
  TempRoot root;
  ApplicationContext* context = ApplicationContext::getInstance();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Sign and length change between writes, so a torn string would show too: i = 3 gives
      // "3xxx", i = 4 gives "-4xxxx" and i = 8 gives "-8x".
      const std::string n = std::to_string(i % 2 ? i : -i) + std::string(i % 7, 'x');
      context->setProxyCredentials("user" + n, "password" + n);
    }
  });
  int mixed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string user, password;
    context->getProxyCredentials(user, password);
    // Both are empty until the first write. A single empty half is not skipped: substr throws
    // out_of_range on it, which fails the test.
    if (user.empty() && password.empty()) continue;
    if (user.substr(4) != password.substr(8)) ++mixed;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
  ApplicationContext::destroy();
}

// Of the messages numbered 1 to 5 only 3 and 4 may arrive, followed by the end line, which the
// destructor writes before it deletes the logger. logSink returns 0 for dropped lines too, so
// gKept is the proof, not the result. The start line is absent because it went to the context's
// first logger.
TEST(ApplicationContextTest, LogsOnlyWhileAContextWithALoggerExists) {
  TempRoot root;
  gKept.clear();
  EXPECT_EQ(logSink(30, gBootstrapperLogComponent, "M", "", "", "before %d", 1), 0);
  ApplicationContext* context = ApplicationContext::getInstance();
  UseLogger(context, nullptr);
  EXPECT_EQ(logSink(30, gBootstrapperLogComponent, "M", "", "", "no logger %d", 2), 0);
  UseLogger(context, new KeepingLogger);
  EXPECT_EQ(logSink(30, gBootstrapperLogComponent, "M", "", "", "with logger %d", 3), 0);
  bootstrapperLog(40, "M", "", "through the helper %s", "4");
  ApplicationContext::destroy();
  EXPECT_EQ(logSink(30, gBootstrapperLogComponent, "M", "", "", "after %d", 5), 0);
  bootstrapperLog(30, "M", "", "after the helper");
  EXPECT_EQ(gKept, (std::vector<std::string>{"with logger 3", "through the helper 4", EndLine()}));
}

TEST(ApplicationContextTest, LineColumnsAndTheProgramWideHooks) {
  TempRoot root;
  ContextWithLog context;
  EXPECT_EQ(gBootstrapperLogFunction, &logSink);
  EXPECT_STREQ(gBootstrapperLogComponent, "Bootstrapper");
  EXPECT_EQ(HardwareUtils::gProgramLogFunction, gBootstrapperLogFunction);
  EXPECT_EQ(TeskUtils::gLogFunction, nullptr);

  // The sink's fifth argument lands in the module field of the recorded line and its third in the
  // module column, while the component fills both the component and the context column. The third
  // argument of bootstrapperLog plays the part of the fifth here, as the InitError row shows.
  logSink(40, gBootstrapperLogComponent, "MessageGateway", "", "IPCCommunications", "packet %d of %s", 6, "x");
  // The percent signs sit in an argument, not in the format, so they have to come out as written.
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
  // The pointer is program-wide, so it is put back for the tests that log after this one.
  gBootstrapperLogFunction = logSink;
  EXPECT_EQ(lines.size(), 3u);
}

// Six threads write 400 lines each under their own component and module. If the lock were given up
// between setting the columns and writing the line, one thread's line could carry another's
// columns.
TEST(ApplicationContextTest, LinesOfThreadsKeepTheirOwnComponentAndModule) {
  TempRoot root;
  ContextWithLog context;
  constexpr int kThreads = 6, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string component = "Component" + std::to_string(t);
      const std::string module = "Module" + std::to_string(t);
      for (int i = 0; i < kLines; ++i) {
        logSink(30, component.c_str(), module.c_str(), "", "", "from %d", t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(context.log->lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : context.log->lines) {
    // "from 3" without its first 5 characters is "3", the number of the writing thread, which the
    // columns of the same line must carry.
    const std::string t = line.message.substr(5);
    EXPECT_EQ(line.moduleColumn, "Module" + t);
    EXPECT_EQ(line.component, "Component" + t);
    EXPECT_EQ(line.context, "Component" + t);
  }
}

// The owned objects are made by the constructor and deleted by the
// destructor in the context's order, through the one table.
TEST(ApplicationContextTest, TheTableMakesAndDeletesTheObjectsInOrder) {
  TempRoot root;
  std::vector<std::string> calls;
  auto maker = [&](const char* name, int slot) {
    return [&calls, name, slot] {
      calls.push_back(std::string("make ") + name);
      // The log works once the profile is made, before the other objects.
      bootstrapperLog(30, "Recorder", "", "making %s", name);
      return slot;
    };
  };
  auto deleter = [&](const char* name, int slot) {
    return [&calls, name, slot](void* object) {
      EXPECT_EQ(object, &gSlots[slot]) << name;
      // getInstance still gives the context being torn down, since its pointer is cleared last. A
      // null logger therefore means that the object goes after the log, which the expected list
      // has for the profile alone.
      bool logging = ApplicationContext::getInstance()->logger != nullptr;
      calls.push_back(std::string("delete ") + name + (logging ? "" : " after the log"));
    };
  };
// The macro uses the field's name as the recorded text, so an entry and its name cannot drift
// apart. Each entry keeps its own copy of a recorder, and the slot number becomes the pointer that
// destroy must get back.
#define KIV_ENTRY(field, Type, slot)                                                       \
  factories.field.make = [m = maker(#field, slot)] { return Slot<Type>(m()); };           \
  factories.field.destroy = [d = deleter(#field, slot)](Type* p) { d(p); }
  ContextFactories factories;
  KIV_ENTRY(userProfile, UMAUserProfile, 0);
  KIV_ENTRY(messageGateway, MessageGateway, 1);
  KIV_ENTRY(workflowManager, WorkflowManager, 2);
  KIV_ENTRY(surveyManager, SurveyManager, 3);
  KIV_ENTRY(productInstallManager, PXIMMessageManager, 4);
  KIV_ENTRY(compatibilityCheck, CompatibilityCheck, 5);
  KIV_ENTRY(productsData, ProductsData, 6);
#undef KIV_ENTRY
  factories.makeViewMediator = [&](bool child, int, const char* const*) {
    calls.push_back(child ? "make silent mediator" : "make UI mediator");
    return Slot<ViewMediatorBase>(7);
  };
  factories.destroyViewMediator = [&](ViewMediatorBase* p) {
    EXPECT_EQ(static_cast<void*>(p), &gSlots[7]);
    calls.push_back("delete viewMediator");
  };
  factories.releaseAnalytics = [&] { calls.push_back("release analytics"); };
  ScopedContextFactories scoped(factories);

  ApplicationContext* context = ApplicationContext::getInstance();
  EXPECT_EQ(static_cast<void*>(context->workflowManager), &gSlots[2]);
  EXPECT_EQ(static_cast<void*>(context->productsData), &gSlots[6]);
  EXPECT_EQ(context->viewMediator, nullptr);
  // init has not run, so isChild is false and the UI mediator is asked for. The table has no
  // initMessageGateway entry, so the call gives false; only the mediator matters here.
  context->initMessageGateway(0, nullptr);
  ApplicationContext::destroy();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "make userProfile", "make messageGateway", "make workflowManager",
                       "make surveyManager", "make productInstallManager",
                       "make compatibilityCheck", "make productsData", "make UI mediator",
                       "release analytics", "delete messageGateway", "delete workflowManager",
                       "delete surveyManager", "delete viewMediator",
                       "delete productInstallManager", "delete compatibilityCheck",
                       "delete productsData", "delete userProfile after the log"}));

  // What the objects logged lies between the start and the end line.
  std::vector<std::string> messages;
  for (const auto& line : ReadLines(root.Path("/var/root/Library/Logs/Pexora/ZPX/KIV.log"))) {
    messages.push_back(MessageOf(line));
  }
  // The file read above lies in root's home, and another user's log lies elsewhere, so the content
  // is checked only for root. The gateway's message comes second because the profile's came before
  // there was a logger.
  if (geteuid() == 0) {
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), StartLine());
    EXPECT_EQ(messages[1], "making messageGateway");
    EXPECT_EQ(messages.back(), EndLine());
  }
}

// The log lies in the home of the user the process runs as; the start line
// carries the columns the logger was made with.
TEST(ApplicationContextTest, LogFileOpensAndClosesWithTheVersionLines) {
  TempRoot root;
  ApplicationContext::getInstance();
  bootstrapperLog(30, "ApplicationContext", "", "in between");
  bootstrapperLog(20, "ApplicationContext", "", "below the level");
  ApplicationContext::destroy();
  std::string home = geteuid() == 0 ? root.Path("/var/root") : root.Path(std::string("/Users/") + getpwuid(geteuid())->pw_name);
  auto lines = ReadLines(home + "/Library/Logs/Pexora/ZPX/KIV.log");
  // Start line, "in between" and end line: the level 20 message is under the sink's level and
  // leaves no line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" | [INFO] |  | KIVB | Setup | ApplicationContext |  |  | "), std::string::npos)
      << lines[0];
  EXPECT_EQ(MessageOf(lines[0]), StartLine());
  // The last of these columns belongs to the single call, so it is filled here but blank on the
  // end line, which destroy writes directly on the logger.
  EXPECT_NE(lines[1].find("| KIVB | Bootstrapper | ApplicationContext |  | Bootstrapper |"), std::string::npos)
      << lines[1];
  EXPECT_EQ(MessageOf(lines[1]), "in between");
  // The end line carries the columns of the last line of the log function.
  EXPECT_NE(lines[2].find("| KIVB | Bootstrapper | ApplicationContext |  |  |"), std::string::npos)
      << lines[2];
  EXPECT_EQ(MessageOf(lines[2]), EndLine());
}

// capabilityStep tells whether init creates caps.db. It is separate from isAdmin because the two
// differ for a normal user with a test product, who ends as administrator without the file.
struct InitCase {
  const char* name;
  const char* admin;  // the "admin" setting
  const char* sapCode;
  std::vector<std::string> args;
  bool isAdmin, isTestWorkflow, isChild, capabilityStep;
};

TEST(ApplicationContextTest, InitFlagsAndTheCapabilityStep) {
  // The second row has the product code in lower case and still expects the test flag, so the
  // store has to give it back in capitals. The last row shows that an option without a value does
  // not make a child.
  const InitCase cases[] = {
      {"normal user", "false", "PXSC", {}, false, false, false, false},
      {"normal user, test product", "false", "test", {}, true, true, false, false},
      {"administrator", "true", "PXSC", {}, true, false, false, true},
      {"administrator, test product", "true", "TEST", {}, true, true, false, true},
      {"elevated child", "true", "PXSC", {"--pipename=ABC"}, true, false, true, true},
      {"empty pipe name is no option", "true", "PXSC", {"--pipename="}, true, false, false, true},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root({{"admin", c.admin}});
    TestBundle bundle(root);
    bundle.Add("config.xml", std::string("<config><sapCode>") + c.sapCode + "</sapCode></config>");
    ContextWithLog log;
    std::vector<const char*> argv{"Install"};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    log.context->init(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(log.context->isAdmin, c.isAdmin);
    EXPECT_EQ(log.context->isTestWorkflow, c.isTestWorkflow);
    EXPECT_EQ(log.context->isChild, c.isChild);
    const std::string caps = root.Path("/Library/Application Support/Zentu/caps/caps.db");
    EXPECT_EQ(fs::exists(caps), c.capabilityStep);
    if (c.capabilityStep) {
      EXPECT_EQ(fs::file_size(caps), 0u);
    }
    // The bundle runs from no disk image here.
    EXPECT_EQ(log.Messages(40, "ApplicationContext"),
              (std::vector<std::string>{"Unable to fetch mounted DMG path", "Failed to fetch embedded json data."}));
    EXPECT_EQ(log.Messages(30, "ApplicationContext").back(), "ApplicationContext initialized successfully.");
  }
}

TEST(ApplicationContextTest, AnExistingCapabilityDatabaseOnlyGetsNewTimes) {
  TempRoot root({{"admin", "true"}});
  const std::string caps = root.Path("/Library/Application Support/Zentu/caps/caps.db");
  WriteFile(caps, "kept");
  const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(caps.c_str(), old), 0);
  // Taken once the old times are set, so a time at or after this moment can come only from init.
  // Equality is allowed because both sides count whole seconds.
  const time_t before = time(nullptr);
  ContextWithLog log;
  const char* argv[] = {"Install"};
  log.context->init(1, argv);
  struct stat st;
  ASSERT_EQ(stat(caps.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before);
  EXPECT_GE(st.st_atime, before);
  EXPECT_EQ(testing_support::ReadFile(caps), "kept");

  // A link planted in its place is not followed.
  const std::string elsewhere = root.Path("/elsewhere");
  WriteFile(elsewhere, "");
  // The old time on the target would make a followed link visible, as touching through it would
  // move the time to now.
  ASSERT_EQ(utimes(elsewhere.c_str(), old), 0);
  fs::remove(caps);
  fs::create_symlink(elsewhere, caps);
  log.context->init(1, argv);
  ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  std::vector<std::string> warnings = log.Messages(40, "ApplicationContext");
  // init ran twice on this path, but only the run that met the link may warn, so the count is one.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "Failed to change modified datetime of caps.db at path: " + caps),
            1);
}

// The first case shows the fallbacks, the locale setting and the bundle's environment. The second
// overrides both and gives the locale twice, where the first value, fr_FR, has to win. Environment
// names come back in capitals: stg as STG, qa1 as QA1.
TEST(ApplicationContextTest, CommandLineOptionsOfInit) {
  TempRoot root({{"admin", "false"}, {"locale", "de_DE"}});
  TestBundle bundle(root);
  bundle.Add("config.xml", "<config><sapCode>PXSC</sapCode><environment>stg</environment></config>");
  struct Case {
    std::vector<const char*> argv;
    std::string locale, environment, workflowId, installerWorkflowId;
  } cases[] = {
      {{"Install"}, "de_DE", "STG", "", ""},
      {{"Install", "--locale=fr_FR", "--environment=qa1", "--workflowId=W1",
        "--nevInstallerWorkflowID=N1", "--locale=ja_JP"},
       "fr_FR", "QA1", "W1", "N1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.size());
    // A list and not one string, so comparing it with a single entry also proves that the hook ran
    // exactly once.
    std::vector<std::string> environments;
    ContextFactories factories;
    factories.setUserProfileEnvironment = [&](ApplicationContext& context, const std::string& name) {
      EXPECT_EQ(&context, ApplicationContext::getInstance());
      environments.push_back(name);
    };
    ScopedContextFactories scoped(factories);
    ContextWithLog log;
    log.context->init(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(log.context->locale, c.locale);
    EXPECT_EQ(log.context->config.getEnvironment(), c.environment);
    // The command line's environment is set before the identity profile's.
    EXPECT_EQ(environments, std::vector<std::string>{c.environment});
    EXPECT_EQ(log.context->workflowId, c.workflowId);
    EXPECT_EQ(log.context->nevInstallerWorkflowID, c.installerWorkflowId);
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters together.
    EXPECT_EQ(log.context->installHelperPipeName.size(), 36u);
    EXPECT_EQ(log.context->installHelper2PipeName.size(), 36u);
    EXPECT_NE(log.context->installHelperPipeName, log.context->installHelper2PipeName);
    EXPECT_EQ(log.context->config.getSapCode(), "PXSC");
  }
}

// Covers an empty file, a text cut off in its closing tag and no file at all. The cut-off one
// already holds TEST, so a parser that kept half-read values would set the test flag and, through
// it, isAdmin.
TEST(ApplicationContextTest, MissingOrBrokenBundleConfigurationLeavesTheStoreEmpty) {
  for (const char* text : std::vector<const char*>{"", "<config><sapCode>TEST</sap", nullptr}) {
    TempRoot root({{"admin", "false"}});
    TestBundle bundle(root);
    if (text != nullptr) bundle.Add("config.xml", text);
    ContextWithLog log;
    const char* argv[] = {"Install"};
    log.context->init(1, argv);
    EXPECT_EQ(log.context->config.getSapCode(), "");
    EXPECT_FALSE(log.context->isTestWorkflow);
    EXPECT_FALSE(log.context->isAdmin);
  }
}

// Entries of <root>/tmp.
std::set<std::string> TempEntries(const TempRoot& root) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(root.Path("/tmp"))) out.insert(e.path().string());
  return out;
}

TEST(ApplicationContextTest, OneExtractionFolderForEveryThread) {
  TempRoot root;
  // Made before the threads start, because getInstance takes no lock and two first calls at once
  // could make two contexts.
  ApplicationContext::getInstance();
  std::string paths[3];
  std::vector<std::thread> threads;
  for (auto& path : paths) {
    threads.emplace_back([&path] { path = ApplicationContext::getTempExtractionDir(); });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(paths[0].empty());
  EXPECT_EQ(paths[1], paths[0]);
  EXPECT_EQ(paths[2], paths[0]);
  EXPECT_EQ(ApplicationContext::getTempExtractionDir(), paths[0]);
  EXPECT_EQ(TempEntries(root), std::set<std::string>{paths[0]});
  EXPECT_EQ(fs::path(paths[0]).parent_path(), fs::path(root.Path("/tmp")));
  EXPECT_EQ(fs::path(paths[0]).filename().string().size(), 36u);
  struct stat st;
  ASSERT_EQ(lstat(paths[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the set-id and sticky bits too, so a plain 0700 also means that none of those
  // is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  // Puts a file into a subfolder, so the check after destroy passes only if the whole tree is
  // removed, not just an empty folder.
  WriteFile(paths[0] + "/extracted/file", "x");
  ApplicationContext::destroy();
  EXPECT_FALSE(fs::exists(paths[0]));
}

TEST(ApplicationContextTest, AFailedExtractionFolderIsNotRemembered) {
  TempRoot root;
  ContextWithLog log;
  const std::string temp = root.Path("/tmp");
  fs::rename(temp, temp + ".away");
  EXPECT_EQ(ApplicationContext::getTempExtractionDir(), "");
  EXPECT_EQ(log.Messages(50, "ApplicationContext"),
            std::vector<std::string>{"Failed to created directory in temp."});
  EXPECT_EQ(log.log->lines.back().module, "InitError");
  fs::rename(temp + ".away", temp);
  const std::string made = ApplicationContext::getTempExtractionDir();
  ASSERT_FALSE(made.empty());
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(log.Messages(20, "ApplicationContext"),
            std::vector<std::string>{"Temp Location for extraction is " + made});
}

// The first case leaves the table empty and the second has entries that report failure; both must
// give false and the same two error lines. The third passes a pipe name, so the silent mediator is
// asked for.
TEST(ApplicationContextTest, GatewayAndWorkflowStartReportTheirHooks) {
  struct Case {
    bool table, result;
    std::vector<const char*> argv;
    const char* mediator;  // what makeViewMediator was asked for
  } cases[] = {
      {false, false, {"Install"}, ""},
      {true, false, {"Install"}, "UI 1"},
      {true, true, {"Install", "--pipename=ABC"}, "silent 2"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    std::string mediator;
    ContextFactories factories;
    if (c.table) {
      factories.makeViewMediator = [&](bool child, int argc, const char* const*) {
        mediator = std::string(child ? "silent " : "UI ") + std::to_string(argc);
        // A null mediator is allowed: the context stores it, and the destructor then does not call
        // destroyViewMediator.
        return nullptr;
      };
      factories.initMessageGateway = [&](ApplicationContext& context) {
        // The mediator exists before the gateway is set up.
        EXPECT_FALSE(mediator.empty());
        EXPECT_EQ(context.isChild, c.argv.size() > 1);
        return c.result;
      };
      factories.startWorkflow = [&](ApplicationContext&) { return c.result; };
    }
    ScopedContextFactories scoped(factories);
    ContextWithLog log;
    log.context->init(static_cast<int>(c.argv.size()), c.argv.data());
    // init writes lines of its own, which are dropped here so that the comparison covers just the
    // two calls below.
    log.log->lines.clear();
    EXPECT_EQ(log.context->initMessageGateway(static_cast<int>(c.argv.size()), c.argv.data()), c.result);
    EXPECT_EQ(log.context->startWorkflow(), c.result);
    EXPECT_EQ(mediator, c.mediator);
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& l : log.log->lines) lines.emplace_back(l.module, l.message);
    if (c.result) {
      EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                           {"", "Message gateway initialized"}, {"", "Workflow started."}}));
    } else {
      EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                           {"InitError", "Failed to initialize message gateway."},
                           {"StartWFError", "Failed to start workflow."}}));
    }
  }
}

}  // namespace
