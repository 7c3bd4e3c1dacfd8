/*
 * Looks users up in the password database and picks the one who counts as the console user. Both
 * look-ups fill their result through one helper, so an unknown user and a database error alike
 * come back as false. Home folders are built from uid and name alone, below the platform root.
 */
#include "platform/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/settings.h"

namespace platform {
namespace {

bool FromPasswd(const passwd* pw, UserInfo* out) {
  if (!pw) return false;
  out->name = pw->pw_name;
  out->uid = pw->pw_uid;
  out->gid = pw->pw_gid;
  return true;
}

// Owner of the active session on the first seat, as logind records it.
bool ActiveSeatUid(uid_t* uid) {
  std::ifstream in(Settings::Get().Value("seat_file", "/run/systemd/seats/seat0"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ACTIVE_UID=", 0) == 0) {
      char* end = nullptr;
      unsigned long v = std::strtoul(line.c_str() + 11, &end, 10);
      // The size check refuses an empty value, which strtoul would otherwise turn into 0, the uid
      // of root.
      if (end && *end == '\0' && line.size() > 11) {
        *uid = static_cast<uid_t>(v);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool UserByName(const std::string& name, UserInfo* out) {
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  // An unknown name returns zero with res left null, which FromPasswd turns into false.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0) return false;
  return FromPasswd(res, out);
}

bool UserById(uid_t uid, UserInfo* out) {
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0) return false;
  return FromPasswd(res, out);
}

bool ConsoleUser(UserInfo* out) {
  // A console_user setting is final: an unknown name there fails the call instead of trying the
  // seat.
  if (auto name = Settings::Get().Find("console_user")) return UserByName(*name, out);
  uid_t uid;
  if (ActiveSeatUid(&uid) && UserById(uid, out)) return true;
  if (const char* sudo = std::getenv("SUDO_UID"); sudo && *sudo) {
    char* end = nullptr;
    unsigned long v = std::strtoul(sudo, &end, 10);
    if (end && *end == '\0' && UserById(static_cast<uid_t>(v), out)) return true;
  }
  return UserById(getuid(), out);
}

std::string HomeFolder(const UserInfo& user) {
  if (user.uid == 0) return Resolve("/var/root");
  return Resolve("/Users/" + user.name);
}

std::string OwnHomeFolder() {
  UserInfo me;
  // A uid without an entry still gets a home: 1234 gives /Users/1234 below the root.
  if (!UserById(geteuid(), &me)) {
    me.uid = geteuid();
    me.name = std::to_string(me.uid);
  }
  return HomeFolder(me);
}

bool IsAdministrator() { return Settings::Get().Bool("admin", geteuid() == 0); }

}  // namespace platform
