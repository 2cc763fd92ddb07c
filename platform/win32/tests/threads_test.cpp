// Threads through the Win32 API: a created thread is a user thread of the
// caller's process, ExitThread ends it early, the last error is per thread.
#include "win32_fixture.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace w32test {
namespace {

// Starts real threads inside AsUser and checks what they see, how they end and what they leave
// behind. Most thread functions receive a pointer to a structure on the creator's stack, so the
// creator must wait for the thread before it reads the results or lets the structure go. Where the
// order of steps matters, events fix it, so no test relies on timing. The start functions are
// shared: ExitEarly serves the early exit, the exit codes and the refused creation.
class ThreadsTest : public Win32Test {};

// The new thread fills this in and the creator reads it only after waiting for the thread to end,
// so plain fields are enough.
struct ThreadReport {
    DWORD processId = 0;
    DWORD threadId = 0;
    bool openedDevice = false;
};

DWORD WINAPI ReportYourself(LPVOID parameter) {
    auto* report = static_cast<ThreadReport*>(parameter);
    report->processId = GetCurrentProcessId();
    report->threadId = GetCurrentThreadId();
    // Only a user thread passes the system-call boundary.
    HANDLE device = CreateFileA("\\\\.\\Win32Test000", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // A successful open is the proof that the thread runs as a user thread; the device is not used
    // for anything else.
    report->openedDevice = device != INVALID_HANDLE_VALUE;
    if (report->openedDevice)
        CloseHandle(device);
    return 0;
}

TEST_F(ThreadsTest, ACreatedThreadIsAUserThreadOfTheCallingProcess) {
    ThreadReport report;
    DWORD creatorId = 0;
    DWORD createdId = 0;
    AsUser([&] {
        creatorId = GetCurrentThreadId();
        EXPECT_EQ(GetCurrentProcessId(), machine().UserProcessId());
        HANDLE thread = CreateThread(nullptr, 0, ReportYourself, &report, 0, &createdId);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(thread));
    });
    EXPECT_EQ(report.processId, machine().UserProcessId());
    // The id CreateThread hands back must be the one the thread reads for itself.
    EXPECT_EQ(report.threadId, createdId);
    EXPECT_NE(createdId, creatorId);
    EXPECT_TRUE(report.openedDevice);
}

// A global, because ExitEarly ignores its parameter. It outlives a test, so the test that checks
// it clears it first.
std::atomic<bool> g_ranPastExit{false};

DWORD WINAPI ExitEarly(LPVOID) {
    // The 3 becomes the exit code, which the exit code test relies on. The line after it runs only
    // if ExitThread returns.
    ExitThread(3);
    g_ranPastExit = true;
    return 0;
}

TEST_F(ThreadsTest, ExitThreadEndsTheThreadAtOnce) {
    g_ranPastExit = false;
    AsUser([] {
        HANDLE thread = CreateThread(nullptr, 0, ExitEarly, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
    });
    EXPECT_FALSE(g_ranPastExit);
}

TEST_F(ThreadsTest, CreateThreadRefusesWhatItCannotDo) {
    AsUser([] {
        EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // A suspended start is refused outright; the thread is not started running in its place.
        EXPECT_EQ(CreateThread(nullptr, 0, ExitEarly, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    });
}

// Two events make the threads take turns, so each one checks its error only after the other has
// set a different one.
struct LastErrorExchange {
    HANDLE set;    // the other thread has set its error
    HANDLE resume; // the first thread has checked its own
    DWORD seenAtEnd = 0;
};

DWORD WINAPI SetOwnLastError(LPVOID parameter) {
    auto* exchange = static_cast<LastErrorExchange*>(parameter);
    SetLastError(222);
    SetEvent(exchange->set);
    WaitForSingleObject(exchange->resume, INFINITE);
    // SetEvent and the wait lie between setting and reading, so 222 must survive those successful
    // calls as well as the other thread's 333.
    exchange->seenAtEnd = GetLastError();
    return 0;
}

TEST_F(ThreadsTest, TheLastErrorBelongsToEachThread) {
    AsUser([] {
        LastErrorExchange exchange;
        // Both events are manual reset and start unset, so a signal sent before the other side
        // waits is not lost.
        exchange.set = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        exchange.resume = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // The order is: 111 here, 222 in the new thread, 111 still read here, 333 set here, and
        // 222 still read there. A value shared between threads would fail at the first check.
        SetLastError(111);
        HANDLE thread = CreateThread(nullptr, 0, SetOwnLastError, &exchange, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        WaitForSingleObject(exchange.set, INFINITE);
        EXPECT_EQ(GetLastError(), 111u);
        SetLastError(333);
        SetEvent(exchange.resume);
        WaitForSingleObject(thread, INFINITE);
        EXPECT_EQ(exchange.seenAtEnd, 222u);
        EXPECT_EQ(GetLastError(), 333u);
        CloseHandle(thread);
        CloseHandle(exchange.set);
        CloseHandle(exchange.resume);
    });
}

// ---- exit codes ----
struct HeldThread {
    // The thread cannot end until this is set, so the creator decides when the exit code changes.
    HANDLE release;
    // Returned from the start function, which makes it the exit code.
    DWORD result;
};

DWORD WINAPI WaitForRelease(LPVOID parameter) {
    auto* held = static_cast<HeldThread*>(parameter);
    WaitForSingleObject(held->release, INFINITE);
    return held->result;
}

TEST_F(ThreadsTest, GetExitCodeThreadIsStillActiveUntilTheThreadEnds) {
    AsUser([] {
        // 42 cannot be mistaken for STILL_ACTIVE, which is 259.
        HeldThread held{CreateEventA(nullptr, TRUE, FALSE, nullptr), 42};
        HANDLE thread = CreateThread(nullptr, 0, WaitForRelease, &held, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        DWORD code = 0;
        // The event is not set yet, so the thread is certain to be alive here, even if it has not
        // begun to run.
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
        SetEvent(held.release);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 42u);
        CloseHandle(thread);

        // This thread ends through ExitThread and not by returning; its code must arrive in the
        // same way.
        thread = CreateThread(nullptr, 0, ExitEarly, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        WaitForSingleObject(thread, INFINITE);
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 3u);
        CloseHandle(thread);

        EXPECT_FALSE(GetExitCodeThread(held.release, &code)); // an event is no thread
        EXPECT_FALSE(GetExitCodeThread(reinterpret_cast<HANDLE>(0x1234), &code));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        CloseHandle(held.release);
    });
}

// ---- terminating a thread ----
struct Victim {
    HANDLE started;
    HANDLE never;         // nothing sets it
    bool busy = false;    // calls the system in a loop instead of waiting
    // Set by the destructor of a local object, so it shows that termination unwinds the stack and
    // does not just drop it.
    std::atomic<bool> cleanedUp{false};
    // Set only if the endless wait returns to its caller.
    std::atomic<bool> ranOn{false};
};

// Stands for any local object whose destructor must run when its thread is terminated.
struct CleanUpOnUnwind {
    std::atomic<bool>* flag;
    ~CleanUpOnUnwind() { *flag = true; }
};

DWORD WINAPI RunUntilTerminated(LPVOID parameter) {
    auto* victim = static_cast<Victim*>(parameter);
    // This must exist before started is signalled. The creator may terminate the thread right
    // after that signal, and a thread stopped earlier would have nothing to unwind.
    CleanUpOnUnwind cleanUp{&victim->cleanedUp};
    SetEvent(victim->started);
    if (victim->busy) {
        // The loop has no exit of its own. The system call inside it is the point where the
        // termination can take hold.
        for (;;)
            GetTickCount();
    }
    WaitForSingleObject(victim->never, INFINITE);
    victim->ranOn = true;
    return 0;
}

TEST_F(ThreadsTest, TerminateThreadEndsTheThreadAtItsNextSystemCallAndUnwindsIt) {
    // One round stops a thread that is blocked in a wait, the other a thread that keeps entering
    // the system and never blocks.
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "calling the system in a loop" : "waiting for ever");
        Victim victim;
        victim.busy = busy;
        AsUser([&] {
            victim.started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            victim.never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            HANDLE thread = CreateThread(nullptr, 0, RunUntilTerminated, &victim, 0, nullptr);
            ASSERT_NE(thread, nullptr);
            // Without this wait the thread could be ended before its clean-up object exists, and
            // the cleanedUp check would fail by chance.
            WaitForSingleObject(victim.started, INFINITE);
            EXPECT_TRUE(TerminateThread(thread, 77));
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
            // A second request once it has ended changes nothing.
            EXPECT_TRUE(TerminateThread(thread, 78));
            DWORD code = 0;
            EXPECT_TRUE(GetExitCodeThread(thread, &code));
            // The first request's code stays, although the later call with 78 also returned TRUE.
            EXPECT_EQ(code, 77u);
            CloseHandle(thread);
            CloseHandle(victim.started);
            CloseHandle(victim.never);
        });
        EXPECT_TRUE(victim.cleanedUp);
        EXPECT_FALSE(victim.ranOn);
    }
}

TEST_F(ThreadsTest, TerminateThreadRefusesWhatIsNoThread) {
    AsUser([] {
        EXPECT_FALSE(TerminateThread(reinterpret_cast<HANDLE>(0x1234), 1));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // The handle is valid but names an event, so this covers the wrong kind of object where
        // the line above covers no object at all.
        EXPECT_FALSE(TerminateThread(event, 1));
        CloseHandle(event);
    });
}

// ---- priorities ----
TEST_F(ThreadsTest, ThreadPrioritiesAreKeptAndOnlyKnownOnesAreTaken) {
    AsUser([] {
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        // Normal comes last in the list, so the thread is back at its starting priority before the
        // refused values are tried.
        for (int priority : {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_ABOVE_NORMAL,
                             THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_IDLE,
                             THREAD_PRIORITY_NORMAL}) {
            EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), priority)) << priority;
            EXPECT_EQ(GetThreadPriority(GetCurrentThread()), priority);
        }
        // The known values are -2 to 2, -15 and 15. These lie just outside the small range or next
        // to the two extremes, so a plain check between -15 and 15 would wrongly accept 3, -3 and
        // 14.
        for (int priority : {3, -3, 14, 16, -16}) {
            EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), priority)) << priority;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        // The refused values must have left the priority as it was.
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        EXPECT_EQ(GetThreadPriority(reinterpret_cast<HANDLE>(0x1234)), THREAD_PRIORITY_ERROR_RETURN);
    });
}

// ---- stacks ----
DWORD WINAPI UseMuchStack(LPVOID) {
    // At 256 KB this is far more than the largest stack the test asks for, so it fits only if
    // small requests are raised.
    volatile char block[256 * 1024];
    std::memset(const_cast<char*>(block), 1, sizeof block);
    // The last byte was set to 1, so the result is 7 only when the far end of the block was really
    // written and read.
    return block[sizeof block - 1] + 6u;
}

TEST_F(ThreadsTest, ATinyStackRequestGetsAFullStack) {
    AsUser([] {
        // The requested size acts as a lower limit: one byte, 64 bytes and a single page must all
        // give a stack that holds the block.
        for (SIZE_T stack : {SIZE_T{1}, SIZE_T{64}, SIZE_T{4096}}) {
            HANDLE thread = CreateThread(nullptr, stack, UseMuchStack, nullptr, 0, nullptr);
            ASSERT_NE(thread, nullptr);
            WaitForSingleObject(thread, INFINITE);
            DWORD code = 0;
            GetExitCodeThread(thread, &code);
            EXPECT_EQ(code, 7u) << stack;
            CloseHandle(thread);
        }
    });
}

} // namespace
} // namespace w32test
