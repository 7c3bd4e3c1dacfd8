/*
 * Plays Core between a container and its applets: it answers Core's own commands, loads and
 * unloads applets and passes messages both ways. Calls from the container run in Process on the
 * caller's thread. Applets come in through FromApplet, whose messages for the container are
 * normally queued for one delivery thread while the sender waits. One lock guards the queue, the
 * applet map and the settings; it is released before applet or container code is called, since
 * that code may call back in. Initialize starts the delivery thread, and Finalize unloads the
 * applets before stopping it.
 */
#include "fakes/libs/core/fake_core.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "applets/sdk/message_object.h"
#include "fakes/libs/core/applet_entry.h"
#include "fakes/libs/core/core_journal.h"
#include "fakes/support/fake_support.h"
#include "util/command_line_parser.h"
#include "util/string_utils.h"
#include "util/xml_parser.h"

namespace fake_core {

namespace {

using VasaSDK::MessageObject;
using json = nlohmann::json;

// The two applets Core plays itself. No library is opened for them, and AppletCommand answers for
// them whether or not they were loaded.
constexpr const char* kProvisioningID = "PRV_Native";
constexpr const char* kAnalyticsID = "Analytics_CoreExt";

// Shared by the map, queued jobs and running calls, so the record outlives its removal from the
// map.
struct Applet {
  // Set before the applet enters the map and not changed afterwards, so they can be read without
  // the lock.
  std::string id, version, instance;
  // Also null once Unload has taken it to close the library; CallApplet checks for that under the
  // lock.
  void* handle = nullptr;  // null for the built-in ones
  AppletProcessMessageFn process = nullptr;
  AppletTerminateFn terminate = nullptr;
  // Under the Core's lock:
  bool closing = false;
  int busy = 0;  // calls into the library now running
};

// One queued delivery, in either direction. The delivery thread and, for a container job, the
// waiting sender both hold it, so it stays valid when one of them gives up first.
struct Job {
  MessageObject message;
  std::shared_ptr<Applet> applet;  // set: a posted message for it; else for the container
  std::string origin;              // the sending applet's instance (container jobs)
  bool done = false;               // under the Core's lock
  std::string reply;
};

// The applet library this thread is inside of (and how deeply), so that an
// unload from within it does not wait for itself.
thread_local const Applet* tInsideOf = nullptr;
thread_local int tInsideDepth = 0;

// ResultWith("failure", "1") gives a result element holding a failure element with the text 1. If
// the XML cannot be built, the reply is an empty text.
std::string ResultWith(const std::string& element, const std::string& text) {
  XMLParser xml;
  XMLNodeHandle root = nullptr;
  std::string out;
  if (xml.initWithXMLString("<result/>") && xml.getRootNode(root) &&
      xml.addChildToNode(element, text, root))
    xml.getXMLString(out);
  return out;
}

// Does nothing; its address lies in this library, which is how dladdr finds the file Core was
// loaded from.
void CoreDirAnchor() {}

// "/a/b/Core.dylib" gives "/a/b", and a bare file name gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The folder of the application XML's CorePath, else of the file Core was
// loaded from (a library opened through a descriptor knows only that).
std::string CoreDir(const std::string& corePath) {
  if (!corePath.empty()) return FolderOf(corePath);
  Dl_info info{};
  // dladdr returns 0 on failure; the current folder is then the last resort.
  if (!dladdr(reinterpret_cast<void*>(&CoreDirAnchor), &info) || !info.dli_fname) return ".";
  return FolderOf(info.dli_fname);
}

// Empty for a null pointer or text that does not parse, which sends CoreDir to the loaded file's
// own folder.
std::string CorePathOf(const char* applicationXml) {
  XMLParser xml;
  std::string path;
  if (applicationXml && xml.initWithXMLString(applicationXml))
    xml.stringValueForXQuery("/Application/CorePath", path);
  return path;
}

// A reply computed by Core: what processMessage hands back.
struct Answer {
  // A default Answer is an empty text to be freed, not a null reply. A null reply comes about only
  // when the control file asks for it.
  std::string text;
  bool null = false;
  bool free = true;  // a malloc() copy with Core's free function, else a static text
};

// Methods that need lock_ take it themselves, and a std::mutex cannot be locked twice by one
// thread. Release it before calling such a method.
class Core {
 public:
  static Core& Get() {
    static Core core;  // goes with the library, after Finalize or without it
    return core;
  }
  // Unloaded without finalize: no applet or thread may outlive the code.
  ~Core() {
    UnloadAll();
    // Destroying a std::thread that is still joinable ends the program, so the thread has to be
    // joined or detached here when Finalize was not called.
    StopDelivery();
  }

  int Initialize(const char* applicationXml, ContainerCallbacks* callbacks);
  char* Process(const CoreMessage* message, FreeFn* freeReply);
  int Finalize(const char* reserved);
  char* FromApplet(const CoreMessage* message, FreeFn* freeReply);
  void NoteFreed(const char* text) { Write({{"call", "reply_freed"}, {"text", text}}); }
  // Called after the reply was copied and freed, so one journal line holds the whole exchange.
  // "reply" is null when no pointer came back and an empty text when the reply was empty.
  void NoteDelivery(const char* to, MessageObject& m, bool replied, const std::string& text,
                    bool freeFn, int freed) {
    Write({{"call", "deliver"},
           {"thread", OnDeliveryThread() ? "delivery" : "caller"},
           {"to", to},
           {"message", MessageJson(*m.toCoreMessage())},
           {"fields", fake_support::XmlLeaves(m.data)},
           {"reply", replied ? json(text) : json(nullptr)},
           {"free_fn", freeFn},
           {"free_result", freed}});
  }

 private:
  void Write(json entry) { Journal("core", std::move(entry)); }
  // Returns a copy, so callers can keep references into it without the lock even if Initialize
  // replaces control_ meanwhile.
  json Control() {
    std::lock_guard<std::mutex> guard(lock_);
    return control_;
  }
  // Takes the lock, so code that already holds it has to compare the thread ids itself, as
  // FromApplet does.
  bool OnDeliveryThread() {
    std::lock_guard<std::mutex> guard(lock_);
    return running_ && std::this_thread::get_id() == deliveryId_;
  }

  char* Hand(const Answer& a, FreeFn* freeReply);
  Answer Scripted(const std::string& key, bool& found);
  std::string CoreCommand(const MessageObject& m);
  std::string AppletCommand(const MessageObject& m);
  std::string Provisioning(const MessageObject& m);
  std::string LoadApplet(const MessageObject& m);
  std::string UnloadApplet(const MessageObject& m);
  std::string LoadLibraryApplet(const std::string& id, const std::string& version,
                                std::string instance);
  void Unload(const std::shared_ptr<Applet>& applet);
  std::shared_ptr<Applet> FindApplet(const std::string& id, const std::string& instance);
  std::string CallApplet(const std::shared_ptr<Applet>& applet, MessageObject& m);
  std::string DeliverToContainer(MessageObject& m);
  void DeliveryLoop();
  void DropQueued(const std::shared_ptr<Applet>& applet, bool all);
  void StopDelivery();
  void UnloadAll();

  std::mutex lock_;
  // Threads with different conditions wait on this one variable, so changes wake them all and each
  // tests its own condition. Waking a single one could pick a thread that cannot go on.
  std::condition_variable cv_;  // the queue, job completion, closing applets, stopping
  std::deque<std::shared_ptr<Job>> queue_;
  std::thread delivery_;
  // Kept apart from delivery_, because StopDelivery moves that object away while the thread may
  // still be finishing a job.
  std::thread::id deliveryId_;
  bool running_ = false;
  // Stays true after StopDelivery until Initialize starts a new thread.
  bool stopping_ = false;
  CoreMessageCallback container_ = nullptr;
  CoreLogFunction log_ = nullptr;
  json control_ = json::object();
  std::string corePath_;  // CorePath of the application XML
  std::map<std::string, std::shared_ptr<Applet>> applets_;  // by instance id
  // A list keeps its elements in place as it grows, so pointers handed out earlier stay valid.
  // Nothing is removed while Core exists.
  std::list<std::string> staticTexts_;                      // replies handed out without a free function
};

// The text is journalled before it is freed, while it can still be read. Null is accepted.
int CoreFree(void* text) {
  if (text) Core::Get().NoteFreed(static_cast<const char*>(text));
  free(text);
  return 1;
}

// The callback record takes a plain function pointer, so the object is reached through Get().
char* FromAppletThunk(const CoreMessage* message, FreeFn* freeReply) {
  return Core::Get().FromApplet(message, freeReply);
}

// A second call without Finalize replaces the settings and callbacks but keeps the running
// delivery thread.
int Core::Initialize(const char* applicationXml, ContainerCallbacks* callbacks) {
  std::string error;
  json control = fake_support::ReadControl(kControlSetting, &error);
  {
    std::lock_guard<std::mutex> guard(lock_);
    control_ = control;
    corePath_ = CorePathOf(applicationXml);
    // Without callbacks Core still works: DeliverToContainer then gives an empty reply.
    container_ = callbacks ? callbacks->messageCallback : nullptr;
    log_ = callbacks ? callbacks->logFunction : nullptr;
  }
  // A control file error is journalled and does not stop initialisation.
  if (!error.empty()) Write({{"call", "error"}, {"what", error}});
  int result = static_cast<int>(fake_support::GetInt(control, "initialize_result", CORE_STATUS_SUCCESS));

  // The journal tells whether each pointer was set, not its value, which would differ from run to
  // run. JSON null means that no callbacks record was passed.
  json words = nullptr;
  if (callbacks) {
    words = {{"reserved", callbacks->reserved != nullptr},
             {"message_callback", callbacks->messageCallback != nullptr},
             {"log_function", callbacks->logFunction != nullptr},
             {"reserved2", callbacks->reserved2 != nullptr},
             {"reserved3", callbacks->reserved3 != nullptr}};
  }
  Write({{"call", "initialize"},
         {"xml", applicationXml ? json(applicationXml) : json(nullptr)},
         {"callbacks", words},
         {"result", result}});

  {
    // The new thread needs this lock to begin its loop, so it cannot see the old stopping_ and
    // return at once, nor run a job before deliveryId_ is known. It is started whatever result the
    // control file sets.
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) {
      stopping_ = false;
      running_ = true;
      delivery_ = std::thread([this] { DeliveryLoop(); });
      deliveryId_ = delivery_.get_id();
    }
  }
  // Copied under the lock and called without it, as the function belongs to the container.
  CoreLogFunction log;
  {
    std::lock_guard<std::mutex> guard(lock_);
    log = log_;
  }
  if (log) log(30, "Core", "FakeCore", "", "", "Fake Core initialised (answer %d)", result);
  return result;
}

// Turns an Answer into what the caller receives. A function in *freeReply means the caller must
// release the text with it; null there means the text is not the caller's to free.
char* Core::Hand(const Answer& a, FreeFn* freeReply) {
  if (freeReply) *freeReply = nullptr;
  if (a.null) return nullptr;
  // A caller that gave no place for the free function could not release a copy, so its text is
  // kept by Core too.
  if (!a.free || !freeReply) {
    std::lock_guard<std::mutex> guard(lock_);
    staticTexts_.push_back(a.text);
    return staticTexts_.back().data();
  }
  // malloc pairs with the free in CoreFree. The extra byte takes the terminator, so "abc" needs 4
  // bytes.
  char* copy = static_cast<char*>(malloc(a.text.size() + 1));
  memcpy(copy, a.text.c_str(), a.text.size() + 1);
  *freeReply = &CoreFree;
  return copy;
}

// Looks for a reply in the control file. A plain text is handed out as a copy to be freed; an
// object may also ask for a null reply or one without a free function. An entry of another type is
// journalled and found stays false, so the caller computes the reply as usual.
Answer Core::Scripted(const std::string& key, bool& found) {
  json control = Control();
  found = false;
  Answer a;
  if (!control.contains("replies") || !control["replies"].is_object() ||
      !control["replies"].contains(key))
    return a;
  const json& r = control["replies"][key];
  if (r.is_string()) {
    a.text = r.get<std::string>();
  } else if (r.is_object()) {
    a.text = fake_support::GetString(r, "text", "");
    a.null = fake_support::GetBool(r, "null", false);
    a.free = fake_support::GetBool(r, "free", true);
  } else {
    Write({{"call", "error"}, {"what", "reply " + key + " is neither text nor object"}});
    return a;
  }
  found = true;
  return a;
}

// Handles a call from the container: scripted reply or real work first, then the scripted delay,
// then the journal line. No lock is held during the work or the sleep, so other threads can go on.
char* Core::Process(const CoreMessage* message, FreeFn* freeReply) {
  if (freeReply) *freeReply = nullptr;
  if (!message) {
    Write({{"call", "error"}, {"what", "processMessage without a message"}});
    return Hand(Answer{}, freeReply);
  }
  const bool onDelivery = OnDeliveryThread();
  MessageObject m = MessageObject::fromCoreMessage(*message);
  const bool core = m.messageType == VasaSDK::kMessageTypeCore;
  // The name used for both scripted replies and delays: "LoadApplet" for a Core message,
  // "AppsPanel_BL/GetActionsForId" for one to an applet.
  const std::string key = core ? m.command : m.targetAppletID + "/" + m.command;
  bool found = false;
  // A scripted reply takes the place of the work as well: with one for LoadApplet, no applet is
  // loaded.
  Answer a = Scripted(key, found);
  if (!found) {
    a.text = core ? CoreCommand(m) : AppletCommand(m);
  }
  const json control = Control();
  if (control.contains("delay_ms") && control["delay_ms"].is_object()) {
    const int64_t ms = fake_support::GetInt(control["delay_ms"], key.c_str(), 0);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  char* reply = Hand(a, freeReply);
  // Written before returning, because the caller may free the reply as soon as it has it.
  Write({{"call", "processMessage"},
         {"message", MessageJson(*message)},
         {"fields", fake_support::XmlLeaves(m.data)},
         {"thread", onDelivery ? "delivery" : "caller"},
         {"reply", reply ? json(reply) : json(nullptr)},
         {"reply_free", freeReply && *freeReply != nullptr}});
  return reply;
}

// Used for the container's and the applets' Core messages. FromApplet comes here directly, so
// entries under "replies" do not affect what an applet is answered. An unknown command gets an
// empty text.
std::string Core::CoreCommand(const MessageObject& m) {
  if (m.command == "LoadApplet") return LoadApplet(m);
  if (m.command == "UnloadApplet") return UnloadApplet(m);
  if (m.command == "GetCurrentApplicationVersion") {
    std::string v = fake_support::GetString(Control(), "application_version", "5.0.0.0");
    return v;
  }
  if (m.command == "ProcessCommandLine" || m.command == "SetZPXVersion" ||
      m.command == "SetPersonGuid")
    return "true";
  return "";
}

// Answers with an instanceID element on success and an error element on failure, each inside a
// result element.
std::string Core::LoadApplet(const MessageObject& m) {
  json fields = fake_support::XmlLeaves(m.data);
  if (!fields.is_object()) return ResultWith("error", "applet data is not XML");
  // XmlLeaves names attributes with a leading "@"; a missing one counts as empty.
  std::string id = fields.value("@appletID", "");
  std::string version = fields.value("@appletVersion", "");
  std::string instance = fields.value("@instanceID", "");

  json control = Control();
  if (control.contains("load_applet") && control["load_applet"].is_object() &&
      control["load_applet"].contains(id)) {
    // The scripted text is returned as it stands, and no applet is loaded or recorded. An entry
    // that is not a text is journalled and loading goes on.
    const json& r = control["load_applet"][id];
    if (r.is_string()) return r.get<std::string>();
    Write({{"call", "error"}, {"what", "load_applet " + id + " is not a string"}});
  }

  if (id == kAppsPanelID) return LoadLibraryApplet(id, version, instance);
  if (id != kProvisioningID && id != kAnalyticsID)
    return ResultWith("error", "no applet " + id);
  if (instance.empty()) StringUtils::utilGenerateUUID(instance);
  // Its handle stays null, so Unload has no library to wait for, terminate or close.
  auto applet = std::make_shared<Applet>();
  applet->id = id;
  applet->version = version;
  applet->instance = instance;
  {
    std::lock_guard<std::mutex> guard(lock_);
    applets_[instance] = applet;
  }
  Write({{"call", "applet_loaded"}, {"applet", id}, {"instance", instance}, {"path", nullptr}});
  return ResultWith("instanceID", instance);
}

// Opens the library, looks up its three entry points, records the applet and then initialises it.
// The journal gets the detail of a failure, the reply a short error.
std::string Core::LoadLibraryApplet(const std::string& id, const std::string& version,
                                    std::string instance) {
  // An empty id matches any applet, so an instance id in use is refused whichever applet holds it.
  if (!instance.empty() && FindApplet("", instance))
    return ResultWith("error", "instance " + instance + " is loaded already");
  std::string corePath;
  {
    std::lock_guard<std::mutex> guard(lock_);
    corePath = corePath_;
  }
  const std::string dir = CoreDir(corePath);
  const std::string path = dir + "/" + kAppsPanelFile;
  // RTLD_NOW resolves functions at once, so a missing one fails here with a message rather than in
  // a later call. RTLD_LOCAL keeps the library's symbols from serving others loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Read straight away, as a later dl call may replace the message. It can be null, from which
    // no std::string may be built.
    const char* e = dlerror();
    Write({{"call", "error"}, {"what", std::string("cannot open ") + path + ": " + (e ? e : "")}});
    return ResultWith("error", "cannot load " + id);
  }
  auto init = reinterpret_cast<AppletInitializeFn>(dlsym(handle, kAppletInitialize));
  auto applet = std::make_shared<Applet>();
  applet->process = reinterpret_cast<AppletProcessMessageFn>(dlsym(handle, kAppletProcessMessage));
  applet->terminate = reinterpret_cast<AppletTerminateFn>(dlsym(handle, kAppletTerminate));
  if (!init || !applet->process || !applet->terminate) {
    dlclose(handle);
    Write({{"call", "error"}, {"what", path + " lacks an applet entry"}});
    return ResultWith("error", "cannot load " + id);
  }
  if (instance.empty()) StringUtils::utilGenerateUUID(instance);
  applet->id = id;
  applet->version = version;
  applet->instance = instance;
  applet->handle = handle;

  const bool highDpi = fake_support::GetBool(Control(), "high_dpi", false);
  CommandLineParser args;
  args.setArgument("appletID", id);
  args.setArgument("appletVersion", version);
  args.setArgument("appletInstanceID", instance);
  args.setArgument("appletDIR", dir);
  args.setArgument("isHighDPI", highDpi ? "1" : "0");
  std::string xml;
  args.toXML(xml);

  CoreLogFunction log;
  {
    std::lock_guard<std::mutex> guard(lock_);
    applets_[instance] = applet;  // before Init: the applet may send at once
    log = log_;
  }
  // The applet gets Core's own message callback, so its messages pass through FromApplet, while
  // its log lines go directly to the container's function.
  ContainerCallbacks callbacks{nullptr, &FromAppletThunk, log, nullptr, nullptr};
  if (init(xml.c_str(), &callbacks) != CORE_STATUS_SUCCESS) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      applets_.erase(instance);
    }
    dlclose(handle);
    Write({{"call", "error"}, {"what", id + " did not initialise"}});
    return ResultWith("error", "cannot initialise " + id);
  }
  Write({{"call", "applet_loaded"}, {"applet", id}, {"instance", instance}, {"path", path}});
  return ResultWith("instanceID", instance);
}

// The reply is "true" even when the data is not XML or no applet matches.
std::string Core::UnloadApplet(const MessageObject& m) {
  json fields = fake_support::XmlLeaves(m.data);
  if (fields.is_object()) {
    std::shared_ptr<Applet> applet =
        FindApplet(fields.value("@appletID", ""), fields.value("@instanceID", ""));
    if (applet) Unload(applet);
  }
  return "true";
}

// With an instance id, the id is an extra check that an empty id skips. Without one, the first
// applet of that id in the order of instance ids is taken. The pointer keeps the record alive but
// not the library, so CallApplet checks again before it enters.
std::shared_ptr<Applet> Core::FindApplet(const std::string& id, const std::string& instance) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!instance.empty()) {
    auto it = applets_.find(instance);
    if (it != applets_.end() && (id.empty() || it->second->id == id)) return it->second;
    return nullptr;
  }
  for (auto& [key, applet] : applets_)
    if (applet->id == id) return applet;
  return nullptr;
}

// Removes the jobs sent to or by an applet, or the whole queue. Dropped jobs count as done with an
// empty reply, which releases a sender waiting in FromApplet.
void Core::DropQueued(const std::shared_ptr<Applet>& applet, bool all) {
  std::vector<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      // Jobs for the applet hold its record, but jobs it sent to the container carry just its
      // instance id, so both are compared. The applet may be null when all is set.
      bool mine = all || (*it)->applet == applet || (applet && (*it)->origin == applet->instance);
      if (mine) {
        (*it)->done = true;
        dropped.push_back(*it);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    cv_.notify_all();
  }
  // The journal is written after the lock is released, so other threads need not wait for it.
  for (auto& job : dropped)
    Write({{"call", "dropped"}, {"message", MessageJson(*job->message.toCoreMessage())}});
}

// Marks the applet as closing, drops its jobs, waits for running calls to leave, then terminates
// and closes the library. The mark comes first: CallApplet then starts no new call, so busy can
// only fall while this waits.
void Core::Unload(const std::shared_ptr<Applet>& applet) {
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (applet->closing) return;  // another thread unloads it
    applet->closing = true;
    applets_.erase(applet->instance);
    cv_.notify_all();  // senders waiting for the container give up
  }
  DropQueued(applet, false);
  bool library;
  {
    std::lock_guard<std::mutex> guard(lock_);
    library = applet->handle != nullptr;
  }
  if (!library) {
    Write({{"call", "applet_unloaded"}, {"applet", applet->id}, {"instance", applet->instance}});
    return;
  }
  // Calls this thread is itself inside of cannot end while it waits, so they are left out. With
  // busy at 3 and a depth of 2, one call on another thread remains, and the wait ends when busy
  // reaches 2.
  const int mine = tInsideOf == applet.get() ? tInsideDepth : 0;
  {
    std::unique_lock<std::mutex> guard(lock_);
    cv_.wait(guard, [&] { return applet->busy <= mine; });
  }
  if (mine > 0) {
    // Closing it now would pull the library from under this very call.
    Write({{"call", "error"}, {"what", "unload of " + applet->id + " from inside it: left open"}});
    return;
  }
  // The applet's threads must have stopped before dlclose removes the code they run. The lock is
  // not held, as those threads may need it to get out of FromApplet.
  applet->terminate();
  void* handle;
  {
    std::lock_guard<std::mutex> guard(lock_);
    handle = applet->handle;
    applet->handle = nullptr;
  }
  dlclose(handle);
  Write({{"call", "applet_unloaded"}, {"applet", applet->id}, {"instance", applet->instance}});
}

// The control file picks the shape of each reply, and a mode not listed here gives the good one.
// For a session, "none" gives a result without a session element and "nonxml" a text that is not
// XML. Other commands get an empty reply.
std::string Core::Provisioning(const MessageObject& m) {
  json control = Control();
  // With an empty object the lookups below fall back to their defaults, so the good replies need
  // no settings.
  json p = control.contains("provisioning") ? control["provisioning"] : json::object();
  std::string reply;
  if (m.command == "qlx_openSession") {
    std::string mode = fake_support::GetString(p, "session", "ok");
    if (mode == "none") reply = "<result/>";
    else if (mode == "nonxml") reply = "no xml from provisioning";
    else reply = ResultWith("session", fake_support::GetString(p, "session_key", "fake-session-1"));
  } else if (m.command == "qlx_setLicenseAgreementInformation") {
    std::string mode = fake_support::GetString(p, "license", "success");
    if (mode == "nosuccess") reply = ResultWith("failure", "1");
    else if (mode == "nonxml") reply = "licence: no xml";
    else reply = ResultWith("success", "1");
  } else if (m.command == "qlx_closeSession") {
    std::string mode = fake_support::GetString(p, "close", "result");
    if (mode == "noresult") reply = "<done/>";
    else if (mode == "nonxml") reply = "close: no xml";
    else reply = "<result>1</result>";
  }
  return reply;
}

// The built-in applets are answered first, without a look at the map. For others, a first flag of
// 1 means the message is posted: the sender gets an empty reply and does not learn the applet's
// answer.
std::string Core::AppletCommand(const MessageObject& m) {
  if (m.targetAppletID == kProvisioningID) return Provisioning(m);
  if (m.targetAppletID == kAnalyticsID)
    return m.command == "zpxc.analytics.tlm.addGlobalParams" ? "true" : "";
  std::shared_ptr<Applet> applet = FindApplet(m.targetAppletID, m.targetInstanceID);
  if (!applet) {
    Write({{"call", "error"}, {"what", "no loaded applet " + m.targetAppletID}});
    return "";
  }
  if (m.flags[0] == 1) {
    auto job = std::make_shared<Job>();
    job->message = m;
    job->applet = applet;
    std::unique_lock<std::mutex> guard(lock_);
    // Tested and queued under one lock, so no job is added once StopDelivery has set stopping_.
    if (running_ && !stopping_) {
      queue_.push_back(job);
      cv_.notify_all();
      return "";
    }
    // CallApplet takes the lock itself, so it has to be released first.
    guard.unlock();
    CallApplet(applet, job->message);  // no delivery thread: at once
    return "";
  }
  MessageObject copy = m;
  return CallApplet(applet, copy);
}

// Runs the applet's message entry on the current thread and returns its reply as a string. A
// closing applet, or one without a library, gives an empty text and no journal line.
std::string Core::CallApplet(const std::shared_ptr<Applet>& applet, MessageObject& m) {
  {
    // The check and the count belong under one lock. Unload sets closing under it and then waits
    // for busy, so a call is either refused here or waited for there.
    std::lock_guard<std::mutex> guard(lock_);
    if (applet->closing || !applet->handle) return "";
    ++applet->busy;
  }
  const Applet* outerOf = tInsideOf;
  const int outerDepth = tInsideDepth;
  // The depth is 1 on entry and 2 when the applet's own call leads straight back into it on this
  // thread. Entering another applet starts again at 1; the outer values are put back afterwards.
  tInsideDepth = tInsideOf == applet.get() ? tInsideDepth + 1 : 1;
  tInsideOf = applet.get();
  FreeFn fn = nullptr;
  char* reply = applet->process(m.toCoreMessage(), &fn);
  // Copied before the free function runs, as the pointer may not be read after that.
  std::string text = reply ? reply : "";
  int freed = 0;
  if (reply && fn) freed = fn(reply);
  tInsideOf = outerOf;
  tInsideDepth = outerDepth;
  {
    std::lock_guard<std::mutex> guard(lock_);
    --applet->busy;
    // Wakes an Unload that waits for busy to fall.
    cv_.notify_all();
  }
  NoteDelivery("applet", m, reply != nullptr, text, fn != nullptr, freed);
  return text;
}

// Calls the container and returns its reply as a string. The callback is copied under the lock and
// called without it, because the container may send another message from inside it.
std::string Core::DeliverToContainer(MessageObject& m) {
  CoreMessageCallback callback;
  {
    std::lock_guard<std::mutex> guard(lock_);
    callback = container_;
  }
  FreeFn fn = nullptr;
  char* reply = callback ? callback(m.toCoreMessage(), &fn) : nullptr;
  std::string text = reply ? reply : "";
  int freed = 0;
  if (reply && fn) freed = fn(reply);
  NoteDelivery("container", m, reply != nullptr, text, fn != nullptr, freed);
  return text;
}

// Routes a message from an applet: Core commands and messages for other loaded applets are
// answered on this thread, the rest goes to the container. That includes messages whose target is
// the sender's own id or an applet that is not loaded.
char* Core::FromApplet(const CoreMessage* message, FreeFn* freeReply) {
  if (freeReply) *freeReply = nullptr;
  if (!message) return Hand(Answer{}, freeReply);
  MessageObject m = MessageObject::fromCoreMessage(*message);
  Write({{"call", "from_applet"}, {"message", MessageJson(*message)}, {"fields", fake_support::XmlLeaves(m.data)}});

  Answer a;
  if (m.messageType == VasaSDK::kMessageTypeCore) {
    a.text = CoreCommand(m);
    return Hand(a, freeReply);
  }
  if (m.targetAppletID == kProvisioningID || m.targetAppletID == kAnalyticsID ||
      (m.targetAppletID != m.senderAppletID && FindApplet(m.targetAppletID, "") != nullptr)) {
    a.text = AppletCommand(m);
    return Hand(a, freeReply);
  }

  // For the container.
  std::unique_lock<std::mutex> guard(lock_);
  // The delivery thread would wait for a job that only it can run, and without a running thread
  // nobody would take the job. In these cases the container is called right here.
  const bool inline_ = !running_ || stopping_ || std::this_thread::get_id() == deliveryId_;
  if (inline_) {
    guard.unlock();
    a.text = DeliverToContainer(m);
    return Hand(a, freeReply);
  }
  // Only a loaded applet that is not closing waits for the container.
  auto origin = applets_.find(m.senderInstanceID);
  // The shared pointer keeps the record readable during the wait below, even after Unload has
  // taken it out of the map.
  std::shared_ptr<Applet> sender = origin == applets_.end() ? nullptr : origin->second;
  if (!sender || sender->closing) {
    guard.unlock();
    return Hand(a, freeReply);
  }
  auto job = std::make_shared<Job>();
  job->message = m;
  // Lets DropQueued find the job by its sender. The job's applet stays null, which is how
  // DeliveryLoop knows it is for the container.
  job->origin = m.senderInstanceID;
  queue_.push_back(job);
  cv_.notify_all();
  // Ends when the job was delivered or dropped, when Core stops or when the sender is being
  // unloaded. The lock is free during the wait, so the delivery thread can take the job.
  cv_.wait(guard, [&] { return job->done || stopping_ || sender->closing; });
  // When the wait was given up, the container may still be answering; its reply then goes into the
  // job and is not used.
  a.text = job->done ? job->reply : "";
  guard.unlock();
  return Hand(a, freeReply);
}

// Runs queued jobs one at a time in the order they were added, so a slow container holds up those
// behind it.
void Core::DeliveryLoop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      cv_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      // Jobs still in the queue are left for StopDelivery to drop.
      if (stopping_) return;
      job = queue_.front();
      queue_.pop_front();
    }
    std::string reply;
    if (job->applet)
      reply = CallApplet(job->applet, job->message);
    else
      reply = DeliverToContainer(job->message);
    // The reply and done change under the lock together, so a sender that sees done also sees the
    // reply.
    std::lock_guard<std::mutex> guard(lock_);
    job->reply = reply;
    job->done = true;
    cv_.notify_all();
  }
}

// Ends the delivery thread after the job it is running, then drops what is left in the queue.
// Without a running thread it just clears the queue.
void Core::StopDelivery() {
  std::thread delivery;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    cv_.notify_all();
    // Moved out under the lock, so of two callers just one gets a thread to join. The join happens
    // after the lock is released, since the loop needs the lock to finish.
    if (running_ && std::this_thread::get_id() != deliveryId_) delivery = std::move(delivery_);
  }
  if (delivery.joinable()) {
    delivery.join();
  } else if (OnDeliveryThread()) {
    // A thread cannot join itself. It is detached because a joinable std::thread can be neither
    // destroyed nor assigned to without ending the program.
    Write({{"call", "error"}, {"what", "finalize from Core's own thread: the thread is left"}});
    std::lock_guard<std::mutex> guard(lock_);
    delivery_.detach();
  }
  DropQueued(nullptr, true);
  std::lock_guard<std::mutex> guard(lock_);
  running_ = false;
  deliveryId_ = std::thread::id();
}

// Works on a copy of the list, as Unload takes the lock itself and erases from the map, which
// would upset a loop over it.
void Core::UnloadAll() {
  std::vector<std::shared_ptr<Applet>> loaded;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [key, applet] : applets_) loaded.push_back(applet);
  }
  for (auto& applet : loaded) Unload(applet);
}

// Applets go first, while the delivery thread can still finish a job that one of them is waiting
// for. The scripted result changes the answer but not the work done.
int Core::Finalize(const char* reserved) {
  UnloadAll();
  StopDelivery();

  const int result =
      static_cast<int>(fake_support::GetInt(Control(), "finalize_result", CORE_STATUS_SUCCESS));
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Cleared after the thread has stopped, because a delivery still finishing reads container_.
    container_ = nullptr;
    log_ = nullptr;
  }
  Write({{"call", "finalize"},
         {"reserved", reserved ? json(reserved) : json(nullptr)},
         {"result", result}});
  return result;
}

}  // namespace

// This function and the two below sit outside the unnamed namespace so that the library's exports
// can call them.
int Initialize(const char* applicationXml, ContainerCallbacks* callbacks) {
  return Core::Get().Initialize(applicationXml, callbacks);
}

char* ProcessMessage(const CoreMessage* message, FreeFn* freeReply) {
  return Core::Get().Process(message, freeReply);
}

int Finalize(const char* reserved) { return Core::Get().Finalize(reserved); }

}  // namespace fake_core
