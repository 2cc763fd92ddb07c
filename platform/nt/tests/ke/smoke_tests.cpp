// First checks of the kernel core's main paths.
#include "kernel_fixture.h"

// Nothing sets the event, so only the timeout can end the wait. The virtual clock moves by exactly
// 50,000,000 units of 100 ns, without five real seconds having to pass.
TEST_F(KernelTest, WaitTimeOutAdvancesVirtualClockByExactlyItsLength) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    const ULONGLONG before = ntemu::Now();
    LARGE_INTEGER timeout = Relative(5 * kSecond);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(ntemu::Now() - before, static_cast<ULONGLONG>(5 * kSecond));
}

namespace {
void SetEventDpc(PKDPC, PVOID context, PVOID, PVOID) {
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
}
} // namespace

TEST_F(KernelTest, DpcRunsAndSetsEvent) {
    KEVENT event;
    // The event stays signalled until a wait takes it, so it doesn't matter whether the DPC runs
    // before or after the wait begins.
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, SetEventDpc, &event);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ntemu::Now(), 0u);
}

TEST_F(KernelTest, WaitAtDispatchBugChecks) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The timeout must not be zero: a wait that only polls is allowed at DISPATCH_LEVEL.
    LARGE_INTEGER timeout = Relative(kSecond);
    EXPECT_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL,
                    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout));
    KeLowerIrql(old);
}
