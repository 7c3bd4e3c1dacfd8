// The applet side of the messages a container sends to an applet: one
// operation per container command. An applet built on the SDK implements the
// ones it answers; AppletMessageManager::Init binds them by command name.
#pragma once

#include <string>

#include "applets/sdk/applet_message_output.h"

namespace VasaSDK {

class ContainerMessageManager {
 public:
  virtual ~ContainerMessageManager() = default;

  // In the order the container commands are known; each answers nothing
  // unless the applet says otherwise.
  virtual AppletMessageOutput Init(const std::string& data);
  virtual AppletMessageOutput OnUIQuit(const std::string& data);
  virtual AppletMessageOutput ShowView(const std::string& data);
  virtual AppletMessageOutput GetMenuList(const std::string& data);
  virtual AppletMessageOutput ContainerMenuItemClicked(const std::string& data);
  virtual AppletMessageOutput UserContextData(const std::string& data);
  virtual AppletMessageOutput SignInComplete(const std::string& data);
  virtual AppletMessageOutput SigningOut(const std::string& data);
  virtual AppletMessageOutput TrayNotificationClicked(const std::string& data);
};

}  // namespace VasaSDK
