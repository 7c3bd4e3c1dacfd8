/*
 * Gathers facts about the machine from the platform layer, the file system and the system_profiler
 * tool, and turns them into one line of JSON that is handed back and also saved to disk.
 * FetchHardwareSummary drives the work: it finds the folder, lets a marker file answer instead,
 * and otherwise runs the probes one after another, logging a probe that fails and leaving its key
 * out. Values travel as strings, mostly in FieldMap objects, so the JSON holds no numbers or
 * booleans. Between calls only two function pointers are kept, for the DPI ratio and the program
 * log, and both may be null.
 */
#include "util/hardware_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/hardware.h"
#include "platform/property_list.h"
#include "platform/safe_fs.h"
#include "platform/child_process.h"
#include "platform/settings.h"
#include "platform/users.h"
#include "util/file_utils.h"
#include "util/json.h"
#include "util/os_info.h"
#include "util/path_utils.h"
#include "util/string_utils.h"

namespace HardwareUtils {

TeskUtils::LogFunction gProgramLogFunction = nullptr;

namespace {

constexpr const char* kModule = "HardwareUtils";
constexpr int kError = 50;
constexpr int kLogsFolderId = 32;
constexpr mode_t kFolderMode = 0755;

// Atomic, because the function may be set on one thread while a summary is being built on another.
std::atomic<ScreenDpiRatioFunction> gDpiRatioFunction{nullptr};

float MainScreenDpiRatio() {
  // One load into a local, so that the null check and the call see the same pointer even when the
  // function is replaced in between.
  ScreenDpiRatioFunction function = gDpiRatioFunction.load();
  return function == nullptr ? 0.0f : function();
}

// The format must take exactly one double, since it goes to snprintf as it is. Output longer than
// 63 characters is cut to fit the buffer.
std::string Format(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Passes the message as an argument of a fixed format, so a percent sign in it is not read as a
// conversion. It only logs; the caller decides whether to go on.
void Fail(tesk::Logger* logger, const char* what) {
  TeskUtils::UtilityLog(logger, kError, kModule, "In HardwareUtils::FetchHardwareSummary. %s", what);
}

// Gives a folder the console user's ownership and the folder mode, through
// its descriptor so that a planted link is not followed.
void HandToUser(const std::string& folder, const platform::UserInfo& user) {
  int fd = platform::OpenFolderNoFollow(folder);
  if (fd < 0) return;
  if (fchown(fd, user.uid, user.gid) != 0) {
    // Not ours to give away when not root; the mode still applies.
  }
  // Unlike a mode given at creation, fchmod is not reduced by the umask, so on success the folder
  // has exactly this mode.
  fchmod(fd, kFolderMode);
  close(fd);
}

// Free-space text of the volume entry, or false to skip it.
bool VolumeText(const std::string& name, std::string& text) {
  uint64_t bytes = 0;
  if (!platform::VolumeFreeBytes(name, &bytes)) return false;
  // Decimal gigabytes, unlike the binary ones of GetMachineRAM: 1234567890 bytes become "1.23".
  float gigabytes = static_cast<float>(static_cast<double>(bytes) / 1000000000.0);
  text = Format("%.2lf", static_cast<double>(gigabytes));
  return true;
}

// A text that is not valid UTF-8 counts as no text.
std::string ValidText(const std::string& text) { return StringUtils::IsValidUTF8(text) ? text : std::string(); }

// A missing key, an empty value and a badly encoded one all come out as an empty string, so
// callers need to test for empty alone.
std::string DictString(plist_t dict, const char* key) {
  std::string value;
  platform::PlistDictString(dict, key, &value);
  return ValidText(value);
}

// Turns a figure with a unit into text in megabytes, or into an empty text unless one blank splits
// it into exactly two parts. "4 GB" becomes "4000" by appending zeros, "512 KB" becomes
// "0.500000", and with another unit the figure passes through, so "1536 MB" gives "1536".
std::string MegabytesOf(const std::string& memory) {
  std::vector<std::string> parts;
  if (StringUtils::Split(parts, memory, " ") != 2) return "";
  const std::string& number = parts[0];
  const std::string& unit = parts[1];
  if (unit == "GB") return number + "000";
  // Kilobytes: the figure in megabytes.
  if (unit == "KB") return Format("%f", std::atof(number.c_str()) / 1024.0);
  return number;
}

}  // namespace

void SetMainScreenDpiRatioFunction(ScreenDpiRatioFunction function) { gDpiRatioFunction.store(function); }

// Fills in only the fields that could be read and returns true even when none could, so the caller
// has to check whether the map is empty.
bool GetCPUDetails(FieldMap& processor) {
  std::string brand;
  platform::CpuBrand(&brand);
  // The brand is read as a C string from a 1000-byte buffer.
  brand = ValidText(brand.substr(0, std::min(brand.find('\0'), static_cast<size_t>(999))));
  std::string cores;
  int32_t coreCount = 0;
  if (platform::CpuCoreCount(&coreCount)) cores = StringUtils::IntToString(coreCount);
  std::string frequency;
  uint64_t hertz = 0;
  // Rounded to two decimals: 4600000000 Hz gives "4.60" and 999999999 Hz gives "1.00".
  if (platform::CpuFrequencyHz(&hertz)) frequency = Format("%.2lf", static_cast<double>(hertz) / 1000000000.0);
  if (!brand.empty()) processor["name"] = brand;
  if (!cores.empty()) processor["numberOfCores"] = cores;
  if (!frequency.empty()) processor["frequencyInGHz"] = frequency;
  return true;
}

bool GetMachineRAM(std::string& memory) {
  uint64_t bytes = 0;
  if (!platform::InstalledMemoryBytes(&bytes)) return false;
  // Integer division drops the remainder, so 8589934591 bytes, one short of 8 binary gigabytes,
  // are reported as 7.
  int64_t gigabytes = static_cast<int64_t>(bytes) / 1073741824LL;
  memory = StringUtils::IntToString(static_cast<int32_t>(gigabytes));
  return true;
}

// False means that the folder could not be opened or had no entries. True can still come with
// nothing added, when no name is valid UTF-8 or no volume tells its free space, so
// FetchHardwareSummary checks the map as well.
bool GetFreeSpaceOnHD(FieldMap& volumes) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(platform::Resolve("/Volumes").c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  if (names.empty()) return false;
  // The platform hands out names only as text.
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return ValidText(n).empty(); }),
              names.end());
  for (const std::string& name : names) {
    std::string text;
    if (VolumeText(name, text)) volumes[name] = text;
  }
  return true;
}

// The output is assigned only on success, so a failed call leaves the caller's text as it was.
bool GetSystemDrive(std::string& name) {
  std::string volume;
  if (!platform::SystemVolumeName(&volume)) return false;
  name = volume;
  return true;
}

// Walks from the root array to its first dictionary and on to "_items", whose GPUs become records
// appended to displays. The shape checks come before the first append, so false leaves displays
// untouched. True may still mean that nothing was added, when the items are empty or are not
// dictionaries.
bool ParseDisplayProfile(const std::string& output, std::vector<FieldMap>& displays) {
  if (output.empty()) return false;
  // root owns the whole tree; the plist_t nodes below are borrowed from it and stay valid only
  // while it lives.
  platform::PlistPtr root = platform::ParsePropertyList(output);
  plist_t node = root.get();
  if (node == nullptr || plist_get_node_type(node) != PLIST_ARRAY || plist_array_get_size(node) == 0) return false;
  plist_t first = plist_array_get_item(node, 0);
  if (plist_get_node_type(first) != PLIST_DICT || plist_dict_get_size(first) == 0) return false;
  plist_t items = plist_dict_get_item(first, "_items");
  if (items == nullptr || plist_get_node_type(items) != PLIST_ARRAY || plist_array_get_size(items) == 0)
    return false;

  for (uint32_t i = 0; i < plist_array_get_size(items); ++i) {
    plist_t gpu = plist_array_get_item(items, i);
    if (plist_get_node_type(gpu) != PLIST_DICT || plist_dict_get_size(gpu) == 0) continue;
    FieldMap fields;
    std::string model = DictString(gpu, "sppci_model");
    if (!model.empty()) fields["gpuModelName"] = model;
    std::string memory = DictString(gpu, "spdisplays_vram");
    if (memory.empty()) memory = DictString(gpu, "_spdisplays_vram");
    if (!memory.empty()) {
      std::string megabytes = MegabytesOf(memory);
      if (!megabytes.empty()) fields["vRAMInMB"] = megabytes;
    }
    // Defaults for a GPU without displays or a display without a usable resolution, so these three
    // fields are present in every record.
    fields["widthInPixels"] = "0";
    fields["heightInPixels"] = "0";
    fields["isPrimary"] = "false";

    plist_t list = plist_dict_get_item(gpu, "spdisplays_ndrvs");
    uint32_t count = list != nullptr && plist_get_node_type(list) == PLIST_ARRAY ? plist_array_get_size(list) : 0;
    if (count == 0) {
      // A GPU without displays still gets one record, which keeps its model and memory in the
      // result.
      displays.push_back(fields);
      continue;
    }
    for (uint32_t d = 0; d < count; ++d) {
      plist_t display = plist_array_get_item(list, d);
      // Each display starts from a copy of the GPU's fields, so what one display sets does not
      // carry over to the next.
      FieldMap record = fields;
      if (plist_get_node_type(display) == PLIST_DICT) {
        if (DictString(display, "spdisplays_main") == "spdisplays_yes") record["isPrimary"] = "true";
        std::string resolution = DictString(display, "_spdisplays_resolution");
        std::vector<std::string> parts;
        // "1920 x 1080 @ 60 Hz" splits into "1920" and "1080 @ 60 Hz", and the part from " @ " on
        // is then cut. Without " @ " find gives npos and substr keeps the whole rest. A text that
        // does not split in two leaves the zeros.
        if (!resolution.empty() && StringUtils::Split(parts, resolution, " x ") == 2) {
          std::string width = parts[0];
          std::string height = parts[1].substr(0, parts[1].find(" @ "));
          if (!width.empty() && !height.empty()) {
            record["widthInPixels"] = width;
            record["heightInPixels"] = height;
          }
        }
      }
      displays.push_back(record);
    }
  }
  return true;
}

// The version is assigned before the profiler runs, so it is set even when the result is false;
// displays grows only when the profile could be parsed.
bool GetGPUDetails(std::vector<FieldMap>& displays, std::string& openGLVersion) {
  std::string version = "0";
  std::vector<int32_t> majors;
  if (platform::OpenGLRendererMajorVersions(&majors)) {
    // Starting at 0 makes an empty list give "0", the same text as a failed query.
    int32_t highest = 0;
    for (int32_t major : majors) highest = std::max(highest, major);
    version = StringUtils::IntToString(highest);
  }
  openGLVersion = version;

  int status = 0;
  std::string output;
  if (!platform::RunTool(platform::ToolPath("system_profiler"), {"-xml", "SPDisplaysDataType"}, &status, &output,
                         true))
    return false;
  return ParseDisplayProfile(output, displays);
}

bool FetchHardwareSummary(std::string& summary, tesk::Logger* logger) {
  try {
    // 1. Folders; unknown when the console user's home is.
    std::string familyFolder;
    // An empty summaryFolder tells the later steps that there is no place to read the marker from
    // or to write the file to.
    std::string summaryFolder;
    if (PathUtils::GetSpecialFolderPath(kLogsFolderId, familyFolder)) {
      PathUtils::AppendPathComponent(familyFolder, "Pexora");
      summaryFolder = familyFolder;
      PathUtils::AppendPathComponent(summaryFolder, "ZPX");
    } else {
      familyFolder.clear();
    }

    // 2. A marker file replaces the probing.
    if (!summaryFolder.empty()) {
      std::string marker = summaryFolder;
      PathUtils::AppendPathComponent(marker, "HWCheckMarker.trace");
      bool isDirectory = false;
      if (PathUtils::PathExistsIsDirectory(marker, isDirectory)) {
        if (gProgramLogFunction != nullptr)
          gProgramLogFunction(30, "Bootstrapper", "checkHardwareRequirements", "", "", "%s",
                              "Loading local file HWCheckMarker.trace...");
        std::string text;
        // A folder with the marker's name passes the existence check, but reading it fails, and
        // the probing goes on as usual.
        if (FileUtils::ReadFileContent(marker, text)) {
          summary = text;
          return true;
        }
      }
    }

    Json::Value root(Json::objectValue);

    // 3. Operating system.
    Json::Value os(Json::objectValue);
    os["type"] = "mac";
    OSVersion version;
    // The version text and the name both derive from this version, so a failure here drops both
    // with a single log line. The bitness is asked for separately and can still be filled in.
    if (!GetCurrentOSVersion(version)) {
      Fail(logger, "GetCurrentOSVersion API Failed");
    } else {
      std::string text;
      if (!GetOSVersionStringFromOSVersion(version, text) || text.empty())
        Fail(logger, "GetOSVersionStringFromOSVersion API Failed");
      else
        os["version"] = text;
      std::string name;
      if (!GetCurrentOSName(version, name) || name.empty())
        Fail(logger, "GetCurrentOSName API Failed");
      else
        os["name"] = name;
    }
    int32_t bits = 0;
    if (GetCurrentOSBitness(bits))
      os["architecture"] = StringUtils::IntToString(bits);
    else
      Fail(logger, "GetCurrentOSBitness API Failed");
    root["os"] = os;

    // 4. Volumes.
    FieldMap volumes;
    if (!GetFreeSpaceOnHD(volumes) || volumes.empty()) {
      Fail(logger, "GetFreeSpaceOnHD API Failed");
    } else {
      std::string systemVolume;
      if (!GetSystemDrive(systemVolume)) {
        Fail(logger, "GetSystemDrive API Failed");
      } else {
        Json::Value list(Json::arrayValue);
        for (const auto& [name, freeSpace] : volumes) {
          Json::Value volume(Json::objectValue);
          volume["isPrimary"] = systemVolume.find(name) != std::string::npos ? "true" : "false";
          volume["name"] = name;
          volume["freeSpaceInGB"] = freeSpace;
          list.append(volume);
        }
        root["volumes"] = list;
      }
    }

    // 5. Memory.
    std::string memory;
    if (!GetMachineRAM(memory) || memory.empty())
      Fail(logger, "GetMachineRAM API Failed");
    else
      root["ramInGB"] = memory;

    // 6. Processor.
    FieldMap processor;
    if (!GetCPUDetails(processor) || processor.empty()) {
      Fail(logger, "GetCPUDetails API Failed");
    } else {
      Json::Value cpu(Json::objectValue);
      for (const auto& [key, value] : processor) cpu[key] = value;
      root["processor"] = cpu;
    }

    // 7. Screen.
    std::string ratio;
    // The key is written even without a screen function; the ratio is then "0.000000".
    StringUtils::utilDoubleToString(static_cast<double>(MainScreenDpiRatio()), ratio);
    root["dpiRatio"] = ratio;

    // 8. Graphics.
    std::vector<FieldMap> records;
    std::string openGLVersion;
    if (!GetGPUDetails(records, openGLVersion)) {
      Fail(logger, "GetGPUDetails API Failed");
    } else {
      if (!openGLVersion.empty()) root["openGLVersion"] = openGLVersion;
      Json::Value list(Json::arrayValue);
      for (const FieldMap& record : records) {
        if (record.empty()) continue;
        Json::Value display(Json::objectValue);
        for (const auto& [key, value] : record) display[key] = value;
        list.append(display);
      }
      if (!list.empty()) root["displays"] = list;
    }

    // 9. Text.
    Json::FastWriter writer;
    // FastWriter puts everything on one line, ends it with a newline and orders the keys
    // alphabetically, so equal facts give equal text.
    summary = writer.write(root);

    // 10. File.
    if (!summaryFolder.empty()) {
      bool ready = true;
      // Owner and mode are set only right after this call has created the summary folder; a folder
      // that was already there keeps its own.
      if (!PathUtils::PathExists(summaryFolder)) {
        if (!FileUtils::CreateDirectory(summaryFolder, false, logger)) {
          TeskUtils::UtilityLog(logger, kError, kModule,
                                "In HardwareUtils::FetchHardwareSummary. Failed to create directory at path %s",
                                summaryFolder.c_str());
          ready = false;
        } else {
          platform::UserInfo user;
          if (platform::ConsoleUser(&user)) {
            HandToUser(familyFolder, user);
            HandToUser(summaryFolder, user);
          }
        }
      }
      if (ready) {
        std::string file = summaryFolder;
        PathUtils::AppendPathComponent(file, "hardwareConfig.json");
        // A failed save is only logged: the caller already has the text and still gets true.
        if (!FileUtils::CreateFileWithContentAtPath(file, summary)) Fail(logger, "CreateFileWithContentAtPath API Failed");
      }
    }
    return true;
  } catch (const std::exception&) {
    Fail(logger, "Exception in fetching summary.");
    return false;
  }
}

}  // namespace HardwareUtils
