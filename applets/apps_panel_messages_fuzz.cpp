// The apps panel's messages for the container: the first byte picks the
// command, the rest is its data. Data that is not XML is refused with 1;
// every record handed on has a known type and texts that read, an error's
// parameters are a params document, another product's record names its
// context, and no extraction thread outlives the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applets/apps_panel_interface.h"
#include "applets/product_install_fuzz_support.h"
#include "applets/product_install_probe.h"
#include "util/xml_parser.h"

namespace {

int CheckRecord(ProductProgressInfo* r) {
  if (!r || r->type < 1 || r->type > 5) std::abort();
  for (const char* text : {r->subErrorCode, r->moreInfoLink, r->errorParamXML, r->context})
    if (text) (void)std::strlen(text);
  if (r->type == 3 && r->progress != 100.0f) std::abort();
  if (r->type == 5 && (!r->context || !*r->context)) std::abort();
  if (r->type == 4 && r->errorParamXML && *r->errorParamXML) {
    XMLParser params;
    if (!params.initWithXMLString(r->errorParamXML) || !params.nodeExistsXQuery("/params")) std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kCommands[] = {"ShowPopup", "UpdateUI", "UpdateHeaderBar", "ShowSpinner",
                                          "ChangeFilter", "Other"};
  if (size == 0) return 0;
  applets_fuzz::World::Get();
  PXIMMessageManager manager;
  manager.setProgressFunction(CheckRecord);
  const std::string command = kCommands[data[0] % 6];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  XMLParser xml;
  const bool isXml = xml.initWithXMLString(text);
  AppsPanelInterface& panel = manager.getAppsPanel();
  const int result = panel.handleAppsPanelMessage(command, text);
  if (result != (isXml ? 0 : 1)) std::abort();
  // The same message again: another product's cancel is not sent twice.
  panel.handleAppsPanelMessage(command, text);
  AppsPanelInterfaceProbe probe(panel);
  probe.stopExtraction();
  if (probe.liveExtractionThreads() != 0) std::abort();
  return 0;
}
