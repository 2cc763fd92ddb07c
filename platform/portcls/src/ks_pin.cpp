// Pins of the port's filter: the open that connects a pin (its connection
// record and data format checked against the description), the miniport's
// stream behind it, the state steps STOP, ACQUIRE, PAUSE and RUN, the
// stream requests turned into mappings for the miniport, and the pin's
// connection and position properties.
#include "ks_filter.h"

#include <algorithm>
#include <deque>
#include <new>
#include <vector>

namespace portcls {
namespace {

constexpr ULONG kPageSize = 0x1000;

// The pin's name in an open: "\{146F1A80-4791-11D0-A5D6-28DB04C10000}".
constexpr const WCHAR kPinName[] = u"\\" KSSTRING_Pin;
constexpr ULONG kPinNameChars = sizeof(kPinName) / sizeof(WCHAR) - 1;

bool IsPinName(const WCHAR* rest, ULONG chars) {
    if (chars < kPinNameChars)
        return false;
    for (ULONG i = 0; i < kPinNameChars; ++i) {
        auto upper = [](WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 32) : c; };
        if (upper(rest[i]) != kPinName[i])
            return false;
    }
    return true;
}


// One stream request: its frames, the caller's buffer locked and mapped.
struct StreamRequest {
    PIRP Irp = nullptr;
    PMDL Mdl = nullptr;
    UCHAR* Buffer = nullptr; // system address of the caller's buffer
    ULONG HeaderCount = 0;
    ULONG FramesLeft = 0; // frames not yet done
    ULONG BytesDone = 0;
};

// A frame of a request as a packet of mappings.
struct Packet {
    StreamRequest* Request;
    ULONG Header;    // its header's index in the request
    UCHAR* Data;     // its data (system address)
    ULONG Length;    // bytes to move
    ULONG Mapped;    // bytes handed out as mappings
    ULONG Released;  // bytes whose mappings came back
    ULONG Outstanding; // mappings handed out and not yet released
};

struct Mapping {
    PVOID Tag;
    Packet* Owner;
    ULONG Bytes;
};

class CPortPinStream;

class CPinFile : public FileContext {
public:
    CPinFile(CPortWavePci* port, ULONG pinId, bool capture) : port_(port), pinId_(pinId), capture_(capture) {
        port_->AddRef();
    }
    ~CPinFile() override;
    NTSTATUS Connect(PKSDATAFORMAT format);
    NTSTATUS DeviceControl(PIRP irp) override;
    // The last handle is closed: the pending requests end (their mappings
    // taken back), and a client's request arriving after is refused; the pin
    // goes when the file does.
    void Cleanup() override;

    CPortWavePci& Port() { return *port_; }
    PMINIPORTWAVEPCISTREAM Stream() const { return stream_; }
    bool Capture() const { return capture_; }
    KSSTATE State() const { return state_; }
    NTSTATUS SetState(KSSTATE target);
    const std::vector<LONGLONG>& Format() const { return format_; }
    NTSTATUS SetFormat(const UCHAR* format, ULONG bytes);
    ULONGLONG WrittenBytes() const;

private:
    NTSTATUS Stream(PIRP irp, bool write);
    // Stops the pin and lets its stream go.
    void Teardown();
    static NTSTATUS PinProperty(CPortWavePci& port, PMINIPORTWAVEPCISTREAM stream, const KSPROPERTY& property,
                                ULONG verb, KsRequest& request, ULONG* information);

    CPortWavePci* port_;
    ULONG pinId_;
    bool capture_;
    bool counted_ = false;
    CPortPinStream* portStream_ = nullptr;
    PMINIPORTWAVEPCISTREAM stream_ = nullptr;
    PDMACHANNEL dma_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    KSSTATE state_ = KSSTATE_STOP;
    std::vector<LONGLONG> format_; // the connection's format, 8-byte aligned
    bool tornDown_ = false;
};

// The port's side of one stream (IPortWavePciStream): the packets of the
// pending requests in order, handed out as mappings under the miniport's
// tags, and the requests completed as their frames come back. The
// miniport calls it from the card's DPC, so all of it is under a spin lock
// and requests are completed outside it.
class CPortPinStream : public IPortWavePciStream, public IServiceSink, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CPortPinStream(PUNKNOWN outer, bool capture) : CUnknown(outer), capture_(capture) {
        KeInitializeSpinLock(&lock_);
    }
    ~CPortPinStream() override = default;

    void SetMiniportStream(PMINIPORTWAVEPCISTREAM stream) { stream_ = stream; }

    STDMETHODIMP_(NTSTATUS)
    GetMapping(PVOID tag, PPHYSICAL_ADDRESS physicalAddress, PVOID* virtualAddress, PULONG byteCount,
               PULONG flags) override {
        if (!physicalAddress || !virtualAddress || !byteCount || !flags)
            return STATUS_INVALID_PARAMETER;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        for (const Mapping& m : mappings_)
            if (m.Tag == tag) {
                KeReleaseSpinLock(&lock_, irql);
                return STATUS_INVALID_PARAMETER;
            }
        // The first packet with bytes not yet mapped.
        Packet* packet = nullptr;
        for (Packet& p : packets_)
            if (p.Mapped < p.Length) {
                packet = &p;
                break;
            }
        if (packet) {
            UCHAR* at = packet->Data + packet->Mapped;
            // Up to the end of the page the piece starts in.
            const ULONG toPageEnd = kPageSize - static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(at) & (kPageSize - 1));
            const ULONG bytes = std::min(packet->Length - packet->Mapped, toPageEnd);
            try {
                mappings_.push_back(Mapping{tag, packet, bytes});
                packet->Mapped += bytes;
                ++packet->Outstanding;
                *virtualAddress = at;
                *physicalAddress = MmGetPhysicalAddress(at);
                *byteCount = bytes;
                *flags = packet->Mapped == packet->Length ? 1 : 0;
                status = STATUS_SUCCESS;
            } catch (const std::bad_alloc&) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        starved_ = status == STATUS_UNSUCCESSFUL;
        KeReleaseSpinLock(&lock_, irql);
        return status;
    }

    STDMETHODIMP_(NTSTATUS) ReleaseMapping(PVOID tag) override {
        std::vector<StreamRequest*> done;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        auto found = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& m) { return m.Tag == tag; });
        if (found == mappings_.end()) {
            KeReleaseSpinLock(&lock_, irql);
            return STATUS_INVALID_PARAMETER;
        }
        Packet* packet = found->Owner;
        packet->Released += found->Bytes;
        --packet->Outstanding;
        mappings_.erase(found);
        CollectDone(done);
        KeReleaseSpinLock(&lock_, irql);
        Finish(done, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(NTSTATUS) TerminatePacket() override {
        std::vector<StreamRequest*> done;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        for (Packet& p : packets_)
            if (p.Mapped < p.Length && p.Mapped > 0) {
                p.Length = p.Mapped;
                break;
            }
        CollectDone(done);
        KeReleaseSpinLock(&lock_, irql);
        Finish(done, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }

    // IServiceSink: the stream's service group.
    STDMETHODIMP_(void) RequestService() override {
        if (PMINIPORTWAVEPCISTREAM stream = stream_)
            stream->Service();
    }

    // The pin's last handle is closed: what pends ends cancelled, and from
    // then on a client's request that lost the race with that close (one from
    // user mode, which reaches the pin only through a handle) is refused
    // instead of queued: nothing would ever end it, and it would hold the
    // pin's file, and so the pin and the driver, for good. A kernel client
    // holding the file without a handle goes on queueing.
    void CloseForClients() {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        handlesClosed_ = true;
        KeReleaseSpinLock(&lock_, irql);
        RevokeAll(true);
    }

    // A new request's frames join the packets; the miniport hears of it
    // when it found none the last time it asked. STATUS_FILE_CLOSED for a
    // client's request after the pin's handles were closed.
    NTSTATUS Queue(StreamRequest* request, const std::vector<Packet>& frames, bool fromClient) {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        if (fromClient && handlesClosed_) {
            KeReleaseSpinLock(&lock_, irql);
            return STATUS_FILE_CLOSED;
        }
        try {
            for (const Packet& p : frames)
                packets_.push_back(p);
            requests_.push_back(request);
        } catch (const std::bad_alloc&) {
            KeReleaseSpinLock(&lock_, irql);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        written_ += request->BytesDone; // bytes the client gave (render)
        const bool tell = starved_;
        starved_ = false;
        KeReleaseSpinLock(&lock_, irql);
        if (tell && stream_)
            stream_->MappingAvailable();
        return STATUS_SUCCESS;
    }

    // Takes back every mapping the miniport holds (RevokeMappings from the
    // first to the last handed out) and ends the pending requests: a
    // capture request with what it recorded, a render request cancelled;
    // when the handle is being closed, every request cancelled (nobody
    // waits for what it holds).
    void RevokeAll(bool handleClosing = false) {
        PVOID first = nullptr;
        PVOID last = nullptr;
        {
            KIRQL irql;
            KeAcquireSpinLock(&lock_, &irql);
            if (!mappings_.empty()) {
                first = mappings_.front().Tag;
                last = mappings_.back().Tag;
            }
            KeReleaseSpinLock(&lock_, irql);
        }
        if (first || last) {
            ULONG revoked = 0;
            if (stream_)
                stream_->RevokeMappings(first, last, &revoked);
        }
        std::vector<StreamRequest*> pending;
        {
            KIRQL irql;
            KeAcquireSpinLock(&lock_, &irql);
            // What came back before the revoke counts as moved; a frame the
            // card had begun keeps the part it finished.
            for (Packet& p : packets_) {
                p.Length = p.Mapped = p.Released;
                p.Outstanding = 0;
            }
            mappings_.clear();
            CollectDone(pending);
            for (StreamRequest* request : requests_)
                pending.push_back(request);
            requests_.clear();
            packets_.clear();
            KeReleaseSpinLock(&lock_, irql);
        }
        Finish(pending, capture_ && !handleClosing ? STATUS_SUCCESS : STATUS_CANCELLED);
    }

    ULONGLONG Written() {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        const ULONGLONG written = written_;
        KeReleaseSpinLock(&lock_, irql);
        return written;
    }

private:
    // Moves fully released packets at the head out and collects the
    // requests whose frames are all done (in order). Under the lock.
    void CollectDone(std::vector<StreamRequest*>& done) {
        while (!packets_.empty()) {
            Packet& p = packets_.front();
            if (p.Mapped < p.Length || p.Outstanding || p.Released < p.Length)
                break;
            StreamRequest* request = p.Request;
            auto* headers = reinterpret_cast<KSSTREAM_HEADER*>(request->Buffer);
            if (capture_) {
                const ULONG used = p.Released;
                RtlCopyMemory(reinterpret_cast<UCHAR*>(&headers[p.Header]) + FIELD_OFFSET(KSSTREAM_HEADER, DataUsed),
                              &used, sizeof(used));
                request->BytesDone += used;
            }
            --request->FramesLeft;
            packets_.pop_front();
        }
        while (!requests_.empty() && requests_.front()->FramesLeft == 0) {
            done.push_back(requests_.front());
            requests_.pop_front();
        }
    }

    static void Finish(std::vector<StreamRequest*>& done, NTSTATUS status) {
        for (StreamRequest* request : done) {
            PIRP irp = request->Irp;
            MmUnlockPages(request->Mdl);
            IoFreeMdl(request->Mdl);
            irp->IoStatus.Status = status;
            irp->IoStatus.Information = NT_SUCCESS(status) ? request->BytesDone : 0;
            delete request;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    }

    bool capture_;
    KSPIN_LOCK lock_;
    bool handlesClosed_ = false;
    PMINIPORTWAVEPCISTREAM stream_ = nullptr; // not referenced: the pin file holds it
    std::deque<Packet> packets_;
    std::deque<StreamRequest*> requests_;
    std::vector<Mapping> mappings_; // in the order handed out
    bool starved_ = false;
    ULONGLONG written_ = 0;
};

STDMETHODIMP_(NTSTATUS) CPortPinStream::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (!object)
        return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (IsEqualGUIDAligned(interfaceId, IID_IUnknown) || IsEqualGUIDAligned(interfaceId, IID_IPortWavePciStream))
        *object = static_cast<PPORTWAVEPCISTREAM>(this);
    else if (IsEqualGUIDAligned(interfaceId, IID_IServiceSink))
        *object = static_cast<PSERVICESINK>(this);
    else
        return STATUS_INVALID_PARAMETER;
    AddRef();
    return STATUS_SUCCESS;
}


// ---- the pin file -------------------------------------------------------------------------------------------
CPinFile::~CPinFile() {
    Teardown();
    port_->Release();
}

NTSTATUS CPinFile::Connect(PKSDATAFORMAT format) {
    const PCFILTER_DESCRIPTOR& filter = *port_->Descriptor();
    const PCPIN_DESCRIPTOR& pin = PinDescriptorAt(filter, pinId_);
    {
        PortLock guard(*port_);
        ULONG& instances = port_->PinInstances()[pinId_];
        if (instances >= pin.MaxFilterInstanceCount || instances >= pin.MaxGlobalInstanceCount)
            return STATUS_INSUFFICIENT_RESOURCES;
        ++instances;
        counted_ = true;
    }
    try {
        format_.resize((format->FormatSize + 7) / 8);
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(format_.data(), format, format->FormatSize);
    portStream_ = new (NonPagedPool, kPoolTag) CPortPinStream(nullptr, capture_);
    if (!portStream_)
        return STATUS_INSUFFICIENT_RESOURCES;
    portStream_->NonDelegatingAddRef();
    NTSTATUS status;
    {
        PortLock guard(*port_);
        if (!port_->Miniport())
            return STATUS_DEVICE_NOT_READY;
        status = port_->Miniport()->NewStream(&stream_, nullptr, NonPagedPool, portStream_, pinId_,
                                              capture_ ? TRUE : FALSE,
                                              reinterpret_cast<PKSDATAFORMAT>(format_.data()), &dma_, &group_);
    }
    if (!NT_SUCCESS(status)) {
        stream_ = nullptr;
        dma_ = nullptr;
        group_ = nullptr;
        return status;
    }
    if (!stream_)
        return STATUS_UNSUCCESSFUL;
    portStream_->SetMiniportStream(stream_);
    if (group_)
        group_->AddMember(static_cast<PSERVICESINK>(portStream_));
    return STATUS_SUCCESS;
}

void CPinFile::Cleanup() {
    if (portStream_)
        portStream_->CloseForClients();
}

void CPinFile::Teardown() {
    if (tornDown_)
        return;
    tornDown_ = true;
    if (stream_)
        SetState(KSSTATE_STOP);
    if (portStream_)
        portStream_->RevokeAll();
    if (group_) {
        group_->RemoveMember(static_cast<PSERVICESINK>(portStream_));
        group_->Release();
        group_ = nullptr;
    }
    if (stream_) {
        portStream_->SetMiniportStream(nullptr);
        stream_->Release();
        stream_ = nullptr;
    }
    if (dma_) {
        dma_->Release();
        dma_ = nullptr;
    }
    if (portStream_) {
        portStream_->Release();
        portStream_ = nullptr;
    }
    if (counted_) {
        PortLock guard(*port_);
        --port_->PinInstances()[pinId_];
        counted_ = false;
    }
}

// The state moves one step at a time towards the target, each step told
// to the miniport's stream; a step it refuses ends the move there. Back at
// STOP the port takes its mappings back and ends the pending requests.
NTSTATUS CPinFile::SetState(KSSTATE target) {
    if (target < KSSTATE_STOP || target > KSSTATE_RUN)
        return STATUS_INVALID_PARAMETER;
    if (!stream_)
        return STATUS_DEVICE_NOT_READY;
    while (state_ != target) {
        const KSSTATE next = static_cast<KSSTATE>(state_ + (target > state_ ? 1 : -1));
        NTSTATUS status = stream_->SetState(next);
        if (!NT_SUCCESS(status))
            return status;
        state_ = next;
        if (state_ == KSSTATE_STOP && portStream_)
            portStream_->RevokeAll();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPinFile::SetFormat(const UCHAR* format, ULONG bytes) {
    if (!stream_)
        return STATUS_DEVICE_NOT_READY;
    std::vector<LONGLONG> aligned((bytes + 7) / 8);
    RtlCopyMemory(aligned.data(), format, bytes);
    auto* dataFormat = reinterpret_cast<PKSDATAFORMAT>(aligned.data());
    if (bytes < sizeof(KSDATAFORMAT) || dataFormat->FormatSize != bytes)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = stream_->SetFormat(dataFormat);
    if (NT_SUCCESS(status))
        format_.swap(aligned);
    return status;
}

ULONGLONG CPinFile::WrittenBytes() const {
    return portStream_ ? portStream_->Written() : 0;
}

NTSTATUS CPinFile::PinProperty(CPortWavePci& port, PMINIPORTWAVEPCISTREAM, const KSPROPERTY& property, ULONG verb,
                               KsRequest& request, ULONG* information) {
    UNREFERENCED_PARAMETER(port);
    CPinFile& pin = *static_cast<CPinFile*>(request.Context());
    if (IsEqualGUIDAligned(property.Set, KSPROPSETID_Connection)) {
        switch (property.Id) {
        case KSPROPERTY_CONNECTION_STATE:
            if (verb == KSPROPERTY_TYPE_GET)
                return ReturnValue(&pin.state_, sizeof(KSSTATE), request.Output(), request.OutputLength(),
                                   information);
            if (verb == KSPROPERTY_TYPE_SET) {
                if (request.OutputLength() < sizeof(KSSTATE))
                    return STATUS_BUFFER_TOO_SMALL;
                // Read as a number: a client's value need not be a state.
                ULONG state;
                RtlCopyMemory(&state, request.Output(), sizeof(state));
                if (state > KSSTATE_RUN)
                    return STATUS_INVALID_PARAMETER;
                return pin.SetState(static_cast<KSSTATE>(state));
            }
            break;
        case KSPROPERTY_CONNECTION_DATAFORMAT: {
            const auto* format = reinterpret_cast<const KSDATAFORMAT*>(pin.format_.data());
            if (verb == KSPROPERTY_TYPE_GET)
                return ReturnValue(format, format->FormatSize, request.Output(), request.OutputLength(), information);
            if (verb == KSPROPERTY_TYPE_SET)
                return pin.SetFormat(request.Output(), request.OutputLength());
            break;
        }
        case KSPROPERTY_CONNECTION_ALLOCATORFRAMING:
            if (verb == KSPROPERTY_TYPE_GET) {
                KSALLOCATOR_FRAMING framing{};
                NTSTATUS status = pin.stream_ ? pin.stream_->GetAllocatorFraming(&framing) : STATUS_DEVICE_NOT_READY;
                if (!NT_SUCCESS(status))
                    return status;
                return ReturnValue(&framing, sizeof(framing), request.Output(), request.OutputLength(), information);
            }
            break;
        default:
            return STATUS_NOT_FOUND;
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (IsEqualGUIDAligned(property.Set, KSPROPSETID_Audio) && property.Id == KSPROPERTY_AUDIO_POSITION) {
        if (verb != KSPROPERTY_TYPE_GET)
            return STATUS_INVALID_DEVICE_REQUEST;
        KSAUDIO_POSITION position{};
        ULONGLONG played = 0;
        NTSTATUS status = pin.stream_ ? pin.stream_->GetPosition(&played) : STATUS_DEVICE_NOT_READY;
        if (!NT_SUCCESS(status))
            return status;
        position.PlayOffset = played;
        position.WriteOffset = pin.capture_ ? played : pin.WrittenBytes();
        return ReturnValue(&position, sizeof(position), request.Output(), request.OutputLength(), information);
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS CPinFile::DeviceControl(PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
        return HandleProperty(*port_, stream_, pinId_, irp, PinProperty, this);
    case IOCTL_KS_WRITE_STREAM:
        return Stream(irp, true);
    case IOCTL_KS_READ_STREAM:
        return Stream(irp, false);
    default:
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// A stream request: the output buffer holds the headers (the first header's
// Data says where the frames' data begins, and so how many headers there
// are) and the data. The buffer is locked for the time the request is
// pending; every frame must lie in it after the headers.
NTSTATUS CPinFile::Stream(PIRP irp, bool write) {
    if (write == capture_ || !stream_)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (state_ == KSSTATE_STOP)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_STATE, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (length < sizeof(KSSTREAM_HEADER) || !irp->UserBuffer)
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
    PMDL mdl = IoAllocateMdl(irp->UserBuffer, length, FALSE, FALSE, nullptr);
    if (!mdl)
        return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    try {
        // A render request's frames are read, a capture request's written;
        // the headers are written back in both.
        MmProbeAndLockPages(mdl, irp->RequestorMode, IoWriteAccess);
    } catch (const NtStatusException& e) {
        IoFreeMdl(mdl);
        return CompleteRequest(irp, e.Status, 0);
    }
    auto fail = [&](NTSTATUS status) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return CompleteRequest(irp, status, 0);
    };
    auto* buffer = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, 0));
    if (!buffer)
        return fail(STATUS_INSUFFICIENT_RESOURCES);
    // The headers are read once, into kernel memory.
    KSSTREAM_HEADER first;
    RtlCopyMemory(&first, buffer, sizeof(first));
    if (first.Size != sizeof(KSSTREAM_HEADER) || first.Data % sizeof(KSSTREAM_HEADER) != 0 || first.Data == 0 ||
        first.Data > length)
        return fail(STATUS_INVALID_PARAMETER);
    const ULONG count = first.Data / sizeof(KSSTREAM_HEADER);
    std::vector<KSSTREAM_HEADER> headers(count);
    RtlCopyMemory(headers.data(), buffer, count * sizeof(KSSTREAM_HEADER));
    auto* request = new (std::nothrow) StreamRequest;
    if (!request)
        return fail(STATUS_INSUFFICIENT_RESOURCES);
    request->Irp = irp;
    request->Mdl = mdl;
    request->Buffer = buffer;
    request->HeaderCount = count;
    std::vector<Packet> frames;
    const ULONG dataStart = count * sizeof(KSSTREAM_HEADER);
    for (ULONG i = 0; i < count; ++i) {
        const KSSTREAM_HEADER& h = headers[i];
        const ULONG bytes = write ? h.DataUsed : h.FrameExtent;
        if (h.Size != sizeof(KSSTREAM_HEADER) || h.DataUsed > h.FrameExtent || h.Data < dataStart ||
            h.Data > length || bytes > length - h.Data) {
            delete request;
            return fail(STATUS_INVALID_PARAMETER);
        }
        if (bytes == 0)
            continue; // a frame without data is done at once
        frames.push_back(Packet{request, i, buffer + h.Data, bytes, 0, 0, 0});
        if (write)
            request->BytesDone += bytes;
    }
    request->FramesLeft = static_cast<ULONG>(frames.size());
    if (!write) {
        for (ULONG i = 0; i < count; ++i) {
            const ULONG none = 0;
            RtlCopyMemory(buffer + i * sizeof(KSSTREAM_HEADER) + FIELD_OFFSET(KSSTREAM_HEADER, DataUsed), &none,
                          sizeof(none));
        }
    }
    if (frames.empty()) {
        const ULONG bytes = request->BytesDone;
        delete request;
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return CompleteRequest(irp, STATUS_SUCCESS, bytes);
    }
    IoMarkIrpPending(irp);
    NTSTATUS status = portStream_->Queue(request, frames, irp->RequestorMode == UserMode);
    if (!NT_SUCCESS(status)) {
        delete request;
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        CompleteRequest(irp, status, 0);
    }
    return STATUS_PENDING;
}

} // namespace

NTSTATUS CreatePinFile(CPortWavePci* port, PIRP irp, PFILE_OBJECT file, const WCHAR* rest, ULONG restChars) {
    UNREFERENCED_PARAMETER(irp);
    if (!IsPinName(rest, restChars))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // The connection and its format follow the name, as bytes.
    const ULONG bytes = (restChars - kPinNameChars) * sizeof(WCHAR);
    if (bytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
        return STATUS_INVALID_PARAMETER;
    std::vector<LONGLONG> aligned((bytes + 7) / 8);
    RtlCopyMemory(aligned.data(), rest + kPinNameChars, bytes);
    auto* connect = reinterpret_cast<PKSPIN_CONNECT>(aligned.data());
    auto* format = reinterpret_cast<PKSDATAFORMAT>(connect + 1);
    if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > bytes - sizeof(KSPIN_CONNECT))
        return STATUS_INVALID_PARAMETER;
    const PCFILTER_DESCRIPTOR& filter = *port->Descriptor();
    if (connect->PinId >= filter.PinCount || connect->PinId >= CPortWavePci::kMaxPins)
        return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& pin = PinDescriptorAt(filter, connect->PinId).KsPinDescriptor;
    // Only pins a client connects to (not bridges), with no pin of its own behind them.
    if ((pin.Communication != KSPIN_COMMUNICATION_SINK && pin.Communication != KSPIN_COMMUNICATION_BOTH) ||
        connect->PinToHandle != 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!IsEqualGUIDAligned(connect->Interface.Set, KSINTERFACESETID_Standard) ||
        connect->Interface.Id != KSINTERFACE_STANDARD_STREAMING ||
        !IsEqualGUIDAligned(connect->Medium.Set, KSMEDIUMSETID_Standard))
        return STATUS_NO_MATCH;
    bool inRange = false;
    for (ULONG i = 0; i < pin.DataRangesCount && !inRange; ++i) {
        const KSDATARANGE& range = *pin.DataRanges[i];
        inRange = Matches(format->MajorFormat, range.MajorFormat, KSDATAFORMAT_TYPE_WILDCARD) &&
                  Matches(format->SubFormat, range.SubFormat, KSDATAFORMAT_SUBTYPE_WILDCARD) &&
                  Matches(format->Specifier, range.Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD);
    }
    if (!inRange)
        return STATUS_NO_MATCH;
    auto* pinFile = new (std::nothrow) CPinFile(port, connect->PinId, pin.DataFlow == KSPIN_DATAFLOW_OUT);
    if (!pinFile)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = pinFile->Connect(format);
    if (!NT_SUCCESS(status)) {
        delete pinFile;
        return status;
    }
    return AttachFileContext(file, pinFile);
}

} // namespace portcls
