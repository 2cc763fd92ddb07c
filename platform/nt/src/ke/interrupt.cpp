// Interrupt objects and lines: connecting service routines to vectors,
// running them when a device asserts a line (on the device's thread, at the
// routine's IRQL under its spin lock), synchronising with them, and the
// detection of interrupt storms.
#include "ke_internal.h"

#include <nt/pool.h>
#include <ntemu/interrupts.h>

#include <algorithm>
#include <map>

struct _KINTERRUPT {
    CSHORT Type;
    ULONG Vector;
    KIRQL Irql;
    KIRQL SynchronizeIrql;
    KINTERRUPT_MODE Mode;
    BOOLEAN ShareVector;
    PKSERVICE_ROUTINE ServiceRoutine;
    PVOID ServiceContext;
    PKSPIN_LOCK ActualLock;
    KSPIN_LOCK SpinLock;
};

namespace ke {
namespace {

constexpr ULONG kInterruptTag = 0x496E7472; // 'Intr'

struct Line {
    std::vector<PKINTERRUPT> connected; // in connection order
    // Written under the lines' lock when raised, without it when lowered.
    std::atomic<bool> asserted{false};
    ULONG latchedPending = 0;
    bool delivering = false; // a thread runs the service loop of this line
    ULONGLONG serviced = 0;
};

struct Lines {
    // Held while service routines run, so a disconnect waits for them;
    // recursive because a routine's register write may change its own line.
    RecursiveHostLock lock;
    // Every line used since the process started, by vector (a reset clears
    // them, it does not remove them): a line once found stays where it is.
    std::map<ULONG, std::unique_ptr<Line>> lines;
    // The lines of the low vectors, found without the lock: lowering a line
    // and asking whether it is raised take no lock.
    static constexpr ULONG kDirect = 256;
    std::atomic<Line*> direct[kDirect] = {};
};

Lines& L() {
    static Lines* lines = new Lines;
    return *lines;
}

// The line of `vector`, made on first use (lines' lock held). A low vector
// once used is found in the direct table, not searched for.
Line& LineLocked(ULONG vector) {
    Lines& lines = L();
    if (vector < Lines::kDirect)
        if (Line* known = lines.direct[vector].load(std::memory_order_relaxed))
            return *known;
    std::unique_ptr<Line>& line = lines.lines[vector];
    if (!line) {
        line = std::make_unique<Line>();
        if (vector < Lines::kDirect)
            lines.direct[vector].store(line.get(), std::memory_order_release);
    }
    return *line;
}

// The line of `vector` if it was ever used (lines' lock held).
Line* FindLineLocked(ULONG vector) {
    auto found = L().lines.find(vector);
    return found == L().lines.end() ? nullptr : found->second.get();
}

// Vectors asserted while the calling processor ran above DISPATCH_LEVEL, in
// the order they came, each once: a delivery services its line until it is
// quiet (every latched signal, a level line until it drops), so a second
// entry for the same vector would find nothing to do. A fixed array of the
// thread's own, so that deferring costs neither the heap nor the TLS
// resolver; more distinct vectors than it holds go on in a list.
struct DeferredVectors {
    static constexpr ULONG kCapacity = 16;
    ULONG vectors[kCapacity];
    ULONG count;
};
thread_local DeferredVectors deferredVectors __attribute__((tls_model("initial-exec"))){{}, 0};
thread_local std::vector<ULONG> deferredBeyond __attribute__((tls_model("initial-exec")));

ULONG DeferredCount() {
    return deferredVectors.count + static_cast<ULONG>(deferredVectors.count == DeferredVectors::kCapacity
                                                          ? deferredBeyond.size()
                                                          : 0);
}

void DeferVector(ULONG vector) {
    DeferredVectors& deferred = deferredVectors;
    for (ULONG i = 0; i < deferred.count; ++i)
        if (deferred.vectors[i] == vector)
            return;
    if (deferred.count < DeferredVectors::kCapacity) {
        deferred.vectors[deferred.count++] = vector;
    } else if (std::find(deferredBeyond.begin(), deferredBeyond.end(), vector) == deferredBeyond.end()) {
        deferredBeyond.push_back(vector);
    }
    tls.deferredInterrupts = DeferredCount();
}

// Raises to the routine's IRQL and takes its spin lock; undoes both even
// when the routine ends in a bug check.
class ServiceFrame {
public:
    explicit ServiceFrame(PKINTERRUPT interrupt) : interrupt_(interrupt), saved_(tls.irql) {
        tls.irql = interrupt->SynchronizeIrql;
        KeAcquireSpinLockAtDpcLevel(interrupt->ActualLock);
    }
    ~ServiceFrame() {
        if (__atomic_load_n(interrupt_->ActualLock, __ATOMIC_RELAXED) ==
            reinterpret_cast<ULONG_PTR>(tls.thread)) {
            __atomic_store_n(interrupt_->ActualLock, 0, __ATOMIC_RELEASE);
            --tls.spinLocks;
        }
        tls.irql = saved_;
    }
    ServiceFrame(const ServiceFrame&) = delete;
    ServiceFrame& operator=(const ServiceFrame&) = delete;

private:
    PKINTERRUPT interrupt_;
    KIRQL saved_;
};

[[noreturn]] void Storm(ULONG vector, PKINTERRUPT first, ULONG kind) {
    BugCheck(HARDWARE_INTERRUPT_STORM, vector, reinterpret_cast<ULONG_PTR>(first),
             reinterpret_cast<ULONG_PTR>(first ? first->ServiceRoutine : nullptr), kind,
             kind == 1
                 ? "interrupt line " + std::to_string(vector) + " stays asserted and no routine claims it"
                 : "interrupt line " + std::to_string(vector) + " stays asserted although it is serviced");
}

// One round of the line's routines; TRUE when one claimed the interrupt.
bool ServiceRound(Line& line, bool stopAtClaim) {
    bool claimed = false;
    // The line's routines cannot change meanwhile: connecting and
    // disconnecting take the lines' lock, which the delivery holds, and a
    // routine itself runs above the IRQL they may be called at. Indexed all
    // the same, so that a change could not leave a dangling iterator.
    for (size_t i = 0; i < line.connected.size(); ++i) {
        PKINTERRUPT interrupt = line.connected[i];
        BOOLEAN mine;
        if (TracingDispatch())
            TraceDispatch(ntemu::DispatchRecord::Kind::Interrupt, tls.thread->ProcessorNumber, interrupt->Vector,
                          reinterpret_cast<const void*>(interrupt->ServiceRoutine));
        {
            ServiceFrame frame(interrupt);
            mine = interrupt->ServiceRoutine(interrupt, interrupt->ServiceContext);
        }
        ++line.serviced;
        claimed = claimed || mine;
        if (mine && stopAtClaim)
            break;
    }
    return claimed;
}

enum class LineChange { None, Assert, Latch };

void Apply(Line& line, LineChange change) {
    if (change == LineChange::Assert)
        line.asserted.store(true, std::memory_order_relaxed);
    else if (change == LineChange::Latch)
        ++line.latchedPending;
}

// Makes the change to the line (under the lines' lock) and services it: at
// once, or when the processor's IRQL drops to DISPATCH_LEVEL or below.
void Deliver(ULONG vector, LineChange change = LineChange::None) {
    CurrentThreadFast();
    Lines& lines = L();
    if (tls.irql > DISPATCH_LEVEL) {
        // The processor runs at a device level: the interrupt waits until it drops.
        if (change != LineChange::None) {
            std::lock_guard guard(lines.lock);
            Apply(LineLocked(vector), change);
        }
        DeferVector(vector);
        return;
    }
    std::unique_lock lock(lines.lock);
    Line& line = LineLocked(vector);
    Apply(line, change);
    if (line.delivering)
        return; // the loop running on this line sees the new state
    line.delivering = true;
    struct Done {
        Line& line;
        ~Done() { line.delivering = false; }
    } done{line};
    ULONG unclaimedRounds = 0;
    ULONG claimedRounds = 0;
    while (!line.connected.empty()) {
        if (line.connected.front()->Mode == Latched) {
            if (line.latchedPending == 0)
                break;
            --line.latchedPending;
            ServiceRound(line, true);
            continue;
        }
        if (!line.asserted.load(std::memory_order_relaxed))
            break;
        if (ServiceRound(line, false)) {
            unclaimedRounds = 0;
            if (++claimedRounds >= ntemu::kInterruptClaimedStormRounds && line.asserted.load())
                Storm(vector, line.connected.front(), 2);
        } else if (++unclaimedRounds >= ntemu::kInterruptStormRounds && line.asserted.load()) {
            Storm(vector, line.connected.front(), 1);
        }
    }
}

bool ValidIrqls(KIRQL irql, KIRQL synchronizeIrql) {
    return irql > DISPATCH_LEVEL && irql < PROFILE_LEVEL && synchronizeIrql >= irql &&
           synchronizeIrql <= HIGH_LEVEL;
}

} // namespace

void DeliverDeferredInterrupts() {
    DeferredVectors& deferred = deferredVectors;
    if (tls.irql > DISPATCH_LEVEL || deferred.count == 0)
        return;
    // Taken off the list first: a routine run now may defer vectors anew.
    const DeferredVectors taken = deferred;
    std::vector<ULONG> beyond;
    if (taken.count == DeferredVectors::kCapacity)
        beyond.swap(deferredBeyond);
    deferred.count = 0;
    tls.deferredInterrupts = 0;
    for (ULONG i = 0; i < taken.count; ++i)
        Deliver(taken.vectors[i]);
    for (ULONG vector : beyond)
        Deliver(vector);
}

void ResetInterrupts() {
    std::lock_guard guard(L().lock);
    for (auto& [vector, line] : L().lines) {
        line->connected.clear();
        line->asserted.store(false, std::memory_order_relaxed);
        line->latchedPending = 0;
        line->delivering = false;
        line->serviced = 0;
    }
}

} // namespace ke

using namespace ke;

NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine,
                            PVOID ServiceContext, PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql,
                            KIRQL SynchronizeIrql, KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector,
                            KAFFINITY ProcessorEnableMask, BOOLEAN FloatingSave) {
    UNREFERENCED_PARAMETER(ProcessorEnableMask);
    UNREFERENCED_PARAMETER(FloatingSave);
    RequireIrqlAtMost(PASSIVE_LEVEL, Vector);
    if (!InterruptObject || !ServiceRoutine || !ValidIrqls(Irql, SynchronizeIrql))
        return STATUS_INVALID_PARAMETER;
    *InterruptObject = nullptr;
    auto* interrupt =
        static_cast<PKINTERRUPT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_KINTERRUPT), kInterruptTag));
    if (!interrupt)
        return STATUS_INSUFFICIENT_RESOURCES;
    *interrupt = {};
    interrupt->Type = static_cast<CSHORT>(_KOBJECTS::InterruptObject);
    interrupt->Vector = Vector;
    interrupt->Irql = Irql;
    interrupt->SynchronizeIrql = SynchronizeIrql;
    interrupt->Mode = InterruptMode;
    interrupt->ShareVector = ShareVector;
    interrupt->ServiceRoutine = ServiceRoutine;
    interrupt->ServiceContext = ServiceContext;
    KeInitializeSpinLock(&interrupt->SpinLock);
    interrupt->ActualLock = SpinLock ? SpinLock : &interrupt->SpinLock;
    bool assertedNow;
    {
        std::lock_guard guard(L().lock);
        Line& line = LineLocked(Vector);
        if (!line.connected.empty()) {
            PKINTERRUPT first = line.connected.front();
            if (!ShareVector || !first->ShareVector || first->Mode != InterruptMode) {
                ExFreePoolWithTag(interrupt, kInterruptTag);
                return STATUS_INVALID_PARAMETER;
            }
        }
        line.connected.push_back(interrupt);
        assertedNow = line.asserted.load() || line.latchedPending > 0;
    }
    *InterruptObject = interrupt;
    if (assertedNow)
        Deliver(Vector);
    return STATUS_SUCCESS;
}

VOID IoDisconnectInterrupt(PKINTERRUPT InterruptObject) {
    RequireIrqlAtMost(PASSIVE_LEVEL, reinterpret_cast<ULONG_PTR>(InterruptObject));
    {
        std::lock_guard guard(L().lock);
        if (Line* line = FindLineLocked(InterruptObject->Vector))
            std::erase(line->connected, InterruptObject);
    }
    ExFreePoolWithTag(InterruptObject, kInterruptTag);
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext) {
    KIRQL old = KeAcquireInterruptSpinLock(Interrupt);
    BOOLEAN result = SynchronizeRoutine(SynchronizeContext);
    KeReleaseInterruptSpinLock(Interrupt, old);
    return result;
}

KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt) {
    KIRQL old;
    KeRaiseIrql(Interrupt->SynchronizeIrql, &old);
    KeAcquireSpinLockAtDpcLevel(Interrupt->ActualLock);
    return old;
}

VOID KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql) {
    KeReleaseSpinLockFromDpcLevel(Interrupt->ActualLock);
    KeLowerIrql(OldIrql);
}

namespace ntemu {

void AssertInterruptLine(ULONG vector) {
    Deliver(vector, LineChange::Assert);
}

void DeassertInterruptLine(ULONG vector) {
    if (vector < Lines::kDirect) {
        // A line never used is not raised: nothing to lower.
        if (Line* line = L().direct[vector].load(std::memory_order_acquire))
            line->asserted.store(false, std::memory_order_relaxed);
        return;
    }
    std::lock_guard guard(L().lock);
    LineLocked(vector).asserted.store(false, std::memory_order_relaxed);
}

bool InterruptLineAsserted(ULONG vector) {
    if (vector < Lines::kDirect) {
        const Line* line = L().direct[vector].load(std::memory_order_acquire);
        return line && line->asserted.load(std::memory_order_relaxed);
    }
    std::lock_guard guard(L().lock);
    const Line* line = FindLineLocked(vector);
    return line && line->asserted.load(std::memory_order_relaxed);
}

void SignalLatchedInterrupt(ULONG vector) {
    Deliver(vector, LineChange::Latch);
}

ULONG InterruptConnectionCount(ULONG vector) {
    std::lock_guard guard(L().lock);
    const Line* line = FindLineLocked(vector);
    return line ? static_cast<ULONG>(line->connected.size()) : 0;
}

ULONGLONG InterruptServiceCount(ULONG vector) {
    std::lock_guard guard(L().lock);
    const Line* line = FindLineLocked(vector);
    return line ? line->serviced : 0;
}

} // namespace ntemu
