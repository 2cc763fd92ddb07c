// The machine clock of the emulated kernel: the time, moving the virtual
// clock by hand, device events scheduled on the clock, the timer resolution
// in force, and waits outside the kernel that must not stall the clock.
#pragma once

#include <nt/ke.h>

#include <functional>
#include <string>
#include <vector>

namespace ntemu {

// Interrupt time: 100 ns units since boot (KeQueryInterruptTime).
ULONGLONG Now();
// System time: 100 ns units since 1601 (KeQuerySystemTime).
LONGLONG SystemTimeNow();
bool ClockIsVirtual();

// Virtual clock: moves the clock on by `interval` (to `time`), firing on the
// calling thread everything that falls due on the way, in time order. The
// caller becomes an emulated thread. Ignored on the real clock.
void AdvanceClock(ULONGLONG interval);
void AdvanceClockTo(ULONGLONG time);

// Devices schedule work at absolute interrupt times. On the virtual clock a
// due event runs on the thread that moves the clock (the kernel's clock
// thread when every emulated thread waits, or a thread that stalls or calls
// AdvanceClock), before the clock moves past it; on the real clock it runs
// on the kernel's clock thread. Events due at the same time run in the order
// they were scheduled. The callback runs at PASSIVE_LEVEL as an emulated
// thread and may raise interrupts (ntemu/interrupts.h). An event due now or
// earlier runs at the next chance, never inside ScheduleDeviceEvent.
typedef ULONGLONG DeviceEventId;
DeviceEventId ScheduleDeviceEvent(ULONGLONG due, std::function<void()> callback);
// TRUE when the event was still pending (it then never runs).
bool CancelDeviceEvent(DeviceEventId id);

// The timer resolution in force, 100 ns units (ExSetTimerResolution).
ULONG TimerResolution();

// How often the kernel's clock thread woke on the host since boot, how many
// of those wakes fired nothing before it slept again (a wake that carried no
// emulated work), and, on the paced clock, how often a thread that stalls or
// advances the clock waited for host time to catch up. With it, where the
// clock thread's host time went (nanoseconds of host time since boot): firing
// events (with their interrupts and the DPCs it runs), waiting with events
// queued for the running emulated threads to block (time that stood still on
// the virtual and paced clocks), waiting for host time to reach the next event
// (real and paced), waiting with nothing queued, and sleeping while a blocked
// thread fires for it; and how many events it fired. On the virtual and paced
// clocks a thread whose block leaves no emulated thread running fires the due
// events itself: how often that happened, the events so fired and the host
// time it took.
struct ClockWakeCounts {
    ULONGLONG wakes = 0;
    ULONGLONG idle = 0;
    ULONGLONG holds = 0;
    ULONGLONG firingNanoseconds = 0;
    ULONGLONG standingStillNanoseconds = 0;
    ULONGLONG standingStillWaits = 0;
    ULONGLONG hostTimeNanoseconds = 0;
    ULONGLONG nothingDueNanoseconds = 0;
    ULONGLONG anotherFiresNanoseconds = 0;
    ULONGLONG eventsFired = 0;
    ULONGLONG blockedSteps = 0;
    ULONGLONG eventsFiredByBlocked = 0;
    ULONGLONG blockedFiringNanoseconds = 0;
};
ClockWakeCounts ClockThreadWakes();

// The dispatch trace (KernelConfig::traceDispatch): every interrupt service
// routine call and every DPC, in the order they started, with the interrupt
// time, the processor and the routine. Routines are named by their module
// and offset ("libhcx824.so+0x1a2b0"), so two runs of one build compare
// equal even when a driver is loaded at another address. On the virtual
// clock two runs with the same inputs give the same trace.
struct DispatchRecord {
    enum class Kind { Interrupt, Dpc } kind = Kind::Dpc;
    ULONGLONG time = 0;
    ULONG processor = 0;
    ULONG vector = 0; // interrupts: the vector
    std::string routine;
    bool operator==(const DispatchRecord&) const = default;
};
std::vector<DispatchRecord> DispatchTrace();
void ClearDispatchTrace();
std::string FormatDispatchRecord(const DispatchRecord& record);

// Host code that blocks outside the kernel (a socket read, joining a host
// thread) wraps the block in this scope: the thread counts as waiting, so
// the virtual clock goes on, and as wakeable from outside, so the kernel does
// not take everyone's waiting for a deadlock. No effect on a thread that is
// not an emulated thread.
class ExternalWaitScope {
public:
    ExternalWaitScope();
    ~ExternalWaitScope();
    ExternalWaitScope(const ExternalWaitScope&) = delete;
    ExternalWaitScope& operator=(const ExternalWaitScope&) = delete;

private:
    bool active_;
};

} // namespace ntemu
