// The apps panel's answer to "GetProductInfo": 0 exactly when an appInfo of
// the configured version holds a launch path, which then comes back as a
// text of its own; otherwise 1 and the caller's pointer untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applets/apps_panel_interface.h"
#include "applets/product_install_fuzz_support.h"
#include "util/xml_parser.h"

namespace {

class Replying : public PXIMMessageManager {
 public:
  std::string SendMessage(VasaSDK::MessageObject&) override { return reply; }
  std::string reply;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  applets_fuzz::World::Get();
  Replying manager;
  manager.reply.assign(reinterpret_cast<const char*>(data), size);

  std::string expected;
  XMLParser xml;
  if (xml.initWithXMLString(manager.reply)) {
    int count = 0;
    KXNodeList list = xml.getNodeListForXQuery("/output/appInfoList/appInfo", &count);
    for (int i = 0; i < count; ++i) {
      auto fields = xml.getMapFromNode(xml.getNodeAtIndexFromNodeList(list, i));
      if (fields["version"] == "22.0") {
        expected = fields["appLaunchPath"];
        break;
      }
    }
  }
  char untouched[] = "untouched";
  char* path = untouched;
  const int result = manager.getAppsPanel().getProductInfo(&path);
  if (expected.empty()) {
    if (result != 1 || path != untouched) std::abort();
    return 0;
  }
  if (result != 0 || path == untouched || expected != path) std::abort();
  std::free(path);
  return 0;
}
