// Tests of the WavePci miniport over card objects in memory: subdevice and
// friendly names, the data-range intersection, the node property handler's
// value sizes, channels and descriptions, the control-change events and the
// adapter's service group.
#include "../../tests/card_fixture.h"
#include "adaptercommon.h"
#include "channels.h"
#include "clock.h"
#include "enginehooks.h"
#include "minwave.h"
#include "mixer.h"
#include "wavetables.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises the WavePci miniport, its property and event handlers and the service group against
// card objects in memory. MiniportTest builds the cards and creates miniports through Make, which
// keeps their references in made_ until TearDown. Its two derived fixtures take data ranges and
// property items from the miniport's own filter description and send requests with them, as the
// port class would. The event test puts a fake port in place of the real one, and the service
// group tests run without cards on sinks that log their calls.
std::u16string Text(const WCHAR* text) {
    return std::u16string(text);
}

// Two cards are built and the tests work mostly on the second, so its card number 1 is visible in
// names, where a number of 0 could hide a mistake.
class MiniportTest : public CardObjectTest {
protected:
    void SetUp() override {
        CardObjectTest::SetUp();
        TCardObject* first = Build(0);
        ASSERT_NE(first, nullptr);
        card_ = Build(1, first);
        ASSERT_NE(card_, nullptr);
        for (TCardObject* card : {first, card_}) {
            // The started flag is set by hand before the mixer settings are loaded and applied,
            // and both cards go through the same steps.
            card->HardwareStarted = 1;
            LoadMixerSettings(card);
            ReapplyMixerSettings(card, 3);
        }
    }
    void TearDown() override {
        // The miniports were created on channels of the cards, so their references are dropped
        // before the base class takes the cards down.
        for (PUNKNOWN unknown : made_)
            unknown->Release();
        CardObjectTest::TearDown();
    }

    CMiniportWavePci* Make(TCardObject* card, LONG bank, LONG index) {
        TChannelBank* b = card->Banks[bank];
        // A bank can have fewer channels in one direction than in the other. An index past a
        // direction's count gives nullptr there, and the miniport is made from the remaining
        // channel.
        TChannel* input = index < b->InputCount ? b->Inputs[index] : nullptr;
        TChannel* output = index < b->OutputCount ? b->Outputs[index] : nullptr;
        PUNKNOWN unknown = nullptr;
        EXPECT_EQ(CreateMiniport(&unknown, nullptr, nullptr, input, output), STATUS_SUCCESS);
        if (!unknown)
            return nullptr;
        made_.push_back(unknown);
        // The class inherits IUnknown along several interfaces, so a direct cast would be
        // ambiguous. The way leads through IMiniportWavePci, the same branch that Unknown uses in
        // the other direction.
        return static_cast<CMiniportWavePci*>(static_cast<IMiniportWavePci*>(unknown));
    }
    static PUNKNOWN Unknown(CMiniportWavePci* miniport) {
        return static_cast<PUNKNOWN>(static_cast<IMiniportWavePci*>(miniport));
    }

    TCardObject* card_ = nullptr;
    std::vector<PUNKNOWN> made_;
};

TEST_F(MiniportTest, SubdeviceNamesCarryCardBankAndChannelInHexAndTheFriendlyNameIsTheChannels) {
    CMiniportWavePci* miniport = Make(card_, 3, 2);
    ASSERT_NE(miniport, nullptr);
    // After "hcx824" come one digit each for the card, the bank and the channel: card 1, bank 3,
    // channel 2 gives 132.
    EXPECT_EQ(Text(miniport->SubdeviceName()), u"hcx824132");
    TChannel* output = card_->Banks[3]->Outputs[2];
    const std::string name(output->Name);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(Text(miniport->FriendlyName()), std::u16string(name.begin(), name.end()));
    // Creating the miniport also registers it with its output channel, which is how a later volume
    // change finds its way back to the miniport's nodes.
    EXPECT_EQ(output->NodeEventTarget, static_cast<IWaveNodes*>(miniport));
    PPCFILTER_DESCRIPTOR description = nullptr;
    ASSERT_EQ(miniport->GetDescription(&description), STATUS_SUCCESS);
    // The pointers themselves are compared, so the miniport must hand out the shared description
    // and not a copy.
    EXPECT_EQ(description, WaveFilterDescription(30, 5));
    // Card 2, bank 2, channel 0 gives 220, so the digits follow the card that was passed in and
    // are not fixed to card_.
    EXPECT_EQ(Text(Make(Build(2, card_), 2, 0)->SubdeviceName()), u"hcx824220");
}

TEST_F(MiniportTest, TheMiniportAnswersItsInterfacesAndRefusesOthers) {
    PUNKNOWN unknown = Unknown(Make(card_, 0, 0));
    const GUID* answered[] = {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportWavePci, &IID_IPowerNotify,
                              &IID_IServiceSink, &IID_IWaveNodes};
    for (const GUID* id : answered) {
        PVOID object = nullptr;
        EXPECT_EQ(unknown->QueryInterface(*id, &object), STATUS_SUCCESS);
        ASSERT_NE(object, nullptr);
        // A successful query adds a reference, which is given back here. The cast from the untyped
        // pointer works because every COM interface begins with the IUnknown methods.
        static_cast<PUNKNOWN>(object)->Release();
    }
    // The pointer starts as a value other than null, so the check below proves that a refused
    // query clears it.
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(unknown->QueryInterface(IID_IPortWavePci, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(unknown->QueryInterface(IID_IUnknown, nullptr), STATUS_INVALID_PARAMETER);
}

// ---- data-range intersection ----------------------------------------------------------------------------

KSDATARANGE_AUDIO ClientRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate,
                              const GUID& specifier = KSDATAFORMAT_SPECIFIER_WILDCARD) {
    // Fields not set below stay zero. The wildcard default fits both of the pin's ranges, so a
    // test names a specifier only when the specifier itself is the subject.
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = specifier;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

class IntersectionTest : public MiniportTest {
protected:
    void SetUp() override {
        MiniportTest::SetUp();
        miniport_ = Make(card_, 0, 0);
        ASSERT_NE(miniport_, nullptr);
        PPCFILTER_DESCRIPTOR description = nullptr;
        ASSERT_EQ(miniport_->GetDescription(&description), STATUS_SUCCESS);
        // Range 0 of pin 0 describes plain wave formats and range 1 DirectSound formats. They are
        // passed as the miniport's own side of the intersection, so the tests depend on this
        // order.
        renderWave_ = description->Pins[0].KsPinDescriptor.DataRanges[0];
        renderDsound_ = description->Pins[0].KsPinDescriptor.DataRanges[1];
    }
    NTSTATUS Intersect(KSDATARANGE_AUDIO client, PKSDATARANGE ours, ULONG length = sizeof(buffer_)) {
        // The buffer is refilled before each call, so a byte that still reads 0xCC was not written
        // by this intersection.
        buffer_.fill(0xCC);
        resultLength_ = 0;
        return miniport_->DataRangeIntersection(0, &client.DataRange, ours, length, buffer_.data(), &resultLength_);
    }
    // The wave format follows the 64-byte KSDATAFORMAT header. For a DirectSound format the caller
    // passes an offset 8 bytes larger.
    const WAVEFORMATEXTENSIBLE& Wave(ULONG offset = sizeof(KSDATAFORMAT)) {
        return *reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(buffer_.data() + offset);
    }

    CMiniportWavePci* miniport_ = nullptr;
    PKSDATARANGE renderWave_ = nullptr;
    PKSDATARANGE renderDsound_ = nullptr;
    alignas(8) std::array<UCHAR, 160> buffer_{};
    ULONG resultLength_ = 0;
};

TEST_F(IntersectionTest, AStereoRangeGivesAnExtensibleFormatAtTheChannelsCurrentRate) {
    // The channel's clock source runs at 88200 Hz.
    LONG resolved = 0;
    TClockSource* source = ResolveChannelSource(card_->Banks[0]->Outputs[0], &resolved, 0);
    ASSERT_NE(source, nullptr);
    const auto savedRead = source->ReadRate;
    const LONG savedNominal = source->NominalRate;
    // Without a read routine the clock rate comes from NominalRate, so the test can dictate it.
    // Both fields are put back at the end because the clock source belongs to the card.
    source->ReadRate = nullptr;
    source->NominalRate = 88200;
    const LONG current = GetChannelClockRate(card_->Banks[0]->Outputs[0]);
    ASSERT_EQ(current, 88200);
    ASSERT_EQ(Intersect(ClientRange(2, 16, 16, 8000, 192000), renderWave_), STATUS_SUCCESS);
    // 104 bytes are the 64 of KSDATAFORMAT plus the 40 of WAVEFORMATEXTENSIBLE.
    EXPECT_EQ(resultLength_, 104u);
    const auto* format = reinterpret_cast<const KSDATAFORMAT*>(buffer_.data());
    EXPECT_EQ(format->FormatSize, 104u);
    EXPECT_TRUE(IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    const WAVEFORMATEXTENSIBLE& wave = Wave();
    // 0xFFFE is the extensible format tag, and 22 is the size of the extensible structure beyond
    // the 18 bytes of WAVEFORMATEX.
    EXPECT_EQ(wave.Format.wFormatTag, 0xFFFE);
    EXPECT_EQ(wave.Format.cbSize, 22);
    EXPECT_EQ(wave.Format.nChannels, 2);
    EXPECT_EQ(wave.Format.nSamplesPerSec, static_cast<ULONG>(current));
    EXPECT_EQ(wave.Format.wBitsPerSample, 16);
    // Two channels of 2 bytes make a 4-byte block, and 4 times 88200 gives 352800 bytes per
    // second.
    EXPECT_EQ(wave.Format.nBlockAlign, 4);
    EXPECT_EQ(wave.Format.nAvgBytesPerSec, 4u * current);
    EXPECT_EQ(wave.Samples.wValidBitsPerSample, 16);
    // The mask 3 is front left (1) plus front right (2).
    EXPECT_EQ(wave.dwChannelMask, 3u);
    EXPECT_TRUE(IsEqualGUID(wave.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));

    // A rate range without the current rate: the highest rate both take.
    ASSERT_EQ(Intersect(ClientRange(2, 16, 16, 8000, static_cast<ULONG>(current) - 1), renderWave_), STATUS_SUCCESS);
    // The client's range ends at 88199, just below the clock's 88200. The result is that upper
    // bound itself, so rates are treated as a continuous range and not rounded to a usual rate.
    EXPECT_EQ(Wave().Format.nSamplesPerSec, static_cast<ULONG>(current) - 1);
    source->ReadRate = savedRead;
    source->NominalRate = savedNominal;
}

TEST_F(IntersectionTest, ChannelsAndBitsFollowTheClientsRangeAndTheDirectSoundFormatIsLonger) {
    // The client offers up to four channels and 8 to 24 bits. Channels are capped at two and the
    // largest common depth is taken: 24 valid bits in 32-bit containers, so a block is 2 times 4 =
    // 8 bytes.
    ASSERT_EQ(Intersect(ClientRange(4, 8, 24, 44100, 44100), renderWave_), STATUS_SUCCESS);
    EXPECT_EQ(Wave().Format.nChannels, 2) << "four channels give two";
    EXPECT_EQ(Wave().Format.wBitsPerSample, 32) << "24 bits in 4-byte containers";
    EXPECT_EQ(Wave().Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(Wave().Format.nBlockAlign, 8);

    ASSERT_EQ(Intersect(ClientRange(1, 8, 8, 44100, 44100), renderDsound_), STATUS_SUCCESS);
    // The DirectSound format carries 8 more bytes between the header and the wave format: 64 + 8 +
    // 40 = 112.
    EXPECT_EQ(resultLength_, 112u);
    const WAVEFORMATEXTENSIBLE& wave = Wave(sizeof(KSDATAFORMAT) + 8);
    EXPECT_EQ(wave.Format.nChannels, 1);
    EXPECT_EQ(wave.Format.wBitsPerSample, 8);
    // A single channel is placed on the front centre speaker, which is bit 4, and not on the left
    // one.
    EXPECT_EQ(wave.dwChannelMask, 4u);
    EXPECT_EQ(wave.Format.nSamplesPerSec, 44100u);
}

TEST_F(IntersectionTest, DegenerateAndDisjointRangesMatchNothingAndSmallBuffersAreRefused) {
    KSDATARANGE_AUDIO shortRange = ClientRange(2, 16, 16, 44100, 44100);
    shortRange.DataRange.FormatSize = sizeof(KSDATARANGE); // a bare range claiming to be audio
    KSDATARANGE_AUDIO notPcm = ClientRange(2, 16, 16, 44100, 44100);
    notPcm.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    // Each case departs in one respect from the range with two channels, 16 bits and 44100 Hz,
    // which does match, so a refusal can be traced to that one difference.
    const struct {
        const char* what;
        KSDATARANGE_AUDIO range;
    } cases[] = {
        {"no channels", ClientRange(0, 16, 16, 44100, 44100)},
        {"record shorter than an audio range", shortRange},
        {"not PCM", notPcm},
        {"no common rate", ClientRange(2, 16, 16, 200000, 210000)},
        {"bits below our minimum", ClientRange(2, 4, 4, 44100, 44100)},
        {"another specifier", ClientRange(2, 16, 16, 44100, 44100, KSDATAFORMAT_SPECIFIER_DSOUND)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Intersect(c.range, renderWave_), STATUS_NO_MATCH);
        EXPECT_EQ(buffer_[0], 0xCC) << "nothing written";
    }
    // A length of zero asks for the size: the call reports 104 with an overflow status. A length
    // that is not zero but too small, such as 103, gets a different status.
    EXPECT_EQ(Intersect(ClientRange(2, 16, 16, 44100, 44100), renderWave_, 0), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(resultLength_, 104u);
    EXPECT_EQ(Intersect(ClientRange(2, 16, 16, 44100, 44100), renderWave_, 103), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer_[0], 0xCC);
}

TEST_F(IntersectionTest, OnVersionSixTheHighestCommonRateIsTaken) {
    // The zeroed record stands in for the driver's own and sets nothing but the major version,
    // which is what makes the intersection choose differently.
    DriverRecord record{};
    record.OsMajorVersion = 6;
    DriverRecord* saved = TheDriverRecord;
    TheDriverRecord = &record;
    const NTSTATUS status = Intersect(ClientRange(2, 16, 16, 8000, 96000), renderWave_);
    // The pointer is restored before the first ASSERT, because a failed ASSERT leaves the test and
    // would leave the global pointing at a dead local.
    TheDriverRecord = saved;
    ASSERT_EQ(status, STATUS_SUCCESS);
    // The client's limit of 96000 is taken here, whereas the earlier test without this record got
    // the channel's current rate.
    EXPECT_EQ(Wave().Format.nSamplesPerSec, 96000u);
}

// ---- node properties -------------------------------------------------------------------------------------

class NodePropertyTest : public MiniportTest {
protected:
    void SetUp() override {
        MiniportTest::SetUp();
        miniport_ = Make(card_, 0, 0);
        ASSERT_NE(miniport_, nullptr);
        PPCFILTER_DESCRIPTOR description = nullptr;
        ASSERT_EQ(miniport_->GetDescription(&description), STATUS_SUCCESS);
        // The items are found by position: node 0 holds the volume and the CPU resources, node 1
        // the mute, and the filter's own table the pin property. A new order in the automation
        // tables has to be followed here.
        volume_ = &description->Nodes[0].AutomationTable->Properties[0];
        cpu_ = &description->Nodes[0].AutomationTable->Properties[1];
        mute_ = &description->Nodes[1].AutomationTable->Properties[0];
        pin_ = &description->AutomationTable->Properties[0];
    }
    NTSTATUS Request(const PCPROPERTY_ITEM* item, ULONG node, ULONG verb, ULONG valueSize, LONG channel = 0,
                     ULONG instanceSize = 8) {
        // The fill serves reads and refused requests, where Untouched looks for it. A set sent
        // this way would carry 0xCCCCCCCC as its value, so setting a real value goes through Set.
        value_.fill(0xCC);
        return Send(item, node, verb, valueSize, channel, instanceSize);
    }
    NTSTATUS Set(const PCPROPERTY_ITEM* item, ULONG node, LONG channel, LONG value) {
        std::memcpy(value_.data(), &value, sizeof(value));
        return Send(item, node, KSPROPERTY_TYPE_SET, sizeof(value), channel, 8);
    }
    NTSTATUS Send(const PCPROPERTY_ITEM* item, ULONG node, ULONG verb, ULONG valueSize, LONG channel,
                  ULONG instanceSize) {
        // The instance data is the channel number followed by a zero word. For the pin property
        // the same first word holds the pin number, and the instance size is 4.
        instance_ = {channel, 0};
        request_ = {};
        request_.MajorTarget = Unknown(miniport_);
        request_.Node = node;
        request_.PropertyItem = item;
        request_.Verb = verb;
        request_.InstanceSize = instanceSize;
        request_.Instance = instance_.data();
        request_.ValueSize = valueSize;
        request_.Value = value_.data();
        // The request is a member so that a test can read ValueSize afterwards, where the handler
        // leaves the number of bytes returned or needed.
        return NodePropertyHandler(&request_);
    }
    // Counts in 32-bit words, so Word(10) reads the bytes from offset 40.
    LONG Word(size_t index) const { return reinterpret_cast<const LONG*>(value_.data())[index]; }
    bool Untouched() const {
        for (UCHAR b : value_)
            if (b != 0xCC)
                return false;
        return true;
    }

    CMiniportWavePci* miniport_ = nullptr;
    const PCPROPERTY_ITEM* volume_ = nullptr;
    const PCPROPERTY_ITEM* cpu_ = nullptr;
    const PCPROPERTY_ITEM* mute_ = nullptr;
    const PCPROPERTY_ITEM* pin_ = nullptr;
    PCPROPERTY_REQUEST request_{};
    std::array<LONG, 2> instance_{};
    alignas(8) std::array<UCHAR, 200> value_{};
};

TEST_F(NodePropertyTest, TheVolumeDescriptionComesInTheSizeTheBufferTakes) {
    const ULONG basic = KSPROPERTY_TYPE_BASICSUPPORT;
    // A size of zero asks how much is needed. The 72 bytes are a 40-byte description, a 16-byte
    // members header and a 16-byte stepping record.
    EXPECT_EQ(Request(volume_, 0, basic, 0), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(request_.ValueSize, 72u);
    EXPECT_EQ(Request(volume_, 0, basic, 4), STATUS_SUCCESS);
    // 515 is 0x203: basic support (0x200), set (2) and get (1).
    EXPECT_EQ(Word(0), 515);
    // One byte less than the description header is refused outright for this property, although 4
    // bytes were enough for the access flags.
    EXPECT_EQ(Request(volume_, 0, basic, 39), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Untouched());
    EXPECT_EQ(Request(volume_, 0, basic, 40), STATUS_SUCCESS);
    EXPECT_EQ(request_.ValueSize, 40u);
    EXPECT_EQ(Word(1), 72) << "the description counts the members it does not carry";
    EXPECT_EQ(Word(8), 1) << "one members list";
    // The first byte behind the 40 returned ones must keep its fill, so the handler stops at the
    // size it reports.
    EXPECT_EQ(value_[40], 0xCC);

    ASSERT_EQ(Request(volume_, 0, basic, 72), STATUS_SUCCESS);
    EXPECT_EQ(request_.ValueSize, 72u);
    const auto* description = reinterpret_cast<const KSPROPERTY_DESCRIPTION*>(value_.data());
    EXPECT_EQ(description->AccessFlags, 515u);
    EXPECT_TRUE(IsEqualGUID(description->PropTypeSet.Set, KSPROPTYPESETID_General));
    EXPECT_EQ(description->PropTypeSet.Id, 3u); // VT_I4
    // Members header: stepped ranges, one 16-byte member; then the stepping over bank 0's 0..36 dB.
    EXPECT_EQ(Word(10), 2);
    EXPECT_EQ(Word(11), 16);
    EXPECT_EQ(Word(12), 1);
    EXPECT_EQ(Word(13), 0);
    // Levels are 16.16 fixed-point decibels, so a step of 8192 is 8192 / 65536 = 1/8 dB. Word 15
    // is the reserved field and is not checked.
    EXPECT_EQ(Word(14), 8192);
    EXPECT_EQ(Word(16), 0);
    EXPECT_EQ(Word(17), 36 << 16);
}

TEST_F(NodePropertyTest, GenericBasicSupportAnswersByBufferSize) {
    const ULONG basic = KSPROPERTY_TYPE_BASICSUPPORT;
    EXPECT_EQ(Request(mute_, 1, basic, 0), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(request_.ValueSize, 40u);
    EXPECT_EQ(Request(mute_, 1, basic, 3), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Untouched());
    // Here 39 bytes succeed with the access flags alone, unlike the volume's own handler, which
    // refuses that size.
    EXPECT_EQ(Request(mute_, 1, basic, 39), STATUS_SUCCESS);
    EXPECT_EQ(request_.ValueSize, 4u);
    EXPECT_EQ(Word(0), 515);
    EXPECT_EQ(Request(mute_, 1, basic, 40), STATUS_SUCCESS);
    // This property lists no members, so the stated size is just the 40 bytes of the description.
    // Word 6 is the type number, again 3 for a 32-bit integer.
    EXPECT_EQ(Word(1), 40);
    EXPECT_EQ(Word(6), 3);
    // CPU resources carry no type: the access flags alone, whatever the buffer.
    EXPECT_EQ(Request(cpu_, 0, basic, 40), STATUS_SUCCESS);
    EXPECT_EQ(request_.ValueSize, 4u);
    // 513 is 0x201, basic support and get without set, so the property is read-only.
    EXPECT_EQ(Word(0), 513);
    EXPECT_EQ(Request(cpu_, 0, KSPROPERTY_TYPE_GET, 4), STATUS_SUCCESS);
    // Zero is the kernel streaming value for work that does not burden the host processor.
    EXPECT_EQ(Word(0), 0);
}

TEST_F(NodePropertyTest, LevelAndMuteValuesOfTheWrongSizeOrChannelFailBeforeAnythingIsReadOrWritten) {
    TChannel* output = card_->Banks[0]->Outputs[0];
    ULONG before = 0;
    // The volume is noted before and compared after the loop, since Untouched sees the request's
    // buffer but not whether a refused set still reached the output.
    GetChannelVolume(output, &before);
    // The rows separate the three checks: a value that is too small, a value that is too large,
    // which gives another status, and instance data that is too short or names a channel outside 0
    // and 1.
    const struct {
        const char* what;
        ULONG verb;
        ULONG valueSize;
        LONG channel;
        ULONG instanceSize;
        NTSTATUS status;
    } cases[] = {
        {"get, 2-byte value", KSPROPERTY_TYPE_GET, 2, 0, 8, STATUS_BUFFER_TOO_SMALL},
        {"set, 2-byte value", KSPROPERTY_TYPE_SET, 2, 0, 8, STATUS_BUFFER_TOO_SMALL},
        {"get, 8-byte value", KSPROPERTY_TYPE_GET, 8, 0, 8, STATUS_UNSUCCESSFUL},
        {"set, 0-byte value", KSPROPERTY_TYPE_SET, 0, 0, 8, STATUS_BUFFER_TOO_SMALL},
        {"set, 2-byte instance", KSPROPERTY_TYPE_SET, 4, 0, 2, STATUS_BUFFER_TOO_SMALL},
        {"set, channel 2 of a stereo node", KSPROPERTY_TYPE_SET, 4, 2, 8, STATUS_INVALID_PARAMETER},
        {"set, channel -2", KSPROPERTY_TYPE_SET, 4, -2, 8, STATUS_INVALID_PARAMETER},
        {"get, every channel at once", KSPROPERTY_TYPE_GET, 4, -1, 8, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Request(volume_, 0, c.verb, c.valueSize, c.channel, c.instanceSize), c.status);
        EXPECT_TRUE(Untouched());
        // Reading the mute for every channel at once is allowed, as the next test shows, so that
        // row uses channel 5 here to get a refusal from the mute as well.
        EXPECT_EQ(Request(mute_, 1, c.verb, c.valueSize, c.channel == -1 ? 5 : c.channel, c.instanceSize),
                  c.channel == -1 ? STATUS_INVALID_PARAMETER : c.status);
        EXPECT_TRUE(Untouched());
    }
    ULONG after = 0;
    GetChannelVolume(output, &after);
    EXPECT_EQ(after, before);
    // The device-specific node has no channels.
    EXPECT_EQ(Request(volume_, 2, KSPROPERTY_TYPE_SET, 4, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(NodePropertyTest, LevelsSetThroughTheVolumeNodeReadBackAndChangeTheOutputsGain) {
    const LONG level = 30 << 16; // 30 dB: gain 2^((30/0.45 + 10)/6)
    // Channel -1 sets both sides to 0 dB, so the next set, for channel 1 alone, must leave the
    // left side as it is.
    ASSERT_EQ(Set(volume_, 0, -1, 0), STATUS_SUCCESS);
    ASSERT_EQ(Set(volume_, 0, 1, level), STATUS_SUCCESS);
    ULONG pair = 0;
    GetChannelVolume(card_->Banks[0]->Outputs[0], &pair);
    // The pair holds the right channel in its upper 16 bits and the left in its lower 16. 30 /
    // 0.45 = 66.667, and adding 10 gives the exponent's 76.667.
    EXPECT_EQ(pair >> 16, 7023u); // round(2^(76.667/6))
    EXPECT_EQ(pair & 0xFFFF, 3u) << "0 dB on the left: round(2^(10/6))";
    ASSERT_EQ(Request(volume_, 0, KSPROPERTY_TYPE_GET, 4, 1), STATUS_SUCCESS);
    // The level comes back from a rounded gain and may differ slightly, so one step of 1/8 dB is
    // allowed.
    EXPECT_NEAR(Word(0), level, 65536 / 8) << "read back within a step";

    // The output has one mute, set by the left half: the right half alone leaves it.
    ASSERT_EQ(Set(mute_, 1, 1, 1), STATUS_SUCCESS);
    for (LONG channel : {0, 1}) {
        ASSERT_EQ(Request(mute_, 1, KSPROPERTY_TYPE_GET, 4, channel), STATUS_SUCCESS);
        EXPECT_EQ(Word(0), 0) << channel;
    }
    ASSERT_EQ(Set(mute_, 1, -1, 1), STATUS_SUCCESS);
    // After a set for both channels the mute reads 1 for the left, the right and the combined
    // channel -1.
    for (LONG channel : {0, 1, -1}) {
        ASSERT_EQ(Request(mute_, 1, KSPROPERTY_TYPE_GET, 4, channel), STATUS_SUCCESS);
        EXPECT_EQ(Word(0), 1) << channel;
    }
}

TEST_F(NodePropertyTest, ARenderLevelForEveryChannelSetsBothCachedLevelsAndTheBothChannelsLevel) {
    PVOID object = nullptr;
    // The query adds a reference to the miniport, which the Release at the end gives back.
    ASSERT_EQ(Unknown(miniport_)->QueryInterface(IID_IWaveNodes, &object), STATUS_SUCCESS);
    auto* nodes = static_cast<PWAVENODES>(object);
    const LONG level = 18 << 16;
    // The level is set once with channel -1 and read back for channels 0 and 1, so the one call
    // has to fill both cached values.
    EXPECT_EQ(nodes->SetLevel(2, -1, level), STATUS_SUCCESS);
    LONG left = 0, right = 0;
    EXPECT_EQ(nodes->GetLevel(2, 0, &left), STATUS_SUCCESS);
    EXPECT_EQ(nodes->GetLevel(2, 1, &right), STATUS_SUCCESS);
    EXPECT_EQ(left, level);
    EXPECT_EQ(right, level);
    ULONG gain = 0;
    GetInputGain(card_->Banks[0]->Inputs[0], &gain);
    // 18 dB is half of 0 to 36, and half of the raw span from 10 to 90 is 10 + 40 = 50, stored in
    // both halves of the word.
    EXPECT_EQ(gain, (50u << 16) | 50u) << "18 dB of 0..36 over raw 10..90";
    nodes->Release();
}

TEST_F(NodePropertyTest, TheConstrainedRangesComeWholeOrAsTheirSizeOrHeader) {
    const ULONG get = KSPROPERTY_TYPE_GET;
    // Node -1 stands for the filter itself. 184 bytes are an 8-byte header and two audio ranges of
    // 88 bytes each.
    EXPECT_EQ(Request(pin_, ULONG(-1), get, 0, 0, 4), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(request_.ValueSize, 184u);
    EXPECT_EQ(Request(pin_, ULONG(-1), get, 4, 0, 4), STATUS_SUCCESS);
    EXPECT_EQ(Word(0), 184);
    EXPECT_EQ(Request(pin_, ULONG(-1), get, 100, 0, 4), STATUS_SUCCESS);
    // 100 bytes have room for the header and one range. The ranges are never cut off in the
    // middle: the caller gets the 8-byte header alone, with the full size and the count of 2.
    EXPECT_EQ(request_.ValueSize, 8u);
    EXPECT_EQ(Word(1), 2);
    EXPECT_EQ(value_[8], 0xCC);
    ASSERT_EQ(Request(pin_, ULONG(-1), get, 184, 0, 4), STATUS_SUCCESS);
    const auto* ranges = reinterpret_cast<const KSDATARANGE_AUDIO*>(value_.data() + 8);
    EXPECT_TRUE(IsEqualGUID(ranges[0].DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_TRUE(IsEqualGUID(ranges[1].DataRange.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND));
    EXPECT_EQ(ranges[1].DataRange.FormatSize, 88u);
    LONG low = 0, high = 0;
    // The description's ranges are narrowed to what the channel can run at, so both returned
    // ranges must show the limits the engine reports for this output.
    GetChannelRateRange(card_->Banks[0]->Outputs[0], &low, &high);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ranges[i].MinimumSampleFrequency, static_cast<ULONG>(low));
        EXPECT_EQ(ranges[i].MaximumSampleFrequency, static_cast<ULONG>(high));
        EXPECT_EQ(ranges[i].MaximumBitsPerSample, 32u);
    }
    EXPECT_EQ(Request(pin_, ULONG(-1), KSPROPERTY_TYPE_BASICSUPPORT, 40, 0, 4), STATUS_SUCCESS);
    EXPECT_EQ(Word(0), 513);
    // A bridge pin carries no channel.
    EXPECT_EQ(Request(pin_, ULONG(-1), get, 184, 1, 4), STATUS_INVALID_PARAMETER);
}

TEST_F(NodePropertyTest, ARequestWithoutTheNodeInterfaceIsRefused) {
    CServiceGroup* group = nullptr;
    ASSERT_EQ(CreateServiceGroup(&group), STATUS_SUCCESS);
    // This first call, whose result does not matter, fills request_ with a valid request. The
    // target is then replaced by an object without the node interface, so that is the one thing
    // wrong with the second call.
    Request(volume_, 0, KSPROPERTY_TYPE_GET, 4);
    request_.MajorTarget = static_cast<PUNKNOWN>(static_cast<IServiceGroup*>(group));
    EXPECT_EQ(NodePropertyHandler(&request_), STATUS_INVALID_DEVICE_REQUEST);
    group->Release();
}

// ---- control-change events -------------------------------------------------------------------------------

// A port with events, as the miniport's Init receives it.
class FakePort : public IPortWavePci, public IPortEvents {
public:
    // The class has two IUnknown bases, so IUnknown is answered through IPortWavePci, the same
    // pointer as for that interface. The events interface has to be handed out from its own base.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID id, PVOID* object) override {
        if (IsEqualGUID(id, IID_IPortEvents)) {
            *object = static_cast<IPortEvents*>(this);
        } else if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IPortWavePci)) {
            *object = static_cast<IPortWavePci*>(this);
        } else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        ++refs;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    // The count is kept for checking and deletes nothing, because the port lives on the test's
    // stack.
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS)
    NewMasterDmaChannel(PDMACHANNEL* channel, PUNKNOWN outer, POOL_TYPE, PRESOURCELIST, BOOLEAN scatterGather,
                        BOOLEAN dma32, BOOLEAN dma64, BOOLEAN, DMA_WIDTH width, DMA_SPEED speed, ULONG maximumLength,
                        ULONG) override {
        // Records whether Init asked for a scatter-gather channel with 32-bit addresses and
        // transfers of up to 0x10000 bytes. Success with a null channel is enough here, as the
        // test opens no stream.
        dmaAsked = outer == nullptr && scatterGather && dma32 && !dma64 && width == Width32Bits &&
                   speed == MaximumDmaSpeed && maximumLength == 0x10000;
        *channel = nullptr;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) Notify(PSERVICEGROUP) override {}
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY entry) override { added.push_back(entry); }
    STDMETHODIMP_(void)
    GenerateEventList(GUID* set, ULONG id, BOOLEAN pinEvent, ULONG pin, BOOLEAN nodeEvent, ULONG node) override {
        // The flag is true for an event with no set, id 0, no pin and a node, the form a control
        // change takes. The node number is kept beside it.
        generated.push_back({set == nullptr && id == 0 && !pinEvent && pin == ULONG(-1) && nodeEvent, node});
    }

    LONG refs = 0;
    bool dmaAsked = false;
    std::vector<PKSEVENT_ENTRY> added;
    std::vector<std::pair<bool, ULONG>> generated;
};

TEST_F(NodePropertyTest, ControlChangesOfTheNodesReachThePortsEventList) {
    InstallNodeEvents();
    FakePort port;
    // The pointer starts as a value other than null so that the check after Init proves it was
    // cleared.
    PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(1);
    ASSERT_EQ(miniport_->Init(nullptr, nullptr, &port, &group), STATUS_SUCCESS);
    EXPECT_EQ(group, nullptr);
    EXPECT_TRUE(port.dmaAsked);

    KSEVENT_ENTRY entry{};
    PCEVENT_REQUEST event{};
    event.MajorTarget = Unknown(miniport_);
    event.EventEntry = &entry;
    event.Verb = PCEVENT_VERB_ADD;
    // An add needs an entry and passes it to the port. Without one it fails, while a remove
    // succeeds without an entry, and 8 is neither verb and is rejected.
    EXPECT_EQ(ControlChangeEventHandler(&event), STATUS_SUCCESS);
    EXPECT_EQ(port.added, std::vector<PKSEVENT_ENTRY>{&entry});
    event.EventEntry = nullptr;
    EXPECT_EQ(ControlChangeEventHandler(&event), STATUS_UNSUCCESSFUL);
    event.Verb = PCEVENT_VERB_REMOVE;
    EXPECT_EQ(ControlChangeEventHandler(&event), STATUS_SUCCESS);
    event.Verb = 8;
    EXPECT_EQ(ControlChangeEventHandler(&event), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port.refs, 1) << "the miniport holds the port, the handler let its events go";

    // A volume set from elsewhere (the mixer) raises the volume node's event.
    SetChannelVolume(card_->Banks[0]->Outputs[0], 0x12341234);
    // The new volume changes both halves of the word, yet a single event is raised, and it names
    // node 0, the volume node.
    ASSERT_EQ(port.generated.size(), 1u);
    EXPECT_TRUE(port.generated[0].first);
    EXPECT_EQ(port.generated[0].second, 0u);
    // The hook is global and the port is a local, so it is cleared before the port goes out of
    // scope.
    EngineHooks.GenerateNodeEvent = nullptr;
    // The miniport lets the port go before the port does.
    for (PUNKNOWN unknown : made_)
        unknown->Release();
    // The references are already given back, so the list is emptied to keep TearDown from
    // releasing them again.
    made_.clear();
    EXPECT_EQ(port.refs, 0);
}

// ---- service group ---------------------------------------------------------------------------------------

class CountingSink : public IServiceSink {
public:
    // Sinks of one test share the list, so the order of the ids shows the order of service across
    // them. A sink given reenter asks that object for service while it is being served.
    explicit CountingSink(std::vector<int>* calls, int id, PSERVICESINK reenter = nullptr)
        : calls_(calls), id_(id), reenter_(reenter) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
    STDMETHODIMP_(void) RequestService() override {
        // The id is logged before the nested request, so a nested pass would show up in the list
        // right after it.
        calls_->push_back(id_);
        if (reenter_)
            reenter_->RequestService();
    }
    LONG refs = 0;

private:
    std::vector<int>* calls_;
    int id_;
    PSERVICESINK reenter_;
};

TEST(ServiceGroupTest, MembersAreServedInOrderOnceAndASecondRequestDuringAPassReturnsAtOnce) {
    ntemu::KernelSession session;
    CServiceGroup* group = nullptr;
    ASSERT_EQ(CreateServiceGroup(&group), STATUS_SUCCESS);
    std::vector<int> calls;
    CountingSink first(&calls, 1);
    CountingSink second(&calls, 2, group); // asks the group again from inside its service
    CountingSink third(&calls, 3);
    for (CountingSink* sink : {&first, &second, &third})
        ASSERT_EQ(group->AddMember(sink), STATUS_SUCCESS);
    // Adding a member takes a reference, which RemoveMember or the end of the group gives back.
    EXPECT_EQ(first.refs, 1);
    group->RequestService();
    // Had the nested request from the second sink started a pass of its own, further ids would
    // appear between 2 and 3.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    group->RemoveMember(&second);
    EXPECT_EQ(second.refs, 0);
    calls.clear();
    group->RequestService();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    // This is the last reference, so the group goes away while the sinks on the stack still exist.
    group->Release();
    EXPECT_EQ(first.refs, 0) << "the group lets its members go";
    EXPECT_EQ(third.refs, 0);
}

TEST(ServiceGroupTest, AGroupServedWhileEmptyServesTheMembersAddedLaterAndNoneOnceAllAreRemoved) {
    ntemu::KernelSession session;
    CServiceGroup* group = nullptr;
    ASSERT_EQ(CreateServiceGroup(&group), STATUS_SUCCESS);
    std::vector<int> calls;
    CountingSink first(&calls, 1);
    CountingSink second(&calls, 2);
    // The request on an empty group comes first, so that the members added later show whether that
    // pass left the group able to serve.
    group->RequestService(); // a card with no stream yet
    EXPECT_TRUE(calls.empty());
    // Each step: the member added (positive id) or removed (negative id), then what a request calls.
    struct Step {
        int change;
        std::vector<int> served;
    };
    // Members are served in the order they were added, not by id: with 2 present, adding 1 gives
    // {2, 1}. The list becomes empty twice, and members added after the first time are served
    // again.
    const Step steps[] = {
        {1, {1}}, {2, {1, 2}}, {-1, {2}}, {-2, {}}, {2, {2}}, {1, {2, 1}}, {-2, {1}}, {-1, {}},
    };
    for (const Step& step : steps) {
        CountingSink* sink = std::abs(step.change) == 1 ? &first : &second;
        if (step.change > 0)
            ASSERT_EQ(group->AddMember(sink), STATUS_SUCCESS);
        else
            group->RemoveMember(sink);
        calls.clear();
        group->RequestService();
        EXPECT_EQ(calls, step.served) << "after the change " << step.change;
        // The count is compared after each change too, so a member that stayed in the group
        // without being served would be noticed.
        EXPECT_EQ(group->MemberCount(), step.served.size());
    }
    EXPECT_EQ(first.refs, 0);
    EXPECT_EQ(second.refs, 0);
    group->Release();
}

} // namespace
