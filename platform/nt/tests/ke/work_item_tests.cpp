// System work items: order and IRQL of the worker threads, items that wait
// for later items, checks when a routine returns, and device work items.
#include "kernel_fixture.h"

#include <ntemu/pool.h>

#include <atomic>
#include <vector>

using WorkItemTest = KernelTest;

namespace {

// Filled by the items on a worker thread and read by the test only after done is set. The vectors
// have no lock, so the items that share a journal must run one after another. The test sets
// expected and initialises done before it queues anything.
struct Journal {
    std::vector<int> order;
    std::vector<KIRQL> irqls;
    std::vector<bool> inSystemProcess;
    KEVENT done;
    size_t expected = 0;
};

// The routine's parameter is the Job itself, which leads it back to the journal and tag. The item
// is linked into the queue in place, so a Job must stay alive until its routine has run.
struct Job {
    WORK_QUEUE_ITEM item;
    Journal* journal;
    int tag;
};

// Notes where and how it runs, then signals once the journal holds the expected number of entries.
// The event comes last, since the waiting test reads the vectors as soon as it wakes.
void RecordJob(PVOID parameter) {
    auto* job = static_cast<Job*>(parameter);
    Journal& journal = *job->journal;
    journal.order.push_back(job->tag);
    journal.irqls.push_back(KeGetCurrentIrql());
    journal.inSystemProcess.push_back(PsGetCurrentProcess() == PsInitialSystemProcess());
    if (journal.order.size() == journal.expected)
        KeSetEvent(&journal.done, 0, FALSE);
}

} // namespace

// The parameter is the queue to use, so each test of this suite runs once for every queue type in
// the instantiation below.
class QueueOrderTest : public KernelTest, public ::testing::WithParamInterface<WORK_QUEUE_TYPE> {};

TEST_P(QueueOrderTest, WorkItemsRunInQueueOrderAtPassiveLevelInTheSystemProcess) {
    Journal journal;
    journal.expected = 6;
    KeInitializeEvent(&journal.done, NotificationEvent, FALSE);
    Job jobs[6];
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old); // queueing is allowed up to DISPATCH_LEVEL
    for (int i = 0; i < 6; ++i) {
        jobs[i].journal = &journal;
        jobs[i].tag = i;
        ExInitializeWorkItem(&jobs[i].item, RecordJob, &jobs[i]);
        ExQueueWorkItem(&jobs[i].item, GetParam());
    }
    // The IRQL must come down before the wait, because a thread may not block at DISPATCH_LEVEL.
    KeLowerIrql(old);
    WaitForever(&journal.done);
    EXPECT_EQ(journal.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // The routine reads the IRQL on the worker, so the DISPATCH_LEVEL at which the items were
    // queued must not show here.
    EXPECT_EQ(journal.irqls, std::vector<KIRQL>(6, PASSIVE_LEVEL));
    EXPECT_EQ(journal.inSystemProcess, std::vector<bool>(6, true));
}

// A worker that finishes an item takes the queue's next one itself: no other
// host thread is woken to run what it could run.
TEST_P(QueueOrderTest, ItemsQueuedWhileOneRunsFollowItOnTheSameWorker) {
    // Only the first item has a release flag and only the last has a done event; a null pointer
    // makes the routine skip that step.
    struct Run {
        WORK_QUEUE_ITEM item;
        std::atomic<bool>* release;
        PETHREAD thread = nullptr;
        KEVENT* done = nullptr;
    };
    std::atomic<bool> release{false};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    Run runs[4];
    // Captures nothing, so that it converts to the plain function pointer a work item takes; all
    // it needs comes through the Run.
    auto routine = [](PVOID parameter) {
        auto* run = static_cast<Run*>(parameter);
        // The first item runs (without a kernel wait) until the rest are queued.
        while (run->release && !run->release->load())
            std::this_thread::yield();
        run->thread = PsGetCurrentThread();
        if (run->done)
            KeSetEvent(run->done, 0, FALSE);
    };
    for (int i = 0; i < 4; ++i) {
        // With four items, item 0 holds its worker and item 3 reports the end; items 1 and 2 only
        // note their thread.
        runs[i].release = i == 0 ? &release : nullptr;
        runs[i].done = i == 3 ? &done : nullptr;
        ExInitializeWorkItem(&runs[i].item, routine, &runs[i]);
        ExQueueWorkItem(&runs[i].item, GetParam());
    }
    // Opened only after all four are queued. Sooner, the first worker could find the queue empty
    // and go idle, and the test would no longer show who takes items that are already waiting.
    release = true;
    WaitForever(&done);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(runs[i].thread, runs[0].thread) << "item " << i;
}

INSTANTIATE_TEST_SUITE_P(Queues, QueueOrderTest,
                         ::testing::Values(CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue));

// The first item blocks on an event that only the second one sets. If a blocked worker kept its
// queue to itself, neither would finish.
TEST_F(WorkItemTest, ItemWaitingForALaterItemOfItsQueueGetsIt) {
    struct Pair {
        WORK_QUEUE_ITEM first, second;
        KEVENT secondRan, firstDone;
    } pair;
    KeInitializeEvent(&pair.secondRan, NotificationEvent, FALSE);
    KeInitializeEvent(&pair.firstDone, NotificationEvent, FALSE);
    ExInitializeWorkItem(
        &pair.first,
        [](PVOID p) {
            auto* pair = static_cast<Pair*>(p);
            KeWaitForSingleObject(&pair->secondRan, Executive, KernelMode, FALSE, nullptr);
            KeSetEvent(&pair->firstDone, 0, FALSE);
        },
        &pair);
    ExInitializeWorkItem(
        &pair.second, [](PVOID p) { KeSetEvent(&static_cast<Pair*>(p)->secondRan, 0, FALSE); }, &pair);
    ExQueueWorkItem(&pair.first, DelayedWorkQueue);
    ExQueueWorkItem(&pair.second, DelayedWorkQueue);
    // The limited wait turns such a deadlock into a failed check instead of a hang.
    EXPECT_EQ(WaitFor(&pair.firstDone, kSecond), STATUS_SUCCESS);
}

TEST_F(WorkItemTest, QueueingAnItemStillQueuedBugChecks) {
    // A running (not waiting) item holds the queue, so the next stays queued.
    struct Hold {
        WORK_QUEUE_ITEM blocker, item;
        std::atomic<bool> running{false}, release{false};
        KEVENT itemRan;
    } hold;
    KeInitializeEvent(&hold.itemRan, NotificationEvent, FALSE);
    ExInitializeWorkItem(
        &hold.blocker,
        [](PVOID p) {
            auto* hold = static_cast<Hold*>(p);
            hold->running = true;
            while (!hold->release)
                YieldProcessor();
        },
        &hold);
    ExInitializeWorkItem(
        &hold.item, [](PVOID p) { KeSetEvent(&static_cast<Hold*>(p)->itemRan, 0, FALSE); }, &hold);
    ExQueueWorkItem(&hold.blocker, CriticalWorkQueue);
    // Once the blocker is known to run, it is off the queue and holds the worker, so the item
    // queued next is the one left waiting.
    while (!hold.running)
        std::this_thread::yield();
    ExQueueWorkItem(&hold.item, CriticalWorkQueue);
    EXPECT_BUGCHECK(DRIVER_VERIFIER_DETECTED_VIOLATION, ExQueueWorkItem(&hold.item, CriticalWorkQueue));
    // Lets the worker go on to the item. That it still runs shows that the refused second queueing
    // left the queue usable.
    hold.release = true;
    EXPECT_EQ(WaitFor(&hold.itemRan, kSecond), STATUS_SUCCESS);
}

TEST_F(WorkItemTest, WorkItemReturningAtRaisedIrqlBugChecks) {
    WORK_QUEUE_ITEM item;
    ExInitializeWorkItem(
        &item,
        [](PVOID) {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
        },
        nullptr);
    // Nothing sets this event, so the wait below can end only through the bug check that the
    // worker raises.
    Event never;
    auto report = ntemu::CatchBugCheck([&] {
        ExQueueWorkItem(&item, DelayedWorkQueue);
        WaitForever(&never);
    });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, WORKER_THREAD_RETURNED_AT_BAD_IRQL) << report->Format();
    EXPECT_EQ(report->parameters[1], static_cast<ULONG_PTR>(DISPATCH_LEVEL));
    // The report names the item at fault by its address, not just the bad IRQL.
    EXPECT_EQ(report->parameters[2], reinterpret_cast<ULONG_PTR>(&item));
}

TEST_F(WorkItemTest, WorkItemReturningWithAMutexHeldBugChecks) {
    // Static, so that the routine can reach it without a capture.
    static KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    WORK_QUEUE_ITEM item;
    // The routine takes the mutex and returns without releasing it, which is the state the check
    // on return has to notice.
    ExInitializeWorkItem(
        &item, [](PVOID) { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); }, nullptr);
    Event never;
    auto report = ntemu::CatchBugCheck([&] {
        ExQueueWorkItem(&item, CriticalWorkQueue);
        WaitForever(&never);
    });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, DRIVER_VERIFIER_DETECTED_VIOLATION) << report->Format();
    EXPECT_EQ(report->parameters[0], ntemu::kVerifierLockHeldOnReturn);
}

namespace {
// The defaults are values a correct run does not leave behind, so a field the routine never filled
// fails its check.
struct DeviceJob {
    PDEVICE_OBJECT device = nullptr;
    PVOID context = nullptr;
    KIRQL irql = HIGH_LEVEL;
    int referencesWhileRunning = -1;
    KEVENT done;
};
// At namespace scope because the hooks capture nothing, and atomic because they may run on the
// queueing thread as well as on a worker.
std::atomic<int> g_references{0};
} // namespace

TEST_F(WorkItemTest, DeviceWorkItemRunsItsRoutineAndKeepsTheDeviceReferenced) {
    ntemu::SetIoWorkItemHooks(
        {[](PDEVICE_OBJECT) { ++g_references; }, [](PDEVICE_OBJECT) { --g_references; }});
    // Never dereferenced here: the hooks ignore it and the routine only stores it for comparison.
    auto* fakeDevice = reinterpret_cast<PDEVICE_OBJECT>(0x1000);
    DeviceJob job;
    KeInitializeEvent(&job.done, NotificationEvent, FALSE);
    // Taken before the item is allocated, so that the leak report covers it.
    ntemu::PoolCheckpoint checkpoint;
    PIO_WORKITEM item = IoAllocateWorkItem(fakeDevice);
    ASSERT_NE(item, nullptr);
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT device, PVOID context) {
            auto* job = static_cast<DeviceJob*>(context);
            job->device = device;
            job->irql = KeGetCurrentIrql();
            job->context = context;
            job->referencesWhileRunning = g_references;
            KeSetEvent(&job->done, 0, FALSE);
        },
        DelayedWorkQueue, &job);
    WaitForever(&job.done);
    // Looked at inside the routine: a worker may run and finish the item
    // before the queueing thread looks.
    EXPECT_EQ(job.referencesWhileRunning, 1);
    // An item queued after it starts only once it has returned.
    Journal journal;
    journal.expected = 1;
    KeInitializeEvent(&journal.done, NotificationEvent, FALSE);
    Job after{{}, &journal, 0};
    ExInitializeWorkItem(&after.item, RecordJob, &after);
    // Goes to the same queue as the device item. The routine signals done before it returns, so a
    // check of the count right after the first wait could still find the reference held.
    ExQueueWorkItem(&after.item, DelayedWorkQueue);
    WaitForever(&journal.done);
    EXPECT_EQ(g_references, 0);
    EXPECT_EQ(job.device, fakeDevice);
    EXPECT_EQ(job.context, &job);
    EXPECT_EQ(job.irql, PASSIVE_LEVEL);
    IoFreeWorkItem(item);
    EXPECT_EQ(checkpoint.LeakReport(), "");
    // Takes the counting hooks out again, so they do not outlast this test.
    ntemu::SetIoWorkItemHooks({});
}

TEST_F(WorkItemTest, DeviceWorkItemMayFreeItselfInItsRoutine) {
    struct Self {
        PIO_WORKITEM item;
        KEVENT done;
    } self;
    KeInitializeEvent(&self.done, NotificationEvent, FALSE);
    ntemu::SetIoWorkItemHooks({});
    ntemu::PoolCheckpoint checkpoint;
    self.item = IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(0x1000));
    IoQueueWorkItem(
        self.item,
        [](PDEVICE_OBJECT, PVOID context) {
            auto* self = static_cast<Self*>(context);
            // Frees the item while its own routine is still running, so the worker must not touch
            // the item afterwards. The event follows the free; otherwise the leak check could run
            // too early.
            IoFreeWorkItem(self->item);
            KeSetEvent(&self->done, 0, FALSE);
        },
        CriticalWorkQueue, &self);
    WaitForever(&self.done);
    EXPECT_EQ(checkpoint.LeakReport(), "");
}
