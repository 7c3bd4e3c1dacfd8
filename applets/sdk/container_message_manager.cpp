/*
 * Gives each container command a default handler that ignores its data and returns an empty
 * AppletMessageOutput. With text empty and cText null, toCText turns that into the static empty
 * string, with nothing to free. An applet overrides only the operations it answers.
 */
#include "applets/sdk/container_message_manager.h"

namespace VasaSDK {

AppletMessageOutput ContainerMessageManager::Init(const std::string&) { return {}; }
AppletMessageOutput ContainerMessageManager::OnUIQuit(const std::string&) { return {}; }
AppletMessageOutput ContainerMessageManager::ShowView(const std::string&) { return {}; }
AppletMessageOutput ContainerMessageManager::GetMenuList(const std::string&) { return {}; }
AppletMessageOutput ContainerMessageManager::ContainerMenuItemClicked(const std::string&) { return {}; }
AppletMessageOutput ContainerMessageManager::UserContextData(const std::string&) { return {}; }
AppletMessageOutput ContainerMessageManager::SignInComplete(const std::string&) { return {}; }
AppletMessageOutput ContainerMessageManager::SigningOut(const std::string&) { return {}; }
AppletMessageOutput ContainerMessageManager::TrayNotificationClicked(const std::string&) { return {}; }

}  // namespace VasaSDK
