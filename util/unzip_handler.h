// Extraction of a ZIP archive into a folder, on minizip.
//
// Folders are made, files written with the permission bits the archive
// records, symbolic links made after every file, and the "__MACOSX/._name"
// companions unpacked onto the files they belong to. Extraction runs as root
// on downloaded archives, so nothing is ever written through a link or
// outside the destination.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tesk {
class Logger;
}

class UnzipHandler {
 public:
  // A symbolic link waiting to be made once every file is written.
  struct FileInfo {
    std::string linkTarget;
    std::string entryName;
    uint32_t mode = 0;
  };

  // The event record handed to the progress callback. The texts are valid
  // only during the callback.
  struct ProgressInfo {
    int32_t type = 0;  // kFileStart, kBlockWritten or kEntryDone
    int32_t bytes = 0;
    const char* entryName = nullptr;
    const char* path = nullptr;
    bool isDirectory = false;
  };
  static constexpr int32_t kFileStart = 1;
  static constexpr int32_t kBlockWritten = 2;
  static constexpr int32_t kEntryDone = 3;

  // Callback results at a start event: stop the extraction, or skip the entry.
  static constexpr int32_t kStop = 1;
  static constexpr int32_t kSkip = 2;
  using ProgressCallback = std::function<int32_t(ProgressInfo*)>;

  // The current entry, from the central directory.
  struct EntryInfo {
    char name[1025];  // "\" replaced by "/", cut to 1,024 bytes
    char comment[256];  // cut to 255 bytes, always terminated
    uint32_t versionMadeBy;
    uint32_t versionNeeded;
    uint32_t flags;
    uint32_t compressionMethod;
    uint32_t dosDate;
    uint32_t crc32;
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    uint32_t internalAttributes;
    uint32_t unixMode;  // upper 16 bits of the external attributes
    bool isDirectory;
  };

  explicit UnzipHandler(const char* archivePath = nullptr);
  virtual ~UnzipHandler();
  UnzipHandler(const UnzipHandler&) = delete;
  UnzipHandler& operator=(const UnzipHandler&) = delete;

  bool Open(const char* archivePath);
  // The whole extraction of one archive; a null destination means the
  // archive's path without its extension. `forcedMode` -1 keeps each entry's.
  bool Extract(const char* archivePath, const char* destination, bool junkPaths, int32_t forcedMode);
  bool ExtractAll(const char* destination, bool junkPaths, int32_t forcedMode);
  bool ExtractCurrentEntry(const char* destination, bool junkPaths, int32_t forcedMode);
  bool GetCurrentEntryInfo(EntryInfo& info);
  bool CreateDirectoryRecursive(const char* path);

  void SetProgressCallback(ProgressCallback callback) { progressCallback = std::move(callback); }
  void SetPassword(const char* value) { password = value; }
  void SetLogger(tesk::Logger* value) { logger = value; }
  const std::string& DefaultDestination() const { return defaultDestination; }

 private:
  struct EntryPlan;
  void Close();
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  int32_t Notify(int32_t type, int32_t bytes, const char* entryName, const char* path, bool isDirectory);
  bool ExtractLink(int destFd, const EntryPlan& plan);
  bool ExtractCompanion(int destFd, const EntryPlan& plan);
  bool ExtractFolderOrFile(int destFd, const EntryPlan& plan);
  bool CopyEntryData(int out, const std::string& path, const EntryPlan& plan);
  int OpenOutput(int dirFd, const std::string& leaf, const std::string& path);
  int MakeFolders(int baseFd, const std::string& basePath, const std::string& relative, bool create);
  bool MakeFolderWithRetries(int dirFd, const std::string& name, const std::string& path);
  void CreatePendingLinks(const std::string& destination);

  void* archive = nullptr;
  ProgressInfo progress;
  ProgressCallback progressCallback;
  std::string defaultDestination;
  const char* password = nullptr;
  tesk::Logger* logger = nullptr;
  std::map<std::string, FileInfo> pendingLinks;
};
