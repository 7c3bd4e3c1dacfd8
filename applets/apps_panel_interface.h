// The program's client of the apps-panel applet ("AppsPanel_BL" 1.0), which
// installs the product inside the Core library. The product-installation
// manager makes the one instance and owns it; it hands it every message
// whose sender is the apps panel.
//
// Only the object exists so far: loading the panel, its messages and its
// progress records come with the apps-panel protocol.
#pragma once

class AppsPanelInterface {
 public:
  AppsPanelInterface() = default;
  AppsPanelInterface(const AppsPanelInterface&) = delete;
  AppsPanelInterface& operator=(const AppsPanelInterface&) = delete;
};
