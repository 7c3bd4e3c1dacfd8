/*
 * Reads the GUID out of a posted event document and builds the acknowledgement for it.
 * AnswerEventPost takes the GUID from PostedEventGuid and applies the route's setting from
 * ParseEventTracking. An empty GUID stands for every kind of unusable body.
 */
#include "fakes/services/event_tracking.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cctype>
#include <stdexcept>

#include "fakes/support/fake_support.h"

namespace fake_services {

std::shared_ptr<EventTrackingRoute> ParseEventTracking(const nlohmann::json& j) {
  auto out = std::make_shared<EventTrackingRoute>();
  std::string ack = j.value("ack", std::string("guid"));
  if (ack == "other_case") {
    out->otherCase = true;
  } else if (ack != "guid") {
    throw std::invalid_argument("event_tracking.ack must be \"guid\" or \"other_case\"");
  }
  return out;
}

std::string PostedEventGuid(const std::string& body) {
  // No network, no DTD, no entity expansion: the body is the client's.
  xmlDocPtr doc = xmlReadMemory(body.data(), int(body.size()), "posted.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // Malformed XML gives no document, so a body cut off after its GUID still yields an empty
  // string.
  if (doc == nullptr) return "";
  std::string guid;
  if (xmlXPathContextPtr context = xmlXPathNewContext(doc)) {
    // The path is absolute, so the same event under another root finds nothing.
    xmlXPathObjectPtr found = xmlXPathEvalExpression(
        reinterpret_cast<const xmlChar*>("/eventList/HostedServicesEvent/eventGuid"), context);
    if (found && found->nodesetval && found->nodesetval->nodeNr > 0) {
      // The content is a copy to be freed here, while the node belongs to the document, which is
      // freed last.
      xmlChar* text = xmlNodeGetContent(found->nodesetval->nodeTab[0]);
      if (text) guid = reinterpret_cast<const char*>(text);
      xmlFree(text);
    }
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(context);
  }
  xmlFreeDoc(doc);
  return guid;
}

EventTrackingReply AnswerEventPost(const EventTrackingRoute& route, const std::string& body) {
  std::string guid = PostedEventGuid(body);
  if (guid.empty()) return {400, "no HostedServicesEvent with an eventGuid"};
  if (route.otherCase) {
    // Digits and hyphens pass through unchanged: "0a1b-c2" becomes "0A1B-C2".
    for (char& c : guid) {
      unsigned char u = static_cast<unsigned char>(c);
      c = std::islower(u) ? char(std::toupper(u)) : char(std::tolower(u));
    }
  }
  // The GUID is whatever text the client posted, so it is escaped before it goes into the
  // attribute.
  return {200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EventListAck><EventAck eventGuid=\"" +
                   fake_support::XmlEscape(guid) + "\"/></EventListAck>\n"};
}

}  // namespace fake_services
