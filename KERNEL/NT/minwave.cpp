// The WavePci miniport of a channel pair: names, filter description,
// data-range intersection, the master DMA channel, streams, and the volume
// and mute nodes behind the private node interface.
#include "minwave.h"
#include "adaptercommon.h"
#include "driverrec.h"
#include "kslevels.h"
#include "mixer.h"
#include "channels.h"
#include "clock.h"
#include "wavestream.h"
#include "wavetables.h"

#include <algorithm>

#define MINIPORT_POOL_TAG 'PcCr'

namespace {

bool SameGuid(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b) != 0;
}

// The size is checked along with the type because callers go on to cast the range to
// KSDATARANGE_AUDIO and read its rate and bit fields.
bool IsAudioRange(const KSDATARANGE* Range) {
    return Range->FormatSize >= sizeof(KSDATARANGE_AUDIO) && SameGuid(Range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
}

// Appends at *Length and moves it on, so calls can be chained. Digits come out lowest first and
// are copied back in reverse: 0x1F yields f, then 1, and is appended as 1f. Eight places hold any
// 32-bit value, and the do loop makes zero come out as one digit.
VOID AppendHex(WCHAR* Name, ULONG* Length, ULONG Value) {
    WCHAR digits[8];
    ULONG count = 0;
    do {
        const ULONG digit = Value & 0xF;
        digits[count++] = static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'a' + digit - 10);
        Value >>= 4;
    } while (Value != 0);
    // The one character kept back is for the terminator. When the name is full, the remaining low
    // digits are dropped.
    while (count > 0 && *Length + 1 < WAVE_NAME_CHARS)
        Name[(*Length)++] = digits[--count];
    Name[*Length] = 0;
}

// The channel's name (zero-terminated in the card object) as UTF-16; FALSE,
// with Name empty, for a byte outside ASCII.
BOOLEAN WidenChannelName(const CHAR* Text, WCHAR* Name) {
    ULONG length = 0;
    // Text is read last, after both bounds have passed. A long name is cut to leave room for the
    // terminator.
    for (; length + 1 < WAVE_NAME_CHARS && length < CHANNEL_NAME_CHARS && Text[length]; ++length) {
        const UCHAR c = static_cast<UCHAR>(Text[length]);
        // Clears the characters already copied, so a caller sees either the name or an empty
        // string, not a part of it.
        if (c >= 0x80) {
            Name[0] = 0;
            return FALSE;
        }
        Name[length] = static_cast<WCHAR>(c);
    }
    Name[length] = 0;
    return TRUE;
}

// There is no three-byte container: 8 bits take 1 byte, 16 take 2, and 20, 24 or 32 take 4.
ULONG ContainerBytes(ULONG Bits) {
    return Bits <= 8 ? 1 : Bits <= 16 ? 2 : 4;
}

} // namespace

NTSTATUS CreateMiniport(PUNKNOWN* Unknown, CAdapterCommon* Adapter, PUNKNOWN Unused, TChannel* Input,
                        TChannel* Output) {
    UNREFERENCED_PARAMETER(Unused);
    if (!Unknown)
        return STATUS_INVALID_PARAMETER;
    *Unknown = nullptr;
    // *Unknown was cleared beforehand, so a failed allocation leaves the caller with null.
    auto* miniport = new (NonPagedPool, MINIPORT_POOL_TAG) CMiniportWavePci(nullptr, Adapter, Input, Output);
    if (!miniport)
        return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = static_cast<PUNKNOWN>(static_cast<IMiniportWavePci*>(miniport));
    // CUnknown starts with a count of zero; this is the reference the caller receives and has to
    // release.
    miniport->NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// Registers the new object with its channels as the target of node events. The pointer is stored
// as the IWaveNodes base, the type RaiseNodeEvent casts it back to; LetChannelsGo withdraws it.
CMiniportWavePci::CMiniportWavePci(PUNKNOWN Outer, CAdapterCommon* Adapter, TChannel* Input, TChannel* Output)
    : CUnknown(Outer), adapter_(Adapter), input_(Input), output_(Output) {
    if (input_)
        input_->NodeEventTarget = static_cast<IWaveNodes*>(this);
    if (output_)
        output_->NodeEventTarget = static_cast<IWaveNodes*>(this);
    if (adapter_)
        adapter_->AddRef();
    FillNames();
}

CMiniportWavePci::~CMiniportWavePci() {
    {
        // The card's teardown may take the channels away meanwhile: look under the lock.
        DeviceLockScope lock;
        // The braces end the lock here, before the releases below call into other objects.
        LetChannelsGo();
    }
    // These pointers may be null, for instance when Init did not run or failed. The DMA channel
    // goes before the port that created it.
    if (serviceGroup_)
        serviceGroup_->Release();
    if (dmaChannel_)
        dmaChannel_->Release();
    if (port_)
        port_->Release();
    if (adapter_)
        adapter_->Release();
}

// Run by the destructor under the device lock. Once the pointers are null, the methods that test
// input_ or output_ answer as if the channel did not exist.
VOID CMiniportWavePci::LetChannelsGo() {
    for (TChannel* channel : {input_, output_}) {
        // Cleared if it still points here. Another miniport may have registered on the channel
        // since, and wiping its entry would stop its events.
        if (channel && channel->NodeEventTarget == static_cast<IWaveNodes*>(this))
            channel->NodeEventTarget = nullptr;
    }
    input_ = nullptr;
    output_ = nullptr;
}

// The first name is the prefix followed by card number, bank index and channel index in hex
// without separators: card 0, bank 1, channel 2 gives hcx824012. The other three hold the
// channel's own name, or are empty when it has a byte outside ASCII.
VOID CMiniportWavePci::FillNames() {
    TChannel* primary = PrimaryChannel();
    if (!primary)
        return;
    static const char16_t prefix[] = u"hcx824";
    ULONG length = 0;
    // Copies no terminator; the first AppendHex call writes it.
    for (; prefix[length]; ++length)
        names_[0][length] = prefix[length];
    AppendHex(names_[0], &length, primary->Card ? primary->Card->Number : 0);
    AppendHex(names_[0], &length, static_cast<ULONG>(primary->Bank->Index));
    AppendHex(names_[0], &length, static_cast<ULONG>(primary->Index));
    WidenChannelName(primary->Name, names_[1]);
    RtlCopyMemory(names_[2], names_[1], sizeof(names_[1]));
    RtlCopyMemory(names_[3], names_[1], sizeof(names_[1]));
}

// Each interface is a separate base with its own address inside the object, hence a cast per
// identifier. IUnknown goes through IMiniportWavePci, the same base CreateMiniport uses, so the
// object has one identity.
STDMETHODIMP_(NTSTATUS) CMiniportWavePci::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    *Interface = nullptr;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
        IsEqualGUID(InterfaceId, IID_IMiniportWavePci))
        *Interface = static_cast<IMiniportWavePci*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IPowerNotify))
        *Interface = static_cast<IPowerNotify*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IServiceSink))
        *Interface = static_cast<IServiceSink*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IWaveNodes))
        *Interface = static_cast<IWaveNodes*>(this);
    else
        return STATUS_INVALID_PARAMETER;
    // The caller owns this reference. The cast from PVOID works because each of these interfaces
    // begins with the IUnknown methods.
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

// ---- description and intersection ---------------------------------------------------------------------

STDMETHODIMP_(NTSTATUS) CMiniportWavePci::GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor) {
    TChannel* primary = PrimaryChannel();
    if (!OutFilterDescriptor || !primary)
        return STATUS_INVALID_PARAMETER;
    const ULONG card = primary->Card ? primary->Card->Number : 0;
    // Without a driver record version 5 is assumed, as in Intersect.
    const ULONG major = TheDriverRecord ? TheDriverRecord->OsMajorVersion : 5;
    // The description is looked up by card, bank and channel index together with the system's
    // major version. A null result becomes a failure status, so a successful call means a usable
    // pointer.
    const PCFILTER_DESCRIPTOR* description = WaveFilterDescription(
        WAVE_FILTER_INDEX(card, static_cast<ULONG>(primary->Bank->Index), static_cast<ULONG>(primary->Index)), major);
    *OutFilterDescriptor = const_cast<PPCFILTER_DESCRIPTOR>(description);
    return description ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

BOOLEAN CMiniportWavePci::HasRenderPin() {
    return output_ != nullptr;
}

BOOLEAN CMiniportWavePci::HasCapturePin() {
    PPCFILTER_DESCRIPTOR description = nullptr;
    // The output channel alone decides about the render pin, but capture depends on the
    // description, which may stop short of that pin. The status is tested first because
    // description is null after a failure.
    return NT_SUCCESS(GetDescription(&description)) && description->PinCount > WAVE_PIN_CAPTURE;
}

STDMETHODIMP_(NTSTATUS)
CMiniportWavePci::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                        ULONG OutputBufferLength, PVOID ResultantFormat,
                                        PULONG ResultantFormatLength) {
    if (!DataRange || !MatchingDataRange || !ResultantFormatLength)
        return STATUS_INVALID_PARAMETER;
    // Only audio PCM ranges, whole as their type: a client range shorter than
    // an audio range would be read past its end.
    if (!IsAudioRange(DataRange) || !SameGuid(DataRange->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
        return STATUS_NO_MATCH;
    const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(DataRange);
    // A count of zero would otherwise reach Intersect and produce a format without channels.
    if (client->MaximumChannels == 0)
        return STATUS_NO_MATCH;
    // A wildcard from the client matches our range whatever its specifier; otherwise the two must
    // be equal.
    if (!SameGuid(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD) &&
        !SameGuid(DataRange->Specifier, MatchingDataRange->Specifier))
        return STATUS_NO_MATCH;
    // A range without a specifier carries no wave format, so the answer is the plain KSDATAFORMAT
    // header copied from our range.
    if (SameGuid(MatchingDataRange->Specifier, KSDATAFORMAT_SPECIFIER_NONE)) {
        if (OutputBufferLength == 0) {
            *ResultantFormatLength = sizeof(KSDATAFORMAT);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (OutputBufferLength < sizeof(KSDATAFORMAT) || !ResultantFormat)
            return STATUS_BUFFER_TOO_SMALL;
        auto* format = static_cast<PKSDATAFORMAT>(ResultantFormat);
        *format = *MatchingDataRange;
        // The copied range may state a larger size than the header returned here.
        format->FormatSize = sizeof(KSDATAFORMAT);
        *ResultantFormatLength = sizeof(KSDATAFORMAT);
        return STATUS_SUCCESS;
    }
    if (!IsAudioRange(MatchingDataRange))
        return STATUS_NO_MATCH;
    return Intersect(PinId, client, reinterpret_cast<const KSDATARANGE_AUDIO*>(MatchingDataRange),
                     OutputBufferLength, ResultantFormat, ResultantFormatLength);
}

NTSTATUS CMiniportWavePci::Intersect(ULONG PinId, const KSDATARANGE_AUDIO* Client, const KSDATARANGE_AUDIO* Ours,
                                     ULONG OutputBufferLength, PVOID ResultantFormat,
                                     PULONG ResultantFormatLength) {
    // The overlap runs from the higher minimum to the lower maximum: 8000 to 48000 against 44100
    // to 96000 leaves 44100 to 48000. If the low end passes the high end, nothing is shared.
    const ULONG lowRate = std::max(Client->MinimumSampleFrequency, Ours->MinimumSampleFrequency);
    const ULONG highRate = std::min(Client->MaximumSampleFrequency, Ours->MaximumSampleFrequency);
    if (lowRate > highRate)
        return STATUS_NO_MATCH;
    ULONG rate = highRate;
    const ULONG major = TheDriverRecord ? TheDriverRecord->OsMajorVersion : 5;
    TChannel* channel = PinId == WAVE_PIN_CAPTURE ? input_ : output_;
    // The highest shared rate is the default. Except on major version 6, the rate the channel's
    // clock runs at now wins if it lies in the overlap: with 44100 to 48000 and a clock at 44100
    // the result is 44100, not 48000.
    if (major != 6 && channel) {
        const LONG current = GetChannelClockRate(channel);
        if (current > 0 && static_cast<ULONG>(current) >= lowRate && static_cast<ULONG>(current) <= highRate)
            rate = static_cast<ULONG>(current);
    }
    // The largest depth both allow, which must also reach both minimums. A client range of 16 to
    // 32 bits against 16 to 24 gives 24.
    const ULONG bits = std::min(Client->MaximumBitsPerSample, Ours->MaximumBitsPerSample);
    if (bits < Client->MinimumBitsPerSample || bits < Ours->MinimumBitsPerSample || bits == 0)
        return STATUS_NO_MATCH;

    // The DirectSound layout has two ULONGs between the header and the wave format, which makes
    // 112 bytes instead of 104.
    const bool dsound = SameGuid(Ours->DataRange.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    const ULONG size = dsound ? sizeof(KSDATAFORMAT) + 2 * sizeof(ULONG) + sizeof(WAVEFORMATEXTENSIBLE)
                              : sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    // Comes after the matching above, so even a size query is told when there is no match.
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < size || !ResultantFormat)
        return STATUS_BUFFER_TOO_SMALL;

    // Three or more channels are cut to two; zero was turned away by DataRangeIntersection.
    const ULONG channels = Client->MaximumChannels < 3 ? Client->MaximumChannels : 2;
    const ULONG container = ContainerBytes(bits);
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = static_cast<USHORT>(channels);
    wave.Format.nSamplesPerSec = rate;
    // Sizes follow the container, not the valid bits. 24-bit stereo at 48000 has a 4-byte
    // container, a block of 8 bytes, 384000 bytes a second and 32 bits per sample, of which 24 are
    // valid.
    wave.Format.nBlockAlign = static_cast<USHORT>(container * channels);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * rate;
    wave.Format.wBitsPerSample = static_cast<USHORT>(container * 8);
    // 22 bytes, the part of the extensible structure that follows WAVEFORMATEX. AcceptsFormat asks
    // for at least as many.
    wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    // Even a 32-bit match reports 24 valid bits in its 32-bit container.
    wave.Samples.wValidBitsPerSample = static_cast<USHORT>(std::min<ULONG>(bits, 24));
    wave.dwChannelMask = channels == 2 ? KSAUDIO_SPEAKER_STEREO : KSAUDIO_SPEAKER_MONO;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;

    auto* format = static_cast<PKSDATAFORMAT>(ResultantFormat);
    // Also sets the two ULONGs of the DirectSound layout to zero, which nothing below fills in.
    RtlZeroMemory(format, size);
    format->FormatSize = size;
    format->SampleSize = wave.Format.nBlockAlign;
    format->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    // Taken from our range, since the client's specifier may be the wildcard.
    format->Specifier = Ours->DataRange.Specifier;
    PUCHAR waveAt = reinterpret_cast<PUCHAR>(format + 1) + (dsound ? 2 * sizeof(ULONG) : 0);
    RtlCopyMemory(waveAt, &wave, sizeof(wave));
    *ResultantFormatLength = size;
    return STATUS_SUCCESS;
}

// Returns a pointer into DataFormat, not a copy, so it lives no longer than that record. Null
// means the record is not PCM audio, has another specifier, or is too short for what it claims.
const WAVEFORMATEX* CMiniportWavePci::WaveFormatOf(const KSDATAFORMAT* DataFormat) {
    if (!DataFormat || DataFormat->FormatSize < sizeof(KSDATAFORMAT) ||
        !SameGuid(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !SameGuid(DataFormat->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
        return nullptr;
    ULONG offset = 0;
    if (SameGuid(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        offset = sizeof(KSDATAFORMAT);
    else if (SameGuid(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        offset = sizeof(KSDATAFORMAT) + 2 * sizeof(ULONG);
    else
        return nullptr;
    // The fixed part has to fit before cbSize may be read for the next check. For a plain wave
    // format that is 64 + 18 = 82 bytes, and an extension of 22 brings it to 104.
    if (DataFormat->FormatSize < offset + sizeof(WAVEFORMATEX))
        return nullptr;
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(DataFormat) + offset);
    // The extension the format claims lies within the record too.
    if (DataFormat->FormatSize < offset + sizeof(WAVEFORMATEX) + wave->cbSize)
        return nullptr;
    return wave;
}

// Checks the format's own consistency first, then asks the channel. StreamFormat is optional and
// is written when the format is accepted; a refusal leaves it untouched.
BOOLEAN CMiniportWavePci::AcceptsFormat(TChannel* Channel, const WAVEFORMATEX* Format,
                                        StreamFormatRequest* StreamFormat) {
    if (!Channel || !Format)
        return FALSE;
    if (Format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The order matters: cbSize must show that the extension is there before SubFormat, which
        // lies in it, is read.
        if (Format->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) ||
            !SameGuid(reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(Format)->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
            return FALSE;
    } else if (Format->wFormatTag != WAVE_FORMAT_PCM) {
        return FALSE;
    }
    // The block size has to match the container exactly: 24-bit stereo gives 3 bytes per sample
    // and needs a block of 6.
    const ULONG bytes = Format->wBitsPerSample / 8;
    if (Format->nChannels < 1 || Format->nChannels > 2 || bytes < 1 || bytes > 4 ||
        Format->nBlockAlign != Format->nChannels * bytes)
        return FALSE;
    StreamFormatRequest request{};
    // An extensible PCM format is passed on as plain PCM, so the channel check sees one tag for
    // both.
    request.FormatTag = WAVE_FORMAT_PCM;
    request.Channels = Format->nChannels;
    request.SampleRate = Format->nSamplesPerSec;
    request.BytesPerSample = bytes;
    request.BlockAlign = Format->nBlockAlign;
    request.ControlOpen = 0;
    if (!ChannelFormatSupported(Channel, &request))
        return FALSE;
    if (StreamFormat)
        *StreamFormat = request;
    return TRUE;
}

// ---- port and streams ---------------------------------------------------------------------------------

STDMETHODIMP_(NTSTATUS)
CMiniportWavePci::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
                       PSERVICEGROUP* ServiceGroup) {
    UNREFERENCED_PARAMETER(UnknownAdapter);
    UNREFERENCED_PARAMETER(ResourceList);
    if (!Port || !ServiceGroup)
        return STATUS_INVALID_PARAMETER;
    LONG minimumDb = 0, maximumDb = 0, minimumRaw = 0, maximumRaw = 0;
    // The range values are not used; the call serves as a test that the input has a gain. The
    // levels read next go into renderLevels_, which despite its name caches the input gain for
    // GetLevel and SetLevel.
    if (input_ && GetInputGainRange(input_, &minimumDb, &maximumDb, &minimumRaw, &maximumRaw)) {
        GetInputGainLevels(input_, &renderLevels_[0], &renderLevels_[1]);
        bothLevel_ = renderLevels_[0];
    }
    *ServiceGroup = nullptr;
    if (port_)
        port_->Release();
    port_ = Port;
    // The miniport's own reference, held until a further Init replaces the port or the destructor
    // runs.
    port_->AddRef();
    // Asks for scatter/gather with 32-bit addresses, no 64-bit ones, and transfers of up to 65536
    // bytes. Its status is the result of Init, so without the DMA channel Init fails.
    return port_->NewMasterDmaChannel(&dmaChannel_, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE,
                                      Width32Bits, MaximumDmaSpeed, 0x10000, 0);
}

// A group that is returned carries a new reference, which the caller has to release or pass on.
// Without an adapter the result is null.
PSERVICEGROUP CMiniportWavePci::AdapterServiceGroup() {
    PSERVICEGROUP group = adapter_ ? adapter_->ServiceGroup() : nullptr;
    if (group)
        group->AddRef();
    return group;
}

STDMETHODIMP_(NTSTATUS)
CMiniportWavePci::NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                            PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                            PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) {
    if (!Stream || !DmaChannel || !ServiceGroup || !PortStream)
        return STATUS_INVALID_PARAMETER;
    *Stream = nullptr;
    CWaveStream* stream = nullptr;
    NTSTATUS status = Capture ? CreateCaptureStream(&stream, OuterUnknown, PoolType)
                              : CreateRenderStream(&stream, OuterUnknown, PoolType);
    if (!NT_SUCCESS(status))
        return status;
    // Taken after the stream exists, so the early return above has no group to give back.
    PSERVICEGROUP group = AdapterServiceGroup();
    status = stream->InitStream(this, PortStream, Pin, Capture, DataFormat, group, Capture ? input_ : output_);
    if (!NT_SUCCESS(status)) {
        // On failure both the group's reference and the new stream are released, and *Stream is
        // still null from the start of the call.
        if (group)
            group->Release();
        stream->Release();
        return status;
    }
    *Stream = stream;
    // The streams share one DMA channel, so the caller gets a reference of its own. The group
    // needs no further AddRef: the reference taken above passes to the caller.
    if (dmaChannel_)
        dmaChannel_->AddRef();
    *DmaChannel = dmaChannel_;
    *ServiceGroup = group;
    return STATUS_SUCCESS;
}

// ---- nodes --------------------------------------------------------------------------------------------

BOOLEAN CMiniportWavePci::IsMasterVolumeNode(ULONG Node) {
    // Recognises the node by its name in the description, not by a fixed index, so a change in
    // node order needs no change here. A node out of range gives FALSE as well; for gets and sets
    // CheckChannelValue has already refused it.
    PPCFILTER_DESCRIPTOR description = nullptr;
    if (!NT_SUCCESS(GetDescription(&description)) || Node >= description->NodeCount)
        return FALSE;
    const GUID* name = description->Nodes[Node].Name;
    return name && SameGuid(*name, KSAUDFNAME_MASTER_VOLUME);
}

STDMETHODIMP_(ULONG) CMiniportWavePci::NodeChannels(ULONG Node) {
    PPCFILTER_DESCRIPTOR description = nullptr;
    // The zero for an unknown node makes CheckChannelValue refuse the request.
    if (!NT_SUCCESS(GetDescription(&description)) || Node >= description->NodeCount)
        return 0;
    // The volume and mute nodes are stereo; the device-specific node has no levels.
    return description->Nodes[Node].AutomationTable ? 2 : 0;
}

STDMETHODIMP_(TChannel*) CMiniportWavePci::PinChannel(ULONG Pin) {
    if (Pin == WAVE_PIN_RENDER)
        return output_;
    // The capture channel is given out if the description has the pin as well; an input that
    // exists without a pin yields null.
    return Pin == WAVE_PIN_CAPTURE && HasCapturePin() ? input_ : nullptr;
}

STDMETHODIMP_(NTSTATUS) CMiniportWavePci::GetLevel(ULONG Node, LONG Channel, PLONG Level) {
    // Unlike SetLevel, a read needs a single channel, so WAVE_NODE_ALL_CHANNELS is refused when it
    // is negative.
    if (!Level || Channel < 0 || Channel > 1)
        return STATUS_INVALID_PARAMETER;
    // The master volume is asked of the output channel each time. Any other node is answered from
    // renderLevels_, the values read in Init or last set.
    if (IsMasterVolumeNode(Node)) {
        if (!output_)
            return STATUS_INVALID_DEVICE_REQUEST;
        GetVolumeDb(output_, Channel, Level);
        return STATUS_SUCCESS;
    }
    *Level = renderLevels_[Channel];
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWavePci::SetLevel(ULONG Node, LONG Channel, LONG Level) {
    if (Channel < WAVE_NODE_ALL_CHANNELS || Channel > 1)
        return STATUS_INVALID_PARAMETER;
    if (IsMasterVolumeNode(Node)) {
        if (!output_)
            return STATUS_INVALID_DEVICE_REQUEST;
        if (Channel == WAVE_NODE_ALL_CHANNELS)
            SetVolumeDbBoth(output_, Level, Level);
        else
            SetVolumeDb(output_, Channel, Level);
        return STATUS_SUCCESS;
    }
    // Setting all channels also records the common level in bothLevel_; setting one channel leaves
    // that value as it was.
    if (Channel == WAVE_NODE_ALL_CHANNELS) {
        renderLevels_[0] = renderLevels_[1] = Level;
        bothLevel_ = Level;
    } else {
        renderLevels_[Channel] = Level;
    }
    // The call takes both levels, so the cached level of the channel that did not change goes
    // along with the new one. Without an input the levels are still kept in the cache.
    if (input_)
        SetInputGainLevels(input_, renderLevels_[0], renderLevels_[1]);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWavePci::GetLevelRange(ULONG Node, PLONG Minimum, PLONG Maximum, PULONG Step) {
    if (!Minimum || !Maximum || !Step)
        return STATUS_INVALID_PARAMETER;
    *Step = KS_LEVEL_STEP;
    // Levels are in steps of 1/65536 dB, so the scale limits are multiplied up: a low limit of -90
    // is reported as -5898240. The master volume takes its limits from the output's bank, other
    // nodes from the input gain range.
    if (IsMasterVolumeNode(Node)) {
        if (!output_)
            return STATUS_INVALID_DEVICE_REQUEST;
        *Minimum = output_->Bank->VolumeScaleOutLow * 65536;
        *Maximum = output_->Bank->VolumeScaleOutHigh * 65536;
        return STATUS_SUCCESS;
    }
    LONG minimumDb = 0, maximumDb = 0, minimumRaw = 0, maximumRaw = 0;
    if (!GetInputGainRange(input_, &minimumDb, &maximumDb, &minimumRaw, &maximumRaw))
        return STATUS_INVALID_DEVICE_REQUEST;
    *Minimum = minimumDb * 65536;
    *Maximum = maximumDb * 65536;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWavePci::GetMute(ULONG Node, LONG Channel, PLONG Value) {
    UNREFERENCED_PARAMETER(Node);
    if (!Value || Channel < WAVE_NODE_ALL_CHANNELS || Channel > 1)
        return STATUS_INVALID_PARAMETER;
    if (!output_)
        return STATUS_INVALID_DEVICE_REQUEST;
    // One ULONG holds both mutes, channel 0 in the low 16 bits and channel 1 in the high 16. A
    // pair of 0x00010000 reads as 0 for channel 0 and 1 for channel 1. For all channels the answer
    // is muteBoth_, the value last set that way, not something worked out from the pair.
    ULONG pair = 0;
    GetChannelMute(output_, &pair);
    if (Channel == 0)
        *Value = static_cast<LONG>(pair & 0xFFFF);
    else if (Channel == 1)
        *Value = static_cast<LONG>(pair >> 16);
    else
        *Value = muteBoth_;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWavePci::SetMute(ULONG Node, LONG Channel, LONG Value) {
    UNREFERENCED_PARAMETER(Node);
    if (Channel < WAVE_NODE_ALL_CHANNELS || Channel > 1)
        return STATUS_INVALID_PARAMETER;
    if (!output_)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The current pair is read first so that setting one channel keeps the other: with 0x00000001,
    // a value of 5 for channel 1 becomes 1 and gives 0x00010001.
    ULONG pair = 0;
    GetChannelMute(output_, &pair);
    const ULONG half = Value ? 1 : 0;
    // Written as tests for not the other channel, so WAVE_NODE_ALL_CHANNELS passes both and
    // changes both halves.
    if (Channel != 1)
        pair = (pair & 0xFFFF0000u) | half;
    if (Channel != 0)
        pair = (pair & 0x0000FFFFu) | (half << 16);
    if (Channel == WAVE_NODE_ALL_CHANNELS)
        muteBoth_ = static_cast<LONG>(half);
    SetChannelMute(output_, pair);
    return STATUS_SUCCESS;
}

// On TRUE the caller owns a reference and must release it, as RaiseNodeEvent and
// ControlChangeEventHandler do. On FALSE the pointer is null, provided PortEvents itself was
// given, and there is nothing to release.
STDMETHODIMP_(BOOLEAN) CMiniportWavePci::GetPortEvents(PPORTEVENTS* PortEvents) {
    if (!PortEvents)
        return FALSE;
    *PortEvents = nullptr;
    if (!port_)
        return FALSE;
    PVOID events = nullptr;
    if (!NT_SUCCESS(port_->QueryInterface(IID_IPortEvents, &events)) || !events)
        return FALSE;
    *PortEvents = static_cast<PPORTEVENTS>(events);
    return TRUE;
}
