/*
 * Keeps the progress of a download in a small file: a magic word, one fixed-width record per
 * segment and a block of headers. Callers open the file first, since the writers and the magic and
 * record readers refuse to work while it is closed. Fixed offsets let a record be rewritten in
 * place without moving the others. The path outlives close(), which is what lets deletion and
 * reset work on a closed manager.
 */
#include "download/kord_file_manager.h"

#include <cstdio>
#include <cstring>

#include "download/engine_logger.h"

bool KORDFileManager::open(const std::string& path) {
  // An open manager keeps its current file, even when another path is passed; close() has to come
  // first to switch.
  if (isOpen_) return true;
  if (!file_.open(path)) {
    wux::Error("Failed to initialize the kord file");
    return false;
  }
  isOpen_ = true;
  path_ = path;
  return true;
}

void KORDFileManager::close() {
  if (!isOpen_) return;
  file_.close();
  isOpen_ = false;
}

bool KORDFileManager::writeKORDMetaInfoString() {
  if (!isOpen_) {
    wux::Warn("writeKORDMetaInfoString: unintialized. Invalid params");
    return false;
  }
  char line[32];
  // Writes 19 bytes: the 18 of the magic and a line feed at offset 18, which is also where record
  // 0 begins.
  int n = std::snprintf(line, sizeof line, "%s\n", kMagic);
  return file_.writeAt(0, line, static_cast<uint32_t>(n));
}

bool KORDFileManager::isMetaInfoValid() {
  if (!isOpen_) {
    wux::Warn("KORDFileManager: unintialized. Invalid params");
    return false;
  }
  // The extra zeroed byte ends the string even when all 18 bytes are read.
  char head[kMagicLength + 1] = {};
  if (!file_.readAt(0, head, kMagicLength)) return false;
  // Only the first word counts: record 0 overwrites the line feed after the magic.
  const char* p = head;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  // Skipped blanks count towards the 18 bytes read, so a magic with a blank before it leaves at
  // most 17 characters and fails the comparison.
  size_t word = std::strcspn(p, " \t\r\n");
  return std::string(p, word) == std::string("Zentu_Download_") + "001";
}

bool KORDFileManager::writeSegmentRecord(uint32_t index, uint32_t bytesDone) {
  if (!isOpen_) {
    wux::Info("KORDFileManager: unintialized. Invalid params");
    return false;
  }
  char record[32];
  // Padding keeps the record at 21 bytes whatever the number: 1000 becomes 16 blanks, 4 digits and
  // a line feed. The largest 32-bit value has ten digits, so at least ten blanks lead.
  std::snprintf(record, sizeof record, "%20lu\n", static_cast<unsigned long>(bytesDone));
  return file_.writeAt(recordOffset(index), record, static_cast<uint32_t>(kRecordLength));
}

bool KORDFileManager::readSegmentRecord(uint32_t index, uint32_t segmentLength,
                                        uint32_t& bytesDone) {
  if (!isOpen_) {
    wux::Warn("kord file manager is not initialized. Hence invalid parameters");
    return false;
  }
  // Only 21 of the 22 bytes are read below, so the last stays zero and ends the string for the
  // strspn and strlen calls.
  std::memset(recordBuffer_, 0, sizeof recordBuffer_);
  // A slot that cannot be read, such as one past the end of the file, counts as no bytes done and
  // not as an error.
  if (!file_.readAt(recordOffset(index), recordBuffer_, kRecordLength) || recordBuffer_[0] == 0) {
    bytesDone = 0;
    return true;
  }
  // A slot never written: zeros, or record 0 still holding the magic's line feed.
  if (std::strspn(recordBuffer_, "\n") == std::strlen(recordBuffer_) &&
      std::strlen(recordBuffer_) <= 1) {
    bytesDone = 0;
    return true;
  }
  // Blanks, then at most ten digits up to the 20th character, then a line feed.
  size_t i = 0;
  while (i < 20 && recordBuffer_[i] == ' ') ++i;
  uint64_t value = 0;
  // For 1000, i is 16 and four digits are parsed. An i below 10 means more than ten characters
  // follow the blanks. Ten digits can exceed 32 bits, so the value stays in 64 bits until the
  // segment length has bounded it; bytesDone is left alone on failure.
  if (i == 20 || i < 10 || recordBuffer_[20] != '\n' ||
      !parseDecimalU64(recordBuffer_ + i, static_cast<uint32_t>(20 - i), value) ||
      value > segmentLength) {
    wux::Warn("kord record %u is invalid for a segment of %u bytes", index, segmentLength);
    return false;
  }
  bytesDone = static_cast<uint32_t>(value);
  return true;
}

std::string KORDFileManager::serializeHeaders(const std::map<std::string, std::string>& headers) {
  std::string text = "<headers>";
  // The map is sorted by key, so equal headers give equal bytes.
  for (const auto& [key, value] : headers) text += "@START@" + key + "{|}" + value + "@END@";
  return text + "</headers>";
}

bool KORDFileManager::parseHeaders(const std::string& text,
                                   std::map<std::string, std::string>& headers) {
  size_t open = text.find("<headers>"), close = text.find("</headers>");
  if (open == std::string::npos || close == std::string::npos || close < open) {
    wux::Warn("header xml is malformed.");
    return false;
  }
  // 9 is the length of the opening tag; below, 7, 5 and 3 are those of "@START@", "@END@" and
  // "{|}".
  std::string body = text.substr(open + 9, close - open - 9);
  size_t at = 0;
  for (;;) {
    size_t start = body.find("@START@", at), end = body.find("@END@", at);
    // An incomplete entry ends the loop, yet the entries before it are kept and the result is
    // still true.
    if (start == std::string::npos || end == std::string::npos || end < start) break;
    std::string entry = body.substr(start + 7, end - start - 7);
    size_t sep = entry.find("{|}");
    // The first separator splits the entry, so a value may itself contain "{|}". An entry without
    // one is skipped, and a repeated key takes the later value.
    if (sep != std::string::npos) headers[entry.substr(0, sep)] = entry.substr(sep + 3);
    at = end + 5;
  }
  return true;
}

bool KORDFileManager::writeHeaders(const std::map<std::string, std::string>& headers,
                                   uint32_t lastSegmentIndex) {
  if (!isOpen_) {
    wux::Warn("writeKORDMetaInfoString: unintialized.");
    return false;
  }
  std::string text = serializeHeaders(headers);
  // One slot past the last index: for 4 the block starts at 18 + 21 * 5 = 123. Widening before the
  // addition keeps the largest 32-bit index from wrapping to 0.
  return file_.writeAt(recordOffset(static_cast<uint64_t>(lastSegmentIndex) + 1), text.data(),
                       static_cast<uint32_t>(text.size()));
}

bool KORDFileManager::readHeaders(std::map<std::string, std::string>& headers) {
  char* data = nullptr;
  uint64_t length = 0;
  if (!file_.readToEnd(data, length, 0)) return false;
  std::string all(data, length);
  delete[] data;
  std::string text;
  // Neither the magic nor the records contain '<', so the block is found without knowing how many
  // slots precede it. Without a '<' the text stays empty and parseHeaders rejects it.
  size_t lt = all.find('<');
  if (lt != std::string::npos) {
    size_t nul = all.find('\0', lt);
    text = all.substr(lt, nul == std::string::npos ? std::string::npos : nul - lt);
  }
  return parseHeaders(text, headers);
}

bool KORDFileManager::deleteKORDFile() {
  close();
  if (path_.empty()) return true;
  int err = 0;
  return deleteFile(path_.c_str(), err);
}

bool KORDFileManager::reset() {
  // Closing first matters, because open() at the end would otherwise return at once without
  // opening the new file. The result is an empty file, so the magic has to be written again before
  // isMetaInfoValid can succeed.
  close();
  int err = 0;
  if (!deleteFile(path_.c_str(), err)) return false;
  if (!createFile(path_.c_str(), err)) return false;
  return open(path_);
}
