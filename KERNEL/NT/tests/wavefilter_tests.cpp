// Tests of the WavePci filter descriptions (both tables, every entry) read
// against the values the card's filters must show: pins, nodes,
// connections, data ranges, names and categories.
#include "wavetables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>

namespace {

// Turns the braced text form into a GUID. The eleven conversions are three leading numbers plus
// eight single bytes, so "-A3CC-" fills b[0] with 0xA3 and b[1] with 0xCC. The parts are read as
// unsigned int because %x stores that type, then narrowed to the GUID's smaller fields. Text that
// does not fit fails the running test and is printed.
GUID G(const char* text) {
    unsigned int d1, d2, d3, b[8];
    EXPECT_EQ(std::sscanf(text, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                          &b[4], &b[5], &b[6], &b[7]),
              11)
        << text;
    GUID guid{d1, static_cast<USHORT>(d2), static_cast<USHORT>(d3), {}};
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<UCHAR>(b[i]);
    return guid;
}

// A null pointer compares as false, so an absent GUID shows up as a failed expectation instead of
// a crash.
bool Same(const GUID* actual, const char* expected) {
    return actual && IsEqualGUID(*actual, G(expected));
}

// Expected identifiers are kept as text and parsed by G at each comparison, so the opening brace
// and the dashes must stay in place.
const char* const Audio = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
const char* const Speaker = "{DFF21CE1-F70F-11D0-B917-00A0C9223196}";
const char* const LineConnector = "{DFF21FE3-F70F-11D0-B917-00A0C9223196}";
const char* const MasterVolumeName = "{185FEDE3-9905-11D1-95A9-00C04FB925D3}";
const char* const MasterMuteName = "{185FEDE4-9905-11D1-95A9-00C04FB925D3}";
const char* const BridgeOutName = "{185FEDF7-9905-11D1-95A9-00C04FB925D3}";
const char* const VolumeType = "{3A5ACC00-C557-11D0-8A2B-00A0C9255AC1}";
const char* const MuteType = "{02B223C0-C557-11D0-8A2B-00A0C9255AC1}";
const char* const DevSpecificType = "{941C7AC0-C559-11D0-8A2B-00A0C9255AC1}";
const char* const ControlChange = "{E85E9698-FA2F-11D1-95BD-00C04FB925D3}";
const char* const AudioFormat = "{73647561-0000-0010-8000-00AA00389B71}";
const char* const Pcm = "{00000001-0000-0010-8000-00AA00389B71}";
const char* const Analog = "{6DBA3190-67BD-11CF-A0F7-0020AFD156E4}";
const char* const WaveFormatEx = "{05589F81-C356-11CE-BF01-00AA0055595A}";
const char* const DirectSound = "{518590A2-A184-11D0-8522-00C04FD9BAF3}";
const char* const NoSpecifier = "{0F6417D6-C318-11D0-A43F-00A0C9223196}";

// Rates (minimum, maximum) of render and capture ranges by bank.
const ULONG RenderRates[4][2] = {{6000, 192000}, {32000, 192000}, {1800, 272000}, {1800, 272000}};
// The zero row for bank 2 only keeps the index aligned: ExpectFilter reads capture rates just for
// banks that have four pins.
const ULONG CaptureRates[4][2] = {{6000, 212000}, {28000, 212000}, {0, 0}, {1800, 272000}};
// Channel numbers from this count upward must have no description in either table. The counts add
// up to 8 filters per card, so 32 of the 64 indexes are filled.
const ULONG ChannelsOfBank[4] = {1, 1, 2, 4};

// The size is asserted before the cast, because the channel, bit and rate fields lie beyond the
// plain KSDATARANGE header. A failed ASSERT leaves only this helper; the caller carries on with
// its next check.
void ExpectPcmRange(const KSDATARANGE* range, const char* specifier, const ULONG rates[2]) {
    ASSERT_EQ(range->FormatSize, 88u);
    EXPECT_TRUE(Same(&range->MajorFormat, AudioFormat));
    EXPECT_TRUE(Same(&range->SubFormat, Pcm));
    EXPECT_TRUE(Same(&range->Specifier, specifier));
    const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
    EXPECT_EQ(audio->MaximumChannels, 2u);
    EXPECT_EQ(audio->MinimumBitsPerSample, 8u);
    EXPECT_EQ(audio->MaximumBitsPerSample, 32u);
    EXPECT_EQ(audio->MinimumSampleFrequency, rates[0]);
    EXPECT_EQ(audio->MaximumSampleFrequency, rates[1]);
}

// Bridge pins are never opened as streams, hence the zero instance counts and no communication.
// The name is left to the caller, since it depends on the version and the pin.
void ExpectBridge(const PCPIN_DESCRIPTOR& pin, KSPIN_DATAFLOW flow, const char* category) {
    EXPECT_EQ(pin.MaxGlobalInstanceCount, 0u);
    EXPECT_EQ(pin.MaxFilterInstanceCount, 0u);
    EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
    EXPECT_EQ(pin.KsPinDescriptor.DataFlow, flow);
    EXPECT_EQ(pin.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_NONE);
    EXPECT_TRUE(Same(pin.KsPinDescriptor.Category, category));
    // Guards the read of DataRanges[0] just below.
    ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 1u);
    const KSDATARANGE* range = pin.KsPinDescriptor.DataRanges[0];
    EXPECT_TRUE(Same(&range->MajorFormat, AudioFormat));
    EXPECT_TRUE(Same(&range->SubFormat, Analog));
    EXPECT_TRUE(Same(&range->Specifier, NoSpecifier));
}

// Render and capture pins differ only in data flow here: both are sinks, allow one instance at a
// time and carry no name of their own.
void ExpectStreamPin(const PCPIN_DESCRIPTOR& pin, KSPIN_DATAFLOW flow) {
    EXPECT_EQ(pin.MaxGlobalInstanceCount, 1u);
    EXPECT_EQ(pin.MaxFilterInstanceCount, 1u);
    EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
    EXPECT_EQ(pin.KsPinDescriptor.DataFlow, flow);
    EXPECT_EQ(pin.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_SINK);
    EXPECT_TRUE(Same(pin.KsPinDescriptor.Category, Audio));
    EXPECT_EQ(pin.KsPinDescriptor.Name, nullptr);
}

// The first item matching both set and id decides the result, so a later duplicate is not looked
// at. A null table ends the loop at once and gives false. The handler must be NodePropertyHandler
// even when the table belongs to the filter rather than a node.
bool HasItem(const PCAUTOMATION_TABLE* table, const char* set, ULONG id, ULONG flags) {
    for (ULONG i = 0; table && i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM& item = table->Properties[i];
        if (Same(item.Set, set) && item.Id == id)
            return item.Flags == flags && item.Handler == NodePropertyHandler;
    }
    return false;
}

// Collecting into a set makes the comparison independent of the order in which a description lists
// its connections; a repeated connection counts once.
std::set<std::tuple<ULONG, ULONG, ULONG, ULONG>> Connections(const PCFILTER_DESCRIPTOR* d) {
    std::set<std::tuple<ULONG, ULONG, ULONG, ULONG>> result;
    for (ULONG i = 0; i < d->ConnectionCount; ++i)
        result.insert({d->Connections[i].FromNode, d->Connections[i].FromNodePin, d->Connections[i].ToNode,
                       d->Connections[i].ToNodePin});
    return result;
}

// In a connection this node number stands for the filter itself, so the pin number beside it is
// one of the filter's own pins.
const ULONG Filter = ULONG(-1);

// Bank 2 is the render-only shape with two pins and one node; the other banks have four pins and
// three nodes. The vista flag changes only the bridge pins' category and name checks. Counts are
// asserted before the arrays are indexed, so a short table stops the check early.
void ExpectFilter(const PCFILTER_DESCRIPTOR* d, ULONG bank, bool vista) {
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Version, 0u);
    EXPECT_EQ(d->CategoryCount, 0u);
    // Port class steps through the pin and node arrays by these sizes, so they must equal the
    // structures the tables are built from.
    EXPECT_EQ(d->PinSize, sizeof(PCPIN_DESCRIPTOR));
    EXPECT_EQ(d->NodeSize, sizeof(PCNODE_DESCRIPTOR));
    const char* audio = "{45FFAAA0-6E1B-11D0-BCF2-444553540000}";
    EXPECT_TRUE(HasItem(d->AutomationTable, "{8C134960-51AD-11CF-878A-94F801C10000}", 13, 0x201));
    const bool full = bank != 2;
    ASSERT_EQ(d->PinCount, full ? 4u : 2u);
    ExpectStreamPin(d->Pins[0], KSPIN_DATAFLOW_IN);
    ASSERT_EQ(d->Pins[0].KsPinDescriptor.DataRangesCount, 2u);
    ExpectPcmRange(d->Pins[0].KsPinDescriptor.DataRanges[0], WaveFormatEx, RenderRates[bank]);
    ExpectPcmRange(d->Pins[0].KsPinDescriptor.DataRanges[1], DirectSound, RenderRates[bank]);
    ExpectBridge(d->Pins[1], KSPIN_DATAFLOW_OUT, vista ? LineConnector : Speaker);
    // Version 6 names differ from entry to entry and are checked by the distinct-names test
    // instead.
    if (!vista) {
        EXPECT_TRUE(Same(d->Pins[1].KsPinDescriptor.Name, BridgeOutName));
    }
    if (full) {
        ExpectStreamPin(d->Pins[2], KSPIN_DATAFLOW_OUT);
        ASSERT_EQ(d->Pins[2].KsPinDescriptor.DataRangesCount, 1u);
        ExpectPcmRange(d->Pins[2].KsPinDescriptor.DataRanges[0], WaveFormatEx, CaptureRates[bank]);
        ExpectBridge(d->Pins[3], KSPIN_DATAFLOW_IN, LineConnector);
        if (!vista) {
            EXPECT_EQ(d->Pins[3].KsPinDescriptor.Name, nullptr);
        }
        ASSERT_EQ(d->NodeCount, 3u);
        EXPECT_TRUE(Same(d->Nodes[0].Type, VolumeType));
        EXPECT_TRUE(Same(d->Nodes[0].Name, MasterVolumeName));
        EXPECT_TRUE(HasItem(d->Nodes[0].AutomationTable, audio, 4, 0x203));
        EXPECT_TRUE(HasItem(d->Nodes[0].AutomationTable, audio, 33, 0x201));
        EXPECT_TRUE(Same(d->Nodes[1].Type, MuteType));
        EXPECT_TRUE(Same(d->Nodes[1].Name, MasterMuteName));
        EXPECT_TRUE(HasItem(d->Nodes[1].AutomationTable, audio, 13, 0x203));
        EXPECT_TRUE(HasItem(d->Nodes[1].AutomationTable, audio, 33, 0x201));
        // Only nodes 0 and 1 carry events; node 2 must have no automation table at all.
        for (int n = 0; n < 2; ++n) {
            const PCAUTOMATION_TABLE* table = d->Nodes[n].AutomationTable;
            ASSERT_EQ(table->EventCount, 1u);
            EXPECT_TRUE(Same(table->Events[0].Set, ControlChange));
            EXPECT_EQ(table->Events[0].Id, 0u);
            EXPECT_EQ(table->Events[0].Handler, ControlChangeEventHandler);
        }
        EXPECT_TRUE(Same(d->Nodes[2].Type, DevSpecificType));
        EXPECT_EQ(d->Nodes[2].Name, nullptr);
        EXPECT_EQ(d->Nodes[2].AutomationTable, nullptr);
        // Node pin 1 is the input and pin 0 the output. Playback runs from filter pin 0 through
        // node 0, then node 1, to filter pin 1; capture runs from filter pin 3 through node 2 to
        // filter pin 2.
        EXPECT_EQ(Connections(d), (std::set<std::tuple<ULONG, ULONG, ULONG, ULONG>>{
                                      {Filter, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, Filter, 1}, {Filter, 3, 2, 1},
                                      {2, 0, Filter, 2}}));
    } else {
        // Without volume and mute nodes, the device-specific node moves from index 2 to index 0
        // and sits directly between the two pins.
        ASSERT_EQ(d->NodeCount, 1u);
        EXPECT_TRUE(Same(d->Nodes[0].Type, DevSpecificType));
        EXPECT_EQ(d->Nodes[0].AutomationTable, nullptr);
        EXPECT_EQ(Connections(d),
                  (std::set<std::tuple<ULONG, ULONG, ULONG, ULONG>>{{Filter, 0, 0, 1}, {0, 0, Filter, 1}}));
    }
}

TEST(WaveFilterTablesTest, EveryEntryOfBothTablesDescribesItsBanksFilter) {
    for (ULONG major : {5u, 6u}) {
        for (ULONG card = 0; card < 4; ++card) {
            for (ULONG bank = 0; bank < 4; ++bank) {
                for (ULONG channel = 0; channel < 4; ++channel) {
                    SCOPED_TRACE("version " + std::to_string(major) + " card " + std::to_string(card) + " bank " +
                                 std::to_string(bank) + " channel " + std::to_string(channel));
                    // The index packs card, bank and channel: card 1, bank 3, channel 2 gives 16 +
                    // 12 + 2 = 30.
                    const PCFILTER_DESCRIPTOR* d = WaveFilterDescription(card * 16 + bank * 4 + channel, major);
                    if (channel >= ChannelsOfBank[bank]) {
                        EXPECT_EQ(d, nullptr);
                        continue;
                    }
                    ExpectFilter(d, bank, major == 6);
                }
            }
        }
    }
    // The last valid index is 3 * 16 + 3 * 4 + 3 = 63, so 64 is the first one past the table.
    EXPECT_EQ(WaveFilterDescription(64, 5), nullptr);
    // Outside version 6 one description serves a bank on every card and channel.
    EXPECT_EQ(WaveFilterDescription(30, 5), WaveFilterDescription(3 * 4, 5));
    // Index 30 is card 1, bank 3, channel 2, while 12 is card 0, bank 3, channel 0: same bank, yet
    // version 6 needs separate descriptions because the bridge pin names differ.
    EXPECT_NE(WaveFilterDescription(30, 6), WaveFilterDescription(3 * 4, 6));
}

// Each card gives 2 names for bank 0, 2 for bank 1, 2 for bank 2 (two channels with one bridge
// each) and 8 for bank 3, which is 14; four cards make 56.
TEST(WaveFilterTablesTest, TheVersionSixBridgePinsHaveFiftySixDistinctNames) {
    std::set<std::string> names;
    for (ULONG index = 0; index < 64; ++index) {
        const PCFILTER_DESCRIPTOR* d = WaveFilterDescription(index, 6);
        if (!d)
            continue;
        // Pins 1 and 3 are the bridges; a two-pin filter has no pin 3 and is skipped below.
        for (ULONG pin : {1u, 3u}) {
            if (pin >= d->PinCount)
                continue;
            const GUID* name = d->Pins[pin].KsPinDescriptor.Name;
            ASSERT_NE(name, nullptr);
            EXPECT_FALSE(IsEqualGUID(*name, G(BridgeOutName)));
            // GUID has no ordering for std::set, so its raw bytes serve as the key. The explicit
            // length keeps zero bytes from cutting the string short.
            names.insert(std::string(reinterpret_cast<const char*>(name), sizeof(GUID)));
        }
    }
    // Any name used twice would collapse in the set and lower this count.
    EXPECT_EQ(names.size(), 56u);
}

} // namespace
