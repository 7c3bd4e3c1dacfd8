/*
 * Turns scenario JSON into a checked Scenario, and single steps into messages whose data is mostly
 * XML text. ParseScenario fills the Scenario from the top down, and its reactions go through
 * ParseReaction, which builds every step once with BuildStep just to prove that it can be built.
 * Only the step's JSON is kept, so a message is built again from it when the real object context
 * is known. Errors travel one way: the function that finds a problem writes the reason to the
 * error string and returns false, and each caller passes the false on without touching the reason.
 */
#include "fakes/libs/apps_panel/scenario.h"

#include "util/xml_parser.h"

namespace fake_apps_panel {

namespace {

using json = nlohmann::json;

// A document built element by element, sent as its pretty-printed text.
class Doc {
 public:
  // The root name is pasted into a self-closing tag, so "data" starts the document as <data/>.
  // root_ must be fetched here because later elements are added beneath it.
  explicit Doc(const std::string& root) {
    xml_.initWithXMLString("<" + root + "/>");
    xml_.getRootNode(root_);
  }
  XMLNodeHandle root() const { return root_; }
  // Returns the handle of the new element so that calls can nest. A handle belongs to the Doc that
  // returned it and should only be used with that one.
  XMLNodeHandle Add(XMLNodeHandle parent, const std::string& name, const std::string& text = "") {
    XMLNodeHandle node = nullptr;
    xml_.addChildToNode(name, text, parent, node);
    return node;
  }
  std::string Text() {
    std::string out;
    xml_.getXMLString(out);
    return out;
  }

 private:
  XMLParser xml_;
  XMLNodeHandle root_ = nullptr;
};

// A text field that may be given as a text or a number; false (with a
// reason) only for a field of another type.
bool Field(const json& step, const char* key, std::string* out, bool* present, std::string* error) {
  *present = false;
  // An absent key and an explicit null are treated alike: success with *present false and *out
  // untouched, so a default already in *out survives.
  if (!step.contains(key) || step[key].is_null()) return true;
  const json& v = step[key];
  // Everything becomes text, since the value ends up as XML text or as a plain message string: 42
  // gives "42", 1.5 gives "1.5" and true gives "true". Arrays and objects are refused.
  if (v.is_string()) {
    *out = v.get<std::string>();
  } else if (v.is_number_integer()) {
    *out = std::to_string(v.get<long long>());
  } else if (v.is_number()) {
    *out = v.dump();
  } else if (v.is_boolean()) {
    *out = v.get<bool>() ? "true" : "false";
  } else {
    *error = std::string("\"") + key + "\" is not a text or number";
    return false;
  }
  *present = true;
  return true;
}

// The UpdateUI document: <xmldata><propertyChange><propertyID/><data/>.
struct UpdateUI {
  // Leaves data pointing at the empty <data> element, where the payload of each kind is then
  // attached.
  explicit UpdateUI(const std::string& propertyID) : doc("xmldata") {
    XMLNodeHandle change = doc.Add(doc.root(), "propertyChange");
    doc.Add(change, "propertyID", propertyID);
    data = doc.Add(change, "data");
  }
  // Each call adds a fresh productsInfo/objects/object chain under data and returns the innermost
  // element with its context already set, so callers only append their own fields.
  XMLNodeHandle Object(const std::string& context) {
    XMLNodeHandle info = doc.Add(data, "productsInfo");
    XMLNodeHandle objects = doc.Add(info, "objects");
    XMLNodeHandle object = doc.Add(objects, "object");
    doc.Add(object, "context", context);
    return object;
  }
  Doc doc;
  XMLNodeHandle data = nullptr;
};

// Builds the message for one step and is meant to live for a single BuildStep call: it holds the
// step by reference and the error by pointer, so both must outlive it. The context is its own copy
// because a step may replace it.
class Builder {
 public:
  Builder(const json& step, std::string context, std::string* error)
      : step_(step), context_(std::move(context)), error_(error) {}

  // Reads what is common to all kinds first, then hands over to the method for the kind. On
  // failure *out may already be partly filled, for example with the target, so it is usable only
  // when this returns true.
  bool Build(Message* out) {
    if (!step_.is_object()) return Fail("a step is not an object");
    if (!step_.contains("send") || !step_["send"].is_string()) return Fail("a step has no \"send\"");
    const std::string kind = step_["send"].get<std::string>();
    std::string text;
    bool has = false;
    if (!Get("target", &text, &has)) return false;
    if (has) out->target = text;
    if (!Get("context", &text, &has)) return false;
    // Must come before the dispatch, because the methods below put context_ into their documents.
    if (has) context_ = text;

    if (kind == "header") return Simple(out, "UpdateHeaderBar", "headerBar");
    if (kind == "spinner") return Simple(out, "ShowSpinner", "spinner");
    if (kind == "filter") return Simple(out, "ChangeFilter", "filter");
    if (kind == "progress") return Progress(out, "Downloading", true);
    if (kind == "extracting") return Progress(out, "Extracting", false);
    if (kind == "waiting") return Progress(out, "Waiting", false);
    if (kind == "complete") return Complete(out);
    if (kind == "error") return Error(out);
    if (kind == "popup") return Popup(out);
    if (kind == "other_product") return OtherProduct(out);
    if (kind == "refresh_all") return RefreshAll(out);
    if (kind == "request") return Request(out);
    if (kind == "raw") return Raw(out);
    return Fail("unknown step kind \"" + kind + "\"");
  }

 private:
  bool Fail(const std::string& why) {
    *error_ = why;
    return false;
  }
  bool Get(const char* key, std::string* out, bool* present) {
    return Field(step_, key, out, present, error_);
  }
  // Adds an element when the step gives the field; false on a wrong type.
  bool Optional(Doc& doc, XMLNodeHandle parent, const char* key, const char* element) {
    std::string value;
    bool has = false;
    if (!Get(key, &value, &has)) return false;
    if (has) doc.Add(parent, element, value);
    return true;
  }

  bool Simple(Message* out, const char* command, const char* element) {
    Doc doc("xmldata");
    doc.Add(doc.root(), element, "");
    out->command = command;
    out->data = doc.Text();
    return true;
  }

  // With textFromStep the step may set the text and must give a value. Without it "text" is not
  // read and the value is optional. {"send": "progress", "value": 42} gives progressText
  // "Downloading" and progress "42", while {"send": "waiting"} gives "Waiting" and no progress
  // element.
  bool Progress(Message* out, const char* defaultText, bool textFromStep) {
    std::string text = defaultText, value;
    bool has = false;
    if (textFromStep) {
      if (!Get("text", &text, &has)) return false;
      if (!has) text = defaultText;
    }
    bool hasValue = false;
    if (!Get("value", &value, &hasValue)) return false;
    // Tests presence rather than content, so a value of 0 is accepted.
    if (textFromStep && !hasValue) return Fail("a progress step has no \"value\"");
    UpdateUI ui("productsAppListChanged");
    XMLNodeHandle object = ui.Object(context_);
    ui.doc.Add(object, "mode", "progress");
    ui.doc.Add(object, "progressText", text);
    if (hasValue) ui.doc.Add(object, "progress", value);
    ui.doc.Add(object, "isCanceledEnabled", "true");
    out->command = "UpdateUI";
    out->data = ui.doc.Text();
    return true;
  }

  bool Complete(Message* out) {
    std::string mode = "installationComplete";
    bool has = false;
    if (!Get("mode", &mode, &has)) return false;
    if (!has) mode = "installationComplete";
    UpdateUI ui("productsAppListChanged");
    XMLNodeHandle object = ui.Object(context_);
    ui.doc.Add(object, "mode", mode);
    ui.doc.Add(object, "progress", "100");
    out->command = "UpdateUI";
    out->data = ui.doc.Text();
    return true;
  }

  bool ErrorFields(Doc& doc, XMLNodeHandle object) {
    if (!Optional(doc, object, "type", "errType") || !Optional(doc, object, "code", "errCode") ||
        !Optional(doc, object, "recoverable", "isRecoverable"))
      return false;
    // Unlike the fields read through Get, a null "params" is an error and not an absence. An empty
    // array still adds an empty errDescParameters element.
    if (step_.contains("params")) {
      if (!step_["params"].is_array()) return Fail("\"params\" is not an array");
      XMLNodeHandle params = doc.Add(object, "errDescParameters");
      for (const json& p : step_["params"]) {
        if (!p.is_string()) return Fail("an error parameter is not a text");
        doc.Add(params, "parameter", p.get<std::string>());
      }
    }
    return true;
  }

  bool Error(Message* out) {
    bool global = false;
    if (step_.contains("global")) {
      if (!step_["global"].is_boolean()) return Fail("\"global\" is not a boolean");
      global = step_["global"].get<bool>();
    }
    UpdateUI ui(global ? "productsAppErrorGlobal" : "productsAppListChanged");
    // The global form puts its object directly under data, so the link needs a separate product
    // object, which is created only if the step has a "link". The other form carries all the
    // fields in one product object.
    if (global) {
      XMLNodeHandle object = ui.doc.Add(ui.data, "object");
      if (!ErrorFields(ui.doc, object)) return false;
      if (step_.contains("link")) {
        XMLNodeHandle product = ui.Object(context_);
        if (!Optional(ui.doc, product, "link", "errorLink")) return false;
      }
    } else {
      XMLNodeHandle object = ui.Object(context_);
      ui.doc.Add(object, "mode", "error");
      if (!ErrorFields(ui.doc, object) || !Optional(ui.doc, object, "link", "errorLink")) return false;
    }
    out->command = "UpdateUI";
    out->data = ui.doc.Text();
    return true;
  }

  bool Popup(Message* out) {
    Doc doc("xmldata");
    XMLNodeHandle data = doc.Add(doc.root(), "data");
    if (!Optional(doc, data, "popup_context", "popupContext") || !Optional(doc, data, "style", "style") ||
        !Optional(doc, data, "body", "bodyText"))
      return false;
    out->command = "ShowPopup";
    out->data = doc.Text();
    return true;
  }

  bool OtherProduct(Message* out) {
    // Looks at the step itself and not at context_, which may hold the scenario's default, because
    // this message has to name a product of its own.
    if (!step_.contains("context")) return Fail("an other_product step has no \"context\"");
    std::string enabled = "true";
    bool has = false;
    if (!Get("cancel_enabled", &enabled, &has)) return false;
    if (!has) enabled = "true";
    UpdateUI ui("productsAppListChanged");
    XMLNodeHandle object = ui.Object(context_);
    ui.doc.Add(object, "mode", "progress");
    ui.doc.Add(object, "isCanceledEnabled", enabled);
    out->command = "UpdateUI";
    out->data = ui.doc.Text();
    return true;
  }

  // Builds the chain by hand instead of calling Object, which returns only the innermost element:
  // actionDetails has to sit beside objects, so the handle of productsInfo is needed.
  bool RefreshAll(Message* out) {
    UpdateUI ui("productsAppListChanged");
    XMLNodeHandle info = ui.doc.Add(ui.data, "productsInfo");
    XMLNodeHandle objects = ui.doc.Add(info, "objects");
    XMLNodeHandle object = ui.doc.Add(objects, "object");
    ui.doc.Add(object, "context", context_);
    ui.doc.Add(object, "mode", "installationComplete");
    XMLNodeHandle details = ui.doc.Add(info, "actionDetails");
    ui.doc.Add(details, "RefreshAll");
    out->command = "UpdateUI";
    out->data = ui.doc.Text();
    return true;
  }

  bool Request(Message* out) {
    bool has = false;
    if (!Get("command", &out->command, &has)) return false;
    if (!has || out->command.empty()) return Fail("a request step has no \"command\"");
    std::string service, list, phase;
    bool hasService = false, hasList = false, hasPhase = false, hasData = false;
    // All four fields are read before one is chosen, so a wrongly typed "service" fails the step
    // even when "data" would take precedence.
    if (!Get("data", &out->data, &hasData) || !Get("service", &service, &hasService) ||
        !Get("action_list", &list, &hasList) || !Get("phase", &phase, &hasPhase))
      return false;
    // Precedence is "data", then "service", then the action list and phase. With none of them the
    // request goes out with the data it had on entry, empty for a new Message.
    if (hasData) return true;
    if (hasService) {
      Doc doc("Service");
      doc.Add(doc.root(), "name", service);
      out->data = doc.Text();
    } else if (hasList || hasPhase) {
      Doc doc("data");
      doc.Add(doc.root(), "actionListID", list);
      doc.Add(doc.root(), "phase", phase);
      out->data = doc.Text();
    }
    return true;
  }

  bool Raw(Message* out) {
    bool hasCommand = false, hasData = false;
    if (!Get("command", &out->command, &hasCommand) || !Get("data", &out->data, &hasData)) return false;
    // Only a missing command is refused. An empty one passes here, whereas Request rejects it.
    if (!hasCommand) return Fail("a raw step has no \"command\"");
    return true;
  }

  const json& step_;
  std::string context_;
  std::string* error_;
};

// An absent key yields the fallback. A null, a fraction, a text or a negative number is an error,
// so counts and delays have to be written as JSON integers.
bool IntField(const json& object, const char* key, int fallback, int* out, std::string* error) {
  *out = fallback;
  if (!object.contains(key)) return true;
  if (!object[key].is_number_integer() || object[key].get<long long>() < 0) {
    *error = std::string("\"") + key + "\" is not a count";
    return false;
  }
  *out = object[key].get<int>();
  return true;
}

bool ParseReaction(const json& r, Reaction* out, std::string* error) {
  // The comma expression stores the reason and then yields false, which keeps each check to one
  // statement. The same form is used throughout the parsing below.
  if (!r.is_object()) return (*error = "a reaction is not an object", false);
  if (!r.contains("on") || !r["on"].is_string()) return (*error = "a reaction has no \"on\"", false);
  out->on = r["on"].get<std::string>();
  if (r.contains("where")) {
    if (!r["where"].is_object()) return (*error = "\"where\" is not an object", false);
    for (auto& [key, value] : r["where"].items()) {
      if (!value.is_string()) return (*error = "\"where\" values are texts", false);
      out->where[key] = value.get<std::string>();
    }
  }
  if (!IntField(r, "skip", 0, &out->skip, error) || !IntField(r, "times", 1, &out->times, error))
    return false;
  if (!r.contains("steps") || !r["steps"].is_array())
    return (*error = "a reaction has no \"steps\"", false);
  for (const json& s : r["steps"]) {
    Step step;
    if (!s.is_object()) return (*error = "a step is not an object", false);
    if (!IntField(s, "after_ms", 0, &step.afterMs, error)) return false;
    step.written = s;
    Message probe;
    // A trial build whose message is thrown away, so a bad step is reported while parsing and not
    // when it is played. The empty context does no harm, as its value is only copied into the
    // document and never decides success.
    if (!BuildStep(s, "", &probe, error)) return false;
    out->steps.push_back(std::move(step));
  }
  return true;
}

}  // namespace

bool BuildStep(const json& step, const std::string& context, Message* out, std::string* error) {
  return Builder(step, context, error).Build(out);
}

// Starts from a fresh Scenario, so nothing from an earlier parse remains. After a failure *out
// holds whatever was read before the error and should not be used.
bool ParseScenario(const json& j, Scenario* out, std::string* error) {
  *out = Scenario{};
  if (!j.is_object()) return (*error = "the scenario is not an object", false);
  if (j.contains("context")) {
    if (!j["context"].is_string()) return (*error = "\"context\" is not a text", false);
    out->context = j["context"].get<std::string>();
  }
  if (j.contains("product_info")) {
    if (!j["product_info"].is_array()) return (*error = "\"product_info\" is not an array", false);
    for (const json& a : j["product_info"]) {
      if (!a.is_object()) return (*error = "a product_info entry is not an object", false);
      AppInfo info;
      // nlohmann::json keeps object keys sorted, so the fields come out in alphabetical order and
      // not as written: appLaunchPath precedes version.
      for (auto& [key, value] : a.items()) {
        if (!value.is_string()) return (*error = "product_info values are texts", false);
        info.fields.emplace_back(key, value.get<std::string>());
      }
      out->productInfo.push_back(std::move(info));
    }
  }
  if (j.contains("product_info_reply")) {
    if (!j["product_info_reply"].is_string())
      return (*error = "\"product_info_reply\" is not a text", false);
    // A separate flag is needed because an empty text is a valid reply and must still replace the
    // generated document.
    out->hasProductInfoReply = true;
    out->productInfoReply = j["product_info_reply"].get<std::string>();
  }
  if (j.contains("reactions")) {
    if (!j["reactions"].is_array()) return (*error = "\"reactions\" is not an array", false);
    for (const json& r : j["reactions"]) {
      Reaction reaction;
      if (!ParseReaction(r, &reaction, error)) return false;
      out->reactions.push_back(std::move(reaction));
    }
  }
  return true;
}

// A ready-made reply wins over "product_info" and is returned unchanged. Otherwise each entry
// becomes one appInfo, and with no entries the answer still has an empty appInfoList inside
// output.
std::string ProductInfoReply(const Scenario& scenario) {
  if (scenario.hasProductInfoReply) return scenario.productInfoReply;
  Doc doc("output");
  XMLNodeHandle list = doc.Add(doc.root(), "appInfoList");
  for (const AppInfo& info : scenario.productInfo) {
    XMLNodeHandle app = doc.Add(list, "appInfo");
    for (const auto& [name, text] : info.fields) doc.Add(app, name, text);
  }
  return doc.Text();
}

}  // namespace fake_apps_panel
