// The fake messaging library "WendraWrapper.dylib" (exports: core/wendra_interface.h).
//
// Control file, named by the setting "fake.wendra.control" and read afresh at
// every call; every member is optional:
// {
//   "init_status": 0,        what initializeWendra returns
//   "send_status": 0,        what sendMessage returns; not 0: nothing is answered
//   "answers": [             what each accepted sendMessage brings, in order, from a
//                            thread of the library's own; [] answers nothing
//     {"delay_ms": 0,        after the one before
//      "namespace": "wendra.SuiteMessage.kiv.app.ShowNotificationResponse",
//      "payload": "<response><requestid>ID</requestid></response>",
//      "target": "KIVB"},    ID: the request's requestid
//     null                   a NULL record
//   ]
// }
// Without "answers" the request gets the one default answer at once.
//
// Journal, named by "fake.wendra.journal": one JSON object a line, with "call"
// and "pid", "time_ms":
//   {"call": "load"}
//   {"call": "initializeWendra", "client", "event_callback", "response_callback",
//    "event_result", "status"}    the event callback is called once, with a record
//                                 of namespace kWendraFakeInitializedNamespace;
//                                 "event_result" is what it answered (null: no callback)
//   {"call": "sendMessage", "record": null | {"namespace", "payload", "target",
//    "reserved", "reserved_flag"}, "payload_fields", "status"}
//   {"call": "answer", "record": null | {"namespace", "payload", "target"}}
//                                 just before the response callback runs
//   {"call": "closeWendra", "cancelled", "status"}   answers not delivered
//   {"call": "unload", "cancelled"}
// "payload_fields" is the payload's root and children,
// {"root", "children": [[name, text], ...]}, or null when it does not parse.
// sendMessage before initializeWendra, or with a NULL record, returns
// kWendraFakeNotReady or kWendraFakeBadArgument and answers nothing.
#pragma once

#include <cstdint>

namespace wendra_fake {

constexpr int32_t kWendraFakeNotReady = 1;
constexpr int32_t kWendraFakeBadArgument = 2;

constexpr const char* kWendraFakeInitializedNamespace = "wendra.Status.initialized";
constexpr const char* kWendraFakeResponseNamespace =
    "wendra.SuiteMessage.kiv.app.ShowNotificationResponse";

}  // namespace wendra_fake
