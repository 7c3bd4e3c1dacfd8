// One dynamic library loaded at run time; the object owns its handle.
#pragma once

#include <string>

class NativeLibrary {
 public:
  NativeLibrary() = default;
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // True at once when a library is already held (the path is not compared).
  bool Load(const std::string& path);
  // False with no library, or when the platform refuses to close it (the
  // handle is then kept).
  bool Unload();
  bool IsLoaded() const { return handle_ != nullptr; }
  void* GetSymbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};
