// The identity profile's JSON turned into the "GetUserProfileXml" answer:
// no answer, or a profileData document whose thirteen elements come in
// their order with a non-empty access token, and OrgIDs only after them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "applets/product_install_fuzz_support.h"
#include "util/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  applets_fuzz::World& world = applets_fuzz::World::Get();
  world.profile().setUserProfile(std::string(reinterpret_cast<const char*>(data), size), false);
  const std::string reply = applets_fuzz::Ask(world.manager(), "GetUserProfileXml", "", "AnyApplet");
  if (reply.empty()) return 0;

  XMLParser xml;
  if (!xml.initWithXMLString(reply)) std::abort();
  static const char* const kOrder[] = {"Name",        "Email",       "UserID",       "UserGuid",  "FirstName",
                                       "LastName",    "DisplayName", "CountryCode",  "MrktPermEmail",
                                       "MrktPerm",    "AccessToken", "RefreshToken", "AccountType"};
  for (int i = 0; i < 13; ++i) {
    if (!xml.nodeExistsXQuery("/profileData/*[" + std::to_string(i + 1) + "][self::" + kOrder[i] + "]")) std::abort();
  }
  std::string token, userId, guid;
  xml.stringValueForXQuery("/profileData/AccessToken", token);
  xml.stringValueForXQuery("/profileData/UserID", userId);
  xml.stringValueForXQuery("/profileData/UserGuid", guid);
  if (token.empty()) std::abort();
  if (guid.size() > userId.size() || userId.compare(0, guid.size(), guid) != 0) std::abort();
  if (xml.nodeExistsXQuery("/profileData/*[15]")) std::abort();
  if (xml.nodeExistsXQuery("/profileData/*[14]") && !xml.nodeExistsXQuery("/profileData/*[14][self::OrgIDs]/OrgID"))
    std::abort();
  return 0;
}
