// Validation data of a package asset (validation.xml): a segment size, the
// size of the last segment and one digest per segment. A validator checks
// each downloaded segment, a whole local file, and gives the asset's size;
// it can also write validation data for a local file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

class ValidatorBase {
 public:
  explicit ValidatorBase(uint32_t algorithmId);
  virtual ~ValidatorBase();
  ValidatorBase(const ValidatorBase&) = delete;
  ValidatorBase& operator=(const ValidatorBase&) = delete;

  // Hashes the data file in segments of `segmentSize` and writes the XML.
  virtual bool buildFromDataFile(const std::string& dataPath, const std::string& xmlPath,
                                 uint32_t segmentSize);
  virtual bool initFromXml(const std::string& path);
  // `index` is zero-based.
  virtual bool validateSegment(const unsigned char* bytes, size_t length, uint32_t index);
  virtual bool hashString(const unsigned char* bytes, size_t length, std::string& out);
  virtual uint64_t totalSize();
  virtual uint32_t getSegmentSize();
  virtual bool validateFile(const std::string& path);
  virtual bool rawHash(const unsigned char* bytes, size_t length, unsigned char* digest,
                       uint32_t& digestLength) = 0;
  // Lower-case hex and a NUL; false when `capacity` is below 2 * length + 1.
  virtual bool toHex(const unsigned char* bytes, uint32_t length, char* out, uint32_t capacity);
  virtual bool writeValidationXml(const std::string& path);

  uint32_t getLastSegmentSize() const { return lastSegmentSize; }
  const std::string& getAlgorithmName() const { return algorithmName; }
  const std::map<uint32_t, std::string>& getDigests() const { return digests; }

 protected:
  uint32_t segmentSize = 0;
  uint32_t lastSegmentSize = 0;
  uint32_t algorithmId;
  std::map<uint32_t, std::string> digests;
  std::string algorithmName;
  FILE* dataFile = nullptr;
};

// "TYPE1": an MD5 digest per segment.
class MD5Validator : public ValidatorBase {
 public:
  MD5Validator();
  ~MD5Validator() override;
  bool rawHash(const unsigned char* bytes, size_t length, unsigned char* digest,
               uint32_t& digestLength) override;
};

class ValidatorFactory {
 public:
  // A validator initialised from the validation XML at `path`, or null.
  virtual std::unique_ptr<ValidatorBase> createValidatorFromFile(const std::string& path);
  // A new, empty validator for the algorithm name, or null.
  virtual std::unique_ptr<ValidatorBase> createValidator(const std::string& algorithmName);
  virtual ~ValidatorFactory() = default;
};
