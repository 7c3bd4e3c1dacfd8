// The process the product-installation fuzz targets run in: a private
// platform and a context with the identity profile and the
// product-installation manager, made once and torn down at exit. No Core
// library is loaded, so whatever would be sent goes nowhere.
#pragma once

#include <string>

#include "applets/product_install_factory.h"
#include "applets/pxim_message_manager.h"
#include "applets/sdk/message_object.h"
#include "core/base/application_context.h"
#include "core/base/context_factories.h"
#include "services/uma_user_profile.h"
#include "testing/temp_root.h"

namespace applets_fuzz {

class World {
 public:
  static World& Get() {
    static World world;
    return world;
  }
  ApplicationContext& context() { return *context_; }
  PXIMMessageManager& manager() { return *context_->productInstallManager; }
  UMAUserProfile& profile() { return *context_->userProfile; }

 private:
  World() {
    ContextFactories factories;
    factories.userProfile.make = [] { return new UMAUserProfile; };
    factories.userProfile.destroy = [](UMAUserProfile* p) { delete p; };
    registerProductInstallManager(factories);
    setContextFactories(factories);
    context_ = ApplicationContext::getInstance();
    context_->config.setProperty("sapCode", "PHSP");
    context_->config.setProperty("version", "22.0");
  }
  ~World() {
    ApplicationContext::destroy();
    setContextFactories({});
  }

  testing_support::TempRoot root_;
  ApplicationContext* context_ = nullptr;
};

// The manager's answer to one request for the container.
inline std::string Ask(PXIMMessageManager& manager, const std::string& command, const std::string& data,
                       const std::string& sender = "AppsPanel_BL") {
  VasaSDK::MessageObject message;
  message.messageType = VasaSDK::kMessageTypeApplet;
  message.senderAppletID = sender;
  message.command = command;
  message.data = data;
  VasaSDK::AppletMessageOutput output;
  manager.HandleMessage(message.toCoreMessage(), &output);
  return output.text;
}

}  // namespace applets_fuzz
