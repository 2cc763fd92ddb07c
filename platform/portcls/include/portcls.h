// The port class driver as an audio adapter driver sees it: registering the
// driver and its adapter devices, port class's dispatch of their requests,
// the resource list handed to the adapter's start routine, and the WavePci
// port with its miniport, streams, service groups, events, DMA channels,
// subdevices and adapter power management.
#pragma once

#include <ntddk.h>
#include <stdunk.h>
#include <unknown.h>
#include <ks.h>
#include <ksmedia.h>

// The first bytes of an adapter device's extension are port class's; the
// adapter driver's own part follows them.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE 256

// ---- resource lists ---------------------------------------------------------------------------
typedef int CM_RESOURCE_TYPE;

DEFINE_GUID(IID_IResourceList, 0x6A4D2C1E, 0x3B7F, 0x4E2A, 0x9C, 0x51, 0x0D, 0x8E, 0x64, 0x2B, 0x7A, 0x13);

// The resources of one device (the partial descriptors of the first full
// descriptor of a CM_RESOURCE_LIST), translated as the processor reaches
// them and untranslated as the bus decodes them, entry by entry.
DECLARE_INTERFACE_(IResourceList, IUnknown) {
    STDMETHOD_(ULONG, NumberOfEntries)(THIS) PURE;
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(THIS_ CM_RESOURCE_TYPE Type) PURE;
    // The Index-th entry of the type (counting entries of that type only);
    // NULL when there is none.
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)
    (THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)
    (THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    // Appends an entry to a list made with room for it (PcNewResourceSublist);
    // STATUS_INSUFFICIENT_RESOURCES when the list is full.
    STDMETHOD_(NTSTATUS, AddEntry)
    (THIS_ PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) PURE;
    // Appends the parent's Index-th entry of the type; STATUS_INVALID_PARAMETER
    // when the parent has none.
    STDMETHOD_(NTSTATUS, AddEntryFromParent)
    (THIS_ IResourceList * Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)(THIS) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)(THIS) PURE;

    // Shorthands by resource type.
    ULONG NumberOfPorts() {
        return NumberOfEntriesOfType(CmResourceTypePort);
    }
    ULONG NumberOfInterrupts() {
        return NumberOfEntriesOfType(CmResourceTypeInterrupt);
    }
    ULONG NumberOfMemories() {
        return NumberOfEntriesOfType(CmResourceTypeMemory);
    }
    ULONG NumberOfDmas() {
        return NumberOfEntriesOfType(CmResourceTypeDma);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedPort(ULONG n) {
        return FindTranslatedEntry(CmResourceTypePort, n);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedInterrupt(ULONG n) {
        return FindTranslatedEntry(CmResourceTypeInterrupt, n);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedMemory(ULONG n) {
        return FindTranslatedEntry(CmResourceTypeMemory, n);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedDma(ULONG n) {
        return FindTranslatedEntry(CmResourceTypeDma, n);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedPort(ULONG n) {
        return FindUntranslatedEntry(CmResourceTypePort, n);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedInterrupt(ULONG n) {
        return FindUntranslatedEntry(CmResourceTypeInterrupt, n);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedMemory(ULONG n) {
        return FindUntranslatedEntry(CmResourceTypeMemory, n);
    }
    NTSTATUS AddPortFromParent(IResourceList * Parent, ULONG n) {
        return AddEntryFromParent(Parent, CmResourceTypePort, n);
    }
    NTSTATUS AddInterruptFromParent(IResourceList * Parent, ULONG n) {
        return AddEntryFromParent(Parent, CmResourceTypeInterrupt, n);
    }
    NTSTATUS AddMemoryFromParent(IResourceList * Parent, ULONG n) {
        return AddEntryFromParent(Parent, CmResourceTypeMemory, n);
    }
};
typedef IResourceList* PRESOURCELIST;

// A resource list over copies of the two lists (the untranslated one may be
// NULL); only their first full descriptor is taken. A resource list is not
// aggregated: OuterUnknown must be NULL.
NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources);
// An empty list with room for MaximumEntries entries taken from the parent
// (AddEntryFromParent), on the parent's bus.
NTSTATUS PcNewResourceSublist(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                              PRESOURCELIST ParentList, ULONG MaximumEntries);

// ---- adapter driver and devices -------------------------------------------------------------------
// The adapter's start routine: called for IRP_MN_START_DEVICE once the
// devices below have started, with the device's resources; its status is
// the start request's.
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// Installs port class's dispatch routine for every major function and its
// unload routine in the driver object, and AddDevice as the driver's
// AddDevice routine. A driver may put routines of its own in front of port
// class's afterwards and hand port class the requests it does not take
// (PcDispatchIrp).
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// Creates the adapter's functional device with an extension of
// DeviceExtensionSize bytes (at least PORT_CLASS_DEVICE_EXTENSION_SIZE; the
// driver's part after port class's is zeroed), attaches it to the stack of
// PhysicalDeviceObject and keeps StartDevice for the start request.
// MaxObjects is the number of subdevices the adapter will register.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
// Port class's handling of a request: plug-and-play and power for an
// adapter device (passed down its stack, the start calling the adapter's
// start routine, the removal deleting the device), and the requests of its
// subdevices. A request for a device that is not an adapter device fails
// with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Completes the request with the status (STATUS_PENDING marks it pending
// and leaves it to be completed later) and returns the status.
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
// Passes the request to the device below the adapter device and waits for
// it; the request is the caller's again afterwards (to complete). Returns
// its status.
NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- automation tables: properties, methods and events of filters, pins and nodes -------------------
struct _PCPROPERTY_REQUEST;
struct _PCMETHOD_REQUEST;
struct _PCEVENT_REQUEST;
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(struct _PCPROPERTY_REQUEST* PropertyRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(struct _PCMETHOD_REQUEST* MethodRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(struct _PCEVENT_REQUEST* EventRequest);

// Flags say which verbs the handler takes.
#define PCPROPERTY_ITEM_FLAG_GET            KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET            KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT   KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES  KSPROPERTY_TYPE_DEFAULTVALUES
#define PCPROPERTY_ITEM_FLAG_SERIALIZERAW   KSPROPERTY_TYPE_SERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW KSPROPERTY_TYPE_UNSERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_SERIALIZESIZE  KSPROPERTY_TYPE_SERIALIZESIZE

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags; // PCPROPERTY_ITEM_FLAG_*
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

#define PCEVENT_ITEM_FLAG_ENABLE       KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT      KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags; // PCEVENT_ITEM_FLAG_*
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

// The item sizes let a driver's items carry data of its own after the
// standard fields.
typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

#define PC_ARRAY_COUNT(a) (sizeof(a) / sizeof((a)[0]))
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                                         \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]), PC_ARRAY_COUNT(PropertyTable),         \
                                                PropertyTable, sizeof(PCMETHOD_ITEM), 0, nullptr,                \
                                                sizeof(PCEVENT_ITEM), 0, nullptr, 0}
#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTable, PropertyTable, EventTable)                     \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]), PC_ARRAY_COUNT(PropertyTable),         \
                                                PropertyTable, sizeof(PCMETHOD_ITEM), 0, nullptr,                \
                                                sizeof(EventTable[0]), PC_ARRAY_COUNT(EventTable), EventTable, 0}

// A property request as the port hands it to an item's handler. Node is
// ULONG(-1) for a request of the filter or a pin. The instance is what
// follows the KSPROPERTY (or KSNODEPROPERTY for a node) in the client's
// identifier record; the value is the client's value buffer. Both are
// kernel copies of the client's buffers, valid during the call; the handler
// sets ValueSize to the bytes it returned (or needs, with
// STATUS_BUFFER_OVERFLOW).
typedef struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget; // the miniport
    PUNKNOWN MinorTarget; // the pin's stream for a pin property, else NULL
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb; // KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
} PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;

typedef struct _PCMETHOD_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCMETHOD_ITEM* MethodItem;
    ULONG Verb;
} PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;

// An event the port keeps for a client between its enable and disable
// requests (or the close of the client's file): which event of which node
// or pin, and the client's event to set.
typedef struct _KSEVENT_ENTRY {
    LIST_ENTRY ListEntry;       // the port's event list
    PVOID Object;               // the KEVENT to set, referenced
    KSEVENTDATA EventData;      // the client's record (the key of its disable request)
    ULONG NotificationType;     // KSEVENTF_EVENT_HANDLE
    const PCEVENT_ITEM* EventItem;
    PFILE_OBJECT FileObject;    // the file the client enabled it on
    BOOLEAN PinEvent;
    BOOLEAN NodeEvent;
    ULONG PinId;
    ULONG NodeId;
    ULONG Flags;
} KSEVENT_ENTRY, *PKSEVENT_ENTRY;

#define PCEVENT_VERB_NONE    0
#define PCEVENT_VERB_ADD     1
#define PCEVENT_VERB_REMOVE  2
#define PCEVENT_VERB_SUPPORT 4

typedef struct _PCEVENT_REQUEST {
    PUNKNOWN MajorTarget; // the miniport
    PUNKNOWN MinorTarget; // the pin's stream for a pin event, else NULL
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry; // for PCEVENT_VERB_ADD and _REMOVE
    ULONG Verb;                // PCEVENT_VERB_*
    PIRP Irp;
} PCEVENT_REQUEST, *PPCEVENT_REQUEST;

// ---- filter descriptions ---------------------------------------------------------------------------
// A pin type: instance limits (global, per filter, the minimum a filter
// needs), its automation table and kernel streaming's description of it.
typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;
// The sizes these tables have where pointers are 32 bits.
static_assert(sizeof(void*) != 4 || sizeof(PCPIN_DESCRIPTOR) == 64);

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type; // KSNODETYPE_*
    const GUID* Name; // NULL for none
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;
static_assert(sizeof(void*) != 4 || sizeof(PCNODE_DESCRIPTOR) == 16);

// A connection between nodes; PCFILTER_NODE stands for the filter, whose
// "pins" are then its pin ids.
#define PCFILTER_NODE KSFILTER_NODE
typedef KSTOPOLOGY_CONNECTION PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

typedef struct {
    ULONG Version; // 0
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize; // sizeof(PCPIN_DESCRIPTOR) or more
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize; // sizeof(PCNODE_DESCRIPTOR) or more
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// ---- interface ids ---------------------------------------------------------------------------------
DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IPortWavePci, 0xB4C90A50, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IPortWavePciStream, 0xB4C90A51, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportWavePci, 0xB4C90A52, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportWavePciStream, 0xB4C90A53, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);
DEFINE_GUID(CLSID_PortWavePci, 0xB4C90A54, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IDmaChannel, 0x22C6AC61, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IServiceSink, 0x22C6AC64, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1,
            0xB0);

// ---- service sinks and groups ------------------------------------------------------------------------
// A sink is told that its source needs service (a DMA block moved).
DECLARE_INTERFACE_(IServiceSink, IUnknown) {
    STDMETHOD_(void, RequestService)(THIS) PURE;
};
typedef IServiceSink* PSERVICESINK;

// A group of sinks, serviced together: its RequestService calls every
// member's. It may be called at DISPATCH_LEVEL; members are added and
// removed at PASSIVE_LEVEL.
DECLARE_INTERFACE_(IServiceGroup, IServiceSink) {
    STDMETHOD_(NTSTATUS, AddMember)(THIS_ PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(THIS_ PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)(THIS) PURE;
    // Delay in 100-nanosecond units.
    STDMETHOD_(void, RequestDelayedService)(THIS_ ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)(THIS) PURE;
};
typedef IServiceGroup* PSERVICEGROUP;

// A new service group with one reference, its members called in the order
// they were added.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);

// ---- DMA channels -----------------------------------------------------------------------------------
// A DMA channel of the device: for a master channel of a WavePci port it
// describes the device's DMA (scatter-gather, address width) and holds the
// adapter object; the stream's data come as mappings (IPortWavePciStream)
// rather than through a buffer of the channel.
DECLARE_INTERFACE_(IDmaChannel, IUnknown) {
    STDMETHOD_(NTSTATUS, AllocateBuffer)(THIS_ ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)(THIS) PURE;
    STDMETHOD_(ULONG, TransferCount)(THIS) PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, BufferSize)(THIS) PURE;
    STDMETHOD_(void, SetBufferSize)(THIS_ ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)(THIS) PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)(THIS) PURE;
    STDMETHOD_(PDMA_ADAPTER, GetAdapterObject)(THIS) PURE;
    STDMETHOD_(void, CopyTo)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};
typedef IDmaChannel* PDMACHANNEL;

// ---- ports and miniports ---------------------------------------------------------------------------
struct IMiniportWavePciStream;
typedef IMiniportWavePciStream* PMINIPORTWAVEPCISTREAM;
struct IPortWavePciStream;
typedef IPortWavePciStream* PPORTWAVEPCISTREAM;

// A port: port class's half of a subdevice. Init binds it to its miniport
// (which it keeps with a reference) and asks the miniport for its filter
// description; PcRegisterSubdevice then offers the filter to clients.
DECLARE_INTERFACE_(IPort, IUnknown) {
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
     PRESOURCELIST ResourceList) PURE;
    // IoGetDeviceProperty of the adapter's physical device object.
    STDMETHOD_(NTSTATUS, GetDeviceProperty)
    (THIS_ DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
     PULONG ResultLength) PURE;
};
typedef IPort* PPORT;

// What every miniport gives its port.
DECLARE_INTERFACE_(IMiniport, IUnknown) {
    // The filter description; it stays valid as long as the miniport.
    STDMETHOD_(NTSTATUS, GetDescription)(THIS_ PPCFILTER_DESCRIPTOR * OutFilterDescriptor) PURE;
    // The format of DataRange (the client's) within MatchingDataRange (one
    // of the pin's own): written to ResultantFormat, its size to
    // *ResultantFormatLength. STATUS_NO_MATCH when there is none;
    // STATUS_NOT_IMPLEMENTED leaves the intersection to the port.
    STDMETHOD_(NTSTATUS, DataRangeIntersection)
    (THIS_ ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
     PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

// The WavePci port as its miniport sees it.
DECLARE_INTERFACE_(IPortWavePci, IPort) {
    // A bus-master DMA channel of the adapter's device with the given
    // properties (IoGetDmaAdapter); OuterUnknown must be NULL.
    STDMETHOD_(NTSTATUS, NewMasterDmaChannel)
    (THIS_ PDMACHANNEL * OutDmaChannel, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, PRESOURCELIST ResourceList,
     BOOLEAN ScatterGather, BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses, BOOLEAN IgnoreCount,
     DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed, ULONG MaximumLength, ULONG DmaPort) PURE;
    // The miniport's service group needs service: its RequestService is
    // called (at once; callable at DISPATCH_LEVEL).
    STDMETHOD_(void, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
};
typedef IPortWavePci* PPORTWAVEPCI;

// The port's side of one stream: the client's packets handed to the
// miniport as mappings, pieces of a packet that are physically contiguous
// (at most a page) and, within one packet, virtually contiguous.
DECLARE_INTERFACE_(IPortWavePciStream, IUnknown) {
    // The next mapping, recorded under Tag until ReleaseMapping (or a
    // revoke). *Flags is 0 while more mappings of the same packet follow
    // and 1 for a packet's last. STATUS_UNSUCCESSFUL when no packet is
    // waiting; STATUS_INVALID_PARAMETER for a tag that is in use.
    STDMETHOD_(NTSTATUS, GetMapping)
    (THIS_ PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress, PVOID * VirtualAddress, PULONG ByteCount,
     PULONG Flags) PURE;
    // The device is done with the mapping; a packet whose mappings are all
    // released is completed to its client. STATUS_INVALID_PARAMETER for an
    // unknown tag.
    STDMETHOD_(NTSTATUS, ReleaseMapping)(THIS_ PVOID Tag) PURE;
    // The current packet ends early: mappings not handed out yet are dropped.
    STDMETHOD_(NTSTATUS, TerminatePacket)(THIS) PURE;
};

// The WavePci miniport as its port sees it.
DECLARE_INTERFACE_(IMiniportWavePci, IMiniport) {
    // Called by IPort::Init; the miniport keeps the port (with a reference)
    // and may give a service group (referenced) that the port adds its own
    // sink to.
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
     PSERVICEGROUP * ServiceGroup) PURE;
    // A stream for a pin instance the client connected with DataFormat;
    // gives the stream, the DMA channel for it and a service group (each
    // referenced; the group may be NULL) whose service makes the port move
    // the stream's packets on.
    STDMETHOD_(NTSTATUS, NewStream)
    (THIS_ PMINIPORTWAVEPCISTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
     PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
     PDMACHANNEL * DmaChannel, PSERVICEGROUP * ServiceGroup) PURE;
    STDMETHOD_(void, Service)(THIS) PURE;
};
typedef IMiniportWavePci* PMINIPORTWAVEPCI;

// The miniport's side of one stream.
DECLARE_INTERFACE_(IMiniportWavePciStream, IUnknown) {
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
    // The port moves a stream through STOP, ACQUIRE, PAUSE and RUN one step
    // at a time, in either direction.
    STDMETHOD_(NTSTATUS, SetState)(THIS_ KSSTATE State) PURE;
    // Bytes of the stream the device has played (recorded).
    STDMETHOD_(NTSTATUS, GetPosition)(THIS_ PULONGLONG Position) PURE;
    // A byte position into 100-nanosecond units.
    STDMETHOD_(NTSTATUS, NormalizePhysicalPosition)(THIS_ PLONGLONG PhysicalPosition) PURE;
    STDMETHOD_(NTSTATUS, GetAllocatorFraming)(THIS_ PKSALLOCATOR_FRAMING AllocatorFraming) PURE;
    // The port takes back the mappings tagged FirstTag to LastTag (in the
    // order handed out) that the miniport has not released: the miniport
    // forgets them and says how many it held.
    STDMETHOD_(NTSTATUS, RevokeMappings)(THIS_ PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) PURE;
    // A packet arrived after GetMapping had failed.
    STDMETHOD_(void, MappingAvailable)(THIS) PURE;
    STDMETHOD_(void, Service)(THIS) PURE;
};

// Makes a port of the class (CLSID_PortWavePci) with one reference;
// STATUS_INVALID_PARAMETER for a class port class does not make.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);

// ---- events of ports -------------------------------------------------------------------------------
DECLARE_INTERFACE_(IPortEvents, IUnknown) {
    // Puts an event a client enabled (handed to the miniport's event handler
    // with PCEVENT_VERB_ADD) on the port's list.
    STDMETHOD_(void, AddEventToEventList)(THIS_ PKSEVENT_ENTRY EventEntry) PURE;
    // Signals every event on the list of the set and id (any set when Set
    // is NULL) that belongs to the pin (PinEvent) or node (NodeEvent) given;
    // callable at DISPATCH_LEVEL.
    STDMETHOD_(void, GenerateEventList)
    (THIS_ GUID * Set, ULONG EventId, BOOLEAN PinEvent, ULONG PinId, BOOLEAN NodeEvent, ULONG NodeId) PURE;
};
typedef IPortEvents* PPORTEVENTS;

// ---- subdevices --------------------------------------------------------------------------------------
// Offers the port's filter as a subdevice of the adapter device under Name:
// a device interface of the adapter's physical device object for every
// category of the filter's pins (audio always; render for a pin that takes
// data in from a client; capture for one that gives data out), each with the
// reference string Name, enabled. The port is kept with a reference until
// the adapter device goes.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);

// ---- power -------------------------------------------------------------------------------------------
// A miniport (or its stream) told of a device power change.
DECLARE_INTERFACE_(IPowerNotify, IUnknown) {
    STDMETHOD_(void, PowerChangeNotify)(THIS_ POWER_STATE PowerState) PURE;
};
typedef IPowerNotify* PPOWERNOTIFY;

// The adapter's power management, called for every device power request
// of the adapter device: asked before a change and told when it is made.
DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
    STDMETHOD_(void, PowerChangeState)(THIS_ POWER_STATE NewState) PURE;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(THIS_ POWER_STATE NewStateQuery) PURE;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(THIS_ PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

// Registers the adapter's power management object (its
// IAdapterPowerManagement, queried from Unknown and kept with a reference)
// for the adapter device pvContext1.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
