// The privacy-notice preference: a one-line XML file in the user's
// Application Support folder that other installers of the maker read and
// write too, so its place and form stay exactly these:
//
//   <Application Support>/Zentu/PII/com.zentu.pii.prefs
//   <prefs><property key="piiNoticeShown">YES</property><property
//   key="piiNoticeVersion">1.0</property><property key="timestamp">
//   %Y-%m-%d %H:%M:%S</property></prefs>
//   (one line, no declaration, no white space between elements, no line end)
//
// Only "piiNoticeShown" is read back: the notice counts as accepted when its
// text is "YES" in any letter case.
#pragma once

#include <string>

// The file's path below the console user's Application Support folder
// (special folder 12); empty when that folder cannot be had.
std::string piiNoticePreferencePath();

// Whether the file at `path` records an accepted notice. Nothing there, a
// file that is not XML or lacks the property: false. A folder there is
// damage: it is removed, following no link, and counts as not accepted.
bool readPiiNoticeShown(const std::string& path);

// The file's content with the given local time text.
std::string piiNoticeContent(const std::string& timestamp);

// Writes the file afresh: a folder at the path is removed (following no
// link), a file or link there is deleted, a missing parent folder is made;
// then the content goes in atomically. False when the write failed.
bool writePiiNoticeShown(const std::string& path, const std::string& timestamp);

// The local time now in the form "%Y-%m-%d %H:%M:%S".
std::string piiNoticeTimestamp();
