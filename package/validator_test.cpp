/*
 * Checks that a validation file built from data loads into a validator that accepts that data and
 * refuses changed bytes, and that faulty descriptions are turned down with the expected log entry.
 * Data goes from a plain file through buildFromDataFile to XML, and from there through
 * initFromXml, directly or by way of the factory, into an object whose validateFile and
 * validateSegment are tried. The tests work on real files in a temporary folder. Log output is
 * captured by pointing the PDMLogger singleton at a recorder in the fixture, so the recorder must
 * stay alive while the singleton refers to it.
 */
#include "package/validator.h"

#include <gtest/gtest.h>

#include <string>

#include "package/pdm_logger.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"
#include "util/xml_parser.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

class ValidatorTest : public testing::Test {
 protected:
  // The members are built before this body runs, so the address handed to the singleton belongs to
  // a finished recorder.
  ValidatorTest() { PDMLogger::getInstance().setLogger(&log_, "Bootstrapper"); }
  // The destructor body runs before the members are destroyed. Clearing the logger here keeps the
  // singleton from pointing at a dead log_ once the test ends.
  ~ValidatorTest() override { PDMLogger::getInstance().setLogger(nullptr, ""); }

  std::string Path(const std::string& name) { return root_.dir() + "/" + name; }

  // validation.xml text with the given parts.
  static std::string Xml(const std::string& inner) {
    return "<?xml version=\"1.0\"?><validationInfo>" + inner + "</validationInfo>";
  }
  // Numbers start at 1, as the segmentNumber attribute does. The default digest has the 32
  // characters of an MD5 in hex, enough for tests that load a description without checking data
  // against it.
  static std::string Segments(int n, const std::string& digest = std::string(32, 'a')) {
    std::string s = "<segments>";
    for (int i = 1; i <= n; ++i)
      s += "<segment segmentNumber=\"" + std::to_string(i) + "\">" + digest + "</segment>";
    return s + "</segments>";
  }

  testing_support::TempRoot root_;
  testing_support::RecordingLogger log_;
  ValidatorFactory factory_;
};

TEST_F(ValidatorTest, BuildsReadsBackAndChecksAFile) {
  // 2.5 segments of 4 bytes.
  WriteFile(Path("data"), "abcdefghij");
  MD5Validator builder;
  // Ten bytes cut by 4 give "abcd", "efgh" and "ij", hence a segment count of 3 and a last segment
  // size of 2 in the table below.
  ASSERT_TRUE(builder.buildFromDataFile(Path("data"), Path("validation.xml"), 4));

  XMLParser xml;
  ASSERT_TRUE(xml.initWithXMLPath(Path("validation.xml")));
  std::string text;
  struct Field {
    const char* query;
    const char* value;
  } fields[] = {
      {"//validationInfo/segmentSize", "4"},
      {"//validationInfo/version", "1.0"},
      {"//validationInfo/algorithm", "TYPE1"},
      {"//validationInfo/segmentCount", "3"},
      {"//validationInfo/lastSegmentSize", "2"},
      // MD5 of "abcd", "efgh" and "ij".
      {"//validationInfo/segments/segment[@segmentNumber='1']", "e2fc714c4727ee9395f324cd2e7f331f"},
      {"//validationInfo/segments/segment[@segmentNumber='2']", "1f7690ebdd9b4caf8fab49ca1757bf27"},
      {"//validationInfo/segments/segment[@segmentNumber='3']", "7bed657a775c37c2570786d0cbeefd88"},
  };
  for (const Field& f : fields) {
    EXPECT_TRUE(xml.stringValueForXQuery(f.query, text)) << f.query;
    EXPECT_EQ(text, f.value) << f.query;
  }
  // The children of validationInfo come in this order.
  std::string whole = ReadFile(Path("validation.xml"));
  // Zero works as the starting point because the XML declaration comes before the first tag, so
  // even that tag is found at a position above 0.
  size_t last = 0;
  for (const char* tag : {"<segmentSize>", "<version>", "<algorithm>", "<segmentCount>", "<lastSegmentSize>",
                          "<segments>"}) {
    size_t at = whole.find(tag);
    ASSERT_NE(at, std::string::npos) << tag;
    EXPECT_GT(at, last) << tag;
    last = at;
  }

  std::unique_ptr<ValidatorBase> v = factory_.createValidatorFromFile(Path("validation.xml"));
  ASSERT_TRUE(v);
  // The total is derived, not stored in the XML: two full segments of 4 plus a last one of 2.
  EXPECT_EQ(v->totalSize(), 10u);
  EXPECT_EQ(v->getSegmentSize(), 4u);
  EXPECT_TRUE(v->validateFile(Path("data")));
  // The index passed here counts from 0 while the XML counts from 1, so "efgh", segment 2 in the
  // file, is index 1. Index 0 expects the digest of "abcd", and index 3 lies past the last
  // segment.
  EXPECT_TRUE(v->validateSegment(reinterpret_cast<const unsigned char*>("efgh"), 4, 1));
  EXPECT_FALSE(v->validateSegment(reinterpret_cast<const unsigned char*>("efgh"), 4, 0));
  EXPECT_FALSE(v->validateSegment(reinterpret_cast<const unsigned char*>("ij"), 2, 3));  // no such segment

  // One position in each segment: 0 in "abcd", 5 in "efgh", 9 in "ij". Flipping a bit keeps the
  // file at 10 bytes, so the size cannot give the change away and the digests have to.
  for (size_t flip : {0u, 5u, 9u}) {
    std::string bytes = "abcdefghij";
    bytes[flip] ^= 1;
    WriteFile(Path("data"), bytes);
    EXPECT_FALSE(v->validateFile(Path("data"))) << flip;
  }
}

TEST_F(ValidatorTest, InitFromXmlRefusesBadData) {
  // The accepted parts from which the cases are put together. A refused case leaves out or spoils
  // one of them, so its message can be tied to that part.
  const std::string size = "<segmentSize>1048576</segmentSize>";
  const std::string count3 = "<segmentCount>3</segmentCount>";
  const std::string last100 = "<lastSegmentSize>100</lastSegmentSize>";
  struct Case {
    std::string xml;
    const char* message;  // null: accepted
    // Compared for accepted cases; the 0 in refused ones is a filler.
    uint64_t total;
  } cases[] = {
      {"not xml", "Signature file could not be initialized", 0},
      {Xml(last100 + count3 + Segments(3)), "Segment size not specified", 0},
      {Xml("<segmentSize>abc</segmentSize>" + last100 + count3 + Segments(3)),
       "Invalid segment size (abc) specified", 0},
      {Xml(size + count3 + Segments(3)), "Last segment size not specified", 0},
      {Xml(size + "<lastSegmentSize>0</lastSegmentSize>" + count3 + Segments(3)),
       "Invalid Last segment size (0) specified", 0},
      {Xml(size + "<lastSegmentSize>1048577</lastSegmentSize>" + count3 + Segments(3)),
       "Last segment size is more than segment size", 0},
      {Xml(size + last100 + Segments(3)), "Segment count not specified", 0},
      {Xml(size + last100 + "<segmentCount>0</segmentCount>" + Segments(3)), "Segment count is invalid", 0},
      {Xml(size + last100 + count3 + Segments(2)), "Segment count mismatch in the validation information", 0},
      {Xml(size + last100 + "<segmentCount>1</segmentCount><segments><segment>x</segment></segments>"),
       "No numbered segment in the validation information", 0},
      {Xml(size + last100 + count3 + Segments(3)), nullptr, 2 * 1048576 + 100},
      {Xml(size + "<lastSegmentSize>1048576</lastSegmentSize>" + count3 + Segments(3)), nullptr, 3 * 1048576},
      // Numbers 1, 2, 2: two digests, and the size counts two.
      {Xml(size + last100 + count3 +
           "<segments><segment segmentNumber=\"1\">a</segment><segment segmentNumber=\"2\">b</segment>"
           "<segment segmentNumber=\"2\">c</segment></segments>"),
       nullptr, 1048576 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    // The recorder collects across cases, and the check below wants exactly one line from this
    // case.
    log_.lines.clear();
    WriteFile(Path("v.xml"), c.xml);
    // A new validator for each case, so nothing loaded by an earlier one can fill in for a missing
    // part.
    MD5Validator v;
    EXPECT_EQ(v.initFromXml(Path("v.xml")), c.message == nullptr);
    if (c.message) {
      // Stops the test on a wrong count, since the next lines index the first entry.
      ASSERT_EQ(log_.lines.size(), 1u);
      EXPECT_EQ(log_.lines[0].level, 40);
      EXPECT_EQ(log_.lines[0].module, "Validator");
      EXPECT_EQ(log_.lines[0].message, c.message);
    } else {
      // Full segments count at the segment size and the last at its own: three segments with a
      // last size of 100 make 2 * 1048576 + 100 = 2097252.
      EXPECT_EQ(v.totalSize(), c.total);
    }
  }
}

TEST_F(ValidatorTest, FactoryRefusesUnknownAlgorithms) {
  const std::string body = "<segmentSize>4</segmentSize><lastSegmentSize>4</lastSegmentSize>"
                           "<segmentCount>1</segmentCount>" + Segments(1);
  WriteFile(Path("v.xml"), Xml("<algorithm>TYPE2</algorithm>" + body));
  EXPECT_FALSE(factory_.createValidatorFromFile(Path("v.xml")));
  EXPECT_TRUE(log_.Has(40, "Validator type (TYPE2) is not defined"));

  log_.lines.clear();
  // With no algorithm element the factory also returns nothing, but quietly: the log has to stay
  // empty, unlike for an unknown name.
  WriteFile(Path("v.xml"), Xml(body));
  EXPECT_FALSE(factory_.createValidatorFromFile(Path("v.xml")));
  EXPECT_TRUE(log_.lines.empty());

  // A known algorithm gets as far as loading, which fails because the last segment size and the
  // count are missing. The factory then reports the failure in its own words.
  WriteFile(Path("v.xml"), Xml("<algorithm>TYPE1</algorithm><segmentSize>4</segmentSize>"));
  EXPECT_FALSE(factory_.createValidatorFromFile(Path("v.xml")));
  EXPECT_TRUE(log_.Has(40, "Validator could not be initialized"));
}

TEST_F(ValidatorTest, UpperCaseDigestsNeverMatch) {
  WriteFile(Path("data"), "abcd");
  // MD5 of "abcd" in upper case.
  WriteFile(Path("v.xml"), Xml("<algorithm>TYPE1</algorithm><segmentSize>4</segmentSize>"
                               "<lastSegmentSize>4</lastSegmentSize><segmentCount>1</segmentCount>" +
                               Segments(1, "E2FC714C4727EE9395F324CD2E7F331F")));
  // Loading succeeds, as the digest text is not judged at that point. The refusal comes from the
  // comparison, which treats "E2FC..." and the computed "e2fc..." as different.
  auto v = factory_.createValidatorFromFile(Path("v.xml"));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->validateFile(Path("data")));
}

// Counts the digests it computes: a file that is never read computes none.
class CountingValidator : public MD5Validator {
 public:
  bool rawHash(const unsigned char* bytes, size_t length, unsigned char* digest, uint32_t& n) override {
    ++calls;
    return MD5Validator::rawHash(bytes, length, digest, n);
  }
  int calls = 0;
};

TEST_F(ValidatorTest, WrongSizedFileIsNotRead) {
  WriteFile(Path("data"), "abcdefghij");
  CountingValidator v;
  ASSERT_TRUE(v.buildFromDataFile(Path("data"), Path("v.xml"), 4));
  ASSERT_TRUE(v.initFromXml(Path("v.xml")));
  // Drops whatever was counted while building and loading, so the final check covers the
  // validateFile calls alone.
  v.calls = 0;
  // One byte less and one byte more than the 10 recorded. Both can be refused from the size,
  // before a digest is computed.
  for (const char* bytes : {"abcdefghi", "abcdefghijk"}) {
    WriteFile(Path("data"), bytes);
    EXPECT_FALSE(v.validateFile(Path("data"))) << bytes;
  }
  EXPECT_FALSE(v.validateFile(Path("missing")));
  EXPECT_EQ(v.calls, 0);
}

TEST_F(ValidatorTest, ToHexNeedsRoomForTheTerminator) {
  MD5Validator v;
  // 0x00 shows that leading zeros are kept, and 0xff that a high byte still gives two digits.
  const unsigned char bytes[] = {0x00, 0xab, 0xff};
  char out[7];
  // Three bytes make six digits, which would fit in 6, but the closing zero byte makes it 7.
  EXPECT_FALSE(v.toHex(bytes, 3, out, 6));
  ASSERT_TRUE(v.toHex(bytes, 3, out, 7));
  EXPECT_STREQ(out, "00abff");
}

}  // namespace
