// File-system walks that never follow a link planted by a user.
//
// Root makes folders and files in places users control (their home, /tmp).
// Every component is opened with O_NOFOLLOW; a symbolic link is followed only
// when root owns it (the system's own links, such as /var/run).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Opens an existing folder by walking from "/" without following user links.
// Returns a descriptor (O_DIRECTORY) or -1 with errno set.
int OpenFolderNoFollow(const std::string& path);

// `mode` for MakeFoldersNoFollow: what mkdir gives under the process umask.
constexpr mode_t kUmaskMode = static_cast<mode_t>(-1);

// Creates the folder and any missing parents. New folders get `mode` (not
// masked by the umask, unless it is kUmaskMode) and, when the process is root and `owner` is not
// (uid_t)-1, that owner and group, set on their descriptors. Existing folders
// are left as they are. False with errno set when a component is a link of
// another user or not a folder.
bool MakeFoldersNoFollow(const std::string& path, mode_t mode, uid_t owner, gid_t group);

// Opens (creating when missing) a regular file without following a link at
// its place or in its folders. A file made here gets `mode` and, as root, the
// owner given. An existing entry must be a regular file. Returns -1 on failure.
int OpenFileNoFollow(const std::string& path, int flags, mode_t mode, uid_t owner, gid_t group,
                     bool* created = nullptr);

// The one checked open for code and files that root loads or runs. Opens a
// regular file read-only, following no link at all, only when the file and
// every folder of its chain are owned by one of `owners` and are writable
// by neither group nor others. A folder others may write passes only when it
// is sticky (as /tmp is): its next component must still be an accepted
// owner's, and nobody else can replace it. The chain starts at the platform
// root when the path lies below it (the root folder included), else at "/";
// folders above the root are walked as OpenFolderNoFollow does. Load or run
// the file through the descriptor (/proc/self/fd/N), never its path again.
// Returns a descriptor (O_CLOEXEC) or -1 with errno: ELOOP a link, EPERM an
// owner or mode refused, EINVAL not an absolute path or not a regular file,
// otherwise as open.
int OpenOwnedFileNoFollow(const std::string& path, const std::vector<uid_t>& owners);

// Removes a file, a link or a whole folder tree without following any link
// (a link is removed itself; the walk to the parent follows only root's
// links). Nothing at the path is success. False with errno set otherwise.
bool RemoveTreeNoFollow(const std::string& path);

}  // namespace platform
