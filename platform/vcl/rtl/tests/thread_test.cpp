// Threads of an emulated process: start, suspended start, termination, the
// hand-over of synchronized methods and OnTerminate to the main thread, and
// exceptions on both sides of it.
#include "user_machine.h"

#include <Classes.hpp>

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

// The threads belong to an emulated process, so each test body runs through AsUser.
class ThreadTest : public vcltest::UserMachineTest {};

// Counts up to its limit, handing every count to the main thread; with no
// limit it runs until terminated.
class TCounterThread : public TThread {
public:
    // The members are initialized before this body runs, so Execute finds limit_ and counts ready
    // even if the new thread runs at once.
    TCounterThread(bool suspended, int limit) : limit_(limit) {
        if (!suspended)
            Start();
    }
    // Terminate comes first, as a thread without a limit would otherwise never end the wait.
    // Waiting here, not in the base class, keeps the members alive while Execute still uses them.
    ~TCounterThread() override {
        Terminate();
        if (Handle())
            WaitFor();
    }

    std::vector<DWORD> countedOn;
    // Atomic because one thread increments it while another polls it.
    std::atomic<int> counts{0};
    DWORD terminatedOn = 0;
    bool throwInSync = false;
    String caught;

    void Terminated(TObject*) { terminatedOn = GetCurrentThreadId(); }

protected:
    void Execute() override {
        // The qualification is needed: this class's own Terminated, the OnTerminate handler, hides
        // the one of TThread. A negative limit means no limit.
        while (!TThread::Terminated() && (limit_ < 0 || counts < limit_)) {
            try {
                // Waits until Count has run on the main thread. An exception thrown there comes
                // out of this call, on the worker thread.
                Synchronize(TThreadMethod(this, &TCounterThread::Count));
            } catch (const Exception& e) {
                caught = e.Message();
                return;
            }
        }
        // This becomes the result of WaitFor.
        ReturnValue = counts;
    }

private:
    void Count() {
        if (throwInSync)
            throw EInvalidOperation("refused on the main thread");
        countedOn.push_back(GetCurrentThreadId());
        ++counts;
    }

    int limit_;
};

TEST_F(ThreadTest, SynchronizedMethodsAndOnTerminateRunOnTheMainThread) {
    AsUser([] {
        // Declares the calling thread the main one, the thread that synchronized methods are
        // handed to.
        SetMainThreadID(GetCurrentThreadId());
        TCounterThread thread(true, 3);
        thread.OnTerminate = TNotifyEvent(&thread, &TCounterThread::Terminated);
        EXPECT_TRUE(thread.Suspended());
        EXPECT_EQ(thread.counts, 0) << "a suspended thread does not run";
        thread.Start();
        // The main thread is blocked here while Count has to run on it three times, so WaitFor
        // must serve the hand-overs as it waits, or both threads would wait forever.
        EXPECT_EQ(thread.WaitFor(), 3u);
        EXPECT_TRUE(thread.Finished());
        EXPECT_EQ(thread.countedOn, std::vector<DWORD>(3, GetCurrentThreadId()));
        EXPECT_EQ(thread.terminatedOn, GetCurrentThreadId());
    });
}

TEST_F(ThreadTest, TheMainThreadsLoopRunsTheHandedOverMethods) {
    AsUser([] {
        SetMainThreadID(GetCurrentThreadId());
        std::atomic<int> woken{0};
        // A TNotifyEvent binds an object and its method, so the counter needs a small object
        // around it.
        struct Waker {
            std::atomic<int>* woken;
            void Wake(TObject*) { ++*woken; }
        } waker{&woken};
        SetWakeMainThread(TNotifyEvent(&waker, &Waker::Wake));
        TCounterThread thread(false, 2);
        int ran = 0;
        while (!thread.Finished())
            ran += CheckSynchronize(1000) ? 1 : 0;
        EXPECT_EQ(thread.counts, 2);
        EXPECT_GE(ran, 1);
        // Two counts make two hand-overs; OnTerminate is not set in this test.
        EXPECT_EQ(woken, 2) << "every hand-over wakes the main thread";
        // The event points at the local waker, so it is cleared before that goes out of scope.
        SetWakeMainThread(nullptr);
    });
}

TEST_F(ThreadTest, DestroyingARunningThreadEndsIt) {
    AsUser([] {
        SetMainThreadID(GetCurrentThreadId());
        auto* thread = new TCounterThread(false, -1);
        // Waiting for five counts proves that the thread is really running when it is deleted.
        while (thread->counts < 5)
            CheckSynchronize(1000);
        // The thread may be inside Synchronize at this moment, so the wait in the destructor has
        // to let the hand-over finish. The test passes by returning from here.
        delete thread;
    });
}

TEST_F(ThreadTest, ExceptionsCrossBackToTheThreadOrAreKept) {
    AsUser([] {
        SetMainThreadID(GetCurrentThreadId());
        TCounterThread refused(true, 1);
        // Set while the thread is still suspended, so the worker cannot miss it.
        refused.throwInSync = true;
        refused.Start();
        refused.WaitFor();
        EXPECT_EQ(refused.caught, "refused on the main thread");

        class TFailing : public TThread {
        public:
            TFailing() { Start(); }
            ~TFailing() override { WaitFor(); }

        protected:
            void Execute() override { throw ERangeError("out of range"); }
        } failing;
        failing.WaitFor();
        // An exception that leaves Execute does not end the process; it is kept for whoever looks
        // after the thread has ended.
        ASSERT_TRUE(failing.FatalException());
        try {
            std::rethrow_exception(failing.FatalException());
        } catch (const ERangeError& e) {
            EXPECT_EQ(e.Message(), "out of range");
        }
    });
}

TEST_F(ThreadTest, AThreadThatFreesItselfAndOnlyTheMainThreadSynchronizes) {
    AsUser([] {
        SetMainThreadID(GetCurrentThreadId());
        // The variables are static because a local class cannot use the automatic variables around
        // it. They are therefore set anew on each run.
        static std::atomic<int> freed;
        static HANDLE freedEvent;
        freed = 0;
        freedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        class TSelfFreeing : public TThread {
        public:
            // Start is left to the caller, since a thread that ended early could free the object
            // while it was still being constructed.
            TSelfFreeing() { SetFreeOnTerminate(true); }
            ~TSelfFreeing() override {
                // Counted before the event is set, so the waiting thread is certain to see 1.
                ++freed;
                SetEvent(freedEvent);
            }

        protected:
            void Execute() override {}
        };
        (new TSelfFreeing)->Start();
        // The thread frees itself once it ends, however long the host takes to run it.
        EXPECT_EQ(WaitForSingleObject(freedEvent, 60000), WAIT_OBJECT_0);
        CloseHandle(freedEvent);
        EXPECT_EQ(freed, 1);

        // Declared before the checker and so destroyed after it, which keeps the thread's pointer
        // valid.
        String raised;
        class TChecker : public TThread {
        public:
            explicit TChecker(String* raised) : raised_(raised) { Start(); }
            ~TChecker() override { WaitFor(); }

        protected:
            void Execute() override {
                try {
                    CheckSynchronize();
                } catch (const EThread& e) {
                    *raised_ = e.Message();
                }
            }

        private:
            String* raised_;
        } checker(&raised);
        // Once the wait is over the worker no longer writes raised, so it can be read without a
        // lock.
        checker.WaitFor();
        EXPECT_EQ(raised, "CheckSynchronize called from a thread that is not the main thread");
    });
}

} // namespace
