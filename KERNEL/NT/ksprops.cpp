// The property and event handlers of the WavePci filters' automation tables
// (the pin's constrained data ranges, the volume, mute and CPU-resources
// properties of the nodes, the control-change event), and the node events
// the card engine raises when a volume or mute changes.
#include "wavetables.h"
#include "wavenodes.h"
#include "enginehooks.h"
#include "mixer.h"
#include "channels.h"

namespace {

constexpr ULONG AccessGetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;                 // 513
constexpr ULONG AccessGetSetBasic = AccessGetBasic | KSPROPERTY_TYPE_SET;                           // 515
// 40 bytes of description, 16 of members header and 16 of stepped range, which VolumeBasicSupport
// writes back to back.
constexpr ULONG VolumeDescriptionBytes =
    sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG); // 72
// An 8-byte header and two ranges of 88 bytes each; a range has 84 bytes of fields and is padded
// because it is aligned to 8.
constexpr ULONG ConstrainedRangesBytes = sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(KSDATARANGE_AUDIO);  // 184

bool Is(const GUID* Set, const GUID& Expected) {
    return Set && IsEqualGUID(*Set, Expected);
}

// Holds the miniport's node interface for the request.
class NodesOf {
public:
    // A null miniport, or one without IWaveNodes, leaves nodes_ null and reports no error. Callers
    // test the object before they use the arrow operator, which does not check.
    explicit NodesOf(PUNKNOWN Miniport) {
        PVOID nodes = nullptr;
        if (Miniport && NT_SUCCESS(Miniport->QueryInterface(IID_IWaveNodes, &nodes)))
            nodes_ = static_cast<PWAVENODES>(nodes);
    }
    // Gives back the reference QueryInterface took, so the interface stays held for as long as the
    // object is in scope.
    ~NodesOf() {
        if (nodes_)
            nodes_->Release();
    }
    // A copy would release the same single reference a second time.
    NodesOf(const NodesOf&) = delete;
    NodesOf& operator=(const NodesOf&) = delete;
    PWAVENODES operator->() const { return nodes_; }
    PWAVENODES Get() const { return nodes_; }
    explicit operator bool() const { return nodes_ != nullptr; }

private:
    PWAVENODES nodes_ = nullptr;
};

// Writes a basic-support description of a general property type at Value.
PKSPROPERTY_DESCRIPTION WritePropertyDescription(PVOID Value, ULONG Access, VARTYPE Type, ULONG DescriptionSize,
                                                 ULONG MembersListCount) {
    auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(Value);
    description->AccessFlags = Access;
    // May exceed what the buffer receives: VolumeBasicSupport passes 72 even when it writes 40
    // bytes, which tells the client how much to ask for.
    description->DescriptionSize = DescriptionSize;
    description->PropTypeSet.Set = KSPROPTYPESETID_General;
    description->PropTypeSet.Id = Type;
    description->PropTypeSet.Flags = 0;
    description->MembersListCount = MembersListCount;
    description->Reserved = 0;
    return description;
}

// Answers by buffer size. Zero is a size query and gets 40 as the size needed, 1 to 3 bytes are
// refused, 4 to 39 get the access flags alone, and 40 or more get the description. With HasType
// false, as for CpuResources, there is no type to describe and a large buffer gets just the flags
// too.
NTSTATUS GenericBasicSupport(PPCPROPERTY_REQUEST Request, ULONG Access, VARTYPE Type, bool HasType) {
    const ULONG size = Request->ValueSize;
    // Tested before Value, since a size query may come without a buffer.
    if (size == 0) {
        Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (size < sizeof(ULONG) || !Request->Value)
        return STATUS_BUFFER_TOO_SMALL;
    if (size < sizeof(KSPROPERTY_DESCRIPTION) || !HasType) {
        *static_cast<PULONG>(Request->Value) = Access;
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    WritePropertyDescription(Request->Value, Access, Type, sizeof(KSPROPERTY_DESCRIPTION), 0);
    Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

// Stricter about sizes than GenericBasicSupport: exactly 4 bytes get the access flags, other sizes
// below 40 are refused, 40 to 71 get the description without the range, and 72 or more get both.
NTSTATUS VolumeBasicSupport(PPCPROPERTY_REQUEST Request, NodesOf& Nodes) {
    const ULONG size = Request->ValueSize;
    if (size == 0) {
        Request->ValueSize = VolumeDescriptionBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (!Request->Value)
        return STATUS_BUFFER_TOO_SMALL;
    if (size == sizeof(ULONG)) {
        *static_cast<PULONG>(Request->Value) = AccessGetSetBasic;
        return STATUS_SUCCESS;
    }
    if (size < sizeof(KSPROPERTY_DESCRIPTION))
        return STATUS_BUFFER_TOO_SMALL;
    LONG minimum = 0, maximum = 0;
    ULONG step = 0;
    const bool withRange = size >= VolumeDescriptionBytes;
    if (withRange) {
        // Read before anything is written, so a failure leaves the buffer as it was.
        const NTSTATUS status = Nodes->GetLevelRange(Request->Node, &minimum, &maximum, &step);
        if (!NT_SUCCESS(status))
            return status;
    }
    auto* description = WritePropertyDescription(Request->Value, AccessGetSetBasic, VT_I4, VolumeDescriptionBytes, 1);
    // Holds for the short answer; it is raised to 72 further down, once the members have been
    // written.
    Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    if (!withRange)
        return STATUS_SUCCESS;
    // The header starts at offset 40, right after the description, and the stepped range at offset
    // 56, right after the header.
    auto* members = reinterpret_cast<PKSPROPERTY_MEMBERSHEADER>(description + 1);
    members->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    members->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    members->MembersCount = 1;
    members->Flags = 0;
    auto* stepping = reinterpret_cast<PKSPROPERTY_STEPPING_LONG>(members + 1);
    stepping->SteppingDelta = step;
    stepping->Reserved = 0;
    stepping->Bounds.SignedMinimum = minimum;
    stepping->Bounds.SignedMaximum = maximum;
    Request->ValueSize = VolumeDescriptionBytes;
    return STATUS_SUCCESS;
}

// The value of a get or set is one LONG and the instance starts with the
// channel; both are checked before either is touched.
NTSTATUS CheckChannelValue(PPCPROPERTY_REQUEST Request, NodesOf& Nodes, PLONG Channel) {
    // Together with the next test this leaves exactly four bytes of value, so ChannelValue can
    // read or write one LONG through it.
    if (!Request->Value || Request->ValueSize > sizeof(LONG))
        return STATUS_UNSUCCESSFUL;
    if (Request->ValueSize < sizeof(LONG) || Request->InstanceSize < sizeof(LONG) || !Request->Instance)
        return STATUS_BUFFER_TOO_SMALL;
    const LONG channel = *static_cast<const LONG*>(Request->Instance);
    const ULONG channels = Nodes->NodeChannels(Request->Node);
    // A node without channels is refused whatever the channel. With two channels, 0, 1 and
    // WAVE_NODE_ALL_CHANNELS pass and 2 fails. The cast keeps the comparison signed; unsigned, a
    // negative channel would turn into a huge number and be refused.
    if (channels == 0 || channel < WAVE_NODE_ALL_CHANNELS || channel >= static_cast<LONG>(channels))
        return STATUS_INVALID_PARAMETER;
    *Channel = channel;
    return STATUS_SUCCESS;
}

// A get or set of one channel's LONG through the node interface's getter or setter.
NTSTATUS ChannelValue(PPCPROPERTY_REQUEST Request, NodesOf& Nodes,
                      NTSTATUS (IWaveNodes::*Get)(ULONG, LONG, PLONG), NTSTATUS (IWaveNodes::*Set)(ULONG, LONG, LONG)) {
    LONG channel = 0;
    // Has to come first: the accesses through Value below rely on its null and size checks.
    NTSTATUS status = CheckChannelValue(Request, Nodes, &channel);
    if (!NT_SUCCESS(status))
        return status;
    auto* value = static_cast<PLONG>(Request->Value);
    // Tested before the set bit, so a verb that carried both would be handled as a get.
    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        // The getter fills a local, so a failed get leaves the client's buffer as it was.
        LONG read = 0;
        // Get() supplies the raw pointer because NodesOf overloads the arrow operator but not the
        // one for member pointers.
        status = (Nodes.Get()->*Get)(Request->Node, channel, &read);
        if (NT_SUCCESS(status))
            *value = read;
        return status;
    }
    if (Request->Verb & KSPROPERTY_TYPE_SET)
        return (Nodes.Get()->*Set)(Request->Node, channel, *value);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS VolumeLevel(PPCPROPERTY_REQUEST Request, NodesOf& Nodes) {
    // Split off before ChannelValue, because a basic-support request needs no channel in its
    // instance and has its own buffer sizes.
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return VolumeBasicSupport(Request, Nodes);
    return ChannelValue(Request, Nodes, &IWaveNodes::GetLevel, &IWaveNodes::SetLevel);
}

NTSTATUS Mute(PPCPROPERTY_REQUEST Request, NodesOf& Nodes) {
    // Mute reports its type but no range, so the generic description is enough.
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return GenericBasicSupport(Request, AccessGetSetBasic, VT_I4, true);
    return ChannelValue(Request, Nodes, &IWaveNodes::GetMute, &IWaveNodes::SetMute);
}

NTSTATUS CpuResources(PPCPROPERTY_REQUEST Request) {
    // The access flags leave out set, in line with the refusal of any verb without the get bit
    // below.
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return GenericBasicSupport(Request, AccessGetBasic, VT_EMPTY, false);
    if (!(Request->Verb & KSPROPERTY_TYPE_GET))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!Request->Value || Request->ValueSize > sizeof(ULONG))
        return STATUS_UNSUCCESSFUL;
    if (Request->ValueSize < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    *static_cast<PULONG>(Request->Value) = KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
    return STATUS_SUCCESS;
}

// The pin's two audio ranges with the rates its channel can take now.
NTSTATUS ConstrainedDataRanges(PPCPROPERTY_REQUEST Request, NodesOf& Nodes) {
    // Answered before the instance is read, so this request needs no pin number.
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return GenericBasicSupport(Request, AccessGetBasic, VT_I4, true);
    if (!(Request->Verb & KSPROPERTY_TYPE_GET))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (Request->InstanceSize < sizeof(ULONG) || !Request->Instance)
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG pin = *static_cast<const ULONG*>(Request->Instance);
    // Null for a pin number that is neither render nor capture, and also for a pin whose channel
    // is missing.
    TChannel* channel = Nodes->PinChannel(pin);
    if (!channel)
        return STATUS_INVALID_PARAMETER;
    const ULONG size = Request->ValueSize;
    // Comes after the pin check, so a size query for a bad pin fails instead of reporting 184
    // bytes.
    if (size == 0) {
        Request->ValueSize = ConstrainedRangesBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (size < sizeof(ULONG) || !Request->Value)
        return STATUS_BUFFER_TOO_SMALL;
    // Too small for the header, 4 to 7 bytes get the total size as a single ULONG.
    if (size < sizeof(KSMULTIPLE_ITEM)) {
        *static_cast<PULONG>(Request->Value) = ConstrainedRangesBytes;
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    auto* header = static_cast<PKSMULTIPLE_ITEM>(Request->Value);
    // Size and Count describe the full answer even when the header is all that fits. A client with
    // 8 to 183 bytes thus learns that it needs 184 for two ranges.
    header->Size = ConstrainedRangesBytes;
    header->Count = 2;
    if (size < ConstrainedRangesBytes) {
        Request->ValueSize = sizeof(KSMULTIPLE_ITEM);
        return STATUS_SUCCESS;
    }
    LONG low = 0, high = 0;
    GetChannelRateRange(channel, &low, &high);
    auto* ranges = reinterpret_cast<PKSDATARANGE_AUDIO>(header + 1);
    // Both ranges get the same pair of rates, lowest first, and differ in their specifier.
    const ULONG rates[2] = {static_cast<ULONG>(low), static_cast<ULONG>(high)};
    ranges[0] = WavePcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, rates);
    ranges[1] = WavePcmRange(KSDATAFORMAT_SPECIFIER_DSOUND, rates);
    Request->ValueSize = ConstrainedRangesBytes;
    return STATUS_SUCCESS;
}

// Target has to be an IWaveNodes pointer, as the miniport stores in NodeEventTarget. A PVOID
// carries no type, so it is cast back to that interface before it is converted to IUnknown; going
// straight to another base could give a wrong address.
VOID RaiseNodeEvent(PVOID Target, LONG Node) {
    NodesOf nodes(static_cast<PUNKNOWN>(static_cast<IWaveNodes*>(Target)));
    // A null Target ends here too, as NodesOf then holds nothing.
    if (!nodes || Node < 0)
        return;
    PPORTEVENTS events = nullptr;
    // Fails while the miniport has no port, that is before its Init; the event is then dropped.
    if (!nodes->GetPortEvents(&events))
        return;
    // Addressed by node and not by pin: the pin flag is FALSE with a pin number of -1, the node
    // flag is TRUE with the node's number.
    events->GenerateEventList(nullptr, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, static_cast<ULONG>(Node));
    events->Release();
}

} // namespace

NTSTATUS NodePropertyHandler(PPCPROPERTY_REQUEST PropertyRequest) {
    if (!PropertyRequest || !PropertyRequest->PropertyItem)
        return STATUS_INVALID_PARAMETER;
    // Stays in scope until the chosen handler returns, so the handlers borrow the interface by
    // reference and release nothing.
    NodesOf nodes(PropertyRequest->MajorTarget);
    if (!nodes)
        return STATUS_INVALID_DEVICE_REQUEST;
    const PCPROPERTY_ITEM* item = PropertyRequest->PropertyItem;
    // The one property handled here from the pin set. Other pin properties fall through to the
    // audio test and are refused there.
    if (Is(item->Set, KSPROPSETID_Pin) && item->Id == KSPROPERTY_PIN_CONSTRAINEDDATARANGES)
        return ConstrainedDataRanges(PropertyRequest, nodes);
    if (!Is(item->Set, KSPROPSETID_Audio))
        return STATUS_INVALID_DEVICE_REQUEST;
    switch (item->Id) {
    case KSPROPERTY_AUDIO_VOLUMELEVEL:
        return VolumeLevel(PropertyRequest, nodes);
    case KSPROPERTY_AUDIO_MUTE:
        return Mute(PropertyRequest, nodes);
    case KSPROPERTY_AUDIO_CPU_RESOURCES:
        return CpuResources(PropertyRequest);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS ControlChangeEventHandler(PPCEVENT_REQUEST EventRequest) {
    if (!EventRequest)
        return STATUS_INVALID_PARAMETER;
    NodesOf nodes(EventRequest->MajorTarget);
    PPORTEVENTS events = nullptr;
    // Fetched ahead of the switch for all verbs. If it fails, events stays null and an add reports
    // failure, while remove and support still succeed.
    const BOOLEAN hasEvents = nodes ? nodes->GetPortEvents(&events) : FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    switch (EventRequest->Verb) {
    case PCEVENT_VERB_ADD:
        if (EventRequest->EventEntry && hasEvents)
            events->AddEventToEventList(EventRequest->EventEntry);
        else
            status = STATUS_UNSUCCESSFUL;
        break;
    // Both succeed without touching the event list.
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    // Drops the reference GetPortEvents handed out, whichever verb ran.
    if (events)
        events->Release();
    return status;
}

VOID InstallNodeEvents() {
    // From here on the engine's hook leads to RaiseNodeEvent, which finds the port through the
    // miniport it is given.
    EngineHooks.GenerateNodeEvent = RaiseNodeEvent;
}
