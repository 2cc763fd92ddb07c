// The WavePci miniport of one channel pair of a card bank: its filter
// description, data-range intersection, streams and volume and mute nodes.
#pragma once

#include "wavenodes.h"
#include "streamformat.h"

#define WAVE_NAME_CHARS 64

class CAdapterCommon;

class CMiniportWavePci : public IMiniportWavePci, public IPowerNotify, public IServiceSink, public IWaveNodes,
                         public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CMiniportWavePci(PUNKNOWN Outer, CAdapterCommon* Adapter, TChannel* Input, TChannel* Output);
    ~CMiniportWavePci() override;

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor) override;
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                          ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength) override;
    // IMiniportWavePci
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
         PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
              PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
              PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(void) Service() override {}
    // IPowerNotify
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE) override {}
    // IServiceSink
    STDMETHODIMP_(void) RequestService() override {}
    // IWaveNodes
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Node, LONG Channel, PLONG Level) override;
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Node, LONG Channel, LONG Level) override;
    STDMETHODIMP_(NTSTATUS) GetLevelRange(ULONG Node, PLONG Minimum, PLONG Maximum, PULONG Step) override;
    STDMETHODIMP_(NTSTATUS) GetMute(ULONG Node, LONG Channel, PLONG Value) override;
    STDMETHODIMP_(NTSTATUS) SetMute(ULONG Node, LONG Channel, LONG Value) override;
    STDMETHODIMP_(ULONG) NodeChannels(ULONG Node) override;
    STDMETHODIMP_(TChannel*) PinChannel(ULONG Pin) override;
    STDMETHODIMP_(BOOLEAN) GetPortEvents(PPORTEVENTS* PortEvents) override;

    // The adapter's service group, referenced.
    PSERVICEGROUP AdapterServiceGroup();
    // The wave format of an audio PCM data format with the WAVEFORMATEX or
    // DirectSound specifier that is whole within its stated size; NULL otherwise.
    static const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* DataFormat);
    // The stream format of a wave format; FALSE when the channel cannot take it.
    BOOLEAN AcceptsFormat(TChannel* Channel, const WAVEFORMATEX* Format, StreamFormatRequest* StreamFormat);
    BOOLEAN IsMasterVolumeNode(ULONG Node);

    const WCHAR* SubdeviceName() const { return names_[0]; }
    const WCHAR* FriendlyName() const { return names_[1]; }
    TChannel* PrimaryChannel() const { return output_ ? output_ : input_; }
    TChannel* InputChannel() const { return input_; }
    TChannel* OutputChannel() const { return output_; }
    CAdapterCommon* Adapter() const { return adapter_; }
    PPORTWAVEPCI Port() const { return port_; }
    BOOLEAN HasRenderPin();
    BOOLEAN HasCapturePin();
    // The card goes: the miniport forgets its channels (and they forget it),
    // so that its release later, by the last pin still open, touches nothing
    // of the card. The caller holds the device lock.
    VOID LetChannelsGo();

private:
    NTSTATUS Intersect(ULONG PinId, const KSDATARANGE_AUDIO* Client, const KSDATARANGE_AUDIO* Ours,
                       ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength);
    VOID FillNames();

    CAdapterCommon* adapter_;
    TChannel* input_;
    TChannel* output_;
    PPORTWAVEPCI port_ = nullptr;
    PDMACHANNEL dmaChannel_ = nullptr;
    PSERVICEGROUP serviceGroup_ = nullptr;
    LONG renderLevels_[2] = {};
    LONG bothLevel_ = 0;
    LONG muteBoth_ = 0;
    WCHAR names_[4][WAVE_NAME_CHARS] = {};
};
