// The machine clock: virtual or real time, the queue of timer expirations,
// wait time-outs and device events, the clock thread that fires them, the
// timer resolution, kernel timers, delays, stalls and the deadlock check.
#include "ke_internal.h"

#include "../ps/user_mode.h"

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <thread>

namespace ke {

constinit thread_local bool holdsEventSpare __attribute__((tls_model("initial-exec"))) = false;

namespace {

bool IsVirtual() {
    return K().config.clockMode == ntemu::ClockMode::Virtual;
}

bool IsPaced() {
    return K().config.clockMode == ntemu::ClockMode::Paced;
}

// Virtual and paced time stand still while an emulated thread runs; the
// thread that moves the clock sets it.
bool StandsStill() {
    return K().config.clockMode != ntemu::ClockMode::Real;
}

ULONGLONG RealNow() {
    Kernel& k = K();
    auto elapsed = std::chrono::steady_clock::now() - k.realStart;
    double units = std::chrono::duration<double, std::nano>(elapsed).count() / 100.0 * k.config.realSpeed;
    return units > 0 ? static_cast<ULONGLONG>(units) : 0;
}

std::chrono::steady_clock::time_point HostTimeOf(ULONGLONG due) {
    Kernel& k = K();
    double nanoseconds = static_cast<double>(due) * 100.0 / k.config.realSpeed;
    return k.realStart + std::chrono::nanoseconds(static_cast<long long>(nanoseconds));
}

bool Rounded(const ClockEvent& event) {
    return event.kind != ClockEvent::Kind::Device;
}

// Tells the timer or the waiting thread where its event is queued (a device
// event's id is its sequence, which stays).
void RecordKeyLocked(ClockEvent& event, const EventKey& key) {
    if (event.kind == ClockEvent::Kind::Timer) {
        event.timer->DueTime.QuadPart = key.first;
        event.timer->QueueSequence = key.second;
    } else if (event.kind == ClockEvent::Kind::Timeout) {
        event.thread->TimeoutKey = key;
    }
}

// The timer resolution changed: kernel expirations move to the new ticks.
void RekeyLocked() {
    Kernel& k = K();
    k.events.Rekey(
        [](const EventKey& key, const ClockEvent& event) {
            return Rounded(event) ? RoundToTick(event.exact) : key.first;
        },
        [](const EventKey& key, ClockEvent& event) { RecordKeyLocked(event, key); });
    WakeClockLocked();
}

void RunDeviceCallback(Lock& lock, std::function<void()>& callback, bool onClockThread) {
    Kernel& k = K();
    PKTHREAD self = tls.thread;
    if (onClockThread) {
        self->State = RunState::Running;
        ++k.running;
    }
    lock.unlock();
    if (!onClockThread) {
        callback();
        lock.lock();
        return;
    }
    try {
        callback();
        if (tls.irql != PASSIVE_LEVEL || tls.spinLocks != 0)
            BugCheck(IRQL_UNEXPECTED_VALUE, static_cast<ULONG_PTR>(tls.irql) << 16, tls.spinLocks, 0, 0,
                     "a device event returned at a raised IRQL or holding a spin lock");
    } catch (ThreadStop&) {
    }
    tls.irql = PASSIVE_LEVEL;
    tls.spinLocks = 0;
    lock.lock();
    --k.running;
    self->State = RunState::Idle;
}

void FireEventLocked(Lock& lock, bool onClockThread);

// Before a device event's callback runs on the firing thread: the spare slot
// for the event the callback schedules (none when another thread holds it or
// the queue is full; its events then take the lock as always).
void HoldEventSpareLocked() {
    Kernel::EventSpare& spare = K().eventSpare;
    if (spare.held || (!spare.usedLast && ++spare.passedOver % 64 != 0))
        return;
    spare.reservation = K().events.Reserve();
    if (spare.reservation.sequence == 0)
        return;
    spare.held = true;
    spare.state.store(Kernel::EventSpare::kUnused, std::memory_order_relaxed);
    holdsEventSpare = true;
}

void FireNextLocked(Lock& lock, bool onClockThread) {
    if (onClockThread) {
        // The event's DPCs (an interrupt's, a timer's) run on this thread when
        // their processor is idle: no host thread to wake for them.
        tls.thread->RunsDpcsInline = true;
        FireEventLocked(lock, true);
        RunInlineDpcsLocked(lock);
        tls.thread->RunsDpcsInline = false;
        return;
    }
    FireEventLocked(lock, false);
}

void FireEventLocked(Lock& lock, bool onClockThread) {
    Kernel& k = K();
    const ULONGLONG due = k.events.Top().first;
    ClockEvent event = k.events.TakeTop();
    // Written under the lock; a release store is all Now()'s acquire load
    // needs (a sequentially consistent one costs a locked exchange per event).
    if (due > k.now.load(std::memory_order_relaxed))
        k.now.store(due, std::memory_order_release);
    switch (event.kind) {
    case ClockEvent::Kind::Timer:
        ExpireTimerLocked(event.timer);
        break;
    case ClockEvent::Kind::Timeout:
        event.thread->HasTimeout = false;
        UnwaitLocked(event.thread, STATUS_TIMEOUT);
        break;
    case ClockEvent::Kind::Device:
        if (onClockThread)
            HoldEventSpareLocked();
        RunDeviceCallback(lock, event.callback, onClockThread);
        break;
    }
}

std::string DescribeWaitLocked(PKTHREAD thread) {
    std::string text = "  " + DescribeThread(thread) + " waits";
    if (thread->BlockReason)
        text += " in " + std::string(thread->BlockReason);
    if (thread->WaitCount > 1)
        text += thread->WaitType == WaitAll ? " for all of" : " for any of";
    for (ULONG i = 0; i < thread->WaitCount; ++i) {
        auto* header = static_cast<PDISPATCHER_HEADER>(thread->WaitBlocks[i].Object);
        char address[24];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(header));
        text += (i ? ", " : " for ") + std::string(ObjectTypeName(header->Type)) + " " + address;
        if (header->Type == MutantObject) {
            PKTHREAD owner = reinterpret_cast<PKMUTANT>(header)->OwnerThread;
            text += owner ? " (owned by " + DescribeThread(owner) + ")" : " (not owned)";
        }
        if (header->Type == ThreadObject)
            text += " (" + DescribeThread(reinterpret_cast<PKTHREAD>(header)) + " to end)";
    }
    return text + (thread->WaitAlertable ? ", alertable\n" : "\n");
}

// The paced clock thread wakes on the boundaries of the pacing quantum (host
// time from boot) and then fires, in order and each at its own instant, every
// event that host time has reached: fewer host wakes, and the machine trails
// host time by at most a quantum.
std::chrono::steady_clock::time_point PacingWakeAt(std::chrono::steady_clock::time_point due) {
    Kernel& k = K();
    const auto quantum = std::chrono::microseconds(k.config.pacingQuantumMicroseconds);
    if (quantum.count() <= 0)
        return due;
    const auto sinceStart = due - k.realStart;
    const auto quanta = (sinceStart + quantum - std::chrono::nanoseconds(1)) / quantum;
    return k.realStart + quanta * quantum;
}

ULONGLONG NanosecondsOf(std::chrono::steady_clock::duration span) {
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(span).count());
}

// The clock thread sleeps for host time (real and paced) and wakes by itself
// no later than the queue's first event needs it.
bool ClockThreadWakesInTimeLocked() {
    Kernel& k = K();
    if (IsVirtual() || k.events.Empty() || k.clockSleepsUntil == std::chrono::steady_clock::time_point{})
        return false;
    const auto due = HostTimeOf(k.events.Top().first);
    return k.clockSleepsUntil <= (IsPaced() ? PacingWakeAt(due) : due);
}

// A thread other than the clock thread may fire the queue's first event now:
// no emulated thread runs, the kernel does not stop, and on the paced clock
// host time has reached the event (lock held).
bool NextEventMayFireLocked() {
    Kernel& k = K();
    if (k.stopping || k.running != 0 || k.events.Empty() || !k.clockThread)
        return false;
    return !IsPaced() || HostTimeOf(k.events.Top().first) <= std::chrono::steady_clock::now();
}

// Fires the due events on the calling host thread, whose emulated thread is
// blocked, as the clock thread: under its thread object, processor number and
// rules (device events at PASSIVE_LEVEL, the DPCs they queue to idle
// processors run inline, as those processors), so that what runs sees the
// same as when the clock thread fires it, and runs repeat. It stops as soon
// as an emulated thread runs again (its own, once woken) or nothing may fire.
void FireAsClockThreadLocked(Lock& lock, PKTHREAD blocked) {
    Kernel& k = K();
    const FastState own = tls;
    // What runs here is kernel code, also on a thread of a user program.
    SystemServiceScope kernelCode;
    tls.thread = k.clockThread;
    tls.irql = PASSIVE_LEVEL;
    tls.spinLocks = 0;
    tls.deferredInterrupts = 0;
    k.clockStepper = blocked;
    const auto start = std::chrono::steady_clock::now();
    ULONGLONG fired = 0;
    do {
        FireNextLocked(lock, true);
        ++fired;
    } while (!blocked->Woken && NextEventMayFireLocked());
    k.clockStepper = nullptr;
    ntemu::ClockWakeCounts& counts = k.clockWakes;
    ++counts.blockedSteps;
    counts.eventsFiredByBlocked += fired;
    counts.blockedFiringNanoseconds += NanosecondsOf(std::chrono::steady_clock::now() - start);
    tls = own;
}

// The clock thread's host sleeps: counts each wake, a wake after which it
// fired nothing before sleeping again as woken for nothing, and the host time
// of each sleep by what it waited for; the time between sleeps is firing.
class ClockSleeps {
public:
    enum class Reason { StandingStill, HostTime, NothingDue, AnotherFires };

    template <typename Wait>
    void Sleep(Reason reason, Wait&& wait) {
        ntemu::ClockWakeCounts& counts = K().clockWakes;
        if (woke_ && !fired_)
            ++counts.idle;
        const auto asleep = std::chrono::steady_clock::now();
        counts.firingNanoseconds += NanosecondsOf(asleep - awake_);
        wait();
        awake_ = std::chrono::steady_clock::now();
        const ULONGLONG slept = NanosecondsOf(awake_ - asleep);
        switch (reason) {
        case Reason::StandingStill:
            counts.standingStillNanoseconds += slept;
            ++counts.standingStillWaits;
            break;
        case Reason::HostTime:
            counts.hostTimeNanoseconds += slept;
            break;
        case Reason::NothingDue:
            counts.nothingDueNanoseconds += slept;
            break;
        case Reason::AnotherFires:
            counts.anotherFiresNanoseconds += slept;
            break;
        }
        ++counts.wakes;
        woke_ = true;
        fired_ = false;
    }
    void Fired() {
        fired_ = true;
        ++K().clockWakes.eventsFired;
    }

private:
    bool woke_ = false;
    bool fired_ = false;
    std::chrono::steady_clock::time_point awake_ = std::chrono::steady_clock::now();
};

void ClockMain(PKTHREAD self) {
    AdoptThread(self);
    Kernel& k = K();
    Lock lock(k.lock);
    ULONGLONG lastChecked = ~0ULL;
    ClockSleeps sleeps;
    while (!k.stopping) {
        if (k.clockStepper) {
            // A blocked thread fires the events meanwhile; it wakes this one when it stops.
            sleeps.Sleep(ClockSleeps::Reason::AnotherFires, [&] { k.clockWake.wait(lock); });
            continue;
        }
        const bool standsStill = StandsStill();
        const bool everyoneBlocked = k.running == 0 && k.external == 0;
        if (k.events.Empty() || (standsStill && k.running > 0)) {
            if (k.events.Empty() && everyoneBlocked && k.changes != lastChecked) {
                // Give threads that are about to enter the kernel a moment
                // before taking everyone's waiting for a deadlock.
                ULONGLONG before = k.changes;
                sleeps.Sleep(ClockSleeps::Reason::NothingDue,
                             [&] { k.clockWake.wait_for(lock, std::chrono::milliseconds(100)); });
                if (!k.stopping && k.events.Empty() && k.running == 0 && k.external == 0 &&
                    k.changes == before) {
                    lastChecked = k.changes;
                    CheckDeadlockLocked();
                }
                continue;
            }
            sleeps.Sleep(k.events.Empty() ? ClockSleeps::Reason::NothingDue : ClockSleeps::Reason::StandingStill,
                         [&] { k.clockWake.wait(lock); });
            continue;
        }
        if (!IsVirtual()) {
            // Real and paced: not before host time reaches the event. A paced
            // clock whose host was late fires at once, at the event's own
            // instant, and so catches up.
            const ULONGLONG due = k.events.Top().first;
            const auto dueOnHost = HostTimeOf(due);
            if (dueOnHost > std::chrono::steady_clock::now()) {
                const auto wakeAt = IsPaced() ? PacingWakeAt(dueOnHost) : dueOnHost;
                k.clockSleepsUntil = wakeAt;
                sleeps.Sleep(ClockSleeps::Reason::HostTime, [&] { k.clockWake.wait_until(lock, wakeAt); });
                k.clockSleepsUntil = {};
                continue;
            }
        }
        sleeps.Fired();
        FireNextLocked(lock, true);
    }
}

} // namespace

void SettleEventSpareLocked() {
    Kernel& k = K();
    Kernel::EventSpare& spare = k.eventSpare;
    holdsEventSpare = false;
    if (!spare.held)
        return; // the clock stopped meanwhile and emptied its queue
    spare.held = false;
    const uint8_t state = spare.state.load(std::memory_order_acquire);
    spare.usedLast = state != Kernel::EventSpare::kUnused;
    if (state != Kernel::EventSpare::kFilled) {
        k.events.Release(spare.reservation);
        if (state == Kernel::EventSpare::kCancelled)
            spare.event.callback = nullptr; // a cancelled event's callback goes now
        return;
    }
    spare.event.exact = spare.due;
    k.events.InsertReserved(spare.reservation, spare.due, std::move(spare.event));
    if (spare.event.callback)
        spare.event.callback = nullptr;
    if (k.running == 0 || !StandsStill())
        NotifyClockLocked();
}

void NotifyClockLocked() {
    if (K().clockStepper || ClockThreadWakesInTimeLocked())
        return;
    WakeClockLocked();
}

void LastRunningThreadBlockedLocked(Lock& lock, PKTHREAD thread) {
    Kernel& k = K();
    // The clock thread itself (a device event that waits) and a wait while
    // another thread fires leave the clock to the clock thread.
    if (StandsStill() && !k.clockStepper && thread != k.clockThread && NextEventMayFireLocked()) {
        FireAsClockThreadLocked(lock, thread);
        if (k.running != 0)
            return;
    }
    NotifyClockLocked();
}

ULONGLONG Now() {
    Kernel& k = K();
    if (!k.booted.load(std::memory_order_relaxed) || StandsStill())
        return k.now.load(std::memory_order_acquire);
    return RealNow();
}

ULONGLONG RoundToTick(ULONGLONG exact) {
    ULONGLONG resolution = K().resolution.load(std::memory_order_relaxed);
    return (exact + resolution - 1) / resolution * resolution;
}

ULONGLONG DueFromInterval(LONGLONG interval) {
    ULONGLONG now = Now();
    if (interval < 0) {
        ULONGLONG relative = static_cast<ULONGLONG>(-(interval + 1)) + 1;
        return relative > ~0ULL - now ? ~0ULL / 2 : now + relative;
    }
    LONGLONG sinceBoot = interval - K().bootSystemTime;
    if (sinceBoot <= 0 || static_cast<ULONGLONG>(sinceBoot) < now)
        return now;
    return static_cast<ULONGLONG>(sinceBoot);
}

EventKey ScheduleLocked(ClockEvent&& event, ULONGLONG due) {
    Kernel& k = K();
    event.exact = due;
    ClockEvent* queued = nullptr;
    const EventKey key = k.events.Insert(Rounded(event) ? RoundToTick(due) : due, std::move(event), &queued);
    if (!queued) {
        // Millions of timers, time-outs and device events at once: a runaway.
        std::fprintf(stderr, "emulated kernel: the clock's queue is full (%zu events)\n", k.events.Size());
        std::abort();
    }
    RecordKeyLocked(*queued, key);
    if (k.running == 0 || !StandsStill())
        NotifyClockLocked();
    return key;
}

void CancelLocked(const EventKey& key) {
    if (K().events.Find(key))
        K().events.Take(key);
}

void ExpireTimerLocked(PKTIMER timer) {
    Kernel& k = K();
    timer->Header.Inserted = FALSE;
    timer->Header.SignalState = 1;
    SignalObjectLocked(&timer->Header);
    if (timer->Dpc) {
        LARGE_INTEGER systemTime;
        systemTime.QuadPart = k.bootSystemTime + static_cast<LONGLONG>(Now());
        InsertQueueDpcLocked(
            timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime.LowPart)),
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(systemTime.HighPart))));
    }
    if (timer->Period > 0) {
        ClockEvent event;
        event.kind = ClockEvent::Kind::Timer;
        event.timer = timer;
        timer->ExactDueTime += static_cast<ULONGLONG>(timer->Period) * 10000;
        timer->Header.Inserted = TRUE;
        ScheduleLocked(std::move(event), timer->ExactDueTime);
    }
}

void CheckDeadlockLocked() {
    Kernel& k = K();
    std::vector<PKTHREAD> waiting;
    for (const auto& thread : k.threads)
        if (thread->State == RunState::Waiting && !thread->Woken)
            waiting.push_back(thread.get());
    if (waiting.empty())
        return;
    PKTHREAD victim = nullptr;
    for (PKTHREAD thread : waiting)
        if (!victim && thread->CatcherDepth > 0)
            victim = thread;
    for (PKTHREAD thread : waiting)
        if (!victim && thread->Kind == ThreadKind::Foreign)
            victim = thread;
    if (!victim)
        victim = waiting.front();
    std::string detail = "every emulated thread waits for ever and nothing is due:\n";
    for (PKTHREAD thread : waiting)
        detail += DescribeWaitLocked(thread);
    auto report = std::make_unique<ntemu::BugCheckReport>();
    report->code = DEADLOCK_DETECTED;
    report->parameters[0] = waiting.size();
    report->parameters[1] = reinterpret_cast<ULONG_PTR>(waiting.front());
    report->parameters[2] =
        waiting.front()->WaitCount ? reinterpret_cast<ULONG_PTR>(waiting.front()->WaitBlocks[0].Object) : 0;
    report->thread = victim;
    report->detail = std::move(detail);
    victim->PendingBugCheck = std::move(report);
    UnwaitLocked(victim, kWakeBugCheck);
}

// Paced clock: the caller waits until host time reaches `time` (the lock is
// released meanwhile). With a pacing quantum it sleeps to the quantum's
// boundary, as the clock thread does: the stalls that follow within the
// quantum then run without waiting, so a bring-up's thousands of short
// stalls cost a host sleep per quantum instead of a spin each. Without a
// quantum it waits for the instant itself, spinning for short waits.
void HoldToHostTime(Lock& lock, ULONGLONG time) {
    const auto due = HostTimeOf(time);
    auto now = std::chrono::steady_clock::now();
    if (now >= due)
        return;
    ++K().clockWakes.holds;
    lock.unlock();
    if (K().config.pacingQuantumMicroseconds > 0) {
        std::this_thread::sleep_until(PacingWakeAt(due));
        lock.lock();
        return;
    }
    constexpr auto kSpinBelow = std::chrono::microseconds(100);
    while (now < due) {
        if (due - now > kSpinBelow)
            std::this_thread::sleep_for(due - now - kSpinBelow / 2);
        else
            YieldProcessor();
        now = std::chrono::steady_clock::now();
    }
    lock.lock();
}

void AdvanceOnCaller(ULONGLONG target) {
    Kernel& k = K();
    CurrentThreadFast();
    Lock lock(k.lock);
    if (!k.booted || !StandsStill()) {
        if (!k.booted && k.now.load() < target)
            k.now.store(target);
        return;
    }
    const bool paced = IsPaced();
    PKTHREAD self = tls.thread;
    const bool collects = !paced && !self->RunsDpcsInline;
    if (collects)
        self->CollectsWokenProcessors = true;
    for (;;) {
        const bool due = !k.events.Empty() && k.events.Top().first <= target;
        const ULONGLONG next = due ? k.events.Top().first : target;
        if (paced && HostTimeOf(next) > std::chrono::steady_clock::now()) {
            // An earlier event may come in while the caller waits: look again.
            HoldToHostTime(lock, next);
            continue;
        }
        if (!due)
            break;
        FireNextLocked(lock, false);
        if (collects)
            AwaitWokenProcessorsLocked(lock);
    }
    if (collects)
        self->CollectsWokenProcessors = false;
    if (k.now.load(std::memory_order_relaxed) < target)
        k.now.store(target, std::memory_order_release);
}

void StartClock() {
    Kernel& k = K();
    k.now.store(0);
    k.clockWakes = {};
    k.realStart = std::chrono::steady_clock::now();
    if (IsVirtual()) {
        // The same date at every boot, so virtual-clock runs repeat.
        k.bootSystemTime = k.config.virtualBootSystemTime;
    } else {
        auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
        k.bootSystemTime = 116444736000000000LL +
                           std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnixEpoch).count() / 100;
    }
    k.resolution.store(kDefaultResolution);
    k.resolutionRequests.clear();
    Lock lock(k.lock);
    PKTHREAD clock = NewThreadLocked(k.systemProcess, ThreadKind::Clock, "clock");
    // The clock thread counts only while it runs a device event.
    --k.running;
    clock->State = RunState::Idle;
    k.clockThread = clock;
    lock.unlock();
    k.clockHost = StartHostThread(ClockMain, clock);
}

void StopClock() {
    Kernel& k = K();
    {
        std::lock_guard guard(k.lock);
        k.clockWake.notify_all();
    }
    if (k.clockHost.joinable())
        k.clockHost.join();
    Lock lock(k.lock);
    // A blocked thread may still be inside an event it fires for the clock thread.
    while (k.clockStepper) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    k.events.Clear();
    k.eventSpare.held = false;
    k.eventSpare.usedLast = true;
    k.eventSpare.passedOver = 0;
    k.eventSpare.event = ClockEvent{};
    k.clockThread = nullptr;
}

} // namespace ke

using namespace ke;

// ---- time ------------------------------------------------------------------------------------------
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = K().bootSystemTime + static_cast<LONGLONG>(Now());
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
    TickCount->QuadPart = static_cast<LONGLONG>(Now() / kDefaultResolution);
}

ULONG KeQueryTimeIncrement() {
    return kDefaultResolution;
}

ULONGLONG KeQueryInterruptTime() {
    return Now();
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency)
        PerformanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER counter;
    counter.QuadPart = static_cast<LONGLONG>(Now());
    return counter;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    NTSTATUS status =
        WaitInternal(0, nullptr, WaitAny, WaitMode, Alertable, Interval, nullptr, "KeDelayExecutionThread");
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
    if (MicroSeconds == 0)
        return;
    Kernel& k = K();
    const ULONGLONG interval = static_cast<ULONGLONG>(MicroSeconds) * 10;
    if (k.booted && StandsStill()) {
        AdvanceOnCaller(Now() + interval);
        return;
    }
    if (!k.booted) {
        auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
        while (std::chrono::steady_clock::now() < end)
            YieldProcessor();
        return;
    }
    const ULONGLONG end = Now() + interval;
    while (Now() < end)
        YieldProcessor();
}

// ---- timers ----------------------------------------------------------------------------------------
VOID KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    {
        // Initialising a timer that is still set takes it out of the queue first.
        std::lock_guard guard(K().lock);
        const EventKey key{Timer->DueTime.QuadPart, Timer->QueueSequence};
        const ClockEvent* found = K().events.Find(key);
        if (found && found->kind == ClockEvent::Kind::Timer && found->timer == Timer)
            K().events.Take(key);
    }
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(ULONG);
    Timer->Header.Absolute = 0;
    Timer->Header.Inserted = FALSE;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    InitializeListHead(&Timer->TimerListEntry);
    Timer->DueTime.QuadPart = 0;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
    Timer->ExactDueTime = 0;
    Timer->QueueSequence = 0;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    RequireIrqlAtMost(DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(Timer));
    Kernel& k = K();
    std::lock_guard guard(k.lock);
    const BOOLEAN wasSet = Timer->Header.Inserted;
    if (wasSet)
        CancelLocked({Timer->DueTime.QuadPart, Timer->QueueSequence});
    Timer->Header.SignalState = 0;
    Timer->Header.Absolute = DueTime.QuadPart > 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period > 0 ? Period : 0;
    Timer->ExactDueTime = DueFromInterval(DueTime.QuadPart);
    Timer->Header.Inserted = TRUE;
    ClockEvent event;
    event.kind = ClockEvent::Kind::Timer;
    event.timer = Timer;
    ScheduleLocked(std::move(event), Timer->ExactDueTime);
    return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    RequireIrqlAtMost(DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(Timer));
    std::lock_guard guard(K().lock);
    if (!Timer->Header.Inserted)
        return FALSE;
    CancelLocked({Timer->DueTime.QuadPart, Timer->QueueSequence});
    Timer->Header.Inserted = FALSE;
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    return __atomic_load_n(&Timer->Header.SignalState, __ATOMIC_ACQUIRE) > 0 ? TRUE : FALSE;
}

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    Kernel& k = K();
    std::lock_guard guard(k.lock);
    ULONG wanted = std::clamp<ULONG>(DesiredTime, kFinestResolution, kDefaultResolution);
    if (SetResolution) {
        k.resolutionRequests.insert(wanted);
    } else if (!k.resolutionRequests.empty()) {
        auto found = k.resolutionRequests.find(wanted);
        k.resolutionRequests.erase(
            found != k.resolutionRequests.end() ? found : std::prev(k.resolutionRequests.end()));
    }
    ULONG resolution = k.resolutionRequests.empty() ? kDefaultResolution : *k.resolutionRequests.begin();
    if (resolution != k.resolution.load()) {
        k.resolution.store(resolution);
        RekeyLocked();
    }
    return resolution;
}

// ---- the emulator's clock API --------------------------------------------------------------------
namespace ntemu {

ULONGLONG Now() {
    return ke::Now();
}

LONGLONG SystemTimeNow() {
    return K().bootSystemTime + static_cast<LONGLONG>(ke::Now());
}

bool ClockIsVirtual() {
    return ke::IsVirtual();
}

void AdvanceClock(ULONGLONG interval) {
    AdvanceOnCaller(ke::Now() + interval);
}

void AdvanceClockTo(ULONGLONG time) {
    AdvanceOnCaller(time);
}

DeviceEventId ScheduleDeviceEvent(ULONGLONG due, std::function<void()> callback) {
    if (holdsEventSpare) {
        // Inside the callback of the event being fired: the spare slot, if
        // this is the first event the callback schedules.
        Kernel::EventSpare& spare = K().eventSpare;
        if (spare.state.load(std::memory_order_relaxed) == Kernel::EventSpare::kUnused) {
            spare.event.kind = ClockEvent::Kind::Device;
            spare.event.callback = std::move(callback);
            spare.due = due;
            spare.state.store(Kernel::EventSpare::kFilled, std::memory_order_release);
            return spare.reservation.sequence;
        }
    }
    ClockEvent event;
    event.kind = ClockEvent::Kind::Device;
    event.callback = std::move(callback);
    std::lock_guard guard(K().lock);
    return ScheduleLocked(std::move(event), due).second;
}

bool CancelDeviceEvent(DeviceEventId id) {
    std::lock_guard guard(K().lock);
    // Still in the spare slot of a thread that fires an event (this thread's
    // own was queued as it took the lock).
    Kernel::EventSpare& spare = K().eventSpare;
    if (spare.held && spare.reservation.sequence == id &&
        spare.state.load(std::memory_order_acquire) == Kernel::EventSpare::kFilled) {
        spare.state.store(Kernel::EventSpare::kCancelled, std::memory_order_relaxed);
        return true;
    }
    EventKey key;
    const ClockEvent* found = K().events.FindSequence(id, &key);
    if (!found || found->kind != ClockEvent::Kind::Device)
        return false;
    K().events.Take(key);
    return true;
}

ULONG TimerResolution() {
    return K().resolution.load();
}

ClockWakeCounts ClockThreadWakes() {
    std::lock_guard guard(K().lock);
    return K().clockWakes;
}

} // namespace ntemu
