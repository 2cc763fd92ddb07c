// The port class tests' fake WavePci miniport.
#include "fake_miniport.h"

#include <stdunk.h>

#include <algorithm>
#include <cstring>

namespace pctest {
namespace {

// Automation handlers are plain functions without a miniport pointer, so Init leaves its log here.
// The miniport initialised last wins, which means tests can exercise the nodes of one miniport at
// a time.
FakeMiniportLog* g_log = nullptr; // the miniport a node handler serves

// The ranges differ in their rates alone. FormatSize covers the whole audio structure, which tells
// a reader that channel, bit and rate fields follow the common header.
KSDATARANGE_AUDIO MakeRange(ULONG minimumRate, ULONG maximumRate) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = 32;
    range.MinimumSampleFrequency = minimumRate;
    range.MaximumSampleFrequency = maximumRate;
    return range;
}

KSDATARANGE_AUDIO g_renderRange = MakeRange(8000, 192000);
KSDATARANGE_AUDIO g_captureRange = MakeRange(44100, 96000);
// An analog range has no audio fields, so its size is that of the bare header.
KSDATARANGE g_analogRange = [] {
    KSDATARANGE range{};
    range.FormatSize = sizeof(KSDATARANGE);
    range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return range;
}();
// Pin descriptors want arrays of pointers to the common header. DataRangeIntersection casts such a
// pointer back to the audio structure, which works because the header is its first member.
PKSDATARANGE g_renderRanges[] = {&g_renderRange.DataRange};
PKSDATARANGE g_captureRanges[] = {&g_captureRange.DataRange};
PKSDATARANGE g_analogRanges[] = {&g_analogRange};

// Serves reads and writes of one channel's level: the instance data is the channel number and the
// value is the level, both LONG. Node, verb and instance size are logged before the checks, so a
// test can inspect refused requests as well.
NTSTATUS VolumeHandler(PPCPROPERTY_REQUEST request) {
    FakeMiniportLog& log = *g_log;
    log.lastNode = request->Node;
    log.lastVerb = request->Verb;
    log.lastInstanceSize = request->InstanceSize;
    if (request->InstanceSize < sizeof(LONG) || request->ValueSize < sizeof(LONG)) {
        request->ValueSize = sizeof(LONG);
        return request->ValueSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    }
    const LONG channel = *static_cast<LONG*>(request->Instance);
    log.lastChannel = channel;
    // The channel indexes log.volume below, so anything but 0 and 1 must stop here; the refused
    // number is already logged.
    if (channel < 0 || channel > 1)
        return STATUS_INVALID_PARAMETER;
    if (request->Verb == KSPROPERTY_TYPE_SET) {
        log.volume[channel] = *static_cast<LONG*>(request->Value);
        // The change is told to the clients that asked for it.
        PPORTEVENTS events = nullptr;
        // The port stored by Init is asked for its event interface on each change, and the
        // reference this gives is returned right away. The new level is stored beforehand, so a
        // client that reads it on the event gets the new value.
        if (NT_SUCCESS(log.port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&events)))) {
            // The event is tied to the node, not to a pin, so the pin number is a filler that goes
            // with pinEvent FALSE.
            events->GenerateEventList(nullptr, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, request->Node);
            events->Release();
        }
    } else {
        *static_cast<LONG*>(request->Value) = log.volume[channel];
    }
    request->ValueSize = sizeof(LONG);
    return STATUS_SUCCESS;
}

// Logs each verb, but only adding needs work: the entry is handed to the port's list, where
// GenerateEventList can later find it. Without that step VolumeHandler's events would reach
// nobody.
NTSTATUS ControlChangeHandler(PPCEVENT_REQUEST request) {
    FakeMiniportLog& log = *g_log;
    log.calls.push_back("Event " + std::to_string(request->Verb));
    if (request->Verb == PCEVENT_VERB_ADD) {
        log.lastEvent = request->EventEntry;
        PPORTEVENTS events = nullptr;
        if (!NT_SUCCESS(log.port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&events))))
            return STATUS_UNSUCCESSFUL;
        events->AddEventToEventList(request->EventEntry);
        events->Release();
    }
    return STATUS_SUCCESS;
}

const PCPROPERTY_ITEM g_volumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET, VolumeHandler},
};
const PCEVENT_ITEM g_volumeEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, PCEVENT_ITEM_FLAG_ENABLE, ControlChangeHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(g_volumeTable, g_volumeProperties, g_volumeEvents);

// Uses one number for both the global and the per-filter limit. The bridge pin passes 0, as it
// stands for a fixed connection and is not opened.
PCPIN_DESCRIPTOR MakePin(ULONG instances, PKSDATARANGE* ranges, KSPIN_DATAFLOW flow,
                         KSPIN_COMMUNICATION communication, const GUID* category) {
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = instances;
    pin.MaxFilterInstanceCount = instances;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    pin.KsPinDescriptor.Category = category;
    return pin;
}

// A pin's place in this array is its number, so kRenderPin and kBridgePin have to agree with the
// order here.
const PCPIN_DESCRIPTOR g_pins[] = {
    MakePin(1, g_renderRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    MakePin(1, g_captureRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    MakePin(0, g_analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER),
};
// The order gives the node numbers behind kVolumeNode and kMuteNode. The mute node has no
// automation table, so it offers no properties or events of its own.
const PCNODE_DESCRIPTOR g_nodes[] = {
    {0, &g_volumeTable, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},
    {0, nullptr, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE},
};
// The signal runs from the render pin through volume and mute to the bridge. On a node, pin 1 is
// the input and pin 0 the output. The capture pin takes part in no connection.
const PCCONNECTION_DESCRIPTOR g_connections[] = {
    {PCFILTER_NODE, kRenderPin, kVolumeNode, 1},
    {kVolumeNode, 0, kMuteNode, 1},
    {kMuteNode, 0, PCFILTER_NODE, kBridgePin},
};
// The literal counts are 3 pins, 2 nodes and 3 connections; they must change together with the
// tables above.
PCFILTER_DESCRIPTOR g_filter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, g_pins, sizeof(PCNODE_DESCRIPTOR), 2,
                                g_nodes, 3, g_connections, 0, nullptr};
// Only the render pin and the bridge.
const PCPIN_DESCRIPTOR g_renderOnlyPins[] = {g_pins[0], g_pins[2]};
// Without the capture pin the bridge moves from index 2 to index 1, so kBridgePin cannot be used
// here.
const PCCONNECTION_DESCRIPTOR g_renderOnlyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
PCFILTER_DESCRIPTOR g_renderOnlyFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, g_renderOnlyPins,
                                          sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 1, g_renderOnlyConnections,
                                          0, nullptr};

// A stream that keeps its state in a FakeStreamLog, so a test can still read it after the stream
// is gone. The log must outlive the stream, whose destructor writes to it.
class CFakeStream : public IMiniportWavePciStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CFakeStream(FakeStreamLog* log) : CUnknown(nullptr), log_(log) {}
    ~CFakeStream() override {
        log_->released = true;
        // Gives back the reference NewStream took. Clearing the pointer matters because the log
        // lives on.
        if (log_->port)
            log_->port->Release();
        log_->port = nullptr;
    }
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT format) override {
        log_->formatSize = format->FormatSize;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override {
        log_->states.push_back(state);
        // Entering the run state fetches at once, since the port's mappings may have been ready
        // before and no MappingAvailable call need follow. Leaving it keeps the mappings already
        // held.
        log_->running = state == KSSTATE_RUN;
        if (log_->running)
            log_->Fetch();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONGLONG position) override {
        *position = log_->position;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetAllocatorFraming(PKSALLOCATOR_FRAMING framing) override {
        *framing = KSALLOCATOR_FRAMING{{KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY}, 0, 0, 384, 7, 0};
        return STATUS_SUCCESS;
    }
    // Forgets the mappings from first to last (in the order it got them).
    STDMETHODIMP_(NTSTATUS) RevokeMappings(PVOID first, PVOID last, PULONG revoked) override {
        *revoked = 0;
        // The search for last starts at first, so a pair in the wrong order counts as not found
        // and revokes nothing. With tags 3, 4, 5 and 6 held, revoking 4 to 5 reports 2 and leaves
        // 3 and 6.
        auto begin = std::find_if(log_->mappings.begin(), log_->mappings.end(),
                                  [&](const FakeMapping& m) { return m.tag == first; });
        auto end = std::find_if(begin, log_->mappings.end(), [&](const FakeMapping& m) { return m.tag == last; });
        if (begin == log_->mappings.end() || end == log_->mappings.end())
            return STATUS_SUCCESS;
        *revoked = static_cast<ULONG>(end - begin + 1);
        log_->revoked += *revoked;
        log_->mappings.erase(begin, end + 1);
        return STATUS_SUCCESS;
    }
    // Calls are counted in every state, but mappings are taken only while running.
    STDMETHODIMP_(void) MappingAvailable() override {
        ++log_->mappingAvailable;
        if (log_->running)
            log_->Fetch();
    }
    STDMETHODIMP_(void) Service() override {}

private:
    FakeStreamLog* log_;
};

STDMETHODIMP_(NTSTATUS) CFakeStream::NonDelegatingQueryInterface(REFIID id, PVOID* object) {
    *object = nullptr;
    if (!IsEqualGUIDAligned(id, IID_IUnknown) && !IsEqualGUIDAligned(id, IID_IMiniportWavePciStream))
        return STATUS_INVALID_PARAMETER;
    *object = static_cast<PMINIPORTWAVEPCISTREAM>(this);
    AddRef();
    return STATUS_SUCCESS;
}

// Writes its calls into the test's FakeMiniportLog, which must outlive it. It also offers
// IPowerNotify, through which power changes end up in the same list of calls.
class CFakeMiniport : public IMiniportWavePci, public IPowerNotify, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CFakeMiniport(FakeMiniportLog* log, bool renderOnly) : CUnknown(nullptr), log_(log), renderOnly_(renderOnly) {}
    ~CFakeMiniport() override {
        log_->calls.push_back("Released");
        if (log_->port)
            log_->port->Release();
        log_->port = nullptr;
    }

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* out) override {
        log_->calls.push_back("GetDescription");
        *out = renderOnly_ ? &g_renderOnlyFilter : &g_filter;
        return STATUS_SUCCESS;
    }
    // Gives a WAVEFORMATEX format at the client's channels and the top of
    // both rate ranges; STATUS_NO_MATCH when they do not meet.
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG, PKSDATARANGE clientRange, PKSDATARANGE ours, ULONG outputLength, PVOID result,
                          PULONG resultLength) override {
        // A shorter range has no audio fields, so the size must be checked before the cast below
        // is used.
        if (clientRange->FormatSize < sizeof(KSDATARANGE_AUDIO))
            return STATUS_NO_MATCH;
        auto* client = reinterpret_cast<PKSDATARANGE_AUDIO>(clientRange);
        auto* mine = reinterpret_cast<PKSDATARANGE_AUDIO>(ours);
        // Logged ahead of the rate test, so ranges that find no match are recorded too.
        log_->intersected.push_back(client->MaximumChannels);
        const ULONG rate = std::min(client->MaximumSampleFrequency, mine->MaximumSampleFrequency);
        // The lower of the two maxima must reach the higher of the two minima. A client range of
        // 8000 to 48000 against the capture range of 44100 to 96000 gives 48000, which passes; one
        // of 8000 to 22050 gives 22050, below 44100, and does not match.
        if (rate < std::max(client->MinimumSampleFrequency, mine->MinimumSampleFrequency))
            return STATUS_NO_MATCH;
        *resultLength = sizeof(KSDATAFORMAT_WAVEFORMATEX);
        // A zero length only asks for the size, which has been stored by now; this status tells it
        // apart from a buffer that is too short.
        if (outputLength == 0)
            return STATUS_BUFFER_OVERFLOW;
        if (outputLength < sizeof(KSDATAFORMAT_WAVEFORMATEX))
            return STATUS_BUFFER_TOO_SMALL;
        KSDATAFORMAT_WAVEFORMATEX format{};
        // Copies the format GUIDs from our range. Its FormatSize describes a range, so the next
        // line must replace it with the size of the format.
        format.DataFormat = *ours;
        format.DataFormat.FormatSize = sizeof(format);
        format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
        format.WaveFormatEx.nChannels = static_cast<USHORT>(std::min<ULONG>(client->MaximumChannels, 2));
        format.WaveFormatEx.nSamplesPerSec = rate;
        format.WaveFormatEx.wBitsPerSample = 16;
        // Two bytes per 16-bit sample times the channels: stereo at 48000 gives a block of 4 bytes
        // and 192000 bytes per second.
        format.WaveFormatEx.nBlockAlign = static_cast<USHORT>(2 * format.WaveFormatEx.nChannels);
        format.WaveFormatEx.nAvgBytesPerSec = rate * format.WaveFormatEx.nBlockAlign;
        RtlCopyMemory(result, &format, sizeof(format));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN, PRESOURCELIST, PPORTWAVEPCI port, PSERVICEGROUP* serviceGroup) override {
        log_->calls.push_back("Init");
        *serviceGroup = nullptr;
        // A failure set by the test returns before any reference is taken, so there is nothing to
        // undo.
        if (!NT_SUCCESS(log_->initStatus))
            return log_->initStatus;
        port->AddRef();
        log_->port = port;
        if (log_->serviceGroup) {
            // The caller gets a reference of its own, and the log's pointer remains valid after
            // the caller releases it.
            log_->serviceGroup->AddRef();
            *serviceGroup = log_->serviceGroup;
        }
        g_log = log_;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN, POOL_TYPE, PPORTWAVEPCISTREAM portStream, ULONG pin,
              BOOLEAN capture, PKSDATAFORMAT format, PDMACHANNEL* dmaChannel, PSERVICEGROUP* serviceGroup) override {
        FakeStreamLog& log = log_->stream;
        // Starts the log afresh, so settings a test made on it earlier are lost and have to be
        // made after the stream is created. As there is one log per miniport, only one stream
        // should live at a time.
        log = FakeStreamLog{};
        log.created = true;
        log.pin = pin;
        log.capture = capture != FALSE;
        log.formatSize = format->FormatSize;
        portStream->AddRef();
        log.port = portStream;
        auto* fake = new (NonPagedPool, 'tseT') CFakeStream(&log);
        // A CUnknown object starts with no references; this first one passes to the caller with
        // the pointer.
        fake->NonDelegatingAddRef();
        *stream = fake;
        *dmaChannel = nullptr;
        *serviceGroup = nullptr;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) Service() override { log_->calls.push_back("Service"); }
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE state) override {
        log_->calls.push_back("Power " + std::to_string(state.DeviceState));
    }

private:
    FakeMiniportLog* log_;
    bool renderOnly_;
};

STDMETHODIMP_(NTSTATUS) CFakeMiniport::NonDelegatingQueryInterface(REFIID id, PVOID* object) {
    *object = nullptr;
    // The class inherits IUnknown through both of its interfaces, so the cast must name one of
    // them. Using the same one for each IUnknown query keeps the object's identity stable.
    if (IsEqualGUIDAligned(id, IID_IUnknown) || IsEqualGUIDAligned(id, IID_IMiniport) ||
        IsEqualGUIDAligned(id, IID_IMiniportWavePci))
        *object = static_cast<PMINIPORTWAVEPCI>(this);
    else if (IsEqualGUIDAligned(id, IID_IPowerNotify))
        *object = static_cast<PPOWERNOTIFY>(this);
    else
        return STATUS_INVALID_PARAMETER;
    AddRef();
    return STATUS_SUCCESS;
}

} // namespace

// Takes mappings until the port has no more to give. Depending on autoRelease, each is used up and
// returned at once, or held for the test to inspect and release.
void FakeStreamLog::Fetch() {
    while (true) {
        PHYSICAL_ADDRESS physical{};
        PVOID data = nullptr;
        ULONG bytes = 0;
        ULONG flags = 0;
        // Tags come from a counter, so held mappings stay distinguishable. A refused GetMapping
        // uses up a number too, and gaps do no harm.
        PVOID tag = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(++nextTag));
        if (!NT_SUCCESS(port->GetMapping(tag, &physical, &data, &bytes, &flags)))
            return;
        if (autoRelease) {
            // The card reads (writes) every byte it was given.
            if (capture) {
                // Capture writes the fill byte over the buffer, while render adds the bytes it
                // reads to readSum, so a test can verify the data in either direction. Both must
                // happen before ReleaseMapping, after which the buffer is no longer the stream's.
                std::memset(data, fill, bytes);
            } else {
                for (ULONG b = 0; b < bytes; ++b)
                    readSum += static_cast<UCHAR*>(data)[b];
            }
            // The position advances here alone; mappings that are held and released later through
            // ReleaseOldest do not move it.
            position += bytes;
            port->ReleaseMapping(tag);
            continue;
        }
        mappings.push_back(FakeMapping{tag, static_cast<UCHAR*>(data), bytes, flags});
    }
}

// Returns held mappings in the order they were received, as a card finishing its buffers would.
NTSTATUS FakeStreamLog::ReleaseOldest() {
    if (mappings.empty())
        return STATUS_NOT_FOUND;
    // The tag is copied out because erasing destroys the element. The list is updated before the
    // port is called, so a Fetch triggered from within ReleaseMapping finds it consistent.
    PVOID tag = mappings.front().tag;
    mappings.erase(mappings.begin());
    return port->ReleaseMapping(tag);
}

// Hands the caller the first and only reference. The cast picks the interface that
// NonDelegatingQueryInterface also returns for IUnknown.
PUNKNOWN NewFakeMiniport(FakeMiniportLog* log, bool renderOnly) {
    auto* miniport = new (NonPagedPool, 'tseT') CFakeMiniport(log, renderOnly);
    miniport->NonDelegatingAddRef();
    return static_cast<PMINIPORTWAVEPCI>(miniport);
}

} // namespace pctest
