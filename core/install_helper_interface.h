// The installer's side of the install helper ("Zentu Installer" in a folder
// "ElevationManager"), which the hub application and the product's
// installation reach over named pipes.
//
// The elevated child starts a helper (launchInstallHelper), proves itself in
// a handshake on a fresh channel and moves the helper to a name the UI
// process chose (REINIT). The UI process later handshakes with the second
// helper under that name and, at the end, moves it once more for the hub
// application (sendReinit). Messages: core/base/install_helper_messages.h.
//
// Handshake on a channel (pipe context 1: the installer writes "_OUT" and
// reads "_IN"), each wait a setting:
//   open the channel        install_helper.open_wait_ms       (3600000)
//   SYNC       <- helper    install_helper.sync_wait_ms       (3600000)
//   AUTH       -> helper    token and this process's id
//   AUTH_RESP  <- helper    install_helper.auth_resp_wait_ms  (600000)
// On success the channel stays open; on a failure after the open it is
// closed.
//
// A helper is started only from a file that root alone owns and may write,
// with no link on its way, whose code signature names the maker; it is run
// from the very descriptor that was checked. A candidate that fails counts
// as absent.
//
// Every call but isConnected comes from the workflow thread of the process
// that owns the interface; isConnected may be read from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

class CommunicationBridge;

class InstallHelperInterface {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  InstallHelperInterface();
  // Deletes the channel, which closes it.
  ~InstallHelperInterface();
  InstallHelperInterface(const InstallHelperInterface&) = delete;
  InstallHelperInterface& operator=(const InstallHelperInterface&) = delete;

  // Finds and starts one helper, handshakes with it on a fresh channel,
  // marks the interface connected, moves the helper to reinitPipeName and
  // closes the channel. True when the handshake succeeded.
  bool launchInstallHelper(const std::string& reinitPipeName);
  // Opens the channel pipeName and runs SYNC, AUTH, AUTH_RESP.
  bool handshakeWithInstallHelper(const std::string& pipeName);
  // REINIT on the open channel; true when the write returned 0. An empty
  // name sends nothing and gives false.
  bool sendReinit(const std::string& newPipeName);
  // Set once a launched helper's handshake succeeded; never cleared.
  bool isConnected() const { return connected.load(); }

  // The clock the token is made from (the system clock by default).
  void setClock(Clock clock) { clock_ = std::move(clock); }

 private:
  friend class InstallHelperInterfaceProbe;  // tests

  // Polls the channel in cycles of 10 ms, timeoutMs / 10 of them.
  bool readMessage(std::string* text, unsigned timeoutMs);
  bool validateSync(const std::string& text);
  bool sendAuth();
  bool validateAuthResp(const std::string& text);
  std::string buildAuthMessage(const std::string& token, pid_t pid);
  std::string makeAuthToken();
  // The candidate open and checked, or -1 when it is absent or refused (a
  // refusal is logged with its reason).
  int openCheckedHelper(const std::string& path);

  CommunicationBridge* bridge;
  std::atomic<bool> connected{false};
  Clock clock_;
};
