// File, folder and disk-image operations that the rest of the program calls
// instead of touching the file system itself. None throws; failures are a
// false result, logged where the operation names a message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tesk {
class Logger;
}

namespace FileUtils {

bool RenameDirectory(const std::string& source, const std::string& target, tesk::Logger* logger);

// Copies a folder with the ditto tool ("--noqtn"); false unless the tool
// exists, the source is a folder and the tool exits with 0.
bool CopyWithDitto(const std::string& source, const std::string& target);

// Creates the folder and its missing parents. With `shouldSetPermission`
// every new folder gets mode 0775 and the owner and group of the nearest
// existing path (unless that is a link). As root a link of another user on
// the way is not followed: the call fails.
bool CreateDirectory(const std::string& path, bool shouldSetPermission, tesk::Logger* logger);
bool CreateDirectoryAtPath(const std::string& path, tesk::Logger* logger, bool shouldSetPermission);
// The path itself when something exists there, else the same test on its
// parents; empty when none exists.
bool GetNearestExistingPath(const std::string& path, std::string& out);

// Without `recursive` a folder with entries is left alone (false). The tree
// is removed without following links.
bool DeleteDirectory(const std::string& path, bool recursive, tesk::Logger* logger,
                     bool logSuccess);

// Appends the full paths of the entries whose names end in the extension.
bool GetFilesWithExtension(const std::string& folder, const std::string& extension,
                           std::vector<std::string>& list, bool recursive);

// Writes the bytes atomically: a new file in the same folder replaces the target.
bool CreateFileWithContentAtPath(const std::string& path, const std::string& content);
// The same; `prepare` runs on the new file's descriptor before it takes the
// target's place (its mode and owner are set there, never through the path).
bool CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                 const std::function<void(int fd)>& prepare);
// UTF-8 text, or UTF-16 text with a byte-order mark (returned as UTF-8).
bool ReadFileContent(const std::string& path, std::string& out);
bool GetFileSize(const std::string& path, uint64_t& size);
bool DeleteFile(const std::string& path);
bool CopyFile(const std::string& source, const std::string& target, bool overwrite,
              tesk::Logger* logger);
// The path cut before its last "." (anywhere in it) followed by `extension`.
void ReplaceExtension(std::string& out, const std::string& path, const std::string& extension);

// The "CFBundleVersion" of the property list that a library carries in its
// "__info_plist" section (Mach-O 32-bit thin or universal with a 64-bit first
// slice, or ELF), parsed into four parts; parts the text lacks are kept.
bool GetDynamicLibraryVersion(const std::string& path, int version[4], tesk::Logger* logger);
bool GetUniversalDynamicLibraryVersion(const std::string& path, int version[4],
                                       tesk::Logger* logger);

// Attaches a disk image at the wanted mount point; when that fails because it
// is attached already, finds where (mountedHere false).
bool MountDMG(const std::string& image, const std::string& wantedMountPoint,
              std::string& actualMountPoint, bool& mountedHere, tesk::Logger* logger);
bool UnmountDMG(const std::string& mountPoint, tesk::Logger* logger);

}  // namespace FileUtils

bool fileExists(const char* path);
// Removes whatever is at the path, a whole tree without following links.
// An empty path stores -80 and gives false.
bool removeFile(const std::string& path, int& errorCode);
bool createUUIDString(std::string& out);
