/*
 * Turns the error number of a product installation into what the user sees. The lookup half is
 * free of side effects: it finds the table row for the number and fills an alert from that row and
 * the caller's texts. The acting half unpacks the installation's record, runs the lookup and
 * passes the result on according to its kind. A proxy failure takes its own way, where the
 * application context decides between a silent answer and a prompt.
 */
#include "core/product_install_error.h"

#include <initializer_list>

#include "applets/product_progress_info.h"
#include "core/base/application_context.h"
#include "core/view_mediator_base.h"
#include "core/workflow_manager.h"
#include "util/xml_parser.h"

namespace product_install_error_internal {
namespace {

constexpr int32_t kProxyAuthenticationFailed = 124;
// A marker within the table, not a button choice: productInstallAlertFor replaces it with 1 or 0.
// It is negative so that it cannot be mistaken for the real values 0, 1 and 2.
constexpr int32_t kResumable = -1;  // buttons: retry when the error is resumable

// Where the alert's parameter text comes from: nowhere, the caller's product name, or an element
// of the error's XML.
enum class Parameter { kNone, kProductName, kDriveName, kConflictingProcess };

// One outcome and the numbers that share it. The buttons field holds 0, 2 or kResumable, and
// helpLink tells whether the record's link reaches the alert.
struct Row {
  std::initializer_list<int32_t> codes;
  ProductInstallAlert::Kind kind;
  const char* messageId;
  const char* titleId;
  int32_t buttons;
  Parameter parameter;
  bool helpLink;
};

using K = ProductInstallAlert::Kind;
using P = Parameter;

// The first row that lists a number wins, so a number belongs in one row only. For the kPath rows
// the buttons and helpLink columns have no effect on the page, because the path alert is raised
// without them.
const Row kRows[] = {
    {{104, 107, 115, 116, 117, 126, 128, 139, 143, 209}, K::kError, "ProductInstallationInvalidFile", "", 0, P::kNone, false},
    {{105}, K::kError, "ProductInstallationInitializeFailed", "", kResumable, P::kProductName, false},
    {{108}, K::kError, "ProductInstallationmsiRunningErr", "", 0, P::kNone, false},
    {{113, 122, 123, 125}, K::kError, "ProductInstallationgenericHTTPError", "ProductInstallationTitlegenericHTTPError",
     kResumable, P::kNone, false},
    {{114, 127}, K::kError, "ProductInstallationgenericExtractionErr", "", kResumable, P::kNone, false},
    {{118}, K::kError, "ProductInstallationnetworkUnavailable", "ProductInstallationTitlegenericHTTPError",
     kResumable, P::kNone, false},
    {{119}, K::kError, "ProductInstallationnetworkUnavailableRetry", "ProductInstallationTitlegenericHTTPError",
     kResumable, P::kNone, false},
    {{120, 203}, K::kError, "ProductInstallationdiskSpaceErr", "ProductInstallationTitlediskSpaceErr", kResumable,
     P::kDriveName, false},
    {{121}, K::kError, "ProductInstallationwriteErrorNew", "", 0, P::kNone, false},
    {{kProxyAuthenticationFailed}, K::kProxy, "", "", 0, P::kNone, false},
    {{131}, K::kError, "ProductInstallationconflictingProcessErr", "ProductInstallationTitleConflict", 2,
     P::kConflictingProcess, false},
    {{133}, K::kPath, "ProductInstallationdiskSpaceErr3", "ProductInstallationTitlediskSpaceErr", 0, P::kNone, false},
    {{138}, K::kError, "ProductInstallationNoMemoryError", "", 0, P::kNone, false},
    {{140}, K::kPath, "ProductInstallationaccessPermissionErrNew", "ProductInstallationTitleRegistryError", 0,
     P::kProductName, false},
    {{145}, K::kError, "ProductInstallationFileAlreadyExist", "InstallationFailedTitle", 0, P::kNone, true},
    {{146}, K::kError, "ProductInstallationFileMoveError", "InstallationFailedTitle", 0, P::kNone, true},
    {{147}, K::kError, "ProductInstallationFileCopyError", "InstallationFailedTitle", 0, P::kNone, true},
    {{149}, K::kError, "ProductInstallationFolderDelError", "InstallationFailedTitle", 0, P::kNone, true},
    {{150}, K::kError, "ProductInstallationFileDelError", "InstallationFailedTitle", 0, P::kNone, true},
    {{151, 156}, K::kError, "ProductInstallationSymlinkCreateError", "", kResumable, P::kProductName, false},
    {{160}, K::kError, "ProductInstallationRegistryError", "ProductInstallationTitleRegistryError", kResumable,
     P::kNone, false},
    {{179, 181}, K::kPath, "ProductInstallationNotFullPathError", "ProductInstallationTitleInvalidPath", 0, P::kNone,
     false},
    {{192}, K::kError, "ProductInstallationHigherVersionAlreadyInstalled", "InstallationFailedTitle", 0, P::kNone,
     true},
    {{202}, K::kError, "ProductInstallationpathUnavailableFatal", "", 0, P::kNone, false},
    {{204}, K::kError, "ProductInstallationmaxPathErr", "", 0, P::kNone, false},
    {{206}, K::kError, "ProductInstallationsystemReqErr", "", 0, P::kProductName, false},
    {{207}, K::kError, "ProductInstallationbetaVersionErr", "", 0, P::kProductName, false},
    {{208}, K::kError, "ProductInstallationSyncFailureError", "", 0, P::kProductName, false},
    {{301}, K::kError, "ProductInstallationDLLPatchRequiredErr", "", 0, P::kProductName, false},
};

// Every number the table does not name.
const Row kOtherNumbers = {{}, K::kError, "ProductInstallationInitializeFailed", "", kResumable, P::kProductName,
                           false};

// Goes through the rows in order and returns a reference into static storage, so the result stays
// valid. A number such as 132, which no row lists, gets kOtherNumbers; there is no failure result.
const Row& rowFor(int32_t errorCode) {
  for (const Row& row : kRows) {
    for (int32_t code : row.codes) {
      if (code == errorCode) return row;
    }
  }
  return kOtherNumbers;
}

// The conditions run from left to right: an empty text never reaches the parser, and the query
// runs only on a document that parsed. The leading "//" in the callers' queries finds the element
// at any depth.
std::string elementText(const std::string& errorParamXML, const char* query) {
  std::string value;
  XMLParser document;
  if (errorParamXML.empty() || !document.initWithXMLString(errorParamXML) ||
      !document.stringValueForXQuery(query, value)) {
    return "";
  }
  return value;
}

}  // namespace

// Number 120, resumable, with a driveName of "Work Disk" gives buttons 1, code text "C120" and
// parameter "Work Disk"; not resumable, the buttons become 0 and the rest stays the same.
ProductInstallAlert productInstallAlertFor(int32_t errorCode, bool resumable, const std::string& moreInfoLink,
                                           const std::string& errorParamXML, const std::string& productName) {
  const Row& row = rowFor(errorCode);
  ProductInstallAlert alert;
  alert.kind = row.kind;
  alert.messageId = row.messageId;
  alert.titleId = row.titleId;
  // Rows with a fixed value ignore the resumable flag, so 131 keeps its 2 either way.
  alert.buttons = row.buttons == kResumable ? (resumable ? 1 : 0) : row.buttons;
  alert.codeText = "C" + std::to_string(errorCode);
  switch (row.parameter) {
    case Parameter::kNone:
      break;
    case Parameter::kProductName:
      alert.parameter = productName;
      break;
    case Parameter::kDriveName:
      alert.parameter = elementText(errorParamXML, "//driveName");
      break;
    case Parameter::kConflictingProcess:
      alert.parameter = elementText(errorParamXML, "//conflictingProcess");
      break;
  }
  // A link given for any other row is dropped here, and the alert's link stays empty.
  if (row.helpLink) alert.moreInfoLink = moreInfoLink;
  alert.appendParamsAtEnd = row.parameter == Parameter::kConflictingProcess;
  return alert;
}

}  // namespace product_install_error_internal

void showProductInstallError(WorkflowManager& workflow, const ProductProgressInfo* info) {
  using product_install_error_internal::ProductInstallAlert;
  // Without a record there is no number to look up, so nothing is raised.
  if (info == nullptr) return;
  ApplicationContext* context = ApplicationContext::getInstance();
  // A std::string must not be built from a null pointer, so null texts become empty ones here. Any
  // nonzero isErrorResumable counts as resumable.
  const ProductInstallAlert alert = product_install_error_internal::productInstallAlertFor(
      info->errorCode, info->isErrorResumable != 0, info->moreInfoLink != nullptr ? info->moreInfoLink : "",
      info->errorParamXML != nullptr ? info->errorParamXML : "", context->config.getProductName());
  switch (alert.kind) {
    case ProductInstallAlert::kError:
      workflow.raiseErrorAlert(alert.messageId, alert.buttons, alert.codeText, alert.parameter, alert.titleId,
                               alert.moreInfoLink, alert.appendParamsAtEnd);
      break;
    case ProductInstallAlert::kPath:
      // The title comes before the message here, the reverse of raiseErrorAlert above. The code
      // text is not passed on, and the install location is read at this moment.
      workflow.raisePathErrorAlert(alert.titleId, alert.messageId, workflow.getInstallLocation(), false,
                                   alert.parameter);
      break;
    case ProductInstallAlert::kProxy:
      // A stored pair that failed once already is not sent again: the
      // proxy would only see the same failed log-in for ever.
      if (context->claimSilentProxyAnswer()) {
        // Having the claim uses up the silent answer for this pair, so it is asked for once per
        // failure and no alert is raised beside the retry.
        workflow.sendAppsPanelCommand("retry", false);
      } else if (ViewMediatorBase* view = context->viewMediator) {
        view->showProxyAlert();
      }
      break;
  }
}
