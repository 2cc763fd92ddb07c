// Bank set-up and rate notices against the simulated card: the codec's rate class
// across its set-up, the AES transmitter's rate code across the interface reset,
// the sample-rate converter of the AES input, and the analog output mute.
#include "engine_card_test.h"

namespace {

class BankInitTest : public EngineCardTest {
protected:
    // A fatal assertion in a helper returns only from the helper, so tests call this through
    // ASSERT_NO_FATAL_FAILURE to stop as well. Settings that differ from the defaults have to be
    // passed in here, because they take effect when the machine starts.
    void StartCard(machine::CardSettings settings = {}) {
        ASSERT_NO_FATAL_FAILURE(StartMachine({settings}));
        ASSERT_EQ(InitDmaEngine(Card()), 1);
        Card()->ClockMode = 2;
        SetDigitalInterfaceType(Card(), 2);
        RunOnInternalClock(0, 48000);
        TClockDomain* domain = Card()->ClockDomain;
        // The domain is given its source directly and linked to it before the DMA starts, so the
        // rate notices that follow reach a domain that already has a clock.
        domain->CurrentSource = Source(0, CLOCK_SOURCE_INTERNAL);
        LinkDomain(domain->CurrentSource, domain);
        ASSERT_EQ(StartDma(Card()), 1);
        AcquireDmaRun(Card());
    }
    // The clock is moved to the new rate before the notice goes out. The checks that compare the
    // card's rate words with its clock then see both at the same rate.
    void RateNotice(LONG rate) {
        RunOnInternalClock(0, rate);
        DomainEventHook(Card()->ClockDomain, NOTICE_RATE_CHANGED, rate);
        Wait(1);
    }
    TChannelBank* Bank(LONG index) { return Card()->Banks[index]; }
    const card::ConverterBus& Bus() { return Observe().converter_bus(); }
    // Counts over the whole write log, which is not cleared between notices, so the expected
    // numbers in the tests are running totals. Each matching write adds 1.
    size_t WritesTo(card::ConverterChip chip, UCHAR address) {
        size_t count = 0;
        for (const card::ConverterWrite& write : Bus().writes())
            count += write.chip == chip && write.address == address;
        return count;
    }
};

TEST_F(BankInitTest, TheAnalogSetUpGivesTheCodecBackTheRateClassItRunsWith) {
    ASSERT_NO_FATAL_FAILURE(StartCard());
    // This notice gives the codec a class before the set-up runs, so that there is one to put
    // back.
    RateNotice(48000);
    ASSERT_EQ(Bus().codec().reg(2), 0x40);
    InitAnalogBank(Bank(0));
    EXPECT_EQ(Bus().codec().reg(1), 0x03);
    EXPECT_EQ(Bus().codec().reg(2), 0x40);
    EXPECT_EQ(Observe().rate_word_checks().codec_rate_class, card::RateWordCheck::Matches);
    // The set-up word went out before the class word.
    std::vector<UCHAR> register2;
    for (const card::ConverterWrite& write : Bus().writes())
        if (write.chip == card::ConverterChip::AnalogCodec && write.address == 2)
            register2.push_back(write.data);
    // The 0x40 comes from the notice, 0x4D from the set-up and the last 0x40 is the class put
    // back. Reading the register at the end could not tell this from a set-up that never wrote its
    // word.
    EXPECT_EQ(register2, (std::vector<UCHAR>{0x40, 0x4D, 0x40}));
    // A notice of the same class writes nothing more.
    RateNotice(44100);
    // 44100 and 48000 share class 0x40, so the total stays at the three writes listed above.
    EXPECT_EQ(WritesTo(card::ConverterChip::AnalogCodec, 2), 3u);
}

TEST_F(BankInitTest, BeforeAnyRateTheAnalogSetUpLeavesItsWordAndTheFirstNoticeWritesTheClass) {
    ASSERT_NO_FATAL_FAILURE(StartCard());
    InitAnalogBank(Bank(0));
    // No notice has named a rate yet, so there is no class to put back and the set-up word stays
    // until the first one arrives.
    EXPECT_EQ(Bus().codec().reg(2), 0x4D);
    RateNotice(96000);
    EXPECT_EQ(Bus().codec().reg(2), 0x45);
    EXPECT_EQ(Observe().rate_word_checks().codec_rate_class, card::RateWordCheck::Matches);
}

// At bring-up the first rate notice comes while the AES interface is still in
// reset: its code is kept and goes out with the transmitter's set-up.
TEST_F(BankInitTest, TheTransmitterGetsTheRunningRateWithItsSetUpAndNothingWhileInReset) {
    machine::CardSettings settings;
    settings.conditions.converter_bus.strict = true;
    ASSERT_NO_FATAL_FAILURE(StartCard(settings));
    RateNotice(48000);
    EXPECT_EQ(WritesTo(card::ConverterChip::AesTransmitter, 0x20), 0u);
    InitDigitalBank(Bank(1));
    Wait(1);
    const card::AesTransmitter& transmitter = Bus().transmitter();
    // The top two bits carry part of the rate code and the rest comes from the set-up: 0x80 for
    // 48000 plus 0x01. At 96000 the rate bits are 0 and the same byte reads 0x01.
    EXPECT_EQ(transmitter.channel_status(0), 0x81);
    EXPECT_EQ(transmitter.channel_status(1), 0x08);
    EXPECT_EQ(transmitter.channel_status(2), 0x2C);
    EXPECT_EQ(transmitter.channel_status(22), 0xE0);
    // The other part of the rate code sits in bits 0x78 of byte 4. Both bytes have to be looked
    // at, since 96000 is told apart by the 0x10 here and not by byte 0.
    EXPECT_EQ(transmitter.channel_status(4) & 0x78, 0x00);
    EXPECT_EQ(transmitter.control(4), 0x40);
    EXPECT_EQ(Observe().rate_word_checks().transmitter_rate_code, card::RateWordCheck::Matches);
    EXPECT_TRUE(Bus().faults().empty());
    // Later notices go out at once; a second set-up (the restore) keeps the code.
    RateNotice(96000);
    EXPECT_EQ(transmitter.channel_status(0) & 0xC0, 0x00);
    EXPECT_EQ(transmitter.channel_status(4) & 0x78, 0x10);
    // No notice comes before this second set-up, so the code for 96000 can only come from what was
    // kept.
    InitDigitalBank(Bank(1));
    Wait(1);
    EXPECT_EQ(transmitter.channel_status(0), 0x01);
    EXPECT_EQ(transmitter.channel_status(4) & 0x78, 0x10);
    EXPECT_EQ(Observe().rate_word_checks().transmitter_rate_code, card::RateWordCheck::Matches);
}

TEST_F(BankInitTest, TheDigitalSetUpStartsTheConverterAndLetsItServeTheInput) {
    ASSERT_NO_FATAL_FAILURE(StartCard());
    TChannel* input = Channel(0, 1, CHANNEL_INPUT, 0);
    // The permission has to be set before the bank's set-up, which decides there whether the input
    // is tied to its own clock.
    input->AllowSrcUse = 1;
    InitDigitalBank(Bank(1));
    EXPECT_EQ(Bus().receiver().reg(5), 0x85);
    EXPECT_EQ(Bus().receiver().reg(4), 0x80);
    EXPECT_EQ(Bus().receiver().reg(2), 0x07);
    EXPECT_EQ(Bus().receiver().reg(3), 0x43);
    EXPECT_EQ(input->SrcPresent, 1);
    // With the converter in the path the input does not depend on a clock source of its own.
    // Without it, the link would be CLOCK_SOURCE_AES.
    EXPECT_EQ(input->SourceLink, NO_CLOCK_SOURCE);
    EXPECT_EQ(Bank(1)->Initialised, 1);
    EXPECT_EQ(Observe().register_value(0xA8), 0x2u);
    EXPECT_TRUE(Observe().src_path_active());
    // On the AES input's own clock the converter steps aside.
    ApplyInputEnables(Card(), Source(0, CLOCK_SOURCE_AES));
    // Bit 0x4 makes the difference: the register holds 0x2 while the converter serves the input
    // and 0x6 when it is bypassed.
    EXPECT_EQ(Observe().register_value(0xA8), 0x6u);
    EXPECT_FALSE(Observe().src_path_active());
}

struct ConverterCase {
    // The name becomes part of the test's name, where the test framework accepts only letters,
    // digits and underscores.
    const char* name;
    bool fitted;
    LONG allowed;
};

class ConverterAbsentTest : public BankInitTest, public ::testing::WithParamInterface<ConverterCase> {};

TEST_P(ConverterAbsentTest, WithoutAConverterOrItsUseTheInputKeepsItsOwnClock) {
    machine::CardSettings settings;
    settings.srcFitted = GetParam().fitted;
    ASSERT_NO_FATAL_FAILURE(StartCard(settings));
    TChannel* input = Channel(0, 1, CHANNEL_INPUT, 0);
    input->AllowSrcUse = GetParam().allowed;
    InitDigitalBank(Bank(1));
    // Presence follows the hardware alone. A fitted converter whose use is not allowed is still
    // reported as present, yet the input stays on the AES clock.
    EXPECT_EQ(input->SrcPresent, GetParam().fitted ? 1 : 0);
    // The receiver's register 5 is written once when the converter is fitted, even if its use is
    // not allowed, and not at all when there is none.
    EXPECT_EQ(WritesTo(card::ConverterChip::AesReceiver, 5), GetParam().fitted ? 1u : 0u);
    EXPECT_EQ(input->SourceLink, CLOCK_SOURCE_AES);
    EXPECT_EQ(Observe().register_value(0xA8), 0x6u);
    EXPECT_FALSE(Observe().src_path_active());
}

INSTANTIATE_TEST_SUITE_P(Inputs, ConverterAbsentTest,
                         ::testing::Values(ConverterCase{"NotFitted", false, 1},
                                           ConverterCase{"NotAllowed", true, 0}),
                         [](const ::testing::TestParamInfo<ConverterCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(BankInitTest, RateNoticesSetTheCodecClassTheTransmitterCodeAndTheSpeedCode) {
    ASSERT_NO_FATAL_FAILURE(StartCard());
    InitDigitalBank(Bank(1));
    struct Row {
        LONG rate;
        UCHAR rateClass, status0, status4;
        ULONG speedCode;
    };
    // In clock mode 2 the speed code falls as the rate rises: 22050 gives 2, 44100 gives 1 and
    // 96000 gives 0. The row for 46500 shares class and speed code with 44100, but its rate bits
    // are 0 in both status bytes.
    const Row rows[] = {{44100, 0x40, 0x40, 0x00, 1},
                        {46500, 0x40, 0x00, 0x00, 1},
                        {96000, 0x45, 0x00, 0x10, 0},
                        {22050, 0x40, 0x00, 0x48, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        RateNotice(row.rate);
        EXPECT_EQ(Bus().codec().reg(2), row.rateClass);
        EXPECT_EQ(Bus().transmitter().channel_status(0) & 0xC0, row.status0);
        EXPECT_EQ(Bus().transmitter().channel_status(4) & 0x78, row.status4);
        EXPECT_EQ(Observe().register_value(0x8C) & 7, row.speedCode);
        EXPECT_TRUE(Observe().rate_word_checks().speed_code_matches);
    }
    // The class word went out once per change of class.
    EXPECT_EQ(WritesTo(card::ConverterChip::AnalogCodec, 2), 3u);
}

TEST_F(BankInitTest, TheAnalogOutputMuteWritesOnlyTheSidesThatChangeAndWaits) {
    ASSERT_NO_FATAL_FAILURE(StartCard());
    TChannel* output = Channel(0, 0, CHANNEL_OUTPUT, 0);
    ULONGLONG before = KeQueryInterruptTime();
    SetAnalogOutputMute(output, 0); // what it has
    EXPECT_EQ(KeQueryInterruptTime(), before);
    EXPECT_EQ(WritesTo(card::ConverterChip::AnalogCodec, 6), 0u);
    SetAnalogOutputMute(output, 0x00010000); // the right side only
    // Interrupt time counts in units of 100 ns, so 20 times 10000 is 20 ms. The call that changed
    // nothing returned without any wait.
    EXPECT_GE(KeQueryInterruptTime() - before, 20u * 10000u);
    EXPECT_EQ(WritesTo(card::ConverterChip::AnalogCodec, 6), 0u);
    EXPECT_EQ(Bus().codec().reg(7), 0x00);
    // Both sides change here. The low half of the word mutes the left side, whose register 6 goes
    // to 0x00, and the cleared high half brings the right side's register 7 back to 0xFF.
    SetAnalogOutputMute(output, 0x00000001);
    EXPECT_EQ(Bus().codec().reg(6), 0x00);
    EXPECT_EQ(Bus().codec().reg(7), 0xFF);
    EXPECT_EQ(Card()->AnalogOutputMute, 0x00000001u);
    SetAnalogOutputMute(Channel(0, 2, CHANNEL_OUTPUT, 0), 0x00010001); // not an analog output
    // The call for bank 2 asked for both sides to be muted, so an unchanged word shows that it was
    // turned away before anything was stored.
    EXPECT_EQ(Card()->AnalogOutputMute, 0x00000001u);
}

} // namespace
