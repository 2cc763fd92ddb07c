// A blocked thread's host side (sleeping on the host at once, spinning for
// its wake first, spinning without a bound) never changes how a wait ends:
// the same results, states and orders for waits satisfied by a signal, a
// time-out, an alert, an abandoned mutex, WaitAny and WaitAll.
#include "kernel_fixture.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using Observed = std::vector<LONG>;

// Starts a thread that runs `wait` (its result is the thread's observation),
// waits until it blocks, then runs `satisfy` on the calling thread and joins.
LONG WaitedOn(const std::function<NTSTATUS()>& wait, const std::function<void(PKTHREAD)>& satisfy) {
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    ntemu::EmulatedThread waiter(nullptr, [&] { result = wait(); });
    AwaitWaiting(waiter.thread());
    satisfy(waiter.thread());
    waiter.join();
    return result.load();
}

NTSTATUS WaitAnyOf(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout = nullptr,
                   BOOLEAN alertable = FALSE) {
    return KeWaitForMultipleObjects(count, objects, type, Executive, KernelMode, alertable, timeout, nullptr);
}

NTSTATUS WaitOne(PVOID object, PLARGE_INTEGER timeout = nullptr, BOOLEAN alertable = FALSE) {
    return KeWaitForSingleObject(object, Executive, KernelMode, alertable, timeout);
}

LARGE_INTEGER In(LONGLONG units) {
    LARGE_INTEGER value;
    value.QuadPart = -units;
    return value;
}

// A thread that owns a mutex until told to end, and ends owning it.
struct AbandoningOwner {
    KMUTEX mutex;
    Event finish;
    std::unique_ptr<ntemu::EmulatedThread> thread;
    AbandoningOwner() {
        KeInitializeMutex(&mutex, 0);
        thread = std::make_unique<ntemu::EmulatedThread>(nullptr, [this] {
            WaitOne(&mutex);
            WaitOne(&finish);
        });
        AwaitWaiting(thread->thread());
    }
};

struct WaitCase {
    const char* name;
    // Whether the wait is satisfied by a thread that runs (not by the clock).
    bool satisfiedWhileAnotherRuns;
    std::function<Observed()> run;
    Observed expected;
};

std::vector<WaitCase> Cases() {
    return {
        {"a synchronization event set, then found reset", true,
         [] {
             Event event(SynchronizationEvent);
             LONG status = WaitedOn([&] { return WaitOne(&event); }, [&](PKTHREAD) { KeSetEvent(&event, 0, FALSE); });
             return Observed{status, KeReadStateEvent(&event)};
         },
         {STATUS_WAIT_0, 0}},
        {"a signal before the time-out ends the wait and cancels the time-out", true,
         [] {
             Event event(NotificationEvent);
             LONG second = STATUS_PENDING, fullLength = 0;
             LONG first = WaitedOn(
                 [&] {
                     LARGE_INTEGER timeout = In(5 * kMillisecond);
                     NTSTATUS status = WaitOne(&event, &timeout);
                     KeResetEvent(&event);
                     // The cancelled time-out does not end a later wait early.
                     const ULONGLONG start = ntemu::Now();
                     LARGE_INTEGER longer = In(50 * kMillisecond);
                     second = WaitOne(&event, &longer);
                     fullLength = ntemu::Now() - start >= 50 * kMillisecond ? 1 : 0;
                     return status;
                 },
                 [&](PKTHREAD) { KeSetEvent(&event, 0, FALSE); });
             return Observed{first, second, fullLength};
         },
         {STATUS_WAIT_0, STATUS_TIMEOUT, 1}},
        {"the time-out passes", false,
         [] {
             Event never;
             LONG status = WaitedOn(
                 [&] {
                     LARGE_INTEGER timeout = In(5 * kMillisecond);
                     return WaitOne(&never, &timeout);
                 },
                 [](PKTHREAD) {});
             return Observed{status};
         },
         {STATUS_TIMEOUT}},
        {"an alert ends an alertable wait", true,
         [] {
             Event never;
             LONG status = WaitedOn([&] { return WaitOne(&never, nullptr, TRUE); },
                                    [](PKTHREAD waiter) { KeAlertThread(waiter, KernelMode); });
             return Observed{status};
         },
         {STATUS_ALERTED}},
        {"an alert leaves a wait that is not alertable waiting", true,
         [] {
             Event event;
             LONG status = WaitedOn([&] { return WaitOne(&event); },
                                    [&](PKTHREAD waiter) {
                                        KeAlertThread(waiter, KernelMode);
                                        EXPECT_TRUE(ntemu::ThreadIsWaiting(waiter));
                                        KeSetEvent(&event, 0, FALSE);
                                    });
             return Observed{status};
         },
         {STATUS_WAIT_0}},
        {"a mutex whose owner ended owning it is handed over abandoned", true,
         [] {
             AbandoningOwner owner;
             LONG status = WaitedOn(
                 [&] {
                     NTSTATUS got = WaitOne(&owner.mutex);
                     KeReleaseMutex(&owner.mutex, FALSE);
                     return got;
                 },
                 [&](PKTHREAD) {
                     KeSetEvent(&owner.finish, 0, FALSE);
                     owner.thread->join();
                 });
             return Observed{status, KeReadStateMutex(&owner.mutex)};
         },
         {STATUS_ABANDONED_WAIT_0, 1}},
        {"WaitAny reports the object that was signalled and consumes only it", true,
         [] {
             Event first(SynchronizationEvent), second(SynchronizationEvent), third(SynchronizationEvent);
             PVOID objects[] = {&first, &second, &third};
             LONG status = WaitedOn([&] { return WaitAnyOf(3, objects, WaitAny); },
                                    [&](PKTHREAD) { KeSetEvent(&third, 0, FALSE); });
             return Observed{status, KeReadStateEvent(&first), KeReadStateEvent(&second), KeReadStateEvent(&third)};
         },
         {STATUS_WAIT_0 + 2, 0, 0, 0}},
        {"WaitAny over an abandoned mutex reports it abandoned at its index", true,
         [] {
             Event other;
             AbandoningOwner owner;
             PVOID objects[] = {&other, &owner.mutex};
             LONG status = WaitedOn(
                 [&] {
                     NTSTATUS got = WaitAnyOf(2, objects, WaitAny);
                     KeReleaseMutex(&owner.mutex, FALSE);
                     return got;
                 },
                 [&](PKTHREAD) {
                     KeSetEvent(&owner.finish, 0, FALSE);
                     owner.thread->join();
                 });
             return Observed{status};
         },
         {STATUS_ABANDONED_WAIT_0 + 1}},
        {"WaitAll takes nothing until every object is signalled", true,
         [] {
             Event first(SynchronizationEvent), second(SynchronizationEvent);
             PVOID objects[] = {&first, &second};
             LONG firstAlone = -1;
             LONG status = WaitedOn([&] { return WaitAnyOf(2, objects, WaitAll); },
                                    [&](PKTHREAD waiter) {
                                        KeSetEvent(&first, 0, FALSE);
                                        EXPECT_TRUE(ntemu::ThreadIsWaiting(waiter));
                                        firstAlone = KeReadStateEvent(&first);
                                        KeSetEvent(&second, 0, FALSE);
                                    });
             return Observed{status, firstAlone, KeReadStateEvent(&first), KeReadStateEvent(&second)};
         },
         {STATUS_WAIT_0, 1, 0, 0}},
        {"WaitAll with a time-out that passes takes nothing", false,
         [] {
             Event first(SynchronizationEvent), second(SynchronizationEvent);
             PVOID objects[] = {&first, &second};
             LONG status = WaitedOn(
                 [&] {
                     LARGE_INTEGER timeout = In(5 * kMillisecond);
                     return WaitAnyOf(2, objects, WaitAll, &timeout);
                 },
                 [&](PKTHREAD) { KeSetEvent(&first, 0, FALSE); });
             return Observed{status, KeReadStateEvent(&first)};
         },
         {STATUS_TIMEOUT, 1}},
        {"a synchronization event releases its waiters one by one in the order they waited", true,
         [] {
             Event event(SynchronizationEvent);
             std::vector<std::unique_ptr<ntemu::EmulatedThread>> waiters;
             for (int i = 0; i < 3; ++i) {
                 waiters.push_back(std::make_unique<ntemu::EmulatedThread>(nullptr, [&] { WaitOne(&event); }));
                 AwaitWaiting(waiters.back()->thread());
             }
             Observed released;
             for (int round = 0; round < 3; ++round) {
                 KeSetEvent(&event, 0, FALSE);
                 for (LONG i = 0; i < 3; ++i)
                     if (!ntemu::ThreadIsWaiting(waiters[i]->thread()) &&
                         std::find(released.begin(), released.end(), i) == released.end())
                         released.push_back(i);
             }
             for (auto& waiter : waiters)
                 waiter->join();
             return released;
         },
         {0, 1, 2}},
        {"a mutex goes to its waiters in the order they waited", true,
         [] {
             KMUTEX mutex;
             KeInitializeMutex(&mutex, 0);
             WaitOne(&mutex);
             std::mutex orderLock;
             Observed order;
             std::vector<std::unique_ptr<ntemu::EmulatedThread>> waiters;
             for (LONG i = 0; i < 3; ++i) {
                 waiters.push_back(std::make_unique<ntemu::EmulatedThread>(nullptr, [&, i] {
                     WaitOne(&mutex);
                     {
                         std::lock_guard guard(orderLock);
                         order.push_back(i);
                     }
                     KeReleaseMutex(&mutex, FALSE);
                 }));
                 AwaitWaiting(waiters.back()->thread());
             }
             KeReleaseMutex(&mutex, FALSE);
             for (auto& waiter : waiters)
                 waiter->join();
             return order;
         },
         {0, 1, 2}},
    };
}

bool HostHasSeveralProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

class WaitSpinTest : public KernelTest, public ::testing::WithParamInterface<ntemu::WaitSpin> {
protected:
    ntemu::KernelConfig Config() override {
        ntemu::KernelConfig config;
        config.waitSpin = GetParam();
        return config;
    }
};

TEST_P(WaitSpinTest, EveryWaitEndsAsItWouldWithoutTheSpin) {
    for (const WaitCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const ntemu::WaitSpinCounts before = ntemu::WaitSpinCountsSinceBoot();
        const ULONGLONG firedByBlockedBefore = ntemu::ClockThreadWakes().eventsFiredByBlocked;
        EXPECT_EQ(c.run(), c.expected);
        const ntemu::WaitSpinCounts after = ntemu::WaitSpinCountsSinceBoot();
        const ULONGLONG firedByBlocked = ntemu::ClockThreadWakes().eventsFiredByBlocked - firedByBlockedBefore;
        // The waiters of these cases were spinning when they were woken; a
        // waiter whose time-out ends its wait stopped spinning when no other
        // thread ran and slept on the host, unless the thread whose block
        // left none running fired the time-out at once.
        if (GetParam() == ntemu::WaitSpin::Always && HostHasSeveralProcessors()) {
            if (c.satisfiedWhileAnotherRuns) {
                EXPECT_GT(after.wokenInSpin, before.wokenInSpin);
            } else {
                EXPECT_TRUE(after.hostSleeps > before.hostSleeps || firedByBlocked > 0);
            }
        }
        if (GetParam() == ntemu::WaitSpin::Off) {
            EXPECT_EQ(after.spins, before.spins);
        }
    }
}

// Many threads that want one mutex at once, as a driver's requests want its
// device lock: whether their host threads sleep at once, watch the owner (the
// adaptive waiters, while the owner is on a host processor) or spin on every
// wait, the mutex is held by one thread at a time, every acquisition is
// counted once, and it ends free.
struct Contended {
    KMUTEX mutex;
    // Touched only under the mutex: a second holder shows as an overlap or a
    // lost increment.
    ULONG holders = 0;
    ULONG overlaps = 0;
    ULONG acquisitions = 0;
    std::atomic<ULONG> failedWaits{0};
};

TEST_P(WaitSpinTest, ContendingThreadsHoldTheMutexOneAtATimeAndNoneLosesATurn) {
    constexpr int kThreads = 4;
    constexpr ULONG kRounds = 2000;
    Contended shared;
    KeInitializeMutex(&shared.mutex, 0);
    const ntemu::WaitSpinCounts before = ntemu::WaitSpinCountsSinceBoot();
    // Held by this thread, which runs, until every worker waits for it: the
    // contention does not depend on how the host starts the threads.
    ASSERT_EQ(WaitForever(&shared.mutex), STATUS_SUCCESS);
    {
        std::vector<std::unique_ptr<ntemu::EmulatedThread>> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.push_back(std::make_unique<ntemu::EmulatedThread>(nullptr, [&] {
                for (ULONG round = 0; round < kRounds; ++round) {
                    if (WaitForever(&shared.mutex) != STATUS_SUCCESS) {
                        ++shared.failedWaits; // the mutex is not ours
                        continue;
                    }
                    if (++shared.holders != 1)
                        ++shared.overlaps;
                    // A short hold, as a request's handler under the device lock.
                    volatile ULONG work = 0;
                    for (int i = 0; i < 50; ++i)
                        work = work + 1;
                    ++shared.acquisitions;
                    --shared.holders;
                    KeReleaseMutex(&shared.mutex, FALSE);
                }
            }));
        for (auto& thread : threads)
            AwaitWaiting(thread->thread());
        KeReleaseMutex(&shared.mutex, FALSE);
        for (auto& thread : threads)
            thread->join();
    }
    EXPECT_EQ(shared.failedWaits, 0u);
    EXPECT_EQ(shared.overlaps, 0u);
    EXPECT_EQ(shared.acquisitions, kThreads * kRounds);
    EXPECT_EQ(KeReadStateMutex(&shared.mutex), 1);
    EXPECT_EQ(shared.mutex.OwnerThread, nullptr);
    const ntemu::WaitSpinCounts after = ntemu::WaitSpinCountsSinceBoot();
    if (GetParam() == ntemu::WaitSpin::Adaptive && HostHasSeveralProcessors()) {
        // The workers blocked while this thread owned the mutex and ran, so
        // they watched it; whether a watch caught its hand-over depends on
        // the host's scheduling and is not checked.
        EXPECT_GT(after.mutexOwnerWatches, before.mutexOwnerWatches);
    } else {
        EXPECT_EQ(after.mutexOwnerWatches, before.mutexOwnerWatches);
    }
}

INSTANTIATE_TEST_SUITE_P(HostSides, WaitSpinTest,
                         ::testing::Values(ntemu::WaitSpin::Off, ntemu::WaitSpin::Adaptive, ntemu::WaitSpin::Always),
                         [](const ::testing::TestParamInfo<ntemu::WaitSpin>& info) {
                             switch (info.param) {
                             case ntemu::WaitSpin::Off:
                                 return "SleepAtOnce";
                             case ntemu::WaitSpin::Adaptive:
                                 return "Adaptive";
                             case ntemu::WaitSpin::Always:
                                 return "SpinEveryWait";
                             }
                             return "Unknown";
                         });

} // namespace
