// Tests of the mixer value conversions: gains to and from dB at the anchor
// points, and control positions to and from values over scale tables.
#include "dbconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace {

// Checks the two conversions a mixer control needs: between a raw gain and dB, and between a
// control position and a value through a table of rows. Each direction is first pinned to worked
// values and to its limits, then swept over its range to show that it never runs backwards and
// that a round trip returns the starting number. The table functions take a pointer and the index
// of the last row, and positions are counted in fractions of 1/scale.
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double Nan = std::numeric_limits<double>::quiet_NaN();

// An empty table gives -1, which the conversions take as having no rows.
int LastIndexOf(const std::vector<TScalePoint>& table) {
    return static_cast<int>(table.size()) - 1;
}

// Where doubles are aligned to eight bytes, an unpacked row would put the value at offset 8, and
// code that expects packed rows would read the wrong bytes.
static_assert(offsetof(TScalePoint, Value) == 4, "the value follows the position without a gap");

// ---------------------------------------------------------------- gain and dB

TEST(GainToDb, AnchorsLieSixDbPerBitAroundUnity) {
    struct Case {
        std::int32_t raw;
        double db;
    };
    // The rule is 6 * log2(raw / 0x8000). For 0x10 that is 6 * (4 - 15) = -66.
    const Case cases[] = {{1, -90}, {2, -84}, {0x10, -66}, {0x4000, -6}, {0x8000, 0}, {0x10000, 6}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(LinearToDb(c.raw), c.db) << std::hex << c.raw;
    // The largest sixteen-bit gain lies just under the 6 dB of 0x10000, at about 5.99987.
    EXPECT_LT(LinearToDb(0xFFFF), 6.0);
    EXPECT_GT(LinearToDb(0xFFFF), 5.999);
}

TEST(GainToDb, NoGainIsMinusInfinity) {
    for (std::int32_t raw : {0, -1, std::numeric_limits<std::int32_t>::min()})
        EXPECT_EQ(LinearToDb(raw), -Inf) << raw;
}

// The sweep starts from the minus infinity of gain 0, so gain 1 at -90 dB already counts as a
// rise. If two gains shared a level, the way back could not tell them apart.
TEST(GainToDb, RisesStrictlyOverEverySixteenBitGain) {
    double previous = LinearToDb(0);
    for (std::int32_t raw = 1; raw <= 0xFFFF; ++raw) {
        const double db = LinearToDb(raw);
        ASSERT_GT(db, previous) << raw;
        previous = db;
    }
}

TEST(DbToGain, AnchorsGiveTheirGains) {
    struct Case {
        double db;
        std::int32_t raw;
    };
    // The inverse is 0x8000 * 2^(dB / 6). At 6 dB this would be 0x10000, one more than sixteen
    // bits hold, so the result stops at 0xFFFF.
    const Case cases[] = {{-90, 1},
                          {-84, 2},
                          {-66, 0x10},
                          {-6, 0x4000},
                          {0, 0x8000},
                          {6, 0xFFFF},
                          // 2^0.5 and 2^-0.5 round to the nearest gain; exactly 0.5 goes to the even 0.
                          {-87, 1},
                          {-93, 1},
                          {-96, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(DbToLinear(c.db), c.raw) << c.db << " dB";
}

TEST(DbToGain, StaysASixteenBitGainForAnyLevel) {
    struct Case {
        double db;
        std::int32_t raw;
    };
    // The limit has to apply before the conversion to an integer: 1000 dB is about 2^181.7, and
    // converting a double beyond the integer's range is undefined. NaN has no order against any
    // limit and must still come out as 0.
    const Case cases[] = {{6.0001, 0xFFFF}, {12, 0xFFFF}, {1000, 0xFFFF}, {Inf, 0xFFFF},
                          {-200, 0},        {-Inf, 0},    {Nan, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(DbToLinear(c.db), c.raw) << c.db << " dB";
}

TEST(DbToGain, NeverFallsAsTheLevelRises) {
    std::int32_t previous = 0;
    // Counting whole hundredths of a dB keeps rounding errors from adding up over the sweep from
    // -100 to 10 dB.
    for (int step = -10000; step <= 1000; ++step) {
        const double db = step / 100.0;
        const std::int32_t raw = DbToLinear(db);
        ASSERT_GE(raw, previous) << db << " dB";
        previous = raw;
    }
    EXPECT_EQ(previous, 0xFFFF);
}

// Neighbouring gains at the top are only about 0.00013 dB apart, so rounding to the nearest gain
// must absorb the error of the logarithm. Gain 0 makes the trip through minus infinity.
TEST(DbToGain, EverySixteenBitGainSurvivesTheRoundTrip) {
    for (std::int32_t raw = 0; raw <= 0xFFFF; ++raw)
        ASSERT_EQ(DbToLinear(LinearToDb(raw)), raw) << raw;
}

// ---------------------------------------------------------------- scale tables

class ScaleTable : public testing::Test {
protected:
    // Held in a dynamic array as the frames hold their scales: packed rows
    // leave the values unaligned.
    std::vector<TScalePoint> rows{{0, -90}, {1, -70}, {6, -65}};

    double ValueAt(std::int32_t position, std::int32_t scale = 1) const {
        return TablePosToValue(rows.data(), LastIndexOf(rows), position, scale);
    }
    // The table functions order their last two arguments differently: here the scale comes before
    // the value.
    std::int32_t PositionOf(double value, std::int32_t scale = 1) const {
        return TableValueToPos(rows.data(), LastIndexOf(rows), scale, value);
    }
};

TEST_F(ScaleTable, PositionsGiveRowValuesAndInterpolateBetweenThem) {
    struct Case {
        std::int32_t position, scale;
        double value;
    };
    // Position 35000 at scale 10000 is 3.5, which lies between the rows at 1 and 6, where the
    // value rises 1 dB per position: -70 + 2.5 = -67.5.
    const Case cases[] = {{0, 1, -90},         {1, 1, -70},           {3, 1, -68},
                          {6, 1, -65},         {5000, 10000, -80},    {10000, 10000, -70},
                          {30000, 10000, -68}, {35000, 10000, -67.5}, {59999, 10000, -65.0001},
                          {60000, 10000, -65}};
    for (const auto& c : cases)
        EXPECT_NEAR(ValueAt(c.position, c.scale), c.value, 1e-9) << c.position << " at scale " << c.scale;
}

TEST_F(ScaleTable, PositionsOutsideTheTableGiveTheNearerEnd) {
    struct Case {
        std::int32_t position, scale;
        double value;
    };
    // The ends must return the row's own value, so the comparison is exact. The integer limits
    // show that even extreme positions are held to the table.
    const Case cases[] = {
        {7, 1, -65},        {1000, 1, -65},      {std::numeric_limits<std::int32_t>::max(), 1, -65},
        {-1, 1, -90},       {-5000, 10000, -90}, {std::numeric_limits<std::int32_t>::min(), 1, -90},
        {70000, 10000, -65}};
    for (const auto& c : cases)
        EXPECT_EQ(ValueAt(c.position, c.scale), c.value) << c.position << " at scale " << c.scale;
}

TEST_F(ScaleTable, ValuesGiveTheirPositionsRounded) {
    struct Case {
        double value;
        std::int32_t scale, position;
    };
    // -69.4 dB lies at 1 + 0.6 = 1.6 and rounds to 2, while -69.6 dB lies at 1.4 and rounds to 1.
    const Case cases[] = {{-90, 1, 0},         {-70, 1, 1},        {-68, 1, 3},
                          {-65, 1, 6},         {-80, 10000, 5000}, {-67.5, 10000, 35000},
                          {-65, 10000, 60000}, {-69.4, 1, 2},      {-69.6, 1, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(PositionOf(c.value, c.scale), c.position) << c.value << " at scale " << c.scale;
}

TEST_F(ScaleTable, ValuesOutsideTheTableGiveTheNearerEnd) {
    struct Case {
        double value;
        std::int32_t scale, position;
    };
    const Case cases[] = {{-100, 1, 0}, {-Inf, 1, 0},      {Nan, 1, 0},       {0, 1, 6},
                          {Inf, 1, 6},  {-1000, 10000, 0}, {12, 10000, 60000}};
    for (const auto& c : cases)
        EXPECT_EQ(PositionOf(c.value, c.scale), c.position) << c.value << " at scale " << c.scale;
}

TEST(ScaleTableRounding, HalfPositionsGoToTheEvenNeighbour) {
    // One position is 10 dB here, so -85 and -75 fall exactly halfway between two positions.
    const TScalePoint rows[] = {{0, -90}, {3, -60}};
    EXPECT_EQ(TableValueToPos(rows, 1, 1, -85), 0) << "0.5 positions above the first row";
    EXPECT_EQ(TableValueToPos(rows, 1, 1, -75), 2) << "1.5 positions above the first row";
}

TEST_F(ScaleTable, ScaleBelowOneCountsAsOne) {
    // Used as it stands, a scale of 0 would divide by zero and a negative one would turn the table
    // round.
    for (std::int32_t scale : {0, -1, -10000}) {
        EXPECT_EQ(ValueAt(3, scale), -68) << scale;
        EXPECT_EQ(PositionOf(-68, scale), 3) << scale;
    }
}

TEST(ScaleTableShapes, ASingleRowGivesItsValueAndPositionEverywhere) {
    const TScalePoint row[] = {{4, -12}};
    for (std::int32_t position : {-100, 0, 4, 39999, 40000, 1000000})
        EXPECT_EQ(TablePosToValue(row, 0, position, 10000), -12) << position;
    // With no second row there is no slope, so any value gives the row's position times the scale,
    // 4 * 10000.
    for (double value : {-Inf, -90.0, -12.0, 0.0, Inf})
        EXPECT_EQ(TableValueToPos(row, 0, 10000, value), 40000) << value;
}

TEST(ScaleTableShapes, ATableWithoutRowsGivesZero) {
    // The row would give -12 and 4 if it were read, so the zeros show that a last index of -1
    // keeps it untouched.
    const TScalePoint row[] = {{4, -12}};
    EXPECT_EQ(TablePosToValue(row, -1, 4, 1), 0.0);
    EXPECT_EQ(TableValueToPos(row, -1, 1, -12), 0);
    EXPECT_EQ(TablePosToValue(nullptr, 3, 4, 1), 0.0);
    EXPECT_EQ(TableValueToPos(nullptr, 3, 1, -12), 0);
}

// Interpolation divides by the distance between two rows, in position one way and in value the
// other. Equal neighbours make that distance 0, which would give infinity or NaN.
TEST(ScaleTableShapes, RowsSharingAPositionOrAValueDivideByNothing) {
    // A step at position 2 and a flat stretch at -70 dB.
    const std::vector<TScalePoint> rows{{0, -90}, {2, -70}, {2, -60}, {4, -50}, {6, -50}, {8, -40}};
    const int last = LastIndexOf(rows);
    for (std::int32_t position = -2; position <= 10; ++position) {
        const double value = TablePosToValue(rows.data(), last, position, 1);
        EXPECT_TRUE(std::isfinite(value)) << position;
        EXPECT_GE(value, -90) << position;
        EXPECT_LE(value, -40) << position;
    }
    EXPECT_EQ(TablePosToValue(rows.data(), last, 2, 1), -60) << "the step takes the upper row";
    EXPECT_EQ(TablePosToValue(rows.data(), last, 5, 1), -50) << "the flat stretch keeps its value";
    EXPECT_EQ(TableValueToPos(rows.data(), last, 1, -65), 2) << "values inside the step sit on it";
    EXPECT_EQ(TableValueToPos(rows.data(), last, 1, -50), 6) << "a flat value takes its last row";
    // Past the flat stretch interpolation resumes: -45 is halfway from -50 at 6 to -40 at 8.
    EXPECT_EQ(TableValueToPos(rows.data(), last, 1, -45), 7);
}

// The meter scale of the skinned strips and the volume scale of the output
// strips, as the frames use them.
const std::vector<TScalePoint> MeterScale{{0, -90},   {20, -84},  {125, -70}, {180, -60}, {260, -40},
                                          {440, -30}, {650, -15}, {855, -6},  {1080, 0},  {1320, 6}};
const std::vector<TScalePoint> VolumeScale{{0, -90},  {1, -70},  {6, -60},  {15, -40}, {35, -30},
                                           {59, -20}, {81, -12}, {106, -6}, {132, 0}};

TEST(ScaleTableRoundTrip, EveryMeterPositionComesBackFromItsValue) {
    const int last = LastIndexOf(MeterScale);
    for (std::int32_t position = 0; position <= 1320; ++position) {
        const double value = TablePosToValue(MeterScale.data(), last, position, 1);
        ASSERT_EQ(TableValueToPos(MeterScale.data(), last, 1, value), position) << position;
    }
}

// The flattest stretch, from 106 to 132, rises 6 dB over 260000 fine positions, about 0.000023 dB
// each, which a double still separates clearly.
TEST(ScaleTableRoundTrip, EveryFinePositionComesBackAtScaleTenThousand) {
    const int last = LastIndexOf(VolumeScale);
    for (std::int32_t position = 0; position <= 132 * 10000; ++position) {
        const double value = TablePosToValue(VolumeScale.data(), last, position, 10000);
        ASSERT_EQ(TableValueToPos(VolumeScale.data(), last, 10000, value), position) << position;
    }
}

TEST(ScaleTableMonotony, ValuesNeverFallAsPositionsRise) {
    const int last = LastIndexOf(MeterScale);
    double previous = -Inf;
    // The sweep runs past both ends, where values repeat, so equal neighbours are allowed.
    for (std::int32_t position = -50; position <= 1400; ++position) {
        const double value = TablePosToValue(MeterScale.data(), last, position, 1);
        ASSERT_GE(value, previous) << position;
        previous = value;
    }
}

TEST(ScaleTableMonotony, PositionsNeverFallAsValuesRise) {
    const int last = LastIndexOf(MeterScale);
    std::int32_t previous = 0;
    // Tenths of a dB from -100 to 10. The first stretch takes 0.3 dB per position, so several
    // steps may share one.
    for (int step = -1000; step <= 100; ++step) {
        const double value = step / 10.0;
        const std::int32_t position = TableValueToPos(MeterScale.data(), last, 1, value);
        ASSERT_GE(position, previous) << value;
        previous = position;
    }
    EXPECT_EQ(previous, 1320);
}

} // namespace
