/* The identity library "UMALib.dylib": its eight exports as the installer
   calls them. The installer loads the library at run time and looks each
   export up by the name below; the fake identity library (fakes/libs/umalib)
   defines them from this same header.

   Calling order of one session:
     ref = UMA_createRefExWithXMLParams(NULL, sessionXml)     NULL: failure
     UMA_registerClientToGroup(ref, clientId, 0)
     UMA_setProxyCredentialsInUMALibSession(ref, user, password, 0)   optional
     one request:
       UMA_fetchDefaultUserInfoForClientId(ref, clientId, &data)
         ... UMA_releaseData(ref, 0, &data) gives the text back
       UMA_fetchAccessToken2(ref, requestXml, callback)
       UMA_fetchIDPResponseForKey(ref, requestXml, callback)
     UMA_releaseRef(&ref)

   Texts are NUL-terminated UTF-8. Every export returns UMA_SUCCESS or a
   status of the library's own. A request accepted with UMA_SUCCESS calls its
   completion callback exactly once, possibly on a thread of the library's;
   a request refused calls nothing. Status 0 in the callback means success,
   and the text (owned by the library, valid during the call only) is the
   result. */
#ifndef KIV_SERVICES_UMALIB_INTERFACE_H
#define KIV_SERVICES_UMALIB_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UMA_SUCCESS 0

/* The library's session reference; opaque to the installer. */
typedef struct UMALibRefOpaque* UMALibRef;

/* Completion of UMA_fetchAccessToken2 and UMA_fetchIDPResponseForKey. */
typedef void (*UMALibCompletionCallback)(int32_t status, const char* text);

/* Export names, as looked up in the loaded library. */
#define UMA_EXPORT_CREATE_REF "UMA_createRefExWithXMLParams"
#define UMA_EXPORT_REGISTER_CLIENT "UMA_registerClientToGroup"
#define UMA_EXPORT_RELEASE_REF "UMA_releaseRef"
#define UMA_EXPORT_SET_PROXY_CREDENTIALS "UMA_setProxyCredentialsInUMALibSession"
#define UMA_EXPORT_FETCH_DEFAULT_USER "UMA_fetchDefaultUserInfoForClientId"
#define UMA_EXPORT_FETCH_ACCESS_TOKEN "UMA_fetchAccessToken2"
#define UMA_EXPORT_FETCH_IDP_RESPONSE "UMA_fetchIDPResponseForKey"
#define UMA_EXPORT_RELEASE_DATA "UMA_releaseData"

/* `reserved` is NULL. A new reference, or NULL on failure. */
UMALibRef UMA_createRefExWithXMLParams(void* reserved, const char* sessionXml);
/* `options` is 0. */
int32_t UMA_registerClientToGroup(UMALibRef ref, const char* clientId, int32_t options);
/* Closes the session and sets *ref to NULL. */
int32_t UMA_releaseRef(UMALibRef* ref);
/* `options` is 0. */
int32_t UMA_setProxyCredentialsInUMALibSession(UMALibRef ref, const char* proxyUser,
                                               const char* proxyPassword, int32_t options);
/* On success *userXml holds the default-user XML ("/UserData/UserID"); the
   text stays the library's until UMA_releaseData gives it back. */
int32_t UMA_fetchDefaultUserInfoForClientId(UMALibRef ref, const char* clientId,
                                            char** userXml);
/* The callback's text is the user's profile as JSON. */
int32_t UMA_fetchAccessToken2(UMALibRef ref, const char* requestXml,
                              UMALibCompletionCallback callback);
/* The callback's text is an XML document whose
   "/UMALibData/profileData/UserData/UMAProfile" holds the profile JSON. */
int32_t UMA_fetchIDPResponseForKey(UMALibRef ref, const char* requestXml,
                                   UMALibCompletionCallback callback);
/* `kind` is 0. Gives back a text the library handed out; sets *data to NULL. */
int32_t UMA_releaseData(UMALibRef ref, int32_t kind, char** data);

/* The exports' types, for the pointers the installer looks up. */
typedef UMALibRef (*UMA_createRefExWithXMLParams_fn)(void*, const char*);
typedef int32_t (*UMA_registerClientToGroup_fn)(UMALibRef, const char*, int32_t);
typedef int32_t (*UMA_releaseRef_fn)(UMALibRef*);
typedef int32_t (*UMA_setProxyCredentialsInUMALibSession_fn)(UMALibRef, const char*, const char*,
                                                             int32_t);
typedef int32_t (*UMA_fetchDefaultUserInfoForClientId_fn)(UMALibRef, const char*, char**);
typedef int32_t (*UMA_fetchAccessToken2_fn)(UMALibRef, const char*, UMALibCompletionCallback);
typedef int32_t (*UMA_fetchIDPResponseForKey_fn)(UMALibRef, const char*,
                                                 UMALibCompletionCallback);
typedef int32_t (*UMA_releaseData_fn)(UMALibRef, int32_t, char**);

#ifdef __cplusplus
}
#endif

#endif /* KIV_SERVICES_UMALIB_INTERFACE_H */
