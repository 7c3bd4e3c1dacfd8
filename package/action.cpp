/*
 * Turns an action element into an object that can run on its asset. The factory accepts only the
 * name "extract", then has the new object parse the same XML again for its sequence number and
 * data. Running the action calls back into the asset's own extract(), so no path or archive format
 * is known here. A null from the factory makes AssetBase::initFromXml refuse the whole asset.
 */
#include "package/action.h"

#include "package/asset.h"
#include "package/pdm_logger.h"
#include "package/pdm_records.h"
#include "util/xml_parser.h"

bool ActionBase::initFromXml(const std::string& xml) {
  XMLParser parser;
  if (!parser.initWithXMLString(xml)) {
    PdmWarn("Action", "Could not initialize the action xml");
    return false;
  }
  std::string text;
  if (!parser.stringValueForXQuery("//action/sequence_no", text)) {
    PdmWarn("Action", "Sequence number could not be determined for action");
    return false;
  }
  uint64_t number = pdm_internal::LeadingDecimal(text);
  // Tested at 64 bits before narrowing: 4294967296 would turn into 0 in the cast below.
  if (number == 0 || number > UINT32_MAX) {
    PdmWarn("Action", "Invalid sequence number specified for action");
    return false;
  }
  sequenceNo = static_cast<uint32_t>(number);
  int count = 0;
  KXNodeList list = parser.getNodeListForXQuery("//action/action_data/data", &count);
  for (int i = 0; i < count; ++i) {
    auto fields = parser.getMapFromNode(parser.getNodeAtIndexFromNodeList(list, i));
    auto key = fields.find("key");
    if (key == fields.end()) continue;
    auto value = fields.find("value");
    // A key without a value is kept with an empty one, and repeated keys all stay, since this is a
    // multimap.
    actionData.emplace(key->second, value == fields.end() ? "" : value->second);
  }
  return true;
}

int ExtractAction::execute(AssetBase* asset) {
  auto* compressed = dynamic_cast<CompressedAssetBase*>(asset);
  // Reached for a null asset as well as for one that has nothing to extract, such as BINARY.
  if (!compressed) return kActionFailed;
  int status = compressed->extract();
  if (status == kActionFailed || status == kActionWorking) return status;
  return kActionDone;
}

std::unique_ptr<ActionBase> ActionFactory::createAction(const std::string& xml) {
  XMLParser parser;
  std::string name, type;
  if (!parser.initWithXMLString(xml) || !parser.stringValueForXQuery("//action/name", name)) return nullptr;
  parser.stringValueForXQuery("//action/type", type);  // read, and not used
  if (name != "extract") {
    PdmError("", "The action name %s does not correspond to any action type", name.c_str());
    return nullptr;
  }
  auto action = std::make_unique<ExtractAction>();
  if (!action->initFromXml(xml)) {
    PdmWarn("", "The action initialization failed");
    return nullptr;
  }
  return action;
}
