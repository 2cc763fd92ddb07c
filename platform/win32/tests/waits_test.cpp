// Waits through the Win32 API: results for one and several objects, time-outs
// on the machine clock, and user APCs that run at alertable waits only.
#include "win32_fixture.h"

#include <windows.h>

#include <array>
#include <atomic>

namespace w32test {
namespace {

// Checks what the Win32 wait functions return and when they run queued user APCs, from threads of
// the emulated user process. The tests make their events inside AsUser, which returns once the
// body's thread has ended. Zero time-outs poll; INFINITE is used where a queued APC or the end of
// a thread is what releases the wait. The APC tests share CountApc and three file-wide atomics, so
// those that count calls reset the counter first.
class WaitsTest : public Win32Test {};

TEST_F(WaitsTest, AWaitForAnyAnswersTheFirstSignalledObjectAndAWaitForAllNeedsThemAll) {
    AsUser([] {
        std::array<HANDLE, 3> events{};
        for (HANDLE& e : events)
            e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        EXPECT_EQ(WaitForMultipleObjects(3, events.data(), FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        // The events are manual-reset (second argument TRUE), so a satisfied wait does not clear
        // them and events[2] stays set for the later waits.
        SetEvent(events[2]);
        EXPECT_EQ(WaitForMultipleObjects(3, events.data(), FALSE, 0), WAIT_OBJECT_0 + 2);
        SetEvent(events[1]);
        // With events 1 and 2 both set the lowest index wins, so the answer moves from 2 down to
        // 1.
        EXPECT_EQ(WaitForMultipleObjects(3, events.data(), FALSE, 0), WAIT_OBJECT_0 + 1);
        EXPECT_EQ(WaitForMultipleObjects(3, events.data(), TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        SetEvent(events[0]);
        EXPECT_EQ(WaitForMultipleObjects(3, events.data(), TRUE, 0), WAIT_OBJECT_0);
        for (HANDLE e : events)
            CloseHandle(e);
    });
}

TEST_F(WaitsTest, BadWaitArgumentsFailWithAnError) {
    AsUser([] {
        HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        EXPECT_EQ(WaitForMultipleObjects(0, &event, FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        std::array<HANDLE, MAXIMUM_WAIT_OBJECTS + 1> tooMany;
        // 65 copies of one open, signalled handle leave the count as the thing to refuse; an
        // accepted wait would return at once with success.
        tooMany.fill(event);
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(tooMany.size()), tooMany.data(), FALSE, 0),
                  WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        CloseHandle(event);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
}

TEST_F(WaitsTest, ATimeOutRunsOnTheMachineClock) {
    AsUser([] {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const DWORD start = GetTickCount();
        EXPECT_EQ(WaitForSingleObject(event, 500), static_cast<DWORD>(WAIT_TIMEOUT));
        const DWORD waited = GetTickCount() - start;
        // The tick count moves in clock ticks of 15.625 ms.
        EXPECT_GE(waited, 484u);
        // One tick early is 500 - 15.625 = 484.375, cut to 484; two ticks late is 500 + 31.25 =
        // 531.25, raised to 532.
        EXPECT_LE(waited, 532u);
        Sleep(1000);
        // Sleep moves the same clock: the lower bound 484 plus 1000 gives 1484.
        EXPECT_GE(GetTickCount() - start, 1484u);
        CloseHandle(event);
    });
}

std::atomic<int> g_apcCalls{0};
std::atomic<ULONG_PTR> g_apcArgument{0};
std::atomic<DWORD> g_apcThread{0};

// The count is raised last, so a thread that sees the new count also sees the argument and thread
// id of that call.
VOID CALLBACK CountApc(ULONG_PTR argument) {
    g_apcArgument = argument;
    g_apcThread = GetCurrentThreadId();
    ++g_apcCalls;
}

TEST_F(WaitsTest, AUserApcRunsOnlyAtAnAlertableWaitWhichThenAnswersIoCompletion) {
    g_apcCalls = 0;
    AsUser([] {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(QueueUserAPC(CountApc, GetCurrentThread(), 42), 0u);
        EXPECT_EQ(WaitForSingleObject(event, 10), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(SleepEx(10, FALSE), 0u);
        EXPECT_EQ(g_apcCalls, 0) << "non-alertable waits leave the APC queued";
        // Nobody sets the event, so with INFINITE only the queued APC can end this wait; it runs
        // inside the call, before the return.
        EXPECT_EQ(WaitForSingleObjectEx(event, INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
        EXPECT_EQ(g_apcCalls, 1);
        EXPECT_EQ(g_apcArgument, 42u);

        // The same through the other alertable waits.
        QueueUserAPC(CountApc, GetCurrentThread(), 7);
        EXPECT_EQ(WaitForMultipleObjectsEx(1, &event, FALSE, INFINITE, TRUE),
                  static_cast<DWORD>(WAIT_IO_COMPLETION));
        QueueUserAPC(CountApc, GetCurrentThread(), 8);
        EXPECT_EQ(SleepEx(INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
        EXPECT_EQ(g_apcCalls, 3);
        EXPECT_EQ(SleepEx(5, TRUE), 0u) << "nothing is left queued";
        CloseHandle(event);
    });
}

// The wait's result becomes the thread's exit code; the parameter is the event handle itself, not
// a pointer to it.
DWORD WINAPI WaitAlertably(LPVOID parameter) {
    return WaitForSingleObjectEx(static_cast<HANDLE>(parameter), INFINITE, TRUE);
}

TEST_F(WaitsTest, AnApcQueuedToAnotherThreadRunsInThatThread) {
    g_apcCalls = 0;
    g_apcThread = 0;
    AsUser([] {
        HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD waiterId = 0;
        HANDLE waiter = CreateThread(nullptr, 0, WaitAlertably, never, 0, &waiterId);
        ASSERT_NE(waiter, nullptr);
        ASSERT_NE(QueueUserAPC(CountApc, waiter, 1), 0u);
        // The event is never set, so the thread ends only after CountApc has run, and the values
        // below are final.
        EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(g_apcCalls, 1);
        EXPECT_EQ(g_apcThread, waiterId);
        CloseHandle(waiter);
        CloseHandle(never);
    });
}

TEST_F(WaitsTest, QueueingAnApcNeedsAThread) {
    AsUser([] {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        EXPECT_EQ(QueueUserAPC(CountApc, event, 1), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(QueueUserAPC(nullptr, GetCurrentThread(), 1), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        CloseHandle(event);
    });
}

} // namespace
} // namespace w32test
