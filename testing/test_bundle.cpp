/*
 * Lays a bundle's resource folder out beside the platform root, inside the TempRoot's folder, and
 * registers it through the "bundle" setting. Resources are then written and addressed by paths
 * relative to that folder, and Utf16WithMark prepares text for them.
 */
#include "testing/test_bundle.h"

#include <cstdint>
#include <cstdio>

namespace testing_support {

TestBundle::TestBundle(TempRoot& root, const std::string& name) : path_(root.dir() + "/" + name) {
  // The file exists only to create the folders before the setting names them.
  WriteFile(resources() + "/.keep", "");
  root.Set("bundle", path_);
}

std::string TestBundle::Add(const std::string& relativePath, const std::string& content) const {
  std::string file = resources() + "/" + relativePath;
  WriteFile(file, content);
  return file;
}

std::string TestBundle::Url(const std::string& relativePath) const {
  std::string path = resources() + "/" + relativePath;
  std::string url = "file://";
  // Bytes are taken unsigned so that each escape has two digits: "é" (C3 A9) becomes %C3%A9.
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

std::string Utf16WithMark(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    size_t len;
    if (b < 0x80) {
      cp = b, len = 1;
    } else if (b >> 5 == 0x6) {
      cp = b & 0x1F, len = 2;
    } else if (b >> 4 == 0xE) {
      cp = b & 0x0F, len = 3;
    } else {
      cp = b & 0x07, len = 4;
    }
    // The bound stops a sequence cut off at the end from being read past the string.
    for (size_t k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00, written as 3D D8 00 DE.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

}  // namespace testing_support
