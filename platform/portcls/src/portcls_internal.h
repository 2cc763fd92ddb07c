// What port class's sources share: its part of an adapter device's
// extension, the table of adapter devices, and the pool tag of its objects.
#pragma once

#include <portcls.h>

namespace portcls {

struct AdapterRecords;

// 'PcCr'
constexpr ULONG kPoolTag = HCX_TAG('P', 'c', 'C', 'r');

// Port class's record of an adapter device, at the start of its extension.
struct AdapterContext {
    PDEVICE_OBJECT FunctionalDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT NextDeviceInStack; // where requests go down
    PCPFNSTARTDEVICE StartDevice;
    ULONG MaxObjects;
    ULONG ExtensionSize;
    BOOLEAN Started;
    DEVICE_POWER_STATE DevicePowerState;
    SYSTEM_POWER_STATE SystemPowerState;
    AdapterRecords* Records; // subdevices and power management
};
static_assert(sizeof(AdapterContext) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// Adapter devices made by PcAddAdapterDevice, until their removal. Lookup
// is by device, so that a request for any other device of the driver is
// refused rather than read as an adapter's.
void RegisterAdapter(PDEVICE_OBJECT device);
void UnregisterAdapter(PDEVICE_OBJECT device);
AdapterContext* AdapterOf(PDEVICE_OBJECT device);

// Per major function.
NTSTATUS DispatchPnp(AdapterContext& adapter, PIRP irp);
NTSTATUS DispatchPower(AdapterContext& adapter, PIRP irp);

// ---- subdevices --------------------------------------------------------------------------------------
// Port class's own interface of a port that can be a subdevice: the filter
// it offers and the opens of the filter and its pins.
DEFINE_GUID(IID_IPortClassSubdevice, 0x5C1A2E47, 0x8B3D, 0x4F60, 0xA1, 0x92, 0x3E, 0x7D, 0x0B, 0x64, 0xC5, 0x18);

DECLARE_INTERFACE_(ISubdevice, IUnknown) {
    // The miniport's filter description (valid while the port lives).
    STDMETHOD_(const PCFILTER_DESCRIPTOR*, FilterDescriptor)(THIS) PURE;
    // An open of the filter (Rest empty) or of a pin (Rest holds the pin
    // name and its connection) on the file; sets the file's FsContext.
    STDMETHOD_(NTSTATUS, Create)(THIS_ PIRP Irp, PFILE_OBJECT File, const WCHAR* Rest, ULONG RestChars) PURE;
    // The adapter's device power state changed.
    STDMETHOD_(void, PowerChangeNotify)(THIS_ POWER_STATE NewState) PURE;
    // The adapter device goes: streams are stopped and the miniport let go.
    STDMETHOD_(void, Shutdown)(THIS) PURE;
};
typedef ISubdevice* PSUBDEVICE;

// A file port class opened for a filter or a pin (the file's FsContext).
class FileContext {
public:
    virtual ~FileContext() = default;
    virtual NTSTATUS DeviceControl(PIRP irp) = 0;
    // The handle was closed: pending requests are completed, a pin stopped.
    virtual void Cleanup() = 0;
};

struct SubdeviceEntry {
    WCHAR Name[64];
    PSUBDEVICE Subdevice; // referenced
    PUNKNOWN Port;        // referenced
    UNICODE_STRING Links[3];
    ULONG LinkCount;
};

// Port class's records of an adapter device beyond its extension: the
// subdevices and the adapter's power management object.
struct AdapterRecords {
    KMUTEX Lock;
    ULONG SubdeviceCount;
    SubdeviceEntry* Subdevices; // MaxObjects of them
    PADAPTERPOWERMANAGEMENT PowerManagement; // referenced, or NULL
};

// The subdevice of the adapter registered under the name (compared ignoring
// case), referenced; NULL when there is none.
PSUBDEVICE FindSubdevice(AdapterContext& adapter, const WCHAR* name, ULONG chars);
// Every subdevice told of the power change.
void NotifySubdevicesOfPower(AdapterContext& adapter, POWER_STATE state);
// The records of a new adapter device; STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CreateAdapterRecords(AdapterContext& adapter);
// Lets the adapter's subdevices go (their interfaces disabled).
void ReleaseSubdevices(AdapterContext& adapter);
// Releases the subdevices, the power object and the records.
void ReleaseAdapterRecords(AdapterContext& adapter);
// The adapter's power management object, referenced; NULL when none was registered.
PADAPTERPOWERMANAGEMENT AdapterPowerManagement(AdapterContext& adapter);

// Hands the request to the next device of the adapter's stack as it stands.
NTSTATUS PassDown(AdapterContext& adapter, PIRP irp);

} // namespace portcls
