// The scripted behaviour of the fake apps panel (AppsPanel_BL.dylib): timed
// messages to the container and the reactions that start them, read from
// the "apps_panel" entry of the fake Core's control file (fake_core.h), an
// object or the name of a file holding one. Shipped scenarios: scenarios/.
//
// {
//   "context": "PHSP_22.0",        // the object context of this product's messages;
//                                  // default: the SAPCode of the product-information
//                                  // file named by ProcessCommandLine's inputXmlPath
//   "product_info": [{"version": "22.0", "appLaunchPath": "/Applications/P.app"}],
//                                  // the GetProductInfo answer, one appInfo each:
//                                  // <output><appInfoList><appInfo><version>...
//   "product_info_reply": "text",  // or this text as the answer, as it stands
//   "reactions": [
//     {"on": "load" | "<command received>",   // "load": when Core loads the panel
//      "where": {"componentMode": "retry"},   // leaf elements the data must hold
//      "skip": 0,                             // matching messages to let pass first
//      "times": 1,                            // how often it fires; 0 for always
//      "steps": [{"after_ms": 100, "send": "<kind>", ...}, ...]}
//   ]
// }
//
// A reaction's steps run one after another on the panel's own thread,
// "after_ms" counted from the step before; reactions that fire while others
// run wait their turn. Every step is sent to the container ("target",
// default "ProcessExe") and waits for its reply. Kinds and what they send
// (UpdateUI data is <xmldata><propertyChange><propertyID>P</propertyID>
// <data>...</data></propertyChange></xmldata>; "object" is
// data/productsInfo/objects/object with "context" (step "context" or the
// scenario's) and the fields named):
//   "header"        UpdateHeaderBar
//   "spinner"       ShowSpinner
//   "filter"        ChangeFilter
//   "progress"      UpdateUI productsAppListChanged, object mode "progress",
//                   progressText "text" (default "Downloading"), progress "value"
//   "extracting"    the same with progressText "Extracting" (progress "value" if given)
//   "waiting"       the same with progressText "Waiting"
//   "complete"      object mode "mode" (default "installationComplete"), progress 100
//   "error"         object mode "error" with errType "type", errCode "code",
//                   isRecoverable "recoverable", errDescParameters/parameter per
//                   "params" entry, errorLink "link" (each only when given);
//                   "global": true sends UpdateUI productsAppErrorGlobal with them
//                   under data/object (errorLink stays under the product object)
//   "popup"         ShowPopup <xmldata><data><popupContext/><style/><bodyText/></data>
//                   from "popup_context", "style" (left out when not given), "body"
//   "other_product" object of another product: "context" (required),
//                   isCanceledEnabled "cancel_enabled" (default "true"), mode "progress"
//   "refresh_all"   productsAppListChanged with data/productsInfo/actionDetails/RefreshAll
//   "request"       a request to the container: "command" (GetUserProfileXml,
//                   getDataforService, getUMAClientID, GetActionsForId, ...) with
//                   "data", or built from "service" (<Service><name>S</name></Service>)
//                   or "action_list" and "phase" (<data><actionListID/><phase/></data>)
//   "raw"           "command" and "data" as they stand (data may be anything)
// Numbers may be given as JSON numbers or texts; texts are sent as they stand.
//
// Journal lines ("source": "apps_panel", in fake_core.h's journal), by "call":
//   "init"      {"appletID", "appletVersion", "appletInstanceID", "appletDIR",
//                "isHighDPI"}, as the SDK read them from Core's command line
//   "received"  {"command", "data", "fields", "flags",
//                "sender": {"id", "version", "instance"}, "handled", "reply"}
//                for every message the panel gets, in order; "fields" are the
//                data's leaf elements (fake_support::XmlLeaves)
//   "product_info_file" {"path", "fields"} read for ProcessCommandLine
//   "fired"     {"on", "reaction"} (index in "reactions")
//   "sent"      {"command", "data", "reply"} for every step sent
//   "error"     {"what"}: the scenario could not be read (the panel then plays nothing)
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fake_apps_panel {

struct Step {
  int afterMs = 0;
  nlohmann::json written;  // as the scenario writes it; checked by ParseScenario, sent by BuildStep
};

struct Reaction {
  std::string on;
  std::map<std::string, std::string> where;
  int skip = 0;
  int times = 1;  // 0: always
  std::vector<Step> steps;
};

struct AppInfo {
  std::vector<std::pair<std::string, std::string>> fields;  // element name -> text
};

struct Scenario {
  std::string context;
  std::vector<AppInfo> productInfo;
  bool hasProductInfoReply = false;
  std::string productInfoReply;
  std::vector<Reaction> reactions;
};

// False with a reason for anything malformed, steps included.
bool ParseScenario(const nlohmann::json& json, Scenario* out, std::string* error);

struct Message {
  std::string target = "ProcessExe";
  std::string command;
  std::string data;
};

// The message of one step, with `context` as the object context unless the
// step names its own. False with a reason for an unknown kind or a field of
// the wrong type.
bool BuildStep(const nlohmann::json& step, const std::string& context, Message* out,
               std::string* error);

// The GetProductInfo answer.
std::string ProductInfoReply(const Scenario& scenario);

}  // namespace fake_apps_panel
