// The verifier on the caller's own thread: IRQL rules, spin-lock ownership
// and waits at raised IRQL stop the machine with a bug check.
#include "kernel_fixture.h"

#include <atomic>
#include <functional>

using VerifierTest = KernelTest;

// One row of the misuse table. MisuseTest runs `run` under ntemu::CatchBugCheck, then compares the
// report with `code` and, unless the row holds kAny, its first parameter with `parameter1`.
struct Misuse {
    const char* name;
    ULONG code;
    ULONG_PTR parameter1;
    std::function<void()> run; // starts and ends at PASSIVE_LEVEL unless it bug-checks
};

// Leaves a row's first parameter unchecked, so a row cannot expect a parameter with all bits set.
constexpr ULONG_PTR kAny = ~ULONG_PTR(0);

class MisuseTest : public KernelTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(MisuseTest, MisuseBugChecks) {
    const Misuse& misuse = GetParam();
    auto report = ntemu::CatchBugCheck(misuse.run);
    // Must be an ASSERT: the checks below dereference `report`, which is empty when `run` returns
    // without a bug check.
    ASSERT_TRUE(report) << misuse.name;
    EXPECT_EQ(report->code, misuse.code) << report->Format();
    if (misuse.parameter1 != kAny) {
        EXPECT_EQ(report->parameters[0], misuse.parameter1) << report->Format();
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the catcher gives the IRQL back";
}

// Shared by the rows, whose lambdas capture nothing and run long after the table is built. Each
// row initializes the object it uses first, so the state an earlier row left behind, such as a
// lock never released, does not matter.
KSPIN_LOCK g_lock;
KEVENT g_event;

INSTANTIATE_TEST_SUITE_P(
    Cases, MisuseTest,
    ::testing::Values(Misuse{"lower to a higher IRQL", DRIVER_VERIFIER_DETECTED_VIOLATION,
                             ntemu::kVerifierLowerToHigherIrql,
                             [] {
                                 KIRQL old;
                                 KeRaiseIrql(APC_LEVEL, &old);
                                 // APC_LEVEL is 1 and DISPATCH_LEVEL is 2, so this "lower" would
                                 // go up from 1 to 2.
                                 KeLowerIrql(DISPATCH_LEVEL);
                             }},
                      Misuse{"raise to a lower IRQL", DRIVER_VERIFIER_DETECTED_VIOLATION,
                             ntemu::kVerifierRaiseToLowerIrql,
                             [] {
                                 KIRQL old, ignored;
                                 KeRaiseIrql(DISPATCH_LEVEL, &old);
                                 KeRaiseIrql(APC_LEVEL, &ignored);
                             }},
                      Misuse{"release an unheld spin lock", SPIN_LOCK_NOT_OWNED, kAny,
                             [] {
                                 KeInitializeSpinLock(&g_lock);
                                 KIRQL old;
                                 KeRaiseIrql(DISPATCH_LEVEL, &old);
                                 // The raise before this meets the release's own IRQL rule, which
                                 // leaves ownership as the only rule broken.
                                 KeReleaseSpinLock(&g_lock, old);
                             }},
                      Misuse{"acquire a held spin lock again", SPIN_LOCK_ALREADY_OWNED, kAny,
                             [] {
                                 KeInitializeSpinLock(&g_lock);
                                 KIRQL old;
                                 KeAcquireSpinLock(&g_lock, &old);
                                 // The first acquire already raised to DISPATCH_LEVEL, so the IRQL
                                 // is right here. The owner is the caller itself, so spinning for
                                 // the lock could never end.
                                 KeAcquireSpinLockAtDpcLevel(&g_lock);
                             }},
                      Misuse{"acquire at DPC level from PASSIVE", IRQL_NOT_GREATER_OR_EQUAL, kAny,
                             [] {
                                 KeInitializeSpinLock(&g_lock);
                                 // This variant does not raise the IRQL itself but relies on the
                                 // caller being at DISPATCH_LEVEL already, and no raise comes
                                 // before it.
                                 KeAcquireSpinLockAtDpcLevel(&g_lock);
                             }},
                      Misuse{"acquire above DISPATCH", DRIVER_VERIFIER_DETECTED_VIOLATION,
                             ntemu::kVerifierSpinLockAtBadIrql,
                             [] {
                                 KeInitializeSpinLock(&g_lock);
                                 KIRQL old, ignored;
                                 // One below PROFILE_LEVEL is still above DISPATCH_LEVEL, so the
                                 // acquire would have to lower the IRQL to reach its own level.
                                 KeRaiseIrql(PROFILE_LEVEL - 1, &old);
                                 KeAcquireSpinLock(&g_lock, &ignored);
                             }},
                      Misuse{"wait with a time-out at DISPATCH", IRQL_NOT_LESS_OR_EQUAL, kAny,
                             [] {
                                 // The event starts unsignalled, so the wait below cannot be
                                 // satisfied at once and would have to block.
                                 KeInitializeEvent(&g_event, NotificationEvent, FALSE);
                                 KIRQL old;
                                 KeRaiseIrql(DISPATCH_LEVEL, &old);
                                 LARGE_INTEGER timeout;
                                 // A negative value is relative to now. It must not be zero, since
                                 // a zero time-out only polls, which is allowed at DISPATCH_LEVEL.
                                 timeout.QuadPart = -kSecond;
                                 KeWaitForSingleObject(&g_event, Executive, KernelMode, FALSE, &timeout);
                             }},
                      Misuse{"wait for ever at DISPATCH", IRQL_NOT_LESS_OR_EQUAL, kAny,
                             [] {
                                 KeInitializeEvent(&g_event, NotificationEvent, FALSE);
                                 KIRQL old;
                                 KeRaiseIrql(DISPATCH_LEVEL, &old);
                                 KeWaitForSingleObject(&g_event, Executive, KernelMode, FALSE, nullptr);
                             }},
                      Misuse{"set an event above DISPATCH", IRQL_NOT_LESS_OR_EQUAL, kAny,
                             [] {
                                 KeInitializeEvent(&g_event, NotificationEvent, FALSE);
                                 KIRQL old;
                                 KeRaiseIrql(PROFILE_LEVEL - 1, &old);
                                 // Setting an event is allowed up to and including DISPATCH_LEVEL,
                                 // so the row has to go above it.
                                 KeSetEvent(&g_event, 0, FALSE);
                             }},
                      Misuse{"flush DPCs from DISPATCH", IRQL_NOT_LESS_OR_EQUAL, kAny,
                             [] {
                                 KIRQL old;
                                 KeRaiseIrql(DISPATCH_LEVEL, &old);
                                 KeFlushQueuedDpcs();
                             }},
                      Misuse{"delay at DISPATCH", IRQL_NOT_LESS_OR_EQUAL, kAny,
                             [] {
                                 KIRQL old;
                                 KeRaiseIrql(DISPATCH_LEVEL, &old);
                                 LARGE_INTEGER interval;
                                 interval.QuadPart = -kMillisecond;
                                 KeDelayExecutionThread(KernelMode, FALSE, &interval);
                             }}),
    [](const ::testing::TestParamInfo<Misuse>& info) {
        // Test names may not hold spaces or punctuation: "lower to a higher IRQL" becomes
        // "lower_to_a_higher_IRQL". Rows that differ only in such characters would get the same
        // name, which the framework rejects.
        std::string name = info.param.name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST_F(VerifierTest, PollingWaitIsAllowedAtDispatchLevel) {
    Event event(NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // With the event signalled and a time-out of zero the thread has no need to block, unlike in
    // the two wait rows of the table.
    EXPECT_EQ(WaitFor(&event, 0), STATUS_SUCCESS);
    KeLowerIrql(old);
}

TEST_F(VerifierTest, SpinLockRaisesToDispatchAndGivesTheIrqlBack) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // KeTestSpinLock returns TRUE for a free lock, so FALSE here means held.
    EXPECT_FALSE(KeTestSpinLock(&lock));
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock));
}

TEST_F(VerifierTest, ReleasingASpinLockHeldByAnotherThreadBugChecks) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // `held` keeps the release below from running before the other thread owns the lock; `done`
    // keeps that thread the owner until the report is caught.
    std::atomic<bool> held{false}, done{false};
    ntemu::EmulatedThread holder(nullptr, [&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        held = true;
        // The holder is at DISPATCH_LEVEL here and may not block, so it polls the flag.
        while (!done)
            YieldProcessor();
        KeReleaseSpinLock(&lock, old);
    });
    while (!held)
        std::this_thread::yield();
    auto report = ntemu::CatchBugCheck([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeReleaseSpinLock(&lock, old);
    });
    // Comes before the ASSERT, which leaves the function on failure: the holder would otherwise
    // keep spinning on a flag that is never set.
    done = true;
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, SPIN_LOCK_NOT_OWNED);
    // The second parameter names the thread that owns the lock, not the one that tried to release
    // it.
    EXPECT_EQ(report->parameters[1], reinterpret_cast<ULONG_PTR>(holder.thread()));
}

// A plain TEST, without the KernelTest fixture the other tests build on.
TEST(UnbootedKernelTest, IrqlSpinLocksAndBugCheckCatchingWorkWithoutASession) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
    // The lock was released just above, so it has no owner. The FromDpcLevel variant leaves the
    // IRQL alone, and the block never lowers it, so the last check depends on the catcher
    // restoring it.
    EXPECT_BUGCHECK(SPIN_LOCK_NOT_OWNED, {
        KIRQL raised;
        KeRaiseIrql(DISPATCH_LEVEL, &raised);
        KeReleaseSpinLockFromDpcLevel(&lock);
    });
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}
