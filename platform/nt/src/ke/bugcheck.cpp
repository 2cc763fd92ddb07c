// Bug checks: building the report of a stopped machine, handing it to a
// catcher armed by a test, recording it for a kernel thread whose faulty path
// is stopped, or printing it and aborting.
#include "ke_internal.h"

#include <cstdio>
#include <cstdlib>

namespace ke {
namespace {

struct CodeName {
    ULONG code;
    const char* name;
};

// BugCheckName searches this from the top and returns the first match. A code missing here still
// works and is only reported as UNKNOWN_BUGCHECK_CODE.
constexpr CodeName kCodeNames[] = {
    {APC_INDEX_MISMATCH, "APC_INDEX_MISMATCH"},
    {INVALID_SOFTWARE_INTERRUPT, "INVALID_SOFTWARE_INTERRUPT"},
    {IRQL_NOT_GREATER_OR_EQUAL, "IRQL_NOT_GREATER_OR_EQUAL"},
    {IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL"},
    {0x0000000CUL, "MAXIMUM_WAIT_OBJECTS_EXCEEDED"},
    {MUTEX_LEVEL_NUMBER_VIOLATION, "MUTEX_LEVEL_NUMBER_VIOLATION"},
    {SPIN_LOCK_ALREADY_OWNED, "SPIN_LOCK_ALREADY_OWNED"},
    {SPIN_LOCK_NOT_OWNED, "SPIN_LOCK_NOT_OWNED"},
    {THREAD_NOT_MUTEX_OWNER, "THREAD_NOT_MUTEX_OWNER"},
    {0x00000018UL, "REFERENCE_BY_POINTER"},
    {BAD_POOL_HEADER, "BAD_POOL_HEADER"},
    {KMODE_EXCEPTION_NOT_HANDLED, "KMODE_EXCEPTION_NOT_HANDLED"},
    {NO_MORE_IRP_STACK_LOCATIONS, "NO_MORE_IRP_STACK_LOCATIONS"},
    {MULTIPLE_IRP_COMPLETE_REQUESTS, "MULTIPLE_IRP_COMPLETE_REQUESTS"},
    {IRQL_GT_ZERO_AT_SYSTEM_SERVICE, "IRQL_GT_ZERO_AT_SYSTEM_SERVICE"},
    {THREAD_TERMINATE_HELD_MUTEX, "THREAD_TERMINATE_HELD_MUTEX"},
    {0x00000050UL, "PAGE_FAULT_IN_NONPAGED_AREA"},
    {0x0000005AUL, "CRITICAL_SERVICE_FAILED"},
    {SYSTEM_THREAD_EXCEPTION_NOT_HANDLED, "SYSTEM_THREAD_EXCEPTION_NOT_HANDLED"},
    {ATTEMPTED_SWITCH_FROM_DPC, "ATTEMPTED_SWITCH_FROM_DPC"},
    {MUTEX_ALREADY_OWNED, "MUTEX_ALREADY_OWNED"},
    {BAD_POOL_CALLER, "BAD_POOL_CALLER"},
    {DRIVER_VERIFIER_DETECTED_VIOLATION, "DRIVER_VERIFIER_DETECTED_VIOLATION"},
    {TIMER_OR_DPC_INVALID, "TIMER_OR_DPC_INVALID"},
    {IRQL_UNEXPECTED_VALUE, "IRQL_UNEXPECTED_VALUE"},
    {0x000000CAUL, "PNP_DETECTED_FATAL_ERROR"},
    {DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS, "DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS"},
    {DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS,
     "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS"},
    {DRIVER_IRQL_NOT_LESS_OR_EQUAL, "DRIVER_IRQL_NOT_LESS_OR_EQUAL"},
    {DEADLOCK_DETECTED, "DEADLOCK_DETECTED"},
    {WORKER_THREAD_RETURNED_AT_BAD_IRQL, "WORKER_THREAD_RETURNED_AT_BAD_IRQL"},
    {WORKER_INVALID, "WORKER_INVALID"},
    {HARDWARE_INTERRUPT_STORM, "HARDWARE_INTERRUPT_STORM"},
    {DPC_WATCHDOG_VIOLATION, "DPC_WATCHDOG_VIOLATION"},
    {0x0000001AUL, "MEMORY_MANAGEMENT"},
    {0x0000009FUL, "DRIVER_POWER_STATE_FAILURE"},
};

std::string Hex(ULONG_PTR value) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Must run on the thread that hit the bug check, since the IRQL and the thread come from its
// thread-local state. The thread and process are stored as raw pointers, while their names are
// copied.
ntemu::BugCheckReport BuildReport(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
                                  std::string detail) {
    ntemu::BugCheckReport report;
    report.code = code;
    report.parameters[0] = p1;
    report.parameters[1] = p2;
    report.parameters[2] = p3;
    report.parameters[3] = p4;
    report.codeName = ntemu::BugCheckName(code);
    report.irql = tls.irql;
    report.detail = std::move(detail);
    if (InKernel()) {
        PKTHREAD thread = tls.thread;
        report.thread = thread;
        // A DPC that the clock thread runs for an idle processor is that processor's.
        const bool dpcForProcessor = thread->InDpc && thread->OwnProcessor && thread->Kind == ThreadKind::Clock;
        report.threadName = dpcForProcessor ? thread->OwnProcessor->thread->Name : thread->Name;
        report.process = thread->Process;
        report.processId = thread->Process ? thread->Process->UniqueProcessId : 0;
    } else {
        report.threadName = "host thread outside the kernel";
    }
    return report;
}

// Only a thread the kernel runs itself may be ended by throwing ThreadStop. A foreign thread's
// stack belongs to its host code, so BugCheck halts there instead.
bool StoppableKind(ThreadKind kind) {
    return kind != ThreadKind::Foreign;
}

// Hands a report from a thread without a catcher to the catchers waiting
// elsewhere (lock held).
void PublishRemoteLocked(const ntemu::BugCheckReport& report) {
    Kernel& k = K();
    if (!k.remote)
        k.remote = std::make_unique<ntemu::BugCheckReport>(report);
    // Advances for each published report, although k.remote keeps only the first. CatchBugCheck
    // compares this number with the one it saw at its start to tell whether a report arrived
    // meanwhile.
    ++k.remoteSequence;
    for (const auto& thread : k.threads) {
        if (thread->CatcherDepth == 0 || thread->State != RunState::Waiting || thread->Woken)
            continue;
        // Each waiting catcher gets its own copy, taken from the first report stored and not
        // necessarily from the one passed in. Catchers that are running, or already woken, are
        // skipped here and find k.remote when their function ends.
        thread->PendingBugCheck = std::make_unique<ntemu::BugCheckReport>(*k.remote);
        thread->CatcherRemoteSeq = k.remoteSequence;
        UnwaitLocked(thread.get(), kWakeBugCheck);
    }
}

[[noreturn]] void Halt(const ntemu::BugCheckReport& report) {
    // Flushed first, as abort need not write out buffered output; the test's own output then also
    // comes before the report.
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\n", report.Format().c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace

std::string IrqlName(KIRQL irql) {
    switch (irql) {
    case PASSIVE_LEVEL:
        return "PASSIVE_LEVEL";
    case APC_LEVEL:
        return "APC_LEVEL";
    case DISPATCH_LEVEL:
        return "DISPATCH_LEVEL";
    case PROFILE_LEVEL:
        return "PROFILE_LEVEL";
    case CLOCK_LEVEL:
        return "CLOCK_LEVEL";
    case IPI_LEVEL:
        return "IPI_LEVEL";
    case POWER_LEVEL:
        return "POWER_LEVEL";
    case HIGH_LEVEL:
        return "HIGH_LEVEL";
    default:
        return "DIRQL " + std::to_string(irql);
    }
}

std::string DescribeThread(PKTHREAD thread) {
    if (!thread)
        return "(no thread)";
    // Gives, for example, "worker" (thread 12 at 0x7F00, process 4 System), with the name in
    // quotes and the process part left out when the thread has none.
    std::string text = "\"" + thread->Name + "\" (thread " + std::to_string(thread->ThreadId) + " at " +
                       Hex(reinterpret_cast<ULONG_PTR>(thread));
    if (thread->Process)
        text += ", process " + std::to_string(thread->Process->UniqueProcessId) + " " +
                thread->Process->ImageName;
    return text + ")";
}

// Does not return: it throws or aborts. A catcher on this thread gets BugCheckError. Otherwise a
// kernel thread is ended with ThreadStop, after its report went to catchers on other threads or
// was recorded. All other cases print the report and abort.
void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4, std::string detail) {
    PKTHREAD thread = CurrentThreadFast();
    ntemu::BugCheckReport report = BuildReport(code, p1, p2, p3, p4, std::move(detail));
    // Tested before the lock is taken, so the thread's own catcher wins over catchers elsewhere
    // and over recording.
    if (thread->CatcherDepth > 0)
        throw BugCheckError{report};
    Kernel& k = K();
    Lock lock(k.lock);
    // Armed catchers take precedence over recordBugChecks, so a report is published or recorded
    // but not both. With recording, the first report is kept and later ones are dropped until
    // TakeBugCheck empties the slot.
    if (k.booted && StoppableKind(thread->Kind) && (k.catchersArmed > 0 || k.config.recordBugChecks)) {
        if (k.catchersArmed > 0)
            PublishRemoteLocked(report);
        else if (!k.recorded)
            k.recorded = std::make_unique<ntemu::BugCheckReport>(report);
        lock.unlock();
        throw ThreadStop{};
    }
    lock.unlock();
    Halt(report);
}

} // namespace ke

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                  ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4) {
    ke::BugCheck(BugCheckCode, BugCheckParameter1, BugCheckParameter2, BugCheckParameter3,
                 BugCheckParameter4);
}

VOID KeBugCheck(ULONG BugCheckCode) {
    ke::BugCheck(BugCheckCode, 0, 0, 0, 0);
}

namespace ntemu {

const char* BugCheckName(ULONG code) {
    for (const auto& entry : ke::kCodeNames)
        if (entry.code == code)
            return entry.name;
    return "UNKNOWN_BUGCHECK_CODE";
}

std::string BugCheckReport::Format() const {
    // Large enough for the longest name in kCodeNames: 53 characters, four parameters of 18 and
    // the fixed text make 154, plus the terminator. A longer name would be cut off by snprintf,
    // not overrun the buffer.
    char head[160];
    std::snprintf(head, sizeof head, "*** STOP 0x%08X %s (%s, %s, %s, %s)", code, codeName.c_str(),
                  ke::Hex(parameters[0]).c_str(), ke::Hex(parameters[1]).c_str(),
                  ke::Hex(parameters[2]).c_str(), ke::Hex(parameters[3]).c_str());
    std::string text = head;
    text += "\n    on thread \"" + threadName + "\"";
    if (thread)
        text += " (thread " + std::to_string(thread->ThreadId) + ")";
    text += ", process " + std::to_string(processId);
    if (process)
        text += " " + process->ImageName;
    text += ", IRQL " + std::to_string(irql) + " (" + ke::IrqlName(irql) + ")";
    if (!detail.empty())
        text += "\n" + detail;
    return text;
}

// Runs fn and returns the bug check it hit on this thread, or else one published by a kernel
// thread meanwhile, or nothing. Calls may nest; CatcherDepth counts the levels on this thread and
// catchersArmed those of all threads.
std::optional<BugCheckReport> CatchBugCheck(const std::function<void()>& fn) {
    using namespace ke;
    PKTHREAD thread = CurrentThreadFast();
    Kernel& k = K();
    // BugCheckError unwinds past the code that would lower the IRQL or release spin locks, so the
    // values at entry are kept here to be put back.
    RoutineFrame frame{tls.irql, tls.spinLocks, 0};
    ULONGLONG startSequence;
    {
        std::lock_guard guard(k.lock);
        ++thread->CatcherDepth;
        ++k.catchersArmed;
        startSequence = k.remoteSequence;
        // Only the outermost catcher sets the thread's sequence; a nested one must not overwrite
        // what the outer one noted.
        if (thread->CatcherDepth == 1)
            thread->CatcherRemoteSeq = startSequence;
    }
    std::optional<BugCheckReport> result;
    try {
        fn();
    } catch (BugCheckError& error) {
        result = std::move(error.report);
    }
    // The thread object may have changed when fn ran at the end of a session.
    PKTHREAD after = InKernel() || !k.booted ? CurrentThreadFast() : nullptr;
    std::lock_guard guard(k.lock);
    // If fn shut the kernel down or booted another, the current thread is a different object, and
    // the old one's depth and frame no longer matter.
    if (after == thread) {
        --thread->CatcherDepth;
        RestoreFrame(frame);
    }
    // Boot resets this count to 0, so after a Boot inside fn a plain decrement could go below
    // zero.
    if (k.catchersArmed > 0)
        --k.catchersArmed;
    // A bug check on this thread has priority. With a sequence of 3 at the start and 4 now, a
    // remote report came in while fn ran; if it is still 3, a stored report is older than this
    // call and is ignored.
    if (!result && k.remote && k.remoteSequence != startSequence)
        result = *k.remote;
    // Kept while other catchers are still armed, since they may have to return the same report.
    if (result && k.remote && k.catchersArmed == 0)
        k.remote.reset();
    return result;
}

// Hands over the recorded report and empties the slot, so a second call gives nothing until
// another bug check is recorded. Boot also clears the slot.
std::optional<BugCheckReport> TakeBugCheck() {
    std::lock_guard guard(ke::K().lock);
    std::optional<BugCheckReport> result;
    if (ke::K().recorded) {
        result = *ke::K().recorded;
        ke::K().recorded.reset();
    }
    return result;
}

} // namespace ntemu
