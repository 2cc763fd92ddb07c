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
    TCardObject* StartedCard() {
        Plug();
        EXPECT_EQ(Insert(0), STATUS_SUCCESS);
        CardRecord* record = RecordOf(0);
        return record ? record->CardObject : nullptr;
    }

    std::vector<ntemu::RegisterAccessRecord> Writes() {
        std::vector<ntemu::RegisterAccessRecord> writes;
        for (const auto& access : ntemu::RegisterAccessLog(cards_[0].hardware->base())) {
            if (access.write)
                writes.push_back(access);
        }
        return writes;
    }
    void StartLogging() {
        ntemu::SetRegisterAccessLogging(cards_[0].hardware->base(), true);
        ntemu::ClearRegisterAccessLog(cards_[0].hardware->base());
    }
};

TEST_F(CardUpTest, TheBringUpGivesTheInternalClockItsRateWord) {
    Plug();
    StartLogging();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    bool rateWordWritten = false;
    for (const auto& write : Writes())
        rateWordWritten |= write.offset == kRateWordOffset && write.value == kRateWord44100;
    EXPECT_TRUE(rateWordWritten) << "44100 Hz by default";
}

TEST_F(CardUpTest, ASecondBringUpOfAStartedCardTouchesNoHardware) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    StartLogging();
    EXPECT_EQ(InitCardHardware(card), 1);
    EXPECT_TRUE(ntemu::RegisterAccessLog(cards_[0].hardware->base()).empty());
}

TEST_F(CardUpTest, TheBringUpWithRatesGivesEverySourceItsRateAgain) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    StartLogging();
    EXPECT_EQ(InitCardHardwareAndRates(card), 1);
    const auto writes = Writes();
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
    EXPECT_EQ(writes[0].offset, 0x04u) << "the DMA address comes first";
    bool converterWords = false;
    for (const auto& write : writes)
        converterWords |= write.offset == 0x94;
    EXPECT_TRUE(converterWords) << "the banks' set-up speaks to the converters again";
    EXPECT_EQ(RestoreCardHardware(nullptr), CARD_RESULT_NO_CARD);
}

TEST_F(CardUpTest, ReadingTheClockFieldsRefreshesTheLiveClockInputFlagAndWritingNeverSetsIt) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    TChannel* input = card->Banks[1]->Inputs[0];
    input->SrcPresent = 1;
    CardSettings slot{};
    GetCardClockFields(card, &slot);
    EXPECT_EQ(ULONG{slot.SrcPresent}, 1u);
    EXPECT_EQ(ULONG{slot.ClockMode}, card->ClockMode);
    slot.SrcPresent = 0;
    SetCardClockFields(card, &slot);
    EXPECT_EQ(input->SrcPresent, 1) << "the card's own finding stays";
}

TEST_F(CardUpTest, ClockSettingsRoundTripThroughTheCardsKey) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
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
    LoadClockSettings(card, &slot);
    EXPECT_EQ(ULONG{slot.AllowSrcUse}, 1u);
    EXPECT_EQ(ULONG{slot.AllowDatMarkerUse}, 0u);
    EXPECT_EQ(ULONG{slot.ClockMode}, 2);
    EXPECT_EQ(ULONG{slot.WcTerm}, 1u);
    EXPECT_EQ(ULONG{slot.WcMode}, 4);
}

} // namespace
