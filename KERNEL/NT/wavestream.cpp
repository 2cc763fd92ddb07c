// WavePci streams: the channel claimed with the pin's format, the
// kernel-streaming states followed on the channel, positions and framing,
// and the port's mappings moved through the stream's packet ring.
#include "wavestream.h"
#include "channels.h"
#include "clock.h"
#include "driverrec.h"
#include "minwave.h"

#define STREAM_POOL_TAG 'PcCr'

namespace {

NTSTATUS CreateStream(CWaveStream** Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, BOOLEAN Capture) {
    if (!Stream)
        return STATUS_INVALID_PARAMETER;
    *Stream = new (PoolType, STREAM_POOL_TAG) CWaveStream(OuterUnknown, Capture);
    if (!*Stream)
        return STATUS_INSUFFICIENT_RESOURCES;
    (*Stream)->NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

} // namespace

// As for a request on every card.
DeviceLockScope::DeviceLockScope() {
    AcquireDeviceLock(nullptr);
}

DeviceLockScope::~DeviceLockScope() {
    ReleaseDeviceLock();
}

NTSTATUS CreateRenderStream(CWaveStream** Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
    return CreateStream(Stream, OuterUnknown, PoolType, FALSE);
}

NTSTATUS CreateCaptureStream(CWaveStream** Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
    return CreateStream(Stream, OuterUnknown, PoolType, TRUE);
}

const TPacketSource CWaveStream::PortSource = {GetMappingOfPort, ReleaseMappingToPort, KickChannel, IsRunning};

CWaveStream::CWaveStream(PUNKNOWN Outer, BOOLEAN Capture) : CUnknown(Outer), capture_(Capture) {}

CWaveStream::~CWaveStream() {
    // The card's teardown may take the channel away meanwhile: look under the lock.
    DeviceLockScope lock;
    if (channel_) {
        InterlockedExchange(&running_, 0);
        if (channel_->OwnerStream == &ring_)
            ResetChannel(channel_);
        LONG closed = 0;
        ReleaseChannel(&closed);
    }
    if (serviceGroup_)
        serviceGroup_->Release();
    if (portStream_)
        portStream_->Release();
    if (miniport_)
        static_cast<IMiniportWavePci*>(miniport_)->Release();
}

STDMETHODIMP_(NTSTATUS) CWaveStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    *Interface = nullptr;
    if (!IsEqualGUID(InterfaceId, IID_IUnknown) && !IsEqualGUID(InterfaceId, IID_IMiniportWavePciStream))
        return STATUS_INVALID_PARAMETER;
    *Interface = static_cast<IMiniportWavePciStream*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CWaveStream::InitStream(CMiniportWavePci* Miniport, PPORTWAVEPCISTREAM PortStream, ULONG Pin,
                                 BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP ServiceGroup,
                                 TChannel* Channel) {
    UNREFERENCED_PARAMETER(Pin);
    UNREFERENCED_PARAMETER(Capture);
    if (!Channel || !Miniport || !PortStream)
        return STATUS_UNSUCCESSFUL;
    channel_ = Channel;
    InitPacketRing(&ring_, Channel, &PortSource, this);
    {
        DeviceLockScope lock;
        const WAVEFORMATEX* wave = CMiniportWavePci::WaveFormatOf(DataFormat);
        if (!wave || !Miniport->AcceptsFormat(Channel, wave, &format_))
            return STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(ClaimChannel()))
            return STATUS_UNSUCCESSFUL;
    }
    miniport_ = Miniport;
    static_cast<IMiniportWavePci*>(miniport_)->AddRef();
    portStream_ = PortStream;
    portStream_->AddRef();
    serviceGroup_ = ServiceGroup;
    if (serviceGroup_)
        serviceGroup_->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CWaveStream::ClaimChannel() {
    LONG rate = 0;
    LONG status = 0;
    if (!OpenChannel(channel_, &format_, &rate, &status))
        return STATUS_UNSUCCESSFUL;
    channel_->OwnerStream = &ring_;
    channel_->StreamOwned = 1;
    ResetStreamPosition(&position_, channel_->FramePosition);
    return STATUS_SUCCESS;
}

NTSTATUS CWaveStream::ReleaseChannel(PLONG Closed) {
    *Closed = 0;
    if (!channel_ || channel_->OwnerStream != &ring_)
        return STATUS_SUCCESS;
    if (CloseChannel(channel_, FALSE) != 1)
        return STATUS_UNSUCCESSFUL;
    channel_->StreamOwned = 0;
    channel_->OwnerStream = nullptr;
    *Closed = 1;
    return STATUS_SUCCESS;
}

BOOLEAN CWaveStream::ClockAllowsRate(ULONG Rate) {
    // A source that others use at a rate of their own, or that cannot vary,
    // keeps its rate: the new format must match it.
    TClockSource* source = GetChannelClockSource(channel_);
    if (!source || source->Variable || source->ClientCount <= 1)
        return TRUE;
    return source->CurrentRate == static_cast<LONG>(Rate);
}

STDMETHODIMP_(NTSTATUS) CWaveStream::SetFormat(PKSDATAFORMAT DataFormat) {
    const WAVEFORMATEX* wave = CMiniportWavePci::WaveFormatOf(DataFormat);
    if (!wave || !channel_)
        return STATUS_UNSUCCESSFUL;
    DeviceLockScope lock;
    if (state_ == KSSTATE_RUN || !ClockAllowsRate(wave->nSamplesPerSec))
        return STATUS_UNSUCCESSFUL;
    StreamFormatRequest format{};
    if (!miniport_->AcceptsFormat(channel_, wave, &format))
        return STATUS_INVALID_PARAMETER;
    // The channel takes a new format by being opened again with it; when it
    // refuses, it goes back to the old one.
    const StreamFormatRequest old = format_;
    LONG closed = 0;
    if (!NT_SUCCESS(ReleaseChannel(&closed)) || !closed)
        return STATUS_UNSUCCESSFUL;
    format_ = format;
    if (NT_SUCCESS(ClaimChannel()))
        return STATUS_SUCCESS;
    format_ = old;
    ClaimChannel();
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CWaveStream::SetState(KSSTATE State) {
    DeviceLockScope lock;
    if (!channel_ || channel_->OwnerStream != &ring_) {
        // A stream whose card went has nothing left to stop: it follows the
        // port down to STOP, doing nothing, and never runs again.
        if (!channel_ && State != KSSTATE_RUN) {
            state_ = State;
            return STATUS_SUCCESS;
        }
        return STATUS_UNSUCCESSFUL;
    }
    switch (State) {
    case KSSTATE_STOP:
        Stop();
        break;
    case KSSTATE_ACQUIRE:
        Acquire();
        break;
    case KSSTATE_PAUSE:
        Pause();
        break;
    case KSSTATE_RUN:
        Run();
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    state_ = State;
    return STATUS_SUCCESS;
}

VOID CWaveStream::Run() {
    InterlockedExchange(&running_, 1);
    FetchPacketsAndKick(&ring_);
    if (capture_)
        StartInputChannel(channel_);
    else
        RestartOutputChannel(channel_);
}

VOID CWaveStream::Stop() {
    // Packets handed back by the stop do not refill a stopping stream.
    InterlockedExchange(&running_, 0);
    if (capture_)
        ResetInputChannel(channel_);
    else
        StopOutputChannel(channel_);
    ResetStreamPosition(&position_, channel_->FramePosition);
}

VOID CWaveStream::Pause() {
    if (state_ != KSSTATE_RUN)
        return;
    InterlockedExchange(&running_, 0);
    if (capture_)
        StopInputChannel(channel_);
    else
        PauseOutputChannel(channel_);
}

VOID CWaveStream::Acquire() {
    if (capture_) {
        if (state_ == KSSTATE_PAUSE)
            ResetInputChannel(channel_);
    } else if (state_ == KSSTATE_PAUSE) {
        StopOutputChannel(channel_);
    } else if (state_ == KSSTATE_STOP) {
        // Remembered by the channel until the first kick attaches it.
        PauseOutputChannel(channel_);
    }
    ResetStreamPosition(&position_, channel_->FramePosition);
    if (PacketsInUse(&ring_) == 0)
        RewindPacketRing(&ring_);
}

VOID CWaveStream::LetChannelGo() {
    if (!channel_)
        return;
    InterlockedExchange(&running_, 0);
    // Positions asked later answer the frames moved up to here.
    AdvanceStreamPosition(&position_, channel_->FramePosition);
    if (channel_->OwnerStream == &ring_) {
        // Hands every queued packet back to the port while the channel still exists.
        ResetChannel(channel_);
        LONG closed = 0;
        ReleaseChannel(&closed);
    }
    channel_ = nullptr;
    ring_.Channel = nullptr;
    state_ = KSSTATE_STOP;
}

namespace {

VOID LetUsersOfChannelGo(TChannel* Channel, const TPacketSource* PortSource) {
    if (!Channel)
        return;
    // The miniport whose nodes the channel tells of its level changes (it
    // may outlive the card, held by a pin still open).
    if (Channel->NodeEventTarget)
        static_cast<CMiniportWavePci*>(static_cast<IWaveNodes*>(Channel->NodeEventTarget))->LetChannelsGo();
    if (!Channel->StreamOwned || !Channel->OwnerStream)
        return;
    // Only rings of this file's streams carry the port's packet source.
    auto* ring = static_cast<TPacketRing*>(Channel->OwnerStream);
    if (ring->Source == PortSource)
        static_cast<CWaveStream*>(ring->Context)->LetChannelGo();
}

} // namespace

VOID ReleaseCardStreams(TCardObject* Card) {
    if (!Card)
        return;
    for (TChannelBank* bank : Card->Banks) {
        if (!bank)
            continue;
        for (LONG index = 0; index < bank->OutputCount && index < BANK_MAX_CHANNELS; ++index)
            LetUsersOfChannelGo(bank->Outputs[index], &CWaveStream::PortSource);
        for (LONG index = 0; index < bank->InputCount && index < BANK_MAX_CHANNELS; ++index)
            LetUsersOfChannelGo(bank->Inputs[index], &CWaveStream::PortSource);
    }
}

STDMETHODIMP_(NTSTATUS) CWaveStream::GetPosition(PULONGLONG Position) {
    if (!Position)
        return STATUS_INVALID_PARAMETER;
    // The card's teardown may take the channel away meanwhile: look under the lock.
    // A stream whose channel went answers the position it had reached.
    DeviceLockScope lock;
    if (channel_)
        AdvanceStreamPosition(&position_, channel_->FramePosition);
    *Position = position_.Frames * format_.BlockAlign;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    if (!PhysicalPosition || *PhysicalPosition < 0)
        return STATUS_INVALID_PARAMETER;
    *PhysicalPosition = static_cast<LONGLONG>(
        BytePositionToTime(static_cast<ULONGLONG>(*PhysicalPosition), format_.BlockAlign, format_.SampleRate));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveStream::GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming) {
    if (!AllocatorFraming)
        return STATUS_INVALID_PARAMETER;
    AllocatorFraming->RequirementsFlags =
        KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;
    AllocatorFraming->PoolType = 0;
    AllocatorFraming->Frames = 0;
    AllocatorFraming->FrameSize = StreamFrameBytes(format_.SampleRate, format_.BlockAlign);
    AllocatorFraming->FileAlignment = 7;
    AllocatorFraming->Reserved = 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveStream::RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) {
    if (!MappingsRevoked)
        return STATUS_INVALID_PARAMETER;
    DeviceLockScope lock;
    if (!channel_) {
        // The card's teardown handed every packet back already.
        *MappingsRevoked = 0;
        return STATUS_SUCCESS;
    }
    RevokePackets(&ring_, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(FirstTag)),
                  static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(LastTag)), MappingsRevoked);
    return STATUS_SUCCESS;
}

// ---- the ring's side of the port --------------------------------------------------------------------

NTSTATUS CWaveStream::GetMappingOfPort(PVOID Context, ULONG Tag, PUCHAR* Virtual, PULONG Bytes, PULONG Flags) {
    auto* self = static_cast<CWaveStream*>(Context);
    PHYSICAL_ADDRESS physical{};
    PVOID address = nullptr;
    const NTSTATUS status = self->portStream_->GetMapping(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(Tag)),
                                                          &physical, &address, Bytes, Flags);
    if (NT_SUCCESS(status) && Virtual)
        *Virtual = static_cast<PUCHAR>(address);
    return status;
}

VOID CWaveStream::ReleaseMappingToPort(PVOID Context, ULONG Tag) {
    auto* self = static_cast<CWaveStream*>(Context);
    self->portStream_->ReleaseMapping(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(Tag)));
}

VOID CWaveStream::KickChannel(PVOID Context) {
    auto* self = static_cast<CWaveStream*>(Context);
    if (self->capture_)
        KickInputChannel(self->channel_);
    else
        KickOutputChannel(self->channel_);
}

BOOLEAN CWaveStream::IsRunning(PVOID Context) {
    return static_cast<CWaveStream*>(Context)->running_ != 0;
}
