// Special folders and plain path operations.
#pragma once

#include <string>

namespace PathUtils {

// Identifiers 0..32 of the well-known folders.
using SpecialFolderId = int;

bool GetSpecialFolderPath(SpecialFolderId id, std::string& out);

// The running bundle's resources: "<bundle>/Contents/Resources" of special
// folder 16, whether or not it exists.
bool GetBundleResourcesFolder(std::string& out);
// The regular file "<name>.<type>" among the bundle's resources, in their
// subfolder `folder` when that is not empty; false when there is none. A name
// holding "/" or starting with "." finds nothing, so outside text (a locale)
// cannot reach beyond the folder.
bool GetBundleResourcePath(const std::string& name, const std::string& type,
                           const std::string& folder, std::string& out);

bool GetParentPath(std::string& path);
bool AppendPathComponent(std::string& path, const std::string& component);
bool PathExists(const std::string& path);
bool PathExistsIsDirectory(const std::string& path, bool& isDirectory);
bool GetLastPathComponent(const std::string& path, std::string& out);

}  // namespace PathUtils
