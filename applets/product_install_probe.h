// Reaches what the product-installation manager and its apps-panel client
// keep private, for tests and fuzz targets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "applets/apps_panel_interface.h"
#include "applets/pxim_message_manager.h"

// Forwards to private members of the manager through a reference, so the manager must outlive the
// probe. The data getters copy under dataLock, because a fetch on another thread may be replacing
// the texts meanwhile.
class PXIMMessageManagerProbe {
 public:
  explicit PXIMMessageManagerProbe(PXIMMessageManager& target) : target_(target) {}

  bool recordLicenseAgreement(const std::string& userId, const std::string& locale) {
    return target_.recordLicenseAgreement(userId, locale);
  }
  void sendAnalyticsGlobalParams() { target_.sendAnalyticsGlobalParams(); }
  void fetchFeaturesData(const std::string& bearer) { target_.fetchFeaturesData(bearer); }
  void fetchUserProducts(const std::string& bearer, const std::string& userId, std::optional<int32_t> bits) {
    target_.fetchUserProducts(bearer, userId, bits);
  }
  // As if the service had answered.
  void takeFeaturesData(std::string body) { target_.takeFeaturesData(std::move(body)); }
  // Stores the body without parsing it, unlike the features counterpart, which also fills
  // appsActions.
  void takeProductsData(std::string body) { target_.takeProductsData(std::move(body)); }

  std::string featuresData() {
    std::lock_guard<std::mutex> guard(target_.dataLock);
    return target_.featuresData;
  }
  std::string productsData() {
    std::lock_guard<std::mutex> guard(target_.dataLock);
    return target_.productsData;
  }
  // Copies the whole nested map, list id first and phase second, so a test can search it after the
  // lock is released.
  std::map<std::string, std::map<std::string, std::string>> appsActions() {
    std::lock_guard<std::mutex> guard(target_.dataLock);
    return target_.appsActions;
  }
  // A reference read without a lock, so take it only while no workflow is loading or unloading the
  // provisioning applet.
  const std::string& provisioningInstanceId() const { return target_.provisioningInstanceId; }

 private:
  PXIMMessageManager& target_;
};

// Does the same for the apps-panel client, whose error pair and tick count are guarded by its own
// lock.
class AppsPanelInterfaceProbe {
 public:
  explicit AppsPanelInterfaceProbe(AppsPanelInterface& target) : target_(target) {}

  // Both values are read under one lock, so the code and the flag come from the same moment.
  std::pair<int, bool> lastError() const {
    std::lock_guard<std::mutex> guard(target_.lock);
    return {target_.lastErrorCode, target_.lastErrorGlobal};
  }
  void setExtractionTicks(int ticks) {
    std::lock_guard<std::mutex> guard(target_.lock);
    target_.extractionTicks = ticks;
  }
  int extractionTicks() const {
    std::lock_guard<std::mutex> guard(target_.lock);
    return target_.extractionTicks;
  }
  // Extraction threads that have started and not yet ended.
  int liveExtractionThreads() const { return target_.liveExtractionThreads.load(); }
  void stopExtraction() { target_.stopExtractionProgressThread(); }

 private:
  AppsPanelInterface& target_;
};
