// What the machine is made of, as the hardware summary asks for it. Every
// value can be set in the platform settings (tests fake the machine that
// way); otherwise it is read from /proc and /sys ("proc_cpuinfo" and
// "sysfs_root" point elsewhere).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// "cpu.brand", else the first "model name" of the cpuinfo file.
bool CpuBrand(std::string* out);
// "cpu.cores", else the distinct (physical id, core id) pairs of the cpuinfo
// file, else the number of its processors.
bool CpuCoreCount(int32_t* out);
// Nominal clock in hertz: "cpu.frequency_hz", else cpufreq's base_frequency,
// else the brand's "@ 2.60GHz", else cpufreq's cpuinfo_max_freq. Never the
// momentary "cpu MHz".
bool CpuFrequencyHz(uint64_t* out);
// Installed memory: "memory_bytes", else the online memory blocks of sysfs,
// else the kernel's total.
bool InstalledMemoryBytes(uint64_t* out);
// "system_volume_name", default "Macintosh HD".
bool SystemVolumeName(std::string* out);
// Free bytes of the file system holding <root>/Volumes/<name>:
// "volume.<name>.free_bytes", else statvfs. False when neither answers.
bool VolumeFreeBytes(const std::string& name, uint64_t* out);
// OpenGL major version of each renderer, from "opengl.renderers" (comma
// separated), else one per line from the opengl_probe tool; an entry that is
// no number is a renderer whose query failed (-1). False when there is no
// renderer information at all.
bool OpenGLRendererMajorVersions(std::vector<int32_t>* out);

}  // namespace platform
