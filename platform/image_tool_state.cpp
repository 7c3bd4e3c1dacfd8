/*
 * Keeps the list of attached images in a property list file, guarded by a separate lock file. Lock
 * takes the flock and loads the file into `records`; a writer changes them and calls Save while
 * the lock is still held, and the destructor releases it. Save depends on an earlier exclusive
 * Lock, which sets the folder and makes it if needed. Parsing and printing are counterparts: what
 * the listing writes for a complete record, the parser reads back.
 */
#include "platform/image_tool_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <plist/plist.h>

#include "platform/fd_io.h"
#include "platform/property_list.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"

namespace platform {
namespace {

bool MakeFolders(const std::string& path, mode_t mode) {
  // `mode` applies to root alone; for other users the folders get the default mode less the umask.
  if (geteuid() == 0) return MakeFoldersNoFollow(path, mode, -1, -1);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // create_directories returns false for a folder that already exists, so the error code and the
  // folder itself are asked instead.
  return !ec && std::filesystem::is_directory(path);
}

// A missing or non-boolean flag is false.
bool DictBool(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

}  // namespace

bool ParseAttachedImages(const std::string& text, std::vector<AttachedImage>* out) {
  // `root` owns the whole tree; the nodes taken from it below are borrowed and must not be freed.
  auto root = ParsePropertyList(text);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return false;
  plist_t images = plist_dict_get_item(root.get(), "images");
  if (images == nullptr || plist_get_node_type(images) != PLIST_ARRAY) return false;
  // Collected apart from `out`, which stays as it was when the text is refused.
  std::vector<AttachedImage> records;
  for (uint32_t i = 0; i < plist_array_get_size(images); ++i) {
    plist_t image = plist_array_get_item(images, i);
    // An unusable entry is passed over without giving up the rest of the list.
    if (plist_get_node_type(image) != PLIST_DICT) continue;
    plist_t entities = plist_dict_get_item(image, "system-entities");
    if (entities == nullptr || plist_get_node_type(entities) != PLIST_ARRAY ||
        plist_array_get_size(entities) == 0) {
      continue;
    }
    // Only the first entity is looked at, which is where AttachedImagesListing puts the device and
    // mount point.
    plist_t entity = plist_array_get_item(entities, 0);
    AttachedImage r;
    if (PlistDictString(image, "image-path", &r.image) &&
        PlistDictString(entity, "mount-point", &r.mountPoint) && PlistDictString(entity, "dev-entry", &r.dev) &&
        !r.image.empty() && !r.mountPoint.empty() && !r.dev.empty()) {
      r.removable = DictBool(image, "removable");
      // A listing without the flag says nothing: only "writeable" false is read-only.
      plist_t writeable = plist_dict_get_item(image, "writeable");
      // DictBool gives false for a missing flag too, so negating it alone would turn an image
      // without "writeable" read-only. The presence and type checks prevent that: missing gives
      // false, "writeable" false gives true.
      r.readOnly = writeable != nullptr && plist_get_node_type(writeable) == PLIST_BOOLEAN &&
                   !DictBool(image, "writeable");
      records.push_back(std::move(r));
    }
  }
  *out = std::move(records);
  return true;
}

std::string AttachedImagesListing(const std::vector<AttachedImage>& records) {
  plist_t root = plist_new_dict();
  // Setting or appending an item hands it to its parent, so freeing the root at return frees the
  // whole tree.
  PlistPtr owner(root);
  plist_t images = plist_new_array();
  for (const auto& r : records) {
    plist_t image = plist_new_dict();
    plist_dict_set_item(image, "image-path", plist_new_string(r.image.c_str()));
    plist_dict_set_item(image, "removable", plist_new_bool(r.removable));
    plist_dict_set_item(image, "writeable", plist_new_bool(!r.readOnly));
    plist_t entity = plist_new_dict();
    plist_dict_set_item(entity, "content-hint", plist_new_string("Apple_HFS"));
    plist_dict_set_item(entity, "dev-entry", plist_new_string(r.dev.c_str()));
    plist_dict_set_item(entity, "mount-point", plist_new_string(r.mountPoint.c_str()));
    plist_t entities = plist_new_array();
    plist_array_append_item(entities, entity);
    plist_dict_set_item(image, "system-entities", entities);
    plist_array_append_item(images, image);
  }
  // Set even when there are no records, because the parser refuses a listing without "images".
  plist_dict_set_item(root, "images", images);
  return PropertyListXml(root);
}

ImageToolState::~ImageToolState() {
  // Closing the descriptor releases the flock.
  if (lockFd_ >= 0) close(lockFd_);
}

// Meant to be called once per object, as lockFd_ holds a single descriptor. It waits while another
// holder has a conflicting lock.
bool ImageToolState::Lock(bool exclusive) {
  dir_ = Resolve("/var/db/hdiutil");
  records.clear();
  if (exclusive) {
    if (!MakeFolders(dir_, 0755)) return false;
    // The lock has its own file because Save replaces images.plist: a flock on that would stay
    // with the old file, and the next process would lock the new one.
    lockFd_ = open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  } else {
    lockFd_ = open((dir_ + "/lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The reader goes on without a lock and with empty records; lockFd_ stays -1, so the
    // destructor closes nothing.
    if (lockFd_ < 0 && errno == ENOENT) return true;  // nothing attached yet
  }
  if (lockFd_ < 0 || flock(lockFd_, exclusive ? LOCK_EX : LOCK_SH) != 0) return false;
  std::string text;
  // Opened after the lock is held, so no writer using the lock can replace the list in between.
  // The lock file can exist before a first Save, so a missing list means no records.
  int fd = open((dir_ + "/images.plist").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  // A record file that does not read counts as nothing attached.
  ParseAttachedImages(text, &records);
  return true;
}

bool ImageToolState::Save() const {
  std::string text = AttachedImagesListing(records);
  // A fixed name is enough, since the exclusive lock admits one writer at a time.
  std::string temp = dir_ + "/images.plist.new";
  // A leftover of an interrupted Save would make the O_EXCL open fail.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteFully(fd, text);
  // close comes first in the condition so that it runs even after a failed write, and its own
  // error counts as a failed save.
  ok = close(fd) == 0 && ok;
  // Renamed only when fully written: on failure the old list stays, and a reader sees either the
  // old or the new one.
  return ok && rename(temp.c_str(), (dir_ + "/images.plist").c_str()) == 0;
}

bool ReadAttachedImages(std::vector<AttachedImage>* out) {
  // The shared lock lasts until this object goes out of scope, after the records have been moved
  // out.
  ImageToolState state;
  if (!state.Lock(false)) return false;
  *out = std::move(state.records);
  return true;
}

}  // namespace platform
