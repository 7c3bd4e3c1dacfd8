/* The boundary between the program and the maker's Core library (Core.dylib),
 * and between the Core library and the applets it loads.
 *
 * Core.dylib exports three functions with C linkage, looked up by name:
 *   int   initialize(const char* applicationXml, ContainerCallbacks* callbacks);
 *         1 is success, anything else a failure. The XML and the record live
 *         only for the call: the library copies what it keeps.
 *   char* processMessage(const CoreMessage* message, FreeFn* freeReply);
 *         A NUL-terminated reply. The library sets *freeReply to the function
 *         that frees it, or leaves it null when the text needs no freeing.
 *   int   finalize(const char* reserved);
 *         1 is success; the program passes "".
 * Messages the library (or an applet inside it) sends to the container
 * arrive through ContainerCallbacks.messageCallback, on the library's threads;
 * the container's reply follows the same FreeFn rule in the other direction.
 *
 * The records keep the field order of the maker's 32-bit layout with natural
 * types: on a 32-bit target CoreMessage is 52 bytes with the offsets noted,
 * ContainerCallbacks five 4-byte words.
 */
#ifndef KIV_APPLETS_SDK_CORE_INTERFACE_H
#define KIV_APPLETS_SDK_CORE_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of every form the program fills; forms below it carry no
 * auxData. A freshly made form holds 1. */
#define CORE_MESSAGE_VERSION_FRESH 1u
#define CORE_MESSAGE_VERSION_CURRENT 2u

typedef struct CoreMessage {
  uint32_t version;                /*  0 */
  const char* messageType;         /*  4 "Core" or "Applet" */
  const char* targetAppletID;      /*  8 */
  const char* targetAppletVersion; /* 12 */
  const char* targetInstanceID;    /* 16 */
  const char* senderAppletID;      /* 20 */
  const char* senderAppletVersion; /* 24 */
  const char* senderInstanceID;    /* 28 */
  const char* command;             /* 32 */
  const char* data;                /* 36 */
  uint8_t flag1;                   /* 40 1 for a posted message */
  uint8_t flag2;                   /* 41 */
  uint8_t flag3;                   /* 42 */
  const char* auxData;             /* 44 read only from version 2 on */
  uint8_t flag4;                   /* 48 */
} CoreMessage;

/* Frees one reply text; returns 1. */
typedef int (*FreeFn)(void* text);

/* A message for the container (or, inside Core, for an applet). */
typedef char* (*CoreMessageCallback)(const CoreMessage* message, FreeFn* freeReply);

/* The program's log function: level, component, module, an empty field, a
 * context tag, a printf format and its arguments. */
typedef int (*CoreLogFunction)(int level, const char* component, const char* module,
                               const char* reserved, const char* context, const char* format, ...);

typedef struct ContainerCallbacks {
  void* reserved;                      /* 0  zero */
  CoreMessageCallback messageCallback; /* 4 */
  CoreLogFunction logFunction;         /* 8 */
  void* reserved2;                     /* 12 zero */
  void* reserved3;                     /* 16 zero */
} ContainerCallbacks;

typedef int (*CoreInitializeFn)(const char* applicationXml, ContainerCallbacks* callbacks);
typedef char* (*CoreProcessMessageFn)(const CoreMessage* message, FreeFn* freeReply);
typedef int (*CoreFinalizeFn)(const char* reserved);

#define CORE_EXPORT_INITIALIZE "initialize"
#define CORE_EXPORT_PROCESS_MESSAGE "processMessage"
#define CORE_EXPORT_FINALIZE "finalize"

#define CORE_STATUS_SUCCESS 1

#ifdef __cplusplus
}
#endif

#endif /* KIV_APPLETS_SDK_CORE_INTERFACE_H */
