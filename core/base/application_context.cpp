#include "core/base/application_context.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "core/base/bootstrapper_log.h"
#include "util/hardware_utils.h"
#include "util/logger.h"

namespace {

// Read by the log function on any thread; cleared under the log lock before
// the context's memory goes.
std::atomic<ApplicationContext*> gInstance{nullptr};

}  // namespace

TeskUtils::LogFunction gBootstrapperLogFunction = logSink;
const char* const gBootstrapperLogComponent = "Bootstrapper";

std::recursive_mutex& ApplicationContext::logLock() {
  // Never destroyed: a thread may still log while the process exits.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

ApplicationContext* ApplicationContext::getInstance() {
  ApplicationContext* context = gInstance.load();
  if (context == nullptr) {
    context = new ApplicationContext();
    gInstance.store(context);
  }
  return context;
}

void ApplicationContext::destroy() {
  ApplicationContext* context = gInstance.load();
  if (context == nullptr) return;
  context->quitRequested = true;
  delete context;
}

ApplicationContext::ApplicationContext() {
  // The hardware summary of the utility library logs through it.
  HardwareUtils::gProgramLogFunction = gBootstrapperLogFunction;
}

ApplicationContext::~ApplicationContext() {
  std::lock_guard<std::recursive_mutex> lock(logLock());
  delete logger;
  logger = nullptr;
  gInstance.store(nullptr);
}

void ApplicationContext::getProxyCredentials(std::string& userName, std::string& password) const {
  std::lock_guard<std::mutex> lock(proxyLock);
  userName = proxyUserName;
  password = proxyPassword;
}

void ApplicationContext::setProxyCredentials(const std::string& userName,
                                             const std::string& password) {
  std::lock_guard<std::mutex> lock(proxyLock);
  proxyUserName = userName;
  proxyPassword = password;
}

int logSink(int level, const char* component, const char* module, const char* reserved,
            const char* context, const char* format, ...) {
  (void)reserved;
  std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
  ApplicationContext* instance = gInstance.load();
  if (instance == nullptr || instance->logger == nullptr || format == nullptr) return 0;
  instance->logger->SetComponent(component);
  instance->logger->SetModule(module);
  va_list args;
  va_start(args, format);
  instance->logger->LogV(level, context, component, format, args);
  va_end(args);
  return 0;
}

void bootstrapperLog(int level, const char* module, const char* context, const char* format, ...) {
  TeskUtils::LogFunction function = gBootstrapperLogFunction;
  if (function == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::vector<char> message(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
  if (length > 0) vsnprintf(message.data(), message.size(), format, again);
  va_end(again);
  function(level, gBootstrapperLogComponent, module, "", context, "%s", message.data());
}
