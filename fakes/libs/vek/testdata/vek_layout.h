/* The boundary's records field by field, for comparing how C and C++ lay
   them out: FIELD(record, field) for each field in order, SIZE(record) after
   each record. */
#pragma once

/* The caller passes two macros, and the list expands them in a fixed order, so arrays built from
   it line up by index. Offsets of InstallProgressInfo take 0 to 11 and its size 12; VekStartInfo
   takes 13 to 18 and VekStartOut 19 to 21. A new field must go in at its declared place. */
#define KIV_VEK_LAYOUT(FIELD, SIZE)                                                          \
  FIELD(InstallProgressInfo, percent) FIELD(InstallProgressInfo, event)                      \
  FIELD(InstallProgressInfo, downloadCompleteBeforeCancel) FIELD(InstallProgressInfo, reserved) \
  FIELD(InstallProgressInfo, errorCode) FIELD(InstallProgressInfo, recoverable)              \
  FIELD(InstallProgressInfo, proxyUser) FIELD(InstallProgressInfo, proxyPassword)            \
  FIELD(InstallProgressInfo, downloadRate) FIELD(InstallProgressInfo, buttonClickTime)       \
  FIELD(InstallProgressInfo, errorDetail) FIELD(InstallProgressInfo, subErrorCode)           \
  SIZE(InstallProgressInfo)                                                                  \
  FIELD(VekStartInfo, reserved) FIELD(VekStartInfo, progressCallback)                        \
  FIELD(VekStartInfo, hubApplicationXml) FIELD(VekStartInfo, proxyUserName)                  \
  FIELD(VekStartInfo, proxyPassword) SIZE(VekStartInfo)                                      \
  FIELD(VekStartOut, first) FIELD(VekStartOut, second) SIZE(VekStartOut)

/* The trailing comma makes each expansion one array element. */
#define KIV_VEK_OFFSET(record, field) offsetof(record, field),
#define KIV_VEK_SIZE(record) sizeof(record),
/* Text counterpart of KIV_VEK_OFFSET: VekStartOut and first become "VekStartOut.first", a label
   for the same index. */
#define KIV_VEK_FIELD_NAME(record, field) #record "." #field,
#define KIV_VEK_SIZE_NAME(record) "sizeof " #record,
