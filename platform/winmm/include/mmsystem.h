// The multimedia layer's timer services (winmm): the millisecond clock,
// timer resolution periods and multimedia timer events, which call their
// routine on a timer thread of the process, as Windows does. The wave side
// of the layer comes with its own part of this header later.
#pragma once

#include <windows.h>

typedef UINT MMRESULT;

#define MMSYSERR_NOERROR    0
#define MMSYSERR_ERROR      1
#define MMSYSERR_INVALPARAM 11
#define TIMERR_NOERROR      0
#define TIMERR_BASE         96
#define TIMERR_NOCANDO      (TIMERR_BASE + 1)
#define TIMERR_STRUCT       (TIMERR_BASE + 33)

// uFlags of timeSetEvent: one-shot or periodic, and what happens when the
// event is due (the routine is called, or an event handle is set).
#define TIME_ONESHOT              0x0000
#define TIME_PERIODIC             0x0001
#define TIME_CALLBACK_FUNCTION    0x0000
#define TIME_CALLBACK_EVENT_SET   0x0010
#define TIME_CALLBACK_EVENT_PULSE 0x0020
#define TIME_KILL_SYNCHRONOUS     0x0100

typedef void(CALLBACK* LPTIMECALLBACK)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

typedef struct timecaps_tag {
    UINT wPeriodMin;
    UINT wPeriodMax;
} TIMECAPS, *PTIMECAPS, *LPTIMECAPS;

// Milliseconds since the machine started, to the millisecond (not in steps
// of the clock tick as GetTickCount); wraps after 49.7 days.
DWORD WINAPI timeGetTime();
// Periods of 1 to 1000000 ms.
MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc);
// Asks for a timer resolution of uPeriod ms while it is in force (the finest
// request of the machine wins); each timeBeginPeriod needs its
// timeEndPeriod with the same period (TIMERR_NOCANDO otherwise). What a
// process leaves in force ends with it.
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);
// Starts a timer event due after uDelay ms (1 .. 1000000), once or every
// uDelay ms, measured from its start so that the events keep their rate.
// The routine runs on the process's timer thread, one event at a time,
// with (id, 0, dwUser, 0, 0); with TIME_CALLBACK_EVENT_SET lpTimeProc is an
// event handle that is set instead. uResolution is held in force as a
// timer resolution while the event lives (0: the finest). Answers the
// event's id, or 0.
MMRESULT WINAPI timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                             UINT fuEvent);
// Ends the event: its routine is not called again, and when it is running
// on the timer thread just now, timeKillEvent waits for it to return (unless
// called from the routine itself). MMSYSERR_INVALPARAM for an unknown id.
MMRESULT WINAPI timeKillEvent(UINT uTimerID);
