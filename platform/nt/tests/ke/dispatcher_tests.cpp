// Dispatcher objects and waits: events, WaitAny and WaitAll, mutexes,
// semaphores, alerts, thread objects and deadlock detection.
#include "kernel_fixture.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using DispatcherTest = KernelTest;

namespace {

// Threads that each wait for the object and count their wake-ups.
struct Waiters {
    // Counts only waits that ended with STATUS_SUCCESS. It rises once the released host thread
    // actually runs again, so it can lag behind the signal that released the thread.
    std::atomic<int> woken{0};
    // Held by pointer, so each thread object keeps its address while the vector grows.
    std::vector<std::unique_ptr<ntemu::EmulatedThread>> threads;

    // The threads start at once and capture this, so a Waiters object must stay in place until
    // they have ended. Each waits without a timeout, so a waiter that is never released never
    // counts.
    Waiters(int count, PVOID object) {
        for (int i = 0; i < count; ++i)
            threads.push_back(std::make_unique<ntemu::EmulatedThread>(nullptr, [this, object] {
                if (KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS)
                    ++woken;
            }));
    }
    // Call this before signalling. A thread that had not yet begun its wait would miss a pulse
    // altogether, and the counts read after a signal would depend on how the host schedules the
    // threads.
    void AwaitAllWaiting() {
        for (auto& thread : threads)
            AwaitWaiting(thread->thread());
    }
    // Asks the kernel about each thread's wait state instead of reading woken, so the answer is
    // right immediately after a signal, even before the released host threads have run.
    int StillWaiting() {
        int count = 0;
        for (auto& thread : threads)
            count += ntemu::ThreadIsWaiting(thread->thread()) ? 1 : 0;
        return count;
    }
};

} // namespace

TEST_F(DispatcherTest, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
    Event event(NotificationEvent);
    Waiters waiters(2, &event);
    waiters.AwaitAllWaiting();
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    // Checked without any delay: KeSetEvent itself ends the waits before it returns, whatever the
    // host threads do next.
    EXPECT_EQ(waiters.StillWaiting(), 0);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    // A wait on a notification event does not use up its signal, which is why the reset below
    // still finds the previous state 1.
    EXPECT_EQ(WaitFor(&event, 0), STATUS_SUCCESS);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// The host threads of the waiters a signal releases are woken once the
// dispatcher lock is free again, however many they are.
TEST_F(DispatcherTest, OneSignalWakesTheHostThreadsOfManyWaiters) {
    Event event(NotificationEvent);
    constexpr int kWaiters = 40;
    Waiters waiters(kWaiters, &event);
    waiters.AwaitAllWaiting();
    KeSetEvent(&event, 0, FALSE);
    // All 40 waits are over as far as the dispatcher is concerned. The loop below then checks the
    // other half, that each host thread really resumes and increments woken.
    EXPECT_EQ(waiters.StillWaiting(), 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The limit is in host time, so a lost wake-up fails the expectation below instead of spinning
    // for ever.
    while (waiters.woken.load() < kWaiters && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_EQ(waiters.woken.load(), kWaiters) << "a woken waiter's host thread went on sleeping";
}

TEST_F(DispatcherTest, SynchronizationEventReleasesOneWaiterAndResets) {
    Event event(SynchronizationEvent);
    Waiters waiters(2, &event);
    waiters.AwaitAllWaiting();
    KeSetEvent(&event, 0, FALSE);
    // The signal goes straight to one of the two waiters, so the event already reads 0 again and
    // the other thread needs a second KeSetEvent.
    EXPECT_EQ(waiters.StillWaiting(), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    KeSetEvent(&event, 0, FALSE);
    EXPECT_EQ(waiters.StillWaiting(), 0);
    // With nobody waiting the event keeps its signal for the next wait only.
    KeSetEvent(&event, 0, FALSE);
    EXPECT_EQ(WaitFor(&event, 0), STATUS_SUCCESS);
    EXPECT_EQ(WaitFor(&event, 0), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, PulseWakesCurrentWaitersAndLeavesTheEventClear) {
    Event event(NotificationEvent);
    Waiters waiters(2, &event);
    waiters.AwaitAllWaiting();
    // Returns the state before the pulse, 0. Both threads are released although the event is clear
    // again afterwards, so only the wait states can show that the pulse had an effect.
    EXPECT_EQ(KePulseEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(waiters.StillWaiting(), 0);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(DispatcherTest, WaitAnyReportsTheFirstSignalledObjectAndConsumesOnlyIt) {
    Event first(SynchronizationEvent), second(SynchronizationEvent), third(SynchronizationEvent);
    PVOID objects[] = {&first, &second, &third};
    KeSetEvent(&second, 0, FALSE);
    KeSetEvent(&third, 0, FALSE);
    // A zero timeout turns each wait into a poll that returns at once. The null wait block array
    // is allowed because three objects fit the blocks built into the thread.
    LARGE_INTEGER poll{};
    // Objects 1 and 2 are both signalled and the lower index wins, giving STATUS_WAIT_1. That
    // resets second alone, so the next poll reports index 2 and the last one finds nothing left.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_WAIT_1);
    EXPECT_EQ(KeReadStateEvent(&second), 0);
    EXPECT_EQ(KeReadStateEvent(&third), 1);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_WAIT_2);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, WaitAllTakesNothingUntilEveryObjectIsSignalled) {
    Event first(SynchronizationEvent), second(SynchronizationEvent);
    PVOID objects[] = {&first, &second};
    // STATUS_PENDING stands for a wait that has not returned yet, and it is overwritten with the
    // wait's status before the thread ends.
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    ntemu::EmulatedThread waiter(nullptr, [&] {
        result =
            KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    AwaitWaiting(waiter.thread());
    KeSetEvent(&first, 0, FALSE);
    EXPECT_TRUE(ntemu::ThreadIsWaiting(waiter.thread()));
    EXPECT_EQ(KeReadStateEvent(&first), 1); // not consumed by the partial match
    // Now both objects are signalled at once, so the wait is satisfied and takes both in one step;
    // the two events read 0 afterwards.
    KeSetEvent(&second, 0, FALSE);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&first), 0);
    EXPECT_EQ(KeReadStateEvent(&second), 0);
}

TEST_F(DispatcherTest, WaitBlockArrayIsNeededBeyondThreeObjects) {
    Event events[5];
    PVOID objects[5];
    for (int i = 0; i < 5; ++i)
        objects[i] = &events[i];
    KeSetEvent(&events[4], 0, FALSE);
    LARGE_INTEGER poll{};
    KWAIT_BLOCK blocks[5];
    // Only the last event is set, so the status is the base value plus its index, 4. The caller's
    // array needs one block for each object waited on.
    EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, &poll, blocks),
              STATUS_WAIT_0 + 4);
    // The same five objects without an array bug-check, because the thread's built-in blocks cover
    // only three.
    EXPECT_BUGCHECK(0x0000000CUL, KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE,
                                                           &poll, nullptr));
}

TEST_F(DispatcherTest, MutexIsRecursiveForItsOwnerAndFreedByTheLastRelease) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
    // A free mutex reads 1 and each acquisition by the owner subtracts one, so three waits leave 1
    // - 3 = -2.
    EXPECT_EQ(KeReadStateMutex(&mutex), -2);
    Waiters other(1, &mutex);
    other.AwaitAllWaiting();
    // Each release returns the state before it: -2, -1, then 0. Only the third brings the count
    // back to 1 and frees the mutex, so the other thread must still be waiting after the second.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -2);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(other.StillWaiting(), 1);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    // Joined first, so that the count is final and the thread has ended while still owning the
    // mutex.
    other.threads[0]->join();
    EXPECT_EQ(other.woken.load(), 1);
    // The other thread ended owning it: the next owner learns it was abandoned.
    EXPECT_EQ(WaitForever(&mutex), STATUS_ABANDONED_WAIT_0);
    KeReleaseMutex(&mutex, FALSE);
}

TEST_F(DispatcherTest, ReleasingAMutexOfAnotherThreadBugChecks) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // Nobody owns the mutex here; releasing a free one bug-checks just like releasing one that
    // another thread holds.
    EXPECT_BUGCHECK(THREAD_NOT_MUTEX_OWNER, KeReleaseMutex(&mutex, FALSE));
    Event release;
    ntemu::EmulatedThread owner(nullptr, [&] {
        WaitForever(&mutex);
        WaitForever(&release);
        KeReleaseMutex(&mutex, FALSE);
    });
    // The mutex is free when the owner asks for it, so the wait seen here is the one on release,
    // and the owner holds the mutex by then.
    AwaitWaiting(owner.thread());
    auto report = ntemu::CatchBugCheck([&] { KeReleaseMutex(&mutex, FALSE); });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, THREAD_NOT_MUTEX_OWNER);
    EXPECT_EQ(report->parameters[1], reinterpret_cast<ULONG_PTR>(owner.thread()));
    KeSetEvent(&release, 0, FALSE);
}

TEST_F(DispatcherTest, SemaphoreCountsDownToZeroAndStopsAtItsLimit) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 2);
    EXPECT_EQ(WaitFor(&semaphore, 0), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
    // The count is already at its limit of 2, so one more release raises an exception that nobody
    // handles. The bug check carries that status as its first parameter, and the count stays at 2.
    auto report = ntemu::CatchBugCheck([&] { KeReleaseSemaphore(&semaphore, 0, 1, FALSE); });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, KMODE_EXCEPTION_NOT_HANDLED);
    EXPECT_EQ(static_cast<NTSTATUS>(report->parameters[0]), STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
    EXPECT_EQ(WaitFor(&semaphore, 0), STATUS_SUCCESS);
    EXPECT_EQ(WaitFor(&semaphore, 0), STATUS_SUCCESS);
    EXPECT_EQ(WaitFor(&semaphore, 0), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, AlertEndsOnlyAlertableWaits) {
    Event never;
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    ntemu::EmulatedThread sleeper(
        nullptr, [&] { result = KeWaitForSingleObject(&never, Executive, KernelMode, TRUE, nullptr); });
    AwaitWaiting(sleeper.thread());
    // The wait was started as alertable and in kernel mode, matching the mode of the alert, so it
    // ends although the event is never set.
    KeAlertThread(sleeper.thread(), KernelMode);
    sleeper.join();
    EXPECT_EQ(result.load(), STATUS_ALERTED);

    // An alert for a thread that is not waiting alertably waits for its next alertable wait.
    KeAlertThread(KeGetCurrentThread(), KernelMode);
    EXPECT_EQ(WaitFor(&never, 0), STATUS_TIMEOUT);
    // The alert left pending above ends this wait, which has no timeout and would otherwise never
    // return.
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, TRUE, nullptr), STATUS_ALERTED);
}

TEST_F(DispatcherTest, ThreadObjectIsSignalledWhenTheThreadEnds) {
    Event go;
    ntemu::EmulatedThread worker(nullptr, [&] { WaitForever(&go); });
    EXPECT_EQ(WaitFor(worker.thread(), 0), STATUS_TIMEOUT);
    KeSetEvent(&go, 0, FALSE);
    EXPECT_EQ(WaitForever(worker.thread()), STATUS_SUCCESS);
    EXPECT_TRUE(PsIsThreadTerminating(reinterpret_cast<PETHREAD>(worker.thread())));
}

TEST_F(DispatcherTest, EveryoneWaitingForEverIsReportedAsADeadlock) {
    KMUTEX first, second;
    KeInitializeMutex(&first, 0);
    KeInitializeMutex(&second, 0);
    Event secondTaken;
    // Taken before the other thread starts, which would otherwise take both
    // mutexes and finish when it runs first.
    WaitForever(&first);
    ntemu::EmulatedThread other(
        nullptr,
        [&] {
            WaitForever(&second);
            KeSetEvent(&secondTaken, 0, FALSE);
            WaitForever(&first);
            KeReleaseMutex(&first, FALSE);
            KeReleaseMutex(&second, FALSE);
        },
        "other");
    // Ensures that the other thread holds second before this thread asks for it; with first held
    // here, each then waits for what the other owns.
    WaitForever(&secondTaken);
    // The last thread to wait is the one that finds the deadlock: this one.
    AwaitWaiting(other.thread());
    auto report = ntemu::CatchBugCheck([&] { WaitForever(&second); });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, DEADLOCK_DETECTED);
    EXPECT_EQ(report->parameters[0], 2u);
    EXPECT_NE(report->detail.find("\"other\""), std::string::npos) << report->detail;
    EXPECT_NE(report->detail.find("mutex"), std::string::npos) << report->detail;
    EXPECT_NE(report->detail.find("owned by"), std::string::npos) << report->detail;
    KeReleaseMutex(&first, FALSE); // lets the other thread finish
}

TEST_F(DispatcherTest, ABugCheckReportNamesCodeThreadAndIrql) {
    auto report = ntemu::CatchBugCheck([] { KeBugCheckEx(SPIN_LOCK_NOT_OWNED, 1, 2, 3, 4); });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->codeName, "SPIN_LOCK_NOT_OWNED");
    EXPECT_EQ(report->thread, KeGetCurrentThread());
    EXPECT_EQ(report->processId, 4u);
    const std::string text = report->Format();
    EXPECT_NE(text.find("0x00000010 SPIN_LOCK_NOT_OWNED (0x1, 0x2, 0x3, 0x4)"), std::string::npos) << text;
    EXPECT_NE(text.find("PASSIVE_LEVEL"), std::string::npos) << text;
}

// What setting, clearing, resetting and pulsing an event return and leave,
// from either state, for both kinds of event: whether or not the call needs
// to change anything.
TEST_F(DispatcherTest, EventCallsReturnThePreviousStateAndLeaveTheNewOne) {
    enum class Call { Set, Clear, Reset, Pulse };
    struct Case {
        const char* name;
        EVENT_TYPE type;
        BOOLEAN initially;
        Call call;
        LONG returns; // the previous state (not checked for KeClearEvent)
        LONG after;
    };
    // Each row gives the starting state, the call, its return value and the state left. For
    // example, pulsing a signalled event returns 1 and leaves 0.
    const Case cases[] = {
        {"set a clear notification event", NotificationEvent, FALSE, Call::Set, 0, 1},
        {"set a signalled notification event", NotificationEvent, TRUE, Call::Set, 1, 1},
        {"set a clear synchronization event", SynchronizationEvent, FALSE, Call::Set, 0, 1},
        {"set a signalled synchronization event", SynchronizationEvent, TRUE, Call::Set, 1, 1},
        {"clear a signalled event", NotificationEvent, TRUE, Call::Clear, 0, 0},
        {"clear a clear event", NotificationEvent, FALSE, Call::Clear, 0, 0},
        {"reset a signalled event", SynchronizationEvent, TRUE, Call::Reset, 1, 0},
        {"reset a clear event", SynchronizationEvent, FALSE, Call::Reset, 0, 0},
        {"pulse a clear event", NotificationEvent, FALSE, Call::Pulse, 0, 0},
        {"pulse a signalled event", NotificationEvent, TRUE, Call::Pulse, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Event event(c.type, c.initially);
        LONG returned = 0;
        switch (c.call) {
        case Call::Set:
            returned = KeSetEvent(&event, 0, FALSE);
            break;
        case Call::Clear:
            KeClearEvent(&event);
            break;
        case Call::Reset:
            returned = KeResetEvent(&event);
            break;
        case Call::Pulse:
            returned = KePulseEvent(&event, 0, FALSE);
            break;
        }
        // KeClearEvent returns nothing, so returned keeps its initial 0 and there is nothing to
        // compare.
        if (c.call != Call::Clear) {
            EXPECT_EQ(returned, c.returns);
        }
        EXPECT_EQ(KeReadStateEvent(&event), c.after);
        // A poll must agree with the state just read. It comes last because a successful wait
        // resets a synchronization event.
        EXPECT_EQ(WaitFor(&event, 0), c.after ? STATUS_SUCCESS : STATUS_TIMEOUT);
    }
}

// A thread waiting for all of a signalled event and a mutex another thread
// holds stays waiting when the event is set again, and takes both once the
// mutex is free: the event's signal was not lost or used up meanwhile.
TEST_F(DispatcherTest, SettingASignalledEventLeavesAWaitForAllOfItAndAMutexAsItWas) {
    Event event(SynchronizationEvent, TRUE);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
    std::atomic<PKTHREAD> waiter{nullptr};
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    Event done;
    std::thread waiting([&] {
        waiter = KeGetCurrentThread();
        PVOID objects[2] = {&event, &mutex};
        // Bounded, so that a lost signal ends the test instead of hanging it.
        LARGE_INTEGER timeout = Relative(kSecond);
        result = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr);
        // Only a satisfied wait made this thread the owner; releasing the mutex after a timeout
        // would bug-check.
        if (result == STATUS_WAIT_0)
            KeReleaseMutex(&mutex, FALSE);
        KeSetEvent(&done, 0, FALSE);
    });
    // The thread object is known only once the new thread has published it, and AwaitWaiting needs
    // it.
    while (!waiter.load())
        std::this_thread::yield();
    AwaitWaiting(waiter.load());
    // Returns 1 because the event was signalled from the start: the blocked wait for both objects
    // has not consumed it.
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
    EXPECT_TRUE(ntemu::ThreadIsWaiting(waiter.load()));
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    // The mutex was the only object still lacking, so this release completes the other thread's
    // wait.
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(WaitForever(&done), STATUS_SUCCESS);
    waiting.join();
    EXPECT_EQ(result.load(), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&event), 0); // the wait used the synchronization event up
}
