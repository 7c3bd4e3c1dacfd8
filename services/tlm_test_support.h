// For tests of the analytics wrapper: a private platform with the fake
// event service over HTTPS, a context whose log is recorded, and the posted
// events read back from the service's request log.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context_test_support.h"
#include "services/tlm_wrapper.h"
#include "services/uma_user_profile.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"
#include "util/xml_parser.h"

namespace tlm_test {

// One posted HostedServicesEvent.
struct PostedEvent {
  std::string guid, code, subCode, source;
  bool hasUserGuid = false;
  std::string userGuid;
  std::vector<std::pair<std::string, std::string>> params;

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& p : params) out.push_back(p.first);
    return out;
  }
  // The value of the first parameter of that name; "<absent>" when none.
  std::string Param(const std::string& name) const {
    for (const auto& p : params) {
      if (p.first == name) return p.second;
    }
    return "<absent>";
  }
};

inline PostedEvent ParsePosted(const std::string& body) {
  PostedEvent e;
  XMLParser doc;
  if (!doc.initWithXMLString(body)) return e;
  const std::string base = "/eventList/HostedServicesEvent/";
  doc.stringValueForXQuery(base + "eventGuid", e.guid);
  doc.stringValueForXQuery(base + "eventCode", e.code);
  doc.stringValueForXQuery(base + "eventSubCode", e.subCode);
  doc.stringValueForXQuery(base + "eventSource", e.source);
  e.hasUserGuid = doc.stringValueForXQuery(base + "userGuid", e.userGuid);
  int count = 0;
  KXNodeList nodes = doc.getNodeListForXQuery(base + "eventParamData/eventParam", &count);
  std::vector<std::string> values;
  doc.stringValueListForXQuery(base + "eventParamData/eventParam", values, nullptr);
  for (int i = 0; i < count; ++i) {
    auto attributes = doc.getAttributeMapFromNode(doc.getNodeAtIndexFromNodeList(nodes, i));
    e.params.emplace_back(attributes["name"], values.at(static_cast<size_t>(i)));
  }
  return e;
}

inline std::string OwnUserName() {
  if (geteuid() == 0) return "nobody";
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

inline constexpr char kEventRoute[] =
    R"({"routes":[{"method":"POST","path":"/hsmessaging/rest","event_tracking":{"ack":"guid"}}]})";

// The platform, the fake service and a context with a profile; the wrapper is
// reset before and after.
class WrapperWorld {
 public:
  WrapperWorld()
      : root({{"proxy", "direct"},
              {"tls_ca_file", testing_support::FakeServices::CaFile()},
              {"console_user", OwnUserName()},
              {"os_version", "10.15.7"},
              {"tlm.post_timeout_s", "10"}}),
        services(std::make_unique<testing_support::FakeServices>(root.dir() + "/services", kEventRoute)) {
    root.Set("tlm.host.default", "127.0.0.1:" + std::to_string(services->Port("https")));
    TLMWrapper::resetForTesting();
    context = std::make_unique<core_test::ContextWithLog>();
    context->context->userProfile = profile.get();
  }
  ~WrapperWorld() {
    TLMWrapper::resetForTesting();
    TLMWrapper::setHelperConnectedFunction(nullptr);
    context->context->userProfile = nullptr;
    context.reset();
  }

  // What the service got so far, in order.
  std::vector<PostedEvent> Posts() const {
    std::vector<PostedEvent> out;
    for (const auto& r : services->Requests("https")) out.push_back(ParsePosted(r["body"]));
    return out;
  }
  // Posts the queue (the wrapper's last reference goes), then what was posted.
  std::vector<PostedEvent> Flushed() {
    TLMWrapper::resetForTesting();
    return Posts();
  }

  testing_support::TempRoot root;
  std::unique_ptr<testing_support::FakeServices> services;
  std::unique_ptr<UMAUserProfile> profile = std::make_unique<UMAUserProfile>();
  std::unique_ptr<core_test::ContextWithLog> context;
};

}  // namespace tlm_test
