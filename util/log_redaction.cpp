#include "util/log_redaction.h"

#include <cctype>
#include <cstring>

namespace TeskUtils {

namespace {

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsSecretName(const std::string& name) {
  static const char* const kParts[] = {"token", "password", "passwd", "secret", "apikey", "api_key",
                                       "credential", "session", "signature", "assertion",
                                       "authorization", "auth_code", "authcode", "private"};
  static const char* const kWhole[] = {"pwd", "pass", "code", "key", "sig", "auth", "otp", "pin"};
  std::string n = Lower(name);
  for (const char* p : kParts) {
    if (n.find(p) != std::string::npos) return true;
  }
  for (const char* w : kWhole) {
    if (n == w) return true;
  }
  return false;
}

// Where an unquoted value that starts at `from` ends.
size_t ValueEnd(const std::string& t, size_t from) {
  size_t i = from;
  while (i < t.size() && !std::strchr("&;, \t\r\n\"'<>#", t[i])) ++i;
  return i;
}

// Where a quoted value whose opening quote is at `open` closes (the index of
// the closing quote, or the end).
size_t QuotedEnd(const std::string& t, size_t open) {
  char q = t[open];
  size_t i = open + 1;
  while (i < t.size() && t[i] != q) i += t[i] == '\\' ? 2 : 1;
  return std::min(i, t.size());
}

// The name that ends just before `end`.
std::string NameBefore(const std::string& t, size_t end, size_t* start) {
  size_t b = end;
  while (b > 0 && IsNameChar(t[b - 1])) --b;
  *start = b;
  return t.substr(b, end - b);
}

// name=value and name="value"
void RedactPairs(std::string& t) {
  for (size_t eq = t.find('='); eq != std::string::npos; eq = t.find('=', eq + 1)) {
    size_t start;
    if (!IsSecretName(NameBefore(t, eq, &start))) continue;
    size_t v = eq + 1, e;
    if (v < t.size() && (t[v] == '"' || t[v] == '\'')) {
      e = QuotedEnd(t, v);
      ++v;
    } else {
      e = ValueEnd(t, v);
    }
    if (e > v) t.replace(v, e - v, kRedacted);
    eq = v;
  }
}

// "name" : "value"
void RedactJson(std::string& t) {
  for (size_t colon = t.find(':'); colon != std::string::npos; colon = t.find(':', colon + 1)) {
    size_t k = colon;
    while (k > 0 && std::isspace(static_cast<unsigned char>(t[k - 1]))) --k;
    if (k == 0 || t[k - 1] != '"') continue;
    size_t start;
    std::string name = NameBefore(t, k - 1, &start);
    if (start == 0 || t[start - 1] != '"' || !IsSecretName(name)) continue;
    size_t v = colon + 1;
    while (v < t.size() && std::isspace(static_cast<unsigned char>(t[v]))) ++v;
    if (v >= t.size() || t[v] != '"') continue;
    size_t e = QuotedEnd(t, v);
    if (e > v + 1) t.replace(v + 1, e - v - 1, kRedacted);
    colon = v;
  }
}

// <name ...>value</name>
void RedactXml(std::string& t) {
  for (size_t lt = t.find('<'); lt != std::string::npos; lt = t.find('<', lt + 1)) {
    size_t n = lt + 1;
    while (n < t.size() && (IsNameChar(t[n]) || t[n] == ':')) ++n;
    std::string name = t.substr(lt + 1, n - lt - 1);
    size_t colon = name.rfind(':');  // a namespace prefix
    if (name.empty() || !IsSecretName(colon == std::string::npos ? name : name.substr(colon + 1))) continue;
    size_t gt = t.find('>', n);
    if (gt == std::string::npos || t[gt - 1] == '/') continue;
    size_t close = t.find('<', gt + 1);
    if (close == std::string::npos) close = t.size();
    if (close > gt + 1) t.replace(gt + 1, close - gt - 1, kRedacted);
    lt = gt;
  }
}

// scheme://user:password@host
void RedactUserInfo(std::string& t) {
  for (size_t s = t.find("://"); s != std::string::npos; s = t.find("://", s + 3)) {
    size_t b = s + 3, e = b;
    while (e < t.size() && !std::strchr("/?# \t\r\n\"'<>", t[e])) ++e;
    size_t at = t.rfind('@', e);
    if (at == std::string::npos || at < b) continue;
    size_t colon = t.find(':', b);
    if (colon == std::string::npos || colon > at) continue;
    t.replace(colon + 1, at - colon - 1, kRedacted);
  }
}

// An "Authorization:" header's value after its scheme, and any bearer token.
void RedactCredentials(std::string& t) {
  std::string lower = Lower(t);
  auto redact = [&](size_t v, const char* stops) {
    size_t e = v;
    while (e < t.size() && !std::strchr(stops, t[e])) ++e;
    if (e == v) return;
    t.replace(v, e - v, kRedacted);
    lower.replace(v, e - v, kRedacted);
  };
  const std::string header = "authorization:";
  for (size_t at = lower.find(header); at != std::string::npos; at = lower.find(header, at + 1)) {
    size_t v = at + header.size();
    while (v < t.size() && (t[v] == ' ' || t[v] == '\t')) ++v;
    size_t word = v;
    while (word < t.size() && std::isalpha(static_cast<unsigned char>(t[word]))) ++word;
    if (word < t.size() && t[word] == ' ') v = word + 1;  // keep the scheme's name
    redact(v, "\r\n");
  }
  const std::string bearer = "bearer ";
  for (size_t at = lower.find(bearer); at != std::string::npos; at = lower.find(bearer, at + 1)) {
    if (at > 0 && IsNameChar(t[at - 1])) continue;
    redact(at + bearer.size(), " \t\r\n\"'<>,;&");
  }
}

}  // namespace

std::string RedactForLog(const std::string& text) {
  std::string t = text;
  RedactCredentials(t);
  RedactPairs(t);
  RedactJson(t);
  RedactXml(t);
  // Last: a value redacted above may have held the '/' that ended a URL's
  // user part, so that part is measured on the text as it will be logged
  // (redacting the result again then finds the same end).
  RedactUserInfo(t);
  return t;
}

}  // namespace TeskUtils
