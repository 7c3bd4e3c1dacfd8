/*
 * Implements the C interface of the store on top of a database session and a cipher engine. A read
 * or write first checks its pointers, then its fields and the session in Prepare, and only then
 * touches the database. Values are encrypted before they are written and decrypted after they are
 * read, except empty ones, which pass through as they are. A session status goes to one handler
 * that repairs what it can and says whether the operation should run once more. The keys belong to
 * the process and not to a ref, and creating a ref sets them up before any value is handled.
 */
#include "prefstore/lun.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "prefstore/crypt_engine.h"
#include "prefstore/logger.h"
#include "prefstore/lud_session.h"
#include "prefstore/native_utils.h"
#include "util/string_utils.h"

struct LUNLibStruct {
  lun::LudSession session;
  std::string prefsPath;
  // Records of four texts, null-terminated; nothing here fills it.
  char*** records = nullptr;
};

namespace lun {
namespace {

constexpr const char* kModule = "LUN";

Logger* Log() { return Logger::getInstance(); }

// Returns -1 and leaves out untouched when there is no folder. Nothing is created here; the path
// is only put together.
int getDefaultPrefsFilePath(std::string& out) {
  std::string folder;
  if (!utilGetUserAppDataFolder(&folder)) {
    Log()->error(kModule, "failed to get user specific Folder path ...");
    Log()->error(kModule, "failed in getting default prefsFilePath ");
    return -1;
  }
  out = folder + "/Zentu/Tesk" + "/lun.db";
  return 0;
}

// Frees the texts, then each record, then the array, so each pointer is read before its memory
// goes. A text may be null, since free accepts that. An array whose first entry is null holds no
// records: it is still freed, but the result is false.
bool _lun_freeRecordData(char**** records) {
  if (!records || !*records || !**records) {
    Log()->warn(kModule, "Invalid arguments to _lun_freeRecordData");
    if (records && *records) {
      free(*records);
      *records = nullptr;
    }
    return false;
  }
  for (char*** record = *records; *record; ++record) {
    for (int i = 0; i < 4; ++i) free((*record)[i]);
    free(*record);
  }
  free(*records);
  *records = nullptr;
  return true;
}

// True means "run the operation again", not "it worked". kLudOk and kLudErrBusy both take the
// default branch and give false, so a caller must still look at the status itself. A busy store is
// not tried again here because the session has already done its own retries.
bool _lun_handle_LUDReturnedStatus(LUNLibStruct* ref, int status) {
  Log()->info(kModule, "_lun_handle_LUDReturnedStatus called with ludStatus as:%d", status);
  switch (status) {
    // The session may have a recreated database waiting to be taken over; only if that succeeds is
    // another run worthwhile.
    case kLudErrNotOpen:
      if (lud_consumeRecreatedDB(&ref->session) == kLudOk) return true;
      Log()->info(kModule, "lud_consumeRecreatedDB returned failure in _lun_handle_LUDReturnedStatus");
      return false;
    // Nothing is repaired here: the session makes its own repair while returning this code, so a
    // second run may succeed.
    case kLudErrAuth:
      Log()->info(kModule, "Operation is not authorized. Updating error code to kLudErrAuth.");
      return true;
    // This gives up the stored records to get a working store. A read that is run again afterwards
    // finds nothing and ends as kLunNoRecord.
    case kLudErrCorrupt:
      if (lud_tryDBDeleteRecreate(&ref->session) == kLudOk) return true;
      Log()->info(kModule, "lud_tryDBDeleteRecreate returned failure in _lun_handle_LUDReturnedStatus");
      return false;
    default:
      return false;
  }
}

// Takes the first key that is not empty, in the order key1, key2, defaultKey. DecryptValue tries
// them in the same order, and a value can be read back only while the key chosen here is among
// those it tries.
int lud_tryEncrypting(LUNLibStruct*, const std::string& value, std::string& out) {
  const StoreKeys& keys = storeKeys();
  std::string key;
  if (!keys.key1.empty()) {
    key = keys.key1;
  } else if (!keys.key2.empty()) {
    Log()->warn(kModule, "PrimaryKey is empty, trying Fallback Key");
    key = keys.key2;
  } else {
    Log()->error(kModule, "key generated from MSIG cannot be null ");
    key = keys.defaultKey;
  }
  CryptEngine engine(0, "");
  if (!engine.init(0, key)) {
    Log()->error(kModule, "Failed to initialize crypt Engine in lud_tryEncrypting");
    return kLudErrGeneral;
  }
  if (engine.encrypt(value, out) != kCryptOk) {
    Log()->error(kModule, "failed to encrypt in lud_tryEncrypting");
    return kLudErrGeneral;
  }
  return kLudOk;
}

// A wrong key passes the padding check about once in 256 tries: what it
// gives back is then no text, and counts as not decrypted.
bool IsText(const std::string& plain) {
  // A NUL is refused as well because the value goes out as a C string, which would end there.
  return plain.find('\0') == std::string::npos && StringUtils::IsValidUTF8(plain);
}

// After kFailed the next key may still fit; kInitFailed ends the whole attempt.
enum class Tried { kDecrypted, kFailed, kInitFailed };

// Sets the engine up anew for the given key and writes value only on success, so a failed try
// leaves the caller's text alone. failureIsError only picks the log level.
Tried TryKey(CryptEngine& engine, const std::string& key, const std::string& stored,
             std::string& value, const char* initFailure, const char* success,
             const char* failure, bool failureIsError) {
  if (!engine.init(0, key)) {
    Log()->error(kModule, "%s", initFailure);
    return Tried::kInitFailed;
  }
  std::string plain;
  if (engine.decrypt(stored, plain) == kCryptOk && IsText(plain)) {
    Log()->trace(kModule, "%s", success);
    value = plain;
    return Tried::kDecrypted;
  }
  if (failureIsError) {
    Log()->error(kModule, "%s", failure);
  } else {
    Log()->warn(kModule, "%s", failure);
  }
  return Tried::kFailed;
}

// 0 with the plain value, or the interface's result.
int DecryptValue(LUNLibStruct* ref, const char* domain, const char* subDomain, const char* key,
                 std::string& value) {
  const StoreKeys& keys = storeKeys();
  CryptEngine engine(0, "");
  // value comes in as the stored text and goes out as the plain one. The copy keeps the cipher
  // text as input for each further key.
  std::string stored = value;
  if (keys.key1.empty()) {
    Log()->warn(kModule, "key1 is empty");
  } else {
    Tried t = TryKey(engine, keys.key1, stored, value,
                     "Failed to initialize crypt Engine in lun_getValueForKey for key1",
                     "decrypted using a1 in lun_getValueForKey",
                     "Failed to decrypt in lun_getValueForKey using Key1", false);
    if (t == Tried::kDecrypted) return kLunSuccess;
    if (t == Tried::kInitFailed) return kLunFailure;
  }
  // Both keys share the same messages, so a line about key2 in the log can also stem from the
  // default key.
  for (const std::string* k : {&keys.key2, &keys.defaultKey}) {
    if (k->empty()) continue;
    Tried t = TryKey(engine, *k, stored, value,
                     "Failed to initialize crypt Engine in lun_getValueForKey for key2",
                     "decrypted using a2 in lun_getValueForKey",
                     "Failed to decrypt in lun_getValueForKey using Key2", true);
    if (t == Tried::kDecrypted) return kLunSuccess;
    if (t == Tried::kInitFailed) return kLunFailure;
  }
  // Without key2 the record is kept, because it may be readable again once that key can be made.
  // Only a value that failed with key2 present is deleted below.
  if (keys.key2.empty()) {
    Log()->error(kModule, "key2 is empty");
    return kLunFailure;
  }
  Log()->info(kModule, "Deleting record with fields domain:%s subDomain:%s key:%s", domain,
              subDomain, key);
  // Prepare has ruled out empty fields, so this removes one record; with an empty key it would
  // clear the whole subdomain. The result is ignored: the caller gets kLunUndecryptable either
  // way, and after a successful delete the next read gives kLunNoRecord.
  lud_deleteRecordWithFields(&ref->session, domain, subDomain, key);
  return kLunUndecryptable;
}

// The checks every read and write makes once its pointers are known to be
// there: empty fields (-3) and a session that cannot be had (-1).
int Prepare(LUNLibStruct* ref, const char* domain, const char* subDomain, const char* key,
            const char* what, const char* traceFormat) {
  // Empty fields must stop here because the session takes an empty field as "no condition": a read
  // with an empty key would match every key of the subdomain. They are checked before the session,
  // so -3 wins over -1.
  const char* texts[3] = {"Invalid domain to ", "Invalid sub domain to ", "Invalid key to "};
  const char* fields[3] = {domain, subDomain, key};
  for (int i = 0; i < 3; ++i) {
    if (!*fields[i]) {
      Log()->warn(kModule, "%s%s", texts[i], what);
      return kLunInvalidArgs;
    }
  }
  // traceFormat has to hold exactly one %p, which takes the ref.
  Log()->trace(kModule, traceFormat, static_cast<void*>(ref));
  // A closed session gets one chance to take over a recreated database. An open one skips that
  // call.
  if (!lud_isSessionOpen(&ref->session) && lud_consumeRecreatedDB(&ref->session) != kLudOk) {
    Log()->warn(kModule, "LUN db is not initialized, can not proceed for %s", what);
    return kLunFailure;
  }
  return kLunSuccess;
}

}  // namespace
}  // namespace lun

using namespace lun;

extern "C" LUNLibStruct* lun_createLibRef(const char* path) {
  // The logger is shared by the process, so each new ref sets its level back to 4.
  Log()->setLevel(4, kModule, nullptr);
  auto* ref = new LUNLibStruct();
  if (path) ref->prefsPath = path;
  Log()->trace(kModule, "new lun ref created with ref=%p", static_cast<void*>(ref));
  // Only a null path leads to the default; an empty string is used as given.
  if (!path && getDefaultPrefsFilePath(ref->prefsPath) != 0) {
    Log()->error(kModule, "Failed to get pref file path...in lun_createLibRef");
    delete ref;
    return nullptr;
  }
  if (lud_openSession(&ref->session, ref->prefsPath) != kLudOk) {
    Log()->error(kModule, "Failed opening lun database session in lun_createLibRef");
    delete ref;
    return nullptr;
  }
  // Has to run before the ref is handed out, since reads and writes take their keys from
  // storeKeys().
  setUpEncryptionKeys();
  Log()->trace(kModule, "Successfully opened lun session, db location:%s in lun_createLibRef",
               ref->prefsPath.c_str());
  return ref;
}

extern "C" int lun_freeLibRef(LUNLibStruct** ref) {
  if (!ref) return kLunInvalidArgs;
  if (!*ref) return kLunSuccess;
  // If closing fails, the ref stays whole and *ref keeps its value, so the caller still owns it
  // and can try again.
  if (lud_closeSession(&(*ref)->session) != kLudOk) {
    Log()->error(kModule,
                 "Failed in closing lun db session, lun can not be released in lun_freeLibRef");
    return kLunFailure;
  }
  if ((*ref)->records) _lun_freeRecordData(&(*ref)->records);
  delete *ref;
  *ref = nullptr;
  return kLunSuccess;
}

extern "C" int lun_setValueForKey(LUNLibStruct* ref, const char* domain, const char* subDomain,
                                  const char* key, const char* value) {
  Log()->trace(kModule, "Performing set value for key ...");
  if (!ref || !domain || !subDomain || !key || !value) {
    Log()->error(kModule, "Invalid arguments in set value for key...");
    return kLunInvalidArgs;
  }
  int prepared = Prepare(ref, domain, subDomain, key, "setValForKey",
                         "lun_setValueForkey called with inRef=%p");
  if (prepared != kLunSuccess) return prepared;
  std::string stored;
  // An empty value leaves stored empty and is written unencrypted. The read side matches this by
  // not decrypting an empty text.
  if (*value && lud_tryEncrypting(ref, value, stored) != kLudOk) {
    Log()->error(kModule, "Encrytion failed while storing key");
    return kLunFailure;
  }
  int status = lud_setValueWithFields(&ref->session, domain, subDomain, key, stored);
  // After a recovery the write runs once more with the same cipher text, and that second status
  // alone decides. There is no loop, so a store that keeps failing cannot hold the caller.
  if (_lun_handle_LUDReturnedStatus(ref, status)) {
    Log()->info(kModule, "Initial call to lud_setValueWithFields was a failure, retrying after recovery");
    status = lud_setValueWithFields(&ref->session, domain, subDomain, key, stored);
    if (status != kLudOk) {
      Log()->info(kModule, "Retried call to lud_setValueWithFields failed with error: %d", status);
      return kLunFailure;
    }
  } else if (status != kLudOk) {
    return kLunFailure;
  }
  Log()->info(kModule,
              "Successfully updated lun.db for fields domain:%s subdomain:%s key:%s in "
              "lun_setValueForKey",
              domain, subDomain, key);
  return kLunSuccess;
}

extern "C" int lun_getValueForKey(LUNLibStruct* ref, const char* domain, const char* subDomain,
                                  const char* key, char** valueBuffer, uint32_t* size,
                                  bool decrypt) {
  Log()->trace(kModule, "Performing get value for Key ...in lun_getValueForKey");
  if (!ref || !domain || !subDomain || !key || !size) {
    Log()->warn(kModule, "Invalid arguments in get value for key...in lun_getValueForKey");
    return kLunInvalidArgs;
  }
  int prepared = Prepare(ref, domain, subDomain, key, "getValForKey",
                         "lun_getValueForkey called with inRef=%p");
  if (prepared != kLunSuccess) return prepared;
  std::vector<lunData> records;
  int status = lud_getRecordsWithFields(&ref->session, {"value"}, domain, subDomain, key, records);
  if (_lun_handle_LUDReturnedStatus(ref, status)) {
    Log()->info(kModule,
                "Initial call to lud_getRecordsWithFields was a failure, retrying after recovery");
    // Whatever the first run left behind must not mix with the records of the second.
    records.clear();
    status = lud_getRecordsWithFields(&ref->session, {"value"}, domain, subDomain, key, records);
    if (status != kLudOk) Log()->info(kModule, "Retried call to lud_getRecordsWithFields was a failure");
  }
  // Both paths meet here: status is that of the second run if there was one, else that of the
  // first.
  if (status != kLudOk) {
    Log()->warn(kModule, "Failed in getting records for fields in lun_getValueForKey with error as: %d",
                status);
    return kLunFailure;
  }
  if (records.empty()) {
    Log()->info(kModule, "No Record found for the input fields in lun_getValueForKey");
    return kLunNoRecord;
  }
  // The three fields form the table's primary key and none is empty, so there is at most one
  // record.
  std::string value = records.front().value;
  if (!value.empty() && decrypt) {
    int result = DecryptValue(ref, domain, subDomain, key, value);
    if (result != kLunSuccess) return result;
  }
  uint32_t needed = static_cast<uint32_t>(value.size()) + 1;
  // The size query comes after decryption, so it reports the plain length. It can therefore also
  // fail with kLunUndecryptable and delete the record.
  if (!valueBuffer || !*valueBuffer) {
    *size = needed;
    Log()->info(kModule, "returning size of value as:%d in lun_getValueForKey", static_cast<int>(needed));
    return kLunSuccess;
  }
  // The size must exceed the length to leave room for the terminator: "hello" has 5 bytes, so 5 is
  // too small and 6 fits.
  if (value.size() >= *size) {
    *size = needed;
    Log()->error(kModule, "Insufficient buffer size...in lun_getValueForKey");
    return kLunBufferTooSmall;
  }
  // Clearing the whole buffer also supplies the terminator, since the check above leaves at least
  // one byte after the value.
  memset(*valueBuffer, 0, *size);
  memcpy(*valueBuffer, value.data(), value.size());
  Log()->info(kModule,
              "Successfully retreived value from lun domain:%s subdomain:%s key:%s in "
              "lun_getValueForKey",
              domain, subDomain, key);
  return kLunSuccess;
}
