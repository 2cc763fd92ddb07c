// APCs: user APCs delivered at alertable user-mode waits, kernel routine
// first, rundown when the thread ends, and queueing to an ended thread.
#include "kernel_fixture.h"

#include <nt/pool.h>
#include <ntemu/pool.h>

#include <atomic>
#include <string>

using ApcTest = KernelTest;

namespace {

// The record a test hands to its APC as the normal context; the routines below append to the
// string, so it shows which of them ran and in what order. It has no lock, so a test thread reads
// what a target wrote only after joining it or once it waits again.
struct Trace {
    std::string steps;
    // Set only by the normal routine, so it stays null if that never ran.
    PKTHREAD ranOn = nullptr;
};

// A kernel routine receives the address of the normal context, hence the extra dereference. It
// leaves the APC itself alone, since the ones that get this far live on a test's stack.
void KernelPart(PKAPC apc, PKNORMAL_ROUTINE*, PVOID* context, PVOID*, PVOID*) {
    static_cast<Trace*>(*context)->steps += "kernel,";
    (void)apc;
}

// The first argument is logged as a number: 42 gives "normal(42)," and a null pointer gives
// "normal(0),".
void NormalPart(PVOID context, PVOID argument1, PVOID) {
    auto* trace = static_cast<Trace*>(context);
    trace->steps += "normal(" + std::to_string(reinterpret_cast<ULONG_PTR>(argument1)) + "),";
    trace->ranOn = KeGetCurrentThread();
}

// A rundown routine is passed nothing but the APC, so the trace comes from the context stored at
// initialization.
void RundownPart(PKAPC apc) {
    static_cast<Trace*>(apc->NormalContext)->steps += "rundown,";
}

// With no time-out, only the object or an APC can end this wait. User mode and the alertable flag
// are both needed for a user APC to be delivered.
NTSTATUS AlertableUserWait(PVOID object) {
    return KeWaitForSingleObject(object, UserRequest, UserMode, TRUE, nullptr);
}

} // namespace

TEST_F(ApcTest, UserApcRunsAtTheTargetsAlertableWaitWhichReturnsUserApc) {
    PEPROCESS process = ntemu::CreateUserProcess({});
    Trace trace;
    Event never;
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    ntemu::EmulatedThread target(process, [&] { result = AlertableUserWait(&never); });
    // Queueing only once the target is blocked makes the APC interrupt a wait in progress, not one
    // about to start.
    AwaitWaiting(target.thread());
    KAPC apc;
    KeInitializeApc(&apc, target.thread(), OriginalApcEnvironment, KernelPart, RundownPart, NormalPart,
                    UserMode, &trace);
    EXPECT_TRUE(KeInsertQueueApc(&apc, reinterpret_cast<PVOID>(42), nullptr, 0));
    target.join();
    EXPECT_EQ(result.load(), STATUS_USER_APC);
    EXPECT_EQ(trace.steps, "kernel,normal(42),");
    EXPECT_EQ(trace.ranOn, target.thread());
}

TEST_F(ApcTest, UserApcWaitsForAnAlertableUserModeWait) {
    Trace trace;
    Event go;
    std::atomic<NTSTATUS> first{STATUS_PENDING}, second{STATUS_PENDING};
    std::string stepsAtFirstReturn;
    ntemu::EmulatedThread target(nullptr, [&] {
        first = KeWaitForSingleObject(&go, Executive, KernelMode, TRUE, nullptr); // kernel mode: no user APC
        stepsAtFirstReturn = trace.steps;
        Event never;
        LARGE_INTEGER poll{};
        second = KeWaitForSingleObject(&never, UserRequest, UserMode, TRUE, &poll);
    });
    AwaitWaiting(target.thread());
    KAPC apc;
    KeInitializeApc(&apc, target.thread(), OriginalApcEnvironment, KernelPart, RundownPart, NormalPart,
                    UserMode, &trace);
    KeInsertQueueApc(&apc, nullptr, nullptr, 0);
    // The queued user APC has not ended the kernel-mode wait, alertable though it is; the event
    // has to.
    EXPECT_TRUE(ntemu::ThreadIsWaiting(target.thread()));
    KeSetEvent(&go, 0, FALSE);
    target.join();
    EXPECT_EQ(first.load(), STATUS_SUCCESS);
    EXPECT_EQ(stepsAtFirstReturn, "");
    EXPECT_EQ(second.load(), STATUS_USER_APC); // even a polling wait delivers it
    EXPECT_EQ(trace.steps, "kernel,normal(0),");
}

TEST_F(ApcTest, PendingUserApcsOfAnEndingThreadRunDownAndLaterQueueingFails) {
    Trace trace;
    Event go;
    ntemu::EmulatedThread target(nullptr, [&] { WaitForever(&go); });
    AwaitWaiting(target.thread());
    KAPC apc;
    KeInitializeApc(&apc, target.thread(), OriginalApcEnvironment, KernelPart, RundownPart, NormalPart,
                    UserMode, &trace);
    KeInsertQueueApc(&apc, nullptr, nullptr, 0);
    KeSetEvent(&go, 0, FALSE);
    target.join();
    EXPECT_EQ(trace.steps, "rundown,");
    // Rundown has already taken the APC off the queue, so the refusal comes from the ended thread.
    EXPECT_FALSE(KeInsertQueueApc(&apc, nullptr, nullptr, 0));
}

TEST_F(ApcTest, ApcWithoutRundownRoutineIsFreedWhenItsThreadEnds) {
    Event go;
    ntemu::EmulatedThread target(nullptr, [&] { WaitForever(&go); });
    AwaitWaiting(target.thread());
    // Taken before the allocation, so the APC counts as a leak unless the thread's end frees it.
    ntemu::PoolCheckpoint checkpoint;
    auto* apc =
        static_cast<PKAPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KAPC), HCX_TAG('T', 'a', 'p', 'c')));
    Trace trace;
    // With no rundown routine the APC goes back to the pool, so it must be a pool allocation, not
    // a local.
    KeInitializeApc(apc, target.thread(), OriginalApcEnvironment, KernelPart, nullptr, NormalPart, UserMode,
                    &trace);
    KeInsertQueueApc(apc, nullptr, nullptr, 0);
    KeSetEvent(&go, 0, FALSE);
    target.join();
    EXPECT_EQ(checkpoint.LeakReport(), "");
}

TEST_F(ApcTest, KernelApcRunsInTheTargetDuringAnyWaitAndTheWaitGoesOn) {
    Trace trace;
    Event go;
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    ntemu::EmulatedThread target(nullptr, [&] { result = WaitForever(&go); });
    AwaitWaiting(target.thread());
    KAPC apc;
    KeInitializeApc(&apc, target.thread(), OriginalApcEnvironment, KernelPart, RundownPart, NormalPart,
                    KernelMode, &trace);
    KeInsertQueueApc(&apc, reinterpret_cast<PVOID>(7), nullptr, 0);
    AwaitWaiting(target.thread()); // back in its wait after the APC
    EXPECT_EQ(trace.steps, "kernel,normal(7),");
    EXPECT_EQ(trace.ranOn, target.thread());
    KeSetEvent(&go, 0, FALSE);
    target.join();
    // Success, not STATUS_USER_APC: the event ended the wait, which the APC only interrupted.
    EXPECT_EQ(result.load(), STATUS_SUCCESS);
}

TEST_F(ApcTest, QueuedApcIsNotQueuedAgainAndRemovedApcNeverRuns) {
    Trace trace;
    KAPC apc;
    KeInitializeApc(&apc, KeGetCurrentThread(), OriginalApcEnvironment, KernelPart, RundownPart, NormalPart,
                    UserMode, &trace);
    EXPECT_TRUE(KeInsertQueueApc(&apc, nullptr, nullptr, 0));
    EXPECT_FALSE(KeInsertQueueApc(&apc, nullptr, nullptr, 0));
    EXPECT_TRUE(KeRemoveQueueApc(&apc));
    EXPECT_FALSE(KeRemoveQueueApc(&apc));
    Event never;
    LARGE_INTEGER poll{};
    // A zero time-out still delivers a queued user APC, so timing out shows that removal really
    // emptied the queue.
    EXPECT_EQ(KeWaitForSingleObject(&never, UserRequest, UserMode, TRUE, &poll), STATUS_TIMEOUT);
    EXPECT_EQ(trace.steps, "");
}
