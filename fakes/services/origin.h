// The web-service side: one cpp-httplib server per listener (plain HTTP, and
// HTTPS with each certificate fixture), answering every route from the
// scenario and logging every request.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "fakes/services/request_log.h"
#include "fakes/services/scenario.h"

namespace fake_services {

// cert and key empty: plain HTTP. `name` goes into every log entry.
std::unique_ptr<httplib::Server> MakeOriginServer(const std::string& name, const std::string& cert,
                                                  const std::string& key, ScenarioStore* scenario,
                                                  RequestLog* log);

}  // namespace fake_services
