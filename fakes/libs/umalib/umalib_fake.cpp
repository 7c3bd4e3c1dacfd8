// The fake identity library; its control file and journal are in umalib_fake.h.
#include "fakes/libs/umalib/umalib_fake.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "fakes/support/fake_support.h"

#pragma GCC visibility push(default)
#include "services/umalib_interface.h"
#pragma GCC visibility pop

// The typedefs callers look exports up with must match the exports.
static_assert(std::is_same_v<decltype(&UMA_createRefExWithXMLParams),
                             UMA_createRefExWithXMLParams_fn>);
static_assert(std::is_same_v<decltype(&UMA_registerClientToGroup), UMA_registerClientToGroup_fn>);
static_assert(std::is_same_v<decltype(&UMA_releaseRef), UMA_releaseRef_fn>);
static_assert(std::is_same_v<decltype(&UMA_setProxyCredentialsInUMALibSession),
                             UMA_setProxyCredentialsInUMALibSession_fn>);
static_assert(std::is_same_v<decltype(&UMA_fetchDefaultUserInfoForClientId),
                             UMA_fetchDefaultUserInfoForClientId_fn>);
static_assert(std::is_same_v<decltype(&UMA_fetchAccessToken2), UMA_fetchAccessToken2_fn>);
// The operand of decltype is never evaluated, so this check needs only the declaration and still
// compiles in the build that leaves the definition out.
static_assert(std::is_same_v<decltype(&UMA_fetchIDPResponseForKey),
                             UMA_fetchIDPResponseForKey_fn>);
static_assert(std::is_same_v<decltype(&UMA_releaseData), UMA_releaseData_fn>);

// The number is stored here and again in the library's map. Exports given a reference by a caller
// take the number from the map, so a stale pointer is compared but not dereferenced.
struct UMALibRefOpaque {
  int id;
};

namespace umalib_fake {
namespace {

using nlohmann::json;
using fake_support::GetBool;
using fake_support::GetInt;
using fake_support::GetString;

constexpr const char* kControl = "fake.umalib.control";
constexpr const char* kJournal = "fake.umalib.journal";

#ifdef KIV_FAKE_UMALIB_WITHOUT_IDP
constexpr const char* kBuild = "without_idp";
#else
constexpr const char* kBuild = "full";
#endif

// Building a std::string from a null pointer is undefined, so null becomes "". The journal
// therefore shows a null argument and an empty one alike.
std::string Text(const char* s) { return s ? s : ""; }

// Everything the library holds between calls.
class Library {
 public:
  Library() { fake_support::Journal(kJournal, {{"call", "load"}, {"build", kBuild}}); }

  // The answer threads are stopped before lock_ is taken: a callback still running may call an
  // export that needs the lock. The counts are journalled before the leftovers are freed, so they
  // show what the caller never gave back.
  ~Library() {
    answers_.Stop();
    std::lock_guard<std::mutex> guard(lock_);
    fake_support::Journal(kJournal, {{"call", "unload"},
                                     {"open_refs", refs_.size()},
                                     {"open_data", data_.size()}});
    for (auto& [ref, id] : refs_) delete ref;
    for (auto& [data, owner] : data_) std::free(data);
  }

  // Every entry carries the control file's complaint, when there is one.
  json Control(json* entry) {
    // Callers run this before they journal the entry, so a complaint about the control file lands
    // on the line of the call that met it.
    std::string error;
    json control = fake_support::ReadControl(kControl, &error);
    if (!error.empty()) (*entry)["control_error"] = error;
    return control;
  }

  UMALibRef NewRef() {
    std::lock_guard<std::mutex> guard(lock_);
    // Pre-increment makes the first number 1, which leaves 0 free to mean an unknown reference.
    // Numbers are not reused, even when the allocator hands out an old address again.
    auto* ref = new UMALibRefOpaque{++lastId_};
    refs_[ref] = ref->id;
    return ref;
  }

  // The reference's number, or 0 for one the library does not know.
  int Known(UMALibRef ref) {
    std::lock_guard<std::mutex> guard(lock_);
    // Only the pointer's value is looked up, so null, released or made-up references are harmless
    // here and yield 0.
    auto it = refs_.find(ref);
    return it == refs_.end() ? 0 : it->second;
  }

  // Returns false, with openData untouched, for an unknown reference. Texts still out are counted
  // but not freed: they stay in data_ until they are taken back or the library unloads.
  bool Release(UMALibRef ref, size_t* openData) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = refs_.find(ref);
    if (it == refs_.end()) return false;
    *openData = 0;
    // With texts owned by references 1, 1 and 2, releasing reference 1 gives 2. The count needs
    // it->second, so it must come before the erase.
    for (auto& [data, owner] : data_) *openData += owner == it->second ? 1 : 0;
    refs_.erase(it);
    delete ref;
    return true;
  }

  // The copy comes from strdup, so it must be released with std::free, not delete. Its address is
  // the key by which TakeBack later recognises it.
  char* HandOut(int owner, const std::string& text) {
    char* copy = strdup(text.c_str());
    std::lock_guard<std::mutex> guard(lock_);
    data_[copy] = owner;
    return copy;
  }

  // A text given back twice is no longer in the map and yields false instead of a double free. The
  // owner is not compared, so a text may come back under another known reference.
  bool TakeBack(char* data) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = data_.find(data);
    if (it == data_.end()) return false;
    // Erasing and freeing happen under one lock. Once freed, the address may be handed out again
    // by strdup, and the new entry must not be the one erased.
    data_.erase(it);
    std::free(data);
    return true;
  }

  // Runs the callback as the control file says.
  void Answer(const std::string& exportName, const std::string& mode, int64_t delayMs,
              int32_t status, std::string text, UMALibCompletionCallback callback) {
    // Nothing is journalled for "none". Any mode other than "none" and "caller" falls through to
    // the thread path.
    if (mode == "none") return;
    // The callback runs inside the request, without the delay and without lock_ held, so it may
    // call other exports. The text it receives belongs to this frame and is valid only until the
    // callback returns.
    if (mode == "caller") {
      fake_support::Journal(kJournal, {{"call", "callback"}, {"export", exportName},
                                       {"status", status}, {"on", "caller"}});
      callback(status, text.c_str());
      return;
    }
    // Everything is captured by value because Answer returns before the thread has finished with
    // it. The callback's text lives in the closure, so a receiver that needs it longer must copy
    // it.
    answers_.Run([exportName, delayMs, status, text, callback](const auto& wait) {
      // A false result means the wait was cut short by the library stopping; the callback is then
      // skipped and only the cancellation is journalled.
      if (!wait(delayMs)) {
        fake_support::Journal(kJournal, {{"call", "callback_cancelled"}, {"export", exportName}});
        return;
      }
      fake_support::Journal(kJournal, {{"call", "callback"}, {"export", exportName},
                                       {"status", status}, {"on", "own_thread"}});
      callback(status, text.c_str());
    });
  }

 private:
  std::mutex lock_;
  int lastId_ = 0;
  std::map<UMALibRef, int> refs_;
  std::map<char*, int> data_;  // texts handed out, with their reference's number
  // Declared last and so destroyed first, while the lock and the maps still exist.
  fake_support::AnswerThreads answers_;
};

// Being a static object, it journals "load" when the library's initialisers run and "unload" when
// its destructors do, without any export being called.
Library gLibrary;

json RefField(int id) { return id ? json(id) : json(nullptr); }

// A string in "profile_text" is returned untouched, even if it is not JSON, and then the other
// profile settings have no effect. A value of another type is ignored.
std::string ProfileText(const json& control) {
  if (auto it = control.find("profile_text"); it != control.end() && it->is_string()) {
    return it->get<std::string>();
  }
  json profile = {{"userId", GetString(control, "user_id", kUmaFakeUserId)},
                  {"access_token", GetString(control, "access_token", kUmaFakeAccessToken)}};
  // Members are laid over the defaults one by one: {"userId": "x", "age": 1} replaces userId, adds
  // age and keeps the access_token.
  if (auto it = control.find("profile"); it != control.end() && it->is_object()) {
    for (auto& [key, value] : it->items()) profile[key] = value;
  }
  // By default dump throws on invalid UTF-8, and the exception would leave through an exported
  // function. The replace handler substitutes the bad bytes instead.
  return profile.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The profile text is escaped because it becomes the content of an XML element and may hold "<" or
// "&". A string in "idp_response" is passed on as it stands.
std::string IdpResponse(const json& control) {
  if (auto it = control.find("idp_response"); it != control.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return "<UMALibData><profileData><UserData><UMAProfile>" +
         fake_support::XmlEscape(ProfileText(control)) +
         "</UMAProfile></UserData></profileData></UMALibData>";
}

// The two requests that answer through the callback.
int32_t Request(const char* exportName, const char* statusKey, UMALibRef ref,
                const char* requestXml, UMALibCompletionCallback callback, bool idp) {
  json entry = {{"call", exportName}};
  json control = gLibrary.Control(&entry);
  int id = gLibrary.Known(ref);
  std::string mode = GetString(control, "callback", "thread");
  entry["ref"] = RefField(id);
  entry["request"] = Text(requestXml);
  entry["request_fields"] = fake_support::XmlChildren(Text(requestXml));
  entry["callback"] = callback ? mode : "null";
  int32_t status = static_cast<int32_t>(GetInt(control, statusKey, UMA_SUCCESS));
  // An unknown reference overrides any configured status, while a configured refusal hides a bad
  // argument: with status 7 and a null callback the result is 7, but with an unknown reference it
  // is 2.
  if (!id) status = kUmaFakeUnknownRef;
  if (status == UMA_SUCCESS && (!requestXml || !callback)) status = kUmaFakeBadArgument;
  entry["status"] = status;
  // Journalled before Answer runs, so the request's line precedes its callback's line even when
  // the callback runs on the caller's thread.
  fake_support::Journal(kJournal, entry);
  if (status != UMA_SUCCESS) return status;
  // This status goes to the callback only. The request itself has been accepted and returns
  // UMA_SUCCESS even when the answer reports a failure.
  int32_t answer = static_cast<int32_t>(GetInt(control, "callback_status", UMA_SUCCESS));
  std::string text;
  if (answer == UMA_SUCCESS) text = idp ? IdpResponse(control) : ProfileText(control);
  gLibrary.Answer(exportName, mode, GetInt(control, "callback_delay_ms", 0), answer,
                  std::move(text), callback);
  return UMA_SUCCESS;
}

}  // namespace
}  // namespace umalib_fake

using namespace umalib_fake;

UMALibRef UMA_createRefExWithXMLParams(void* reserved, const char* sessionXml) {
  json entry = {{"call", UMA_EXPORT_CREATE_REF}};
  json control = gLibrary.Control(&entry);
  entry["reserved_null"] = reserved == nullptr;
  entry["xml"] = Text(sessionXml);
  entry["xml_fields"] = fake_support::XmlChildren(Text(sessionXml));
  UMALibRef ref = nullptr;
  // A null session document gives a null reference whatever the control file says.
  if (GetBool(control, "create_ref", true) && sessionXml) ref = gLibrary.NewRef();
  entry["ref"] = ref ? json(ref->id) : json(nullptr);
  fake_support::Journal(kJournal, entry);
  return ref;
}

int32_t UMA_registerClientToGroup(UMALibRef ref, const char* clientId, int32_t options) {
  json entry = {{"call", UMA_EXPORT_REGISTER_CLIENT}};
  json control = gLibrary.Control(&entry);
  int id = gLibrary.Known(ref);
  // A configured status is used only for a known reference. A null client id is not refused.
  int32_t status = id ? static_cast<int32_t>(GetInt(control, "register_status", UMA_SUCCESS))
                      : kUmaFakeUnknownRef;
  entry.update({{"ref", RefField(id)}, {"client_id", Text(clientId)}, {"options", options},
                {"status", status}});
  fake_support::Journal(kJournal, entry);
  return status;
}

int32_t UMA_setProxyCredentialsInUMALibSession(UMALibRef ref, const char* proxyUser,
                                               const char* proxyPassword, int32_t options) {
  json entry = {{"call", UMA_EXPORT_SET_PROXY_CREDENTIALS}};
  json control = gLibrary.Control(&entry);
  int id = gLibrary.Known(ref);
  int32_t status = id ? static_cast<int32_t>(GetInt(control, "proxy_status", UMA_SUCCESS))
                      : kUmaFakeUnknownRef;
  entry.update({{"ref", RefField(id)}, {"user", Text(proxyUser)},
                {"password", Text(proxyPassword)}, {"options", options}, {"status", status}});
  fake_support::Journal(kJournal, entry);
  return status;
}

int32_t UMA_fetchDefaultUserInfoForClientId(UMALibRef ref, const char* clientId,
                                            char** userXml) {
  json entry = {{"call", UMA_EXPORT_FETCH_DEFAULT_USER}};
  json control = gLibrary.Control(&entry);
  int id = gLibrary.Known(ref);
  // The later checks overwrite the earlier ones, so the order sets the priority: unknown
  // reference, null userXml, no user, configured status. With no user present and a null userXml,
  // status goes from 1 to 3.
  int32_t status = static_cast<int32_t>(GetInt(control, "default_user_status", UMA_SUCCESS));
  if (!GetBool(control, "user_present", true)) status = kUmaFakeNoDefaultUser;
  if (!userXml) status = kUmaFakeBadArgument;
  if (!id) status = kUmaFakeUnknownRef;
  // Cleared on failure too, so the caller is not left with an old pointer it might release.
  if (userXml) *userXml = nullptr;
  if (status == UMA_SUCCESS) {
    // The user id is escaped only in the built-in document; "default_user_xml" is handed out
    // verbatim. The caller owns the copy until it passes it to UMA_releaseData.
    std::string xml = GetString(
        control, "default_user_xml",
        "<UserData><UserID>" +
            fake_support::XmlEscape(GetString(control, "user_id", kUmaFakeUserId)) +
            "</UserID></UserData>");
    *userXml = gLibrary.HandOut(id, xml);
  }
  entry.update({{"ref", RefField(id)}, {"client_id", Text(clientId)}, {"status", status}});
  fake_support::Journal(kJournal, entry);
  return status;
}

int32_t UMA_releaseData(UMALibRef ref, int32_t kind, char** data) {
  json entry = {{"call", UMA_EXPORT_RELEASE_DATA}};
  json control = gLibrary.Control(&entry);
  int id = gLibrary.Known(ref);
  // Here a bad argument beats the configured status, unlike in Request. The text is looked up only
  // if the status is still success, so "known_data" is also false when the control file refuses
  // the release.
  int32_t status = static_cast<int32_t>(GetInt(control, "release_data_status", UMA_SUCCESS));
  bool known = false;
  if (!id) {
    status = kUmaFakeUnknownRef;
  } else if (!data || !*data) {
    status = kUmaFakeBadArgument;
  } else if (status == UMA_SUCCESS) {
    known = gLibrary.TakeBack(*data);
    if (known) {
      *data = nullptr;
    } else {
      status = kUmaFakeUnknownData;
    }
  }
  entry.update({{"ref", RefField(id)}, {"kind", kind}, {"known_data", known}, {"status", status}});
  fake_support::Journal(kJournal, entry);
  return status;
}

int32_t UMA_fetchAccessToken2(UMALibRef ref, const char* requestXml,
                              UMALibCompletionCallback callback) {
  return Request(UMA_EXPORT_FETCH_ACCESS_TOKEN, "access_token_request_status", ref, requestXml,
                 callback, false);
}

#ifndef KIV_FAKE_UMALIB_WITHOUT_IDP
// Compiled out together with its symbol, so looking the export up by name finds nothing in the
// reduced build.
int32_t UMA_fetchIDPResponseForKey(UMALibRef ref, const char* requestXml,
                                   UMALibCompletionCallback callback) {
  return Request(UMA_EXPORT_FETCH_IDP_RESPONSE, "idp_request_status", ref, requestXml, callback,
                 true);
}
#endif

int32_t UMA_releaseRef(UMALibRef* ref) {
  json entry = {{"call", UMA_EXPORT_RELEASE_REF}};
  json control = gLibrary.Control(&entry);
  int id = ref ? gLibrary.Known(*ref) : 0;
  int32_t status = static_cast<int32_t>(GetInt(control, "release_ref_status", UMA_SUCCESS));
  if (!id) status = kUmaFakeUnknownRef;
  entry["ref"] = RefField(id);
  // Success implies a nonzero id, which implies a non-null ref, so dereferencing it is fine here.
  // On any other status the caller's pointer is kept and the entry has no "open_data".
  if (status == UMA_SUCCESS) {
    size_t openData = 0;
    gLibrary.Release(*ref, &openData);
    *ref = nullptr;
    entry["open_data"] = openData;
  }
  entry["status"] = status;
  fake_support::Journal(kJournal, entry);
  return status;
}
