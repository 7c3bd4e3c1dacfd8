/*
 * Wraps dlopen, dlsym and dlclose around one handle, where null means that nothing is loaded.
 */
#include "util/native_library.h"

#include <dlfcn.h>

#include "util/logger.h"

NativeLibrary::~NativeLibrary() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

bool NativeLibrary::Load(const std::string& path) {
  if (handle_) return true;
  // RTLD_NOW resolves undefined symbols here, so a missing one fails the load, not a later call.
  handle_ = dlopen(path.c_str(), RTLD_NOW);
  if (!handle_) {
    // Reading dlerror clears it, so the text is fetched once.
    const char* error = dlerror();
    TeskUtils::UtilityLog(nullptr, 40, "NativeLibrary", "Unable to load library at path: %s. Error: %s",
                          path.c_str(), error ? error : "");
    return false;
  }
  return true;
}

bool NativeLibrary::Unload() {
  if (!handle_) return false;
  if (dlclose(handle_) != 0) return false;
  handle_ = nullptr;
  return true;
}

void* NativeLibrary::GetSymbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}
