// The bootstrapper's client of the package download manager. In the process
// with administrator rights it downloads the applications list (one XML
// file from the package service) and the install-manager library's package
// (manifest, validation data, asset, extraction).
//
// Each download makes its own manager, hands it an init record, starts it,
// polls its status every 100 ms until it stops, maps its error code to a
// workflow error and destroys it. A download returns false only after it
// has raised its workflow error, so callers only log. Both run on the
// workflow thread; the manager calls intercept on its own and the engine's
// threads, which touches only the object's own pointer and standard output.
//
// Package-service query, in this order, values not encoded:
//   ?name=Pexora&name=PXNEV&osVersion=<major.minor.patch>&platform=osx10
//
// Lines go through the program-wide log function, module "AssetDownloader";
// the manager's own lines go to the context's logger as "Bootstrapper".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "package/pdm_records.h"

// A workflow error: a VekStatus code (0 none) and whether the alert offers
// a retry.
struct WorkflowError {
  int32_t code = 0;
  bool recoverable = false;
  bool operator==(const WorkflowError&) const = default;
};

// The workflow error a package manager's error record gives: its code
// through the download map, recoverable when the record is retryable.
WorkflowError workflowErrorForPdmError(const PdmErrorInfo& error);

class AssetDownloader : public zentu::PackageDownloadManager::IPdmIntercept {
 public:
  // Raises its workflow errors on the context's workflow manager.
  AssetDownloader() = default;
  AssetDownloader(const AssetDownloader&) = delete;
  AssetDownloader& operator=(const AssetDownloader&) = delete;
  ~AssetDownloader() = default;

  static std::string buildPackageServiceUrl();

  // Downloads the list to the context's temporary extraction folder +
  // "applications.xml" (`path` on return, success or not; empty when the
  // folder could not be made), deleting a file left there first. True when
  // it has been downloaded.
  bool downloadApplicationsXml(std::string& path);
  // True when the package has been downloaded, validated and extracted
  // under `folder`.
  bool downloadInstallManagerLibrary(const std::string& manifestUrl, const std::string& folder);

  // Event 0 writes "Progress of PDM is N" to standard output; event 1
  // keeps the error record's address. Always 0.
  int intercept(int* event, void* data, int size) override;

 private:
  enum class Download { kApplicationsList, kInstallManager };
  bool run(Download which, PdmInitData& data);

  void raise(const WorkflowError& error);

  std::atomic<const void*> lastErrorData_{nullptr};  // read by nobody
};
