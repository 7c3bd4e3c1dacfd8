// The user's answer to the apps panel as the workflow hands it to the
// product-installation manager (PXIMMessageManager::sendUserResponse).
//
// Four C texts, each may be null; they belong to the caller and are read
// only during the call. A null command means there is nothing to send; a
// null proxy user or password is sent as an empty text.
#pragma once

struct AppsPanelCommandArgs {
  const char* command = nullptr;          // "retry", "cancel", ...
  const char* proxyUser = nullptr;        // proxy user name
  const char* proxyPassword = nullptr;    // never logged
  const char* installLocation = nullptr;  // chosen in the file-open dialog
};
