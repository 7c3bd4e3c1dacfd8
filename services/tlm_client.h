// The event-tracking client behind services/tlm_interface.h: one process-wide
// TLMClient with its registrations and events, the event record and its XML,
// and the lock-guarded map and queue that hold them.
//
// Locks: one process-wide lock creates and destroys the client; clientApps,
// pendingEvents and handedOverEvents each have their own, held only for one
// look-up, insertion or removal, never during a post and never together.
// The settings (endpoint, proxy credentials) have a lock of their own. An
// event is not locked: its creator fills and sends it in one thread, and
// after an asynchronous send only the sender thread touches it.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "services/tlm_interface.h"
#include "util/mutex.h"

namespace TLMFramework {

// A std::map guarded by its own unnamed Mutex.
template <typename Key, typename Value>
class ObjectMap {
 public:
  // True when the key was new.
  bool insert(const Key& key, const Value& value) {
    ScopedObjectLock hold(&lock_);
    return map_.emplace(key, value).second;
  }
  // A copy of the value; `storedKey`, when given, gets the address of the key
  // as the map holds it (stable until the entry is erased).
  bool find(const Key& key, Value* value, const Key** storedKey = nullptr) {
    ScopedObjectLock hold(&lock_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    if (value) *value = it->second;
    if (storedKey) *storedKey = &it->first;
    return true;
  }
  bool erase(const Key& key) {
    ScopedObjectLock hold(&lock_);
    return map_.erase(key) > 0;
  }
  // Empties the map and hands over what it held.
  std::map<Key, Value> takeAll() {
    ScopedObjectLock hold(&lock_);
    std::map<Key, Value> out;
    out.swap(map_);
    return out;
  }

 private:
  Mutex lock_;
  std::map<Key, Value> map_;
};

// A std::deque guarded by its own unnamed Mutex. Destroying it frees the
// deque, not what its elements point to.
template <typename Element>
class ObjectQueue {
 public:
  void push(const Element& value) {
    ScopedObjectLock hold(&lock_);
    queue_.push_back(value);
  }
  // False when empty.
  bool pop(Element* out) {
    ScopedObjectLock hold(&lock_);
    if (queue_.empty()) return false;
    *out = queue_.front();
    queue_.pop_front();
    return true;
  }
  bool empty() {
    ScopedObjectLock hold(&lock_);
    return queue_.empty();
  }
  void clear() {
    ScopedObjectLock hold(&lock_);
    queue_.clear();
  }
  // The queue's lock, for a check and a change that must be one step.
  Mutex& lock() { return lock_; }
  bool emptyLocked() const { return queue_.empty(); }
  void pushLocked(const Element& value) { queue_.push_back(value); }

 private:
  Mutex lock_;
  std::deque<Element> queue_;
};

// One analytics event. toXML builds its HostedServicesEvent element: the
// non-empty fields in the order below, then eventParamData (always there)
// with one eventParam per property, in list order.
class HostedServicesEvent final {
 public:
  HostedServicesEvent(std::string guid, std::string code, std::string subCode)
      : eventGuid(std::move(guid)), eventCode(std::move(code)), eventSubCode(std::move(subCode)) {}

  virtual bool toXML(std::string& xml);

  // Removes the first property of that name (exact comparison), then appends.
  void setProperty(const std::string& name, const std::string& value);
  // Null when there is none.
  const std::string* findProperty(const std::string& name) const;

  std::vector<std::pair<std::string, std::string>> properties;
  std::string eventGuid;
  std::string eventDts;
  std::string eventCode;
  std::string eventSubCode;
  std::string eventSource;
  std::string userGuid;
  std::string eventReqActionCode;
  std::string userTID;
  std::string blob;
};

// The descriptor a registration keeps; nothing sends it.
struct ClientAppDescriptor {
  std::string clientAppName;
  std::string clientAppVersion;
  std::string tlmPrefix;
  // <ClientAppDescriptor> with the three as children, in this order.
  bool toXML(std::string& xml) const;
};

// What the client keeps per event; it owns the event.
struct TLMData : public Mutex {
  explicit TLMData(HostedServicesEvent* e) : event(e) {}
  ~TLMData() { delete event; }
  TLMData(const TLMData&) = delete;
  TLMData& operator=(const TLMData&) = delete;

  HostedServicesEvent* event;
  std::string clientHandle;  // the text of the client handle it is sent under
};

class TLMClient {
 public:
  // The client, made on first use.
  static TLMClient* getInstance();
  // The client when one exists, without a lock and without making one.
  static TLMClient* existingInstance();
  // tlm_shutdown: stops the sender after it has posted its queue, then frees
  // the client and everything it holds.
  static void releaseInstance();

  int init(tesk::Logger* logger, int environment, const char* proxyUser, const char* proxyPassword);
  void setProxyCredentials(const char* user, const char* password);
  int registerClientApp(const char** handle, const char* name, const char* version,
                        const char* prefix);
  int createEvent(const char** handle, const char* code, const char* subCode,
                  const char* userGuid, const char* reqActionCode, const char* userTID,
                  const char* blob);
  int addEventProperty(const char* handle, const char* name, const char* value);
  int sendEvent(const char* clientHandle, const char* eventHandle, int mode);

  // Stamps the event, adds its workflow id and delivers it; the sender
  // thread and synchronous sends call it.
  int postEvent(TLMData* record);
  // Up to two attempts; only a missing or wrong acknowledgement is retried.
  int postEventsWithAck(const std::string& body, const std::string& eventGuid);

  tesk::Logger* logger() const { return logger_.load(); }

 private:
  TLMClient() = default;
  ~TLMClient();

  struct Endpoint {
    std::string server;
    std::string servicePath;
    std::string proxyUser;
    std::string proxyPassword;
  };
  Endpoint endpoint();

  Mutex settingsLock_;
  std::string server_;       // under settingsLock_
  std::string servicePath_;  // under settingsLock_
  std::atomic<tesk::Logger*> logger_{nullptr};
  // GUID -> (descriptor XML, event source "prefix.name.version").
  ObjectMap<std::string, std::pair<std::string, std::string>> clientApps_;
  // Keyed by the handle's address.
  ObjectMap<const char*, TLMData*> pendingEvents_;
  ObjectMap<const char*, TLMData*> handedOverEvents_;
  std::string proxyUser_;      // under settingsLock_
  std::string proxyPassword_;  // under settingsLock_
};

// The time stamp of a post: "yyyy-MM-ddTHH:mm:ss.SSS+hh:mm" in local time,
// 29 characters.
std::string eventTimestamp();

// The GUID an EventListAck names (/EventListAck/EventAck/@eventGuid, the
// first); empty for a body that is no XML or names none.
std::string acknowledgedGuid(const std::string& body);

// The result of a post whose exchange failed with this connector result:
// -5 time-out, -9 proxy authentication required, -1 anything else.
int resultOfFailedExchange(int connectorResult);

// "https://" and the host setting of the environment, and its service path.
std::pair<std::string, std::string> endpointOfEnvironment(int environment);

}  // namespace TLMFramework
