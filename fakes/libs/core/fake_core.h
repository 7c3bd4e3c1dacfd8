// The fake Core library (Core.dylib): the container's side of the Core
// boundary (applets/sdk/core_interface.h), the Core commands, the
// provisioning applet and the analytics extension built in, and the apps
// panel loaded from AppsPanel_BL.dylib beside it (applet_entry.h): in the
// folder of the application XML's CorePath, else in the one Core was loaded
// from.
//
// Control file (setting fake.core.control; read at every initialize; every
// key may be left out):
// {
//   "initialize_result": 1,              // what initialize answers
//   "finalize_result": 1,                // what finalize answers
//   "high_dpi": false,                   // isHighDPI "1" in an applet's command line
//   "application_version": "5.0.0.0",    // the answer to GetCurrentApplicationVersion
//   "provisioning": {
//     "session": "ok" | "none" | "nonxml",      // qlx_openSession: a session, none, not XML
//     "session_key": "fake-session-1",
//     "license": "success" | "nosuccess" | "nonxml",  // qlx_setLicenseAgreementInformation
//     "close": "result" | "noresult" | "nonxml"       // qlx_closeSession
//   },
//   "load_applet": {"<appletID>": "reply text"},  // LoadApplet of that applet answers this
//                                                  // instead (the applet is not loaded)
//   "replies": {                         // answers that win over every built-in one; key
//     "<command>": "text",               // the command of a Core message, or
//     "<targetAppletID>/<command>":      // the target and command of an applet message
//        {"text": "...", "null": false, "free": true}
//                                        // null: processMessage returns a null pointer;
//                                        // free false: a static text with no free function
//   },
//   "delay_ms": {"<key>": 500},          // keyed as "replies": processMessage answers
//                                        // only after so long (what it sends on, an
//                                        // applet's reply included, happens first)
//   "apps_panel": {...} | "scenario.json"  // the apps panel's scenario, inline or a file
//                                          // (relative to the control file's folder);
//                                          // fakes/libs/apps_panel/scenario.h
// }
//
// Built-in answers, each a malloc() text with Core's free function:
//   LoadApplet    <result><instanceID>ID</instanceID></result>: the instanceID given,
//                 else a new GUID. AppsPanel_BL is loaded from the library; PRV_Native
//                 and Analytics_CoreExt are built in; any other applet, or a library
//                 that will not load, answers <result><error>...</error></result>.
//   UnloadApplet  "true" (an apps panel of that instance is stopped and closed first).
//   GetCurrentApplicationVersion  "application_version".
//   ProcessCommandLine, SetZPXVersion, SetPersonGuid  "true".
//   PRV_Native    qlx_openSession      <result><session>KEY</session></result>
//                                      | <result/> | "no xml from provisioning"
//                 qlx_setLicenseAgreementInformation
//                                      <result><success>1</success></result>
//                                      | <result><failure>1</failure></result> | not XML
//                 qlx_closeSession     <result>1</result> | <done/> | not XML
//   Analytics_CoreExt  zpxc.analytics.tlm.addGlobalParams  "true" (the parameters
//                 are in the journal line's "fields").
//   AppsPanel_BL  sent (first flag 0): the panel's own reply, on the caller's thread;
//                 posted (first flag 1): "" at once, delivered from Core's thread.
//   Anything else "".
// Messages from an applet for the container (any target but an applet Core
// knows) reach the container's message callback from Core's delivery thread;
// a sending applet waits for the container's reply. A callback may call
// processMessage again (on the delivery thread such deliveries run inline).
//
// Journal (setting fake.core.journal), one JSON object a line with "source":
// "core", "pid", "time_ms", and by "call":
//   "initialize"     {"xml", "callbacks": {"reserved", "message_callback",
//                     "log_function", "reserved2", "reserved3"} (true when non-zero),
//                     "result"}
//   "processMessage" {"message": the C form's fields, "fields": the data's leaf
//                     elements (fake_support::XmlLeaves), "thread": "delivery" |
//                     "caller", "reply": text | null, "reply_free": bool}
//   "reply_freed"    {"text"}: a reply of Core's came back to Core's free function
//   "from_applet"    {"message", "fields"}: an applet's message reached Core
//   "deliver"        {"to": "container" | "applet", "thread", "message", "fields",
//                     "reply": text | null, "free_fn": bool, "free_result": int}
//   "dropped"        {"message"}: queued when its applet or Core stopped
//   "applet_loaded"  {"applet", "instance", "path"}; "applet_unloaded" {"applet", "instance"}
//   "finalize"       {"reserved", "result"}
//   "error"          {"what"}: a control file that does not parse, an applet that
//                     will not load, a message for no loaded applet
// Settings and the control file are read afresh at initialize (and by the
// apps panel when it is loaded); a member of the wrong type reads as its default.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "applets/sdk/core_interface.h"

namespace fake_core {

int Initialize(const char* applicationXml, ContainerCallbacks* callbacks);
char* ProcessMessage(const CoreMessage* message, FreeFn* freeReply);
int Finalize(const char* reserved);

}  // namespace fake_core
