// Millisecond clock, delays and deadlines.
#include "kservices.h"

namespace {

// Busy-wait step at DISPATCH_LEVEL: short enough to end close to the
// deadline, long enough not to flood the clock with reads.
const ULONG StallStepMicroseconds = 50;

LONGLONG SystemTimeNow() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// One step of a wait for at most the interval (100-nanosecond units): a sleep
// below DISPATCH_LEVEL (only for what is left, so an early wake-up does not
// double the wait), a short busy-wait at or above it.
VOID WaitStep(ULONGLONG interval) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        LARGE_INTEGER relative;
        relative.QuadPart = -static_cast<LONGLONG>(interval);
        KeDelayExecutionThread(KernelMode, FALSE, &relative);
    } else {
        KeStallExecutionProcessor(StallStepMicroseconds);
    }
}

} // namespace

ULONGLONG QueryTickMs() {
    // KeQueryTickCount reads the 64-bit count consistently (its high words agree).
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<ULONGLONG>(ticks.QuadPart) * KeQueryTimeIncrement() / 10000;
}

// The tick clock moves in steps of a whole tick (15.625 ms), so a wait by it
// alone may end almost a tick early: the delay lasts until both the tick
// clock and the interrupt time have moved on by the full time.
VOID DelayMs(ULONG Milliseconds) {
    if (Milliseconds == 0)
        return;
    const ULONGLONG tickDeadline = QueryTickMs() + Milliseconds;
    const ULONGLONG timeDeadline = KeQueryInterruptTime() + ULONGLONG{Milliseconds} * 10000;
    for (;;) {
        const ULONGLONG tickNow = QueryTickMs();
        const ULONGLONG timeNow = KeQueryInterruptTime();
        const ULONGLONG tickLeft = tickNow < tickDeadline ? (tickDeadline - tickNow) * 10000 : 0;
        const ULONGLONG timeLeft = timeNow < timeDeadline ? timeDeadline - timeNow : 0;
        const ULONGLONG left = tickLeft > timeLeft ? tickLeft : timeLeft;
        if (left == 0)
            return;
        WaitStep(left);
    }
}

VOID PollDelayMs(ULONG Milliseconds) {
    const ULONGLONG deadline = KeQueryInterruptTime() + ULONGLONG{Milliseconds} * 10000;
    for (ULONGLONG now = KeQueryInterruptTime(); now < deadline; now = KeQueryInterruptTime())
        WaitStep(deadline - now);
}

ULONG SetDeadline(ULONG Milliseconds, PLARGE_INTEGER Deadline) {
    Deadline->QuadPart = SystemTimeNow() + static_cast<LONGLONG>(Milliseconds) * 10000;
    return 1;
}

ULONG DeadlinePassed(LARGE_INTEGER Deadline, ULONG WaitMilliseconds) {
    if (WaitMilliseconds != 0)
        DelayMs(WaitMilliseconds);
    return SystemTimeNow() >= Deadline.QuadPart ? 1 : 0;
}
