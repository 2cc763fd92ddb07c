// Tests of the millisecond clock, delays and deadlines on the virtual clock.
#include "kernel_test.h"

#include <ntemu/clock.h>

namespace {

using TimeTest = KernelTest;

constexpr ULONGLONG OneMs = 10000; // 100-ns units

TEST_F(TimeTest, TickClockCountsMillisecondsOfTheMachineClock) {
    const ULONGLONG before = QueryTickMs();
    ntemu::AdvanceClock(1000 * OneMs);
    const ULONGLONG after = QueryTickMs();
    // The tick clock moves in whole ticks of 15.625 ms.
    EXPECT_GE(after - before, 1000u - 16);
    EXPECT_LE(after - before, 1000u + 16);
}

TEST_F(TimeTest, DelayOfZeroReturnsAtOnce) {
    const ULONGLONG before = ntemu::Now();
    DelayMs(0);
    EXPECT_EQ(ntemu::Now(), before);
    {
        AtDispatchLevel dispatch;
        DelayMs(0);
    }
    EXPECT_EQ(ntemu::Now(), before);
}

TEST_F(TimeTest, DelayAtDispatchLevelBusyWaitsAtLeastTheTimeByTheTickClock) {
    ULONGLONG before = 0, after = 0;
    auto report = ntemu::CatchBugCheck([&] {
        AtDispatchLevel dispatch;
        before = QueryTickMs();
        DelayMs(5);
        after = QueryTickMs();
    });
    ASSERT_FALSE(report) << report->Format();
    EXPECT_GE(after, before + 5);
    // A busy-wait ends within a tick of the deadline.
    EXPECT_LE(after, before + 5 + 16);
}

TEST_F(TimeTest, DelayBelowDispatchLevelSleepsUntilTheDeadline) {
    const ULONGLONG before = QueryTickMs();
    DelayMs(40);
    const ULONGLONG after = QueryTickMs();
    EXPECT_GE(after, before + 40);
    // Sleeping only for what is left never doubles the wait.
    EXPECT_LE(after, before + 40 + 16);
}

TEST_F(TimeTest, DeadlinePassesOnlyOnceItsTimeHasCome) {
    LARGE_INTEGER deadline;
    EXPECT_EQ(SetDeadline(20, &deadline), 1u);
    EXPECT_EQ(deadline.QuadPart, ntemu::SystemTimeNow() + 20 * LONGLONG{OneMs});
    EXPECT_EQ(DeadlinePassed(deadline, 0), 0u);
    ntemu::AdvanceClock(19 * OneMs);
    EXPECT_EQ(DeadlinePassed(deadline, 0), 0u);
    EXPECT_EQ(DeadlinePassed(deadline, 1), 1u);
}

// The machine boots one millisecond before the system time's low word wraps.
class DeadlineWrapTest : public ::testing::Test {
protected:
    static ntemu::KernelConfig BootBeforeWrap() {
        ntemu::KernelConfig config;
        config.virtualBootSystemTime = (LONGLONG{0x01C66D00} << 32) | (0xFFFFFFFFLL - LONGLONG{OneMs});
        return config;
    }
    ntemu::KernelSession session_{BootBeforeWrap()};
};

TEST_F(DeadlineWrapTest, DeadlineBeyondTheLowWordWrapIsNotReachedEarly) {
    LARGE_INTEGER deadline;
    SetDeadline(5, &deadline);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    ASSERT_LT(deadline.LowPart, now.LowPart) << "the deadline's low word must have wrapped";

    EXPECT_EQ(DeadlinePassed(deadline, 0), 0u);
    ntemu::AdvanceClock(2 * OneMs); // past the wrap, before the deadline
    EXPECT_EQ(DeadlinePassed(deadline, 0), 0u);
    ntemu::AdvanceClock(3 * OneMs);
    EXPECT_EQ(DeadlinePassed(deadline, 0), 1u);
}

} // namespace
