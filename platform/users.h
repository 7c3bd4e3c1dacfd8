// Users of the machine as the installer sees them: the console user and the
// macOS home folders below the platform root.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

struct UserInfo {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user logged in at the console: the "console_user" setting, else the
// owner of the active seat session, else SUDO_UID, else the real user.
bool ConsoleUser(UserInfo* out);

// Password-database look-ups (uid and gid only; never the Linux home).
bool UserByName(const std::string& name, UserInfo* out);
bool UserById(uid_t uid, UserInfo* out);

// The macOS home of a user below the root: <root>/Users/<name>, or
// <root>/var/root for the system user.
std::string HomeFolder(const UserInfo& user);

// The home of the process's own effective user.
std::string OwnHomeFolder();

// True when the process counts as an administrator: the "admin" setting when
// present, else whether the effective user is root.
bool IsAdministrator();

}  // namespace platform
