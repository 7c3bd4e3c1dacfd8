// The package manager's C interface. Every function takes the address of the
// client's handle variable. Order: create, init (may be repeated before
// start), start, any number of status and error reads, destroy. The client's
// intercept runs on the manager thread with the manager's lock held: it must
// not call init, start or destroy.
#pragma once

#include "package/pdm_records.h"

namespace zentu::PackageDownloadManager {
class PackageDownloadManager;
}

typedef zentu::PackageDownloadManager::PackageDownloadManager* PdmHandle;

extern "C" {

void createPackageDownloadManager(PdmHandle* handle);
// 0, or -10 when the data are incomplete (nothing is copied then).
int initPackageDownloadManager(PdmHandle* handle, const PdmInitData& data);
// 0; 30 running already or stopped retryably; -1 set-up failed; -40 not initialised.
int startPackageDownloadManager(PdmHandle* handle);
int getPackageDownloadManagerStatus(PdmHandle* handle, PdmStatus* out);
int getPackageDownloadManagerError(PdmHandle* handle, PdmErrorInfo* out);
// Cancels, waits for the manager thread, frees; *handle becomes null.
void destroyPackageDownloadManager(PdmHandle* handle);
}
