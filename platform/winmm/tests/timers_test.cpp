// Multimedia timers through the API: the periodic timer's routine runs on
// its own thread and its posts reach the window on the window's thread;
// one-shot events, killing (also from the routine), event handles, periods
// and the millisecond clock; a scripted run of a timer and a message box.
#include "win32_fixture.h"
#include "window_test_support.h"

#include <mmsystem.h>
#include <win32emu/shell.h>

#include <atomic>

namespace w32test {
namespace {

// Starts each test from an empty message log and reset shell records, because the tests compare
// exact counts: five logged ticks in one, a single message box in another. Entries left by an
// earlier test would break both.
class TimersTest : public Win32Test {
protected:
    void SetUp() override {
        Win32Test::SetUp();
        Log().Clear();
        win32emu::ResetShellRecords();
    }
};

constexpr UINT WM_METERTIMER = WM_USER + 105;

// Written on the timer's thread and read on the test's thread, hence atomic.
std::atomic<DWORD> g_routineThread{0};

// Posts the tick to the window it was given, as the manager's meter timer does.
void CALLBACK PostTick(UINT timerId, UINT, DWORD_PTR window, DWORD_PTR, DWORD_PTR) {
    g_routineThread = GetCurrentThreadId();
    // Posting returns without waiting for the window's thread. The timer id travels as wParam, so
    // the test can match each tick to its timer.
    PostMessageA(reinterpret_cast<HWND>(window), WM_METERTIMER, timerId, 0);
}

TEST_F(TimersTest, APeriodicTimersPostsReachTheWindowOnItsThread) {
    AsUser([] {
        RegisterRecordingClass();
        HWND window = CreateRecordingWindow("meters");
        const DWORD start = timeGetTime();
        const UINT id = timeSetEvent(40, 40, PostTick, reinterpret_cast<DWORD_PTR>(window), TIME_PERIODIC);
        ASSERT_NE(id, 0u);
        MSG message;
        int ticks = 0;
        // GetMessageA gives 0 for WM_QUIT and -1 on failure; either ends the loop early, and the
        // count of received ticks then fails.
        while (ticks < 5 && GetMessageA(&message, nullptr, 0, 0) > 0) {
            if (message.message == WM_METERTIMER)
                ++ticks;
            // Dispatching is what brings the tick to the recording window, so the fifth tick is
            // dispatched too before the loop ends.
            DispatchMessageA(&message);
        }
        const DWORD elapsed = timeGetTime() - start;
        EXPECT_EQ(timeKillEvent(id), static_cast<MMRESULT>(TIMERR_NOERROR));
        EXPECT_EQ(timeKillEvent(id), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
        std::vector<Received> received;
        for (const Received& entry : Log().Entries())
            if (entry.message == WM_METERTIMER)
                received.push_back(entry);
        ASSERT_EQ(received.size(), 5u);
        for (const Received& entry : received) {
            EXPECT_EQ(entry.threadId, GetCurrentThreadId()) << "handled on the window's thread";
            EXPECT_EQ(entry.wParam, id);
        }
        EXPECT_NE(g_routineThread.load(), GetCurrentThreadId()) << "the routine ran on the timer thread";
        // Five periods of 40 ms on the default 15.625 ms clock tick.
        EXPECT_GE(elapsed, 200u);
        // 200 ms is 12.8 clock ticks, so the fifth period ends on the 13th, at about 203 ms; the
        // bound leaves room for one tick more (218.75 ms).
        EXPECT_LT(elapsed, 220u);
        // Five more periods pass, enough for a surviving timer to post again.
        Sleep(200);
        EXPECT_FALSE(PeekMessageA(&message, nullptr, WM_METERTIMER, WM_METERTIMER, PM_REMOVE))
            << "no tick after the kill";
    });
}

std::atomic<int> g_calls{0};
std::atomic<UINT> g_selfKill{0};
void CALLBACK Count(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    ++g_calls;
}
// Kills its timer on the third call only. g_selfKill gets the id if the kill succeeded and 0 if
// not, which can't match the id of a running timer.
void CALLBACK KillItself(UINT timerId, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    if (++g_calls == 3)
        g_selfKill = timeKillEvent(timerId) == TIMERR_NOERROR ? timerId : 0;
}

TEST_F(TimersTest, OneShotEventsFireOnceAndPeriodicOnesEndWhenKilledEvenFromTheirRoutine) {
    g_calls = 0;
    AsUser([] {
        ASSERT_NE(timeSetEvent(30, 1, Count, 0, TIME_ONESHOT), 0u);
        // A timer that wrongly repeated every 30 ms would have fired several times by now.
        Sleep(200);
        EXPECT_EQ(g_calls.load(), 1);
        g_calls = 0;
        const UINT id = timeSetEvent(10, 1, KillItself, 0, TIME_PERIODIC);
        // Long enough for some twenty periods of 10 ms, so a count of exactly 3 shows that the
        // kill took effect.
        Sleep(200);
        EXPECT_EQ(g_calls.load(), 3);
        EXPECT_EQ(g_selfKill.load(), id);
    });
}

TEST_F(TimersTest, AnEventHandleIsSetInsteadOfARoutine) {
    AsUser([] {
        // Auto-reset and initially unset, so the wait below can only be ended by the timer.
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        const DWORD start = timeGetTime();
        // With TIME_CALLBACK_EVENT_SET the routine argument is read as an event handle, hence the
        // cast.
        ASSERT_NE(timeSetEvent(100, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                               TIME_ONESHOT | TIME_CALLBACK_EVENT_SET),
                  0u);
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        EXPECT_GE(timeGetTime() - start, 100u);
        // On the 15.625 ms tick, 100 ms would end at the seventh tick, about 109 ms, and miss this
        // bound.
        EXPECT_LT(timeGetTime() - start, 102u) << "a 1 ms resolution was in force";
        CloseHandle(event);
    });
}

TEST_F(TimersTest, RefusedArgumentsAndPeriods) {
    AsUser([] {
        EXPECT_EQ(timeSetEvent(0, 1, Count, 0, TIME_PERIODIC), 0u);
        EXPECT_EQ(timeSetEvent(10, 1, nullptr, 0, TIME_PERIODIC), 0u);
        EXPECT_EQ(timeSetEvent(10, 1, Count, 0, 0x8000), 0u);
        EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
        // Must stay ahead of the timeBeginPeriod(1) below, which would give it a match.
        EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO)) << "no matching begin";
        TIMECAPS caps{};
        EXPECT_EQ(timeGetDevCaps(&caps, sizeof(caps)), static_cast<MMRESULT>(TIMERR_NOERROR));
        EXPECT_EQ(caps.wPeriodMin, 1u);
        EXPECT_EQ(caps.wPeriodMax, 1000000u);
        // A 1 ms period makes sleeps end to the millisecond.
        EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
        DWORD start = timeGetTime();
        Sleep(3);
        EXPECT_EQ(timeGetTime() - start, 3u);
        // Takes back the 1 ms period; while it held, the last sleep would again last exactly 3 ms.
        EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
        start = timeGetTime();
        Sleep(3);
        EXPECT_GT(timeGetTime() - start, 3u) << "back on the 15.625 ms tick";
    });
}

// ---- a scripted run: the timer's tick asks a question, the script answers -------------------------

constexpr UINT WM_ASK = WM_USER + 110;
// Starts at 0, which is no button's id, so a box that never ran can't pass for IDNO.
std::atomic<int> g_answer{0};

// Only posts, so the modal box runs on the window's thread and doesn't hold up the timer's.
void CALLBACK PostAsk(UINT, UINT, DWORD_PTR window, DWORD_PTR, DWORD_PTR) {
    PostMessageA(reinterpret_cast<HWND>(window), WM_ASK, 0, 0);
}

LRESULT CALLBACK AskingWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ASK) {
        // The literal is split because a hex escape takes every hex digit that follows: unsplit,
        // the "c" of "chten" would join \xf6.
        g_answer = MessageBoxA(window, "M\xf6" "chten Sie die Firmware jetzt laden?", "Error", MB_YESNO | MB_ICONERROR);
        // Ends the message loop, and only after the answer has been stored.
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(TimersTest, ATimerAndAMessageBoxDrivenByAScript) {
    win32emu::QueueMessageBoxAnswers({IDNO});
    AsUser([] {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = AskingWindow;
        windowClass.lpszClassName = "Asking";
        RegisterClassA(&windowClass);
        HWND window = CreateWindowExA(0, "Asking", "asks", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        // One shot, so the question is asked once and the single scripted answer suffices.
        const UINT id = timeSetEvent(500, 10, PostAsk, reinterpret_cast<DWORD_PTR>(window), TIME_ONESHOT);
        ASSERT_NE(id, 0u);
        RunMessageLoop();
    });
    EXPECT_EQ(g_answer.load(), IDNO);
    const auto calls = win32emu::MessageBoxCalls();
    ASSERT_EQ(calls.size(), 1u);
    // Byte 0xF6 is U+00F6 in Windows-1252; another code page could yield a different character
    // here.
    EXPECT_EQ(calls[0].text, u"M\u00f6chten Sie die Firmware jetzt laden?") << "the ANSI text as Windows-1252";
    EXPECT_EQ(calls[0].caption, u"Error");
    EXPECT_EQ(calls[0].type, static_cast<UINT>(MB_YESNO | MB_ICONERROR));
    EXPECT_EQ(calls[0].answer, IDNO);
    EXPECT_EQ(calls[0].answeredBy, win32emu::AnsweredBy::Script);
    EXPECT_EQ(calls[0].processId, machine().UserProcessId());
    EXPECT_GE(calls[0].time, 500u) << "asked when the timer fired";
}

} // namespace
} // namespace w32test
