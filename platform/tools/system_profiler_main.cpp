// Stand-in of the system profiler: "-xml SPDisplaysDataType" prints the
// graphics processors and their displays as a property list, from the DRM
// devices under <sysfs_root>/class/drm, else from the monitors of the X
// display ("x_display", default $DISPLAY; empty: none), else one display from
// the settings ("display.gpu_model", "display.vram", "display.width",
// "display.height").
#include <dirent.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/settings.h"

// Last: Xlib defines macros (Bool, True, None) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

// A file that cannot be opened gives an empty string, which the callers take as no value.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Sorted because readdir promises no order. The order is by character, so card10 comes before
// card2. A folder that cannot be opened gives no names.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Accepts card0 but not card, renderD128 or a connector such as card0-HDMI-A-1, where the dash at
// index 5 is no digit.
bool IsCard(const std::string& name) {
  if (name.rfind("card", 0) != 0 || name.size() == 4) return false;
  return name.find_first_not_of("0123456789", 4) == std::string::npos;
}

// The id must match a key exactly, lower case and 0x included; any other id, even an empty one, is
// called Graphics.
std::string VendorName(const std::string& id) {
  static const std::map<std::string, std::string> kVendors = {
      {"0x8086", "Intel"}, {"0x1002", "AMD"},    {"0x10de", "NVIDIA"},
      {"0x15ad", "VMware"}, {"0x1234", "QEMU"}, {"0x1af4", "Virtio"}};
  auto it = kVendors.find(id);
  return it == kVendors.end() ? "Graphics" : it->second;
}

struct Panel {
  std::string name, resolution;
  bool main = false;
};

// An empty vram, like an empty resolution in a Panel, means unknown, and ToPlist then leaves the
// key out.
struct Gpu {
  std::string model, vram;
  std::vector<Panel> displays;
};

// "1920x1080" as the profiler writes it.
std::string Resolution(const std::string& mode) {
  // In 1920x1080 the x is at index 4, so the result is "1920 x 1080". A mode with nothing before
  // or after the x gives an empty string.
  size_t x = mode.find('x');
  if (x == std::string::npos || x == 0 || x + 1 >= mode.size()) return "";
  return mode.substr(0, x) + " x " + mode.substr(x + 1);
}

// Cards and their connectors lie side by side in one folder, so a single listing serves both
// loops: names that pass IsCard become a Gpu, and names that begin with the card and a dash become
// its displays. A card without a connected display still counts, and a non-empty result keeps main
// from asking X or the settings.
std::vector<Gpu> FromDrm() {
  const std::string drm = platform::Settings::Get().Value("sysfs_root", "/sys") + "/class/drm";
  std::vector<std::string> entries = Entries(drm);
  std::vector<Gpu> gpus;
  for (const std::string& card : entries) {
    if (!IsCard(card)) continue;
    Gpu gpu;
    const std::string device = drm + "/" + card + "/device";
    std::string vendor = ReadLine(device + "/vendor");
    std::string id = ReadLine(device + "/device");
    gpu.model = VendorName(vendor) + (id.empty() ? "" : " " + id);
    std::string vram = ReadLine(device + "/mem_info_vram_total");
    // Bytes to units of 1048576: 8589934592 becomes "8192 MB", and any remainder is dropped.
    if (!vram.empty()) gpu.vram = std::to_string(std::strtoull(vram.c_str(), nullptr, 10) / 1048576) + " MB";
    for (const std::string& connector : entries) {
      // The dash keeps card1 from claiming the connectors of card10.
      if (connector.rfind(card + "-", 0) != 0) continue;
      if (ReadLine(drm + "/" + connector + "/status") != "connected") continue;
      Panel display;
      // Cuts the card and the dash, so card0-HDMI-A-1 becomes HDMI-A-1.
      display.name = connector.substr(card.size() + 1);
      // Only the first line of modes is used; without one the display is kept with no resolution.
      display.resolution = Resolution(ReadLine(drm + "/" + connector + "/modes"));
      gpu.displays.push_back(display);
    }
    gpus.push_back(gpu);
  }
  // The first connected display stands for the main one.
  for (Gpu& gpu : gpus) {
    if (!gpu.displays.empty()) {
      gpu.displays.front().main = true;
      break;
    }
  }
  return gpus;
}

// The monitors of the X display, the primary one as the main display.
std::vector<Gpu> FromX() {
  // A setting that exists wins even when it is empty, which turns the X query off; $DISPLAY counts
  // only when there is no setting.
  auto setting = platform::Settings::Get().Find("x_display");
  const char* env = std::getenv("DISPLAY");
  std::string name = setting ? *setting : (env != nullptr ? env : "");
  if (name.empty()) return {};
  Display* x = XOpenDisplay(name.c_str());
  if (x == nullptr) return {};
  Gpu gpu;
  gpu.model = platform::Settings::Get().Value("display.gpu_model", "Generic Display Adapter");
  gpu.vram = platform::Settings::Get().Value("display.vram");
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
  for (int i = 0; i < count; ++i) {
    Panel display;
    char* atom = XGetAtomName(x, monitors[i].name);
    display.name = atom != nullptr ? atom : "Display";
    if (atom != nullptr) XFree(atom);
    display.resolution = std::to_string(monitors[i].width) + " x " + std::to_string(monitors[i].height);
    display.main = monitors[i].primary != 0;
    gpu.displays.push_back(display);
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  // With no monitors reported, the whole default screen counts as one display. This also keeps the
  // list non-empty, which front() below needs.
  if (gpu.displays.empty()) {
    Panel display;
    display.name = "Display";
    display.resolution = std::to_string(DisplayWidth(x, DefaultScreen(x))) + " x " +
                         std::to_string(DisplayHeight(x, DefaultScreen(x)));
    gpu.displays.push_back(display);
  }
  bool anyMain = false;
  for (const Panel& display : gpu.displays) anyMain = anyMain || display.main;
  if (!anyMain) gpu.displays.front().main = true;
  XCloseDisplay(x);
  return {gpu};
}

// The last resort always yields one Gpu with one main display, so the report has an item even when
// DRM and X give nothing.
Gpu FromSettings() {
  const auto& settings = platform::Settings::Get();
  Gpu gpu;
  gpu.model = settings.Value("display.gpu_model", "Generic Display Adapter");
  gpu.vram = settings.Value("display.vram");
  Panel display;
  display.name = "Display";
  display.resolution = settings.Value("display.width", "1920") + " x " + settings.Value("display.height", "1080");
  display.main = true;
  gpu.displays.push_back(display);
  return gpu;
}

// Builds an array holding one dictionary, whose _items has one dictionary per Gpu and, inside it,
// one per display. Adding a node to a container passes its ownership on, so the caller frees
// everything through the returned root.
plist_t ToPlist(const std::vector<Gpu>& gpus) {
  plist_t items = plist_new_array();
  for (const Gpu& gpu : gpus) {
    plist_t item = plist_new_dict();
    plist_dict_set_item(item, "_name", plist_new_string(gpu.model.c_str()));
    plist_dict_set_item(item, "sppci_model", plist_new_string(gpu.model.c_str()));
    if (!gpu.vram.empty()) plist_dict_set_item(item, "spdisplays_vram", plist_new_string(gpu.vram.c_str()));
    if (!gpu.displays.empty()) {
      plist_t list = plist_new_array();
      for (const Panel& display : gpu.displays) {
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "_name", plist_new_string(display.name.c_str()));
        if (!display.resolution.empty())
          plist_dict_set_item(entry, "_spdisplays_resolution", plist_new_string(display.resolution.c_str()));
        if (display.main) plist_dict_set_item(entry, "spdisplays_main", plist_new_string("spdisplays_yes"));
        plist_array_append_item(list, entry);
      }
      plist_dict_set_item(item, "spdisplays_ndrvs", list);
    }
    plist_array_append_item(items, item);
  }
  plist_t type = plist_new_dict();
  plist_dict_set_item(type, "_dataType", plist_new_string("SPDisplaysDataType"));
  plist_dict_set_item(type, "_items", items);
  plist_t root = plist_new_array();
  plist_array_append_item(root, type);
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool xml = std::find(args.begin(), args.end(), "-xml") != args.end();
  bool displays = std::find(args.begin(), args.end(), "SPDisplaysDataType") != args.end();
  // Both words may stand anywhere, and other arguments are ignored.
  if (!xml || !displays) {
    std::fprintf(stderr, "usage: system_profiler -xml SPDisplaysDataType\n");
    return 2;
  }
  // Each source is asked only when the ones before it found no graphics processor, so results are
  // never mixed.
  std::vector<Gpu> gpus = FromDrm();
  if (gpus.empty()) gpus = FromX();
  if (gpus.empty()) gpus.push_back(FromSettings());
  plist_t root = ToPlist(gpus);
  char* text = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &text, &length);
  // The text is written by its length and has to be freed here, apart from the tree; a null text
  // is skipped, and free ignores it.
  if (text != nullptr) std::fwrite(text, 1, length, stdout);
  std::free(text);
  plist_free(root);
  return 0;
}
