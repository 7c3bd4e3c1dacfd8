/*
 * Checks assets from XML to finished extraction, on real ZIP archives, folders and disk images
 * inside a temporary root. Small XML builders feed the factory, and a scripted asset replaces
 * extraction where only the order and resumption of the walk matter. A recording logger catches
 * the warnings, so tests can compare their exact text. The disk image tests reuse the same fixture
 * and add a built image, whose attachment they check in the image tool's own records.
 */
#include "package/asset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "package/pdm_logger.h"
#include "testing/disk_image_builder.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"
#include "testing/zip_builder.h"
#include "util/file_utils.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// The three data elements cover a full pair, a key without a value and a value without a key. The
// sequence number is text, placed in the XML as given.
std::string Action(const std::string& seq, const std::string& which) {
  return "<action><name>extract</name><type>x</type><sequence_no>" + seq +
         "</sequence_no><action_data><data><key>which</key><value>" + which +
         "</value></data><data><key>flag</key></data><data><value>no key</value></data></action_data></action>";
}

// Everything besides type and actions is the least that initFromXml accepts; the size, for one,
// must not be zero.
std::string AssetXml(const std::string& type, const std::string& actions) {
  return "<asset><asset_type>" + type + "</asset_type><sequence_no>1</sequence_no><asset_size>10</asset_size>"
         "<asset_path>a</asset_path><validation_data>v</validation_data><actions>" + actions + "</actions></asset>";
}

class AssetTest : public testing::Test {
 protected:
  AssetTest() { PDMLogger::getInstance().setLogger(&log_, "Bootstrapper"); }
  // The logger instance is shared beyond this fixture, so it must let go of `log_` before that
  // member is destroyed.
  ~AssetTest() override { PDMLogger::getInstance().setLogger(nullptr, ""); }
  std::string Path(const std::string& name) { return root_.dir() + "/" + name; }

  testing_support::TempRoot root_;
  testing_support::RecordingLogger log_;
  AssetFactory factory_;
};

TEST_F(AssetTest, ActionsInSequenceOrderWithDuplicatesReplaced) {
  // Given as 5, 2, 9, 2: the map sorts them to 2, 5, 9, and the second 2 takes the place of the
  // first.
  auto asset = factory_.createAsset(AssetXml("ZIP", Action("5", "five") + Action("2", "first two") +
                                                        Action("9", "nine") + Action("2", "second two")),
                                    "");
  ASSERT_TRUE(asset);
  std::vector<std::pair<uint32_t, std::string>> got;
  for (const auto& [seq, action] : asset->getActions()) {
    EXPECT_EQ(action->getSequenceNo(), seq);
    const auto& data = action->getActionData();
    EXPECT_EQ(data.count("flag"), 1u);
    EXPECT_EQ(data.find("flag")->second, "");
    EXPECT_EQ(data.size(), 2u);  // the data element without a key is left out
    got.push_back({seq, data.find("which")->second});
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::string>>{{2, "second two"}, {5, "five"}, {9, "nine"}}));
}

// An asset whose extraction answers from a script, to follow the walk.
class ScriptedAsset : public CompressedAssetBase {
 public:
  // The nth call of extract() answers with the nth script entry. Actions are added as 3, 1, 2 and
  // the map sorts them. Their XML needs no name, because only the factory looks at it.
  explicit ScriptedAsset(std::vector<int> script) : CompressedAssetBase(kZip), script_(std::move(script)) {
    for (uint32_t seq : {3u, 1u, 2u}) {
      std::string xml = "<action><sequence_no>" + std::to_string(seq) + "</sequence_no></action>";
      auto action = std::make_unique<ExtractAction>();
      EXPECT_TRUE(action->initFromXml(xml));
      actions[seq] = std::move(action);
    }
  }
  // at() throws past the end of the script, so one extraction too many fails the test instead of
  // passing unseen.
  int extract() override { return script_.at(calls++); }
  size_t calls = 0;

 private:
  std::vector<int> script_;
};

TEST_F(AssetTest, ExecuteActionsResumesAndStopsAtAFailure) {
  // 99 is a value no action gives, so the 0 expected later proves that the result was written.
  uint32_t kind = 0, result = 99;
  // The first call uses entries one and two: action 1 is done, action 2 is working. The second
  // call uses three and four: action 2 again, then action 3. That makes four extractions for three
  // actions.
  ScriptedAsset done({kActionDone, kActionWorking, kActionDone, kActionDone});
  EXPECT_EQ(done.executeActions(kind, result), kActionWorking);  // second action still working
  EXPECT_EQ(done.calls, 2u);
  EXPECT_EQ(kind, ExtractAction::kKind);
  EXPECT_EQ(done.executeActions(kind, result), kActionDone);  // the same action again, then the third
  EXPECT_EQ(done.calls, 4u);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(done.executeActions(kind, result), kActionDone);  // at the end: nothing runs
  EXPECT_EQ(done.calls, 4u);

  // The first call stops at entry two. The next starts over with action 1 and uses the three
  // remaining entries, which brings the count to five.
  ScriptedAsset failing({kActionDone, kActionFailed, kActionDone, kActionDone, kActionDone});
  EXPECT_EQ(failing.executeActions(kind, result), kActionFailed);
  EXPECT_EQ(failing.calls, 2u);
  // A failure ends the walk: the next call starts from the first action.
  EXPECT_EQ(failing.executeActions(kind, result), kActionDone);
  EXPECT_EQ(failing.calls, 5u);
}

TEST_F(AssetTest, ZipAssetExtractsOrFailsAfterThreeTries) {
  ASSERT_TRUE(testing_support::ZipBuilder(Path("pkg.zip")).File("lib/a.txt", "A").Close());
  auto asset = factory_.createAsset(AssetXml("ZIP", Action("1", "x")), "");
  ASSERT_TRUE(asset);
  uint32_t kind = 0, result = 0;
  asset->setPaths(Path("pkg.zip"), Path("out"));
  EXPECT_EQ(asset->executeActions(kind, result), kActionDone);
  EXPECT_EQ(ReadFile(Path("out/lib/a.txt")), "A");
  // A first try that succeeds logs nothing.
  EXPECT_TRUE(log_.lines.empty());

  WriteFile(Path("broken.zip"), "not a zip archive");
  auto broken = factory_.createAsset(AssetXml("ZIP", Action("1", "x")), "");
  broken->setPaths(Path("broken.zip"), Path("out2"));
  EXPECT_EQ(broken->executeActions(kind, result), kActionFailed);
  // Three failed tries give one pair of warnings, not a pair for each try.
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{
                                 "Error in unZip even after 3 attempts. Source Package to unzip was: " +
                                     Path("broken.zip"),
                                 "Error in creating the process for extraction."}));
  for (const auto& l : log_.lines) EXPECT_EQ(l.module, "ZIPAsset");
}

// The factory accepts an extract action on a plain file; the failure comes only when it runs and
// the cast to a compressed asset gives null.
TEST_F(AssetTest, ExtractOnABinaryAssetFails) {
  auto asset = factory_.createAsset(AssetXml("BINARY", Action("1", "x")), "");
  ASSERT_TRUE(asset);
  uint32_t kind = 0, result = 0;
  EXPECT_EQ(asset->executeActions(kind, result), kActionFailed);
  // The kind is reported for a failed action too, so a caller can tell which one stopped the walk.
  EXPECT_EQ(kind, ExtractAction::kKind);
  ExtractAction action;
  // A null asset takes the same path through the cast.
  EXPECT_EQ(action.execute(nullptr), kActionFailed);
}

TEST_F(AssetTest, AnAssetWithoutActionsIsDoneAtOnce) {
  auto asset = factory_.createAsset(AssetXml("BINARY", ""), "");
  ASSERT_TRUE(asset);
  // Any value other than 0 would do: the test shows that the call leaves it alone.
  uint32_t kind = 7, result = 7;
  EXPECT_EQ(asset->executeActions(kind, result), kActionDone);
  EXPECT_EQ(kind, 7u);
}

TEST_F(AssetTest, FolderCopyKeepsANonEmptyDestination) {
  WriteFile(Path("src/app/file"), "new");
  // The two prepare flags set up the target, and `result` is what the copy should return. The last
  // case shows that `keepExisting` refuses even an empty folder, which the second case replaces.
  struct Case {
    const char* what;
    bool prepareEmpty, prepareFull, keepExisting;
    bool result;
  } cases[] = {
      {"no destination", false, false, false, true},
      {"empty destination", true, false, false, true},
      {"non-empty destination", false, true, false, false},
      {"empty destination kept", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a target, so the files of one cannot decide the next.
    testing_support::RemoveTree(Path("dst"));
    if (c.prepareEmpty) mkdir(Path("dst").c_str(), 0755);
    if (c.prepareFull) WriteFile(Path("dst/old"), "old");
    EXPECT_EQ(CopyAssetFolder(Path("src"), Path("dst"), c.keepExisting), c.result);
    if (c.result) {
      EXPECT_EQ(ReadFile(Path("dst/app/file")), "new");
    }
    // A refused copy must neither remove the old file nor leave part of the new tree beside it.
    if (c.prepareFull) {
      EXPECT_EQ(ReadFile(Path("dst/old")), "old");
      EXPECT_EQ(access(Path("dst/app").c_str(), F_OK), -1);
    }
  }
  EXPECT_FALSE(CopyAssetFolder(Path("missing"), Path("dst2"), false));
}

}  // namespace

namespace {

// Adds an image holding a small application folder and an asset that extracts it. The image lies
// under the temporary root, so attaching it stays within the test's own tree.
class DmgAssetTest : public AssetTest {
 protected:
  void SetUp() override {
    image_ = root_.Path("/tmp/pkg.dmg");
    ASSERT_TRUE(testing_support::DiskImageBuilder()
                    .Folder("Hub.app/")
                    .File("Hub.app/Contents/Info.plist", "<plist/>")
                    .Build(image_));
    asset_ = factory_.createAsset(AssetXml("DMG", Action("1", "x")), "");
    ASSERT_TRUE(asset_);
  }
  // Whether the image tool lists the image as attached.
  bool Attached() {
    std::string records;
    FileUtils::ReadFileContent(root_.Path("/var/db/hdiutil/images.plist"), records);
    // Looks for the image's path in the raw text of the records, so the answer does not depend on
    // the asset's own flags.
    return records.find(image_) != std::string::npos;
  }
  int Extract(const std::string& destination) {
    asset_->setPaths(image_, destination);
    uint32_t kind = 0, result = 0;
    return asset_->executeActions(kind, result);
  }
  std::string image_;
  std::unique_ptr<AssetBase> asset_;
};

TEST_F(DmgAssetTest, CopiesTheImageAndDetachesIt) {
  EXPECT_EQ(Extract(Path("dest")), kActionDone);
  EXPECT_EQ(ReadFile(Path("dest/Hub.app/Contents/Info.plist")), "<plist/>");
  // Checked while the asset still lives: extract() itself must detach, not just the destructor.
  EXPECT_FALSE(Attached());
  asset_.reset();
  EXPECT_FALSE(Attached());
}

// The copy fails after the image was attached, so this covers the detach on the failing path.
TEST_F(DmgAssetTest, NonEmptyDestinationFailsAndTheImageIsDetached) {
  WriteFile(Path("dest/keep"), "mine");
  EXPECT_EQ(Extract(Path("dest")), kActionFailed);
  EXPECT_EQ(ReadFile(Path("dest/keep")), "mine");
  EXPECT_EQ(access(Path("dest/Hub.app").c_str(), F_OK), -1);
  EXPECT_FALSE(Attached());
}

// The asset asks for a mount point of its own but is told the existing one, with `mountedHere`
// false. Copying from the path it asked for would find nothing.
TEST_F(DmgAssetTest, AnImageAttachedElsewhereIsCopiedFromThereAndLeftAttached) {
  std::string elsewhere = root_.Path("/Volumes/pkg"), actual;
  bool here = false;
  ASSERT_TRUE(FileUtils::MountDMG(image_, elsewhere, actual, here, nullptr));
  EXPECT_EQ(Extract(Path("dest")), kActionDone);
  EXPECT_EQ(ReadFile(Path("dest/Hub.app/Contents/Info.plist")), "<plist/>");
  // Destroying the asset must not detach the image either, which is why the check comes after it.
  asset_.reset();
  EXPECT_TRUE(Attached());
  EXPECT_TRUE(FileUtils::UnmountDMG(elsewhere, nullptr));
}

}  // namespace
