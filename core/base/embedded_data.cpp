/*
 * Finds the disk image behind the running bundle, cuts a base64 entry out of the property list
 * text inside it, and decodes that entry. Control runs from getEmbeddedData through
 * readProductDetailsFromDmg, which first calls getSelfDmgPath for the image file and then passes
 * an open descriptor to readProductDetailsFromImage. The first step that fails ends the chain with
 * false, and the caller's output string is written only on success. The context's volumePath is
 * the one result that can remain set after a failure.
 */
#include "core/base/embedded_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <plist/plist.h>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "platform/child_process.h"
#include "platform/disk_image.h"
#include "platform/property_list.h"
#include "platform/settings.h"
#include "platform/signed_file.h"
#include "platform/tree_compare.h"
#include "platform/volumes.h"
#include "util/os_info.h"
#include "util/path_utils.h"
#include "util/string_utils.h"

namespace {

constexpr char kModule[] = "ApplicationContext";

// Each byte is widened to unsigned 32 bits before the shift, so a top byte of 0x80 or more never
// reaches the sign bit of an int. The bytes 00 00 02 00 give 512.
uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Fills the whole buffer or fails. pread may return fewer bytes than asked, so the loop continues
// from what is done; an interrupted call is retried, and reaching the end of the file early counts
// as failure.
bool ReadAt(int fd, char* buf, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The image whose volume is mounted at `mountPoint` in the image tool's
// "info -plist" listing.
bool ImageAtMountPoint(const std::string& listing, const std::string& mountPoint, std::string& imagePath) {
  // The return value says whether the listing could be read, not whether an image was found. With
  // no match the result is true and imagePath is left as it was, so the caller must also test it
  // for being empty.
  auto root = platform::ParsePropertyList(listing);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return false;
  plist_t images = plist_dict_get_item(root.get(), "images");
  if (images == nullptr || plist_get_node_type(images) != PLIST_ARRAY) return true;
  for (uint32_t i = 0; i < plist_array_get_size(images); ++i) {
    plist_t image = plist_array_get_item(images, i);
    plist_t entities = plist_get_node_type(image) == PLIST_DICT ? plist_dict_get_item(image, "system-entities")
                                                                 : nullptr;
    if (entities == nullptr || plist_get_node_type(entities) != PLIST_ARRAY) continue;
    for (uint32_t j = 0; j < plist_array_get_size(entities); ++j) {
      std::string mounted, dev;
      plist_t entity = plist_array_get_item(entities, j);
      platform::PlistDictString(entity, "mount-point", &mounted);
      platform::PlistDictString(entity, "dev-entry", &dev);
      if (mounted == mountPoint || dev == mountPoint) {
        imagePath.clear();
        platform::PlistDictString(image, "image-path", &imagePath);
        return true;
      }
    }
  }
  return true;
}

}  // namespace

bool getSelfDmgPath(std::string& imagePath, std::string& volumePath) {
  std::string appPath;
  PathUtils::GetSpecialFolderPath(16, appPath);
  bootstrapperLog(10, kModule, "", "getSelfDmgPath appPath is %s", appPath.c_str());
  // From 10.12 on a bundle opened from an image may run from a randomised
  // copy elsewhere; the versions after 10 count as recent too.
  OSVersion os;
  // If the version cannot be read, this is false and the path comparison is used. 10.11 gives
  // false; 10.12 and 11.0 give true.
  bool recent = GetCurrentOSVersion(os) && (os.major > 10 || (os.major == 10 && os.minor >= 12));
  const std::string volumes = platform::Resolve("/Volumes");
  // Without the randomised copy, a bundle outside the volumes folder cannot match by path, so the
  // search ends here. On recent systems its path proves nothing, so the search goes on.
  if (appPath.rfind(volumes, 0) != 0 && !recent) return false;

  std::string appName;
  PathUtils::GetLastPathComponent(appPath, appName);
  std::vector<platform::VolumeInfo> table = platform::ListVolumes();
  const platform::VolumeInfo* match = nullptr;
  for (const auto& volume : table) {
    const std::string& p = volume.path;
    if (p.rfind(volumes + "/", 0) != 0) continue;
    // The closing slash keeps a volume named "App" from matching a bundle on a volume named "App
    // 2".
    std::string ps = p.back() == '/' ? p : p + "/";
    bool matches = recent ? platform::TreesEqual(appPath, ps + appName) : appPath.rfind(ps, 0) == 0;
    if (matches) {
      match = &volume;
      break;
    }
  }
  // Tested after the loop, so a first match that is not removable ends the search instead of
  // letting a later volume be tried.
  if (match == nullptr || !match->removable) return false;
  volumePath = match->path;

  std::string listing;
  int status = -1;
  if (!platform::RunTool(platform::ToolPath("hdiutil"), {"info", "-plist"}, &status, &listing, true) ||
      listing.empty()) {
    return false;
  }
  std::string found;
  if (!ImageAtMountPoint(listing, match->path, found) || found.empty()) return false;
  imagePath = found;
  return true;
}

bool readProductDetailsFromImage(int fd, std::string& out) {
  int64_t contentLength = platform::SignedContentLength(fd);
  // Also keeps the trailer's offset below from becoming negative.
  if (contentLength < static_cast<int64_t>(platform::kDiskImageTrailerSize)) return false;
  unsigned char trailer[platform::kDiskImageTrailerSize];
  if (!ReadAt(fd, reinterpret_cast<char*>(trailer), sizeof trailer,
              static_cast<off_t>(contentLength - static_cast<int64_t>(sizeof trailer)))) {
    return false;
  }
  const uint64_t offset = BigEndian32(trailer + 220);
  const uint64_t length = BigEndian32(trailer + 228);
  const uint64_t size = static_cast<uint64_t>(contentLength);
  // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
  // could overflow. With size 1000 and offset 900, a length of 200 exceeds the remaining 100 and
  // is refused.
  if (offset > size || length > size - offset) return false;
  std::string text(length, '\0');
  if (length > 0 && !ReadAt(fd, text.data(), length, static_cast<off_t>(offset))) return false;
  // The search is bounded by the buffer's size, so text without a NUL is kept whole.
  text.resize(strnlen(text.data(), text.size()));

  size_t key = text.find("<key>ProductDetails</key>");
  if (key == std::string::npos) return false;
  size_t open = text.find("<string>", key);
  if (open == std::string::npos) return false;
  // Moves past the 8 characters of the marker; if it starts at 50, the value starts at 58, and a
  // closing marker at 62 yields 4 characters.
  open += strlen("<string>");
  size_t close = text.find("</string>", open);
  if (close == std::string::npos) return false;
  out = text.substr(open, close - open);
  return true;
}

bool ApplicationContext::readProductDetailsFromDmg(std::string& out) {
  std::string imagePath;
  if (!getSelfDmgPath(imagePath, volumePath)) {
    bootstrapperLog(40, kModule, "", "Unable to fetch mounted DMG path");
    return false;
  }
  bootstrapperLog(20, kModule, "", "Mounted DMG path : %s", imagePath.c_str());
  // Opened for update as the installer does (so an image the user may not
  // write is refused); nothing is written.
  int fd = open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    bootstrapperLog(40, kModule, "", "Unable to read DMG file from path: %s", imagePath.c_str());
    return false;
  }
  // The result is kept so that the descriptor is closed on success and failure alike.
  bool found = readProductDetailsFromImage(fd, out);
  close(fd);
  return found;
}

bool ApplicationContext::getEmbeddedData(std::string& out) {
  std::string text;
  // The decoder takes a signed 32-bit length, so longer text is refused before the cast below
  // could change its value.
  if (!readProductDetailsFromDmg(text) || text.size() > INT32_MAX) return false;
  unsigned char* bytes = nullptr;
  uint32_t length = 0;
  if (!StringUtils::utilDecodeBase64Data(text.c_str(), static_cast<int32_t>(text.size()), &bytes, length,
                                         nullptr)) {
    return false;
  }
  // Uses the decoder's length instead of looking for a terminator, so zero bytes in the decoded
  // data survive.
  out.assign(bytes != nullptr ? reinterpret_cast<const char*>(bytes) : "", length);
  delete[] bytes;
  return true;
}
