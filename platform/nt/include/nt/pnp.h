// Plug-and-play and power management as a driver sees them: hardware
// resources (CM_RESOURCE_LIST), device properties of a physical device
// object, its registry keys, device capabilities and relations, interfaces
// queried from a bus, and the power manager's request routines.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <nt/io.h>

// ---- buses ----------------------------------------------------------------------------------
typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    VMEBus,
    NuBus,
    PCMCIABus,
    CBus,
    MPIBus,
    MPSABus,
    ProcessorInternal,
    InternalPowerBus,
    PNPISABus,
    PNPBus,
    Vmcs,
    MaximumInterfaceType
} INTERFACE_TYPE,
    *PINTERFACE_TYPE;

// ---- hardware resources ------------------------------------------------------------------------
#define CmResourceTypeNull           0
#define CmResourceTypePort           1
#define CmResourceTypeInterrupt      2
#define CmResourceTypeMemory         3
#define CmResourceTypeDma            4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber      6
#define CmResourceTypeMemoryLarge    7

typedef enum _CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive,
    CmResourceShareDriverExclusive,
    CmResourceShareShared
} CM_SHARE_DISPOSITION;

// Flags of an interrupt descriptor.
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0x0000
#define CM_RESOURCE_INTERRUPT_LATCHED         0x0001

// Flags of a memory descriptor.
#define CM_RESOURCE_MEMORY_READ_WRITE    0x0000
#define CM_RESOURCE_MEMORY_READ_ONLY     0x0001
#define CM_RESOURCE_MEMORY_WRITE_ONLY    0x0002
#define CM_RESOURCE_MEMORY_PREFETCHABLE  0x0004
#define CM_RESOURCE_MEMORY_COMBINEDWRITE 0x0008
#define CM_RESOURCE_MEMORY_24            0x0010
#define CM_RESOURCE_MEMORY_CACHEABLE     0x0020

// Flags of a port descriptor.
#define CM_RESOURCE_PORT_MEMORY          0x0000
#define CM_RESOURCE_PORT_IO              0x0001
#define CM_RESOURCE_PORT_10_BIT_DECODE   0x0004
#define CM_RESOURCE_PORT_12_BIT_DECODE   0x0008
#define CM_RESOURCE_PORT_16_BIT_DECODE   0x0010
#define CM_RESOURCE_PORT_POSITIVE_DECODE 0x0020

// One resource. The records are packed to 4 bytes, so a descriptor is 20
// bytes on a 64-bit host and the 64-bit start addresses may be unaligned.
#pragma pack(push, 4)
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;             // CmResourceType...
    UCHAR ShareDisposition; // CM_SHARE_DISPOSITION
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level; // raw: the bus's interrupt line; translated: the device IRQL
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG Data[3];
        } DevicePrivate;
        struct {
            ULONG Start;
            ULONG Length;
            ULONG Reserved;
        } BusNumber;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1]; // Count of them
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

// The resources of one bus.
typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

// What IRP_MN_START_DEVICE hands a driver (Parameters.StartDevice), raw as
// the bus decodes the resources and translated as the processor reaches them.
typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1]; // Count of them
} CM_RESOURCE_LIST;
#pragma pack(pop)

static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 4 + 2 * sizeof(ULONG) + sizeof(KAFFINITY));

// ---- device properties and keys --------------------------------------------------------------
typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
    DevicePropertyInstallState = 18,
    DevicePropertyRemovalPolicy = 19
} DEVICE_REGISTRY_PROPERTY;

typedef enum _DEVICE_INSTALL_STATE {
    InstallStateInstalled,
    InstallStateNeedsReinstall,
    InstallStateFailedInstall,
    InstallStateFinishInstall
} DEVICE_INSTALL_STATE,
    *PDEVICE_INSTALL_STATE;

typedef enum _DEVICE_REMOVAL_POLICY {
    RemovalPolicyExpectNoRemoval = 1,
    RemovalPolicyExpectOrderlyRemoval = 2,
    RemovalPolicyExpectSurpriseRemoval = 3
} DEVICE_REMOVAL_POLICY,
    *PDEVICE_REMOVAL_POLICY;

// Reads a property of a physical device object (PASSIVE_LEVEL). Strings are
// NUL-terminated UTF-16, lists of strings end with a second NUL; numbers are
// ULONGs. *ResultLength receives the bytes the property takes; when
// BufferLength is smaller the answer is STATUS_BUFFER_TOO_SMALL and nothing
// is written. STATUS_INVALID_PARAMETER_2 for an unknown property,
// STATUS_OBJECT_NAME_NOT_FOUND for one the device has not got. A device that
// is not a bus's physical device object (a driver's own FDO, say) stops the
// machine with PNP_DETECTED_FATAL_ERROR (0xCA, P1 2, P2 the device), as it
// does for IoOpenDeviceRegistryKey, IoGetDmaAdapter and PoRequestPowerIrp.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

#define PLUGPLAY_REGKEY_DEVICE            1 // the device's "Device Parameters" below its enumeration key
#define PLUGPLAY_REGKEY_DRIVER            2 // the device's software key below the setup class
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// Opens (creating when needed) a registry key of the device; the handle is a
// kernel handle, closed with ZwClose.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey);

// Asks plug-and-play to query the device's relations again; the emulated
// machine records the request and enumerates its bus itself.
VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type);
// Asks plug-and-play to query the device's state (IRP_MN_QUERY_PNP_DEVICE_STATE).
VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject);

// ---- what a device stack answers ---------------------------------------------------------------
#define POWER_SYSTEM_MAXIMUM 7

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version; // 1
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved : 14;
    ULONG Address;  // PCI: device number << 16 | function
    ULONG UINumber; // the slot number printed on the board
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES;

typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1]; // Count of them, referenced
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

// Bits of the answer to IRP_MN_QUERY_PNP_DEVICE_STATE.
typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
#define PNP_DEVICE_DISABLED                      0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI            0x00000002
#define PNP_DEVICE_FAILED                        0x00000004
#define PNP_DEVICE_REMOVED                       0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE               0x00000020

typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);

// The head of every interface a bus hands out on IRP_MN_QUERY_INTERFACE.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE;

// ---- device interfaces ------------------------------------------------------------------------
// Registers an interface of the class for the physical device object; the
// symbolic link ("\\??\\<instance path, '#' for '\\'>#{class}[\\reference]")
// comes back in SymbolicLinkName, allocated (RtlFreeUnicodeString). A second
// registration of the same interface gives the same link. A reference
// string must not hold '\\' (STATUS_INVALID_DEVICE_REQUEST). The interface
// gets its keys under Control\DeviceClasses\{class} as Windows lays them out
// ("##?#<instance>#{class}" with DeviceInstance, its "#<reference>" with
// SymbolicLink, and a volatile Control key whose Linked is 1 while enabled).
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// Enabling makes the link to the device and tells the windows registered
// for the class (DBT_DEVICEARRIVAL); disabling removes it (DBT_DEVICEREMOVECOMPLETE).
// STATUS_OBJECT_NAME_NOT_FOUND for a link never registered, STATUS_OBJECT_NAME_EXISTS
// when it is enabled already. Interfaces still enabled when the device node
// goes are disabled for the driver.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
// The links of the class's interfaces (of the one device when
// PhysicalDeviceObject is given, else of every device), enabled ones only
// unless Flags holds DEVICE_INTERFACE_INCLUDE_NONACTIVE: a list of
// zero-terminated strings ended by an empty one, from paged pool (ExFreePool).
#define DEVICE_INTERFACE_INCLUDE_NONACTIVE 0x00000001
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PWSTR* SymbolicLinkList);
// The interface's "Device Parameters" key (below its key under
// Control\DeviceClasses), created when missing, for the driver's values.
// STATUS_OBJECT_NAME_NOT_FOUND for a link never registered.
NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                          PHANDLE DeviceInterfaceKey);

// ---- power ------------------------------------------------------------------------------------
typedef VOID (*PREQUEST_POWER_COMPLETE)(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                        POWER_STATE PowerState, PVOID Context, PIO_STATUS_BLOCK IoStatus);

// Passes a power request down the stack (IoCallDriver with the power
// manager's bookkeeping, which this kernel does not need).
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Lets the power manager send the device its next power request.
VOID PoStartNextPowerIrp(PIRP Irp);
// Tells the power manager the device's new state; returns the previous one.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
// Sends a new power request (IRP_MN_SET_POWER, IRP_MN_QUERY_POWER) for the
// stack of the physical device object DeviceObject, at the top of that
// stack; CompletionFunction runs when it has completed. *Irp, when given,
// receives the request while it is on its way.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);
