// The Math unit's helpers as the manager's conversions use them.
#include <Math.hpp>

#include <gtest/gtest.h>

namespace {

// Exact comparison is enough here, since each result is an integer, a power of two or one of the
// arguments.
TEST(MathTest, MinMaxAndRanges) {
    EXPECT_EQ(Min(3, -4), -4);
    EXPECT_EQ(Max(Int64{1} << 40, Int64{5}), Int64{1} << 40);
    EXPECT_EQ(Min(0.5, 0.25), 0.25);
    EXPECT_EQ(EnsureRange(200, 0, 96), 96);
    EXPECT_EQ(EnsureRange(-3, 0, 96), 0);
    // 5 is below the minimum 10 and above the maximum 0; the minimum wins.
    EXPECT_EQ(EnsureRange(5, 10, 0), 10) << "an empty range gives its minimum";
    EXPECT_TRUE(InRange(96, 2, 96));
    EXPECT_FALSE(InRange(1.5, 2.0, 96.0));
    EXPECT_EQ(Sign(-0.1), -1);
    EXPECT_EQ(Sign(Int64{0}), 0);
}

TEST(MathTest, PowersLogarithmsAndRounding) {
    EXPECT_EQ(Power(10, 0.5 * 2), 10);
    EXPECT_EQ(IntPower(2, 10), 1024);
    EXPECT_DOUBLE_EQ(Log10(1000), 3);
    EXPECT_DOUBLE_EQ(LogN(2, 8), 3);
    EXPECT_EQ(Ceil(-1.5), -1);
    EXPECT_EQ(Floor(-1.5), -2);
    // In doubles 0.1 + 0.2 differs from 0.3 in the last bits, so == would fail.
    EXPECT_TRUE(SameValue(0.1 + 0.2, 0.3));
    EXPECT_FALSE(SameValue(1.0, 1.001));
    EXPECT_TRUE(IsZero(1e-15));
}

} // namespace
