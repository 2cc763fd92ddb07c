// The filter descriptions of the WavePci subdevices as data: data ranges,
// automation tables, pins, nodes and connections of each bank, and the
// tables that choose a description by card, bank, channel and Windows version.
#include "wavetables.h"

#include <array>

// Assembles PortCls filter descriptors in memory from a few constant tables. The first lookup
// constructs a single table object: its constructor fills a bank's data ranges, builds one
// description shared by the whole bank and one for each card and channel, and records both in a
// two-row index. Later lookups only read that index. The descriptors point at pins, ranges and
// names inside the same object, so it must stay where it was built for as long as they are in use.
const GUID BridgeOutPinName = {0x185FEDF7, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

GUID VistaBridgePinName(ULONG Card, ULONG Bank, ULONG Channel, ULONG Pin) {
    // One family of names; the low word of the first field tells the entry apart.
    GUID name = {0x5E3A0000, 0x7C41, 0x4D2B, {0x9E, 0x06, 0x3F, 0x58, 0xB1, 0x7A, 0xC2, 0x24}};
    // Each argument gets four bits, so a value above 15 would spill into its neighbour's field and
    // two pins could share a name. Card 1, bank 3, channel 2, pin 3 gives 0x1323, hence Data1
    // 0x5E3A1323.
    name.Data1 |= (Card << 12) | (Bank << 8) | (Channel << 4) | Pin;
    return name;
}

namespace {

constexpr ULONG Banks = 4;
constexpr ULONG Cards = 4;
// No bank may exceed four channels, because WAVE_FILTER_INDEX gives a bank only four slots.
constexpr ULONG ChannelsOfBank[Banks] = {1, 1, 2, 4};

// ---- data ranges ---------------------------------------------------------------------------------------
constexpr ULONG RenderRates[Banks][2] = {{6000, 192000}, {32000, 192000}, {1800, 272000}, {1800, 272000}};
// Bank 2 has no capture, so its zero rates go into a range that only a pin outside its PinCount
// refers to.
constexpr ULONG CaptureRates[Banks][2] = {{6000, 212000}, {28000, 212000}, {0, 0}, {1800, 272000}};

} // namespace

KSDATARANGE_AUDIO WavePcmRange(const GUID& Specifier, const ULONG Rates[2]) {
    KSDATARANGE_AUDIO range{};
    // The size of the whole audio structure, not of the embedded header, tells a reader that
    // channel, bit and rate limits follow.
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = Specifier;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 8;
    range.MaximumBitsPerSample = 32;
    range.MinimumSampleFrequency = Rates[0];
    range.MaximumSampleFrequency = Rates[1];
    return range;
}

namespace {

KSDATARANGE AnalogRange() {
    KSDATARANGE range{};
    range.FormatSize = sizeof(KSDATARANGE);
    range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return range;
}

// The arrays hold addresses of the ranges beside them, in the pointer-list form that pin
// descriptors take. A copied BankRanges would still point into the original.
struct BankRanges {
    KSDATARANGE_AUDIO RenderWave, RenderDsound, CaptureWave;
    std::array<PKSDATARANGE, 2> Render;
    std::array<PKSDATARANGE, 1> Capture;
};

// ---- automation tables ---------------------------------------------------------------------------------
const PCPROPERTY_ITEM FilterProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, NodePropertyHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(FilterAutomation, FilterProperties);

const PCPROPERTY_ITEM VolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, NodePropertyHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     NodePropertyHandler},
};
const PCPROPERTY_ITEM MuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, NodePropertyHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     NodePropertyHandler},
};
// Lets a client ask to be told when the level or mute changes; the volume and mute tables share
// this list.
const PCEVENT_ITEM ControlChangeEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, ControlChangeEventHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(VolumeAutomation, VolumeProperties, ControlChangeEvents);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(MuteAutomation, MuteProperties, ControlChangeEvents);

// ---- nodes and connections -----------------------------------------------------------------------------
const PCNODE_DESCRIPTOR FullNodes[] = {
    {0, &VolumeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},
    {0, &MuteAutomation, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE},
    {0, nullptr, &KSNODETYPE_DEV_SPECIFIC, nullptr},
};
// Node numbers are positions in the array, so in bank 2 node 0 is the device-specific node and
// WAVE_NODE_VOLUME does not apply.
const PCNODE_DESCRIPTOR RenderOnlyNodes[] = {
    {0, nullptr, &KSNODETYPE_DEV_SPECIFIC, nullptr},
};

// Each row reads from-node, from-pin, to-node, to-pin; PCFILTER_NODE makes the pin number one of
// the filter's own. On a node, pin 1 is the input and pin 0 the output. Playback runs through
// volume and mute to the bridge, capture through node 2, the third entry of FullNodes, so
// reordering the nodes means renumbering these rows.
const PCCONNECTION_DESCRIPTOR FullConnections[] = {
    {PCFILTER_NODE, WAVE_PIN_RENDER, WAVE_NODE_VOLUME, 1},
    {WAVE_NODE_VOLUME, 0, WAVE_NODE_MUTE, 1},
    {WAVE_NODE_MUTE, 0, PCFILTER_NODE, WAVE_PIN_BRIDGE_OUT},
    {PCFILTER_NODE, WAVE_PIN_BRIDGE_IN, 2, 1},
    {2, 0, PCFILTER_NODE, WAVE_PIN_CAPTURE},
};
const PCCONNECTION_DESCRIPTOR RenderOnlyConnections[] = {
    {PCFILTER_NODE, WAVE_PIN_RENDER, 0, 1},
    {0, 0, PCFILTER_NODE, WAVE_PIN_BRIDGE_OUT},
};

// ---- pins ----------------------------------------------------------------------------------------------
PCPIN_DESCRIPTOR StreamPin(KSPIN_DATAFLOW Flow, const PKSDATARANGE* Ranges, ULONG RangeCount) {
    PCPIN_DESCRIPTOR pin{};
    // One open instance at a time, for the filter and globally: a second open fails until the
    // first pin is closed.
    pin.MaxGlobalInstanceCount = 1;
    pin.MaxFilterInstanceCount = 1;
    pin.KsPinDescriptor.DataRangesCount = RangeCount;
    pin.KsPinDescriptor.DataRanges = Ranges;
    pin.KsPinDescriptor.DataFlow = Flow;
    // Sink holds for capture as well: the client sends the requests in both directions, and
    // DataFlow alone tells which way the audio goes.
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// A bridge pin stands for a fixed connection, so its instance counts stay zero and nobody can open
// it. A null Name leaves the pin without a name of its own.
PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW Flow, const PKSDATARANGE* Range, const GUID* Category, const GUID* Name) {
    PCPIN_DESCRIPTOR pin{};
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = Range;
    pin.KsPinDescriptor.DataFlow = Flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    pin.KsPinDescriptor.Category = Category;
    pin.KsPinDescriptor.Name = Name;
    return pin;
}

// One filter description with the pins it points to.
struct WaveFilter {
    std::array<PCPIN_DESCRIPTOR, 4> Pins;
    // Pin descriptors keep only a pointer to their name, so the generated GUIDs need storage that
    // lives as long as the pins. Only the PerChannel filters fill it.
    GUID BridgeNames[2];
    PCFILTER_DESCRIPTOR Descriptor;
};

struct WaveTables {
    KSDATARANGE Analog = AnalogRange();
    PKSDATARANGE AnalogRanges[1] = {&Analog};
    BankRanges Ranges[Banks];
    WaveFilter PerBank[Banks];                   // every version but 6
    WaveFilter PerChannel[WAVE_FILTER_ENTRIES];  // version 6
    // Row 0 serves every version but 6, row 1 version 6. Slots the constructor does not reach stay
    // null, such as index 1, which would be a second channel of bank 0.
    const PCFILTER_DESCRIPTOR* Entries[2][WAVE_FILTER_ENTRIES] = {};

    WaveTables() {
        for (ULONG bank = 0; bank < Banks; ++bank) {
            BankRanges& r = Ranges[bank];
            r.RenderWave = WavePcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, RenderRates[bank]);
            r.RenderDsound = WavePcmRange(KSDATAFORMAT_SPECIFIER_DSOUND, RenderRates[bank]);
            r.CaptureWave = WavePcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, CaptureRates[bank]);
            r.Render = {&r.RenderWave.DataRange, &r.RenderDsound.DataRange};
            r.Capture = {&r.CaptureWave.DataRange};
            // Outside version 6 the cards and channels of a bank share this description, so it
            // carries the fixed bridge-out name and leaves the bridge-in pin unnamed.
            Build(&PerBank[bank], bank, &KSNODETYPE_SPEAKER, &BridgeOutPinName, nullptr);
            for (ULONG card = 0; card < Cards; ++card) {
                for (ULONG channel = 0; channel < ChannelsOfBank[bank]; ++channel) {
                    const ULONG index = WAVE_FILTER_INDEX(card, bank, channel);
                    WaveFilter* filter = &PerChannel[index];
                    filter->BridgeNames[0] = VistaBridgePinName(card, bank, channel, WAVE_PIN_BRIDGE_OUT);
                    filter->BridgeNames[1] = VistaBridgePinName(card, bank, channel, WAVE_PIN_BRIDGE_IN);
                    Build(filter, bank, &KSNODETYPE_LINE_CONNECTOR, &filter->BridgeNames[0], &filter->BridgeNames[1]);
                    // Bank 3 has 4 cards with 4 channels each, so 16 slots of row 0 point to one
                    // descriptor, while row 1 gets a separate one per slot. Card 2, bank 3,
                    // channel 1 lands at 32 + 12 + 1 = 45.
                    Entries[0][index] = &PerBank[bank].Descriptor;
                    Entries[1][index] = &filter->Descriptor;
                }
            }
        }
    }

    void Build(WaveFilter* Filter, ULONG Bank, const GUID* BridgeOutCategory, const GUID* BridgeOutName,
               const GUID* BridgeInName) {
        BankRanges& r = Ranges[Bank];
        const bool renderOnly = Bank == 2;
        Filter->Pins[WAVE_PIN_RENDER] = StreamPin(KSPIN_DATAFLOW_IN, r.Render.data(), 2);
        Filter->Pins[WAVE_PIN_BRIDGE_OUT] = BridgePin(KSPIN_DATAFLOW_OUT, AnalogRanges, BridgeOutCategory, BridgeOutName);
        Filter->Pins[WAVE_PIN_CAPTURE] = StreamPin(KSPIN_DATAFLOW_OUT, r.Capture.data(), 1);
        Filter->Pins[WAVE_PIN_BRIDGE_IN] =
            BridgePin(KSPIN_DATAFLOW_IN, AnalogRanges, &KSNODETYPE_LINE_CONNECTOR, BridgeInName);
        PCFILTER_DESCRIPTOR& d = Filter->Descriptor;
        d.Version = 0;
        d.AutomationTable = &FilterAutomation;
        d.PinSize = sizeof(PCPIN_DESCRIPTOR);
        // All four pins are filled in either case. The render and bridge-out pins come first in
        // the array, so a count of 2 hides the capture side; renumbering the pins would break
        // that.
        d.PinCount = renderOnly ? 2 : 4;
        d.Pins = Filter->Pins.data();
        d.NodeSize = sizeof(PCNODE_DESCRIPTOR);
        // Node and connection tables must be switched together, since the connections refer to
        // nodes by position.
        d.NodeCount = renderOnly ? PC_ARRAY_COUNT(RenderOnlyNodes) : PC_ARRAY_COUNT(FullNodes);
        d.Nodes = renderOnly ? RenderOnlyNodes : FullNodes;
        d.ConnectionCount = renderOnly ? PC_ARRAY_COUNT(RenderOnlyConnections) : PC_ARRAY_COUNT(FullConnections);
        d.Connections = renderOnly ? RenderOnlyConnections : FullConnections;
        d.CategoryCount = 0;
        d.Categories = nullptr;
    }
};

// Built on the first call and never moved or changed afterwards, so the descriptor pointers handed
// out remain valid while the driver is loaded.
const WaveTables& Tables() {
    static const WaveTables tables;
    return tables;
}

} // namespace

const PCFILTER_DESCRIPTOR* WaveFilterDescription(ULONG Index, ULONG OsMajorVersion) {
    if (Index >= WAVE_FILTER_ENTRIES)
        return nullptr;
    // Only major version 6 selects row 1; 5 and 10 both use the shared bank descriptions. The
    // result can still be null for an index within range.
    return Tables().Entries[OsMajorVersion == 6 ? 1 : 0][Index];
}
