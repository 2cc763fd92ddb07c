// Device nodes of physical device objects: the properties a bus publishes
// for its devices (IoGetDeviceProperty), the device's registry keys
// (IoOpenDeviceRegistryKey), the power states drivers report, and the
// requests drivers make of plug-and-play.
#include "pnp_internal.h"

#include <nt/ke.h>
#include <nt/ob.h>
#include <nt/zw.h>
#include <ntemu/kernel.h>
#include <ntemu/pnp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#ifndef PNP_DETECTED_FATAL_ERROR
#define PNP_DETECTED_FATAL_ERROR 0x000000CAUL
#endif
// Parameter 1 of PNP_DETECTED_FATAL_ERROR: a routine that needs a physical
// device object was given another device (P2).
constexpr ULONG_PTR kPnpInvalidPdo = 0x2;

namespace {

// What is kept for one physical device object. The power states stay unspecified until a driver
// reports one through PoSetPowerState.
struct DeviceNode {
    ntemu::DeviceNodeInfo info;
    DEVICE_POWER_STATE devicePower = PowerDeviceUnspecified;
    SYSTEM_POWER_STATE systemPower = PowerSystemUnspecified;
};

// The lock guards both the map and the hook. It is not recursive, so code that runs under it must
// not call the functions here that take it.
struct Nodes {
    std::mutex lock;
    // Each entry accounts for one reference on its device object, taken by RegisterDeviceNode and
    // dropped by UnregisterDeviceNode or ForgetAllNodes.
    std::map<PDEVICE_OBJECT, DeviceNode> byPdo;
    ntemu::PnpRequestHook hook;
};

// Created on first use, so initialization order between source files does not matter, and never
// deleted, so it stays usable while other statics are destroyed.
Nodes& N() {
    static Nodes* nodes = new Nodes;
    return *nodes;
}

// The bytes of a property value as IoGetDeviceProperty hands them out.
using Bytes = std::vector<UCHAR>;

void AppendText(Bytes& bytes, const std::u16string& text) {
    const auto* first = reinterpret_cast<const UCHAR*>(text.data());
    bytes.insert(bytes.end(), first, first + text.size() * sizeof(char16_t));
    bytes.insert(bytes.end(), sizeof(char16_t), 0);
}

// An empty text yields no bytes at all, not a lone terminator, because IoGetDeviceProperty takes
// an empty value as a missing property.
Bytes TextValue(const std::u16string& text) {
    Bytes bytes;
    if (!text.empty())
        AppendText(bytes, text);
    return bytes;
}

// Each text with its terminator, then one more: "A" and "BC" give 2 + 3 + 1 = 6 characters, 12
// bytes. An empty list gives no bytes and so counts as missing.
Bytes MultiTextValue(const std::vector<std::u16string>& texts) {
    Bytes bytes;
    if (texts.empty())
        return bytes;
    for (const auto& text : texts)
        AppendText(bytes, text);
    bytes.insert(bytes.end(), sizeof(char16_t), 0);
    return bytes;
}

// Copies the object's bytes as they lie in memory, so T must be a plain type without pointers to
// owned data.
template <typename T> Bytes PlainValue(const T& value) {
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// Keeps an absent value apart from a zero: a value of 0 that is present still yields sizeof(T)
// bytes, while an absent one yields none.
template <typename T> Bytes OptionalValue(const std::optional<T>& value) {
    return value ? PlainValue(*value) : Bytes{};
}

// The first call learns the length. The structure's size is added to it, so the buffer can hold
// the structure even if no length came back. A failed query gives an empty name, which then reads
// as a missing property.
std::u16string ObjectName(PVOID object) {
    ULONG needed = 0;
    ObQueryNameString(object, nullptr, 0, &needed);
    std::vector<UCHAR> buffer(needed + sizeof(OBJECT_NAME_INFORMATION));
    auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data());
    if (!NT_SUCCESS(ObQueryNameString(object, info, static_cast<ULONG>(buffer.size()), &needed)))
        return {};
    return std::u16string(info->Name.Buffer, info->Name.Length / sizeof(WCHAR));
}

// The value of a property; an empty result is a property the device has not got.
Bytes PropertyValue(PDEVICE_OBJECT pdo, const ntemu::DeviceNodeInfo& info,
                    DEVICE_REGISTRY_PROPERTY property) {
    switch (property) {
    case DevicePropertyDeviceDescription:
        return TextValue(info.description);
    case DevicePropertyHardwareID:
        return MultiTextValue(info.hardwareIds);
    case DevicePropertyCompatibleIDs:
        return MultiTextValue(info.compatibleIds);
    case DevicePropertyBootConfiguration:
    case DevicePropertyBootConfigurationTranslated:
        return {}; // plug-and-play devices have no boot configuration
    case DevicePropertyClassName:
        return TextValue(info.className);
    case DevicePropertyClassGuid:
        return TextValue(info.classGuid);
    case DevicePropertyDriverKeyName:
        return TextValue(info.driverKeyName);
    case DevicePropertyManufacturer:
        return TextValue(info.manufacturer);
    case DevicePropertyFriendlyName:
        return TextValue(info.friendlyName);
    case DevicePropertyLocationInformation:
        return TextValue(info.locationInformation);
    case DevicePropertyPhysicalDeviceObjectName:
        return TextValue(ObjectName(pdo));
    case DevicePropertyBusTypeGuid:
        return OptionalValue(info.busTypeGuid);
    case DevicePropertyLegacyBusType:
        return OptionalValue(info.legacyBusType);
    case DevicePropertyBusNumber:
        return OptionalValue(info.busNumber);
    case DevicePropertyEnumeratorName:
        return TextValue(info.enumeratorName);
    case DevicePropertyAddress:
        return OptionalValue(info.address);
    case DevicePropertyUINumber:
        return OptionalValue(info.uiNumber);
    case DevicePropertyInstallState:
        // Widened to ULONG so that the caller gets four bytes whatever the size of the stored
        // type.
        return PlainValue(static_cast<ULONG>(info.installState));
    case DevicePropertyRemovalPolicy:
        return PlainValue(static_cast<ULONG>(info.removalPolicy));
    }
    return {};
}

// Relies on the enumeration running without a break from the first to the last of these names. It
// lets IoGetDeviceProperty tell an invalid request from a valid property that the device lacks.
bool KnownProperty(DEVICE_REGISTRY_PROPERTY property) {
    return property >= DevicePropertyDeviceDescription && property <= DevicePropertyRemovalPolicy;
}

[[noreturn]] void NotAPhysicalDevice(PDEVICE_OBJECT device) {
    KeBugCheckEx(PNP_DETECTED_FATAL_ERROR, kPnpInvalidPdo, reinterpret_cast<ULONG_PTR>(device), 0, 0);
}

// Stops the system when called above PASSIVE_LEVEL, naming the level found and the routine. The
// callers run it first, before touching their arguments or taking the lock.
void RequirePassive(PVOID routine) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, irql, 0, reinterpret_cast<ULONG_PTR>(routine));
}

// The node whose stack holds the device, found by walking up from each PDO.
DeviceNode* NodeOfStackLocked(PDEVICE_OBJECT device, PDEVICE_OBJECT* pdo) {
    for (auto& [physical, node] : N().byPdo) {
        for (PDEVICE_OBJECT member = physical; member; member = member->AttachedDevice) {
            if (member == device) {
                if (pdo)
                    *pdo = physical;
                return &node;
            }
        }
    }
    return nullptr;
}

void Notify(PDEVICE_OBJECT device, ntemu::PnpRequestKind kind) {
    // The hook is copied and called without the lock, so it can call back into functions such as
    // DeviceNodeOf without a deadlock. Without a hook the request is dropped.
    ntemu::PnpRequestHook hook;
    {
        std::lock_guard guard(N().lock);
        hook = N().hook;
    }
    if (hook)
        hook(device, kind);
}

} // namespace

// Checks run in a fixed order: level, result pointer, device, property, then buffer. A device that
// is not a registered physical device object ends in a bug check, not in an error status.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    RequirePassive(reinterpret_cast<PVOID>(&IoGetDeviceProperty));
    if (!ResultLength)
        return STATUS_INVALID_PARAMETER;
    *ResultLength = 0;
    // A copy of the node's data, so the value is built without holding the lock and a concurrent
    // update cannot change it halfway.
    std::optional<ntemu::DeviceNodeInfo> info = ntemu::DeviceNodeOf(DeviceObject);
    if (!info)
        NotAPhysicalDevice(DeviceObject);
    if (!KnownProperty(DeviceProperty))
        return STATUS_INVALID_PARAMETER_2;
    const Bytes value = PropertyValue(DeviceObject, *info, DeviceProperty);
    if (value.empty())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *ResultLength = static_cast<ULONG>(value.size());
    // The needed size is already in *ResultLength here, so a caller can ask with length 0,
    // allocate that many bytes and ask again. Nothing is copied in part.
    if (BufferLength < value.size())
        return STATUS_BUFFER_TOO_SMALL;
    if (!PropertyBuffer)
        return STATUS_INVALID_PARAMETER;
    std::memcpy(PropertyBuffer, value.data(), value.size());
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey) {
    RequirePassive(reinterpret_cast<PVOID>(&IoOpenDeviceRegistryKey));
    if (!DevInstRegKey)
        return STATUS_INVALID_PARAMETER;
    *DevInstRegKey = nullptr;
    std::optional<ntemu::DeviceNodeInfo> info = ntemu::DeviceNodeOf(DeviceObject);
    if (!info)
        NotAPhysicalDevice(DeviceObject);
    std::u16string path;
    // The hardware profile flag is masked out, so a request with it opens the same key as one
    // without it.
    const ULONG kind = DevInstKeyType & ~static_cast<ULONG>(PLUGPLAY_REGKEY_CURRENT_HWPROFILE);
    // The driver key is used as it stands, the device's parameters live one level below its
    // enumeration key. A known kind with an empty path falls through to the third branch, an
    // unknown kind to the last.
    if (kind == PLUGPLAY_REGKEY_DEVICE && !info->enumKeyPath.empty())
        path = info->enumKeyPath + u"\\Device Parameters";
    else if (kind == PLUGPLAY_REGKEY_DRIVER && !info->driverKeyPath.empty())
        path = info->driverKeyPath;
    else if (kind == PLUGPLAY_REGKEY_DEVICE || kind == PLUGPLAY_REGKEY_DRIVER)
        return STATUS_INVALID_DEVICE_REQUEST; // the device has no such key (no driver installed)
    else
        return STATUS_INVALID_PARAMETER;

    UNICODE_STRING name;
    name.Buffer = path.data();
    name.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    // Opens the key or creates it when missing, but only its last component, so the key above must
    // exist. The caller closes the handle.
    return ZwCreateKey(DevInstRegKey, DesiredAccess, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       nullptr);
}

// The relation type is not passed on: the hook gets the same request for every type. Unlike
// IoInvalidateDeviceState, this does not check that the device has a node.
VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
    UNREFERENCED_PARAMETER(Type);
    Notify(DeviceObject, ntemu::PnpRequestKind::DeviceRelations);
}

VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject) {
    if (!ntemu::DeviceNodeOf(PhysicalDeviceObject))
        NotAPhysicalDevice(PhysicalDeviceObject);
    Notify(PhysicalDeviceObject, ntemu::PnpRequestKind::DeviceState);
}

// Records the state a driver reports and returns the one recorded before; it sends no request to
// the device. Any device in the stack may report, and the value lands on the node of its physical
// device. A device in no known stack gets a zeroed state back.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    POWER_STATE previous{};
    std::lock_guard guard(N().lock);
    DeviceNode* node = NodeOfStackLocked(DeviceObject, nullptr);
    if (!node)
        return previous;
    if (Type == DevicePowerState) {
        previous.DeviceState = node->devicePower;
        node->devicePower = State.DeviceState;
    } else {
        previous.SystemState = node->systemPower;
        node->systemPower = State.SystemState;
    }
    return previous;
}

namespace ntemu {

// A second registration of the same device is refused and leaves the existing node as it was,
// without taking another reference.
NTSTATUS RegisterDeviceNode(PDEVICE_OBJECT pdo, const DeviceNodeInfo& info) {
    if (!pdo)
        return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard guard(N().lock);
        if (N().byPdo.contains(pdo))
            return STATUS_OBJECT_NAME_COLLISION;
        N().byPdo[pdo].info = info;
    }
    ObReferenceObject(pdo);
    return STATUS_SUCCESS;
}

// The change runs under the lock, directly on the stored data, so it must be short and must not
// call DeviceNodeOf or other functions here that take the lock.
NTSTATUS UpdateDeviceNode(PDEVICE_OBJECT pdo, const std::function<void(DeviceNodeInfo&)>& change) {
    std::lock_guard guard(N().lock);
    auto found = N().byPdo.find(pdo);
    if (found == N().byPdo.end())
        return STATUS_NO_SUCH_DEVICE;
    change(found->second.info);
    return STATUS_SUCCESS;
}

VOID UnregisterDeviceNode(PDEVICE_OBJECT pdo) {
    {
        std::lock_guard guard(N().lock);
        // Erasing decides who does the cleanup: a second call for the same device finds nothing
        // and returns, so the reference is dropped only once.
        if (N().byPdo.erase(pdo) == 0)
            return;
    }
    // Done without the lock, since these calls leave this module. The reference goes last because
    // the steps before it still use the device pointer.
    pnp::DisableDeviceInterfacesOf(pdo);
    hal::ForgetDeviceDma(pdo);
    ObDereferenceObject(pdo);
}

// Returns a snapshot. Later updates do not show in it, and changing it does not change the node;
// UpdateDeviceNode does that.
std::optional<DeviceNodeInfo> DeviceNodeOf(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(N().lock);
    auto found = N().byPdo.find(pdo);
    if (found == N().byPdo.end())
        return std::nullopt;
    return found->second.info;
}

// Gives the bottom of the stack for any device in it, and the device itself when it is already a
// registered physical one. The returned pointer carries no new reference.
PDEVICE_OBJECT PhysicalDeviceOf(PDEVICE_OBJECT device) {
    std::lock_guard guard(N().lock);
    PDEVICE_OBJECT pdo = nullptr;
    return NodeOfStackLocked(device, &pdo) ? pdo : nullptr;
}

// Looks for the physical device itself and does not search stacks, unlike PoSetPowerState. An
// unknown device reads the same as one that has reported nothing.
DEVICE_POWER_STATE ReportedDevicePowerState(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(N().lock);
    auto found = N().byPdo.find(pdo);
    return found == N().byPdo.end() ? PowerDeviceUnspecified : found->second.devicePower;
}

SYSTEM_POWER_STATE ReportedSystemPowerState(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(N().lock);
    auto found = N().byPdo.find(pdo);
    return found == N().byPdo.end() ? PowerSystemUnspecified : found->second.systemPower;
}

// Replaces the earlier hook; an empty one turns notification off. A call that copied the old hook
// before the change may still run it afterwards.
void SetPnpRequestHook(PnpRequestHook hook) {
    std::lock_guard guard(N().lock);
    N().hook = std::move(hook);
}

} // namespace ntemu

namespace {

// A kernel that stops lets go of the nodes a bus left behind.
void ForgetAllNodes() {
    std::map<PDEVICE_OBJECT, DeviceNode> left;
    {
        std::lock_guard guard(N().lock);
        left.swap(N().byPdo);
        N().hook = nullptr;
    }
    for (auto& [pdo, node] : left) {
        ntemu::hal::ForgetDeviceDma(pdo);
        // Drops the reference RegisterDeviceNode took. It comes after ForgetDeviceDma, which still
        // needs the pointer.
        ObDereferenceObject(pdo);
    }
}

// Only a stop routine is set, as there is nothing to prepare at start: the nodes object is made on
// first use and stopping leaves it empty for the next run.
const bool pnpSubsystemRegistered = [] {
    ntemu::Subsystem subsystem;
    subsystem.name = "pnp";
    subsystem.order = 150;
    subsystem.stop = ForgetAllNodes;
    ntemu::RegisterSubsystem(std::move(subsystem));
    return true;
}();

} // namespace
