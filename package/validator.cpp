/*
 * Checks files and segments against a list of MD5 digests, and builds such a list from a local
 * file. The factory reads the algorithm name from the XML, creates the matching validator and lets
 * initFromXml fill it. From then on segment size, last segment size and the digest map, keyed from
 * zero, describe the whole asset. Segment checks go through hashString, which joins the
 * algorithm's rawHash with toHex. Building runs the same hashing and writes the XML that
 * initFromXml can read back.
 */
#include "package/validator.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "package/pdm_logger.h"
#include "package/pdm_records.h"
#include "util/file_utils.h"
#include "util/xml_parser.h"

namespace {

constexpr const char* kModule = "Validator";
constexpr uint32_t kMd5Length = 16;

// Logs and returns false, so that a caller can give up in one statement. Formats without a %s
// simply ignore the extra argument.
bool Fail(const char* format, const std::string& arg = "") {
  PdmWarn(kModule, format, arg.c_str());
  return false;
}

// A u32 field from its text; values past 32 bits count as none.
uint32_t U32Field(const std::string& text) {
  // Text without leading digits also gives 0, which initFromXml refuses for the sizes and skips
  // for a segment number.
  uint64_t v = pdm_internal::LeadingDecimal(text);
  return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

}  // namespace

ValidatorBase::ValidatorBase(uint32_t id) : algorithmId(id) {}

ValidatorBase::~ValidatorBase() {
  if (dataFile) fclose(dataFile);
}

// Everything is read into locals and checked first; the members change only at the end, so a
// failed call leaves the validator as it was.
bool ValidatorBase::initFromXml(const std::string& path) {
  XMLParser xml;
  if (!xml.initWithXMLPath(path)) return Fail("Signature file could not be initialized");
  std::string text;
  if (!xml.stringValueForXQuery("//validationInfo/segmentSize", text))
    return Fail("Segment size not specified");
  uint32_t size = U32Field(text);
  if (size == 0) return Fail("Invalid segment size (%s) specified", text);
  if (!xml.stringValueForXQuery("//validationInfo/lastSegmentSize", text))
    return Fail("Last segment size not specified");
  uint32_t last = U32Field(text);
  if (last == 0) return Fail("Invalid Last segment size (%s) specified", text);
  if (last > size) return Fail("Last segment size is more than segment size");
  if (!xml.stringValueForXQuery("//validationInfo/segmentCount", text))
    return Fail("Segment count not specified");
  uint64_t count = pdm_internal::LeadingDecimal(text);
  if (count == 0) return Fail("Segment count is invalid");
  int found = 0;
  KXNodeList list = xml.getNodeListForXQuery("//validationInfo/segments/segment", &found);
  // This compares the number of segment elements, not of usable digests: elements skipped in the
  // loop below still count here.
  if (found == 0 || static_cast<uint64_t>(found) != count)
    return Fail("Segment count mismatch in the validation information");

  std::map<uint32_t, std::string> read;
  for (int i = 0; i < found; ++i) {
    XMLNodeHandle node = xml.getNodeAtIndexFromNodeList(list, i);
    auto attributes = xml.getAttributeMapFromNode(node);
    auto number = attributes.find("segmentNumber");
    if (number == attributes.end()) continue;
    uint32_t n = U32Field(number->second);
    if (n == 0) continue;
    std::string digest;
    xml.getNodeXMLString(node, digest);
    // Numbers start at 1 in the XML and at 0 in the map. When a number occurs twice, the later
    // digest replaces the earlier one.
    read[n - 1] = digest;
  }
  // Without a single numbered segment the size would wrap around.
  if (read.empty()) return Fail("No numbered segment in the validation information");
  segmentSize = size;
  lastSegmentSize = last;
  digests = std::move(read);
  return true;
}

// Three digests with segments of 100 and a last one of 40 give 2 * 100 + 40 = 240. The count is
// widened to 64 bits because large assets pass 4 GiB. The empty case returns early, as 0 - 1 would
// wrap.
uint64_t ValidatorBase::totalSize() {
  if (digests.empty()) return 0;
  return (static_cast<uint64_t>(digests.size()) - 1) * segmentSize + lastSegmentSize;
}

uint32_t ValidatorBase::getSegmentSize() { return segmentSize; }

bool ValidatorBase::toHex(const unsigned char* bytes, uint32_t length, char* out, uint32_t capacity) {
  static const char kDigits[] = "0123456789abcdef";
  // A 16-byte digest needs 33 characters. Computing in 64 bits keeps a large `length` from
  // wrapping and slipping past the test.
  if (static_cast<uint64_t>(capacity) < 2ull * length + 1) return false;
  for (uint32_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  out[2 * length] = '\0';
  return true;
}

bool ValidatorBase::hashString(const unsigned char* bytes, size_t length, std::string& out) {
  unsigned char digest[kMd5Length];
  // Goes in as the buffer's capacity and comes back from rawHash as the number of bytes written.
  // `out` is set only when both steps succeed.
  uint32_t digestLength = sizeof digest;
  if (!rawHash(bytes, length, digest, digestLength)) {
    PdmError("", "Failed in calling getSignatureStringOfData");
    return false;
  }
  char hex[2 * kMd5Length + 1];
  if (!toHex(digest, digestLength, hex, sizeof hex)) {
    PdmError("", "Failed in calling getHashValueInHex");
    return false;
  }
  out = hex;
  return true;
}

// An index without a digest fails. The comparison is exact, and toHex writes lower case, so an
// upper-case digest in the XML does not match.
bool ValidatorBase::validateSegment(const unsigned char* bytes, size_t length, uint32_t index) {
  auto it = digests.find(index);
  if (it == digests.end()) return false;
  std::string computed;
  return hashString(bytes, length, computed) && computed == it->second;
}

bool ValidatorBase::validateFile(const std::string& path) {
  uint64_t size = 0;
  if (!fileExists(path.c_str()) || segmentSize == 0) return false;
  // A wrong size is refused before anything is hashed.
  if (!FileUtils::GetFileSize(path, size) || size != totalSize()) return false;
  dataFile = fopen(path.c_str(), "rb");
  if (!dataFile) return Fail("Data file could not be opened at path %s", path);
  // A file shorter than one segment is one chunk: no need for a buffer of a
  // segment size that the (downloaded) validation data may make huge.
  std::vector<unsigned char> chunk(std::min<uint64_t>(segmentSize, std::max<uint64_t>(size, 1)));
  bool ok = true;
  size_t got;
  for (uint32_t index = 0; ok && (got = fread(chunk.data(), 1, chunk.size(), dataFile)) > 0; ++index)
    ok = validateSegment(chunk.data(), got, index);
  fclose(dataFile);
  // Cleared so that the destructor does not close the file a second time.
  dataFile = nullptr;
  return ok;
}

bool ValidatorBase::buildFromDataFile(const std::string& dataPath, const std::string& xmlPath,
                                      uint32_t size) {
  dataFile = fopen(dataPath.c_str(), "rb");
  if (!dataFile) return Fail("Data file could not be opened at path %s", dataPath);
  // A zero size skips the work but still reaches the fclose below.
  bool ok = size != 0;
  if (ok) {
    segmentSize = size;
    lastSegmentSize = 0;
    digests.clear();
    std::vector<unsigned char> chunk(size);
    size_t got;
    for (uint32_t i = 0; (got = fread(chunk.data(), 1, chunk.size(), dataFile)) > 0; ++i) {
      // Overwritten for each chunk, so the last one stays: 250 bytes in segments of 100 leave 50.
      lastSegmentSize = static_cast<uint32_t>(got);
      // A failed digest fails the build, but the file is read to its end.
      if (!hashString(chunk.data(), got, digests[i])) ok = false;
    }
    ok = ok && writeValidationXml(xmlPath);
  }
  fclose(dataFile);
  dataFile = nullptr;
  return ok;
}

// Writes the fields that initFromXml and the factory look for. Once one step fails, `ok` stops the
// later ones and nothing is saved.
bool ValidatorBase::writeValidationXml(const std::string& path) {
  XMLParser xml;
  XMLNodeHandle root = nullptr, segments = nullptr;
  if (!xml.initWithXMLString("<validationInfo/>") || !xml.getRootNode(root)) return false;
  bool ok = xml.addChildToNode("segmentSize", std::to_string(segmentSize), root) &&
            xml.addChildToNode("version", "1.0", root) &&
            xml.addChildToNode("algorithm", algorithmName, root) &&
            xml.addChildToNode("segmentCount", std::to_string(static_cast<int64_t>(digests.size())), root) &&
            xml.addChildToNode("lastSegmentSize", std::to_string(lastSegmentSize), root) &&
            xml.addChildToNode("segments", "", root, segments);
  for (const auto& [index, digest] : digests) {
    XMLNodeHandle segment = nullptr;
    // Back to numbering from 1. Adding in 64 bits keeps the highest index from wrapping to 0, a
    // number that initFromXml skips.
    ok = ok && xml.addChildToNode("segment", digest, segments, segment) &&
         xml.addAttributeToNode(segment, "segmentNumber", std::to_string(uint64_t{index} + 1));
  }
  return ok && xml.saveToFile(path);
}

// This name goes into the XML and must equal the one createValidator tests for, or written files
// could not be loaded again.
MD5Validator::MD5Validator() : ValidatorBase(1) { algorithmName = "TYPE1"; }

MD5Validator::~MD5Validator() = default;

bool MD5Validator::rawHash(const unsigned char* bytes, size_t length, unsigned char* digest,
                           uint32_t& digestLength) {
  // EVP_Digest is not told the buffer's size, so the room is checked before the call.
  if (digestLength < kMd5Length) return false;
  unsigned int written = 0;
  if (EVP_Digest(bytes, length, digest, &written, EVP_md5(), nullptr) != 1) return false;
  digestLength = written;
  return true;
}

std::unique_ptr<ValidatorBase> ValidatorFactory::createValidator(const std::string& name) {
  if (name == "TYPE1") return std::make_unique<MD5Validator>();
  PdmWarn("ValidatorFactory", "Validator type (%s) is not defined", name.c_str());
  return nullptr;
}

// The algorithm name is read first because it decides which class to create. The inner block ends
// that parser before initFromXml opens the same file with its own.
std::unique_ptr<ValidatorBase> ValidatorFactory::createValidatorFromFile(const std::string& path) {
  std::string algorithm;
  {
    XMLParser xml;
    if (!xml.initWithXMLPath(path) || !xml.stringValueForXQuery("//validationInfo/algorithm", algorithm))
      return nullptr;
  }
  std::unique_ptr<ValidatorBase> validator = createValidator(algorithm);
  if (!validator) return nullptr;
  if (!validator->initFromXml(path)) {
    PdmWarn("ValidatorFactory", "Validator could not be initialized");
    return nullptr;
  }
  return validator;
}
