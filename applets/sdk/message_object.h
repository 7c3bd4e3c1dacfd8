// One message between the program, the Core library and its applets, and
// its C form (CoreMessage, core_interface.h), the only form that crosses the
// library boundary.
//
// A record lives for one send, or for one dispatch when built from an
// incoming form. The form it fills points into its own strings: valid until
// the record is changed or destroyed, refilled at every toCoreMessage.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "applets/sdk/core_interface.h"

namespace VasaSDK {

// Message types.
inline constexpr const char* kMessageTypeInvalid = "Invalid";
inline constexpr const char* kMessageTypeCore = "Core";
inline constexpr const char* kMessageTypeApplet = "Applet";

class MessageObject {
 public:
  // Type "Invalid", empty texts, flags 0, 1, 0, 0 and a zeroed form of
  // version 1.
  MessageObject();
  ~MessageObject();
  // Copies get a form of their own.
  MessageObject(const MessageObject& other);
  MessageObject& operator=(const MessageObject& other);

  // A record from a C form: null texts read as empty; auxData is taken only
  // from a form of version 2 or more.
  static MessageObject fromCoreMessage(const CoreMessage& form);

  // Fills the owned form (version 2, pointers into this record) and returns it.
  CoreMessage* toCoreMessage();

  std::string messageType = kMessageTypeInvalid;
  std::string targetAppletID;
  std::string targetAppletVersion;
  std::string targetInstanceID;  // no send function sets it
  std::string senderAppletID;    // empty ones are filled by the manager's send
  std::string senderAppletVersion;
  std::string senderInstanceID;
  std::string auxData;
  std::string command;
  std::string data;
  // flags[0] is 1 in posted messages; the others pass through unchanged.
  std::array<uint8_t, 4> flags{0, 1, 0, 0};

 private:
  CoreMessage* cForm_;  // from malloc(), owned
};

}  // namespace VasaSDK
