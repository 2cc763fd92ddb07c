// Channels on the simulated card: opens at every rate and format each bank
// takes and the refusals outside them, the statuses of an open that the clock
// refuses, close, the rate range and capability record, pitch, and the rate
// words and speed codes that an open puts on the card.
#include "clock_test.h"

#include <cmath>

namespace {

class ChannelOnTheCardTest : public ClockOnTheCardTest {
protected:
    // The bank ranges of the card's hardware description, per bank and direction.
    struct BankRates {
        LONG minIn, maxIn, minOut, maxOut;
    };
    static constexpr BankRates kBanks[4] = {
        {6000, 212000, 6000, 192000},
        {28000, 212000, 32000, 192000},
        {1800, 272000, 1800, 272000},
        {1800, 272000, 1800, 272000},
    };
    // The internal clock's range in clock modes 1-3.
    static constexpr LONG kModeRange[4][2] = {{0, 0}, {7000, 272000}, {3500, 136000}, {1800, 68000}};

    // Every channel of the card with its bank and direction.
    std::vector<TChannel*> AllChannels() {
        std::vector<TChannel*> channels;
        for (TChannelBank* bank : Card()->Banks) {
            for (LONG i = 0; i < bank->InputCount; ++i)
                channels.push_back(bank->Inputs[i]);
            for (LONG i = 0; i < bank->OutputCount; ++i)
                channels.push_back(bank->Outputs[i]);
        }
        return channels;
    }
};

// Every channel whose clock is the internal one (the TDM inputs need the sync
// bus and are their own row below), at rates across every bank's edges, in
// each clock mode: open within both the bank's and the clock's range, -51
// outside either with the rate the clock runs at.
TEST_F(ChannelOnTheCardTest, ChannelsOpenAtEveryRateTheirBankAndClockTakeAndAreRefusedOutside) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    const LONG rates[] = {1799, 1800, 3500, 5999, 6000, 7000, 27999, 28000, 31999, 32000, 44100,
                          48000, 68000, 68001, 96000, 136000, 136001, 192000, 192001, 212000, 212001, 272000};
    for (UCHAR mode : {1, 2, 3}) {
        ChangeSettings([&](CardSettings& slot) { slot.ClockMode = mode; });
        for (TChannel* channel : AllChannels()) {
            if (channel->Bank->Index == 3 && channel->Direction == CHANNEL_INPUT)
                continue;
            const BankRates& bank = kBanks[channel->Bank->Index];
            const bool input = channel->Direction == CHANNEL_INPUT;
            for (LONG rate : rates) {
                SCOPED_TRACE(testing::Message() << "mode " << int{mode} << " " << channel->Name
                                                << (input ? " in " : " out ") << rate);
                const bool inBank = rate >= (input ? bank.minIn : bank.minOut) &&
                                    rate <= (input ? bank.maxIn : bank.maxOut);
                const bool inClock = rate >= kModeRange[mode][0] && rate <= kModeRange[mode][1];
                const OpenResult r = Open(channel, static_cast<ULONG>(rate));
                if (inBank && inClock) {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(r.result, 1);
                    EXPECT_EQ(r.rate, rate);
                    EXPECT_EQ(Source(0, CLOCK_SOURCE_INTERNAL)->NominalRate, rate);
                    EXPECT_EQ(CloseChannel(channel, FALSE), 1);
                } else {
                    EXPECT_EQ(r.status, CLOCK_RESULT_RATE_HELD);
                    EXPECT_EQ(r.result, 0);
                    EXPECT_EQ(channel->Open, 0);
                }
            }
        }
    }
    EXPECT_EQ(Card()->OpenChannels, 0);
    EXPECT_EQ(Domain()->Holders, 0);
}

TEST_F(ChannelOnTheCardTest, EveryFormatOfOneOrTwoChannelsAndOneToFourBytesOpensAndNoOtherDoes) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    struct Row {
        ULONG tag, channels, bytes, align;
        bool opens;
    };
    std::vector<Row> rows;
    for (ULONG channels : {1u, 2u})
        for (ULONG bytes : {1u, 2u, 3u, 4u})
            rows.push_back({WAVE_FORMAT_PCM, channels, bytes, channels * bytes, true});
    const Row refused[] = {
        {WAVE_FORMAT_PCM, 0, 2, 0, false}, {WAVE_FORMAT_PCM, 3, 2, 6, false}, {WAVE_FORMAT_PCM, 2, 0, 0, false},
        {WAVE_FORMAT_PCM, 2, 5, 10, false}, {WAVE_FORMAT_PCM, 2, 2, 0, false}, {WAVE_FORMAT_PCM, 2, 2, 2, false},
        {WAVE_FORMAT_PCM, 2, 2, 8, false}, {3, 2, 4, 8, false}, {0xFFFE, 2, 2, 4, false},
    };
    rows.insert(rows.end(), std::begin(refused), std::end(refused));
    for (TChannel* channel : {AnalogOut(), AnalogIn(), AesOut(), Channel(0, 2, CHANNEL_OUTPUT, 1)}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << channel->Name << " tag " << row.tag << " " << row.channels << "x"
                                            << row.bytes << " align " << row.align);
            const StreamFormatRequest format{row.tag, row.channels, 48000, row.bytes, row.align, 0};
            EXPECT_EQ(ChannelFormatSupported(channel, &format), row.opens ? TRUE : FALSE);
            const OpenResult r = Open(channel, format);
            EXPECT_EQ(r.result, row.opens ? 1 : 0);
            EXPECT_EQ(r.status, row.opens ? 1 : CLOCK_RESULT_BIND_FAILED);
            if (row.opens) {
                EXPECT_EQ(channel->BlockAlign, static_cast<LONG>(row.align));
                EXPECT_EQ(CloseChannel(channel, FALSE), 1);
            }
            EXPECT_EQ(Domain()->Holders, 0);
        }
    }
}

// The statuses an open gets from the clock, each in its situation.
TEST_F(ChannelOnTheCardTest, AnOpenTheClockRefusesGetsItsStatusAndTheRateTheClockRuns) {
    machine::CardSettings settings;
    settings.aesInputHz = 48000;
    ASSERT_NO_FATAL_FAILURE(BringUp(settings));

    // -50: the channel is open already; the rate in use comes back.
    ASSERT_EQ(Open(AnalogOut(), 96000).status, 1);
    OpenResult r = Open(AnalogOut(), 44100);
    EXPECT_EQ(r.status, CHANNEL_RESULT_IN_USE);
    EXPECT_EQ(r.rate, 96000);
    // A control open of an open channel still succeeds and changes nothing.
    StreamFormatRequest control = Pcm(0);
    control.ControlOpen = -1;
    r = Open(AnalogOut(), control);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(Domain()->Holders, 1);
    // -51: another channel holds the clock at another rate.
    r = Open(AesOut(), 44100);
    EXPECT_EQ(r.status, CLOCK_RESULT_RATE_HELD);
    EXPECT_EQ(r.rate, 96000);
    EXPECT_EQ(Open(AesOut(), 96000).status, 1);
    Measure(CLOCK_SOURCE_INTERNAL); // as the clock monitor does
    EXPECT_EQ(GetChannelFixedRate(Channel(0, 2, CHANNEL_OUTPUT, 0)), 96000);
    LONG low, high;
    GetChannelRateRange(Channel(0, 2, CHANNEL_OUTPUT, 0), &low, &high);
    EXPECT_EQ(low, 96000);
    EXPECT_EQ(high, 96000);
    ASSERT_EQ(CloseChannel(AesOut(), FALSE), 1);
    ASSERT_EQ(CloseChannel(AnalogOut(), FALSE), 1);

    // -54 and -53: the AES input on its own clock runs only at the rate it measures.
    ChangeSettings([](CardSettings& slot) { slot.AllowSrcUse = 0; });
    ASSERT_EQ(AesIn()->SourceLink, CLOCK_SOURCE_AES);
    Measure(CLOCK_SOURCE_AES);
    r = Open(AesIn(), 44100);
    EXPECT_EQ(r.status, CLOCK_RESULT_SYNC_CHANGED);
    EXPECT_EQ(r.rate, 48000);
    r = Open(AesIn(), 48000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Domain()->CurrentSource, Source(0, CLOCK_SOURCE_AES));
    EXPECT_EQ(Observe().register_value(0x90) & 0xF, 4u);
    // -62: the AES input holds its own source, so no channel can switch away.
    EXPECT_EQ(AddDomainUser(Domain(), CLOCK_SOURCE_WORD_CLOCK, &low), 0);
    r = Open(TdmIn(0), 48000);
    EXPECT_EQ(r.status, CLOCK_RESULT_NO_SWITCH);
    ASSERT_EQ(CloseChannel(AesIn(), FALSE), 1);
    Sim().knobs().set_aes_input_rate(0);
    Measure(CLOCK_SOURCE_AES);
    r = Open(AesIn(), 48000);
    EXPECT_EQ(r.status, CLOCK_RESULT_SYNC_INVALID);
    EXPECT_EQ(r.rate, 0);

    // A TDM input needs the sync bus, which carries no clock here: no lock.
    r = Open(TdmIn(1), 48000);
    EXPECT_EQ(r.status, CLOCK_RESULT_SYNC_INVALID);
    // On a card that drives the sync bus it runs on the card's own clock.
    ChangeSettings([](CardSettings& slot) { slot.SyncBusMaster = 1; });
    r = Open(TdmIn(1), 48000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Domain()->CurrentSource, Source(0, CLOCK_SOURCE_INTERNAL));
    ASSERT_EQ(CloseChannel(TdmIn(1), FALSE), 1);
    EXPECT_EQ(Card()->OpenChannels, 0);
}

TEST_F(ChannelOnTheCardTest, AnOpenCountsOnTheCardUntilItsClose) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_EQ(Open(AnalogOut(), 48000).status, 1);
    ASSERT_EQ(Open(AnalogIn(), 48000).status, 1);
    EXPECT_EQ(Card()->OpenChannels, 2);
    EXPECT_EQ(CardsIdle(Card()), 0u) << "the idle query while channels are open";
    EXPECT_EQ(CloseChannel(AnalogOut(), TRUE), 1) << "a kept channel stays open";
    EXPECT_EQ(AnalogOut()->Open, 1);
    EXPECT_EQ(CloseChannel(AnalogOut(), FALSE), 1);
    EXPECT_EQ(CloseChannel(AnalogIn(), FALSE), 1);
    EXPECT_EQ(CloseChannel(AnalogIn(), FALSE), 1) << "closing a closed channel changes nothing";
    EXPECT_EQ(Card()->OpenChannels, 0);
    EXPECT_EQ(CardsIdle(Card()), 1u);
}

TEST_F(ChannelOnTheCardTest, TheCapabilityRecordNamesTheChannelAndTheRatesItTakes) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    WaveCapsRecord caps{};
    ASSERT_EQ(GetChannelCaps(AesOut(), &caps, sizeof(caps)), 84u);
    EXPECT_EQ(caps.wMid, 0x00D3);
    EXPECT_EQ(caps.wPid, 0x75) << "bank 1's output template is the third";
    EXPECT_EQ(caps.vDriverVersion, 0x0200u);
    EXPECT_EQ(caps.wChannels, 2);
    EXPECT_EQ(caps.dwSupport, 0x0Cu | 0x01u | 0x20u) << "the internal clock is variable";
    EXPECT_EQ(caps.dwFormats, 0xF00u) << "of 11025, 22050 and 44100 Hz only 44100 lies in bank 1's range";
    const std::u16string name(caps.szPname);
    EXPECT_EQ(name, u"Halyx CX 824 3-4 (MME)");
    ASSERT_EQ(GetChannelCaps(AnalogIn(), &caps, sizeof(caps)), 84u);
    EXPECT_EQ(caps.wPid, 0x74);
    EXPECT_EQ(caps.dwSupport, 0x0Cu | 0x01u | 0x20u);
    EXPECT_EQ(caps.dwFormats, 0xFFFu);
    ASSERT_EQ(GetChannelCaps(TdmIn(0), &caps, sizeof(caps)), 84u);
    EXPECT_EQ(caps.dwSupport, 0x20u) << "the sync bus is not variable";
    UCHAR part[84] = {};
    EXPECT_EQ(GetChannelCaps(AesOut(), part, 40), 40u);
    EXPECT_EQ(part[40], 0);
    EXPECT_EQ(GetChannelCaps(AesOut(), nullptr, 84), 0u);
}

TEST_F(ChannelOnTheCardTest, APitchSetsTheInternalRateByItsFactorAndARefusedOneIsReported) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_EQ(Open(AnalogOut(), 48000).status, 1);
    LONG factor = 0;
    EXPECT_EQ(GetChannelPitch(AnalogOut(), &factor), 1);
    EXPECT_EQ(factor, PITCH_UNITY);
    // 1.01 x 48000: the product passes 32 bits.
    const LONG up = 0x10290; // 66192 / 65536 = 1.0100098
    ASSERT_EQ(SetChannelPitch(AnalogOut(), up), 1);
    const LONG pitched = static_cast<LONG>(std::lround(66192.0 * 48000 / 65536));
    EXPECT_EQ(Source(0, CLOCK_SOURCE_INTERNAL)->CurrentRate, pitched);
    EXPECT_EQ(Observe().register_value(0x88), InternalRateWord(pitched));
    EXPECT_EQ(AnalogOut()->PitchPending, 1);
    EXPECT_EQ(GetChannelPitch(AnalogOut(), &factor), 1);
    EXPECT_EQ(factor, up);
    EXPECT_EQ(SetChannelPitch(AnalogOut(), up), 1) << "the same factor again";
    // Three times the rate lies outside clock mode 2's range.
    EXPECT_EQ(SetChannelPitch(AnalogOut(), 3 * PITCH_UNITY), 0);
    EXPECT_EQ(GetChannelPitch(AnalogOut(), &factor), 1);
    EXPECT_EQ(factor, up) << "a refused pitch leaves the factor";
    EXPECT_EQ(Source(0, CLOCK_SOURCE_INTERNAL)->CurrentRate, pitched);
    EXPECT_EQ(SetChannelPitch(AnalogOut(), 0), 0);
    ASSERT_EQ(CloseChannel(AnalogOut(), FALSE), 1);
    EXPECT_EQ(GetChannelPitch(TdmIn(0), &factor), 0);
    EXPECT_EQ(factor, PITCH_UNITY);
    EXPECT_EQ(SetChannelPitch(TdmIn(0), up), 0);
}

// Every rate of each clock mode reaches the card as its rate word, speed code,
// codec rate class and transmitter rate code, as the card's description has them.
TEST_F(ChannelOnTheCardTest, AnOpenPutsTheRateWordAndSpeedCodeOfEveryRateOnTheCard) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    const LONG rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000};
    for (UCHAR mode : {1, 2, 3}) {
        ChangeSettings([&](CardSettings& slot) { slot.ClockMode = mode; });
        for (LONG rate : rates) {
            if (rate < kModeRange[mode][0] || rate > kModeRange[mode][1] || rate > 192000 || rate < 6000)
                continue;
            SCOPED_TRACE(testing::Message() << "mode " << int{mode} << " rate " << rate);
            ASSERT_EQ(Open(AnalogOut(), static_cast<ULONG>(rate)).status, 1);
            Wait(2);
            EXPECT_EQ(Observe().register_value(0x88), InternalRateWord(rate));
            EXPECT_NEAR(Observe().clock().frame_rate, rate, rate * 1e-4);
            const card::RateWordChecks checks = Observe().rate_word_checks();
            EXPECT_TRUE(checks.speed_code_matches) << "expected code " << checks.expected_speed_code;
            EXPECT_EQ(checks.codec_rate_class, card::RateWordCheck::Matches);
            EXPECT_NE(checks.transmitter_rate_code, card::RateWordCheck::Disagrees);
            ASSERT_EQ(CloseChannel(AnalogOut(), FALSE), 1);
        }
    }
}

TEST_F(ChannelOnTheCardTest, AChannelWithQueuedBuffersIsNotClosed) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_EQ(Open(AnalogOut(), 48000).status, 1);
    alignas(8) UCHAR node[64] = {};
    AnalogOut()->DoneQueue.Head = reinterpret_cast<WaveBufferNode*>(node);
    EXPECT_EQ(CloseChannel(AnalogOut(), FALSE), CHANNEL_RESULT_BUSY);
    EXPECT_EQ(AnalogOut()->Open, 1);
    EXPECT_EQ(Domain()->Holders, 1);
    AnalogOut()->DoneQueue.Head = nullptr;
    EXPECT_EQ(CloseChannel(AnalogOut(), FALSE), 1);
    EXPECT_EQ(Domain()->Holders, 0);
}

TEST_F(ChannelOnTheCardTest, TheDigitalStatusShowsTheAesChannelsFlagsAndClockLines) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    EXPECT_EQ(GetChannelDigitalStatus(AnalogOut()), 0) << "only the AES bank has one";
    SetChannelDigitalFlag(AesOut(), 1);
    EXPECT_EQ(GetChannelDigitalStatus(AesOut()) & 0x1, 0x1);
    SetChannelDigitalFlag(AesOut(), 2);
    EXPECT_EQ(GetChannelDigitalStatus(AesOut()) & 0x1, 0x0) << "bit 0 of the value only";
    ASSERT_EQ(AesIn()->SrcPresent, 1) << "the card has its sample-rate converter";
    EXPECT_EQ(GetChannelDigitalStatus(AesIn()) & 0x6, 0x2) << "the converter serves the input";
    ChangeSettings([](CardSettings& slot) { slot.AllowSrcUse = 0; });
    EXPECT_EQ(GetChannelDigitalStatus(AesIn()) & 0x6, 0x6) << "the input's own clock line is on";
}

} // namespace
