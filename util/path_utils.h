// Special folders and plain path operations.
#pragma once

#include <string>

namespace PathUtils {

// Identifiers 0..32 of the well-known folders.
using SpecialFolderId = int;

bool GetSpecialFolderPath(SpecialFolderId id, std::string& out);

bool GetParentPath(std::string& path);
bool AppendPathComponent(std::string& path, const std::string& component);
bool PathExists(const std::string& path);
bool PathExistsIsDirectory(const std::string& path, bool& isDirectory);
bool GetLastPathComponent(const std::string& path, std::string& out);

}  // namespace PathUtils
