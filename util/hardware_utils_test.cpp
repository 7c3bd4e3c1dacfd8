/*
 * Runs the hardware summary against a made-up machine in a temporary root, where settings, folders
 * and a small shell script take the place of the real system. FakeMachine sets this up and calls
 * FetchHardwareSummary; the tests then compare the returned JSON, the saved file and the log lines
 * with expected texts. Other tests call ParseDisplayProfile, GetGPUDetails and the smaller probes
 * directly, with property lists, a fake sysfs tree or a real X display. The DPI function and the
 * program log function are process-wide, so whoever sets one has to clear it again before the next
 * test.
 */
#include "util/hardware_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/settings.h"
#include "platform/users.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"

namespace {

using HardwareUtils::FieldMap;
using testing_support::ReadFile;
using testing_support::RemoveTree;
using testing_support::WriteFile;

// Only root can give files to another user. As root the tests therefore use "nobody", which makes
// the change of owner visible; otherwise they use the account they run under, for which the
// handover can succeed.
std::string ConsoleUserName() {
  if (geteuid() == 0) return "nobody";
  platform::UserInfo u;
  return platform::UserById(geteuid(), &u) ? u.name : "";
}

// Uses lstat, so a link counts as existing even when its target does not.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The profiler's property list around the given "_items" elements.
std::string Profile(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict>"
         "<key>_dataType</key><string>SPDisplaysDataType</string>"
         "<key>_items</key><array>" +
         items + "</array></dict></array></plist>\n";
}

// These helpers paste text into the XML without escaping, so keys and values must not contain
// markup characters such as "<" or "&".
std::string Dict(const std::string& entries) { return "<dict>" + entries + "</dict>"; }
std::string Key(const std::string& key, const std::string& value) {
  return "<key>" + key + "</key><string>" + value + "</string>";
}
std::string Displays(const std::string& dicts) { return "<key>spdisplays_ndrvs</key><array>" + dicts + "</array>"; }

float TwoDpi() { return 2.0f; }

// Settings for a complete machine, with the overrides laid on top. The value "-" removes a
// setting, while an empty string keeps it with an empty value; the tests use both to make a probe
// fail. Several defaults sit on an edge: memory is one byte short of 8 binary gigabytes and so
// reads "7", the frequency does not fit in 32 bits, and the renderer list ends in an entry without
// a version.
std::map<std::string, std::string> MachineSettings(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> settings = {
      {"console_user", ConsoleUserName()},
      {"os_version", "10.15.7"},
      {"cpu.brand", "Intel(R) Core(TM) i7-8850H CPU @ 2.60GHz"},
      {"cpu.cores", "6"},
      {"cpu.frequency_hz", "4600000000"},
      {"memory_bytes", "8589934591"},
      {"system_volume_name", "Macintosh HD"},
      {"volume.Mac.free_bytes", "250000000000"},
      {"volume.Macintosh HD.free_bytes", "1234567890"},
      {"opengl.renderers", "2,4,x"},
      {"tool.opengl_probe", "/nonexistent/opengl_probe"}};
  for (const auto& [key, value] : overrides) {
    if (value == "-")
      settings.erase(key);
    else
      settings[key] = value;
  }
  return settings;
}

// A faked machine: settings for every probe, two volumes, a profiler script
// that prints a fixture and leaves a mark when it runs.
class FakeMachine {
 public:
  // The root is built first, from the merged settings, because the paths of the fixture, the mark
  // and the script all derive from its folder.
  explicit FakeMachine(const std::map<std::string, std::string>& overrides = {})
      : root_(MachineSettings(overrides)) {
    mkdir(root_.Path("/Volumes/Mac").c_str(), 0755);
    mkdir(root_.Path("/Volumes/Macintosh HD").c_str(), 0755);
    profile_ = root_.dir() + "/profile.xml";
    probed_ = root_.dir() + "/probed";
    std::string tool = root_.dir() + "/system_profiler";
    // The script exits with 3 unless it gets exactly the arguments that GetGPUDetails passes, so a
    // changed command line shows up as missing graphics. It touches the mark before it prints,
    // which lets a test tell whether the profiler ran at all.
    WriteFile(tool, "#!/bin/sh\n[ \"$1 $2\" = \"-xml SPDisplaysDataType\" ] || exit 3\ntouch '" + probed_ +
                        "'\ncat '" + profile_ + "'\n");
    chmod(tool.c_str(), 0755);
    // One GPU with two displays: the first is the main one and has a word after the height, the
    // second has a refresh rate. Together they cover both ways in which the height text can end.
    WriteFile(profile_, Profile(Dict(Key("sppci_model", "Radeon Pro") + Key("spdisplays_vram", "4 GB") +
                                     Displays(Dict(Key("_spdisplays_resolution", "2880 x 1800 Retina") +
                                                   Key("spdisplays_main", "spdisplays_yes")) +
                                              Dict(Key("_spdisplays_resolution", "1920 x 1080 @ 60 Hz"))))));
    // A test that names its own tool path keeps it, for example to point at a tool that does not
    // exist.
    if (!overrides.count("tool.system_profiler")) root_.Set("tool.system_profiler", tool);
    HardwareUtils::SetMainScreenDpiRatioFunction(&TwoDpi);
  }
  // The function outlives the object, so it is cleared here to keep the ratio from leaking into
  // tests that follow.
  ~FakeMachine() { HardwareUtils::SetMainScreenDpiRatioFunction(nullptr); }

  std::string SummaryFolder() const {
    return root_.Path("/Users/" + ConsoleUserName() + "/Library/Logs/Pexora/ZPX");
  }

  // The text starts with a value that no probe produces, so a call that returns true without
  // assigning the summary shows up in the comparison.
  std::string Fetch() {
    std::string summary = "untouched";
    EXPECT_TRUE(HardwareUtils::FetchHardwareSummary(summary, nullptr));
    return summary;
  }

  testing_support::TempRoot root_;
  std::string profile_, probed_;
};

class HardwareUtilsTest : public ::testing::Test {
 protected:
  std::string SummaryFolder() const { return machine_.SummaryFolder(); }
  std::string Fetch() { return machine_.Fetch(); }

  // Must stay the first member: the references below bind to parts of it, and members are
  // initialized in the order of their declaration.
  FakeMachine machine_;
  testing_support::TempRoot& root_ = machine_.root_;
  std::string& profile_ = machine_.profile_;
  std::string& probed_ = machine_.probed_;
};

// Fragments of the expected JSON for the default machine. Their keys stand in alphabetical order,
// as the writer puts them out, and a test joins them in that order too.
const char* kOs = "\"os\":{\"architecture\":\"64\",\"name\":\"Mac OS 10.15.7\",\"type\":\"mac\",\"version\":\"10.15.7\"}";
const char* kProcessor =
    "\"processor\":{\"frequencyInGHz\":\"4.60\",\"name\":\"Intel(R) Core(TM) i7-8850H CPU @ 2.60GHz\","
    "\"numberOfCores\":\"6\"}";
// Ordered by name, because the volumes pass through a std::map. Both are primary, since the system
// volume's name "Macintosh HD" contains either name.
const char* kVolumes =
    "\"volumes\":[{\"freeSpaceInGB\":\"250.00\",\"isPrimary\":\"true\",\"name\":\"Mac\"},"
    "{\"freeSpaceInGB\":\"1.23\",\"isPrimary\":\"true\",\"name\":\"Macintosh HD\"}]";
// Traced from the fixture: "4 GB" gives "4000"; "2880 x 1800 Retina" keeps the word after the
// height, since only text from " @ " on is cut; "1920 x 1080 @ 60 Hz" gives "1080". Both records
// repeat the GPU's model and memory.
const char* kDisplays =
    "\"displays\":[{\"gpuModelName\":\"Radeon Pro\",\"heightInPixels\":\"1800 Retina\",\"isPrimary\":\"true\","
    "\"vRAMInMB\":\"4000\",\"widthInPixels\":\"2880\"},"
    "{\"gpuModelName\":\"Radeon Pro\",\"heightInPixels\":\"1080\",\"isPrimary\":\"false\",\"vRAMInMB\":\"4000\","
    "\"widthInPixels\":\"1920\"}]";

TEST_F(HardwareUtilsTest, WholeSummaryAndItsFile) {
  std::string summary = Fetch();
  EXPECT_EQ(summary, std::string("{") + kDisplays + ",\"dpiRatio\":\"2.000000\",\"openGLVersion\":\"4\"," + kOs +
                         "," + kProcessor + ",\"ramInGB\":\"7\"," + kVolumes + "}\n");
  EXPECT_EQ(ReadFile(SummaryFolder() + "/hardwareConfig.json"), summary);
  struct stat st;
  // The second path is the family folder, which has to get the same mode and owner as the summary
  // folder inside it.
  for (const std::string& folder : {SummaryFolder(), SummaryFolder() + "/.."}) {
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    // The mask keeps the permission and special bits and drops the file type, which st_mode also
    // holds.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    platform::UserInfo user;
    ASSERT_TRUE(platform::ConsoleUser(&user));
    EXPECT_EQ(st.st_uid, user.uid) << folder;
  }
  // Each call probes afresh and replaces the file.
  root_.Set("memory_bytes", "17179869184");
  std::string again = Fetch();
  EXPECT_NE(again.find("\"ramInGB\":\"16\""), std::string::npos);
  EXPECT_EQ(ReadFile(SummaryFolder() + "/hardwareConfig.json"), again);
}

// The first fetch is needed for its folders, and it leaves a mark and a saved file behind. Both
// are removed before the marker is written, so that their absence afterwards proves that neither
// the profiler nor the save ran.
TEST_F(HardwareUtilsTest, MarkerFileReplacesProbing) {
  ASSERT_EQ(Fetch().back(), '\n');  // makes the folders
  unlink(probed_.c_str());
  unlink((SummaryFolder() + "/hardwareConfig.json").c_str());
  // Deliberately not valid JSON, to show that the text is passed on without being parsed.
  WriteFile(SummaryFolder() + "/HWCheckMarker.trace", "{not even json");
  EXPECT_EQ(Fetch(), "{not even json");
  EXPECT_FALSE(Exists(probed_));
  EXPECT_FALSE(Exists(SummaryFolder() + "/hardwareConfig.json"));

  // A folder of that name is no override.
  unlink((SummaryFolder() + "/HWCheckMarker.trace").c_str());
  // The path exists but cannot be read as a file, so the fetch falls back to probing and saves its
  // result again.
  mkdir((SummaryFolder() + "/HWCheckMarker.trace").c_str(), 0755);
  EXPECT_EQ(Fetch().front(), '{');
  EXPECT_TRUE(Exists(probed_));
  EXPECT_TRUE(Exists(SummaryFolder() + "/hardwareConfig.json"));
}

// A failed probe must remove its own key and leave the others alone. Without an OS version the
// "os" object keeps its type and architecture. Without the profiler both "displays" and
// "openGLVersion" go. Without a system volume name the whole list of volumes goes, although the
// free space is known. A missing screen or renderer is different: it gives a zero and keeps the
// key.
TEST(HardwareSummaryTest, MissingPiecesLeaveTheirKeysOut) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> settings;
    bool noDpi;
    std::string expected;
  } cases[] = {
      {"no OS version", {{"os_version", ""}}, false,
       std::string("{") + kDisplays + ",\"dpiRatio\":\"2.000000\",\"openGLVersion\":\"4\","
           "\"os\":{\"architecture\":\"64\",\"type\":\"mac\"}," + kProcessor + ",\"ramInGB\":\"7\"," + kVolumes +
           "}\n"},
      {"profiler missing", {{"tool.system_profiler", "/nonexistent/system_profiler"}}, false,
       std::string("{\"dpiRatio\":\"2.000000\",") + kOs + "," + kProcessor + ",\"ramInGB\":\"7\"," + kVolumes +
           "}\n"},
      {"no renderer information, no screen", {{"opengl.renderers", "-"}}, true,
       std::string("{") + kDisplays + ",\"dpiRatio\":\"0.000000\",\"openGLVersion\":\"0\"," + kOs + "," +
           kProcessor + ",\"ramInGB\":\"7\"," + kVolumes + "}\n"},
      {"no renderer reports a version", {{"opengl.renderers", "x,"}}, false,
       std::string("{") + kDisplays + ",\"dpiRatio\":\"2.000000\",\"openGLVersion\":\"0\"," + kOs + "," +
           kProcessor + ",\"ramInGB\":\"7\"," + kVolumes + "}\n"},
      {"no processor fields, no system volume",
       {{"cpu.brand", "-"}, {"cpu.cores", "-"}, {"cpu.frequency_hz", "-"}, {"proc_cpuinfo", "/nonexistent/cpuinfo"},
        {"sysfs_root", "/nonexistent/sys"}, {"system_volume_name", ""}},
       false,
       std::string("{") + kDisplays + ",\"dpiRatio\":\"2.000000\",\"openGLVersion\":\"4\"," + kOs +
           ",\"ramInGB\":\"7\"}\n"},
  };
  for (const auto& c : cases) {
    FakeMachine machine(c.settings);
    // Has to come after the machine is built, because its constructor installs the two-fold ratio.
    if (c.noDpi) HardwareUtils::SetMainScreenDpiRatioFunction(nullptr);
    std::string summary = machine.Fetch();
    EXPECT_EQ(summary, c.expected) << c.what;
    EXPECT_EQ(ReadFile(machine.SummaryFolder() + "/hardwareConfig.json"), summary) << c.what;
  }
}

// The tool succeeds but its output is empty, which ParseDisplayProfile refuses. The renderer
// versions were read, yet FetchHardwareSummary uses them only when GetGPUDetails as a whole
// succeeds.
TEST_F(HardwareUtilsTest, ProfilerPrintingNothingDropsGraphics) {
  WriteFile(profile_, "");
  std::string summary = Fetch();
  EXPECT_EQ(summary.find("openGLVersion"), std::string::npos);
  EXPECT_EQ(summary.find("displays"), std::string::npos);
}

// An existing but empty folder gives no names, so GetFreeSpaceOnHD returns false.
TEST_F(HardwareUtilsTest, NoVolumesLeavesThemOut) {
  rmdir(root_.Path("/Volumes/Mac").c_str());
  rmdir(root_.Path("/Volumes/Macintosh HD").c_str());
  EXPECT_EQ(Fetch().find("volumes"), std::string::npos);
}

TEST_F(HardwareUtilsTest, SummaryFolderThatCannotBeMade) {
  std::string logs = root_.Path("/Users/" + ConsoleUserName() + "/Library/Logs");
  // Besides making the parent folders, this call yields the text that the blocked call is compared
  // with.
  std::string summary = Fetch();  // makes Logs
  std::string family = logs + "/Pexora";
  RemoveTree(family);
  // A plain file at the parent's path keeps the summary folder from being created, even for root.
  WriteFile(family, "a file where the family folder belongs");
  // The failed save must change neither the result nor the text, only leave the file out.
  EXPECT_EQ(Fetch(), summary);
  EXPECT_FALSE(Exists(SummaryFolder()));
}

// Without a home folder there is no summary folder, so the probes still run but nothing is saved.
// The second check makes sure that no home was created for the unknown name.
TEST_F(HardwareUtilsTest, UnknownConsoleUserWritesNothing) {
  root_.Set("console_user", "no-such-user-kiv");
  EXPECT_EQ(Fetch().front(), '{');
  EXPECT_FALSE(Exists(root_.Path("/Users/no-such-user-kiv")));
}

// Each case feeds one "_items" list to the parser. The memory texts show the split on blanks: "512
// KB" gives 512 / 1024 as "0.500000", while "1536" has one part and "Dynamic, Max: 1536 MB" has
// four, so both leave the field out. "1920x1080" has no " x " and keeps the zeros. An empty GPU
// adds no record, but one whose model is merely empty does.
TEST(HardwareDisplaysTest, ProfileRecords) {
  struct Case {
    const char* what;
    std::string items;
    std::vector<FieldMap> records;
  } cases[] = {
      {"GPU without displays", Dict(Key("sppci_model", "Iris")),
       {{{"gpuModelName", "Iris"}, {"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}}}},
      {"two displays, first main",
       Dict(Displays(Dict(Key("spdisplays_main", "spdisplays_yes")) + Dict(Key("spdisplays_main", "spdisplays_no")))),
       {{{"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "true"}},
        {{"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}}}},
      {"2 GB", Dict(Key("spdisplays_vram", "2 GB")),
       {{{"vRAMInMB", "2000"}, {"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}}}},
      {"1536 MB from the second key", Dict(Key("spdisplays_vram", "") + Key("_spdisplays_vram", "1536 MB")),
       {{{"vRAMInMB", "1536"}, {"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}}}},
      {"512 KB", Dict(Key("spdisplays_vram", "512 KB")),
       {{{"vRAMInMB", "0.500000"}, {"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}}}},
      {"bare number", Dict(Key("spdisplays_vram", "1536")),
       {{{"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}}}},
      {"dynamic", Dict(Key("spdisplays_vram", "Dynamic, Max: 1536 MB")),
       {{{"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}}}},
      {"resolution without blanks", Dict(Displays(Dict(Key("_spdisplays_resolution", "1920x1080")))),
       {{{"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}}}},
      {"empty GPU skipped, model empty left out", "<dict/>" + Dict(Key("sppci_model", "")),
       {{{"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}}}},
  };
  for (const auto& c : cases) {
    std::vector<FieldMap> records;
    EXPECT_TRUE(HardwareUtils::ParseDisplayProfile(Profile(c.items), records)) << c.what;
    EXPECT_EQ(records, c.records) << c.what;
  }
}

TEST(HardwareDisplaysTest, ProfileShapesThatFail) {
  const std::string plist = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  // Ordered by how far the parser gets: no text, no property list, a root that is no array, an
  // empty array, a first element that is empty or no dictionary, then "_items" missing and finally
  // empty.
  const char* texts[] = {
      "",
      "not a property list",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict/></array></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>a</key><string>b</string></dict>"
      "</array></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>_items</key><array/></dict></array>"
      "</plist>",
  };
  for (const char* text : texts) {
    std::vector<FieldMap> records;
    EXPECT_FALSE(HardwareUtils::ParseDisplayProfile(text, records)) << text;
    // Failure must not leave partial records behind.
    EXPECT_TRUE(records.empty());
  }
}

}  // namespace

namespace {

// No profiler script is set, so GetGPUDetails runs the tool that platform::ToolPath gives by
// default, which here reads the fake sysfs tree. This checks that its output and
// ParseDisplayProfile agree.
TEST(HardwareProfilerToolTest, DisplaysFromDrm) {
  testing_support::TempRoot root({{"tool.opengl_probe", "/nonexistent/opengl_probe"}});
  const std::string drm = root.dir() + "/sys/class/drm";
  WriteFile(drm + "/card0/device/vendor", "0x1002\n");
  WriteFile(drm + "/card0/device/device", "0x67df\n");
  // 8589934592 / 1048576 is 8192, the expected figure. It shows that the memory arrives in MB,
  // because a text of "8 GB" would become "8000".
  WriteFile(drm + "/card0/device/mem_info_vram_total", "8589934592\n");
  WriteFile(drm + "/card0-DP-1/status", "connected\n");
  // Two modes are listed, and the first one is expected as the display's size.
  WriteFile(drm + "/card0-DP-1/modes", "2560x1440\n1920x1080\n");
  // A disconnected connector must give no record.
  WriteFile(drm + "/card0-HDMI-A-1/status", "disconnected\n");
  WriteFile(drm + "/card0-HDMI-A-2/status", "connected\n");
  WriteFile(drm + "/card0-HDMI-A-2/modes", "1280x1024\n");
  // A card without connectors still gives one record, with zeros for the size. It has no memory
  // file either, so "vRAMInMB" is absent.
  WriteFile(drm + "/card1/device/vendor", "0x8086\n");
  // An entry of the folder that is not a card and must not show up as a GPU.
  WriteFile(drm + "/version", "drm 1.1.0\n");
  root.Set("sysfs_root", root.dir() + "/sys");
  std::vector<FieldMap> records;
  std::string openGL;
  ASSERT_TRUE(HardwareUtils::GetGPUDetails(records, openGL));
  EXPECT_EQ(openGL, "0");
  std::vector<FieldMap> expected = {
      {{"gpuModelName", "AMD 0x67df"}, {"vRAMInMB", "8192"}, {"widthInPixels", "2560"}, {"heightInPixels", "1440"},
       {"isPrimary", "true"}},
      {{"gpuModelName", "AMD 0x67df"}, {"vRAMInMB", "8192"}, {"widthInPixels", "1280"}, {"heightInPixels", "1024"},
       {"isPrimary", "false"}},
      {{"gpuModelName", "Intel"}, {"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}},
  };
  EXPECT_EQ(records, expected);
}

// With neither a sysfs tree nor an X display, the display settings supply the one record, which is
// marked as primary.
TEST(HardwareProfilerToolTest, OneDisplayFromSettingsWithoutDrm) {
  testing_support::TempRoot root({{"sysfs_root", "/nonexistent/sys"},
                                  {"x_display", ""},
                                  {"display.gpu_model", "Virtual GPU"},
                                  {"display.vram", "256 MB"},
                                  {"display.width", "1024"},
                                  {"display.height", "768"}});
  std::vector<FieldMap> records;
  std::string openGL;
  ASSERT_TRUE(HardwareUtils::GetGPUDetails(records, openGL));
  std::vector<FieldMap> expected = {{{"gpuModelName", "Virtual GPU"}, {"vRAMInMB", "256"}, {"widthInPixels", "1024"},
                                     {"heightInPixels", "768"}, {"isPrimary", "true"}}};
  EXPECT_EQ(records, expected);
}

}  // namespace

namespace {

// The log function is a free function and cannot carry state of its own, so it collects its lines
// here. A test clears them before it starts to record.
std::vector<std::string> gProgramLines;

// Stands in for the bootstrapper's log function and must keep its variadic signature. The two
// unnamed texts are ignored; the rest is joined into one line that can be compared as a whole.
int RecordProgramLine(int level, const char* component, const char* module, const char*, const char*,
                      const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gProgramLines.push_back(std::to_string(level) + " " + component + " " + module + " " + text);
  return 0;
}

TEST(HardwareSummaryLogTest, ErrorLinesGoToTheLoggerHandedIn) {
  // Three failures in three different steps, so that the order of the lines can be checked too.
  // The empty OS version costs one line and not three, since its text and name are not attempted
  // after it.
  FakeMachine machine({{"os_version", ""},
                       {"tool.system_profiler", "/nonexistent/system_profiler"},
                       {"system_volume_name", ""}});
  testing_support::RecordingLogger logger;
  std::string summary;
  ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary, &logger));
  for (const auto& line : logger.lines) {
    EXPECT_EQ(line.level, 50);
    // The name that the code passes as its module arrives as the line's context, and the module
    // stays empty.
    EXPECT_EQ(line.module, "");
    EXPECT_EQ(line.context, "HardwareUtils");
  }
  EXPECT_EQ(logger.Messages(), (std::vector<std::string>{
                                   "In HardwareUtils::FetchHardwareSummary. GetCurrentOSVersion API Failed",
                                   "In HardwareUtils::FetchHardwareSummary. GetSystemDrive API Failed",
                                   "In HardwareUtils::FetchHardwareSummary. GetGPUDetails API Failed",
                               }));
}

TEST(HardwareSummaryLogTest, OverrideLineGoesToTheProgramLog) {
  FakeMachine machine;
  // Creates the summary folder that the marker is written into.
  machine.Fetch();
  WriteFile(machine.SummaryFolder() + "/HWCheckMarker.trace", "override");
  gProgramLines.clear();
  HardwareUtils::gProgramLogFunction = &RecordProgramLine;
  EXPECT_EQ(machine.Fetch(), "override");
  // Nothing else resets this pointer, so leaving it set would make later tests record lines too.
  HardwareUtils::gProgramLogFunction = nullptr;
  EXPECT_EQ(gProgramLines, (std::vector<std::string>{
                               "30 Bootstrapper checkHardwareRequirements Loading local file HWCheckMarker.trace..."}));
}

}  // namespace

namespace {

// The byte 0xFF never occurs in UTF-8, and 0xC3 needs a second byte that is missing here. Either
// text drops only its own field: the processor keeps its cores and frequency, the display its
// size.
TEST(HardwareProbeTest, TextsThatAreNoUTF8CountAsEmpty) {
  FakeMachine machine(std::map<std::string, std::string>{{"cpu.brand", "Bad \xFF brand"}});
  FieldMap processor;
  ASSERT_TRUE(HardwareUtils::GetCPUDetails(processor));
  EXPECT_EQ(processor, (FieldMap{{"frequencyInGHz", "4.60"}, {"numberOfCores", "6"}}));

  std::vector<FieldMap> records;
  ASSERT_TRUE(HardwareUtils::ParseDisplayProfile(
      Profile(Dict(Key("sppci_model", "GPU \xC3") + Displays(Dict(Key("_spdisplays_resolution", "1 x 2"))))),
      records));
  EXPECT_EQ(records, (std::vector<FieldMap>{{{"widthInPixels", "1"}, {"heightInPixels", "2"}, {"isPrimary", "false"}}}));
}

// Memory is cut while frequency is rounded. 8589934591 bytes give "7" and 1073741823 give "0", but
// 999999999 Hz round up to "1.00"; 4294967296 Hz, the first value beyond 32 bits, give "4.29".
TEST(HardwareProbeTest, MemoryAndFrequencyTexts) {
  struct Case {
    const char* memory;
    const char* ram;
    const char* hertz;
    const char* ghz;
  } cases[] = {
      {"8589934592", "8", "2600000000", "2.60"},
      {"8589934591", "7", "4294967296", "4.29"},
      {"1073741823", "0", "999999999", "1.00"},
  };
  for (const auto& c : cases) {
    FakeMachine machine({{"memory_bytes", c.memory}, {"cpu.frequency_hz", c.hertz}});
    std::string ram;
    ASSERT_TRUE(HardwareUtils::GetMachineRAM(ram));
    EXPECT_EQ(ram, c.ram) << c.memory;
    FieldMap processor;
    HardwareUtils::GetCPUDetails(processor);
    // A missing field would be created empty by the lookup and so fail the comparison.
    EXPECT_EQ(processor["frequencyInGHz"], c.ghz) << c.hertz;
  }
}

}  // namespace

namespace {

// Needs a real X server and is skipped without one. Sizes depend on the monitors attached, so the
// test checks only that they are positive and that exactly one display is primary.
TEST(HardwareProfilerToolGui, MonitorsOfTheXDisplay) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  testing_support::TempRoot root({{"sysfs_root", "/nonexistent/sys"},
                                  {"tool.opengl_probe", "/nonexistent/opengl_probe"},
                                  {"display.gpu_model", "X GPU"}});
  std::vector<FieldMap> records;
  std::string openGL;
  ASSERT_TRUE(HardwareUtils::GetGPUDetails(records, openGL));
  ASSERT_FALSE(records.empty());
  int primaries = 0;
  for (auto& record : records) {
    EXPECT_EQ(record["gpuModelName"], "X GPU");
    EXPECT_GT(std::atoi(record["widthInPixels"].c_str()), 0);
    EXPECT_GT(std::atoi(record["heightInPixels"].c_str()), 0);
    primaries += record["isPrimary"] == "true";
  }
  EXPECT_EQ(primaries, 1);

  // An X display that cannot be opened falls back to the settings.
  root.Set("x_display", ":12345");
  // GetGPUDetails appends, so the records of the first call have to go before counting again.
  records.clear();
  ASSERT_TRUE(HardwareUtils::GetGPUDetails(records, openGL));
  ASSERT_EQ(records.size(), 1u);
  // No width is set in this test, so this is the default that the fallback uses.
  EXPECT_EQ(records[0]["widthInPixels"], "1920");
}

}  // namespace
