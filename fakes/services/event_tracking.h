// The event-tracking service: a route with an "event_tracking" entry takes a
// posted eventList document and acknowledges the GUID of its
// HostedServicesEvent:
//
// "event_tracking": {
//   "ack": "guid"         <EventListAck><EventAck eventGuid="GUID"/></EventListAck>
//        | "other_case"   the same GUID with each letter's case swapped
// }
//
// A body that is no such document (not XML, another root, no eventGuid) is
// answered 400. The route's "delay_ms" still applies. A wrong or missing acknowledgement, a body that is not XML, a
// stall or a 500 are a route's plain answers; the request log holds every
// posted body.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace fake_services {

struct EventTrackingRoute {
  bool otherCase = false;
};

// Throws nlohmann's errors on wrong types, std::invalid_argument on an
// unknown "ack".
std::shared_ptr<EventTrackingRoute> ParseEventTracking(const nlohmann::json& j);

// The text of /eventList/HostedServicesEvent/eventGuid; empty when the body
// is no such document.
std::string PostedEventGuid(const std::string& body);

// The status and body of the answer to one posted body.
struct EventTrackingReply {
  int status;
  std::string body;
};
EventTrackingReply AnswerEventPost(const EventTrackingRoute& route, const std::string& body);

}  // namespace fake_services
