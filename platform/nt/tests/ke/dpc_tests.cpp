// DPCs on the emulated processors: parallel processors, queueing rules,
// targets, importance, removal, flushing and the checks after each routine.
#include "kernel_fixture.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using DpcTest = KernelTest;

namespace {

// Two DPCs that each wait (spinning at DISPATCH_LEVEL) until both run.
struct Rendezvous {
    std::atomic<int> inside{0};
    std::atomic<bool> met[2] = {false, false};
    // All ones marks a side that never ran. If neither routine runs, both entries stay equal and
    // the test's inequality check fails too.
    ULONG processor[2] = {~0u, ~0u};
};

struct RendezvousSide {
    Rendezvous* shared;
    int index;
};

// Each side counts itself in and then spins until the count is 2, which can happen in time only if
// the other DPC runs on a different processor meanwhile. If both shared one processor, the first
// would spin out its 30 seconds with a count of 1 and record false, and the second would then find
// 2 at once and record true.
void MeetOtherDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* side = static_cast<RendezvousSide*>(context);
    Rendezvous& shared = *side->shared;
    shared.processor[side->index] = KeGetCurrentProcessorNumber();
    ++shared.inside;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (shared.inside.load() < 2 && std::chrono::steady_clock::now() < limit)
        YieldProcessor();
    // The count is read again because the loop also ends on the time limit.
    shared.met[side->index] = shared.inside.load() == 2;
}

// Holds its processor until released, so later DPCs queue up behind it.
struct Blocker {
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
};

// Spins with no time limit, so a test has to set release before it flushes; a flush made first on
// the same thread would wait for this routine while the routine waits for the test.
void BlockProcessor(PKDPC, PVOID context, PVOID, PVOID) {
    auto* blocker = static_cast<Blocker*>(context);
    blocker->running = true;
    while (!blocker->release)
        YieldProcessor();
}

// The vectors have no lock, so DPCs that share one Order must not overlap. The tests target them
// at one processor or queue a single one, and read the vectors after a flush.
struct Order {
    std::vector<int> ran;
    std::vector<KIRQL> irqls;
};

struct Tagged {
    Order* order;
    int tag;
};

void RecordTag(PKDPC, PVOID context, PVOID, PVOID) {
    auto* tagged = static_cast<Tagged*>(context);
    tagged->order->ran.push_back(tagged->tag);
    tagged->order->irqls.push_back(KeGetCurrentIrql());
}

// Once this returns, the blocking DPC is running and no longer just queued, so whatever is queued
// to its processor next stays in the queue until release.
void AwaitRunning(Blocker& blocker) {
    while (!blocker.running)
        std::this_thread::yield();
}

// The context must point to a std::atomic<ULONG>; the cast has no way to check it.
void RecordProcessor(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<std::atomic<ULONG>*>(context)->store(KeGetCurrentProcessorNumber());
}

} // namespace

TEST_F(DpcTest, TwoDpcsRunAtTheSameTimeOnTwoProcessors) {
    Rendezvous shared;
    RendezvousSide sides[2] = {{&shared, 0}, {&shared, 1}};
    KDPC dpcs[2];
    for (int i = 0; i < 2; ++i) {
        KeInitializeDpc(&dpcs[i], MeetOtherDpc, &sides[i]);
        EXPECT_TRUE(KeInsertQueueDpc(&dpcs[i], nullptr, nullptr));
    }
    // The flush comes before the results are read, and also before the DPC objects and contexts on
    // this stack frame go away.
    KeFlushQueuedDpcs();
    EXPECT_TRUE(shared.met[0]);
    EXPECT_TRUE(shared.met[1]);
    EXPECT_NE(shared.processor[0], shared.processor[1]);
}

// Untargeted DPCs queued from outside a DPC go to the processor with the
// fewest DPCs queued or running: with one processor running a DPC and holding
// another behind it, the next two go to the other processor (whichever
// processor's turn it would be).
TEST_F(DpcTest, UntargetedDpcsGoToTheProcessorWithFewerDpcsOutstanding) {
    // Both processors take the busy role in turn, so a fixed preference for one of them cannot
    // pass.
    for (CCHAR busy : {CCHAR{0}, CCHAR{1}}) {
        // The CCHAR promotes to int here, so the trace shows the digit and not a control
        // character.
        SCOPED_TRACE("processor " + std::to_string(busy) + " busy");
        Blocker blocker;
        KDPC hold, behind;
        std::atomic<ULONG> behindRanOn{~0u};
        KeInitializeDpc(&hold, BlockProcessor, &blocker);
        KeSetTargetProcessorDpc(&hold, busy);
        KeInsertQueueDpc(&hold, nullptr, nullptr);
        AwaitRunning(blocker);
        KeInitializeDpc(&behind, RecordProcessor, &behindRanOn);
        KeSetTargetProcessorDpc(&behind, busy);
        KeInsertQueueDpc(&behind, nullptr, nullptr);
        KDPC untargeted[2];
        std::atomic<ULONG> ranOn[2] = {~0u, ~0u};
        // The busy processor has two outstanding, one running and one queued. The first untargeted
        // DPC sees 2 against 0; the second sees 2 against at most 1, so it goes to the same idle
        // processor whether or not the first has finished.
        for (int i = 0; i < 2; ++i) {
            KeInitializeDpc(&untargeted[i], RecordProcessor, &ranOn[i]);
            EXPECT_TRUE(KeInsertQueueDpc(&untargeted[i], nullptr, nullptr));
        }
        blocker.release = true;
        KeFlushQueuedDpcs();
        const ULONG other = busy == 0 ? 1u : 0u;
        EXPECT_EQ(ranOn[0].load(), other);
        EXPECT_EQ(ranOn[1].load(), other);
        EXPECT_EQ(behindRanOn.load(), static_cast<ULONG>(busy));
    }
}

TEST_F(DpcTest, AQueuedDpcIsNotQueuedAgain) {
    Blocker blocker;
    KDPC hold, dpc;
    KeInitializeDpc(&hold, BlockProcessor, &blocker);
    KeSetTargetProcessorDpc(&hold, 0);
    KeInsertQueueDpc(&hold, nullptr, nullptr);
    AwaitRunning(blocker);
    Order order;
    Tagged tagged{&order, 1};
    KeInitializeDpc(&dpc, RecordTag, &tagged);
    // Sharing the blocked processor keeps this DPC queued across both inserts. On a free processor
    // it could run in between, and the second insert would then succeed.
    KeSetTargetProcessorDpc(&dpc, 0);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    blocker.release = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(order.ran, std::vector<int>{1});
    EXPECT_EQ(order.irqls, std::vector<KIRQL>{DISPATCH_LEVEL});
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr)); // it ran: it may be queued again
    KeFlushQueuedDpcs();
    EXPECT_EQ(order.ran, (std::vector<int>{1, 1}));
}

TEST_F(DpcTest, RemovedDpcNeverRuns) {
    Blocker blocker;
    KDPC hold, dpc;
    KeInitializeDpc(&hold, BlockProcessor, &blocker);
    KeSetTargetProcessorDpc(&hold, 1);
    KeInsertQueueDpc(&hold, nullptr, nullptr);
    AwaitRunning(blocker);
    Order order;
    Tagged tagged{&order, 1};
    KeInitializeDpc(&dpc, RecordTag, &tagged);
    KeSetTargetProcessorDpc(&dpc, 1);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // The DPC is still queued behind the blocker, so the first removal finds it and the second has
    // nothing left to remove.
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    blocker.release = true;
    // The flush gives a DPC wrongly left in the queue its chance to run before the list is checked
    // for being empty.
    KeFlushQueuedDpcs();
    EXPECT_TRUE(order.ran.empty());
}

// A flush waits for every DPC queued before it, also while DPCs queued
// after it come and go on the same and on other processors.
TEST_F(DpcTest, FlushWaitsForAnEarlierDpcWhileLaterOnesComeAndGo) {
    Blocker blocker;
    KDPC hold;
    KeInitializeDpc(&hold, BlockProcessor, &blocker);
    KeSetTargetProcessorDpc(&hold, 0);
    KeInsertQueueDpc(&hold, nullptr, nullptr);
    AwaitRunning(blocker);

    std::atomic<PKTHREAD> flusher{nullptr};
    std::atomic<bool> flushed{false};
    std::thread flushing([&] {
        // Published before the flush, because this thread then blocks and the test needs its
        // thread object to see that it waits.
        flusher = KeGetCurrentThread();
        KeFlushQueuedDpcs();
        flushed = true;
    });
    while (!flusher.load())
        std::this_thread::yield();
    // The flush must already be waiting before more DPCs are queued; otherwise they could count as
    // queued before it and the test would prove nothing about later ones.
    AwaitWaiting(flusher.load());

    // Later DPCs: one behind the held one, two on the other processor that run
    // (each one's end has the flush look again).
    Order order;
    Tagged behind{&order, 1};
    std::atomic<int> otherRan{0};
    KDPC queuedBehind, onOther, onOtherAgain;
    KeInitializeDpc(&queuedBehind, RecordTag, &behind);
    const auto countRun = [](PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<std::atomic<int>*>(context); };
    KeInitializeDpc(&onOther, countRun, &otherRan);
    KeInitializeDpc(&onOtherAgain, countRun, &otherRan);
    KeSetTargetProcessorDpc(&queuedBehind, 0);
    KeSetTargetProcessorDpc(&onOther, 1);
    KeSetTargetProcessorDpc(&onOtherAgain, 1);
    KeInsertQueueDpc(&queuedBehind, nullptr, nullptr);
    KeInsertQueueDpc(&onOther, nullptr, nullptr);
    KeInsertQueueDpc(&onOtherAgain, nullptr, nullptr);
    // The second starts only after the first's end woke the flush: the flush
    // has looked again once it waits again (or returned).
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The flushed alternative lets the loop end when the flush returned too early, so the check
    // below reports that rather than the time limit.
    while (!(otherRan.load() == 2 && (ntemu::ThreadIsWaiting(flusher.load()) || flushed.load()))) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit);
        std::this_thread::yield();
    }
    EXPECT_FALSE(flushed.load()) << "the flush ended while a DPC queued before it still ran";
    blocker.release = true;
    flushing.join();
    EXPECT_TRUE(flushed.load());
    // The first flush owes nothing to the DPC queued after it began, so a second one is needed
    // before its tag is read.
    KeFlushQueuedDpcs();
    EXPECT_EQ(order.ran, std::vector<int>{1});
}

TEST_F(DpcTest, HighImportanceDpcGoesToTheHeadOfItsQueue) {
    Blocker blocker;
    KDPC hold, low, high;
    KeInitializeDpc(&hold, BlockProcessor, &blocker);
    KeSetTargetProcessorDpc(&hold, 0);
    KeInsertQueueDpc(&hold, nullptr, nullptr);
    AwaitRunning(blocker);
    Order order;
    Tagged lowTag{&order, 1}, highTag{&order, 2};
    KeInitializeDpc(&low, RecordTag, &lowTag);
    KeInitializeDpc(&high, RecordTag, &highTag);
    KeSetTargetProcessorDpc(&low, 0);
    KeSetTargetProcessorDpc(&high, 0);
    // Set before the insert, since importance decides the place in the queue at that moment. The
    // low DPC keeps its default and is queued first, yet the expected order is 2, 1.
    KeSetImportanceDpc(&high, HighImportance);
    KeInsertQueueDpc(&low, nullptr, nullptr);
    KeInsertQueueDpc(&high, nullptr, nullptr);
    blocker.release = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(order.ran, (std::vector<int>{2, 1}));
}

TEST_F(DpcTest, TargetedDpcRunsOnItsProcessorWithItsArguments) {
    struct Seen {
        ULONG processor = ~0u;
        PVOID arguments[2] = {};
    } seen;
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID first, PVOID second) {
            auto* seen = static_cast<Seen*>(context);
            seen->processor = KeGetCurrentProcessorNumber();
            seen->arguments[0] = first;
            seen->arguments[1] = second;
        },
        &seen);
    KeSetTargetProcessorDpc(&dpc, 1);
    // Only the addresses matter, as two distinct values that show the arguments arrive in order.
    int a = 0, b = 0;
    KeInsertQueueDpc(&dpc, &a, &b);
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.processor, 1u);
    EXPECT_EQ(seen.arguments[0], &a);
    EXPECT_EQ(seen.arguments[1], &b);
    // Processors 0 and 1 are valid targets under the fixture's default configuration, so 2 is the
    // first number out of range.
    EXPECT_BUGCHECK(DRIVER_VERIFIER_DETECTED_VIOLATION, KeSetTargetProcessorDpc(&dpc, 2));
}

class FourProcessorTest : public KernelTest {
    ntemu::KernelConfig Config() override {
        ntemu::KernelConfig config;
        config.processorCount = 4;
        return config;
    }
};

TEST_F(FourProcessorTest, ProcessorCountIsConfigurable) {
    KAFFINITY active = 0;
    EXPECT_EQ(KeNumberProcessors, 4);
    EXPECT_EQ(KeQueryActiveProcessorCount(&active), 4u);
    // One bit per processor: four processors give bits 0 to 3, which is 0xF.
    EXPECT_EQ(active, 0xFu);
}

// What a DPC leaves behind is checked when it returns.
struct DpcMisuse {
    const char* name;
    ULONG code;
    ULONG_PTR parameter1;
    void (*routine)(PKDPC, PVOID, PVOID, PVOID);
};

// Marks a row whose first parameter is not compared.
constexpr ULONG_PTR kAnyParameter = ~ULONG_PTR(0);

class DpcReturnTest : public KernelTest, public ::testing::WithParamInterface<DpcMisuse> {};

// Global because the routines are lambdas without captures and get a null context. It is
// initialized again for each case, as one of them returns with it held.
KSPIN_LOCK g_heldLock;

TEST_P(DpcReturnTest, DpcReturningInABadStateBugChecks) {
    const DpcMisuse misuse = GetParam();
    KeInitializeSpinLock(&g_heldLock);
    KDPC dpc;
    KeInitializeDpc(&dpc, misuse.routine, nullptr);
    // The insert is inside the guarded call as well, since the DPC may run before the flush
    // starts. The bug check arises on the processor's own thread, as the thread name checked below
    // shows, yet it is reported to this caller.
    auto report = ntemu::CatchBugCheck([&] {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeFlushQueuedDpcs();
    });
    ASSERT_TRUE(report) << misuse.name;
    EXPECT_EQ(report->code, misuse.code) << report->Format();
    if (misuse.parameter1 != kAnyParameter) {
        EXPECT_EQ(report->parameters[0], misuse.parameter1) << report->Format();
    }
    EXPECT_NE(report->threadName.find("DPC processor"), std::string::npos);
    // The processor goes on with later DPCs.
    Order order;
    Tagged tagged{&order, 7};
    KDPC next;
    KeInitializeDpc(&next, RecordTag, &tagged);
    KeInsertQueueDpc(&next, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(order.ran, std::vector<int>{7});
}

// For the lowered IRQL the first parameter packs the level found above the level expected:
// PASSIVE_LEVEL is 0 and DISPATCH_LEVEL is 2, so the value is 0x200.
INSTANTIATE_TEST_SUITE_P(
    Misuses, DpcReturnTest,
    ::testing::Values(DpcMisuse{"spin lock held", DRIVER_VERIFIER_DETECTED_VIOLATION,
                                ntemu::kVerifierLockHeldOnReturn,
                                [](PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&g_heldLock); }},
                      DpcMisuse{"IRQL lowered", IRQL_UNEXPECTED_VALUE,
                                (PASSIVE_LEVEL << 16) | (DISPATCH_LEVEL << 8),
                                [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }},
                      DpcMisuse{"wait with a time-out", ATTEMPTED_SWITCH_FROM_DPC, kAnyParameter,
                                [](PKDPC, PVOID, PVOID, PVOID) {
                                    KEVENT event;
                                    KeInitializeEvent(&event, NotificationEvent, FALSE);
                                    LARGE_INTEGER timeout;
                                    // Negative means relative, in units of 100 ns, so this is 1
                                    // microsecond. It must not be zero: a zero time-out only polls
                                    // the event, while this one has to block on an event that
                                    // nobody sets.
                                    timeout.QuadPart = -10;
                                    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
                                }}),
    [](const ::testing::TestParamInfo<DpcMisuse>& info) {
        // Test names may hold only letters, digits and underscores, so "wait with a time-out"
        // becomes "wait_with_a_time_out".
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ' || c == '-')
                c = '_';
        return name;
    });

class RecordingKernelTest : public KernelTest {
    ntemu::KernelConfig Config() override {
        ntemu::KernelConfig config;
        config.recordBugChecks = true;
        return config;
    }
};

TEST_F(RecordingKernelTest, BugCheckOnAProcessorIsRecordedWhenAsked) {
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(APC_LEVEL); }, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // Nothing guards this call as in the cases above: with recording on, the report is kept until
    // it is fetched.
    KeFlushQueuedDpcs();
    auto report = ntemu::TakeBugCheck();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, IRQL_UNEXPECTED_VALUE);
    // Taking the report also clears it, and the single misuse left just one.
    EXPECT_FALSE(ntemu::TakeBugCheck());
}
