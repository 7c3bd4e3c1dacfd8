/*
 * Reads and writes strings in a key store through a library handle, and keeps the proxy user name
 * and password there under fixed keys. LUNCreateLibRef has to succeed before anything else works;
 * the destructor gives the handle back. The general get and set check the handle itself, while the
 * proxy functions check isInitialized first and then go through them. Failures are reported as
 * false and, apart from a proxy call before set-up, logged.
 */
#include "core/nev_lun_wrapper.h"

#include <cstdint>
#include <vector>

#include "core/base/bootstrapper_log.h"
#include "prefstore/lun.h"
#include "util/logger.h"

namespace {

constexpr const char* kModule = "NEVLUNWRAPPER";

}  // namespace

NEVLUNWRAPPER::~NEVLUNWRAPPER() { LUNFreeLibRef(); }

bool NEVLUNWRAPPER::LUNCreateLibRef() {
  libRef = lun_createLibRef(nullptr);
  if (libRef == nullptr) bootstrapperLog(tesk::kLogInfo, kModule, "", "Failed in LUN create lib ref");
  isInitialized = libRef != nullptr;
  return isInitialized;
}

bool NEVLUNWRAPPER::LUNFreeLibRef() {
  // Nothing to free counts as success, so the destructor may run after an explicit free or without
  // any set-up. After a free isInitialized stays true; the null handle is what stops later calls.
  if (!isInitialized || libRef == nullptr) return true;
  if (lun_freeLibRef(&libRef) != kLunSuccess) {
    bootstrapperLog(tesk::kLogInfo, kModule, "", "Failed in LUN free lib ref");
    return false;
  }
  libRef = nullptr;
  return true;
}

bool NEVLUNWRAPPER::LUNGetValueForKey(const std::string& domain, const std::string& subDomain,
                                      const std::string& key, std::string& value) {
  if (libRef == nullptr) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "The LUN lib ref is not initialized in LUNGetValueForKey");
    return false;
  }
  if (domain.empty() || subDomain.empty() || key.empty()) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "Invalid arguments in LUNGetValueForKey");
    return false;
  }
  // Asks twice: a null buffer yields just the size, then the value is fetched into a buffer of
  // that size. A size of zero is treated as no value, and value is left untouched on failure.
  uint32_t size = 0;
  if (lun_getValueForKey(libRef, domain.c_str(), subDomain.c_str(), key.c_str(), nullptr, &size, true) !=
          kLunSuccess ||
      size == 0) {
    bootstrapperLog(tesk::kLogDebug, kModule, "", "Unable to get the value for key in LUNGetValueForKey");
    return false;
  }
  std::vector<char> buffer(size, '\0');
  char* bytes = buffer.data();
  if (lun_getValueForKey(libRef, domain.c_str(), subDomain.c_str(), key.c_str(), &bytes, &size, true) !=
      kLunSuccess) {
    bootstrapperLog(tesk::kLogDebug, kModule, "", "Unable to get value for key in LUNGetValueForKey");
    return false;
  }
  // The store fills the buffer with the value and zeros; keep the last byte a NUL.
  buffer.back() = '\0';
  // Copies up to the first NUL, so "abc" followed by zeros gives three characters.
  value.assign(buffer.data());
  bootstrapperLog(tesk::kLogDebug, kModule, "", "Successfully retreived value from database");
  return true;
}

bool NEVLUNWRAPPER::LUNSetValueForKey(const std::string& domain, const std::string& subDomain,
                                      const std::string& key, const std::string& value) {
  if (libRef == nullptr) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "The LUN lib ref is not initialized in LUNSetValueForKey");
    return false;
  }
  // Only the names must be non-empty; an empty value is passed on to the store.
  if (domain.empty() || subDomain.empty() || key.empty()) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "Invalid arguments in LUNSetValueForKey");
    return false;
  }
  if (lun_setValueForKey(libRef, domain.c_str(), subDomain.c_str(), key.c_str(), value.c_str()) !=
      kLunSuccess) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Failed in setting value for key in LUNSetValueForKey");
    return false;
  }
  return true;
}

bool NEVLUNWRAPPER::getProxyCredentials(std::string& userName, std::string& password) {
  if (!isInitialized) return false;
  // The name is fetched first, so userName may already be overwritten when the password lookup
  // returns false.
  if (!LUNGetValueForKey(kDomain, kSubDomain, kUserNameKey, userName)) return false;
  return LUNGetValueForKey(kDomain, kSubDomain, kPasswordKey, password);
}

bool NEVLUNWRAPPER::setProxyCredentials(const std::string& userName, const std::string& password) {
  if (!isInitialized) return false;
  if (!LUNSetValueForKey(kDomain, kSubDomain, kUserNameKey, userName)) return false;
  return LUNSetValueForKey(kDomain, kSubDomain, kPasswordKey, password);
}
