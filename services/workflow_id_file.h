// The persisted workflow ids that the analytics wrapper and the
// event-tracking client share: "temp_nev_wid" (kind 1, the bootstrapper's
// workflow) and "temp_ins_nev_wid" (kind 2, the installer's) in the special
// folder 22, each a "{", an upper-case GUID and a "}" (38 characters).
//
// The folders 19 and 22 are made when missing, mode 0755, for the console
// user. A file is read only when it is a regular file (never through a
// link), and written atomically, for the console user when root writes it,
// so a link planted at its place is replaced, never followed. Nothing is
// locked: every caller reads the file afresh.
#pragma once

#include <cstddef>
#include <string>

enum WorkflowIdKind : int {
  kNevWorkflowId = 1,
  kInstallerWorkflowId = 2,
};

inline constexpr size_t kWorkflowIdLength = 38;

// The file of a kind, after making its folders; empty for an unknown kind or
// when the folder cannot be had.
std::string WorkflowIdFilePath(int kind);

// The first 38 characters of the kind's file when it holds at least that
// many (the file stays as it is); else a new id, written as the file's whole
// content. When that write fails, `failedPath` (when given) gets the path;
// the new id is returned all the same.
std::string LoadOrCreateWorkflowId(int kind, std::string* failedPath);

// "{" + a new upper-case GUID + "}".
std::string NewBracedGuid();
