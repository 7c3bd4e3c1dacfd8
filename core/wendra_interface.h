/* The messaging library "WendraWrapper.dylib": the three exports and the
   message record as the relaunched temporary copy uses them to show its
   notification. The fake messaging library (fakes/libs/wendra) defines them
   from this same header.

   Calling order:
     initializeWendra(eventCallback, "KIVB", responseCallback)
     sendMessage(&request)            the request record, see below
       ... responseCallback(&answer) from a thread of the library, or never
     closeWendra()                    no callback runs once it has returned

   A missing export only skips its own call. The installer sends:
     messageNamespace  "wendra.SuiteMessage.zpxc.app.ShowNotificationRequest"
     payload           the request XML
     target            "KTVS"
     reserved          ""
     reservedFlag      0
   and takes an answer whose messageNamespace is
   "wendra.SuiteMessage.kiv.app.ShowNotificationResponse"; other records, and
   a NULL record, are ignored. The record and its texts belong to the caller
   for the duration of the call. */
#ifndef KIV_CORE_WENDRA_INTERFACE_H
#define KIV_CORE_WENDRA_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WENDRA_SUCCESS 0

/* One message; texts are NUL-terminated UTF-8. */
typedef struct WendraMessage {
  const char* messageNamespace;
  const char* payload;
  const char* target;
  const char* reserved;
  uint8_t reservedFlag;
} WendraMessage;

/* The first callback of initializeWendra: the record is nothing the
   installer uses; it answers 0. */
typedef int32_t (*WendraEventCallback)(const WendraMessage* message);
/* Messages for the client; `message` may be NULL. */
typedef void (*WendraResponseCallback)(const WendraMessage* message);

#define WENDRA_EXPORT_INITIALIZE "initializeWendra"
#define WENDRA_EXPORT_CLOSE "closeWendra"
#define WENDRA_EXPORT_SEND_MESSAGE "sendMessage"

int32_t initializeWendra(WendraEventCallback eventCallback, const char* clientName,
                         WendraResponseCallback responseCallback);
int32_t closeWendra(void);
int32_t sendMessage(const WendraMessage* message);

typedef int32_t (*initializeWendra_fn)(WendraEventCallback, const char*, WendraResponseCallback);
typedef int32_t (*closeWendra_fn)(void);
typedef int32_t (*sendMessage_fn)(const WendraMessage*);

#ifdef __cplusplus
}
#endif

#endif /* KIV_CORE_WENDRA_INTERFACE_H */
