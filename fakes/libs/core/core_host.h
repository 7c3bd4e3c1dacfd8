// A small container for the fake Core's tests: loads Core.dylib with
// NativeLibrary, sends through the SDK (as the installer's manager does, its
// SendMessage goes to processMessage) and answers Core's callback with a
// responder, recording what arrived and on which thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "applets/sdk/applet_message_manager.h"
#include "applets/sdk/core_interface.h"
#include "testing/utility_log_capture.h"
#include "util/native_library.h"

namespace fake_core_test {

struct Received {
  VasaSDK::MessageObject message;
  std::thread::id thread;
};

class CoreHost : public VasaSDK::AppletMessageManager {
 public:
  using Responder = std::function<VasaSDK::AppletMessageOutput(const VasaSDK::MessageObject&)>;

  explicit CoreHost(const std::string& libraryPath) {
    appletID = "Host";
    appletVersion = "1.0";
    appletInstanceID = "00000000-HOST";
    VasaSDK::registerAppletMessageManager(appletInstanceID, this);
    EXPECT_TRUE(library_.Load(libraryPath)) << libraryPath;
    init_ = reinterpret_cast<CoreInitializeFn>(library_.GetSymbol(CORE_EXPORT_INITIALIZE));
    process_ = reinterpret_cast<CoreProcessMessageFn>(library_.GetSymbol(CORE_EXPORT_PROCESS_MESSAGE));
    finalize_ = reinterpret_cast<CoreFinalizeFn>(library_.GetSymbol(CORE_EXPORT_FINALIZE));
    EXPECT_TRUE(init_ && process_ && finalize_);
    Current() = this;
  }
  ~CoreHost() override {
    if (initialized_) Finalize();
    Unregister();
    library_.Unload();
    Current() = nullptr;
  }

  int Initialize(const std::string& xml = "<Application ApplicationID=\"NEV\"/>") {
    ContainerCallbacks callbacks{nullptr, &Callback, testing_support::UtilityLogCapture::function(),
                                 nullptr, nullptr};
    initialized_ = true;
    return init_(xml.c_str(), &callbacks);
  }
  int Finalize() {
    initialized_ = false;
    return finalize_("");
  }

  // As the installer's manager sends: empty sender fields filled, the reply
  // copied and freed with the function that came with it.
  std::string SendMessage(VasaSDK::MessageObject& message) override {
    if (message.senderAppletID.empty()) message.senderAppletID = appletID;
    if (message.senderAppletVersion.empty()) message.senderAppletVersion = appletVersion;
    if (message.senderInstanceID.empty()) message.senderInstanceID = appletInstanceID;
    FreeFn freeReply = nullptr;
    char* reply = process_(message.toCoreMessage(), &freeReply);
    std::string copy = reply ? reply : "";
    if (reply && freeReply) freeReply(reply);
    return copy;
  }

  void SetResponder(Responder responder) {
    std::lock_guard<std::mutex> guard(lock_);
    responder_ = std::move(responder);
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }
  // Waits until `done` holds for what arrived (or a generous deadline passes).
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& done,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> guard(lock_);
    return cv_.wait_for(guard, limit, [&] { return done(received_); });
  }
  bool WaitForCount(size_t n) {
    return WaitFor([n](const std::vector<Received>& r) { return r.size() >= n; });
  }
  // What Core and its applets logged through the container's log function.
  const testing_support::UtilityLogCapture& log() const { return log_; }

 private:
  static CoreHost*& Current() {
    static CoreHost* host = nullptr;
    return host;
  }
  static char* Callback(const CoreMessage* message, FreeFn* freeReply) {
    CoreHost* host = Current();
    VasaSDK::MessageObject m = VasaSDK::MessageObject::fromCoreMessage(*message);
    Responder responder;
    {
      std::lock_guard<std::mutex> guard(host->lock_);
      host->received_.push_back({m, std::this_thread::get_id()});
      host->cv_.notify_all();
      responder = host->responder_;
    }
    VasaSDK::AppletMessageOutput out;
    if (responder) out = responder(m);  // outside the lock: it may send again
    return const_cast<char*>(out.toCText(freeReply));
  }
  testing_support::UtilityLogCapture log_;
  NativeLibrary library_;
  CoreInitializeFn init_ = nullptr;
  CoreProcessMessageFn process_ = nullptr;
  CoreFinalizeFn finalize_ = nullptr;
  bool initialized_ = false;
  std::mutex lock_;
  std::condition_variable cv_;
  Responder responder_;
  std::vector<Received> received_;
};

}  // namespace fake_core_test
