// Tests of the numeric helpers: logarithms and powers to any base, the
// infinity test and rounding to the even neighbour.
#include "MathX.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

// Checks the numeric helpers against known results and at the edges of floating point: zero,
// negative bases, infinities, NaN and the largest and smallest doubles. Results that go through a
// logarithm or a power are mostly compared within a small tolerance, while special values and
// rounding must match exactly. The last test changes the thread's rounding mode and has to put it
// back.
constexpr double Nan = std::numeric_limits<double>::quiet_NaN();

TEST(MathXLogN, GivesTheExponentToAnyBase) {
    struct Case {
        double x, base, expected;
    };
    const Case cases[] = {{8, 2, 3}, {0.5, 2, -1}, {1000, 10, 3}, {81, 3, 4}, {1, 10, 0}, {0.01, 10, -2}};
    for (const auto& c : cases)
        EXPECT_NEAR(MathX::LogN(c.x, c.base), c.expected, 1e-12) << c.x << " to base " << c.base;
}

// The zero exponent decides before the base is looked at, so even NaN and infinity give 1.
TEST(MathXPower, ExponentZeroGivesOneForEveryBase) {
    for (double base : {0.0, -3.0, 5.0, MathX::Infinity(), Nan})
        EXPECT_EQ(MathX::Power(base, 0.0), 1.0) << base;
}

TEST(MathXPower, RaisesPositiveZeroAndNegativeBases) {
    struct Case {
        double base, exponent, expected;
    };
    // A negative base works with whole exponents, and an odd one keeps the sign: (-2)^3 is -8.
    const Case cases[] = {{2, 10, 1024}, {9, 0.5, 3}, {10, -2, 0.01}, {0, 3, 0},
                          {-2, 2, 4},    {-2, 3, -8}, {-2, -1, -0.5}};
    for (const auto& c : cases)
        EXPECT_NEAR(MathX::Power(c.base, c.exponent), c.expected, 1e-9) << c.base << " ^ " << c.exponent;
    EXPECT_TRUE(std::isnan(MathX::Power(-2, 0.5))) << "a negative base has no real root";
}

TEST(MathXExponential, RaisesE) {
    EXPECT_EQ(MathX::Exponential(0), 1.0);
    EXPECT_NEAR(MathX::Exponential(1), std::numbers::e, 1e-12);
    EXPECT_NEAR(MathX::Exponential(-1), 1 / std::numbers::e, 1e-12);
    EXPECT_NEAR(MathX::Exponential(std::numbers::ln10), 10.0, 1e-12);
    EXPECT_EQ(MathX::Exponential(-MathX::Infinity()), 0.0);
}

TEST(MathXInfinity, OnlyBothInfinitiesCountAsInfinite) {
    EXPECT_TRUE(MathX::IsInfinite(MathX::Infinity()));
    EXPECT_TRUE(MathX::IsInfinite(-MathX::Infinity()));
    EXPECT_GT(MathX::Infinity(), std::numeric_limits<double>::max());
    // The largest and the smallest doubles sit at the ends of the finite range, next to where a
    // wrong exponent test would fail.
    for (double finite : {0.0, -0.0, 1.0, std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::lowest(), std::numeric_limits<double>::denorm_min()})
        EXPECT_FALSE(MathX::IsInfinite(finite)) << finite;
    EXPECT_FALSE(MathX::IsInfinite(Nan)) << "NaN shares the exponent bits but has a mantissa";
}

TEST(MathXRoundToEven, TiesGoToTheEvenNeighbour) {
    struct Case {
        double value, expected;
    };
    // 4503599627370497 is 2^52 + 1, where doubles are 1 apart. Adding 0.5 and cutting off would
    // move it to the even 4503599627370498, so whole numbers must pass unchanged.
    const Case cases[] = {{0.5, 0},      {1.5, 2},       {2.5, 2},
                          {3.5, 4},      {-0.5, 0},      {-1.5, -2},
                          {-2.5, -2},    {2.4999, 2},    {2.5001, 3},
                          {-2.5001, -3}, {1e300, 1e300}, {4503599627370497.0, 4503599627370497.0}};
    for (const auto& c : cases)
        EXPECT_EQ(MathX::RoundToEven(c.value), c.expected) << c.value;
    EXPECT_EQ(MathX::RoundToEven(-MathX::Infinity()), -MathX::Infinity());
    EXPECT_TRUE(std::isnan(MathX::RoundToEven(Nan)));
}

TEST(MathXRoundToEven, IgnoresTheFloatingPointRoundingMode) {
    const int saved = std::fegetround();
    // Each mode pulls away from the even neighbour: upward would turn 2.5 into 3, and downward
    // would turn 3.5 into 3.
    std::fesetround(FE_UPWARD);
    const double up = MathX::RoundToEven(2.5);
    std::fesetround(FE_DOWNWARD);
    const double down = MathX::RoundToEven(3.5);
    // The mode is restored before the checks, so that neither they nor later tests run with it
    // changed.
    std::fesetround(saved);
    EXPECT_EQ(up, 2.0);
    EXPECT_EQ(down, 4.0);
}

} // namespace
