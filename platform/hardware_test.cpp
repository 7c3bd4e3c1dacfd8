/*
 * Checks the hardware queries against a faked machine: the fixture points the cpuinfo file and the
 * sysfs root into a temporary root, and a test writes the files a query should find before it
 * asks. Files and settings stay in place within a test, so the steps build on each other, often
 * adding a source that outranks the earlier ones and expecting it to win. The order of the steps
 * therefore matters. The last test does without the fixture and asks the real renderer probe.
 */
#include "platform/hardware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/temp_root.h"

namespace {

using testing_support::WriteFile;

// Two packages of two cores with two threads each.
std::string EightThreads(const std::string& model) {
  // Core ids restart at 0 in the second package. Counting core ids alone would give 2 and counting
  // processors 8; the pairs (0,0), (0,1), (1,0) and (1,1) give the 4 cores expected below.
  std::string text;
  int n = 0;
  for (int package = 0; package < 2; ++package)
    for (int core = 0; core < 2; ++core)
      for (int thread = 0; thread < 2; ++thread)
        text += "processor\t: " + std::to_string(n++) + "\nmodel name\t: " + model + "\ncpu MHz\t\t: 799.932\n" +
                "physical id\t: " + std::to_string(package) + "\ncore id\t\t: " + std::to_string(core) + "\n\n";
  return text;
}

class PlatformHardwareTest : public ::testing::Test {
 protected:
  // Neither path exists until a test writes it, so a test starts with no cpuinfo and an empty
  // sysfs.
  PlatformHardwareTest() {
    sys_ = root_.dir() + "/sys";
    cpuinfo_ = root_.dir() + "/cpuinfo";
    root_.Set("sysfs_root", sys_);
    root_.Set("proc_cpuinfo", cpuinfo_);
  }
  std::string CpuFreq(const std::string& name) { return sys_ + "/devices/system/cpu/cpu0/cpufreq/" + name; }

  testing_support::TempRoot root_;
  std::string sys_, cpuinfo_;
};

TEST_F(PlatformHardwareTest, ProcessorFromCpuinfo) {
  WriteFile(cpuinfo_, EightThreads("Intel(R) Xeon(R) CPU E5-2670 0 @ 2.60GHz"));
  std::string brand;
  int32_t cores = 0;
  ASSERT_TRUE(platform::CpuBrand(&brand));
  EXPECT_EQ(brand, "Intel(R) Xeon(R) CPU E5-2670 0 @ 2.60GHz");
  ASSERT_TRUE(platform::CpuCoreCount(&cores));
  EXPECT_EQ(cores, 4);

  // This replaces the whole file: without ids the three processor entries are counted, and without
  // a model name there is no brand.
  WriteFile(cpuinfo_, "processor : 0\nprocessor : 1\nprocessor : 2\n");
  ASSERT_TRUE(platform::CpuCoreCount(&cores));
  EXPECT_EQ(cores, 3);
  EXPECT_FALSE(platform::CpuBrand(&brand));

  // The file still says 3 processors and no brand, so both answers below must come from the
  // settings.
  root_.Set("cpu.cores", "12");
  root_.Set("cpu.brand", "Set Brand");
  ASSERT_TRUE(platform::CpuCoreCount(&cores));
  EXPECT_EQ(cores, 12);
  ASSERT_TRUE(platform::CpuBrand(&brand));
  EXPECT_EQ(brand, "Set Brand");
}

TEST_F(PlatformHardwareTest, NominalFrequency) {
  uint64_t hz = 0;
  // This brand carries no "@" clock and no cpufreq file exists yet, which leaves 799.932 MHz as
  // the one number to be wrongly picked up.
  WriteFile(cpuinfo_, EightThreads("AMD EPYC 7B13"));
  EXPECT_FALSE(platform::CpuFrequencyHz(&hz)) << "the momentary cpu MHz does not count";

  // cpufreq counts in kilohertz: 3500000 * 1000 = 3500000000 Hz.
  WriteFile(CpuFreq("cpuinfo_max_freq"), "3500000\n");
  ASSERT_TRUE(platform::CpuFrequencyHz(&hz));
  EXPECT_EQ(hz, 3500000000u);

  WriteFile(cpuinfo_, EightThreads("Intel(R) Core(TM) i9-9900K CPU @ 3.60GHz"));
  ASSERT_TRUE(platform::CpuFrequencyHz(&hz));
  EXPECT_EQ(hz, 3600000000u) << "the brand's nominal clock before the maximum";

  // 4700000 kHz is 4700000000 Hz, above the 32-bit limit of 4294967295; 32-bit arithmetic would
  // give 405032704.
  WriteFile(CpuFreq("base_frequency"), "4700000\n");
  ASSERT_TRUE(platform::CpuFrequencyHz(&hz));
  EXPECT_EQ(hz, 4700000000u) << "above 4.29 GHz without wrapping";

  root_.Set("cpu.frequency_hz", "5100000000");
  ASSERT_TRUE(platform::CpuFrequencyHz(&hz));
  EXPECT_EQ(hz, 5100000000u);
}

TEST_F(PlatformHardwareTest, InstalledMemoryFromOnlineBlocks) {
  const std::string memory = sys_ + "/devices/system/memory";
  // The block size is hexadecimal without a prefix: 0x8000000 is 128 MiB. Blocks 0, 1 and 7 are
  // online, giving 384 MiB; the gap from 2 to 6 and the offline block 8 must not count.
  WriteFile(memory + "/block_size_bytes", "8000000\n");
  WriteFile(memory + "/memory0/online", "1\n");
  WriteFile(memory + "/memory1/online", "1\n");
  WriteFile(memory + "/memory7/online", "1\n");
  WriteFile(memory + "/memory8/online", "0\n");
  uint64_t bytes = 0;
  ASSERT_TRUE(platform::InstalledMemoryBytes(&bytes));
  EXPECT_EQ(bytes, 3u * 0x8000000u);

  root_.Set("memory_bytes", "17179869184");
  ASSERT_TRUE(platform::InstalledMemoryBytes(&bytes));
  EXPECT_EQ(bytes, 17179869184u);
}

TEST_F(PlatformHardwareTest, MemoryWithoutBlocksFallsBackToTheKernel) {
  // With no memory blocks in the faked sysfs the answer comes from the real kernel, so no exact
  // value can be expected.
  uint64_t bytes = 0;
  ASSERT_TRUE(platform::InstalledMemoryBytes(&bytes));
  EXPECT_GT(bytes, 0u);
}

TEST_F(PlatformHardwareTest, VolumesAndRenderers) {
  mkdir(root_.Path("/Volumes/Data").c_str(), 0755);
  uint64_t bytes = 0;
  EXPECT_TRUE(platform::VolumeFreeBytes("Data", &bytes));
  EXPECT_FALSE(platform::VolumeFreeBytes("Missing", &bytes));
  root_.Set("volume.Missing.free_bytes", "42");
  ASSERT_TRUE(platform::VolumeFreeBytes("Missing", &bytes));
  EXPECT_EQ(bytes, 42u);

  std::string name;
  ASSERT_TRUE(platform::SystemVolumeName(&name));
  EXPECT_EQ(name, "Macintosh HD");

  std::vector<int32_t> majors;
  // A path that does not exist keeps a probe installed on this machine from answering.
  root_.Set("tool.opengl_probe", root_.dir() + "/missing");
  EXPECT_FALSE(platform::OpenGLRendererMajorVersions(&majors));
  // The blanks around an entry are ignored, and "x" becomes -1 in its place, so the list still has
  // three entries.
  root_.Set("opengl.renderers", "3, x ,4");
  ASSERT_TRUE(platform::OpenGLRendererMajorVersions(&majors));
  EXPECT_EQ(majors, (std::vector<int32_t>{3, -1, 4}));
}

TEST_F(PlatformHardwareTest, RendererProbe) {
  const std::string probe = root_.dir() + "/opengl_probe";
  root_.Set("tool.opengl_probe", probe);
  std::vector<int32_t> majors;
  WriteFile(probe, "#!/bin/sh\nprintf '3\\n4\\n'\n");
  chmod(probe.c_str(), 0755);
  ASSERT_TRUE(platform::OpenGLRendererMajorVersions(&majors));
  EXPECT_EQ(majors, (std::vector<int32_t>{3, 4}));
  // A probe that fails and prints nothing counts as no renderer information, not as an empty list.
  WriteFile(probe, "#!/bin/sh\nexit 1\n");
  EXPECT_FALSE(platform::OpenGLRendererMajorVersions(&majors));
  root_.Set("tool.opengl_probe", root_.dir() + "/missing");
  EXPECT_FALSE(platform::OpenGLRendererMajorVersions(&majors));
}

TEST(PlatformRendererIntegration, RealProbe) {
  testing_support::TempRoot root;
  std::vector<int32_t> majors;
  if (!platform::OpenGLRendererMajorVersions(&majors)) GTEST_SKIP() << "no OpenGL context on this machine";
  // A failed query would show up as -1, which the lower bound below rejects.
  ASSERT_EQ(majors.size(), 1u);
  EXPECT_GE(majors[0], 1);
}

}  // namespace
