/*
 * Plays the helper's end of a pipe channel for an installer: it opens the channel, sends a
 * greeting, answers authentication and moves to a new name on request. Serve makes one pass per
 * channel name, and Session reads packets on that channel until the peer goes, a token is refused
 * or a move is due. A watchdog thread shares one deadline with them and ends the process if they
 * are still busy then. Both threads write to the journal through Note, which adds the current
 * channel name under a lock.
 */
#include "fakes/programs/install_helper/fake_install_helper.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/install_helper_messages.h"
#include "fakes/support/fake_support.h"
#include "platform/settings.h"
#include "util/communication_bridge.h"

namespace fake_install_helper {
namespace {

namespace ihm = InstallHelperMessage;
using Clock = std::chrono::steady_clock;
using Packet = CommunicationBridge::CBPacket;

constexpr int kHelperContext = 3;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

class Helper {
 public:
  // The deadline is set once, at construction, so moving to another channel does not extend it.
  Helper()
      : deadline_(Clock::now() + std::chrono::milliseconds(platform::Settings::Get().Int(
                                     "fake.install_helper.time_limit_ms", 600000))) {}

  int Run(std::string pipeName) {
    // Checked before the watchdog starts and before a channel opens. The journal line therefore
    // has an empty "pipeName", which Serve sets later.
    if (pipeName.empty() ||
        !ParseMisbehaviour(platform::Settings::Get().Value("fake.install_helper.misbehave"),
                           &misbehave_)) {
      Note({{"event", "bad_arguments"}});
      return 2;
    }
    std::thread watchdog([this] { Watch(); });
    int code = Serve(std::move(pipeName));
    {
      std::lock_guard<std::mutex> guard(watchLock_);
      // Set under the lock, so the watchdog cannot test done_, miss the change and then sleep
      // through the wake-up.
      done_ = true;
    }
    watchWake_.notify_all();
    // A std::thread destroyed while still joinable terminates the process, so it is joined on this
    // path.
    watchdog.join();
    return code;
  }

 private:
  // Ends the process at the deadline, whatever it is waiting for.
  void Watch() {
    std::unique_lock<std::mutex> guard(watchLock_);
    // Returns the predicate's value: true means Serve finished in time.
    if (watchWake_.wait_until(guard, deadline_, [this] { return done_; })) return;
    TimeLimit();
    // Serve may be blocked in a channel call on the other thread, so the process ends at once,
    // without running destructors.
    _exit(3);
  }

  void TimeLimit() {
    // Serve and the watchdog can both reach the limit at about the same moment; the exchange lets
    // only the first one note it.
    if (!ending_.exchange(true)) Note({{"event", "time_limit"}});
  }

  int Serve(std::string pipeName) {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(noteLock_);
        pipeName_ = pipeName;
      }
      auto bridge = std::make_unique<CommunicationBridge>();
      // The time left can be negative, and the clamp below makes it 0. Without it, -5 would turn
      // into 4294967291 as a 32-bit unsigned.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      int rc = bridge->initCommBridge(kHelperContext, pipeName, true,
                                      static_cast<unsigned>(std::max<int64_t>(left.count(), 0)));
      Note({{"event", "open"}, {"status", rc}});
      if (rc == 4) {
        TimeLimit();
        return 3;
      }
      if (rc != 0) return 1;
      if (!misbehave_.noSync) {
        Send(*bridge, ihm::encodeMessage(misbehave_.syncMsgId), {{"msgId", misbehave_.syncMsgId}});
      }
      std::optional<std::string> next = Session(*bridge);
      bridge->closeBridge();
      // With no new name the helper ends: 3 if the time limit has already been noted, otherwise 0,
      // also after a refused token.
      if (!next) return ending_ ? 3 : 0;
      pipeName = *next;
    }
  }

  // Answers one peer; the new name when it asks to move.
  std::optional<std::string> Session(CommunicationBridge& bridge) {
    // Local to one session, so the peer has to authenticate again after each move.
    bool authenticated = false;
    for (;;) {
      Packet packet;
      int rc = bridge.readPacket(packet);
      // On 1 the loop pauses and reads again. It has no limit of its own and relies on the
      // watchdog to end a silent session.
      if (rc == 1) {
        std::this_thread::sleep_for(kPollInterval);
        continue;
      }
      // The channel queues a terminate packet when the other end closes.
      if (rc != 0 || packet.type == CB_PktID_Terminate) {
        Note({{"event", "peer_gone"}});
        return std::nullopt;
      }
      nlohmann::json entry = {{"event", "received"}, {"type", packet.type}};
      auto id = ihm::messageId(packet.data);
      entry["msgId"] = id ? nlohmann::json(*id) : nlohmann::json(nullptr);
      ihm::Auth auth;
      std::string newName;
      if (ihm::decodeAuth(packet.data, &auth)) {
        bool accepted = ihm::authTokenAccepted(auth.token, Now());
        entry["authPid"] = auth.pid;
        entry["tokenAccepted"] = accepted;
        Note(entry);
        if (!accepted) {
          Note({{"event", "refused"}, {"reason", "token"}});
          return std::nullopt;
        }
        authenticated = true;
        SendAuthResp(bridge);
      } else if (ihm::decodeReinit(packet.data, &newName)) {
        entry["newPipeName"] = newName;
        Note(entry);
        // Unlike a refused token, an early move request is only noted, and the session goes on.
        if (authenticated) return newName;
        Note({{"event", "refused"}, {"reason", "not authenticated"}});
      } else {
        Note(entry);
      }
    }
  }

  void SendAuthResp(CommunicationBridge& bridge) {
    std::vector<std::pair<std::string, std::string>> fields;
    nlohmann::json noted = {{"msgId", misbehave_.respMsgId}};
    // Leaving the field out wins over a value given for it, if the setting holds both.
    if (!misbehave_.noEStatus) {
      std::string own = geteuid() == 0 ? "true" : "false";
      fields.emplace_back("eStatus", misbehave_.eStatus.value_or(own));
      noted["eStatus"] = fields.back().second;
    }
    if (!misbehave_.noSignStatus) {
      fields.emplace_back("signStatus", misbehave_.signStatus.value_or("true"));
      noted["signStatus"] = fields.back().second;
    }
    Send(bridge, ihm::encodeMessage(misbehave_.respMsgId, fields), noted);
  }

  void Send(CommunicationBridge& bridge, const std::string& text, nlohmann::json noted) {
    Packet packet;
    packet.type = ihm::kPacketType;
    packet.id = kCBPacketId;
    packet.data = text;
    // Counts the terminating NUL too: a text of 20 characters gives 21.
    packet.size = static_cast<uint32_t>(text.size() + 1);
    noted["event"] = "sent";
    // A failed write is only journalled; the session ends when a later read reports the peer gone.
    noted["status"] = bridge.writePacket(packet);
    Note(noted);
  }

  ihm::TimePoint Now() const {
    const auto& settings = platform::Settings::Get();
    // When the setting is present the clock stands still, so a token's age can be tested without
    // depending on real time.
    if (settings.Find("fake.install_helper.now_ms")) {
      return ihm::TimePoint(std::chrono::milliseconds(settings.Int("fake.install_helper.now_ms", 0)));
    }
    return std::chrono::system_clock::now();
  }

  void Note(nlohmann::json entry) {
    std::lock_guard<std::mutex> guard(noteLock_);
    entry["pipeName"] = pipeName_;
    fake_support::Journal("fake.install_helper.journal", std::move(entry));
  }

  const Clock::time_point deadline_;
  Misbehaviour misbehave_;
  std::mutex noteLock_;  // the watchdog notes too
  std::string pipeName_;
  std::atomic<bool> ending_{false};
  std::mutex watchLock_;
  std::condition_variable watchWake_;
  bool done_ = false;
};

}  // namespace

// Splits at commas, then at the first "=", so "eStatus=a=b" gives the value "a=b" and "eStatus=" a
// set but empty one. A flag with a value, such as "no_sync=1", is refused, and so is a key that
// lacks its value.
bool ParseMisbehaviour(const std::string& text, Misbehaviour* out) {
  Misbehaviour m;
  size_t start = 0;
  // For "a,b" start goes 0, 2, 4 and the loop ends past size 3. With <=, an empty text or a
  // trailing comma gives one empty item, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = item.substr(eq + 1);
    if (!value && key == "no_sync") {
      m.noSync = true;
    } else if (!value && key == "no_eStatus") {
      m.noEStatus = true;
    } else if (!value && key == "no_signStatus") {
      m.noSignStatus = true;
    } else if (value && key == "sync_msg_id") {
      m.syncMsgId = *value;
    } else if (value && key == "resp_msg_id") {
      m.respMsgId = *value;
    } else if (value && key == "eStatus") {
      m.eStatus = *value;
    } else if (value && key == "signStatus") {
      m.signStatus = *value;
    } else {
      return false;
    }
  }
  *out = m;
  return true;
}

// Returns 0 when the peer has gone or was refused, 1 when the channel does not open, 2 for bad
// arguments and 3 at the time limit. The watchdog may instead end the process with 3, and then
// this does not return.
int Run(const std::string& pipeName) {
  Helper helper;
  return helper.Run(pipeName);
}

}  // namespace fake_install_helper
