/* The event-tracking client: analytics events posted one by one to the
   event-tracking service, each as an eventList document holding one
   HostedServicesEvent, each answered by an EventListAck naming its GUID.

   Calling order:
     tlm_init(logger, environment, proxyUser, proxyPassword)
     tlm_registerClientApp(&client, name, version, prefix)
     per event:
       tlm_createEvent(&event, code, subCode, userGuid, reqActionCode, userTID, blob)
       tlm_addEventProperty(event, name, value)      any number of times
       tlm_sendEvent(client, event, TLM_SEND_ASYNC or TLM_SEND_SYNC)
     tlm_shutdown()                                  at the end of the process

   Handles are NUL-terminated GUID texts (lower case, no braces) that the
   client owns until tlm_shutdown; the caller never frees them. A client
   handle is found by its text, so a copy of it works too; an event handle is
   found by its address only, so only the very pointer tlm_createEvent gave
   finds the event. An event stays pending (it may take properties and be
   sent) until a send hands it over; a synchronous send that fails and an
   asynchronous send that is refused leave it pending.

   Asynchronous events go through one sender thread, in the order they were
   queued; tlm_shutdown returns only after that thread has posted every event
   queued before it. Any thread may call these functions; tlm_shutdown must
   not run while another call is under way.

   Platform settings read: "tlm.host.dev", "tlm.host.qa", "tlm.host.stage",
   "tlm.host.default" (host[:port] of each endpoint, used with "https://"),
   "tlm.post_timeout_s" (30, each attempt of a post); the connector's "proxy"
   and "tls_ca_file". */
#ifndef KIV_SERVICES_TLM_INTERFACE_H
#define KIV_SERVICES_TLM_INTERFACE_H

#ifdef __cplusplus
namespace tesk {
class Logger;
}
/* The logger lines go to; null logs nothing. Not owned. */
typedef tesk::Logger TLMLogger;
extern "C" {
#else
typedef struct TLMLogger TLMLogger;
#endif

/* Results of every tlm_ function. */
enum TLMResult {
  TLM_SUCCESS = 0,
  TLM_ERROR = -1,                   /* sender not running, or the post failed */
  TLM_INVALID_ARGUMENT = -3,        /* a required argument null, or an empty code */
  TLM_POST_TIMEOUT = -5,            /* the post timed out */
  TLM_XML_ERROR = -6,               /* a document could not be built */
  TLM_UNKNOWN_EVENT = -7,           /* no pending event has this handle */
  TLM_UNKNOWN_CLIENT = -8,          /* the client handle is unknown */
  TLM_PROXY_AUTH_REQUIRED = -9      /* the proxy wants credentials */
};

/* Modes of tlm_sendEvent; any value but TLM_SEND_ASYNC sends synchronously. */
enum TLMSendMode { TLM_SEND_SYNC = 1, TLM_SEND_ASYNC = 2 };

/* Environments of tlm_init: the endpoint and the service path. */
enum TLMEnvironment {
  TLM_ENV_DEV = 1,            /* development host, "/hsmessaging/rest" */
  TLM_ENV_QA = 2,             /* QA host, "/hsmessaging/rest" */
  TLM_ENV_QA2 = 3,            /* QA host, "/hsmessaging/rest?env=qa2" */
  TLM_ENV_STAGE = 4,          /* stage host, "/hsmessaging/rest"; 6 too */
  TLM_ENV_STAGE_PR_PROD = 5,  /* stage host, "/hsmessaging/rest?env=PR-Prod" */
  TLM_ENV_DEFAULT = 7         /* any other number: default host, "/hsmessaging/rest" */
};

/* Fixes the endpoint and the logger, stores the proxy credentials that are
   not null, and starts the sender. Calling it again overwrites them. 0. */
int tlm_init(TLMLogger* logger, int environment, const char* proxyUser, const char* proxyPassword);
int tlm_setProxyCredentials(const char* user, const char* password);
/* Registering the same application twice gives two handles. */
int tlm_registerClientApp(const char** clientHandle, const char* name, const char* version,
                          const char* prefix);
/* userGuid, reqActionCode, userTID and blob may be null. */
int tlm_createEvent(const char** eventHandle, const char* code, const char* subCode,
                    const char* userGuid, const char* reqActionCode, const char* userTID,
                    const char* blob);
/* Setting a name again replaces its value and moves it to the end. An empty
   value is allowed. */
int tlm_addEventProperty(const char* eventHandle, const char* name, const char* value);
/* A synchronous send posts in the caller's thread and returns the post's
   result; an asynchronous send returns once the event is queued. */
int tlm_sendEvent(const char* clientHandle, const char* eventHandle, int mode);
/* Posts what is queued, then frees the client, its handles and every event
   (pending ones unsent). Without a client it does nothing. 0. */
int tlm_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
