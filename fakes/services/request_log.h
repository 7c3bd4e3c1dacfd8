// One JSON object a line for every request the fake services see:
// {"server", "method", "path", "query", "headers": [[name, value], ...], "body", ...}.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace fake_services {

class RequestLog {
 public:
  explicit RequestLog(const std::string& path);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void Append(const nlohmann::json& entry);

 private:
  std::mutex lock_;
  int fd_ = -1;
};

}  // namespace fake_services
