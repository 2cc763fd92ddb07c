// Control of the emulated kernel's plug-and-play records by the machine's
// buses and by tests: the device node of each physical device object (what
// IoGetDeviceProperty and IoOpenDeviceRegistryKey answer from), the power
// states drivers report, and the requests drivers make of plug-and-play.
#pragma once

#include <nt/pnp.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ntemu {

// What a bus and plug-and-play know of one device. Empty strings and unset
// numbers are properties the device has not got.
struct DeviceNodeInfo {
    std::vector<std::u16string> hardwareIds; // most specific first
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string friendlyName;
    std::u16string manufacturer;
    std::u16string locationInformation;
    std::u16string className;      // "MEDIA"
    std::u16string classGuid;      // "{...}"
    std::u16string driverKeyName;  // "{class guid}\0000": the key below Control\Class
    std::u16string enumeratorName; // "PCI"
    std::optional<GUID> busTypeGuid;
    std::optional<INTERFACE_TYPE> legacyBusType;
    std::optional<ULONG> busNumber;
    std::optional<ULONG> address; // PCI: device number << 16 | function
    std::optional<ULONG> uiNumber;
    DEVICE_INSTALL_STATE installState = InstallStateInstalled;
    DEVICE_REMOVAL_POLICY removalPolicy = RemovalPolicyExpectSurpriseRemoval;
    // Absolute registry paths ("\Registry\Machine\System\CurrentControlSet\Enum\PCI\...\<instance>",
    // "\Registry\Machine\System\CurrentControlSet\Control\Class\{guid}\0000").
    std::u16string enumKeyPath;
    std::u16string driverKeyPath;
};

// Makes the device a physical device object of a bus with this node; the
// node keeps a reference to the device until it is taken away.
// STATUS_OBJECT_NAME_COLLISION when the device has a node already.
NTSTATUS RegisterDeviceNode(PDEVICE_OBJECT pdo, const DeviceNodeInfo& info);
// STATUS_NO_SUCH_DEVICE when the device has no node.
NTSTATUS UpdateDeviceNode(PDEVICE_OBJECT pdo, const std::function<void(DeviceNodeInfo&)>& change);
VOID UnregisterDeviceNode(PDEVICE_OBJECT pdo);
std::optional<DeviceNodeInfo> DeviceNodeOf(PDEVICE_OBJECT pdo);
// The physical device object at the bottom of the stack the device belongs
// to, or NULL when the stack has no device node.
PDEVICE_OBJECT PhysicalDeviceOf(PDEVICE_OBJECT device);

// What the stack's drivers last told PoSetPowerState (PowerDeviceUnspecified
// / PowerSystemUnspecified before any report).
DEVICE_POWER_STATE ReportedDevicePowerState(PDEVICE_OBJECT pdo);
SYSTEM_POWER_STATE ReportedSystemPowerState(PDEVICE_OBJECT pdo);

// IoInvalidateDeviceRelations and IoInvalidateDeviceState reach the bus
// through this hook (nothing happens without one). It runs on the caller's
// thread, at the caller's IRQL, and must not block.
enum class PnpRequestKind { DeviceRelations, DeviceState };
using PnpRequestHook = std::function<void(PDEVICE_OBJECT device, PnpRequestKind kind)>;
void SetPnpRequestHook(PnpRequestHook hook);

} // namespace ntemu
