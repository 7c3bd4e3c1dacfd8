/*
 * Helpers shared by the fakes. A settings file named by the environment maps keys to the paths of
 * control files and journals; it is read again on every lookup, so a test can change a fake's
 * behaviour while it runs. XML is flattened into JSON that is easy to log and compare.
 * AnswerThreads runs delayed answers on threads whose waits Stop can cut short.
 */
#include "fakes/support/fake_support.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/fd_io.h"
#include "platform/settings.h"

namespace fake_support {
namespace {

// Keeps the journal lines of this process's threads apart; O_APPEND puts each write at the current
// end when other processes share the file.
std::mutex gJournalLock;

bool ReadText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  *out = buf.str();
  return true;
}

}  // namespace

// An unset variable, text that does not parse and an absent key all give "", which ReadControl and
// Journal take as not configured.
std::string Setting(const std::string& key) {
  const char* file = std::getenv("KIV_PLATFORM");
  std::string text;
  if (!file || !*file) return "";
  // A file gone since the process started (the elevated child's private
  // settings outlive it only so long): the platform it started on.
  if (!ReadText(file, &text)) return platform::Settings::Get().Find(key).value_or("");
  std::map<std::string, std::string> values;
  if (!platform::Settings::Parse(text, &values)) return "";
  auto it = values.find(key);
  return it == values.end() ? "" : it->second;
}

nlohmann::json ReadControl(const std::string& controlKey, std::string* error) {
  error->clear();
  std::string path = Setting(controlKey);
  std::string text;
  // No control file is the normal case and gives an empty object without an error; only a file
  // with bad content sets one.
  if (path.empty() || !ReadText(path, &text)) return nlohmann::json::object();
  // With false as the last argument the parser returns a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "control file " + path + " is not a JSON object";
    return nlohmann::json::object();
  }
  return j;
}

// A value of another type counts as missing, so neither 1 nor "true" is read as true.
bool GetBool(const nlohmann::json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A number written as 2.0 is a float to the parser and gives the fallback.
int64_t GetInt(const nlohmann::json& object, const char* key, int64_t fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

std::string GetString(const nlohmann::json& object, const char* key,
                      const std::string& fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Takes the entry by value, so the added pid and time do not show in the caller's object.
void Journal(const std::string& journalKey, nlohmann::json entry) {
  std::string path = Setting(journalKey);
  if (path.empty()) return;
  entry["pid"] = getpid();
  entry["time_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::string line =
      entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> guard(gJournalLock);
  // Opened for each entry, so a journal that was moved or deleted is created anew. O_NOFOLLOW
  // refuses a path that ends in a symbolic link.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st;
  // Anything but a regular file, such as a device, gets no line.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) platform::WriteFully(fd, line);
  close(fd);
}

// Gives null for text that does not parse. The children are [name, text] pairs rather than an
// object, which keeps their order and repeated names.
nlohmann::json XmlChildren(const std::string& xml) {
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return nullptr;
  nlohmann::json result = nullptr;
  if (xmlNodePtr root = xmlDocGetRootElement(doc)) {
    nlohmann::json children = nlohmann::json::array();
    for (xmlNodePtr n = root->children; n; n = n->next) {
      if (n->type != XML_ELEMENT_NODE) continue;
      // Joins the text of all descendants: a child <a>1<b>2</b></a> becomes ["a", "12"]. libxml2
      // allocates the string, so it has to be freed.
      xmlChar* text = xmlNodeGetContent(n);
      children.push_back({reinterpret_cast<const char*>(n->name),
                          text ? reinterpret_cast<const char*>(text) : ""});
      xmlFree(text);
    }
    result = {{"root", reinterpret_cast<const char*>(root->name)}, {"children", children}};
  }
  xmlFreeDoc(doc);
  return result;
}

namespace {

bool HasElementChild(const xmlNode* node) {
  for (const xmlNode* c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return true;
  return false;
}

// Walks siblings in a loop and nested elements by recursion. An element with element children adds
// only what lies below it; text directly inside it is dropped.
void CollectLeaves(const xmlNode* node, nlohmann::json& out) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (HasElementChild(node)) {
      CollectLeaves(node->children, out);
      continue;
    }
    std::string name = reinterpret_cast<const char*>(node->name);
    // The first leaf in document order wins: <r><a><x>1</x></a><x>2</x></r> gives "x" the value
    // "1".
    if (out.contains(name)) continue;
    xmlChar* text = xmlNodeGetContent(node);
    out[name] = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
  }
}

}  // namespace

nlohmann::json XmlLeaves(const std::string& xml) {
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  if (const xmlNode* root = xmlDocGetRootElement(doc)) {
    for (const xmlAttr* a = root->properties; a; a = a->next) {
      xmlChar* value = xmlNodeListGetString(doc, a->children, 1);
      // "@" cannot begin an element name, so attributes and leaves do not collide.
      out[std::string("@") + reinterpret_cast<const char*>(a->name)] =
          value ? reinterpret_cast<const char*>(value) : "";
      xmlFree(value);
    }
    // Starts at the root itself, so a root without child elements is a leaf: <r>5</r> gives {"r":
    // "5"}.
    CollectLeaves(root, out);
  }
  xmlFreeDoc(doc);
  return out;
}

// One pass over the input, so the "&" of an entity just written is not escaped again. Text that is
// already escaped is escaped once more: "&lt;" becomes "&amp;lt;".
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void AnswerThreads::Run(std::function<void(const Wait& wait)> body) {
  std::lock_guard<std::mutex> guard(lock_);
  threads_.emplace_back([this, body = std::move(body)] {
    // The body gets a wait function that returns true after the full time and false once Stop has
    // begun; the body should return soon after a false, since Stop joins it.
    body([this](int64_t ms) {
      std::unique_lock<std::mutex> wait(lock_);
      // The predicate covers a Stop that came before the wait began, as well as spurious wake-ups.
      wake_.wait_for(wait, std::chrono::milliseconds(ms), [this] { return stopping_; });
      return !stopping_;
    });
  });
}

void AnswerThreads::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    // The threads are moved out so that they can be joined without the lock. A waiting body needs
    // lock_ to wake up, and joining while holding it would never finish.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> guard(lock_);
  // Cleared only after the joins, when those threads can no longer miss the stop; the object can
  // then run new bodies.
  stopping_ = false;
}

}  // namespace fake_support
