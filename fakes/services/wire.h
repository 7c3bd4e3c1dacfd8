// Plain socket pieces of the proxy: reading one HTTP request off a
// connection, answering, connecting upstream and relaying bytes.
#pragma once

#include <string>

#include "fakes/services/scenario.h"

namespace fake_services {

struct WireRequest {
  std::string method;
  std::string target;
  std::string version;
  HeaderList headers;  // in the order they came
  std::string body;
};

// Reads the next request from fd; `pending` carries bytes read past it.
// False on end of stream or a malformed head.
bool ReadWireRequest(int fd, std::string* pending, WireRequest* out);

// The value of the first header of that name (letter case ignored), or "".
std::string FindHeader(const HeaderList& headers, const std::string& name);

bool WriteAll(int fd, const std::string& data);

// A TCP connection to a loopback host ("127.x.y.z", "localhost"); -1 when the
// host is elsewhere or the connection fails.
int ConnectLoopback(const std::string& host, int port);

// Copies bytes both ways until either side closes.
void Relay(int a, int b);

// Base64 of OpenSSL; decoding gives false on bad input.
std::string Base64Encode(const std::string& bytes);
bool Base64Decode(const std::string& text, std::string* out);

}  // namespace fake_services
