// The resume file beside the temporary download file:
//   "Zentu_Download_001\n" at 0, then record i at 18 + 21 * i ("%20lu\n", the
//   bytes of segment i on disk), then the header block after the last record:
//   "<headers>" { "@START@" key "{|}" value "@END@" } "</headers>".
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "download/download_file.h"

class KORDFileManager {
 public:
  static constexpr char kMagic[] = "Zentu_Download_001";
  static constexpr uint64_t kMagicLength = 18;
  static constexpr uint64_t kRecordLength = 21;

  static uint64_t recordOffset(uint64_t index) { return kMagicLength + kRecordLength * index; }

  bool open(const std::string& path);
  void close();
  bool isOpen() const { return isOpen_; }
  bool writeKORDMetaInfoString();
  bool isMetaInfoValid();
  bool writeSegmentRecord(uint32_t index, uint32_t bytesDone);
  // A slot never written reads as 0. False when the manager is closed, or
  // the record is malformed or larger than the segment's own length: the
  // caller then plans the download afresh.
  bool readSegmentRecord(uint32_t index, uint32_t segmentLength, uint32_t& bytesDone);
  bool writeHeaders(const std::map<std::string, std::string>& headers, uint32_t lastSegmentIndex);
  bool readHeaders(std::map<std::string, std::string>& headers);
  bool deleteKORDFile();
  bool reset();

  // The header block as text, and back (false: malformed).
  static std::string serializeHeaders(const std::map<std::string, std::string>& headers);
  static bool parseHeaders(const std::string& text, std::map<std::string, std::string>& headers);

 private:
  bool isOpen_ = false;
  DownloadFile file_;
  std::string path_;
  char recordBuffer_[22] = {};
};
