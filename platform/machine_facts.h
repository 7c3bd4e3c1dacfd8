// Facts that identify the machine and its user, as the platform's hardware
// registry would give them. Each is overridable by a setting; an empty
// setting means the fact is missing.
#pragma once

#include <string>

namespace platform {

// 12 upper-case characters, stable for the machine: setting "serial_number",
// else derived from the file named by "machine_id_path" (/etc/machine-id).
// False when there is none.
bool PlatformSerialNumber(std::string* out);

// The "serial-number" data property of the platform device: 13 bytes that
// readers skip, the serial, then zero bytes. False without a serial.
bool PlatformSerialNumberProperty(std::string* out);

// 12 lower-case hex digits: setting "mac_address", else the address of the
// first interface (in name order) under "net_class_path" (/sys/class/net)
// that has a device and a non-zero address. False when there is none.
bool PrimaryMacAddress(std::string* out);

// The login name of the process's real user: setting "user_name", else the
// password database. False when there is none.
bool LogonUserName(std::string* out);

}  // namespace platform
