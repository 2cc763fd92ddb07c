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
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
            // Sleep only for what is left, so an early wake-up does not double the wait.
            LARGE_INTEGER interval;
            interval.QuadPart = -static_cast<LONGLONG>(left);
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        } else {
            KeStallExecutionProcessor(StallStepMicroseconds);
        }
    }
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
