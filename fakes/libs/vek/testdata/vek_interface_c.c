/* The boundary header as a C compiler reads it: the layouts it gives, for the
   C++ tests to compare with their own. */
#include "core/base/vek_interface.h"

const size_t kivVekProgressLayoutC[] = {
    offsetof(InstallProgressInfo, percent),       offsetof(InstallProgressInfo, event),
    offsetof(InstallProgressInfo, downloadCompleteBeforeCancel),
    offsetof(InstallProgressInfo, reserved),      offsetof(InstallProgressInfo, errorCode),
    offsetof(InstallProgressInfo, recoverable),   offsetof(InstallProgressInfo, proxyUser),
    offsetof(InstallProgressInfo, proxyPassword), offsetof(InstallProgressInfo, downloadRate),
    offsetof(InstallProgressInfo, buttonClickTime), offsetof(InstallProgressInfo, errorDetail),
    offsetof(InstallProgressInfo, subErrorCode),  sizeof(InstallProgressInfo)};

const size_t kivVekStartLayoutC[] = {
    offsetof(VekStartInfo, reserved),      offsetof(VekStartInfo, progressCallback),
    offsetof(VekStartInfo, hubApplicationXml), offsetof(VekStartInfo, proxyUserName),
    offsetof(VekStartInfo, proxyPassword), sizeof(VekStartInfo),
    offsetof(VekStartOut, first),          offsetof(VekStartOut, second),
    sizeof(VekStartOut)};

