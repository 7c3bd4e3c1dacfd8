/*
 * C entry points that turn a handle into calls on the manager. Init and start take its lock here,
 * because those methods expect it held; status and error do not, so polling never waits for a
 * step.
 */
#include "package/pdm_interface.h"

#include "package/package_download_manager.h"

using zentu::PackageDownloadManager::PackageDownloadManager;

extern "C" {

void createPackageDownloadManager(PdmHandle* handle) { *handle = new PackageDownloadManager(); }

int initPackageDownloadManager(PdmHandle* handle, const PdmInitData& data) {
  ScopedObjectLock hold(&(*handle)->getLock());
  return (*handle)->initPdmData(data);
}

int startPackageDownloadManager(PdmHandle* handle) {
  ScopedObjectLock hold(&(*handle)->getLock());
  return (*handle)->start();
}

int getPackageDownloadManagerStatus(PdmHandle* handle, PdmStatus* out) {
  *out = (*handle)->getStatus();
  return 0;
}

int getPackageDownloadManagerError(PdmHandle* handle, PdmErrorInfo* out) {
  *out = (*handle)->getError();
  return 0;
}

// Takes no lock, since the threads being waited for need it to end.
void destroyPackageDownloadManager(PdmHandle* handle) {
  delete *handle;
  *handle = nullptr;
}
}
