// The fake identity library "UMALib.dylib" (exports: services/umalib_interface.h).
// Two builds: the whole library, and one without "UMA_fetchIDPResponseForKey".
//
// Control file, named by the setting "fake.umalib.control" and read afresh at
// every call; every member is optional:
// {
//   "create_ref": true,                 false: UMA_createRefExWithXMLParams gives NULL
//   "register_status": 0,               what UMA_registerClientToGroup returns
//   "proxy_status": 0,                  what UMA_setProxyCredentialsInUMALibSession returns
//   "user_present": true,               false: the default-user fetch returns
//                                       kUmaFakeNoDefaultUser and no text
//   "default_user_status": 0,           returned (with no text) when not 0
//   "user_id": "<kUmaFakeUserId>",      the default user, and "userId" of the profile
//   "default_user_xml": "...",          replaces "<UserData><UserID>id</UserID></UserData>"
//   "release_data_status": 0,           not 0: the text is not taken back
//   "release_ref_status": 0,            not 0: the reference stays open
//   "access_token_request_status": 0,   not 0: UMA_fetchAccessToken2 refuses, no callback
//   "idp_request_status": 0,            the same for UMA_fetchIDPResponseForKey
//   "callback": "thread",               "thread": from a thread of the library's own;
//                                       "caller": before the request returns, on the
//                                       caller's thread; "none": never
//   "callback_delay_ms": 0,             before a "thread" callback
//   "callback_status": 0,               the callback's status; its text is "" when not 0
//   "access_token": "<kUmaFakeAccessToken>",
//   "profile": {},                      more members of the profile JSON
//   "profile_text": "...",              replaces the profile JSON text
//   "idp_response": "..."               replaces the device-token reply XML
// }
// The profile JSON is {"userId": user_id, "access_token": access_token} with
// the members of "profile" over it; the device-token reply is
// "<UMALibData><profileData><UserData><UMAProfile>" + the profile JSON +
// "</UMAProfile></UserData></profileData></UMALibData>".
//
// Journal, named by "fake.umalib.journal": one JSON object a line, with "call"
// and "pid", "time_ms":
//   {"call": "load", "build": "full" | "without_idp"}
//   {"call": "UMA_createRefExWithXMLParams", "reserved_null", "xml", "xml_fields", "ref"}
//   {"call": "UMA_registerClientToGroup", "ref", "client_id", "options", "status"}
//   {"call": "UMA_setProxyCredentialsInUMALibSession", "ref", "user", "password",
//    "options", "status"}
//   {"call": "UMA_fetchDefaultUserInfoForClientId", "ref", "client_id", "status"}
//   {"call": "UMA_releaseData", "ref", "kind", "known_data", "status"}
//   {"call": "UMA_fetchAccessToken2" | "UMA_fetchIDPResponseForKey", "ref", "request",
//    "request_fields", "callback", "status"}
//   {"call": "callback", "export", "status", "on": "caller" | "own_thread"}
//   {"call": "callback_cancelled", "export"}        the library was unloaded first
//   {"call": "UMA_releaseRef", "ref", "status", "open_data"}
//   {"call": "unload", "open_refs", "open_data"}
// "ref" is the reference's number from 1, or null for one the library does
// not know (never made, or released); such calls return kUmaFakeUnknownRef.
// "xml_fields" and "request_fields" are the documents' children in order,
// {"root", "children": [[name, text], ...]}, or null when they do not parse.
// "open_data" counts default-user texts not yet given back. The proxy
// password and the request documents (client secret, device token) are
// journalled as given: tests check that they reached the library.
#pragma once

#include <cstdint>

namespace umalib_fake {

// Statuses of the fake's own.
constexpr int32_t kUmaFakeNoDefaultUser = 1;
constexpr int32_t kUmaFakeUnknownRef = 2;
constexpr int32_t kUmaFakeBadArgument = 3;
constexpr int32_t kUmaFakeUnknownData = 4;

constexpr const char* kUmaFakeUserId = "1A2B3C4D5E6F7A8B@kiv.fake";
constexpr const char* kUmaFakeAccessToken = "fake-access-token";

}  // namespace umalib_fake
