// Tests of the kernel-streaming levels of the analog input gain: the
// conversion both ways (negative fractions included) and a bank 1 input's
// gain pair read and written as levels over the bank's range.
#include "card_fixture.h"
#include "kslevels.h"
#include "mixer.h"

namespace {

// Levels in 16.16 dB.
constexpr LONG Db(double db) {
    return static_cast<LONG>(db * 65536.0);
}

TEST(KsLevelConversionTest, RawValuesAndLevelsConvertBothWaysNegativeFractionsIncluded) {
    // A range from -10 to +10 dB over raw values 0 to 80: 0.25 dB a raw step.
    const struct {
        LONG raw;
        LONG level;
    } cases[] = {
        {0, Db(-10)},      {30, Db(-2.5)},   {38, Db(-0.5)}, {39, Db(-0.25)}, {40, 0},
        {42, Db(0.5)},     {50, Db(2.5)},    {80, Db(10)},   {1, Db(-9.75)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(RawToLevel(c.raw, -10, 10, 0, 80), c.level);
        EXPECT_EQ(LevelToRaw(c.level, -10, 10, 0, 80), c.raw);
    }
    // A level between raw steps truncates toward the range's start.
    EXPECT_EQ(LevelToRaw(Db(-2.4), -10, 10, 0, 80), 30);
    // x = -2.5 dB is 0xFFFD8000 as 16.16: its fraction borrows from the whole decibels.
    EXPECT_EQ(static_cast<ULONG>(RawToLevel(30, -10, 10, 0, 80)), 0xFFFD8000u);
}

class InputGainLevelsTest : public CardObjectTest {
protected:
    void SetUp() override {
        CardObjectTest::SetUp();
        card_ = Build(0);
        ASSERT_NE(card_, nullptr);
        // Bank 1's inputs: no converter gain, and the card's range of 0-36 dB over raw 10-90.
        input_ = Channel(card_, 1, CHANNEL_INPUT, 0);
    }
    TCardObject* card_ = nullptr;
    TChannel* input_ = nullptr;
};

TEST_F(InputGainLevelsTest, TheGainPairReadsAndWritesAsLevelsOverTheBanksRange) {
    LONG minimumDb = 0, maximumDb = 0, minimumRaw = 0, maximumRaw = 0;
    ASSERT_TRUE(GetInputGainRange(input_, &minimumDb, &maximumDb, &minimumRaw, &maximumRaw));
    EXPECT_EQ(minimumDb, 0);
    EXPECT_EQ(maximumDb, 36);
    EXPECT_EQ(minimumRaw, 10);
    EXPECT_EQ(maximumRaw, 90);

    SetInputGainLevels(input_, Db(18), Db(9));
    ULONG pair = 0;
    GetInputGain(input_, &pair);
    EXPECT_EQ(pair, (30u << 16) | 50u);
    LONG left = 0, right = 0;
    GetInputGainLevels(input_, &left, &right);
    EXPECT_EQ(left, Db(18));
    EXPECT_EQ(right, Db(9));

    // Levels outside the range are written as its minimum.
    SetInputGainLevels(input_, Db(-1), Db(40));
    GetInputGain(input_, &pair);
    EXPECT_EQ(pair, (10u << 16) | 10u);

    // A raw value above the range reads as the minimum level.
    SetInputGain(input_, (95u << 16) | 90u);
    GetInputGainLevels(input_, &left, &right);
    EXPECT_EQ(left, Db(36));
    EXPECT_EQ(right, 0);
}

} // namespace
