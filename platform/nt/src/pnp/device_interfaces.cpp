// Device interfaces: a physical device object's interfaces of a class, with
// the symbolic link "\??\<instance path with # for \>#{class}[\reference]";
// enabling one makes the link to the device and tells the windows
// registered for the class (DBT_DEVICEARRIVAL), disabling it removes the
// link and tells them of the removal. A device node that goes disables the
// interfaces its driver left enabled.
#include <nt/io.h>
#include <nt/ob.h>
#include <ntemu/kernel.h>
#include <ntemu/pnp.h>
#include <ntemu/window_manager.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#ifndef PNP_DETECTED_FATAL_ERROR
#define PNP_DETECTED_FATAL_ERROR 0x000000CAUL
#endif

namespace ntemu::pnp {

bool UpperCaseEquals(const std::u16string& a, const std::u16string& b);

namespace {

struct DeviceInterface {
    PDEVICE_OBJECT pdo = nullptr;
    GUID interfaceClass{};
    std::u16string link; // "\??\..."
    bool enabled = false;
};

std::mutex g_lock;
std::vector<DeviceInterface> g_interfaces;

const bool g_registered = [] {
    Subsystem subsystem;
    subsystem.name = "device interfaces";
    subsystem.order = 62;
    subsystem.start = [] {
        std::lock_guard guard(g_lock);
        g_interfaces.clear();
    };
    RegisterSubsystem(std::move(subsystem));
    return true;
}();

std::u16string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The device's instance path ("PCI\VEN_...\4&...") from its enumeration key.
std::u16string InstancePath(const DeviceNodeInfo& node) {
    static const std::u16string kEnum = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
    std::u16string path = node.enumKeyPath;
    if (path.size() > kEnum.size() && UpperCaseEquals(path.substr(0, kEnum.size()), kEnum))
        path = path.substr(kEnum.size());
    return path;
}

std::u16string Text(PCUNICODE_STRING string) {
    return string && string->Buffer ? std::u16string(string->Buffer, string->Length / sizeof(WCHAR))
                                    : std::u16string();
}

NTSTATUS DeviceName(PDEVICE_OBJECT pdo, std::u16string& name) {
    ULONG needed = 0;
    ObQueryNameString(pdo, nullptr, 0, &needed);
    std::vector<UCHAR> buffer(needed ? needed : sizeof(OBJECT_NAME_INFORMATION));
    NTSTATUS status = ObQueryNameString(pdo, reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data()),
                                        static_cast<ULONG>(buffer.size()), &needed);
    if (NT_SUCCESS(status))
        name = Text(&reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data())->Name);
    return status;
}

// "\??\..." as user mode sees it: "\\?\...".
std::u16string UserLink(const std::u16string& link) {
    return u"\\\\?\\" + link.substr(4);
}

void Notify(const DeviceInterface& deviceInterface, bool arrival) {
    NotifyDeviceInterfaceChange(deviceInterface.interfaceClass, UserLink(deviceInterface.link), arrival);
}

NTSTATUS ChangeLink(const std::u16string& link, PDEVICE_OBJECT pdo, bool create) {
    UNICODE_STRING linkName{static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(link.size() * sizeof(WCHAR)), const_cast<PWSTR>(link.data())};
    if (!create)
        return IoDeleteSymbolicLink(&linkName);
    std::u16string target;
    NTSTATUS status = DeviceName(pdo, target);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING targetName{static_cast<USHORT>(target.size() * sizeof(WCHAR)),
                              static_cast<USHORT>(target.size() * sizeof(WCHAR)), target.data()};
    return IoCreateSymbolicLink(&linkName, &targetName);
}

} // namespace

bool UpperCaseEquals(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        if (upper(a[i]) != upper(b[i]))
            return false;
    }
    return true;
}

void DisableDeviceInterfacesOf(PDEVICE_OBJECT pdo) {
    std::vector<DeviceInterface> disabled;
    {
        std::lock_guard guard(g_lock);
        for (auto it = g_interfaces.begin(); it != g_interfaces.end();) {
            if (it->pdo != pdo) {
                ++it;
                continue;
            }
            if (it->enabled)
                disabled.push_back(*it);
            it = g_interfaces.erase(it);
        }
    }
    for (const DeviceInterface& deviceInterface : disabled) {
        ChangeLink(deviceInterface.link, pdo, false);
        Notify(deviceInterface, false);
    }
}

} // namespace ntemu::pnp

using namespace ntemu::pnp;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    if (!InterfaceClassGuid || !SymbolicLinkName)
        return STATUS_INVALID_PARAMETER;
    const std::optional<ntemu::DeviceNodeInfo> node = ntemu::DeviceNodeOf(PhysicalDeviceObject);
    if (!node)
        KeBugCheckEx(PNP_DETECTED_FATAL_ERROR, 2, reinterpret_cast<ULONG_PTR>(PhysicalDeviceObject), 0, 0);
    std::u16string instance = InstancePath(*node);
    for (auto& c : instance) // the instance path's separators become '#'
        if (c == u'\\')
            c = u'#';
    std::u16string link = u"\\??\\" + instance + u"#" + GuidText(*InterfaceClassGuid);
    const std::u16string reference = Text(ReferenceString);
    if (reference.find(u'\\') != std::u16string::npos)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!reference.empty())
        link += u"\\" + reference;
    {
        std::lock_guard guard(g_lock);
        bool known = false;
        for (const DeviceInterface& existing : g_interfaces)
            known = known || UpperCaseEquals(existing.link, link);
        if (!known)
            g_interfaces.push_back(DeviceInterface{PhysicalDeviceObject, *InterfaceClassGuid, link, false});
    }
    const SIZE_T bytes = (link.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(RtlpAllocateStringBuffer(bytes));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::char_traits<char16_t>::copy(buffer, link.c_str(), link.size() + 1);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    const std::u16string link = Text(SymbolicLinkName);
    DeviceInterface changed;
    {
        std::lock_guard guard(g_lock);
        auto found = std::find_if(g_interfaces.begin(), g_interfaces.end(),
                                  [&](const DeviceInterface& known) { return UpperCaseEquals(known.link, link); });
        if (found == g_interfaces.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (found->enabled == (Enable != FALSE))
            return Enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_SUCCESS;
        found->enabled = Enable != FALSE;
        changed = *found;
    }
    NTSTATUS status = ChangeLink(changed.link, changed.pdo, Enable != FALSE);
    if (!NT_SUCCESS(status) && Enable) {
        std::lock_guard guard(g_lock);
        for (DeviceInterface& known : g_interfaces)
            if (known.link == changed.link)
                known.enabled = false;
        return status;
    }
    Notify(changed, Enable != FALSE);
    return STATUS_SUCCESS;
}
