/*
 * Turns the control file's JSON into a Control, rejecting unknown keys and values of the wrong
 * type or range. Small readers handle one key each: a missing key leaves the default already in
 * the target, and a bad value throws. ParseControl builds the whole result in a local object and
 * catches those exceptions, so a caller gets either a complete Control or an untouched one with a
 * reason.
 */
#include "fakes/libs/vek/vek_control.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace fake_vek {

using nlohmann::json;

namespace {

[[noreturn]] void Fail(const std::string& where, const std::string& why) {
  throw std::runtime_error(where + ": " + why);
}

// Also establishes that the value is an object, which is why each parser calls it before reading
// any key.
void OnlyKeys(const json& obj, const std::string& where, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) Fail(where, "not an object");
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) Fail(where, "unknown key \"" + key + "\"");
  }
}

// The pointer refers into `obj` and is valid only as long as that lives.
const json* Find(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void Int(const json& obj, const char* key, int64_t low, int64_t high, int64_t* out) {
  const json* v = Find(obj, key);
  if (!v) return;
  if (!v->is_number_integer()) Fail(key, "not an integer");
  // Non-negative numbers are read as unsigned: above any int64 they are out of range too.
  bool inRange = false;
  // Compared as unsigned, since converting a huge value to int64 first could turn it negative.
  // With a low bound of 1, a value of 0 fails the second test; with a low bound of 0 or less, only
  // the upper bound matters.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    inRange = u <= static_cast<uint64_t>(high) && (low <= 0 || u >= static_cast<uint64_t>(low));
  } else {
    int64_t n = v->get<int64_t>();
    inRange = n >= low && n <= high;
  }
  if (!inRange) Fail(key, "out of range");
  *out = v->get<int64_t>();
}

template <typename T>
void Int(const json& obj, const char* key, T* out, int64_t low = std::numeric_limits<T>::min()) {
  // Seeding with the current value means a missing key writes the same default back. The upper
  // bound is the largest T, so the narrowing cast below cannot lose anything.
  int64_t n = *out;
  Int(obj, key, low, std::numeric_limits<T>::max(), &n);
  *out = static_cast<T>(n);
}

void Float(const json& obj, const char* key, float* out) {
  const json* v = Find(obj, key);
  if (!v) return;
  // Whole numbers pass too, so 50 is as good as 50.0.
  if (!v->is_number()) Fail(key, "not a number");
  *out = v->get<float>();
}

void Bool(const json& obj, const char* key, bool* out) {
  const json* v = Find(obj, key);
  if (!v) return;
  if (!v->is_boolean()) Fail(key, "not a boolean");
  *out = v->get<bool>();
}

// A text, or null for "no text" where `nullable`.
void Text(const json& obj, const char* key, std::optional<std::string>* out, bool nullable) {
  const json* v = Find(obj, key);
  if (!v) return;
  // Where null is not allowed it falls through to the string check and is refused there.
  if (v->is_null() && nullable) {
    out->reset();
    return;
  }
  if (!v->is_string()) Fail(key, "not a text");
  *out = v->get<std::string>();
}

std::string RequiredPath(const json& obj, const char* key) {
  std::optional<std::string> text;
  Text(obj, key, &text, false);
  if (!text) Fail(key, "missing");
  // The empty test comes first, so the first character is read only when there is one.
  if (text->empty() || (*text)[0] != '/') Fail(key, "not an absolute path");
  return *text;
}

Step ParseStep(const json& e) {
  OnlyKeys(e, "event",
           {"after_ms", "percent", "event", "errorCode", "recoverable", "subErrorCode", "errorDetail",
            "downloadCompleteBeforeCancel", "downloadRate", "buttonClickTime", "failures"});
  Step step;
  Int(e, "after_ms", &step.afterMs, 0);
  // Left unset when missing, which stays distinct from a given 0. JSON has no literal for NaN,
  // hence the string form.
  if (const json* p = Find(e, "percent")) {
    if (p->is_string() && p->get<std::string>() == "nan") {
      step.percent = std::numeric_limits<float>::quiet_NaN();
    } else if (p->is_number()) {
      step.percent = p->get<float>();
    } else {
      Fail("percent", "not a number or \"nan\"");
    }
  }
  Int(e, "event", &step.event);
  Int(e, "errorCode", &step.errorCode);
  Bool(e, "recoverable", &step.recoverable);
  Int(e, "subErrorCode", &step.subErrorCode);
  Text(e, "errorDetail", &step.errorDetail, true);
  Float(e, "downloadCompleteBeforeCancel", &step.downloadCompleteBeforeCancel);
  Float(e, "downloadRate", &step.downloadRate);
  Int(e, "buttonClickTime", &step.buttonClickTime);
  Int(e, "failures", &step.failures, 1);
  return step;
}

mode_t ParseMode(const std::string& text) {
  // At most five digits, so the sum stays small. "0644" gives 6*64 + 4*8 + 4 = 420.
  if (text.empty() || text.size() > 5) Fail("mode", "not an octal mode");
  mode_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') Fail("mode", "not an octal mode");
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  // Five digits can still be too large: "07777" passes and "17777" does not.
  if (mode > 07777) Fail("mode", "out of range");
  return mode;
}

FileEntry ParseFile(const json& f) {
  OnlyKeys(f, "file", {"source", "destination", "owner", "mode"});
  FileEntry entry;
  entry.source = RequiredPath(f, "source");
  entry.destination = RequiredPath(f, "destination");
  Text(f, "owner", &entry.owner, false);
  std::optional<std::string> mode;
  Text(f, "mode", &mode, false);
  if (mode) entry.mode = ParseMode(*mode);
  return entry;
}

const json& Array(const json& doc, const char* key) {
  // Static, so the reference returned for a missing key outlives the call.
  static const json kEmpty = json::array();
  const json* v = Find(doc, key);
  if (!v) return kEmpty;
  if (!v->is_array()) Fail(key, "not a list");
  return *v;
}

}  // namespace

bool ParseControlText(const std::string& text, Control* out, std::string* error) {
  // The false argument turns off exceptions, so malformed or empty text comes back as a discarded
  // value.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    if (error) *error = "not JSON";
    return false;
  }
  return ParseControl(doc, out, error);
}

bool ParseControl(const json& doc, Control* out, std::string* error) {
  try {
    OnlyKeys(doc, "control", {"pause_ms", "events", "status", "status_xml", "files"});
    // Filled locally and moved to the caller only after the last entry has parsed, so a fault in a
    // late file entry leaves `out` unchanged.
    Control control;
    Int(doc, "pause_ms", &control.pauseMs, 0);
    for (const json& e : Array(doc, "events")) control.steps.push_back(ParseStep(e));
    Int(doc, "status", &control.status);
    Text(doc, "status_xml", &control.statusXml, true);
    for (const json& f : Array(doc, "files")) control.files.push_back(ParseFile(f));
    *out = std::move(control);
    return true;
  } catch (const std::exception& e) {
    // The reason is optional; a caller may pass null and use only the result.
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace fake_vek
