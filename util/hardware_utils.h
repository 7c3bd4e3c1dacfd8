// One JSON text that describes the machine for the product's compatibility
// script: OS, volumes, memory, processor, screen ratio, OpenGL, displays.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/logger.h"

namespace HardwareUtils {

using FieldMap = std::map<std::string, std::string>;

// Builds the summary (or returns the text of HWCheckMarker.trace in the
// summary folder unchanged) and leaves it in hardwareConfig.json there.
// False only when an exception ended the work.
bool FetchHardwareSummary(std::string& summary, tesk::Logger* logger = nullptr);

// Probes. Each only adds to or assigns its outputs.
bool GetCPUDetails(FieldMap& processor);
bool GetMachineRAM(std::string& memory);
bool GetFreeSpaceOnHD(FieldMap& volumes);
bool GetSystemDrive(std::string& name);
bool GetGPUDetails(std::vector<FieldMap>& displays, std::string& openGLVersion);
// The display records of system_profiler's SPDisplaysDataType property list;
// false when it does not have the expected shape.
bool ParseDisplayProfile(const std::string& output, std::vector<FieldMap>& displays);

// The main screen's DPI ratio (72 dpi is 1.0) comes from the UI, which keeps
// it current on its own thread; without a function it is 0.
using ScreenDpiRatioFunction = float (*)();
void SetMainScreenDpiRatioFunction(ScreenDpiRatioFunction function);

// The program-wide log function of the bootstrapper core, for the override
// line; empty until the core sets it.
extern TeskUtils::LogFunction gProgramLogFunction;

}  // namespace HardwareUtils
