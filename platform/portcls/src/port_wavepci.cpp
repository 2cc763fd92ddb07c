// The WavePci port: bound to its miniport by Init (the miniport's Init and
// filter description, its service group joined by the port), the master
// DMA channel it makes for the miniport, service notification, the port's
// event list, and the opens of its filter and pins.
#include "portcls_internal.h"
#include "wavepci_port.h"

#include <new>

namespace portcls {
namespace {

// A bus-master channel: the adapter object for the device's DMA and, when
// asked for, a common buffer. WavePci streams move their data through
// mappings, so the buffer is seldom used.
class CDmaChannel : public IDmaChannel, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    // Takes over the adapter object: the destructor puts it back, so the creator must not.
    // maximumLength is the length the adapter was described with, and it caps the buffer size.
    CDmaChannel(PUNKNOWN outer, PDMA_ADAPTER adapter, ULONG maximumLength)
        : CUnknown(outer), adapter_(adapter), maximumLength_(maximumLength) {}
    ~CDmaChannel() override {
        // The buffer goes first, because freeing it is an operation of the adapter that the next
        // line gives up.
        FreeBuffer();
        adapter_->DmaOperations->PutDmaAdapter(adapter_);
    }

    STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS) override {
        // One buffer at a time: a second call fails until FreeBuffer has run. With a maximum
        // length of 65536, a request for 65536 bytes passes this test and one for 65537 is
        // refused.
        if (buffer_ || bufferSize == 0 || bufferSize > maximumLength_)
            return STATUS_INVALID_PARAMETER;
        buffer_ = adapter_->DmaOperations->AllocateCommonBuffer(adapter_, bufferSize, &physical_, FALSE);
        if (!buffer_)
            return STATUS_INSUFFICIENT_RESOURCES;
        allocated_ = size_ = bufferSize;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) FreeBuffer() override {
        // The length passed is allocated_, not size_: the common buffer must be freed with the
        // length it was allocated with, and SetBufferSize may have made size_ smaller.
        if (buffer_)
            adapter_->DmaOperations->FreeCommonBuffer(adapter_, allocated_, physical_, buffer_, FALSE);
        buffer_ = nullptr;
        allocated_ = size_ = 0;
    }
    STDMETHODIMP_(ULONG) TransferCount() override { return maximumLength_; }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override { return maximumLength_; }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return allocated_; }
    STDMETHODIMP_(ULONG) BufferSize() override { return size_; }
    STDMETHODIMP_(void) SetBufferSize(ULONG bufferSize) override {
        // Moves only the reported size; the allocation stays as it is. After AllocateBuffer(4096),
        // a size of 1024 is taken and may later go back up to 4096, while 8192 leaves the size
        // unchanged.
        if (bufferSize <= allocated_)
            size_ = bufferSize;
    }
    STDMETHODIMP_(PVOID) SystemAddress() override { return buffer_; }
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override { return physical_; }
    STDMETHODIMP_(PDMA_ADAPTER) GetAdapterObject() override { return adapter_; }
    STDMETHODIMP_(void) CopyTo(PVOID destination, PVOID source, ULONG byteCount) override {
        RtlCopyMemory(destination, source, byteCount);
    }
    STDMETHODIMP_(void) CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override {
        RtlCopyMemory(destination, source, byteCount);
    }

private:
    PDMA_ADAPTER adapter_;
    ULONG maximumLength_;
    // Null while no common buffer is held; AllocateBuffer and FreeBuffer decide by this field.
    PVOID buffer_ = nullptr;
    PHYSICAL_ADDRESS physical_{};
    // The real length of the common buffer. size_ is the part reported as in use and does not
    // exceed it; both are zero without a buffer.
    ULONG allocated_ = 0;
    ULONG size_ = 0;
};

STDMETHODIMP_(NTSTATUS) CDmaChannel::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (!object)
        return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (!IsEqualGUIDAligned(interfaceId, IID_IUnknown) && !IsEqualGUIDAligned(interfaceId, IID_IDmaChannel))
        return STATUS_INVALID_PARAMETER;
    *object = static_cast<PDMACHANNEL>(this);
    AddRef();
    return STATUS_SUCCESS;
}

} // namespace

CPortWavePci::CPortWavePci(PUNKNOWN outer) : CUnknown(outer) {
    // The event list has a spin lock because it raises to DISPATCH_LEVEL and can also be taken
    // there, as from a DPC. The mutex is for opens, power changes and shutdown, which may have to
    // wait for each other.
    KeInitializeSpinLock(&eventLock_);
    InitializeListHead(&events_);
    KeInitializeMutex(&lock_, 0);
}

CPortWavePci::~CPortWavePci() {
    // Lets go of what a port still holds if nobody shut it down. After an earlier Shutdown the
    // call finds shutDown_ set and releases nothing a second time.
    Shutdown();
}

STDMETHODIMP_(NTSTATUS) CPortWavePci::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (!object)
        return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    // The port has several interface bases, each with its own IUnknown, so the cast names one of
    // them. Using the same one each time keeps the IUnknown pointer a stable identity for the
    // object.
    if (IsEqualGUIDAligned(interfaceId, IID_IUnknown))
        *object = static_cast<PUNKNOWN>(static_cast<IPortWavePci*>(this));
    else if (IsEqualGUIDAligned(interfaceId, IID_IPort))
        *object = static_cast<PPORT>(this);
    else if (IsEqualGUIDAligned(interfaceId, IID_IPortWavePci))
        *object = static_cast<PPORTWAVEPCI>(this);
    else if (IsEqualGUIDAligned(interfaceId, IID_IPortEvents))
        *object = static_cast<PPORTEVENTS>(this);
    else if (IsEqualGUIDAligned(interfaceId, IID_IServiceSink))
        *object = static_cast<PSERVICESINK>(this);
    else if (IsEqualGUIDAligned(interfaceId, IID_IPortClassSubdevice))
        *object = static_cast<PSUBDEVICE>(this);
    else
        return STATUS_INVALID_PARAMETER;
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CPortWavePci::Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                   PRESOURCELIST resourceList) {
    UNREFERENCED_PARAMETER(irp);
    if (!unknownMiniport)
        return STATUS_INVALID_PARAMETER;
    if (miniport_)
        return STATUS_INVALID_DEVICE_REQUEST; // a port binds one miniport, once
    AdapterContext* adapter = AdapterOf(deviceObject);
    if (!adapter)
        return STATUS_INVALID_PARAMETER;
    PMINIPORTWAVEPCI miniport = nullptr;
    // The reference gained here passes to miniport_ on success; the failure path below releases
    // it.
    NTSTATUS status = unknownMiniport->QueryInterface(IID_IMiniportWavePci, reinterpret_cast<PVOID*>(&miniport));
    if (!NT_SUCCESS(status))
        return STATUS_INVALID_PARAMETER;
    // Set before the miniport's Init, since the miniport gets this port there and may call
    // NewMasterDmaChannel or GetDeviceProperty at once; both refuse while physicalDevice_ is null.
    device_ = deviceObject;
    physicalDevice_ = adapter->PhysicalDeviceObject;
    PSERVICEGROUP group = nullptr;
    status = miniport->Init(unknownAdapter, resourceList, this, &group);
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    if (NT_SUCCESS(status)) {
        // The description is asked for only after the miniport's Init succeeded. A missing or
        // invalid one fails the binding just as a failed Init does.
        status = miniport->GetDescription(&descriptor);
        if (NT_SUCCESS(status) && (!descriptor || !ValidDescriptor(*descriptor)))
            status = STATUS_INVALID_PARAMETER;
    }
    // The group can be set here even though the binding failed, for instance when Init succeeded
    // and the description was refused, so it is released too. Clearing the devices puts the port
    // back in its unbound state.
    if (!NT_SUCCESS(status)) {
        if (group)
            group->Release();
        miniport->Release();
        device_ = physicalDevice_ = nullptr;
        return status;
    }
    // Stored only once the miniport is initialised and its description accepted. Create,
    // PowerChangeNotify and RequestService test miniport_, so they never reach a miniport that is
    // half set up.
    miniport_ = miniport;
    descriptor_ = descriptor;
    // Takes over the reference the miniport handed out, so there is no AddRef; Shutdown releases
    // it. A miniport may leave the group null, and the port then joins none.
    serviceGroup_ = group;
    // Joining comes last because the group may call RequestService from then on, and that needs
    // miniport_.
    if (serviceGroup_)
        serviceGroup_->AddMember(static_cast<PSERVICESINK>(this));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CPortWavePci::GetDeviceProperty(DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength, PVOID propertyBuffer,
                                PULONG resultLength) {
    if (!physicalDevice_)
        return STATUS_INVALID_DEVICE_REQUEST;
    return IoGetDeviceProperty(physicalDevice_, deviceProperty, bufferLength, propertyBuffer, resultLength);
}

STDMETHODIMP_(NTSTATUS)
CPortWavePci::NewMasterDmaChannel(PDMACHANNEL* outDmaChannel, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                  PRESOURCELIST resourceList, BOOLEAN scatterGather, BOOLEAN dma32BitAddresses,
                                  BOOLEAN dma64BitAddresses, BOOLEAN ignoreCount, DMA_WIDTH dmaWidth,
                                  DMA_SPEED dmaSpeed, ULONG maximumLength, ULONG dmaPort) {
    UNREFERENCED_PARAMETER(resourceList);
    if (!outDmaChannel || outerUnknown)
        return STATUS_INVALID_PARAMETER;
    *outDmaChannel = nullptr;
    // Null until Init has stored the devices. The adapter object is asked of the physical device,
    // which stands for the hardware on its bus.
    if (!physicalDevice_)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Zeroed first, so that the fields not set below hold zero. Master and PCIBus are fixed here;
    // the rest is passed on as the miniport gave it.
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = scatterGather;
    description.Dma32BitAddresses = dma32BitAddresses;
    description.Dma64BitAddresses = dma64BitAddresses;
    description.IgnoreCount = ignoreCount;
    description.InterfaceType = PCIBus;
    description.DmaWidth = dmaWidth;
    description.DmaSpeed = dmaSpeed;
    description.MaximumLength = maximumLength;
    description.DmaPort = dmaPort;
    ULONG mapRegisters = 0;
    PDMA_ADAPTER adapter = IoGetDmaAdapter(physicalDevice_, &description, &mapRegisters);
    if (!adapter)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* channel = new (poolType, kPoolTag) CDmaChannel(nullptr, adapter, maximumLength);
    // No channel exists to put the adapter back in its destructor, so it is done by hand.
    if (!channel) {
        adapter->DmaOperations->PutDmaAdapter(adapter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A new object starts without references; this one is the caller's, and releasing it deletes
    // the channel.
    channel->NonDelegatingAddRef();
    *outDmaChannel = channel;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CPortWavePci::Notify(PSERVICEGROUP serviceGroup) {
    if (serviceGroup)
        serviceGroup->RequestService();
}

STDMETHODIMP_(void) CPortWavePci::RequestService() {
    // Service requests arrive through the group the port joined in Init. Once Shutdown has cleared
    // miniport_, later requests do nothing.
    if (PMINIPORTWAVEPCI miniport = miniport_)
        miniport->Service();
}

// ---- events ----------------------------------------------------------------------------------------------
STDMETHODIMP_(void) CPortWavePci::AddEventToEventList(PKSEVENT_ENTRY entry) {
    // The entry is linked through its own ListEntry, so nothing is allocated and adding cannot
    // fail. It must stay in memory, and not be added again, until TakeEvent has unlinked it.
    if (!entry)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&eventLock_, &irql);
    InsertTailList(&events_, &entry->ListEntry);
    KeReleaseSpinLock(&eventLock_, irql);
}

STDMETHODIMP_(void)
CPortWavePci::GenerateEventList(GUID* set, ULONG eventId, BOOLEAN pinEvent, ULONG pinId, BOOLEAN nodeEvent,
                                ULONG nodeId) {
    KIRQL irql;
    KeAcquireSpinLock(&eventLock_, &irql);
    for (PLIST_ENTRY link = events_.Flink; link != &events_; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, KSEVENT_ENTRY, ListEntry);
        const PCEVENT_ITEM* item = entry->EventItem;
        // A null set matches entries of any set; otherwise the set must be equal as well as the
        // id.
        if (!item || item->Id != eventId || (set && (!item->Set || !IsEqualGUIDAligned(*item->Set, *set))))
            continue;
        // The pin counts only when pinEvent is set, and then ULONG(-1) stands for any pin. With
        // pinId 2, an entry for pin 0 or one that is no pin event is skipped; with pinEvent clear,
        // pin entries match too. Nodes are tested the same way below.
        if (pinEvent && (!entry->PinEvent || (pinId != ULONG(-1) && entry->PinId != pinId)))
            continue;
        if (nodeEvent && (!entry->NodeEvent || (nodeId != ULONG(-1) && entry->NodeId != nodeId)))
            continue;
        // Signalled under the spin lock, so TakeEvent cannot unlink the entry meanwhile. The last
        // argument must be FALSE: no wait may follow at this IRQL. The entry stays listed and can
        // be signalled again.
        if (entry->Object)
            KeSetEvent(static_cast<PKEVENT>(entry->Object), IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&eventLock_, irql);
}

PKSEVENT_ENTRY CPortWavePci::TakeEvent(PFILE_OBJECT file, const KSEVENTDATA* data) {
    KIRQL irql;
    KeAcquireSpinLock(&eventLock_, &irql);
    PKSEVENT_ENTRY taken = nullptr;
    for (PLIST_ENTRY link = events_.Flink; link != &events_; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, KSEVENT_ENTRY, ListEntry);
        // Only entries of the given file match, so one handle cannot take another's event. Without
        // data the first entry of the file is taken, so repeated calls until null empty the list
        // for that file.
        if (entry->FileObject == file && (!data || RtlEqualMemory(&entry->EventData, data, sizeof(*data)))) {
            RemoveEntryList(&entry->ListEntry);
            // Unlinked but not freed: the entry now belongs to the caller. Leaving the loop at
            // once matters, as its links are no longer part of the list.
            taken = entry;
            break;
        }
    }
    KeReleaseSpinLock(&eventLock_, irql);
    return taken;
}

// ---- the subdevice -------------------------------------------------------------------------------------
STDMETHODIMP_(const PCFILTER_DESCRIPTOR*) CPortWavePci::FilterDescriptor() {
    return descriptor_;
}

STDMETHODIMP_(NTSTATUS) CPortWavePci::Create(PIRP irp, PFILE_OBJECT file, const WCHAR* rest, ULONG restChars) {
    // Held for the whole open, so Shutdown cannot release the miniport while a filter or pin is
    // being set up on it.
    KeWaitForSingleObject(&lock_, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_DEVICE_NOT_READY;
    // Fails before Init has bound a miniport and after Shutdown. An empty rest opens the filter;
    // anything else is taken as a pin's name and connection.
    if (miniport_ && !shutDown_)
        status = restChars == 0 ? CreateFilterFile(this, irp, file) : CreatePinFile(this, irp, file, rest, restChars);
    KeReleaseMutex(&lock_, FALSE);
    return status;
}

STDMETHODIMP_(void) CPortWavePci::PowerChangeNotify(POWER_STATE newState) {
    KeWaitForSingleObject(&lock_, Executive, KernelMode, FALSE, nullptr);
    PPOWERNOTIFY notify = nullptr;
    // Power notification is optional: a miniport without the interface is passed over. It is
    // queried anew for each change, so no extra reference is kept. The mutex keeps the miniport in
    // place during the call.
    if (miniport_ && NT_SUCCESS(miniport_->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID*>(&notify)))) {
        notify->PowerChangeNotify(newState);
        notify->Release();
    }
    KeReleaseMutex(&lock_, FALSE);
}

// Requests in progress hold the port's mutex: the miniport goes only when
// none is, and later ones find it gone.
STDMETHODIMP_(void) CPortWavePci::Shutdown() {
    KeWaitForSingleObject(&lock_, Executive, KernelMode, FALSE, nullptr);
    const bool first = !shutDown_;
    shutDown_ = true;
    // The pointers are moved to locals and cleared under the mutex, then released outside it, so
    // the miniport's teardown does not run with the mutex held.
    PSERVICEGROUP group = serviceGroup_;
    PMINIPORTWAVEPCI miniport = miniport_;
    serviceGroup_ = nullptr;
    miniport_ = nullptr;
    KeReleaseMutex(&lock_, FALSE);
    if (!first)
        return;
    if (group) {
        // Membership holds a reference to the port in groups made by PcNewServiceGroup. Such a
        // port cannot reach its destructor by itself: Shutdown has to break the cycle.
        group->RemoveMember(static_cast<PSERVICESINK>(this));
        group->Release();
    }
    if (miniport)
        miniport->Release();
}

} // namespace portcls

using namespace portcls;

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    if (!OutPort)
        return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    if (!IsEqualGUIDAligned(ClassId, CLSID_PortWavePci))
        return STATUS_INVALID_PARAMETER;
    // Nonpaged memory is needed because the port contains a spin lock and a mutex and is used at
    // DISPATCH_LEVEL.
    auto* port = new (NonPagedPool, kPoolTag) CPortWavePci(nullptr);
    if (!port)
        return STATUS_INSUFFICIENT_RESOURCES;
    port->NonDelegatingAddRef();
    *OutPort = static_cast<PPORT>(port);
    return STATUS_SUCCESS;
}
