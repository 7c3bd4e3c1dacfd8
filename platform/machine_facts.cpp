#include "platform/machine_facts.h"

#include <dirent.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/settings.h"

namespace platform {
namespace {

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

bool IsHex(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return isxdigit(c) != 0; });
}

}  // namespace

bool PlatformSerialNumber(std::string* out) {
  if (auto v = Settings::Get().Find("serial_number")) {
    if (v->empty()) return false;
    *out = *v;
    return true;
  }
  std::string id = ReadSmallFile(Settings::Get().Value("machine_id_path", "/etc/machine-id"));
  if (id.empty()) return false;
  // Never the id itself: a digest of it, in the alphabet of a serial.
  std::string label = "kiv-platform-serial:" + id;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), digest);
  static const char kAlphabet[] = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ";  // no I or O
  std::string serial;
  for (int i = 0; i < 12; ++i) serial += kAlphabet[digest[i] % (sizeof kAlphabet - 1)];
  *out = serial;
  return true;
}

bool PlatformSerialNumberProperty(std::string* out) {
  std::string serial;
  if (!PlatformSerialNumber(&serial)) return false;
  *out = std::string(13, '\0') + serial + std::string(3, '\0');
  return true;
}

bool PrimaryMacAddress(std::string* out) {
  if (auto v = Settings::Get().Find("mac_address")) {
    if (v->empty()) return false;
    *out = *v;
    return true;
  }
  std::string base = Settings::Get().Value("net_class_path", "/sys/class/net");
  std::vector<std::string> names;
  if (DIR* d = opendir(base.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // Bridges, tunnels and other virtual links have no device; their
    // addresses may change from one boot to the next.
    if (access((base + "/" + name + "/device").c_str(), F_OK) != 0) continue;
    std::string text = ReadSmallFile(base + "/" + name + "/address");
    text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
    if (text.size() != 12 || !IsHex(text) || text == "000000000000") continue;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    *out = text;
    return true;
  }
  return false;
}

bool LogonUserName(std::string* out) {
  if (auto v = Settings::Get().Find("user_name")) {
    if (v->empty()) return false;
    *out = *v;
    return true;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw;
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result ||
      !pw.pw_name || !*pw.pw_name) {
    return false;
  }
  *out = pw.pw_name;
  return true;
}

}  // namespace platform
