// Multimedia timers: the millisecond clock, resolution periods and timer
// events. Each process has one timer thread (a thread of that process,
// made with its first event and ending when it has none left) that waits
// in the kernel for the next due event, so the machine clock moves on
// while it waits, and calls the events' routines one at a time.
#include <mmsystem.h>

#include <ntemu/win32k.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace winmm {
namespace {

constexpr UINT kPeriodMin = 1;
constexpr UINT kPeriodMax = 1000000;
constexpr ULONGLONG kTicksPerMillisecond = 10000;

ULONGLONG InterruptTime() {
    ULONG64 time = 0;
    ntdll::NtQueryInterruptTime(&time);
    return time;
}

bool ChangeResolution(UINT milliseconds, bool set) {
    ULONG current = 0;
    return NT_SUCCESS(ntdll::NtSetTimerResolution(milliseconds * static_cast<ULONG>(kTicksPerMillisecond),
                                                  set ? TRUE : FALSE, &current));
}

struct TimerEvent {
    UINT id = 0;
    UINT delay = 0;
    UINT resolution = 0;
    LPTIMECALLBACK routine = nullptr;
    DWORD_PTR user = 0;
    UINT flags = 0;
    ULONGLONG due = 0;
};

// The timer events of one process and its timer thread.
struct ProcessTimers {
    std::map<UINT, TimerEvent> events;
    HANDLE wake = nullptr;    // set when the events change
    HANDLE idle = nullptr;    // set while no routine runs
    HANDLE thread = nullptr;  // the running timer thread, or null
    DWORD threadId = 0;
    UINT running = 0;         // the event whose routine runs now
};

// A process of one boot of the machine: after a new boot the same process
// id is another process, and what was kept for the earlier one is stale.
struct ProcessKey {
    DWORD processId;
    ULONG session;
    auto operator<=>(const ProcessKey&) const = default;
};

ProcessKey CurrentProcess() {
    ntemu::SysDesktopInformation desktop{};
    ntemu::WindowSysRequest request{};
    request.Number = ntemu::WindowSysCall::QueryDesktop;
    request.Args.Window.Output = ntemu::UserSpan{reinterpret_cast<ULONG_PTR>(&desktop), sizeof(desktop), 0};
    ntemu::SysReply reply;
    ntemu::WindowSystemCall(request, reply);
    return ProcessKey{GetCurrentProcessId(), desktop.Session};
}

std::mutex g_lock;
std::map<ProcessKey, ProcessTimers> g_processes;
UINT g_nextId = 1;

void Fire(const TimerEvent& event) {
    switch (event.flags & (TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE)) {
    case TIME_CALLBACK_EVENT_SET:
        SetEvent(reinterpret_cast<HANDLE>(event.routine));
        break;
    case TIME_CALLBACK_EVENT_PULSE: {
        HANDLE handle = reinterpret_cast<HANDLE>(event.routine);
        SetEvent(handle);
        ResetEvent(handle);
        break;
    }
    default:
        event.routine(event.id, 0, event.user, 0, 0);
        break;
    }
}

void EndEvent(const TimerEvent& event) {
    ChangeResolution(event.resolution, false);
}

DWORD WINAPI TimerThread(LPVOID) {
    const ProcessKey process = CurrentProcess();
    for (;;) {
        HANDLE wake = nullptr;
        ULONGLONG due = 0;
        std::unique_lock guard(g_lock);
        ProcessTimers& timers = g_processes[process];
        if (timers.events.empty()) {
            // Nothing left: the thread ends; the next event makes a new one.
            CloseHandle(timers.thread);
            timers.thread = nullptr;
            timers.threadId = 0;
            return 0;
        }
        const ULONGLONG now = InterruptTime();
        auto next = std::min_element(timers.events.begin(), timers.events.end(),
                                     [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
        if (next->second.due <= now) {
            TimerEvent event = next->second;
            if (event.flags & TIME_PERIODIC) {
                next->second.due += event.delay * kTicksPerMillisecond;
                if (next->second.due <= now) // fell behind: the next one is a whole period away
                    next->second.due = now + event.delay * kTicksPerMillisecond;
            } else {
                timers.events.erase(next);
            }
            timers.running = event.id;
            ResetEvent(timers.idle);
            guard.unlock();
            Fire(event);
            guard.lock();
            ProcessTimers& after = g_processes[process];
            after.running = 0;
            SetEvent(after.idle);
            if (!(event.flags & TIME_PERIODIC))
                EndEvent(event);
            continue;
        }
        wake = timers.wake;
        due = next->second.due;
        guard.unlock();
        LARGE_INTEGER timeout;
        timeout.QuadPart = -static_cast<LONGLONG>(due - now);
        ntdll::NtWaitForSingleObject(static_cast<ntemu::UserHandle>(reinterpret_cast<ULONG_PTR>(wake)), FALSE,
                                     &timeout);
    }
}

} // namespace
} // namespace winmm

using namespace winmm;

DWORD WINAPI timeGetTime() {
    return static_cast<DWORD>(InterruptTime() / kTicksPerMillisecond);
}

MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc) {
    if (!ptc || cbtc < sizeof(TIMECAPS))
        return TIMERR_STRUCT;
    ptc->wPeriodMin = kPeriodMin;
    ptc->wPeriodMax = kPeriodMax;
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) {
    if (uPeriod < kPeriodMin || uPeriod > kPeriodMax)
        return TIMERR_NOCANDO;
    return ChangeResolution(uPeriod, true) ? TIMERR_NOERROR : TIMERR_NOCANDO;
}

MMRESULT WINAPI timeEndPeriod(UINT uPeriod) {
    if (uPeriod < kPeriodMin || uPeriod > kPeriodMax)
        return TIMERR_NOCANDO;
    return ChangeResolution(uPeriod, false) ? TIMERR_NOERROR : TIMERR_NOCANDO;
}

MMRESULT WINAPI timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                             UINT fuEvent) {
    const UINT known = TIME_PERIODIC | TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE | TIME_KILL_SYNCHRONOUS;
    if (uDelay < kPeriodMin || uDelay > kPeriodMax || !lpTimeProc || (fuEvent & ~known) ||
        (fuEvent & TIME_CALLBACK_EVENT_SET && fuEvent & TIME_CALLBACK_EVENT_PULSE))
        return 0;
    TimerEvent event;
    event.delay = uDelay;
    event.resolution = std::clamp(uResolution, kPeriodMin, kPeriodMax);
    event.routine = lpTimeProc;
    event.user = dwUser;
    event.flags = fuEvent;
    if (!ChangeResolution(event.resolution, true))
        return 0;
    std::lock_guard guard(g_lock);
    ProcessTimers& timers = g_processes[CurrentProcess()];
    if (!timers.wake) {
        timers.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        timers.idle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    }
    if (!timers.thread) {
        timers.thread = CreateThread(nullptr, 0, TimerThread, nullptr, 0, &timers.threadId);
        if (!timers.thread) {
            ChangeResolution(event.resolution, false);
            return 0;
        }
    }
    event.id = g_nextId++;
    event.due = InterruptTime() + uDelay * kTicksPerMillisecond;
    timers.events[event.id] = event;
    SetEvent(timers.wake);
    return event.id;
}

MMRESULT WINAPI timeKillEvent(UINT uTimerID) {
    HANDLE idle = nullptr;
    {
        std::lock_guard guard(g_lock);
        auto process = g_processes.find(CurrentProcess());
        if (process == g_processes.end())
            return MMSYSERR_INVALPARAM;
        ProcessTimers& timers = process->second;
        auto found = timers.events.find(uTimerID);
        if (found == timers.events.end())
            return MMSYSERR_INVALPARAM;
        EndEvent(found->second);
        timers.events.erase(found);
        SetEvent(timers.wake);
        if (timers.running == uTimerID && timers.threadId != GetCurrentThreadId())
            idle = timers.idle;
    }
    // The routine that runs now returns before the event is gone for good.
    if (idle)
        WaitForSingleObject(idle, INFINITE);
    return TIMERR_NOERROR;
}
