// Names every user-mode deliverable shares: the card's hardware-id strings and
// the registry keys under which the driver publishes its devices.
#pragma once

#include <string>
#include <string_view>

namespace GlobDefs {

inline constexpr std::string_view ControlSetPrefix = "SYSTEM\\CurrentControlSet\\";
inline constexpr std::string_view CardEnumKey = "ENUM\\PCI\\VEN_1F3A&DEV_4444";
// Followed by the revision's two hexadecimal digits where it is used.
inline constexpr std::string_view CardEnumKeyRevPrefix = "ENUM\\PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_";

// The driver's service key and its "Parameters" key, under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view ServiceKey = "system\\CurrentControlSet\\Services\\hcx824";
inline constexpr std::string_view ParametersKey = "system\\CurrentControlSet\\Services\\hcx824\\Parameters";
// The volatile key that names the driver-wide devices; it exists only while the driver is loaded.
inline constexpr std::string_view DriverDevicesKey =
    "system\\CurrentControlSet\\Services\\hcx824\\Parameters\\Devices";

// The volatile key that names the devices of card number 0-3.
inline std::string CardDevicesKey(int cardNumber) {
    return std::string(ParametersKey) + "\\Card" + std::to_string(cardNumber) + "\\Devices";
}

// What a device name is prefixed with to open it.
inline constexpr std::string_view DevicePathPrefix = "\\\\.\\";

} // namespace GlobDefs
