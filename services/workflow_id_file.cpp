#include "services/workflow_id_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/safe_fs.h"
#include "platform/users.h"
#include "util/file_utils.h"
#include "util/path_utils.h"
#include "util/string_utils.h"

namespace {

constexpr int kAppSupportFolder = 19;  // the maker's folder in the user's application support
constexpr int kTeskFolder = 22;        // its Tesk subfolder

// Up to kWorkflowIdLength bytes of a regular file; false when there is no
// such file or it cannot be read. O_NONBLOCK: a FIFO planted there is
// refused, not waited on.
bool ReadHead(const std::string& path, std::string& out) {
  int fd = platform::OpenFileNoFollow(path, O_RDONLY | O_NONBLOCK, 0, static_cast<uid_t>(-1),
                                      static_cast<gid_t>(-1));
  if (fd < 0) return false;
  char buf[kWorkflowIdLength];
  size_t have = 0;
  bool ok = true;
  while (have < sizeof buf) {
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  close(fd);
  if (ok) out.assign(buf, have);
  return ok;
}

}  // namespace

std::string NewBracedGuid() {
  std::string guid;
  StringUtils::utilGenerateUUID(guid);
  return "{" + StringUtils::ToUpper(guid) + "}";
}

std::string WorkflowIdFilePath(int kind) {
  const char* name = kind == kNevWorkflowId         ? "temp_nev_wid"
                     : kind == kInstallerWorkflowId ? "temp_ins_nev_wid"
                                                    : nullptr;
  if (name == nullptr) return "";
  // Without a console user the special folders name no home.
  platform::UserInfo user;
  if (!platform::ConsoleUser(&user)) return "";
  std::string folder;
  for (int id : {kAppSupportFolder, kTeskFolder}) {
    folder.clear();
    if (!PathUtils::GetSpecialFolderPath(id, folder) || folder.empty()) return "";
    // Made for the user whose folder it is, never world-writable: root
    // writes the files in it.
    platform::MakeFoldersNoFollow(folder, 0755, user.uid, user.gid);
  }
  return folder + "/" + name;
}

std::string LoadOrCreateWorkflowId(int kind, std::string* failedPath) {
  std::string path = WorkflowIdFilePath(kind);
  std::string head;
  if (!path.empty() && ReadHead(path, head) && head.size() >= kWorkflowIdLength) return head;

  std::string id = NewBracedGuid();
  bool written = false;
  if (!path.empty()) {
    platform::UserInfo user;
    bool forUser = geteuid() == 0 && platform::ConsoleUser(&user);
    written = FileUtils::CreateFileWithContentAtPath(path, id, [&](int fd) {
      if (forUser) (void)fchown(fd, user.uid, user.gid);
      (void)fchmod(fd, 0644);
    });
  }
  if (!written && failedPath) *failedPath = path;
  return id;
}
