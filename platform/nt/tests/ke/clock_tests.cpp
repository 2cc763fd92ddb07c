// The machine clock: virtual time that moves only when every thread waits,
// timer resolution and rounding, kernel timers, stalls and device events.
#include "kernel_fixture.h"

#include <atomic>
#include <memory>
#include <vector>

using ClockTest = KernelTest;

TEST_F(ClockTest, WaitTimeOutAdvancesTheVirtualClockByExactlyItsLength) {
    Event event;
    const ULONGLONG before = ntemu::Now();
    EXPECT_EQ(WaitFor(&event, 5 * kSecond), STATUS_TIMEOUT);
    EXPECT_EQ(ntemu::Now() - before, static_cast<ULONGLONG>(5 * kSecond));
}

TEST_F(ClockTest, ClockDoesNotAdvanceWhileAnotherThreadRuns) {
    Event event;
    PKTHREAD waiter = KeGetCurrentThread();
    ntemu::EmulatedThread setter(nullptr, [&] {
        AwaitWaiting(waiter);
        // The waiter is blocked with a time-out due; this thread still runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ntemu::Now(), 0u);
        KeSetEvent(&event, 0, FALSE);
    });
    EXPECT_EQ(WaitFor(&event, kSecond), STATUS_SUCCESS);
    EXPECT_EQ(ntemu::Now(), 0u);
}

TEST_F(ClockTest, SystemTimeStartsAtAFixedDateAndTicksCountTimeIncrements) {
    LARGE_INTEGER start;
    KeQuerySystemTime(&start);
    EXPECT_EQ(start.QuadPart, ntemu::KernelConfig{}.virtualBootSystemTime);
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    Event never;
    WaitFor(&never, kSecond);
    LARGE_INTEGER now, ticks, frequency;
    KeQuerySystemTime(&now);
    KeQueryTickCount(&ticks);
    EXPECT_EQ(now.QuadPart - start.QuadPart, kSecond);
    EXPECT_EQ(ticks.QuadPart, 64); // 1 s in 15.625 ms ticks
    EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(kSecond));
    EXPECT_EQ(KeQueryPerformanceCounter(&frequency).QuadPart, kSecond);
    EXPECT_EQ(frequency.QuadPart, 10000000);
}

struct ResolutionCase {
    ULONG requested; // 0: none
    ULONGLONG expectedFire;
};

class TimerRoundingTest : public KernelTest, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(TimerRoundingTest, ShortTimerFiresAtTheNextTickOfTheResolutionInForce) {
    const ResolutionCase c = GetParam();
    if (c.requested) {
        EXPECT_EQ(ExSetTimerResolution(c.requested, TRUE), c.requested);
    }
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Relative(2500), nullptr); // 250 microseconds
    EXPECT_EQ(WaitForever(&timer), STATUS_SUCCESS);
    EXPECT_EQ(ntemu::Now(), c.expectedFire);
    if (c.requested) {
        EXPECT_EQ(ExSetTimerResolution(c.requested, FALSE), 156250u);
        EXPECT_EQ(ntemu::TimerResolution(), 156250u);
    }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, TimerRoundingTest,
                         ::testing::Values(ResolutionCase{0, 156250}, ResolutionCase{10000, 10000},
                                           ResolutionCase{50000, 50000}));

TEST_F(ClockTest, FinestResolutionRequestWinsUntilGivenBack) {
    EXPECT_EQ(ntemu::TimerResolution(), 156250u);
    EXPECT_EQ(ExSetTimerResolution(50000, TRUE), 50000u);
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(1, TRUE), 10000u); // never finer than 1 ms
    EXPECT_EQ(ExSetTimerResolution(1, FALSE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(10000, FALSE), 50000u);
    EXPECT_EQ(ExSetTimerResolution(50000, FALSE), 156250u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
}

TEST_F(ClockTest, PendingTimerMovesToTheFinerTickWhenTheResolutionChanges) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Relative(2 * kMillisecond), nullptr);
    ExSetTimerResolution(10000, TRUE);
    WaitForever(&timer);
    EXPECT_EQ(ntemu::Now(), static_cast<ULONGLONG>(2 * kMillisecond));
    ExSetTimerResolution(10000, FALSE);
}

namespace {
struct PeriodicRecord {
    std::vector<LONGLONG> expiries; // system times handed to the DPC
    std::vector<KIRQL> irqls;
    KEVENT done;
};

void RecordExpiry(PKDPC, PVOID context, PVOID low, PVOID high) {
    auto* record = static_cast<PeriodicRecord*>(context);
    LARGE_INTEGER time;
    time.LowPart = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(low));
    time.HighPart = static_cast<LONG>(reinterpret_cast<ULONG_PTR>(high));
    record->expiries.push_back(time.QuadPart);
    record->irqls.push_back(KeGetCurrentIrql());
    if (record->expiries.size() == 5)
        KeSetEvent(&record->done, 0, FALSE);
}
} // namespace

TEST_F(ClockTest, PeriodicTimerQueuesItsDpcAtEveryPeriod) {
    ExSetTimerResolution(10000, TRUE);
    PeriodicRecord record;
    KeInitializeEvent(&record.done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordExpiry, &record);
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    LARGE_INTEGER start;
    KeQuerySystemTime(&start);
    EXPECT_FALSE(KeSetTimerEx(&timer, Relative(10 * kMillisecond), 10, &dpc));
    WaitForever(&record.done);
    EXPECT_TRUE(KeCancelTimer(&timer)); // a periodic timer stays set
    KeFlushQueuedDpcs();
    ASSERT_EQ(record.expiries.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(record.expiries[i] - start.QuadPart, static_cast<LONGLONG>(i + 1) * 10 * kMillisecond);
        EXPECT_EQ(record.irqls[i], DISPATCH_LEVEL);
    }
    EXPECT_TRUE(KeReadStateTimer(&timer));
    ExSetTimerResolution(10000, FALSE);
}

TEST_F(ClockTest, CancelledTimerNeverFiresAndResettingReportsTheTimerWasSet) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    EXPECT_FALSE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeSetTimer(&timer, Relative(kSecond), nullptr));
    EXPECT_TRUE(KeSetTimer(&timer, Relative(2 * kSecond), nullptr));
    EXPECT_EQ(WaitFor(&timer, kSecond + kMillisecond), STATUS_TIMEOUT); // the first setting is gone
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    EXPECT_EQ(WaitFor(&timer, 5 * kSecond), STATUS_TIMEOUT);
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST_F(ClockTest, AbsoluteDueTimeIsASystemTime) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    KeQuerySystemTime(&due);
    due.QuadPart += 3 * kSecond;
    KeSetTimer(&timer, due, nullptr);
    WaitForever(&timer);
    EXPECT_EQ(ntemu::Now(), static_cast<ULONGLONG>(3 * kSecond));
}

TEST_F(ClockTest, SynchronizationTimerReleasesOneWaitAndResets) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimer(&timer, Relative(kMillisecond), nullptr);
    EXPECT_EQ(WaitForever(&timer), STATUS_SUCCESS);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_EQ(WaitFor(&timer, 0), STATUS_TIMEOUT);
}

TEST_F(ClockTest, DelayIsRoundedUpToTheClockTick) {
    LARGE_INTEGER interval = Relative(kMillisecond);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(ntemu::Now(), 156250u);
}

TEST_F(ClockTest, StallMovesTheVirtualClockSoPollingLoopsEnd) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const ULONGLONG deadline = ntemu::Now() + 5 * kMillisecond;
    int rounds = 0;
    while (ntemu::Now() < deadline) {
        KeStallExecutionProcessor(100);
        ++rounds;
    }
    KeLowerIrql(old);
    EXPECT_EQ(rounds, 50);
    EXPECT_EQ(ntemu::Now(), deadline);
}

TEST_F(ClockTest, DeviceEventsRunInTimeOrderThenSchedulingOrder) {
    std::vector<int> order;
    std::vector<ULONGLONG> times;
    auto record = [&](int tag) {
        return [&, tag] {
            order.push_back(tag);
            times.push_back(ntemu::Now());
        };
    };
    ntemu::ScheduleDeviceEvent(300, record(3));
    ntemu::ScheduleDeviceEvent(100, record(1));
    ntemu::ScheduleDeviceEvent(100, record(2));
    ntemu::DeviceEventId cancelled = ntemu::ScheduleDeviceEvent(200, record(99));
    EXPECT_TRUE(ntemu::CancelDeviceEvent(cancelled));
    EXPECT_FALSE(ntemu::CancelDeviceEvent(cancelled));
    Event never;
    WaitFor(&never, kSecond);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(times, (std::vector<ULONGLONG>{100, 100, 300}));
}

TEST_F(ClockTest, DeviceEventEndsAWaitAtTheInstantItIsDue) {
    Event event;
    ntemu::ScheduleDeviceEvent(7 * kMillisecond, [&] { KeSetEvent(&event, 0, FALSE); });
    EXPECT_EQ(WaitFor(&event, kSecond), STATUS_SUCCESS);
    EXPECT_EQ(ntemu::Now(), static_cast<ULONGLONG>(7 * kMillisecond));
}

TEST_F(ClockTest, StallAndManualAdvanceRunDueDeviceEventsOnTheCallingThread) {
    PKTHREAD caller = KeGetCurrentThread();
    std::vector<PKTHREAD> ranOn;
    ntemu::ScheduleDeviceEvent(50, [&] { ranOn.push_back(KeGetCurrentThread()); });
    ntemu::ScheduleDeviceEvent(2000, [&] { ranOn.push_back(KeGetCurrentThread()); });
    KeStallExecutionProcessor(10); // 100 units: the first event falls due
    EXPECT_EQ(ranOn, std::vector<PKTHREAD>{caller});
    ntemu::AdvanceClock(5000);
    EXPECT_EQ(ranOn, (std::vector<PKTHREAD>{caller, caller}));
    EXPECT_EQ(ntemu::Now(), 5100u);
}

TEST_F(ClockTest, ExternalWaitLetsTheClockMoveForOtherThreads) {
    std::atomic<bool> finished{false};
    ntemu::EmulatedThread sleeper(nullptr, [&] {
        Event never;
        WaitFor(&never, 2 * kSecond);
        finished = true;
    });
    {
        ntemu::ExternalWaitScope outside;
        while (!finished)
            std::this_thread::yield();
    }
    EXPECT_EQ(ntemu::Now(), static_cast<ULONGLONG>(2 * kSecond));
}

// A joiner runs again once the joined thread has ended: the host thread's own
// leaving (here slowed by what its routine leaves to destroy) moves no time,
// so a timer due meanwhile stays unfired.
TEST_F(ClockTest, JoiningAThreadMovesNoTimeWhileItsHostThreadLeaves) {
    struct SlowToLeave {
        ~SlowToLeave() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
    };
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Relative(kMillisecond), nullptr);
    {
        // The routine's copy, destroyed on the host thread after the
        // emulated thread has ended, holds the last reference.
        ntemu::EmulatedThread leaving(nullptr, [slow = std::make_shared<SlowToLeave>()] {});
        leaving.join();
    }
    EXPECT_EQ(ntemu::Now(), 0u);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    KeCancelTimer(&timer);
}

// The real clock follows host time; only loose lower bounds are checked.
class RealClockTest : public KernelTest {
    ntemu::KernelConfig Config() override {
        ntemu::KernelConfig config;
        config.clockMode = ntemu::ClockMode::Real;
        return config;
    }
};

TEST_F(RealClockTest, TimerFiresAfterItsDueTime) {
    ExSetTimerResolution(10000, TRUE);
    KTIMER timer;
    KeInitializeTimer(&timer);
    const ULONGLONG start = ntemu::Now();
    KeSetTimer(&timer, Relative(2 * kMillisecond), nullptr);
    EXPECT_EQ(WaitForever(&timer), STATUS_SUCCESS);
    EXPECT_GE(ntemu::Now() - start, static_cast<ULONGLONG>(2 * kMillisecond));
    ExSetTimerResolution(10000, FALSE);
}

// The paced clock: the virtual clock's rule, never ahead of host time times
// the speed. Only that bound is checked against the host; every emulated
// instant is checked exactly.
namespace {

struct PacedRun {
    std::chrono::steady_clock::time_point hostBoot;
    double speed;
    // Emulated time the host allows by now: never less than the clock shows.
    ULONGLONG Allowed() const {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - hostBoot).count();
        return static_cast<ULONGLONG>(elapsed * speed * 1e7);
    }
};

ntemu::KernelConfig Paced(double speed) {
    ntemu::KernelConfig config;
    config.clockMode = ntemu::ClockMode::Paced;
    config.realSpeed = speed;
    return config;
}

} // namespace

TEST(PacedClockTest, ClockNeverRunsAheadOfHostTimeTimesTheSpeed) {
    const PacedRun run{std::chrono::steady_clock::now(), 2.0};
    ntemu::KernelSession session(Paced(run.speed));
    EXPECT_FALSE(ntemu::ClockIsVirtual());
    std::vector<std::pair<ULONGLONG, ULONGLONG>> atEvents; // (clock, allowed)
    for (int i = 1; i <= 5; ++i)
        ntemu::ScheduleDeviceEvent(i * 10 * kMillisecond, [&] { atEvents.emplace_back(ntemu::Now(), run.Allowed()); });
    Event never;
    LARGE_INTEGER wait;
    wait.QuadPart = -4 * 156250; // four clock ticks, 62.5 ms
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &wait), STATUS_TIMEOUT);
    EXPECT_EQ(ntemu::Now(), 625000u); // exact, as on the virtual clock
    EXPECT_LE(ntemu::Now(), run.Allowed());
    KeStallExecutionProcessor(2000); // a stall is paced as well
    EXPECT_EQ(ntemu::Now(), 645000u);
    EXPECT_LE(ntemu::Now(), run.Allowed());
    ASSERT_EQ(atEvents.size(), 5u);
    for (size_t i = 0; i < atEvents.size(); ++i) {
        EXPECT_EQ(atEvents[i].first, static_cast<ULONGLONG>((i + 1) * 10 * kMillisecond));
        EXPECT_LE(atEvents[i].first, atEvents[i].second);
    }
}

TEST(PacedClockTest, ShortStallsWaitForHostTimeOncePerQuantumNotEachInTurn) {
    const PacedRun run{std::chrono::steady_clock::now(), 1.0};
    ntemu::KernelConfig config = Paced(run.speed);
    config.pacingQuantumMicroseconds = 20000;
    ntemu::KernelSession session(config);
    const ULONGLONG start = ntemu::Now();
    const ULONGLONG holdsBefore = ntemu::ClockThreadWakes().holds;
    // 50 ms of a bring-up's 50 us busy-wait steps.
    for (int i = 0; i < 1000; ++i)
        KeStallExecutionProcessor(50);
    EXPECT_EQ(ntemu::Now(), start + 50 * kMillisecond);
    EXPECT_LE(ntemu::Now(), run.Allowed());
    // Each wait sleeps to a 20 ms boundary of host time, and the stalls after
    // it run without waiting until the machine reaches that boundary: 50 ms
    // of stalls meet at most four boundaries (a slower host means fewer),
    // where waiting for each stall's own instant waits about a thousand times.
    EXPECT_LE(ntemu::ClockThreadWakes().holds - holdsBefore, 4u);
}

TEST(PacedClockTest, AMillisecondTimerWakesTheClockThreadOncePerQuantumWithEveryExpiryOnItsTick) {
    ntemu::KernelConfig config = Paced(1.0);
    config.pacingQuantumMicroseconds = 20000;
    ntemu::KernelSession session(config);
    ExSetTimerResolution(10000, TRUE);
    std::vector<ULONGLONG> expiries;
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            static_cast<std::vector<ULONGLONG>*>(context)->push_back(KeQueryInterruptTime());
        },
        &expiries);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -kMillisecond;
    KeSetTimerEx(&timer, due, 1, &dpc);
    Event never;
    LARGE_INTEGER wait;
    wait.QuadPart = -100 * kMillisecond;
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &wait), STATUS_TIMEOUT);
    const ULONGLONG wakes = ntemu::ClockThreadWakes().wakes;
    KeCancelTimer(&timer);
    KeFlushQueuedDpcs();
    ExSetTimerResolution(10000, FALSE);
    // The expiry at 100 ms comes after the wait's end, which this thread ran from.
    ASSERT_EQ(expiries.size(), 99u);
    for (size_t i = 0; i < expiries.size(); ++i)
        EXPECT_EQ(expiries[i], (i + 1) * kMillisecond) << i;
    // One wake for this thread's wait and one per 20 ms boundary (five), and a
    // spare for a host's spurious wake; a 2 ms quantum takes about fifty.
    EXPECT_LE(wakes, 7u);
}

TEST(PacedClockTest, LateHostMakesTheMachineRunBehindButEveryEventRunsAtItsInstant) {
    ntemu::KernelSession session(Paced(1.0));
    // The booting thread keeps running (outside any wait) for longer than the
    // events' period: the clock stands still and no event is missed or late.
    std::vector<ULONGLONG> times;
    Event last;
    for (int i = 1; i <= 4; ++i)
        ntemu::ScheduleDeviceEvent(i * kMillisecond, [&, i] {
            times.push_back(ntemu::Now());
            if (i == 4)
                KeSetEvent(&last, 0, FALSE);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ntemu::Now(), 0u);
    EXPECT_EQ(KeWaitForSingleObject(&last, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(times, (std::vector<ULONGLONG>{1 * kMillisecond, 2 * kMillisecond, 3 * kMillisecond, 4 * kMillisecond}));
    EXPECT_EQ(ntemu::Now(), static_cast<ULONGLONG>(4 * kMillisecond));
}
