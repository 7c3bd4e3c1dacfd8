/*
 * Keeps the record of an accepted privacy notice in one small XML file. Reading and writing both
 * look first at what lies at the path and clear away what cannot be the file; then the reader asks
 * for one property, and the writer builds the whole text in memory and hands it on to be stored.
 * Nothing is remembered between calls: the path and the time text come in as arguments.
 */
#include "core/pii_notice_preference.h"

#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <ctime>

#include "platform/safe_fs.h"
#include "util/file_utils.h"
#include "util/path_utils.h"
#include "util/xml_parser.h"

namespace {

constexpr const char* kRelativePath = "/Zentu/PII/com.zentu.pii.prefs";
constexpr const char* kShownQuery = "/prefs/property[@key='piiNoticeShown']";

// What lies at the path, links not followed.
enum class Entry { kNothing, kFolder, kOther };

// Any lstat failure counts as nothing there, not just a missing entry. A link to a folder is
// kOther, so it is never taken for a folder and removed as a tree.
Entry EntryAt(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Entry::kNothing;
  return S_ISDIR(st.st_mode) ? Entry::kFolder : Entry::kOther;
}

bool AddProperty(XMLParser& doc, XMLNodeHandle root, const char* key, const std::string& text) {
  XMLNodeHandle node = nullptr;
  return doc.addChildToNode("property", text, root, node) && doc.addAttributeToNode(node, "key", key);
}

}  // namespace

std::string piiNoticePreferencePath() {
  std::string folder;
  if (!PathUtils::GetSpecialFolderPath(12, folder) || folder.empty()) return "";
  return folder + kRelativePath;
}

bool readPiiNoticeShown(const std::string& path) {
  if (path.empty()) return false;
  switch (EntryAt(path)) {
    case Entry::kNothing:
      return false;
    case Entry::kFolder:
      platform::RemoveTreeNoFollow(path);
      return false;
    case Entry::kOther:
      break;
  }
  XMLParser doc;
  if (!doc.initWithXMLPath(path)) return false;
  std::string shown;
  if (!doc.stringValueForXQuery(kShownQuery, shown)) return false;
  // strncasecmp stops after three characters, so the length test is what turns away a longer text
  // such as "YES please".
  return shown.size() == 3 && strncasecmp(shown.c_str(), "YES", 3) == 0;
}

std::string piiNoticeContent(const std::string& timestamp) {
  XMLParser doc;
  XMLNodeHandle root = nullptr;
  std::string xml;
  if (!doc.initWithXMLString("<prefs/>") || !doc.getRootNode(root) ||
      !AddProperty(doc, root, "piiNoticeShown", "YES") || !AddProperty(doc, root, "piiNoticeVersion", "1.0") ||
      !AddProperty(doc, root, "timestamp", timestamp) || !doc.getNodeXMLStringOfNode(root, xml)) {
    return "";
  }
  return xml;
}

bool writePiiNoticeShown(const std::string& path, const std::string& timestamp) {
  if (path.empty()) return false;
  switch (EntryAt(path)) {
    case Entry::kFolder:
      platform::RemoveTreeNoFollow(path);
      break;
    case Entry::kOther:
      unlink(path.c_str());
      break;
    case Entry::kNothing: {
      // "/a/b/x.prefs" gives "/a/b". The other cases need no such step, since an entry that exists
      // has its parent.
      std::string parent = path.substr(0, path.rfind('/'));
      FileUtils::CreateDirectory(parent, false, nullptr);
      break;
    }
  }
  std::string content = piiNoticeContent(timestamp);
  return !content.empty() && FileUtils::CreateFileWithContentAtPath(path, content);
}

std::string piiNoticeTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[256];
  if (localtime_r(&now, &local) == nullptr) return "";
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}
