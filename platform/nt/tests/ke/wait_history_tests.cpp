// When a blocked thread spins for its wake: only where its recent waits for
// the object were satisfied within microseconds, never longer than 40 us, and
// less and less often where the spins do not catch the wake.
#include "../../src/ke/wait_history.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr ULONGLONG kMicrosecond = 1000;
constexpr ULONGLONG kLongestSpinNs = 40 * kMicrosecond;

struct Outcome {
    int spins = 0;
    int caught = 0;
    ULONGLONG longestSpinNs = 0;
};

// Waits whose wakes come `delayNs(i)` after the block: a wait spins for what
// the history says and is caught when its wake comes within that time.
Outcome Simulate(ke::WaitHistory& history, int waits, const std::function<ULONGLONG(int)>& delayNs,
                 int first = 0) {
    Outcome outcome;
    for (int i = first; i < first + waits; ++i) {
        const ULONGLONG delay = delayNs(i);
        const ULONGLONG spin = history.NextSpinNs();
        const bool caught = spin > 0 && delay <= spin;
        outcome.spins += spin > 0 ? 1 : 0;
        outcome.caught += caught ? 1 : 0;
        outcome.longestSpinNs = std::max(outcome.longestSpinNs, spin);
        history.Record(spin > 0, caught, delay);
    }
    return outcome;
}

struct SpinCase {
    const char* name;
    std::function<ULONGLONG(int)> delayNs;
    int fewestSpins; // of 1,000 waits
    int mostSpins;
};

TEST(WaitHistoryTest, SpinsWhereTheWakeComesWithinMicrosecondsAndHardlyElsewhere) {
    const SpinCase cases[] = {
        {"work a millisecond away", [](int) { return 1000 * kMicrosecond; }, 0, 0},
        {"another thread answers within a microsecond", [](int) { return kMicrosecond; }, 990, 1000},
        {"answers at 3 us", [](int) { return 3 * kMicrosecond; }, 990, 1000},
        {"a host wake away, at 25 us", [](int) { return 25 * kMicrosecond; }, 990, 1000},
        {"just beyond the spin's reach, at 60 us", [](int) { return 60 * kMicrosecond; }, 1, 30},
        {"far beyond it, at 200 us", [](int) { return 200 * kMicrosecond; }, 0, 0},
        {"mostly far, one in ten short", [](int i) { return i % 10 == 0 ? kMicrosecond : 2000 * kMicrosecond; }, 0,
         0},
    };
    for (const SpinCase& c : cases) {
        SCOPED_TRACE(c.name);
        ke::WaitHistory history;
        const Outcome outcome = Simulate(history, 1000, c.delayNs);
        EXPECT_GE(outcome.spins, c.fewestSpins);
        EXPECT_LE(outcome.spins, c.mostSpins);
        EXPECT_LE(outcome.longestSpinNs, kLongestSpinNs);
    }
}

TEST(WaitHistoryTest, AShortSpinCoversTheTypicalWakeAndNoMore) {
    ke::WaitHistory history;
    const Outcome outcome = Simulate(history, 100, [](int) { return 500; });
    EXPECT_EQ(outcome.caught, outcome.spins);
    const ULONGLONG next = history.NextSpinNs();
    EXPECT_GE(next, 500u);
    EXPECT_LE(next, 2 * kMicrosecond) << "a wake at half a microsecond needs no spin of up to 40 us";
}

// A thread's waits change: it stops spinning within a few waits once the
// spins stop catching the wake, and spins again once the wakes come soon.
TEST(WaitHistoryTest, FollowsWaitsThatTurnLongAndShortAgain) {
    ke::WaitHistory history;
    const auto soon = [](int) { return kMicrosecond; };
    const auto late = [](int) { return 5000 * kMicrosecond; };
    EXPECT_GT(Simulate(history, 50, soon).spins, 40);
    const Outcome turned = Simulate(history, 200, late);
    EXPECT_LE(turned.spins, 2);
    EXPECT_EQ(turned.caught, 0);
    // Waits that slept still tell how soon they were satisfied.
    EXPECT_GT(Simulate(history, 50, soon).spins, 40);
}

TEST(WaitHistoryTest, FailedSpinsBackOffAndOneThatCatchesEndsTheBackOff) {
    ke::WaitHistory history;
    // Wakes at 60 us: hopeful by the host sleeps, but beyond every spin.
    const Outcome failing = Simulate(history, 300, [](int) { return 60 * kMicrosecond; });
    ASSERT_GT(failing.spins, 0);
    EXPECT_EQ(failing.caught, 0);
    // The wakes now come at once: after the back-off the next spin catches
    // one and the thread spins on every wait again.
    EXPECT_GT(Simulate(history, 100, [](int) { return kMicrosecond; }).caught, 0);
    EXPECT_EQ(Simulate(history, 20, [](int) { return kMicrosecond; }).spins, 20);
}

} // namespace
