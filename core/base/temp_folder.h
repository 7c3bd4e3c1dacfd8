// Private folders in the shared temporary folder, where every user may
// create: the context's extraction folder (the elevated child extracts and
// loads code there) and the relaunched copy's folder.
#pragma once

#include <string>

// Makes a folder named by a fresh GUID directly in the temporary folder
// (special folder 15), exclusively (an existing entry of that name fails,
// nothing planted is followed), mode 0700, owned by the user the process runs
// as. Returns its path, or "" with errno set. With `folderFd` the open folder
// is handed back too (the caller closes it).
std::string makeFreshTempFolder(int* folderFd = nullptr);
