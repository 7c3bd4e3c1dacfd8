// Texts that come from the container and the Core library: the command-line
// XML of Init and the reply to LoadApplet. Init always registers and takes
// isHighDPI only from "1"; loadApplet either takes an instance id or leaves
// the given one as it was.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "applets/sdk/applet_messaging.h"
#include "util/xml_parser.h"

namespace {

class Replying : public VasaSDK::AppletMessageManager {
 public:
  std::string SendMessage(VasaSDK::MessageObject&) override { return reply; }
  std::string reply;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  Replying m;
  if (!m.Init(text.c_str(), nullptr)) std::abort();
  XMLParser xml;
  std::string highDpi;
  const bool one = xml.initWithXMLString(text.c_str()) &&
                   xml.stringValueForXQuery("//CommandLineArguments/isHighDPI", highDpi) && highDpi == "1";
  if (m.getIsHighDPI() != one) std::abort();
  if (VasaSDK::findAppletMessageManager(m.getAppletInstanceID().c_str()) != &m) std::abort();
  m.Unregister();

  Replying core;
  core.reply = text;
  VasaSDK::registerAppletMessageManager("", &core);
  std::string instance = "unchanged";
  if (!VasaSDK::loadApplet("AppsPanel_BL", "1.0", instance) && instance != "unchanged") std::abort();
  if (VasaSDK::unloadApplet("AppsPanel_BL", "1.0", instance) != (text == "true")) std::abort();
  core.Unregister();
  return 0;
}
