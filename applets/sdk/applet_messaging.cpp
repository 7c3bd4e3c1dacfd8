/*
 * Builds messages, hands them to a manager and, on top of that, asks for applets to be loaded and
 * unloaded. The three public senders all go through Send and differ only in the type, target and
 * posted flag they pass. loadApplet and unloadApplet look up the default manager, build their data
 * with AppletData, send it as a core message and judge the reply text. No state is kept here
 * between calls.
 */
#include "applets/sdk/applet_messaging.h"

#include "util/xml_parser.h"

namespace VasaSDK {

namespace {

std::string Send(AppletMessageManager* manager, const char* type, const std::string& targetID,
                 const std::string& targetVersion, const std::string& command,
                 const std::string& data, uint8_t posted) {
  if (!manager) return std::string();
  MessageObject message;
  message.messageType = type;
  message.targetAppletID = targetID;
  message.targetAppletVersion = targetVersion;
  message.command = command;
  message.data = data;
  // Only the first flag is set; the others, like targetInstanceID, stay as the new MessageObject
  // has them.
  message.flags[0] = posted;
  return manager->SendMessage(message);
}

std::string AppletData(const std::string& appletID, const std::string& appletVersion,
                       const std::string& instanceID) {
  XMLParser xml;
  XMLNodeHandle root = nullptr;
  std::string text;
  // The values are added as attributes of a parsed element instead of being pasted into the text,
  // which leaves their quoting to XMLParser. If the element cannot be made the result is empty,
  // and the callers send it as it is.
  if (!xml.initWithXMLString("<applet></applet>") || !xml.getRootNode(root)) return text;
  xml.addAttributeToNode(root, "appletID", appletID);
  xml.addAttributeToNode(root, "appletVersion", appletVersion);
  xml.addAttributeToNode(root, "instanceID", instanceID);
  xml.getXMLString(text);
  return text;
}

}  // namespace

std::string sendCoreMessage(AppletMessageManager* manager, const std::string& command,
                            const std::string& data) {
  return Send(manager, kMessageTypeCore, "", "", command, data, 0);
}

std::string sendAppletMessage(AppletMessageManager* manager, const std::string& targetAppletID,
                              const std::string& targetAppletVersion, const std::string& command,
                              const std::string& data) {
  return Send(manager, kMessageTypeApplet, targetAppletID, targetAppletVersion, command, data, 0);
}

std::string postAppletMessage(AppletMessageManager* manager, const std::string& targetAppletID,
                              const std::string& targetAppletVersion, const std::string& command,
                              const std::string& data) {
  return Send(manager, kMessageTypeApplet, targetAppletID, targetAppletVersion, command, data, 1);
}

bool loadApplet(const std::string& appletID, const std::string& appletVersion,
                std::string& instanceID) {
  AppletMessageManager* manager = findAppletMessageManager(nullptr);
  if (!manager) return false;
  // instanceID works both ways: its present value goes out in the request, and the value from the
  // reply replaces it below.
  std::string reply =
      sendCoreMessage(manager, kLoadAppletCommand, AppletData(appletID, appletVersion, instanceID));
  XMLParser xml;
  if (!xml.initWithXMLString(reply)) return false;
  // Read into a local, so a failed query cannot touch the caller's value. An empty node still
  // counts as found: <instanceID/> gives true and an empty id.
  std::string id;
  if (!xml.stringValueForXQuery("//instanceID", id)) return false;
  instanceID = id;
  return true;
}

bool unloadApplet(const std::string& appletID, const std::string& appletVersion,
                  const std::string& instanceID) {
  AppletMessageManager* manager = findAppletMessageManager(nullptr);
  if (!manager) return false;
  return sendCoreMessage(manager, kUnloadAppletCommand,
                         AppletData(appletID, appletVersion, instanceID)) == "true";
}

}  // namespace VasaSDK
