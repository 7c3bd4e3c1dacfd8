// Finding the disk image the running bundle was opened from, and reading the
// product description embedded in it.
//
// The image's trailer is the last 512 bytes of the file's content (a
// code-signature block after it is passed over). Of it only the low 32-bit
// big-endian words of the property list's offset (bytes 220-223) and length
// (bytes 228-231) are read; nothing else is checked. The property list is
// read as text up to its first NUL and searched, not parsed: the entry is the
// text between the first "<string>" after the first
// "<key>ProductDetails</key>" and the first "</string>" after that.
#pragma once

#include <string>

// The image file and the mount point of its volume. The bundle must lie on a
// removable volume directly in /Volumes (below the platform root), found by
// comparing the bundle with the volume's copy of it (or, on systems before
// 10.12, by its path), and the image tool must list an image at that mount
// point. `volumePath` is set once the volume is found, even when the image
// tool then does not list it.
bool getSelfDmgPath(std::string& imagePath, std::string& volumePath);

// The entry's text from an open image file; false when the trailer, the
// property list or one of the three markers is missing, or the property list
// does not lie inside the file.
bool readProductDetailsFromImage(int fd, std::string& out);
