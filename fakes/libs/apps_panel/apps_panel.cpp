/*
 * Plays a scripted panel against the SDK. Messages enter through Process, where the SDK's handlers
 * answer them, the journal records them, and Fire compares them with the scenario's reactions. A
 * reaction that matches puts its steps into pending_, and the player thread sends them one script
 * after another, so a message is answered without waiting for the script it sets off. lock_ guards
 * the default context, the reaction counters, the pending scripts and the stop flag, and is
 * released while a step waits for its reply.
 */
#include "fakes/libs/apps_panel/apps_panel.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "applets/sdk/applet_messaging.h"
#include "fakes/libs/core/core_journal.h"
#include "fakes/support/fake_support.h"

namespace fake_apps_panel {

using json = nlohmann::json;

// Answers every container command with nothing; what came is in the journal.
class FakeAppsPanel::Container : public VasaSDK::ContainerMessageManager {};

namespace {
void Write(json entry) { fake_core::Journal("apps_panel", std::move(entry)); }
}  // namespace

FakeAppsPanel::FakeAppsPanel(Scenario scenario) : scenario_(std::move(scenario)) {
  containerMessageManager = new Container;
  // Registered although nothing is done with them, so that these commands count as handled and do
  // not end in the SDK's "not defined" line.
  stringHandlers.add("UserAction", &FakeAppsPanel::OnIgnored);
  stringHandlers.add("proxyCredentialsUpdated", &FakeAppsPanel::OnIgnored);
  stringHandlers.add("ShowFileOpenDialog_Response", &FakeAppsPanel::OnIgnored);
  stringHandlers.add("ProcessCommandLine", &FakeAppsPanel::OnProcessCommandLine);
  stringHandlers.add("GetProductInfo", &FakeAppsPanel::OnGetProductInfo);
  context_ = scenario_.context;
  // One counter per reaction, under the same index as in scenario_.reactions.
  seen_.assign(scenario_.reactions.size(), 0);
  fired_.assign(scenario_.reactions.size(), 0);
}

// The player uses the members and has to be joined before they go; destroying a thread that is
// still joinable ends the program.
FakeAppsPanel::~FakeAppsPanel() { Stop(); }

bool FakeAppsPanel::Start(const char* commandLineXml, const ContainerCallbacks* callbacks) {
  Init(commandLineXml, callbacks);
  Write({{"call", "init"},
                   {"appletID", appletID},
                   {"appletVersion", appletVersion},
                   {"appletInstanceID", appletInstanceID},
                   {"appletDIR", appletDIR},
                   {"isHighDPI", isHighDPI}});
  // The "load" reactions are only queued by the next call. Their steps run on this thread, so
  // Start does not wait for them.
  player_ = std::thread([this] { Play(); });
  Fire("load", json::object());
  return true;
}

// May run twice, as when the owner stops the panel and then deletes it: the second pass finds
// nothing to join. stopping_ is not cleared again, so a stopped panel cannot play any more.
void FakeAppsPanel::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Joined with lock_ released, since the player needs it to see stopping_ and return.
  // Unregistering comes after that because the player sends in the panel's name.
  if (player_.joinable()) player_.join();
  Unregister();
}

char* FakeAppsPanel::Process(const CoreMessage* message, FreeFn* freeReply) {
  // Cleared first so that the early return hands out a literal without a function to free it.
  if (freeReply) *freeReply = nullptr;
  if (!message) return const_cast<char*>("");
  VasaSDK::MessageObject m = VasaSDK::MessageObject::fromCoreMessage(*message);
  VasaSDK::AppletMessageOutput out;
  // The handler runs before Fire, so a script set off by "ProcessCommandLine" already finds the
  // context taken from the product file. It also means that "product_info_file" is journaled ahead
  // of the "received" line of its message.
  const bool handled = HandleMessage(message, &out);
  json fields = fake_support::XmlLeaves(m.data);
  Write({{"call", "received"},
                   {"command", m.command},
                   {"data", m.data},
                   {"fields", fields},
                   {"flags", m.flags},
                   {"sender",
                    {{"id", m.senderAppletID},
                     {"version", m.senderAppletVersion},
                     {"instance", m.senderInstanceID}}},
                   {"handled", handled},
                   {"reply", out.cText ? std::string(out.cText) : out.text}});
  Fire(m.command, fields);
  return const_cast<char*>(out.toCText(freeReply));
}

VasaSDK::AppletMessageOutput FakeAppsPanel::OnIgnored(const std::string&) { return {}; }

VasaSDK::AppletMessageOutput FakeAppsPanel::OnProcessCommandLine(const std::string& data) {
  json args = fake_support::XmlLeaves(data);
  if (!args.is_object() || !args.contains("inputXmlPath")) return {};
  const std::string path = args["inputXmlPath"].get<std::string>();
  // Stays null when the file cannot be opened; the line is journaled all the same, with the path
  // that was tried.
  json fields = nullptr;
  std::ifstream in(path);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    fields = fake_support::XmlLeaves(text.str());
  }
  Write({{"call", "product_info_file"}, {"path", path}, {"fields", fields}});
  // The player reads context_ under this lock when it builds a step. A context given by the
  // scenario wins; without one, a SAPCode of "PHSP" becomes the default.
  std::lock_guard<std::mutex> guard(lock_);
  if (scenario_.context.empty() && fields.is_object() && fields.contains("SAPCode"))
    context_ = fields["SAPCode"].get<std::string>();
  return {};
}

VasaSDK::AppletMessageOutput FakeAppsPanel::OnGetProductInfo(const std::string&) {
  return {ProductInfoReply(scenario_)};
}

void FakeAppsPanel::Fire(const std::string& on, const json& fields) {
  // Collected under the lock and written to the journal after it is released.
  std::vector<json> firedLines;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 0; i < scenario_.reactions.size(); ++i) {
      const Reaction& r = scenario_.reactions[i];
      if (r.on != on) continue;
      bool matches = true;
      // Each pair of where has to be found among the fields with an equal value. With an empty
      // where, the name alone decides.
      for (const auto& [key, value] : r.where) {
        if (!fields.is_object() || !fields.contains(key) || fields[key] != value) {
          matches = false;
          break;
        }
      }
      if (!matches) continue;
      // Only matching messages are counted. With skip 1 and times 1, the first match raises seen_
      // to 1 and is passed over, the second raises it to 2 and fires, and the third stops at the
      // next check because fired_ is already 1. A times of 0 sets no limit.
      if (++seen_[i] <= r.skip) continue;
      if (r.times != 0 && fired_[i] >= r.times) continue;
      ++fired_[i];
      pending_.push_back(r.steps);
      firedLines.push_back({{"call", "fired"}, {"on", on}, {"reaction", i}});
    }
    cv_.notify_all();
  }
  for (json& line : firedLines) Write(std::move(line));
}

// Runs one script to its end before taking the next, in the order in which they fired. The lock is
// held except while waiting and while sending.
void FakeAppsPanel::Play() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    cv_.wait(guard, [&] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    std::vector<Step> steps = std::move(pending_.front());
    pending_.pop_front();
    for (const Step& step : steps) {
      // The delay starts when the step before is finished, the wait for its reply included.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.afterMs);
      if (cv_.wait_until(guard, until, [&] { return stopping_; })) return;
      Message message;
      std::string error;
      if (!BuildStep(step.written, context_, &message, &error)) {  // checked when read
        Write({{"call", "error"}, {"what", error}});
        continue;
      }
      // The reply may take long, and the receiver may send to the panel before it answers. With
      // lock_ held, that message would block in Fire and neither side could go on; Stop would be
      // blocked as well.
      guard.unlock();
      std::string reply =
          VasaSDK::sendAppletMessage(this, message.target, "1.0", message.command, message.data);
      Write({{"call", "sent"},
                       {"command", message.command},
                       {"data", message.data},
                       {"reply", reply}});
      guard.lock();
      if (stopping_) return;
    }
  }
}

}  // namespace fake_apps_panel
