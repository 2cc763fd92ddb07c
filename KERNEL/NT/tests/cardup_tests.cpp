// Tests of a card's hardware bring-up as the start runs it: what a started
// card's second bring-up, the bring-up with rates and the restore write, and
// the clock fields of the settings.
#include "card_test.h"

#include "cardup.h"
#include "settings.h"

namespace {

constexpr ULONG kRateWordOffset = 0x88;
constexpr ULONG kRateWord44100 = 147975;

class CardUpTest : public CardLifeTest {
protected:
    // Uses EXPECT because a function that returns a value cannot hold a fatal assertion. Callers
    // therefore check the pointer, which is null if the start left no record. It must be the
    // test's first Plug, as index 0 is assumed.
    TCardObject* StartedCard() {
        Plug();
        EXPECT_EQ(Insert(0), STATUS_SUCCESS);
        CardRecord* record = RecordOf(0);
        return record ? record->CardObject : nullptr;
    }

    // Drops the reads, such as those of the status, and keeps the writes in the order they were
    // made.
    std::vector<ntemu::RegisterAccessRecord> Writes() {
        std::vector<ntemu::RegisterAccessRecord> writes;
        for (const auto& access : ntemu::RegisterAccessLog(cards_[0].hardware->base())) {
            if (access.write)
                writes.push_back(access);
        }
        return writes;
    }
    // Also empties the log, so that a call after the start leaves the bring-up's own accesses out
    // of the count.
    void StartLogging() {
        ntemu::SetRegisterAccessLogging(cards_[0].hardware->base(), true);
        ntemu::ClearRegisterAccessLog(cards_[0].hardware->base());
    }
};

TEST_F(CardUpTest, TheBringUpGivesTheInternalClockItsRateWord) {
    Plug();
    // Switched on between Plug and Insert, so that the start's own writes are in the log.
    StartLogging();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    bool rateWordWritten = false;
    // Offset and value must match in the same write; where it stands among the others does not
    // matter.
    for (const auto& write : Writes())
        rateWordWritten |= write.offset == kRateWordOffset && write.value == kRateWord44100;
    EXPECT_TRUE(rateWordWritten) << "44100 Hz by default";
}

TEST_F(CardUpTest, ASecondBringUpOfAStartedCardTouchesNoHardware) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    StartLogging();
    EXPECT_EQ(InitCardHardware(card), 1);
    // The whole log is checked, so not even a status read is allowed.
    EXPECT_TRUE(ntemu::RegisterAccessLog(cards_[0].hardware->base()).empty());
}

TEST_F(CardUpTest, TheBringUpWithRatesGivesEverySourceItsRateAgain) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    StartLogging();
    EXPECT_EQ(InitCardHardwareAndRates(card), 1);
    const auto writes = Writes();
    // Exactly one write also shows that the rest of the bring-up was not repeated.
    ASSERT_EQ(writes.size(), 1u) << "only the internal clock has a rate word";
    EXPECT_EQ(writes[0].offset, kRateWordOffset);
    EXPECT_EQ(writes[0].value, kRateWord44100);
    EXPECT_EQ(card->ClockSources[0]->CurrentRate, 44100);
}

TEST_F(CardUpTest, TheRestoreRewritesTheRegistersAndRunsTheBanksSetUpAgain) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    StartLogging();
    EXPECT_EQ(RestoreCardHardware(card), 1);
    const auto writes = Writes();
    ASSERT_FALSE(writes.empty());
    // The order is part of the check here: this register must be written before the others.
    EXPECT_EQ(writes[0].offset, 0x04u) << "the DMA address comes first";
    bool converterWords = false;
    for (const auto& write : writes)
        converterWords |= write.offset == 0x94;
    EXPECT_TRUE(converterWords) << "the banks' set-up speaks to the converters again";
    // A null card has to be turned away with its own result code.
    EXPECT_EQ(RestoreCardHardware(nullptr), CARD_RESULT_NO_CARD);
}

TEST_F(CardUpTest, ReadingTheClockFieldsRefreshesTheLiveClockInputFlagAndWritingNeverSetsIt) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    TChannel* input = card->Banks[1]->Inputs[0];
    // Set by hand to stand for a finding of the hardware, then read back through the settings.
    input->SrcPresent = 1;
    CardSettings slot{};
    GetCardClockFields(card, &slot);
    EXPECT_EQ(ULONG{slot.SrcPresent}, 1u);
    EXPECT_EQ(ULONG{slot.ClockMode}, card->ClockMode);
    // Written back as 0 to show that this field goes from the card to the settings and not the
    // other way.
    slot.SrcPresent = 0;
    SetCardClockFields(card, &slot);
    EXPECT_EQ(input->SrcPresent, 1) << "the card's own finding stays";
}

TEST_F(CardUpTest, ClockSettingsRoundTripThroughTheCardsKey) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    // The four values set here differ from the defaults 1, 4, 1 and 0, so a load that missed the
    // key and fell back on defaults would be noticed.
    card->ClockSources[1]->Term = 0;
    card->ClockSources[1]->Mode = 6;
    card->Banks[1]->Inputs[0]->AllowSrcUse = 0;
    card->Banks[1]->Inputs[0]->AllowDatMarkerUse = 1;
    SaveClockSettings(card);
    CardSettings slot{};
    LoadClockSettings(card, &slot);
    EXPECT_EQ(ULONG{slot.WcTerm}, 0u);
    EXPECT_EQ(ULONG{slot.WcMode}, 6);
    EXPECT_EQ(ULONG{slot.AllowSrcUse}, 0u);
    EXPECT_EQ(ULONG{slot.AllowDatMarkerUse}, 1u);
    EXPECT_EQ(ULONG{slot.ClockMode}, card->ClockMode);
}

TEST_F(CardUpTest, ClockSettingsAbsentFromTheKeyTakeTheModelsDefaults) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    CardSettings slot{};
    // Nothing has been saved for this card before, so each value has to come from the defaults.
    LoadClockSettings(card, &slot);
    EXPECT_EQ(ULONG{slot.AllowSrcUse}, 1u);
    EXPECT_EQ(ULONG{slot.AllowDatMarkerUse}, 0u);
    EXPECT_EQ(ULONG{slot.ClockMode}, 2);
    EXPECT_EQ(ULONG{slot.WcTerm}, 1u);
    EXPECT_EQ(ULONG{slot.WcMode}, 4);
}

// One rule for every byte-sized value: a stored value above 0xFF loads as the
// default, never as its low byte.
TEST_F(CardUpTest, AStoredByteValueAboveAByteLoadsAsItsDefault) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    // Each low byte differs from its default, so a cut-off value would show: 0x103 would give 3
    // instead of 2, 0x105 gives 5 instead of 4, 0x100 gives 0 instead of 1, and 0x101 gives 1
    // instead of 2.
    WriteCardValue(card, "ClockMode", 0x103);
    WriteCardValue(card, "WcMode", 0x105);
    WriteCardValue(card, CndValueName(0, "ClockSwitchMode"), 0x100);
    WriteCardValue(card, CntValueName(0, "StartStopMode"), 0x101);
    SettingsBlock block{};
    LoadCardSettings(card, &block);
    const CardSettings& slot = block.Cards[0];
    EXPECT_EQ(ULONG{slot.ClockMode}, 2u);
    EXPECT_EQ(ULONG{slot.WcMode}, 4u);
    EXPECT_EQ(ULONG{slot.ClockSwitchMode}, 1u);
    EXPECT_EQ(ULONG{slot.StartStopMode}, 2u);
    // A value in range under the same name does load, so the defaults above came from the range
    // check and not from a wrong key.
    WriteCardValue(card, "WcMode", 6);
    LoadCardSettings(card, &block);
    EXPECT_EQ(ULONG{block.Cards[0].WcMode}, 6u);
}

// The settings block's clock fields reach the live clock objects and the card's
// clock-domain settings are applied at once.
TEST_F(CardUpTest, WritingTheSettingsBlockAppliesItsClockFieldsToTheCard) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    SettingsBlock block;
    // Filled from the card first, so that the fields this test leaves alone are written back with
    // their present values.
    GetSettingsBlock(card, &block);
    CardSettings& slot = block.Cards[0];
    slot.ClockMode = 1;
    slot.WcMode = 2;
    slot.WcTerm = 0;
    slot.AllowDatMarkerUse = 1;
    slot.ClockSources[0].DefaultRate = 96000;
    // With this at 0 the source does not hold on to its last rate, so its nominal rate has to
    // follow the new default of 96000.
    slot.ClockSources[0].KeepLastRate = 0;
    slot.StartStopMode = 1;
    SetSettingsBlock(card, &block);
    EXPECT_EQ(card->ClockMode, 1);
    EXPECT_EQ(card->ClockSources[1]->Mode, 2);
    EXPECT_EQ(card->ClockSources[1]->Term, 0);
    EXPECT_EQ(card->Banks[1]->Inputs[0]->AllowDatMarkerUse, 1);
    // The upper limit was not in the block; it has to follow from the new clock mode.
    EXPECT_EQ(card->ClockSources[0]->MaxRate, 272000) << "clock mode 1's range";
    EXPECT_EQ(card->ClockSources[0]->NominalRate, 96000) << "a free source takes its new default rate";
    EXPECT_EQ(card->ClockEngine->StartStopMode, 1);
}

} // namespace
