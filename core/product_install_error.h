// How the page shows an error the apps panel reported during the product
// installation: a fixed table from the panel's error number to an error
// alert, an install-location (path) alert, or, for a failed proxy log-in
// (124), an answer to the panel with the stored proxy pair.
//
// Every number the table does not name takes its last row
// ("ProductInstallationInitializeFailed" with the product name, retry when
// the error is resumable). The alert's code text is "C" and the number.
//
// Error 124: the stored pair answers silently ("retry" to the panel), but
// only once per pair: when the same pair fails again, or no user name is
// stored, the page asks for the proxy credentials instead. Nothing is
// cleared either way.
//
// Runs on whichever thread the product installation reports from, without
// the workflow's state lock held (the alert operations take it).
#pragma once

#include <cstdint>
#include <string>

class WorkflowManager;
struct ProductProgressInfo;

// Raises the alert for a record of type 4 (other than error 205).
void showProductInstallError(WorkflowManager& workflow, const ProductProgressInfo* info);

namespace product_install_error_internal {

// What the table decides for one error.
struct ProductInstallAlert {
  enum Kind { kError, kPath, kProxy };
  Kind kind = kError;
  std::string messageId;  // error type, or the path alert's text id
  std::string titleId;
  int32_t buttons = 0;  // 0 none, 1 retry, 2 continue (error alerts)
  std::string codeText;
  std::string parameter;
  std::string moreInfoLink;
  bool appendParamsAtEnd = false;
};

// The table's row for the error. `errorParamXML` is read only for the rows
// that show a drive name or a conflicting process: the text of the first
// `driveName` or `conflictingProcess` element, "" when the text does not
// parse or has none.
ProductInstallAlert productInstallAlertFor(int32_t errorCode, bool resumable, const std::string& moreInfoLink,
                                           const std::string& errorParamXML, const std::string& productName);

}  // namespace product_install_error_internal
