// Set-Cookie lines from outside: storing them must not crash, and what the
// jar sends back never breaks a header line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/cookie_jar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // First line: the URL; every other line: one Set-Cookie value.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  CookieJar jar;
  std::string url = lines.empty() ? "" : lines[0];
  jar.store(url, std::vector<std::string>(lines.begin() + (lines.empty() ? 0 : 1), lines.end()));
  for (const std::string& target : {url, std::string("http://a.example/x"), std::string("https://a.example/")}) {
    std::string header = jar.headerFor(target);
    if (header.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
