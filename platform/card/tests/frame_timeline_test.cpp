// Frame clock arithmetic: the floor division the clocks divide by their period with (a hardware
// 128-by-64-bit division where it applies, the general one elsewhere), the tick an instant falls
// due at, and which frame is due at a tick, far into a run as at its start.
#include "frame_timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace card {
namespace {

constexpr Fine kTwo64 = Fine(1) << 64;

// Floor of a / b from the general 128-bit division, the reference for every path.
Fine reference_floor(Fine a, Fine b) {
    const Fine q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

TEST(FrameTimelineTest, FloorDivisionAgreesWithTheGeneralDivisionOnEveryPath) {
    const Fine big_divisor = (Fine(1) << 62) + 1;
    struct Case {
        const char* what;
        Fine a, b, expected;
    };
    const Case cases[] = {
        {"small", 7, 2, 3},
        {"exact", 6, 3, 2},
        {"negative numerator rounds down", -7, 2, -4},
        {"negative divisor rounds down", 7, -2, -4},
        {"both negative", -7, -2, 3},
        {"zero", 0, 5, 0},
        {"largest 64-bit numerator", kTwo64 - 1, 3, reference_floor(kTwo64 - 1, 3)},
        {"numerator just above 64 bits", kTwo64 + 12345, (Fine(1) << 40) + 7,
         reference_floor(kTwo64 + 12345, (Fine(1) << 40) + 7)},
        {"high half just below the divisor", (big_divisor - 1) * kTwo64 + (kTwo64 - 1), big_divisor,
         reference_floor((big_divisor - 1) * kTwo64 + (kTwo64 - 1), big_divisor)},
        {"quotient of 2^64 takes the general division", big_divisor * kTwo64, big_divisor, kTwo64},
        {"divisor wider than 64 bits", Fine(1) << 100, (Fine(1) << 70) + 3,
         reference_floor(Fine(1) << 100, (Fine(1) << 70) + 3)},
        {"a 192 kHz frame count an hour in", to_fine(36'000'000'000LL) + kFineSlack, period_for_rate(192000.0),
         reference_floor(to_fine(36'000'000'000LL) + kFineSlack, period_for_rate(192000.0))},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(floor_div(c.a, c.b) == c.expected) << c.what;
}

TEST(FrameTimelineTest, AnInstantFallsDueAtTheFirstTickNotBeforeItBeyondTheSlack) {
    struct Case {
        Fine instant;
        Ticks tick;
    };
    const Case cases[] = {
        {to_fine(5), 5},
        {to_fine(5) + kFineSlack, 5}, // within the rounding slack of tick 5
        {to_fine(5) + kFineSlack + 1, 6},
        {to_fine(6) - 1, 6},
        {to_fine(-3), -3},
        {to_fine(-3) + kFineSlack + 1, -2},
        {to_fine(0) - kFineOne + kFineSlack, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ceil_ticks(c.instant), c.tick) << "instant " << double(c.instant) / double(kFineOne);
}

// Frame m is due at tick t when its instant lies no later than t (plus the slack) and the
// next frame's does not: checked tick by tick at the start of a run and over ten thousand
// seconds in, where the division's numerator no longer fits 64 bits.
TEST(FrameTimelineTest, TheFrameDueAtATickIsTheLastWhoseInstantHasCome) {
    for (const double rate : {44100.0, 192000.0, 32000.0 * 1.000123}) {
        FrameTimeline clock;
        clock.retune(0, rate, period_for_rate(rate));
        for (const Ticks start : {Ticks(0), Ticks(100'000'000'000LL)}) {
            for (Ticks t = start; t < start + 2000; ++t) {
                const std::int64_t m = clock.last_frame_due(t);
                ASSERT_LE(clock.instant(m), to_fine(t) + kFineSlack) << rate << " Hz, tick " << t;
                ASSERT_GT(clock.instant(m + 1), to_fine(t) + kFineSlack) << rate << " Hz, tick " << t;
            }
        }
    }
}

// The remembered answer is the clock's own at every tick: asked forwards tick by tick, again at
// the same tick, backwards, after a jump far ahead and after the clock was retuned or rephased.
TEST(FrameTimelineTest, TheRememberedFrameDueIsTheClocksOwnAnswer) {
    std::mt19937_64 random(5);
    for (const double rate : {44100.0, 192000.0, 32000.0 * 1.000123}) {
        FrameTimeline clock;
        clock.retune(3, rate, period_for_rate(rate));
        FrameDueMemo memo;
        Ticks t = 0;
        for (int step = 0; step < 20000; ++step) {
            switch (random() % 16) {
            case 0:
                t -= Ticks(random() % 200); // backwards
                break;
            case 1:
                t += Ticks(random() % 1'000'000'000'000LL); // far ahead
                break;
            case 2:
                clock.retune(t, rate * 1.01, period_for_rate(rate * 1.01));
                break;
            case 3:
                clock.rephase(t);
                break;
            case 4:
                break; // the same tick again
            default:
                t += Ticks(random() % 40);
                break;
            }
            ASSERT_EQ(memo.last_frame_due(clock, t), clock.last_frame_due(t)) << rate << " Hz, step " << step;
        }
    }
}

} // namespace
} // namespace card
