/* The preference store: small values per domain, subdomain and key, kept
 * encrypted in the user's database file. */
#ifndef KIV_PREFSTORE_LUN_H
#define KIV_PREFSTORE_LUN_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LUNLibStruct LUNLibStruct;

enum {
  kLunSuccess = 0,
  kLunFailure = -1,
  kLunInvalidArgs = -3,
  kLunBufferTooSmall = -4,
  kLunNoRecord = -8,
  kLunUndecryptable = -10,
};

/* A null path opens <Application Support>/Zentu/Tesk/lun.db of the user. */
LUNLibStruct* lun_createLibRef(const char* path);
/* *ref becomes null on success; a null *ref is a no-op. */
int lun_freeLibRef(LUNLibStruct** ref);
int lun_setValueForKey(LUNLibStruct* ref, const char* domain, const char* subDomain,
                       const char* key, const char* value);
/* With valueBuffer (or *valueBuffer) null, *size becomes the value's length
 * + 1. Otherwise *valueBuffer holds *size bytes: a value shorter than that is
 * copied with zero filling; else nothing is written, *size becomes length + 1
 * and the result is -4. */
int lun_getValueForKey(LUNLibStruct* ref, const char* domain, const char* subDomain,
                       const char* key, char** valueBuffer, uint32_t* size, bool decrypt);

#ifdef __cplusplus
}
#endif

#endif
