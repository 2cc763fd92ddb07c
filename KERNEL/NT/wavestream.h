// A WavePci stream: one kernel-streaming pin instance carried to one card
// channel, the port's mappings queued on it through the stream's packet ring.
#pragma once

#include <portcls.h>

#include "packetring.h"
#include "streamformat.h"
#include "streampos.h"

class CMiniportWavePci;

// The driver-wide device lock for the scope (recursive for its holder). The
// card's teardown holds it while it takes the card's channels from the
// streams and miniports that still point at them.
class DeviceLockScope {
public:
    DeviceLockScope();
    ~DeviceLockScope();
    DeviceLockScope(const DeviceLockScope&) = delete;
    DeviceLockScope& operator=(const DeviceLockScope&) = delete;
};

class CWaveStream : public IMiniportWavePciStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CWaveStream(PUNKNOWN Outer, BOOLEAN Capture);
    ~CWaveStream() override;

    NTSTATUS InitStream(CMiniportWavePci* Miniport, PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                        PKSDATAFORMAT DataFormat, PSERVICEGROUP ServiceGroup, TChannel* Channel);

    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONGLONG Position) override;
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;
    STDMETHODIMP_(NTSTATUS) GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming) override;
    STDMETHODIMP_(NTSTATUS) RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) override;
    STDMETHODIMP_(void) MappingAvailable() override {}
    STDMETHODIMP_(void) Service() override {}

    // The card goes: the stream stops its channel and lets it go, and from
    // then on serves nothing (its stop and close do nothing). The caller holds
    // the device lock.
    VOID LetChannelGo();

    KSSTATE State() const { return state_; }
    TPacketRing* Ring() { return &ring_; }
    const StreamFormatRequest& Format() const { return format_; }

private:
    friend VOID ReleaseCardStreams(TCardObject* Card);
    static const TPacketSource PortSource;
    static NTSTATUS GetMappingOfPort(PVOID Context, ULONG Tag, PUCHAR* Virtual, PULONG Bytes, PULONG Flags);
    static VOID ReleaseMappingToPort(PVOID Context, ULONG Tag);
    static VOID KickChannel(PVOID Context);
    static BOOLEAN IsRunning(PVOID Context);

    NTSTATUS ClaimChannel();
    NTSTATUS ReleaseChannel(PLONG Closed);
    BOOLEAN ClockAllowsRate(ULONG Rate);
    VOID Run();
    VOID Stop();
    VOID Pause();
    VOID Acquire();

    BOOLEAN capture_;
    TChannel* channel_ = nullptr;
    CMiniportWavePci* miniport_ = nullptr;
    PPORTWAVEPCISTREAM portStream_ = nullptr;
    PSERVICEGROUP serviceGroup_ = nullptr;
    KSSTATE state_ = KSSTATE_STOP;
    volatile LONG running_ = 0;
    StreamFormatRequest format_{};
    TStreamPosition position_{};
    TPacketRing ring_{};
};

// A render or capture stream object with one reference.
NTSTATUS CreateRenderStream(CWaveStream** Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);
NTSTATUS CreateCaptureStream(CWaveStream** Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

// Every kernel-streaming stream on a channel of the card, and every miniport
// of the card's channel pairs, lets its channels go before the card's
// channels are freed; a pin closed after its card went (whose stream holds
// the last reference on its miniport) then touches nothing of the card. The
// caller holds the device lock.
VOID ReleaseCardStreams(TCardObject* Card);
