// Tests of the card model table: its register map, default settings bytes,
// clock-source and bank rows, and the field offsets of its records.
#include "cardmodel.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

// The tests hold the constant model table and its lookup ModelRegister against literal values,
// without a card or any engine state, so they can run in any order. Some check what the rows say,
// others where fields sit in memory. A deliberate change to the table therefore has to be made
// here as well.
TEST(CardModelTest, RegisterMapPlacesEveryIdAtItsWindowOffset) {
    struct Row {
        LONG id;
        LONG offset;
    };
    // Ids 4 to 23 run in steps of 4 from 0x80, so id 20 sits at 0x80 + 16 * 4 = 0xC0. Ids 25 to 32
    // start again at 0x80 as the read views, so an offset does not identify a register; its id
    // does.
    const Row rows[] = {{0, 0x04},  {1, 0x08},  {2, 0x0C},  {3, 0x10},  {4, 0x80},  {5, 0x84},  {6, 0x88},
                        {7, 0x8C},  {8, 0x90},  {9, 0x94},  {10, 0x98}, {11, 0x9C}, {12, 0xA0}, {13, 0xA4},
                        {14, 0xA8}, {15, 0xAC}, {16, 0xB0}, {17, 0xB4}, {18, 0xB8}, {19, 0xBC}, {20, 0xC0},
                        {21, 0xC4}, {22, 0xC8}, {23, 0xCC}, {24, 0x00}, {25, 0x80}, {26, 0x84}, {27, 0x88},
                        {28, 0x8C}, {29, 0x90}, {30, 0x94}, {31, 0x98}, {32, 0x9C}};
    // A register added to the table stops the build until it has a row here.
    static_assert(sizeof(rows) / sizeof(rows[0]) == CARD_REGISTER_COUNT);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const TRegisterDesc* desc = ModelRegister(row.id);
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(desc->Id, row.id);
        EXPECT_EQ(desc->Window, 0);
        EXPECT_EQ(desc->Offset, row.offset);
    }
    // Ids just outside both ends of the range give null rather than a neighbouring record.
    EXPECT_EQ(ModelRegister(-1), nullptr);
    EXPECT_EQ(ModelRegister(CARD_REGISTER_COUNT), nullptr);
}

// The frequency count is read through register 27: the read view of 0x88 by the
// table's rule of read views 0x80, 0x84, ... (the card answers 0x8C as well).
TEST(CardModelTest, FrequencyCountIsReadAtTheReadViewOfTheRateWord) {
    EXPECT_EQ(ModelRegister(REG_FREQUENCY_COUNT)->Offset, ModelRegister(REG_RATE_WORD)->Offset);
    // Compared with each other and not with a number, so these checks fail when only one id of a
    // pair is moved.
    EXPECT_EQ(ModelRegister(REG_PERIOD_COUNT)->Offset, ModelRegister(REG_CONVERTER_PORT)->Offset);
    EXPECT_EQ(ModelRegister(REG_TDM_STATUS)->Offset, ModelRegister(REG_FIRMWARE_PORT)->Offset);
}

TEST(CardModelTest, DefaultSettingsHoldTheModelValuesAndZeroElsewhere) {
    // Starts as all zeros, so every byte not set below is required to be 0 in the table too.
    UCHAR expected[sizeof(CardSettings)] = {};
    // Copies bytes instead of storing through a ULONG pointer, because offsets such as 126 and 174
    // are not multiples of 4.
    auto put32 = [&](size_t offset, ULONG value) { std::memcpy(expected + offset, &value, 4); };
    // Five records of 12 bytes from offset 44, the last one at 92 to 103. Only the first has its
    // synced value at 0, like the internal source in the clock-source rows.
    for (size_t i = 0; i < 5; ++i) {
        put32(44 + 12 * i, i == 0 ? 0 : 1); // csrcSynced
        put32(48 + 12 * i, 44100);          // csrcDefaultRate
        put32(52 + 12 * i, 1);              // csrcKeepLastRate
    }
    expected[108] = 1; // ClockSwitchMode
    expected[109] = 2; // StartStopMode
    put32(174, 16);    // DmaNumBlocks
    put32(126, 1);
    put32(154, 2);
    put32(158, 4);
    put32(162, 2); // gsifLatency
    expected[186] = 2;
    expected[187] = 1;
    expected[199] = 1;
    expected[203] = 4;
    const auto* actual = reinterpret_cast<const UCHAR*>(&ModelTable.Defaults);
    for (size_t i = 0; i < sizeof(expected); ++i)
        EXPECT_EQ(actual[i], expected[i]) << "byte " << i;
}

TEST(CardModelTest, RecordFieldsSitAtTheirByteOffsets) {
    // The sums spell out the size of each block in turn: 396 is 33 registers of 12 bytes, 760 is
    // five clock sources of 152. Banks thus start at 1428, and padding or a new field in one block
    // shifts every later one.
    EXPECT_EQ(offsetof(TModelTable, Registers), 204u);
    EXPECT_EQ(offsetof(TModelTable, ClockSources), 204u + 396u);
    EXPECT_EQ(offsetof(TModelTable, ClockDomain), 204u + 396u + 760u);
    EXPECT_EQ(offsetof(TModelTable, ClockEngine), 204u + 396u + 760u + 16u);
    EXPECT_EQ(offsetof(TModelTable, Banks), 204u + 396u + 760u + 16u + 52u);
    EXPECT_EQ(offsetof(TClockSourceDesc, ExternalName), 36u);
    EXPECT_EQ(offsetof(TClockSourceDesc, RateCount), 80u);
    EXPECT_EQ(offsetof(TClockSourceDesc, MinRate), 116u);
    EXPECT_EQ(offsetof(TClockSourceDesc, SelectCode), 132u);
    EXPECT_EQ(offsetof(TClockSourceDesc, SetRate), 144u);
    EXPECT_EQ(offsetof(TClockSourceDesc, ReadRate), 148u);
    EXPECT_EQ(offsetof(TClockEngineDesc, ModeRegister), 28u);
    EXPECT_EQ(offsetof(TClockEngineDesc, PulseMask), 48u);
    EXPECT_EQ(offsetof(TChannelBankDesc, RingFrameBytes), 56u);
    EXPECT_EQ(offsetof(TChannelBankDesc, HasInputExtras), 80u);
    EXPECT_EQ(offsetof(TChannelBankDesc, InitHandler), 100u);
    EXPECT_EQ(offsetof(TChannelBankDesc, Converters), 108u);
}

TEST(CardModelTest, ClockSourceRowsNameTheirCodesAndHandlers) {
    struct Row {
        const char* name;
        const char* externalName;
        LONG variable, counterCode, selectCode, synced;
        ULONG setRate, readRate;
    };
    // The position of a row is the source's index. The loop runs to CARD_CLOCK_SOURCE_COUNT and
    // not to the end of this array, so a new source needs its row here first.
    const Row rows[] = {
        {"Internal", "", 1, 1, 1, 0, SET_RATE_INTERNAL, READ_RATE_COUNTER},
        {"", "Word/Super-Clock", 0, 0, 0, 1, SET_RATE_EXTERNAL, READ_RATE_WORD_CLOCK},
        {"", "AES Input 1", 0, 2, 4, 1, SET_RATE_EXTERNAL, READ_RATE_COUNTER},
        {"", "SyncBus", 0, 1, 3, 1, SET_RATE_EXTERNAL, READ_RATE_COUNTER},
        {"", "TDM Bus", 0, 3, 0, 1, SET_RATE_EXTERNAL, READ_RATE_COUNTER},
    };
    for (LONG i = 0; i < CARD_CLOCK_SOURCE_COUNT; ++i) {
        SCOPED_TRACE(i);
        const TClockSourceDesc& d = ModelTable.ClockSources[i];
        EXPECT_EQ(d.Index, i);
        EXPECT_STREQ(d.Name, rows[i].name);
        EXPECT_STREQ(d.ExternalName, rows[i].externalName);
        EXPECT_EQ(d.Variable, rows[i].variable);
        EXPECT_EQ(d.CounterCode, rows[i].counterCode);
        EXPECT_EQ(d.SelectCode, rows[i].selectCode);
        EXPECT_EQ(d.Synced, rows[i].synced);
        EXPECT_EQ(d.SetRate, rows[i].setRate);
        EXPECT_EQ(d.ReadRate, rows[i].readRate);
        // The table gives no rate limits; the register tests fill in MinRate and MaxRate before
        // they read a rate.
        EXPECT_EQ(d.RateCount, 0);
        EXPECT_EQ(d.MinRate, 0);
        EXPECT_EQ(d.MaxRate, 0);
    }
}

TEST(CardModelTest, BanksGiveEveryCardSixInputsAndEightOutputs) {
    LONG inputs = 0;
    LONG outputs = 0;
    // Only the totals over all banks are checked, so moving a channel from one bank to another
    // passes here.
    for (const TBankLayout& layout : BankLayouts) {
        inputs += layout.InputCount;
        outputs += layout.OutputCount;
    }
    EXPECT_EQ(inputs, 6);
    EXPECT_EQ(outputs, 8);
    EXPECT_EQ(ModelTable.Banks[1].InputSourceLink, 0);
    EXPECT_EQ(ModelTable.Banks[3].InputSourceLink, CLOCK_SOURCE_SYNC_BUS);
    EXPECT_EQ(ModelTable.Banks[2].InitHandler, BANK_HANDLER_NONE);
    EXPECT_EQ(ModelTable.Banks[2].VolumeScaleInHigh, 0);
    EXPECT_EQ(ModelTable.Banks[0].InputLatency, 40);
    EXPECT_EQ(ModelTable.Banks[0].OutputLatency, 28);
    // These values hold for every bank, unlike the single-bank checks above.
    for (const TChannelBankDesc& bank : ModelTable.Banks) {
        EXPECT_EQ(bank.Converters[0], CONVERTER_OUT_STEREO16);
        EXPECT_EQ(bank.Converters[8], CONVERTER_NONE);
        EXPECT_EQ(bank.Converters[9], CONVERTER_NONE);
        EXPECT_EQ(bank.RingFrameBytes, 4);
    }
}

} // namespace
