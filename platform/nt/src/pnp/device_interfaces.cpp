// Device interfaces: a physical device object's interfaces of a class, with
// the symbolic link "\??\<instance path with # for \>#{class}[\reference]";
// enabling one makes the link to the device (the link object is the name
// without the reference string, which an open passes on to the device as
// the rest of its name) and tells the windows registered for the class
// (DBT_DEVICEARRIVAL), disabling it removes the link and tells them of the
// removal. A device node that goes disables the interfaces its driver left
// enabled.
//
// Each interface has its keys below Control\DeviceClasses as Windows keeps
// them: "{class}\##?#<instance>#{class}" (value DeviceInstance), under it
// "#<reference>" (value SymbolicLink, the link as user mode opens it) with
// its "Device Parameters" key for the driver, and a volatile "Control" key
// whose Linked value is 1 while the interface is enabled.
#include <nt/io.h>
#include <nt/ob.h>
#include <nt/pool.h>
#include <nt/zw.h>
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

// One registered interface. Entries are identified by their link, compared without regard to case,
// and copies of an entry are what the slow work after the lock is released uses.
struct DeviceInterface {
    // Not referenced here. UnregisterDeviceNode has the device's entries erased through
    // DisableDeviceInterfacesOf before it drops the node's own reference, so an entry must not
    // outlive that step.
    PDEVICE_OBJECT pdo = nullptr;
    GUID interfaceClass{};
    // The full name including the reference string; LinkObjectName derives the shorter name of the
    // link object from it.
    std::u16string link;      // "\??\..."
    std::u16string reference; // empty for none
    bool enabled = false;
};

constexpr char16_t kDeviceClasses[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses";

// Guards g_interfaces and the enabled flag of its entries. It is released before registry,
// symbolic link and window calls, which work on copies, so it must not be held when calling
// ChangeLink, WriteLinked or Notify.
std::mutex g_lock;
std::vector<DeviceInterface> g_interfaces;

// Registration happens during static initialization. The start routine empties the list, so a
// kernel started again in the same process does not see device pointers from its earlier run.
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

// The text has 38 characters: 32 lower-case hex digits, four hyphens and two braces. With the
// terminator that is 39, which fits the buffer of 40. Comparisons with other spellings rely on
// UpperCaseEquals.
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
    // The prefix is compared without case and must leave something behind it: "...\Enum\PCI\X\1"
    // becomes "PCI\X\1". A path that is not below Enum is returned whole.
    if (path.size() > kEnum.size() && UpperCaseEquals(path.substr(0, kEnum.size()), kEnum))
        path = path.substr(kEnum.size());
    return path;
}

// Length counts bytes, so it is divided by the character size: a Length of 8 gives four
// characters. The buffer need not be terminated, and a null string or null buffer gives an empty
// text.
std::u16string Text(PCUNICODE_STRING string) {
    return string && string->Buffer ? std::u16string(string->Buffer, string->Length / sizeof(WCHAR))
                                    : std::u16string();
}

// Asks twice: the first call has no buffer and only learns the size, the second fills one of that
// size. If no size came back, the buffer still holds the bare structure, so reading Name from it
// stays within bounds. The name is left unchanged on failure.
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

// The link object of an interface: its link without the reference string.
std::u16string LinkObjectName(const DeviceInterface& deviceInterface) {
    if (deviceInterface.reference.empty())
        return deviceInterface.link;
    return deviceInterface.link.substr(0, deviceInterface.link.size() - deviceInterface.reference.size() - 1);
}

// Whether another enabled interface shares the link object (the same
// device and class with another reference string). Called under g_lock.
bool LinkObjectShared(const DeviceInterface& deviceInterface) {
    // The interface itself is excluded by its link, not by its flag, so the answer is the same
    // before and after the caller changes the enabled state.
    const std::u16string object = LinkObjectName(deviceInterface);
    for (const DeviceInterface& other : g_interfaces)
        if (other.enabled && !UpperCaseEquals(other.link, deviceInterface.link) &&
            UpperCaseEquals(LinkObjectName(other), object))
            return true;
    return false;
}

// The result points into the text and owns nothing, so the string passed in must outlive it; a
// temporary would leave the pointer dangling. There is no terminator within the stated lengths.
UNICODE_STRING Counted(const std::u16string& text) {
    return UNICODE_STRING{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(text.size() * sizeof(WCHAR)), const_cast<PWSTR>(text.data())};
}

// Makes or removes the link object. The caller works out shared under g_lock and calls this after
// releasing it. With references "a" and "b" on one device and class, enabling "a" creates the
// object, enabling "b" leaves it alone, and only disabling the last of them deletes it.
NTSTATUS ChangeLink(const DeviceInterface& deviceInterface, bool create, bool shared) {
    if (shared)
        return STATUS_SUCCESS; // the link object serves the other interface too
    const std::u16string object = LinkObjectName(deviceInterface);
    UNICODE_STRING linkName = Counted(object);
    if (!create)
        return IoDeleteSymbolicLink(&linkName);
    std::u16string target;
    // The link's target is the device's object name, which is needed only for creation; removal
    // works without asking the device anything.
    NTSTATUS status = DeviceName(deviceInterface.pdo, target);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING targetName = Counted(target);
    return IoCreateSymbolicLink(&linkName, &targetName);
}

// ---- the interface's keys --------------------------------------------------------------------------
// "##?#<instance>#{class}": the link with "\??\" as "##?#" and without the reference.
std::u16string InterfaceKeyPath(const DeviceInterface& deviceInterface) {
    const std::u16string object = LinkObjectName(deviceInterface);
    return std::u16string(kDeviceClasses) + u"\\" + GuidText(deviceInterface.interfaceClass) + u"\\##?#" +
           object.substr(4);
}

std::u16string ReferenceKeyPath(const DeviceInterface& deviceInterface) {
    // An interface without a reference string still gets its own subkey, named just "#", so
    // SymbolicLink and Control have a place in every case.
    return InterfaceKeyPath(deviceInterface) + u"\\#" + deviceInterface.reference;
}

// Creates (or opens) every key of the path below Control that is missing;
// the last one volatile when asked and opened with the access given.
NTSTATUS CreateKeyPath(const std::u16string& path, bool lastVolatile, HANDLE* key,
                       ACCESS_MASK access = KEY_ALL_ACCESS) {
    static const std::u16string kControl = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
    // ZwCreateKey creates only the last component of a name, so the path is built one level at a
    // time. The search starts after the backslash that follows Control: for
    // "...\Control\DeviceClasses\{class}" the first round creates DeviceClasses and the second,
    // finding no further backslash, creates {class}.
    size_t end = kControl.size();
    HANDLE handle = nullptr;
    while (true) {
        end = path.find(u'\\', end + 1);
        const bool last = end == std::u16string::npos;
        const std::u16string name = path.substr(0, last ? path.size() : end);
        UNICODE_STRING text = Counted(name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        // Only the last key may be volatile, because the levels above it must persist. The option
        // matters only when the key is created; an existing key is opened as it is.
        const ULONG options = last && lastVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE;
        NTSTATUS status =
            ZwCreateKey(&handle, last ? access : KEY_ALL_ACCESS, &attributes, 0, nullptr, options, nullptr);
        if (!NT_SUCCESS(status))
            return status;
        if (last) {
            *key = handle;
            return STATUS_SUCCESS;
        }
        // The levels on the way are needed only to exist, so their handles are closed at once.
        ZwClose(handle);
    }
}

NTSTATUS SetValue(HANDLE key, const char16_t* name, ULONG type, const void* data, ULONG bytes) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), bytes);
}

NTSTATUS SetString(HANDLE key, const char16_t* name, const std::u16string& text) {
    // REG_SZ data includes the terminator: "abc" is stored as 4 characters, 8 bytes.
    return SetValue(key, name, REG_SZ, text.c_str(), static_cast<ULONG>((text.size() + 1) * sizeof(WCHAR)));
}

// Writes DeviceInstance to the key shared by all reference strings of the device and class, then
// SymbolicLink to the key of this reference. The first failure ends the work; keys created up to
// then stay.
NTSTATUS WriteInterfaceKeys(const DeviceInterface& deviceInterface, const std::u16string& instancePath) {
    HANDLE key = nullptr;
    NTSTATUS status = CreateKeyPath(InterfaceKeyPath(deviceInterface), false, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = SetString(key, u"DeviceInstance", instancePath);
    ZwClose(key);
    if (!NT_SUCCESS(status))
        return status;
    status = CreateKeyPath(ReferenceKeyPath(deviceInterface), false, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = SetString(key, u"SymbolicLink", UserLink(deviceInterface.link));
    ZwClose(key);
    return status;
}

// The volatile Control key's Linked value follows the interface's state.
NTSTATUS WriteLinked(const DeviceInterface& deviceInterface, bool enabled) {
    HANDLE key = nullptr;
    NTSTATUS status = CreateKeyPath(ReferenceKeyPath(deviceInterface) + u"\\Control", true, &key);
    if (!NT_SUCCESS(status))
        return status;
    const ULONG linked = enabled ? 1 : 0;
    status = SetValue(key, u"Linked", REG_DWORD, &linked, sizeof(linked));
    ZwClose(key);
    return status;
}

} // namespace

// Folds only the ASCII letters a to z; other characters must match exactly. Of different lengths,
// two strings are unequal without a look at their contents.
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

// Works in two passes: the entries are taken off the list under the lock, then links, keys and
// windows are dealt with from copies. Interfaces that were not enabled are just dropped, without a
// notification. Nothing happens for a device that has none.
void DisableDeviceInterfacesOf(PDEVICE_OBJECT pdo) {
    std::vector<std::pair<DeviceInterface, bool>> disabled; // and whether its link object stays
    {
        std::lock_guard guard(g_lock);
        for (auto it = g_interfaces.begin(); it != g_interfaces.end();) {
            if (it->pdo != pdo) {
                ++it;
                continue;
            }
            if (it->enabled) {
                // The flag is cleared before the sharing test, so interfaces already handled no
                // longer count. With "a" and "b" both enabled on one link object, "a" finds "b"
                // and keeps the object, then "b" finds nobody and it is deleted exactly once.
                it->enabled = false;
                disabled.emplace_back(*it, LinkObjectShared(*it));
            }
            it = g_interfaces.erase(it);
        }
    }
    for (const auto& [deviceInterface, shared] : disabled) {
        // Results are ignored here: a link or key that cannot be changed must not keep the windows
        // from hearing of the removal.
        ChangeLink(deviceInterface, false, shared);
        WriteLinked(deviceInterface, false);
        Notify(deviceInterface, false);
    }
}

} // namespace ntemu::pnp

using namespace ntemu::pnp;

// Registers the interface as disabled and returns its link; IoSetDeviceInterfaceState makes it
// usable. Registering the same link again is no error: it adds no second entry, keeps the current
// state and returns the link once more.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    if (!InterfaceClassGuid || !SymbolicLinkName)
        return STATUS_INVALID_PARAMETER;
    const std::optional<ntemu::DeviceNodeInfo> node = ntemu::DeviceNodeOf(PhysicalDeviceObject);
    if (!node)
        KeBugCheckEx(PNP_DETECTED_FATAL_ERROR, 2, reinterpret_cast<ULONG_PTR>(PhysicalDeviceObject), 0, 0);
    const std::u16string instancePath = InstancePath(*node);
    std::u16string instance = instancePath;
    for (auto& c : instance) // the instance path's separators become '#'
        if (c == u'\\')
            c = u'#';
    std::u16string link = u"\\??\\" + instance + u"#" + GuidText(*InterfaceClassGuid);
    const std::u16string reference = Text(ReferenceString);
    // A backslash in the reference would add further levels to the key path that ReferenceKeyPath
    // builds, so such a string is refused before anything is registered.
    if (reference.find(u'\\') != std::u16string::npos)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!reference.empty())
        link += u"\\" + reference;
    DeviceInterface registered{PhysicalDeviceObject, *InterfaceClassGuid, link, reference, false};
    bool known = false;
    {
        // Search and insertion share one hold of the lock, so two simultaneous registrations of
        // the same link cannot both add an entry.
        std::lock_guard guard(g_lock);
        for (const DeviceInterface& existing : g_interfaces)
            known = known || UpperCaseEquals(existing.link, link);
        if (!known)
            g_interfaces.push_back(registered);
    }
    if (!known) {
        NTSTATUS status = WriteInterfaceKeys(registered, instancePath);
        if (!NT_SUCCESS(status))
            return status;
    }
    const SIZE_T bytes = (link.size() + 1) * sizeof(WCHAR);
    // The buffer becomes the caller's. For a link of 50 characters it has 102 bytes: Length is
    // 100, MaximumLength 102, since Length leaves out the terminator.
    auto* buffer = static_cast<PWSTR>(RtlpAllocateStringBuffer(bytes));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::char_traits<char16_t>::copy(buffer, link.c_str(), link.size() + 1);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Changes the recorded state first and the outside world second: link object, Linked value, then
// notification. The link comes before the notification so that a window told of an arrival can
// open the device.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    const std::u16string link = Text(SymbolicLinkName);
    DeviceInterface changed;
    bool shared = false;
    {
        std::lock_guard guard(g_lock);
        auto found = std::find_if(g_interfaces.begin(), g_interfaces.end(),
                                  [&](const DeviceInterface& known) { return UpperCaseEquals(known.link, link); });
        if (found == g_interfaces.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // Setting the state it already has changes nothing and notifies nobody. For a repeated
        // enable the status is informational, so NT_SUCCESS still accepts it.
        if (found->enabled == (Enable != FALSE))
            return Enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_SUCCESS;
        shared = LinkObjectShared(*found);
        found->enabled = Enable != FALSE;
        changed = *found;
    }
    NTSTATUS status = ChangeLink(changed, Enable != FALSE, shared);
    // When the link cannot be made, the flag set above is taken back, and neither the key nor the
    // windows hear of the enable. A failed removal does not stop the disable, which goes on to the
    // steps below.
    if (!NT_SUCCESS(status) && Enable) {
        std::lock_guard guard(g_lock);
        for (DeviceInterface& known : g_interfaces)
            if (known.link == changed.link)
                known.enabled = false;
        return status;
    }
    WriteLinked(changed, Enable != FALSE);
    Notify(changed, Enable != FALSE);
    return STATUS_SUCCESS;
}

// Returns the matching links one after another, each terminated, with an extra terminator at the
// end. Links "ab" and "c" give 3 + 2 + 1 = 6 characters, 12 bytes. A null device matches the
// interfaces of all devices, and disabled ones are left out unless the flag asks for them.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PWSTR* SymbolicLinkList) {
    if (!InterfaceClassGuid || !SymbolicLinkList)
        return STATUS_INVALID_PARAMETER;
    *SymbolicLinkList = nullptr;
    std::u16string list;
    {
        std::lock_guard guard(g_lock);
        for (const DeviceInterface& known : g_interfaces) {
            if (!IsEqualGUID(known.interfaceClass, *InterfaceClassGuid))
                continue;
            if (PhysicalDeviceObject && known.pdo != PhysicalDeviceObject)
                continue;
            if (!known.enabled && !(Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE))
                continue;
            list += known.link;
            list += u'\0';
        }
    }
    // Added even when nothing matched: the caller then gets success and a list holding a single
    // terminator, not a null pointer.
    list += u'\0';
    const SIZE_T bytes = list.size() * sizeof(WCHAR);
    // Allocated after the lock is released; the caller owns the buffer and frees it to the pool.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, 'sfnI'));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::char_traits<char16_t>::copy(buffer, list.data(), list.size());
    *SymbolicLinkList = buffer;
    return STATUS_SUCCESS;
}

// Works for disabled interfaces too, since only registration is checked. The key is created if it
// is missing, and the caller closes the handle, which is a kernel handle.
NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                          PHANDLE DeviceInterfaceKey) {
    if (!DeviceInterfaceKey)
        return STATUS_INVALID_PARAMETER;
    *DeviceInterfaceKey = nullptr;
    const std::u16string link = Text(SymbolicLinkName);
    DeviceInterface found;
    {
        std::lock_guard guard(g_lock);
        auto it = std::find_if(g_interfaces.begin(), g_interfaces.end(),
                               [&](const DeviceInterface& known) { return UpperCaseEquals(known.link, link); });
        if (it == g_interfaces.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        found = *it;
    }
    return CreateKeyPath(ReferenceKeyPath(found) + u"\\Device Parameters", false, DeviceInterfaceKey, DesiredAccess);
}
