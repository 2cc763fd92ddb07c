// The WavePci port object and what its filter and pin files need of it.
#pragma once

#include "portcls_internal.h"

namespace portcls {

class CPortWavePci : public IPortWavePci, public IPortEvents, public IServiceSink, public ISubdevice,
                     public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CPortWavePci(PUNKNOWN outer);
    ~CPortWavePci() override;

    // IPort, IPortWavePci
    STDMETHODIMP_(NTSTATUS)
    Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
         PRESOURCELIST resourceList) override;
    STDMETHODIMP_(NTSTATUS)
    GetDeviceProperty(DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength, PVOID propertyBuffer,
                      PULONG resultLength) override;
    STDMETHODIMP_(NTSTATUS)
    NewMasterDmaChannel(PDMACHANNEL* outDmaChannel, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                        PRESOURCELIST resourceList, BOOLEAN scatterGather, BOOLEAN dma32BitAddresses,
                        BOOLEAN dma64BitAddresses, BOOLEAN ignoreCount, DMA_WIDTH dmaWidth, DMA_SPEED dmaSpeed,
                        ULONG maximumLength, ULONG dmaPort) override;
    STDMETHODIMP_(void) Notify(PSERVICEGROUP serviceGroup) override;

    // IServiceSink: the miniport's service group asked for service.
    STDMETHODIMP_(void) RequestService() override;

    // IPortEvents
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY entry) override;
    STDMETHODIMP_(void)
    GenerateEventList(GUID* set, ULONG eventId, BOOLEAN pinEvent, ULONG pinId, BOOLEAN nodeEvent,
                      ULONG nodeId) override;

    // ISubdevice
    STDMETHODIMP_(const PCFILTER_DESCRIPTOR*) FilterDescriptor() override;
    STDMETHODIMP_(NTSTATUS) Create(PIRP irp, PFILE_OBJECT file, const WCHAR* rest, ULONG restChars) override;
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE newState) override;
    STDMETHODIMP_(void) Shutdown() override;

    // Takes the file's event whose client record is data (the first of the
    // file's events when data is NULL) off the list; NULL when there is none.
    PKSEVENT_ENTRY TakeEvent(PFILE_OBJECT file, const KSEVENTDATA* data);

    PMINIPORTWAVEPCI Miniport() const { return miniport_; }
    const PCFILTER_DESCRIPTOR* Descriptor() const { return descriptor_; }
    PDEVICE_OBJECT Device() const { return device_; }
    // Serialises the port's property requests and pin state changes.
    PKMUTEX Lock() { return &lock_; }
    // Instances of each pin type (at most kMaxPins pin types are counted).
    static constexpr ULONG kMaxPins = 16;
    ULONG* PinInstances() { return pinInstances_; }

private:
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT physicalDevice_ = nullptr;
    PMINIPORTWAVEPCI miniport_ = nullptr;
    const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
    PSERVICEGROUP serviceGroup_ = nullptr;
    bool shutDown_ = false;
    KMUTEX lock_;
    KSPIN_LOCK eventLock_;
    LIST_ENTRY events_;
    ULONG pinInstances_[kMaxPins] = {};
};

// Whether the description can be served: item sizes at least the standard
// ones, tables present for their counts, connections between existing
// pins and nodes.
bool ValidDescriptor(const PCFILTER_DESCRIPTOR& descriptor);

// Opens of the port's filter and of a pin of it (Rest: "\{pin name}" and
// the connection record with its data format).
NTSTATUS CreateFilterFile(CPortWavePci* port, PIRP irp, PFILE_OBJECT file);
NTSTATUS CreatePinFile(CPortWavePci* port, PIRP irp, PFILE_OBJECT file, const WCHAR* rest, ULONG restChars);

} // namespace portcls
