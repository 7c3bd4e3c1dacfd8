// Outside validation data (validation.xml): sizes, counts and the digest of
// each segment; a validator made from it checks segments without a crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "package/validator.h"
#include "testing/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::FuzzFile xml(data, size);
  ValidatorFactory factory;
  std::unique_ptr<ValidatorBase> validator = factory.createValidatorFromFile(xml.path());
  if (!validator) return 0;
  const uint32_t segment = validator->getSegmentSize();
  if (segment == 0 || validator->getLastSegmentSize() == 0 || validator->getLastSegmentSize() > segment)
    std::abort();
  validator->totalSize();
  const unsigned char bytes[] = "segment";
  for (const auto& entry : validator->getDigests()) validator->validateSegment(bytes, sizeof bytes, entry.first);
  validator->validateSegment(bytes, sizeof bytes, UINT32_MAX);
  return 0;
}
