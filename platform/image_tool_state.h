// The image tool's record of attached images, shared by the tool (which
// changes it) and the volume table (which reads it).
//
// It lives in <root>/var/db/hdiutil: "images.plist" holds the records as the
// tool's "info -plist" listing prints them, and the flock of "lock" beside it
// guards them: the tool holds it exclusively while it attaches or detaches,
// readers share it. A record keeps the image file, the mount point, the
// device name and the volume's flags (an attached image is removable and
// read-only).
#pragma once

#include <string>
#include <vector>

namespace platform {

struct AttachedImage {
  std::string image;       // the image file
  std::string mountPoint;  // below the root
  std::string dev;         // "/dev/diskN"
  bool removable = false;
  bool readOnly = false;
};

// The records of a listing's text; entries without an image path, a mount
// point or a device are left out. False when the text is no property list
// of that shape.
bool ParseAttachedImages(const std::string& text, std::vector<AttachedImage>* out);
// The listing's text for the records.
std::string AttachedImagesListing(const std::vector<AttachedImage>& records);

// The records under the lock, loaded when it is taken.
class ImageToolState {
 public:
  ImageToolState() = default;
  ~ImageToolState();
  ImageToolState(const ImageToolState&) = delete;
  ImageToolState& operator=(const ImageToolState&) = delete;

  // Exclusive: the writer's lock, making the folder when missing. Shared: a
  // reader's, which needs no write access (a user lists what root attached);
  // nothing recorded yet is no error. False when the lock cannot be had.
  bool Lock(bool exclusive);
  // Replaces the record file (a new file beside it, renamed into place).
  bool Save() const;
  const std::string& dir() const { return dir_; }

  std::vector<AttachedImage> records;

 private:
  std::string dir_;
  int lockFd_ = -1;
};

// The records as a reader sees them (shared lock). False when they cannot be
// read; nothing attached is an empty list.
bool ReadAttachedImages(std::vector<AttachedImage>* out);

}  // namespace platform
