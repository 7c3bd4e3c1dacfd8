#include "platform/machine_facts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>

#include "testing/temp_root.h"

namespace {

using testing_support::TempRoot;
using testing_support::WriteFile;

TEST(MachineFactsTest, SerialIsStableUpperCaseAndNeverTheIdItself) {
  TempRoot root;
  std::string idFile = root.dir() + "/machine-id";
  WriteFile(idFile, "0123456789abcdef0123456789abcdef\n");
  root.Set("machine_id_path", idFile);
  std::string a, b;
  ASSERT_TRUE(platform::PlatformSerialNumber(&a));
  ASSERT_TRUE(platform::PlatformSerialNumber(&b));
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 12u);
  for (char c : a) EXPECT_TRUE(isupper(static_cast<unsigned char>(c)) || isdigit(c)) << a;
  EXPECT_EQ(std::string("0123456789abcdef").find(a), std::string::npos);
  // Pinned: stored keys depend on it.
  EXPECT_EQ(a, "7F3HLC02WVCL");

  WriteFile(idFile, "fedcba9876543210fedcba9876543210\n");
  std::string other;
  ASSERT_TRUE(platform::PlatformSerialNumber(&other));
  EXPECT_NE(other, a);

  std::string property;
  ASSERT_TRUE(platform::PlatformSerialNumberProperty(&property));
  ASSERT_GE(property.size(), 14u);
  EXPECT_EQ(std::string(property.c_str() + 13), other);

  root.Set("machine_id_path", root.dir() + "/missing");
  std::string keep = "keep";
  EXPECT_FALSE(platform::PlatformSerialNumber(&keep));
  EXPECT_EQ(keep, "keep");
}

TEST(MachineFactsTest, SettingsOverrideAndEmptyMeansMissing) {
  TempRoot root({{"serial_number", "C02XYZ123ABC"}, {"mac_address", ""}, {"user_name", "alice"}});
  std::string s, m = "keep", u;
  EXPECT_TRUE(platform::PlatformSerialNumber(&s));
  EXPECT_EQ(s, "C02XYZ123ABC");
  EXPECT_FALSE(platform::PrimaryMacAddress(&m));
  EXPECT_EQ(m, "keep");
  EXPECT_TRUE(platform::LogonUserName(&u));
  EXPECT_EQ(u, "alice");
}

TEST(MachineFactsTest, MacOfTheFirstInterfaceWithADeviceAndAnAddress) {
  TempRoot root;
  std::string net = root.dir() + "/net";
  struct Link {
    const char* name;
    bool device;
    const char* address;
  } links[] = {
      {"br0", false, "02:42:ac:11:00:01"},    // a bridge: no device
      {"eno1", true, "00:00:00:00:00:00"},    // no address
      {"enp3s0", true, "3C:52:82:0A:1B:FF"},  // the one
      {"wlp2s0", true, "10:20:30:40:50:60"},  // later in name order
  };
  for (const auto& l : links) {
    WriteFile(net + "/" + l.name + "/address", std::string(l.address) + "\n");
    if (l.device) WriteFile(net + "/" + l.name + "/device/uevent", "");
  }
  root.Set("net_class_path", net);
  std::string mac;
  ASSERT_TRUE(platform::PrimaryMacAddress(&mac));
  EXPECT_EQ(mac, "3c52820a1bff");

  root.Set("net_class_path", root.dir() + "/none");
  EXPECT_FALSE(platform::PrimaryMacAddress(&mac));
}

TEST(MachineFactsTest, UserNameIsTheRealUsers) {
  TempRoot root;
  std::string name;
  ASSERT_TRUE(platform::LogonUserName(&name));
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(name, pw->pw_name);
}

}  // namespace
