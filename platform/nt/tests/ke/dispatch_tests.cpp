// Dispatch of device events without a host hand-off: the thread that fires
// an event runs the interrupt and the DPCs it queues to idle processors, as
// those processors, one DPC at a time per processor; and the dispatch trace
// that lets two runs be compared.
#include "kernel_fixture.h"

#include <ntemu/interrupts.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr ULONG kVector = 0x61;
constexpr KIRQL kDeviceIrql = 9;

struct Ran {
    PKTHREAD thread = nullptr;
    ULONG processor = ~0u;
    KIRQL irql = PASSIVE_LEVEL;
    ULONGLONG time = 0;
};

Ran Here() {
    return {KeGetCurrentThread(), KeGetCurrentProcessorNumber(), KeGetCurrentIrql(), ntemu::Now()};
}

// A latched device whose routine queues its DPC, and the DPC that records
// where it ran and sets an event.
struct Device {
    PKINTERRUPT interrupt = nullptr;
    KDPC dpc;
    Event done;
    Ran event, isr, deferred;
    std::vector<Ran> chained;
    int chain = 0; // DPCs the DPC queues again after itself
};

void DeviceDpc(PKDPC dpc, PVOID context, PVOID, PVOID) {
    auto* device = static_cast<Device*>(context);
    if (device->deferred.thread) {
        device->chained.push_back(Here());
    } else {
        device->deferred = Here();
    }
    if (device->chain-- > 0) {
        KeInsertQueueDpc(dpc, nullptr, nullptr);
        return;
    }
    KeSetEvent(&device->done, 0, FALSE);
}

BOOLEAN DeviceIsr(PKINTERRUPT, PVOID context) {
    auto* device = static_cast<Device*>(context);
    device->isr = Here();
    KeInsertQueueDpc(&device->dpc, nullptr, nullptr);
    return TRUE;
}

class DispatchTest : public KernelTest {
protected:
    void Connect(Device& device, ULONG vector = kVector) {
        KeInitializeDpc(&device.dpc, DeviceDpc, &device);
        ASSERT_EQ(IoConnectInterrupt(&device.interrupt, DeviceIsr, &device, nullptr, vector, kDeviceIrql,
                                     kDeviceIrql, Latched, FALSE, 1, FALSE),
                  STATUS_SUCCESS);
    }
    static void Raise(Device& device, ULONGLONG at, ULONG vector = kVector) {
        ntemu::ScheduleDeviceEvent(at, [&device, vector] {
            device.event = Here();
            ntemu::SignalLatchedInterrupt(vector);
        });
    }
};

TEST_F(DispatchTest, DeviceEventRunsItsInterruptAndTheDpcOnItsOwnThreadAtTheSameInstant) {
    Device device;
    device.chain = 2; // the DPC queues itself twice: it stays on its processor
    Connect(device);
    Raise(device, 5 * kMillisecond);
    EXPECT_EQ(WaitFor(&device.done, kSecond), STATUS_SUCCESS);
    IoDisconnectInterrupt(device.interrupt);

    ASSERT_NE(device.event.thread, nullptr);
    EXPECT_NE(device.event.thread, KeGetCurrentThread());
    EXPECT_EQ(device.isr.thread, device.event.thread);
    EXPECT_EQ(device.isr.irql, kDeviceIrql);
    // No processor thread was woken: the firing thread ran the DPC as the processor.
    EXPECT_EQ(device.deferred.thread, device.event.thread);
    EXPECT_EQ(device.deferred.irql, DISPATCH_LEVEL);
    EXPECT_LT(device.deferred.processor, 2u);
    EXPECT_EQ(device.deferred.time, static_cast<ULONGLONG>(5 * kMillisecond));
    ASSERT_EQ(device.chained.size(), 2u);
    for (const Ran& ran : device.chained) {
        EXPECT_EQ(ran.thread, device.event.thread);
        EXPECT_EQ(ran.processor, device.deferred.processor);
        EXPECT_EQ(ran.time, device.deferred.time);
    }
}

// DPCs of one event on both processors: queued by the interrupt's routine to
// processor 0 and 1, or by processor 0's DPC to processor 1. Each runs on its
// processor, at the event's instant, on the firing thread (both processors
// are idle), and none is left behind in its queue.
struct PairedDpcs {
    PKINTERRUPT interrupt = nullptr;
    bool secondFromFirst = false; // processor 1's DPC is queued by processor 0's
    KDPC dpc[2];
    std::atomic<int> ranCount{0};
    Event done; // set by the second to run (the first would wake the firing thread)
    Ran ran[2];
    Ran event;
};

void PairedDpc(PKDPC, PVOID context, PVOID index, PVOID) {
    auto* pair = static_cast<PairedDpcs*>(context);
    const auto which = reinterpret_cast<ULONG_PTR>(index);
    pair->ran[which] = Here();
    if (which == 0 && pair->secondFromFirst)
        KeInsertQueueDpc(&pair->dpc[1], reinterpret_cast<PVOID>(ULONG_PTR{1}), nullptr);
    if (++pair->ranCount == 2)
        KeSetEvent(&pair->done, 0, FALSE);
}

BOOLEAN PairedIsr(PKINTERRUPT, PVOID context) {
    auto* pair = static_cast<PairedDpcs*>(context);
    KeInsertQueueDpc(&pair->dpc[0], reinterpret_cast<PVOID>(ULONG_PTR{0}), nullptr);
    if (!pair->secondFromFirst)
        KeInsertQueueDpc(&pair->dpc[1], reinterpret_cast<PVOID>(ULONG_PTR{1}), nullptr);
    return TRUE;
}

TEST_F(DispatchTest, AnEventsDpcsOnBothProcessorsEachRunOnTheirProcessorAtTheEventsInstant) {
    for (bool secondFromFirst : {false, true}) {
        SCOPED_TRACE(secondFromFirst ? "processor 1's DPC queued by processor 0's" : "both queued by the ISR");
        PairedDpcs pair;
        pair.secondFromFirst = secondFromFirst;
        for (CCHAR i = 0; i < 2; ++i) {
            KeInitializeDpc(&pair.dpc[i], PairedDpc, &pair);
            KeSetTargetProcessorDpc(&pair.dpc[i], i);
        }
        ASSERT_EQ(IoConnectInterrupt(&pair.interrupt, PairedIsr, &pair, nullptr, kVector, kDeviceIrql,
                                     kDeviceIrql, Latched, FALSE, 1, FALSE),
                  STATUS_SUCCESS);
        const ULONGLONG at = ntemu::Now() + 5 * kMillisecond;
        ntemu::ScheduleDeviceEvent(at, [&pair] {
            pair.event = Here();
            ntemu::SignalLatchedInterrupt(kVector);
        });
        EXPECT_EQ(WaitFor(&pair.done, kSecond), STATUS_SUCCESS);
        IoDisconnectInterrupt(pair.interrupt);
        ASSERT_NE(pair.event.thread, nullptr);
        for (ULONG i = 0; i < 2; ++i) {
            EXPECT_EQ(pair.ran[i].processor, i);
            EXPECT_EQ(pair.ran[i].thread, pair.event.thread);
            EXPECT_EQ(pair.ran[i].irql, DISPATCH_LEVEL);
            EXPECT_EQ(pair.ran[i].time, at);
        }
    }
}

// An event that a device event's callback schedules can be cancelled while
// that callback still runs: by the callback itself or by another thread
// (which learns its id from the callback). Cancelled, it never runs, and a
// second cancel finds nothing.
TEST_F(DispatchTest, AnEventScheduledByACallbackThatStillRunsCanBeCancelled) {
    for (bool byAnotherThread : {false, true}) {
        SCOPED_TRACE(byAnotherThread ? "cancelled by another thread" : "cancelled by the callback");
        std::atomic<ntemu::DeviceEventId> scheduled{0};
        std::atomic<bool> cancelled{false};
        std::atomic<bool> cancelFound{false};
        std::atomic<int> ran{0};
        std::atomic<bool> callbackEnded{false};
        ntemu::ScheduleDeviceEvent(ntemu::Now() + kMillisecond, [&] {
            const ntemu::DeviceEventId id = ntemu::ScheduleDeviceEvent(ntemu::Now() + kMillisecond, [&] { ++ran; });
            if (!byAnotherThread) {
                cancelFound = ntemu::CancelDeviceEvent(id);
                cancelled = true;
            }
            scheduled = id;
            // The virtual clock stands still while the callback runs.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!cancelled && std::chrono::steady_clock::now() < limit)
                std::this_thread::yield();
            callbackEnded = true;
        });
        std::thread other([&] {
            while (scheduled == 0)
                std::this_thread::yield();
            if (byAnotherThread) {
                EXPECT_FALSE(callbackEnded.load());
                cancelFound = ntemu::CancelDeviceEvent(scheduled);
                cancelled = true;
            }
        });
        Event never;
        EXPECT_EQ(WaitFor(&never, 10 * kMillisecond), STATUS_TIMEOUT);
        other.join();
        EXPECT_TRUE(callbackEnded.load());
        EXPECT_TRUE(cancelFound.load());
        EXPECT_EQ(ran.load(), 0);
        EXPECT_FALSE(ntemu::CancelDeviceEvent(scheduled));
    }
}

// Events due at the same instant run in the order they were queued, also
// when a device event's callback queues them: a timer and a device event
// that the callback sets up in either order.
TEST_F(DispatchTest, EventsACallbackQueuesForTheSameInstantRunInTheOrderQueued) {
    for (bool timerFirst : {false, true}) {
        SCOPED_TRACE(timerFirst ? "timer first" : "device event first");
        std::vector<std::string> order;
        KDPC timerDpc;
        auto recordTimer = [](PKDPC, PVOID context, PVOID, PVOID) {
            static_cast<std::vector<std::string>*>(context)->push_back("timer");
        };
        KeInitializeDpc(&timerDpc, recordTimer, &order);
        KTIMER timer;
        KeInitializeTimer(&timer);
        // A timer expires on the clock's tick (15.625 ms unless asked otherwise).
        constexpr ULONGLONG kTick = 156250;
        const ULONGLONG at = (ntemu::Now() / kTick + 2) * kTick;
        auto device = [&order] { order.push_back("device"); };
        ntemu::ScheduleDeviceEvent(at - kMillisecond, [&] {
            const LARGE_INTEGER due = Relative(static_cast<LONGLONG>(at - ntemu::Now()));
            if (timerFirst)
                KeSetTimer(&timer, due, &timerDpc);
            ntemu::ScheduleDeviceEvent(at, device);
            if (!timerFirst)
                KeSetTimer(&timer, due, &timerDpc);
        });
        Event never;
        EXPECT_EQ(WaitFor(&never, static_cast<LONGLONG>(at - ntemu::Now()) + kMillisecond), STATUS_TIMEOUT);
        KeFlushQueuedDpcs();
        EXPECT_EQ(order, timerFirst ? (std::vector<std::string>{"timer", "device"})
                                    : (std::vector<std::string>{"device", "timer"}));
    }
}

struct TimerProbe {
    KDPC dpc;
    KTIMER timer;
    Event done;
    std::vector<Ran> runs;
};

TEST_F(DispatchTest, TimerDpcRunsOnTheClockThreadAtEveryPeriod) {
    TimerProbe probe;
    ExSetTimerResolution(kMillisecond, TRUE);
    KeInitializeTimer(&probe.timer);
    KeInitializeDpc(
        &probe.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* p = static_cast<TimerProbe*>(context);
            p->runs.push_back(Here());
            if (p->runs.size() == 3)
                KeSetEvent(&p->done, 0, FALSE);
        },
        &probe);
    KeSetTimerEx(&probe.timer, Relative(kMillisecond), 100, &probe.dpc);
    EXPECT_EQ(WaitFor(&probe.done, kSecond), STATUS_SUCCESS);
    KeCancelTimer(&probe.timer);
    KeFlushQueuedDpcs();
    ExSetTimerResolution(kMillisecond, FALSE);
    ASSERT_GE(probe.runs.size(), 3u);
    for (const Ran& ran : probe.runs) {
        EXPECT_EQ(ran.thread, probe.runs[0].thread);
        EXPECT_EQ(ran.irql, DISPATCH_LEVEL);
    }
    EXPECT_NE(probe.runs[0].thread, KeGetCurrentThread());
    EXPECT_EQ(probe.runs[1].time - probe.runs[0].time, static_cast<ULONGLONG>(100 * kMillisecond));
}

// While the firing thread runs a DPC for processor 0, another thread queues
// a DPC to processor 0: it waits for the first to end and runs on the same
// thread after it, never beside it.
struct Overlap {
    KDPC first, second;
    Event secondQueued, wakeHelper, done;
    std::atomic<bool> queued{false};
    std::atomic<bool> firstRunning{false};
    bool secondSawFirstRunning = true;
    PKTHREAD firstThread = nullptr, secondThread = nullptr;
};

TEST_F(DispatchTest, ADpcQueuedToAProcessorThatAnotherThreadRunsForWaitsItsTurn) {
    Overlap overlap;
    KeInitializeDpc(
        &overlap.first,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* o = static_cast<Overlap*>(context);
            o->firstRunning = true;
            o->firstThread = KeGetCurrentThread();
            while (!o->queued) // the helper runs meanwhile (woken by the event)
                YieldProcessor();
            o->firstRunning = false;
        },
        &overlap);
    KeInitializeDpc(
        &overlap.second,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* o = static_cast<Overlap*>(context);
            o->secondSawFirstRunning = o->firstRunning;
            o->secondThread = KeGetCurrentThread();
            KeSetEvent(&o->done, 0, FALSE);
        },
        &overlap);
    KeSetTargetProcessorDpc(&overlap.first, 0);
    KeSetTargetProcessorDpc(&overlap.second, 0);
    ntemu::EmulatedThread helper(nullptr, [&] {
        WaitForever(&overlap.wakeHelper);
        KeInsertQueueDpc(&overlap.second, nullptr, nullptr);
        overlap.queued = true;
    });
    ntemu::ScheduleDeviceEvent(kMillisecond, [&] {
        KeInsertQueueDpc(&overlap.first, nullptr, nullptr);
        KeSetEvent(&overlap.wakeHelper, 0, FALSE);
    });
    EXPECT_EQ(WaitFor(&overlap.done, kSecond), STATUS_SUCCESS);
    helper.join();
    EXPECT_FALSE(overlap.secondSawFirstRunning);
    EXPECT_EQ(overlap.secondThread, overlap.firstThread);
}

TEST_F(DispatchTest, FlushWaitsForADpcTheClockThreadRuns) {
    struct Slow {
        KDPC dpc;
        std::atomic<bool> finished{false};
    } slow;
    KeInitializeDpc(
        &slow.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            KeStallExecutionProcessor(50);
            static_cast<Slow*>(context)->finished = true;
        },
        &slow);
    Event started;
    ntemu::ScheduleDeviceEvent(kMillisecond, [&] {
        KeInsertQueueDpc(&slow.dpc, nullptr, nullptr);
        KeSetEvent(&started, 0, FALSE);
    });
    EXPECT_EQ(WaitForever(&started), STATUS_SUCCESS);
    KeFlushQueuedDpcs();
    EXPECT_TRUE(slow.finished);
}

TEST_F(DispatchTest, ABugCheckInADpcTheClockThreadRunsNamesTheProcessorAndLaterEventsGoOn) {
    KDPC faulty;
    KeInitializeDpc(&faulty, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(APC_LEVEL); }, nullptr);
    KeSetTargetProcessorDpc(&faulty, 1);
    ntemu::ScheduleDeviceEvent(kMillisecond, [&] { KeInsertQueueDpc(&faulty, nullptr, nullptr); });
    auto report = ntemu::CatchBugCheck([] {
        Event never;
        WaitForever(&never);
    });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, IRQL_UNEXPECTED_VALUE) << report->Format();
    EXPECT_EQ(report->threadName, "DPC processor 1");
    Device device;
    Connect(device);
    Raise(device, ntemu::Now() + kMillisecond);
    EXPECT_EQ(WaitFor(&device.done, kSecond), STATUS_SUCCESS);
    IoDisconnectInterrupt(device.interrupt);
    EXPECT_EQ(device.deferred.thread, device.event.thread);
}

TEST_F(DispatchTest, AStallThatFiresATimerLetsItsDpcFinishBeforeTheClockMovesOn) {
    struct Seen {
        KDPC dpc;
        KTIMER timer;
        ULONGLONG started = 0, finished = 0;
        std::atomic<bool> ran{false};
    } seen;
    ExSetTimerResolution(kMillisecond, TRUE);
    KeInitializeTimer(&seen.timer);
    KeInitializeDpc(
        &seen.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* s = static_cast<Seen*>(context);
            s->started = ntemu::Now();
            // Host time passes while the DPC runs; emulated time must not,
            // also when the host leaves the processor's thread without a core
            // for longer than a stalling thread waits for a DPC that spins
            // (50 ms of the processor's own time; this one spins not at all).
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            s->finished = ntemu::Now();
            s->ran = true;
        },
        &seen);
    KeSetTimer(&seen.timer, Relative(kMillisecond), &seen.dpc);
    // A polling loop at DISPATCH_LEVEL, as a bring-up stalls: it fires the
    // timer, whose DPC goes to a processor (this thread cannot run it).
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (int i = 0; i < 300 && !seen.ran; ++i)
        KeStallExecutionProcessor(10);
    KeLowerIrql(old);
    KeFlushQueuedDpcs();
    ExSetTimerResolution(kMillisecond, FALSE);
    ASSERT_TRUE(seen.ran);
    EXPECT_EQ(seen.started, static_cast<ULONGLONG>(kMillisecond));
    EXPECT_EQ(seen.finished, seen.started);
}

// ---- a blocked thread that fires the clock's events -------------------------------------------
// Where a routine ran on the host, beside where it ran in the machine.
struct HostRan {
    Ran ran;
    std::thread::id host;
};

HostRan HereOnHost() {
    return {Here(), std::this_thread::get_id()};
}

// Until the kernel's own threads have gone idle after the boot, the last of
// them to block fires the clock's events: returns once a wait of the calling
// thread has seen the event that ends it fired on its own host thread. How long
// the boot's threads take to settle is the host's affair (a loaded host may
// take many tries), so the tries are bounded by a generous span of host time.
void AwaitFiringOnThisThread() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp) {
        Event fired;
        std::thread::id host;
        ntemu::ScheduleDeviceEvent(ntemu::Now() + kMillisecond, [&] {
            host = std::this_thread::get_id();
            KeSetEvent(&fired, 0, FALSE);
        });
        LARGE_INTEGER timeout;
        timeout.QuadPart = -kSecond;
        ASSERT_EQ(KeWaitForSingleObject(&fired, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
        if (host == std::this_thread::get_id())
            return;
    }
    FAIL() << "the kernel's threads never all went idle";
}

TEST_F(DispatchTest, TheThreadWhoseWaitLeavesNoneRunningFiresTheEventItsInterruptAndDpcAsTheClockThread) {
    struct Probe {
        PKINTERRUPT interrupt = nullptr;
        KDPC dpc;
        Event done;
        HostRan event, isr, deferred;
    } probe;
    KeInitializeDpc(
        &probe.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* p = static_cast<Probe*>(context);
            p->deferred = HereOnHost();
            KeSetEvent(&p->done, 0, FALSE);
        },
        &probe);
    ASSERT_EQ(IoConnectInterrupt(
                  &probe.interrupt,
                  [](PKINTERRUPT, PVOID context) -> BOOLEAN {
                      auto* p = static_cast<Probe*>(context);
                      p->isr = HereOnHost();
                      KeInsertQueueDpc(&p->dpc, nullptr, nullptr);
                      return TRUE;
                  },
                  &probe, nullptr, kVector, kDeviceIrql, kDeviceIrql, Latched, FALSE, 1, FALSE),
              STATUS_SUCCESS);
    AwaitFiringOnThisThread();
    const ULONGLONG due = ntemu::Now() + 5 * kMillisecond;
    ntemu::ScheduleDeviceEvent(due, [&] {
        probe.event = HereOnHost();
        ntemu::SignalLatchedInterrupt(kVector);
    });
    const ntemu::ClockWakeCounts before = ntemu::ClockThreadWakes();
    // This thread is the only emulated thread that runs: its wait leaves none running.
    EXPECT_EQ(WaitFor(&probe.done, kSecond), STATUS_SUCCESS);
    const ntemu::ClockWakeCounts after = ntemu::ClockThreadWakes();
    IoDisconnectInterrupt(probe.interrupt);

    // Fired on this host thread, while its own thread waited...
    EXPECT_EQ(probe.event.host, std::this_thread::get_id());
    EXPECT_EQ(probe.isr.host, std::this_thread::get_id());
    EXPECT_EQ(probe.deferred.host, std::this_thread::get_id());
    EXPECT_EQ(after.eventsFiredByBlocked - before.eventsFiredByBlocked, 1u);
    EXPECT_EQ(after.eventsFired - before.eventsFired, 0u);
    // ...as the clock thread fires: another thread object, at PASSIVE_LEVEL,
    // the interrupt at its device level, the DPC as an idle processor.
    EXPECT_NE(probe.event.ran.thread, KeGetCurrentThread());
    EXPECT_EQ(probe.event.ran.irql, PASSIVE_LEVEL);
    EXPECT_EQ(probe.isr.ran.thread, probe.event.ran.thread);
    EXPECT_EQ(probe.isr.ran.irql, kDeviceIrql);
    EXPECT_EQ(probe.deferred.ran.irql, DISPATCH_LEVEL);
    EXPECT_LT(probe.deferred.ran.processor, 2u);
    EXPECT_EQ(probe.deferred.ran.time, due);
    // The waiting thread is itself again.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(ntemu::Now(), due);
}

TEST_F(DispatchTest, AThreadFiringForTheClockStopsAtItsOwnWakeAndWhileAnotherThreadRuns) {
    struct Run {
        Event go, hold, done;
        HostRan second;
        ULONGLONG helperSaw = 0;
        std::thread::id helperHost;
    } run;
    // The boot's own threads first go idle, so that the helper's wait is the one that leaves none running.
    AwaitFiringOnThisThread();
    const ULONGLONG base = ntemu::Now();
    ntemu::EmulatedThread helper(nullptr, [&] {
        run.helperHost = std::this_thread::get_id();
        WaitForever(&run.go);
        // Host time passes while this thread runs; the clock must not move,
        // although the next event is due and the other thread only waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        run.helperSaw = ntemu::Now();
        // This wait leaves none running: this thread fires the next event.
        WaitForever(&run.hold);
    });
    ntemu::ScheduleDeviceEvent(base + kMillisecond, [&] { KeSetEvent(&run.go, 0, FALSE); });
    ntemu::ScheduleDeviceEvent(base + 2 * kMillisecond, [&] {
        run.second = HereOnHost();
        KeSetEvent(&run.done, 0, FALSE);
    });
    ntemu::ScheduleDeviceEvent(base + 3 * kMillisecond, [] {});
    EXPECT_EQ(WaitFor(&run.done, kSecond), STATUS_SUCCESS);
    // Its own wake ended the firing: the event after is still due.
    EXPECT_EQ(ntemu::Now(), base + 2 * kMillisecond);
    KeSetEvent(&run.hold, 0, FALSE);
    helper.join();
    EXPECT_EQ(run.helperSaw, base + kMillisecond);
    EXPECT_EQ(run.second.host, run.helperHost);
    EXPECT_EQ(run.second.ran.time, base + 2 * kMillisecond);
}

TEST_F(DispatchTest, ADpcLeftWhenTheFiringThreadIsWokenRunsOnItsProcessorBesideIt) {
    // The DPC waits for what the woken thread does after its wait: run on
    // the woken thread's own host thread it would wait for ever.
    struct Handshake {
        KDPC dpc;
        Event go, done;
        std::atomic<bool> after{false};
        bool sawIt = false;
        std::thread::id dpcHost;
    } hand;
    KeInitializeDpc(
        &hand.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* h = static_cast<Handshake*>(context);
            h->dpcHost = std::this_thread::get_id();
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!h->after && std::chrono::steady_clock::now() < limit)
                YieldProcessor();
            h->sawIt = h->after;
            KeSetEvent(&h->done, 0, FALSE);
        },
        &hand);
    AwaitFiringOnThisThread();
    ntemu::ScheduleDeviceEvent(ntemu::Now() + kMillisecond, [&] {
        KeInsertQueueDpc(&hand.dpc, nullptr, nullptr);
        KeSetEvent(&hand.go, 0, FALSE);
    });
    // The only running thread: it fires the event, which ends its own wait.
    EXPECT_EQ(WaitFor(&hand.go, kSecond), STATUS_SUCCESS);
    hand.after = true;
    EXPECT_EQ(WaitFor(&hand.done, kSecond), STATUS_SUCCESS);
    EXPECT_TRUE(hand.sawIt);
    EXPECT_NE(hand.dpcHost, std::this_thread::get_id());
}

// ---- the trace --------------------------------------------------------------------------------
class DispatchTraceTest : public DispatchTest {
    ntemu::KernelConfig Config() override {
        ntemu::KernelConfig config;
        config.traceDispatch = true;
        return config;
    }
};

TEST_F(DispatchTraceTest, TraceRecordsEachInterruptAndDpcWithItsTimeProcessorAndRoutine) {
    Device device;
    Connect(device);
    Raise(device, 3 * kMillisecond);
    EXPECT_EQ(WaitFor(&device.done, kSecond), STATUS_SUCCESS);
    KeClearEvent(&device.done);
    device.deferred = {};
    Raise(device, 8 * kMillisecond);
    EXPECT_EQ(WaitFor(&device.done, kSecond), STATUS_SUCCESS);
    IoDisconnectInterrupt(device.interrupt);

    const std::vector<ntemu::DispatchRecord> trace = ntemu::DispatchTrace();
    ASSERT_EQ(trace.size(), 4u);
    using Kind = ntemu::DispatchRecord::Kind;
    const ULONGLONG times[] = {3 * kMillisecond, 3 * kMillisecond, 8 * kMillisecond, 8 * kMillisecond};
    for (size_t i = 0; i < trace.size(); ++i) {
        SCOPED_TRACE(ntemu::FormatDispatchRecord(trace[i]));
        EXPECT_EQ(trace[i].kind, i % 2 ? Kind::Dpc : Kind::Interrupt);
        EXPECT_EQ(trace[i].time, times[i]);
        EXPECT_EQ(trace[i].vector, i % 2 ? 0u : kVector);
        EXPECT_FALSE(trace[i].routine.empty());
    }
    EXPECT_EQ(trace[0].routine, trace[2].routine);
    EXPECT_EQ(trace[1].routine, trace[3].routine);
    EXPECT_NE(trace[0].routine, trace[1].routine);
    EXPECT_EQ(trace[3].processor, device.deferred.processor);
    ntemu::ClearDispatchTrace();
    EXPECT_TRUE(ntemu::DispatchTrace().empty());
}

TEST(DispatchTraceOff, NothingIsRecordedUnlessAsked) {
    ntemu::KernelSession session;
    Event fired;
    ntemu::ScheduleDeviceEvent(kMillisecond, [&] { KeSetEvent(&fired, 0, FALSE); });
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(KeWaitForSingleObject(&fired, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(ntemu::DispatchTrace().empty());
}

} // namespace
