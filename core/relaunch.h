// The relaunch from a temporary copy at the end of a run: the UI process
// copies its own bundle into a fresh private folder in the temporary folder
// and starts the copy's "Contents/MacOS/Install" with the arguments that
// make it wait for this process and detach the disk image, and, for the
// "zpx" and "notification" variants, wait for the installed product
// (core/temporary_copy.h). The workflow manager's members of these names
// forward here; they run on the workflow thread and log as
// "WorkflowManager".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ApplicationContext;

// Written into the copy's folder by copyAppToTempFolder, so that the copy
// removes only a folder the relaunch made.
inline constexpr char kRelaunchMarkerName[] = ".kiv-relaunched-copy";

// Builds the arguments, copies the bundle and starts the copy (not waited
// for); nothing is copied or started when there are no arguments.
void relaunchFromTempCopy(ApplicationContext& context);
// Appends "--volumeName=" and "--parentPID=" when the image's mount path is
// known, then "--productPID=" and "--kivExp=" for a running product of the
// "zpx" or "notification" variant; true when anything was appended.
bool buildRelaunchArguments(ApplicationContext& context, std::vector<std::string>& arguments);
// The path of the copy's executable, or "" on failure. The folder is a
// fresh GUID folder (core/base/temp_folder.h) holding the marker.
std::string copyAppToTempFolder();
// The id of the first running process whose executable is the installed
// product's launch path, or -1.
int32_t findRunningProductProcessId(ApplicationContext& context);

// A relaunched copy's own folder: GUID-named, directly in the temporary
// folder, a folder (no link) owned by the user the process runs as, holding
// the marker as a regular file of that user.
bool isRelaunchedCopyFolder(const std::string& folder);
