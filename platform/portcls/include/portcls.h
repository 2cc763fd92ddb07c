// The port class driver as an audio adapter driver sees it: registering the
// driver and its adapter devices, port class's dispatch of their requests,
// and the resource list handed to the adapter's start routine.
#pragma once

#include <ntddk.h>
#include <stdunk.h>
#include <unknown.h>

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
