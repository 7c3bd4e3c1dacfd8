/*
 * Builds manifests from string helpers, runs them through parseManifest() and checks either the
 * fields filled in or the exact list of messages logged. The fixture passes the XML in memory with
 * a fixed base prefix; one test switches to a file instead. The parsed data live as long as the
 * fixture, so rows of a table share them, while the error is reset by Parse().
 */
#include "package/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "package/pdm_logger.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"

namespace {

// The size is fixed at 1234, which the tests expect or replace by searching for that text. The
// actions element is present even when empty, and an asset without actions is accepted.
std::string Asset(const std::string& type, const std::string& seq, const std::string& extra,
                  const std::string& actions = "") {
  return "<asset><asset_type>" + type + "</asset_type><sequence_no>" + seq +
         "</sequence_no><asset_size>1234</asset_size>" + extra + "<actions>" + actions + "</actions></asset>";
}

// An empty argument gives a list with no asset in it, which is the "no asset" failure below.
std::string Manifest(const std::string& assets) {
  return "<manifest><version>2.0</version><asset_list>" + assets + "</asset_list></manifest>";
}

const std::string kPaths = "<asset_rel_path>a.zip</asset_rel_path><validation_data_rel_url>v.xml</validation_data_rel_url>";
const std::string kExtract = "<action><name>extract</name><type>1</type><sequence_no>1</sequence_no></action>";

class ManifestTest : public testing::Test {
 protected:
  ManifestTest() {
    PDMLogger::getInstance().setLogger(&log_, "Bootstrapper");
    data_.initData.operationType = PdmOperation_ManifestData;
    data_.initData.assetBasePrefix = "https://cdn.example/pkg/";
  }
  ~ManifestTest() override { PDMLogger::getInstance().setLogger(nullptr, ""); }

  bool Parse(const std::string& manifest) {
    data_.manifestData = manifest;
    // A fresh error makes sure that the code seen afterwards was set by this call. The asset in
    // data_ is not reset and lasts until a later parse replaces it.
    error_ = PdmErrorInfo();
    return parseManifest(data_, error_);
  }

  testing_support::RecordingLogger log_;
  PDMData data_;
  PdmErrorInfo error_;
};

TEST_F(ManifestTest, ReadsTheAssetAndItsPaths) {
  struct Case {
    const char* what;
    std::string extra;
    std::string assetPath, validationPath;
  } cases[] = {
      {"relative", kPaths, "https://cdn.example/pkg/a.zip", "https://cdn.example/pkg/v.xml"},
      {"absolute",
       "<asset_path>https://other/a.zip</asset_path><validation_data>https://other/v.xml</validation_data>",
       "https://other/a.zip", "https://other/v.xml"},
      {"both: the relative one wins",
       kPaths + "<asset_path>https://other/a.zip</asset_path><validation_data>https://other/v.xml</validation_data>",
       "https://cdn.example/pkg/a.zip", "https://cdn.example/pkg/v.xml"},
  };
  // The paths differ from row to row, so an asset left over from the previous row would not
  // satisfy the next one's checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Parse(Manifest(Asset("ZIP", "1", c.extra, kExtract))));
    EXPECT_EQ(data_.manifestVersion, "2.0");
    ASSERT_TRUE(data_.asset);
    EXPECT_EQ(data_.asset->getKind(), AssetBase::kZip);
    EXPECT_EQ(data_.asset->getAssetPath(), c.assetPath);
    EXPECT_EQ(data_.asset->getValidationDataPath(), c.validationPath);
    EXPECT_EQ(data_.asset->getAssetSize(), 1234u);
    // The size is held twice, in the asset and in the status that callers poll, and the two must
    // agree.
    EXPECT_EQ(data_.status.assetSize, 1234);
    EXPECT_EQ(data_.asset->actionCount(), 1u);
  }
}

TEST_F(ManifestTest, TheLastOfTwoAssetsIsTheOperations) {
  std::string second = Asset("DMG", "2", kPaths);
  // The first 1234 in the text is the asset_size value, so only the second asset gets 99. A status
  // size of 99 therefore shows that the later asset replaced the first one's values.
  second.replace(second.find("1234"), 4, "99");
  ASSERT_TRUE(Parse(Manifest(Asset("ZIP", "1", kPaths) + second)));
  ASSERT_TRUE(data_.asset);
  EXPECT_EQ(data_.asset->getKind(), AssetBase::kDmg);
  EXPECT_EQ(data_.asset->getSequenceNo(), 2u);
  EXPECT_EQ(data_.status.assetSize, 99);
}

TEST_F(ManifestTest, Failures) {
  struct Case {
    const char* what;
    std::string manifest;
    // The innermost cause comes first and the callers add their own lines. For the sequence number
    // "abc" these are the number, the asset's initialization and the parser's refusal. An unknown
    // type such as TAR gives only two, with no line about a failed initialization.
    std::vector<std::string> messages;  // in order, after the reader's own
  } cases[] = {
      {"not XML", "<manifest>", {"Could not init xml parser with download manifest XML at <manifest>"}},
      {"no version", "<manifest><asset_list>" + Asset("ZIP", "1", kPaths) + "</asset_list></manifest>",
       {"Could not find manifest version"}},
      {"no asset", Manifest(""), {"Could not find the asset info in manifest file"}},
      {"bad sequence number", Manifest(Asset("ZIP", "abc", kPaths)),
       {"Sequence number (abc) is invalid", "The asset initialization failed", "This asset type is not supported"}},
      {"unknown type", Manifest(Asset("TAR", "1", kPaths)),
       {"The type TAR does not correspond to any asset type", "This asset type is not supported"}},
      {"wrongly cased action",
       Manifest(Asset("ZIP", "1", kPaths, "<action><name>Extract</name><sequence_no>1</sequence_no></action>")),
       {"The action name Extract does not correspond to any action type", "Actions specified for asset are invalid",
        "The asset initialization failed", "This asset type is not supported"}},
      {"action without sequence number",
       Manifest(Asset("ZIP", "1", kPaths, "<action><name>extract</name></action>")),
       {"Sequence number could not be determined for action", "The action initialization failed",
        "Actions specified for asset are invalid", "The asset initialization failed",
        "This asset type is not supported"}},
      {"no asset path", Manifest(Asset("ZIP", "1", "<validation_data>v</validation_data>")),
       {"Neither relative nor absolute Asset path not found for asset.", "The asset initialization failed",
        "This asset type is not supported"}},
      {"no validation data", Manifest(Asset("ZIP", "1", "<asset_path>a</asset_path>")),
       {"Neither relative nor absolute Validation data not found for asset.", "The asset initialization failed",
        "This asset type is not supported"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The messages are compared as a whole list, so lines from the previous row must go first.
    log_.lines.clear();
    EXPECT_FALSE(Parse(c.manifest));
    // The code is the same wherever the parse stopped, and not retryable; only the log tells the
    // causes apart.
    EXPECT_EQ(error_.code, PdmError_ManifestOrValidation);
    EXPECT_EQ(error_.retryable, 0);
    EXPECT_EQ(log_.Messages(), c.messages);
  }
}

TEST_F(ManifestTest, ReadsTheManifestFileForOtherTypes) {
  testing_support::TempRoot root;
  // Any type other than PdmOperation_ManifestData makes the parser read manifestPath and ignore
  // manifestData, so this test calls parseManifest() directly instead of going through Parse().
  data_.initData.operationType = PdmOperation_ManifestUrl;
  data_.manifestPath = root.dir() + "/manifest.xml";
  // The file does not exist yet. The second call below uses the same data_ and succeeds, so a
  // failed parse does not stand in the way of another attempt.
  EXPECT_FALSE(parseManifest(data_, error_));
  EXPECT_TRUE(log_.Has(50, "Could not init xml parser with download manifest file at " + data_.manifestPath));
  testing_support::WriteFile(data_.manifestPath, Manifest(Asset("BINARY", "7", kPaths)));
  ASSERT_TRUE(parseManifest(data_, error_));
  EXPECT_EQ(data_.asset->getKind(), AssetBase::kBinary);
}

}  // namespace
