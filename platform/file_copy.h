// Copying files, links and folder trees with their modes, links kept as links.
#pragma once

#include <string>

namespace platform {

// Copies the item at `source` (not following it when it is a link) to
// `target`. Without `merge` the target must not exist (EEXIST). With `merge`
// a folder is copied into an existing folder and existing files and links
// are replaced. Copies belong to the caller; permission bits are kept,
// set-id bits are not. As root no link in the target's folders is followed
// unless root owns it. False with errno set; a failed copy may leave part of
// the tree.
bool CopyTree(const std::string& source, const std::string& target, bool merge);

}  // namespace platform
