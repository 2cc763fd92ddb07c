// User mode of the emulated processes. A user thread runs its body under a
// fault frame set at its start; the machine's SIGSEGV/SIGBUS handler sends a
// fault of such a thread outside every system service back to that frame,
// where the thread ends and its process is ended as by an unhandled
// exception (handles closed, other threads ended at their next system
// service or user-mode wait). A fault inside the kernel is not caught here.
//
// User-mode APC routines delivered inside a system service are not called by
// the kernel: they are values of the process's own routine table, which the
// user-mode APC dispatcher resolves and calls once the service has returned.
// A value that is no routine of the process is an access violation of that
// process.
#include "user_mode.h"

#include "../io/user_memory.h"
#include "../ke/ke_internal.h"

#include <nt/io.h>
#include <ntemu/objects.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <mutex>
#include <thread>
#include <ucontext.h>
#include <unistd.h>

namespace ke {
namespace {

// Values of the routine table look like code addresses of a 32-bit process.
constexpr ULONG kUserRoutineBase = 0x00C00000;
constexpr ULONG kUserRoutineStride = 0x10;

struct UserFrame {
    sigjmp_buf jump;
};

struct FaultSignal {
    int signal;
    ULONG_PTR address;
    ULONG_PTR instruction;
};

// Read by the signal handler: static TLS, never allocated on access.
__attribute__((tls_model("initial-exec"))) thread_local UserFrame* t_userFrame = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local ULONG t_serviceDepth = 0;
__attribute__((tls_model("initial-exec"))) thread_local FaultSignal t_fault{};

std::mutex g_faultsLock;
std::vector<ntemu::UserFault> g_faults;

const bool userModeSubsystemRegistered = [] {
    ntemu::Subsystem subsystem;
    subsystem.name = "user-mode";
    subsystem.order = -900;
    subsystem.start = [] {
        // Every booted machine tells user-mode faults from kernel ones.
        ntemu::io::EnsureFaultHandler();
        std::lock_guard guard(g_faultsLock);
        g_faults.clear();
    };
    ntemu::RegisterSubsystem(std::move(subsystem));
    return true;
}();

ULONG_PTR InstructionOf(void* context) {
#if defined(__x86_64__)
    return static_cast<ULONG_PTR>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<ULONG_PTR>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
    (void)context;
    return 0;
#endif
}

// Records the fault and ends the calling thread's process with its code.
void EndProcessForFault(NTSTATUS code, ULONG_PTR address, ULONG_PTR instruction, std::string what) {
    PEPROCESS process = PsGetCurrentProcess();
    ntemu::UserFault fault{ntemu::ProcessIdOf(process),
                           static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId())),
                           ntemu::ProcessImageName(process),
                           code,
                           address,
                           instruction,
                           std::move(what)};
    {
        std::lock_guard guard(g_faultsLock);
        g_faults.push_back(fault);
    }
    ntemu::EndProcess(process, code);
}

PVOID ResolveUserRoutine(PEPROCESS process, ULONG_PTR value, bool* ioCompletion) {
    if (value < kUserRoutineBase || (value - kUserRoutineBase) % kUserRoutineStride != 0)
        return nullptr;
    const ULONG_PTR index = (value - kUserRoutineBase) / kUserRoutineStride;
    std::lock_guard guard(K().lock);
    if (index >= process->UserRoutines.size())
        return nullptr;
    *ioCompletion = process->UserRoutines[index].ioCompletion;
    return process->UserRoutines[index].routine;
}

// KiUserApcDispatcher's part: the routine value is looked up in the calling
// process's table, never called as it stands.
void DispatchUserCall(const UserCall& call) {
    const auto value = reinterpret_cast<ULONG_PTR>(call.routine);
    bool ioCompletion = false;
    PVOID routine = ResolveUserRoutine(PsGetCurrentProcess(), value, &ioCompletion);
    if (!routine) {
        char what[96];
        std::snprintf(what, sizeof what, "an APC routine 0x%llx that is no routine of the process",
                      static_cast<unsigned long long>(value));
        EndProcessForFault(STATUS_ACCESS_VIOLATION, value, value, what);
        throw ThreadStop{};
    }
    if (ioCompletion)
        reinterpret_cast<PIO_APC_ROUTINE>(routine)(call.context, static_cast<PIO_STATUS_BLOCK>(call.argument1),
                                                   0);
    else
        reinterpret_cast<PKNORMAL_ROUTINE>(routine)(call.context, call.argument1, call.argument2);
}

} // namespace

bool InSystemService() {
    return t_serviceDepth != 0;
}

SystemServiceScope::SystemServiceScope() {
    ++t_serviceDepth;
}

SystemServiceScope::~SystemServiceScope() {
    --t_serviceDepth;
}

bool CurrentThreadTerminating() {
    return CurrentThreadFast()->Terminating.load(std::memory_order_acquire);
}

void ReturnToUserMode() {
    PKTHREAD thread = CurrentThreadFast();
    while (!thread->PendingUserCalls.empty() && !CurrentThreadTerminating()) {
        const UserCall call = thread->PendingUserCalls.front();
        thread->PendingUserCalls.erase(thread->PendingUserCalls.begin());
        DispatchUserCall(call);
    }
    if (CurrentThreadTerminating()) {
        thread->PendingUserCalls.clear();
        throw ThreadStop{};
    }
}

void RunUserThreadBody(const std::function<void()>& body) {
    ntemu::io::EnsureFaultHandler();
    UserFrame frame;
    if (sigsetjmp(frame.jump, 1) == 0) {
        struct Leave {
            ~Leave() { t_userFrame = nullptr; }
        } leave;
        t_userFrame = &frame;
        body();
        return;
    }
    // Back from the signal handler: the thread's user-mode code faulted.
    t_userFrame = nullptr;
    t_serviceDepth = 0;
    tls.irql = PASSIVE_LEVEL;
    const FaultSignal fault = t_fault;
    const NTSTATUS code = fault.signal == SIGBUS ? STATUS_IN_PAGE_ERROR : STATUS_ACCESS_VIOLATION;
    char what[96];
    std::snprintf(what, sizeof what, "%s at 0x%llx", fault.signal == SIGBUS ? "a bus error" : "an access",
                  static_cast<unsigned long long>(fault.address));
    EndProcessForFault(code, fault.address, fault.instruction, what);
}

void OnUserModeFault(int signal, siginfo_t* info, void* context) {
    UserFrame* frame = t_userFrame;
    if (!frame || t_serviceDepth != 0)
        return;
    t_fault = {signal, reinterpret_cast<ULONG_PTR>(info->si_addr), InstructionOf(context)};
    t_userFrame = nullptr;
    siglongjmp(frame->jump, 1);
}

void ReportKernelModeFault(int signal, siginfo_t* info, void* context) {
    if (!tls.thread)
        return; // not a thread of the machine
    const NTSTATUS code = signal == SIGBUS ? STATUS_IN_PAGE_ERROR : STATUS_ACCESS_VIOLATION;
    char text[224];
    const int length = std::snprintf(
        text, sizeof text,
        "\n*** STOP 0x%08X KMODE_EXCEPTION_NOT_HANDLED (0x%08X, 0x%llx, 0x0, 0x%llx)\n"
        "    a fault in kernel code%s: the machine stops\n",
        static_cast<unsigned>(KMODE_EXCEPTION_NOT_HANDLED), static_cast<unsigned>(code),
        static_cast<unsigned long long>(InstructionOf(context)),
        static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(info->si_addr)),
        t_serviceDepth != 0 ? " (inside a system service)" : "");
    if (length > 0)
        (void)!write(STDERR_FILENO, text, static_cast<size_t>(length) < sizeof text ? length : sizeof text - 1);
}

ULONG RegisterUserRoutine(PVOID routine, bool ioCompletion) {
    if (!routine)
        return 0;
    PEPROCESS process = PsGetCurrentProcess();
    std::lock_guard guard(K().lock);
    std::vector<UserRoutine>& table = process->UserRoutines;
    size_t index = 0;
    while (index < table.size() && (table[index].routine != routine || table[index].ioCompletion != ioCompletion))
        ++index;
    if (index == table.size())
        table.push_back({routine, ioCompletion});
    return kUserRoutineBase + static_cast<ULONG>(index) * kUserRoutineStride;
}

NTSTATUS TerminateUserThread(PKTHREAD thread, NTSTATUS exitStatus) {
    std::lock_guard guard(K().lock);
    if (thread->Process == K().systemProcess)
        return STATUS_ACCESS_DENIED;
    if (thread->State == RunState::Terminated || thread->Terminating)
        return STATUS_SUCCESS; // already ending: the first status stays
    thread->Terminating = true;
    thread->RequestedExitStatus = exitStatus;
    if (thread->State == RunState::Waiting && !thread->Woken && thread->WaitMode == UserMode)
        UnwaitLocked(thread, STATUS_THREAD_IS_TERMINATING);
    return STATUS_SUCCESS;
}

NTSTATUS ThreadExitStatus(PKTHREAD thread) {
    std::lock_guard guard(K().lock);
    return thread->State == RunState::Terminated ? thread->ExitStatus : STATUS_PENDING;
}

void TerminateProcessThreads(PEPROCESS process) {
    PKTHREAD caller = InKernel() ? tls.thread : nullptr;
    std::lock_guard guard(K().lock);
    for (PLIST_ENTRY entry = process->ThreadListHead.Flink; entry != &process->ThreadListHead;
         entry = entry->Flink) {
        PKTHREAD thread = CONTAINING_RECORD(entry, _KTHREAD, ThreadListEntry);
        if (thread == caller || thread->State == RunState::Terminated)
            continue;
        thread->Terminating = true;
        if (thread->State == RunState::Waiting && !thread->Woken && thread->WaitMode == UserMode)
            UnwaitLocked(thread, STATUS_THREAD_IS_TERMINATING);
    }
}

void AwaitProcessThreadsStopped(PEPROCESS process) {
    PKTHREAD caller = InKernel() ? tls.thread : nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        bool stopped = true;
        {
            std::lock_guard guard(K().lock);
            for (PLIST_ENTRY entry = process->ThreadListHead.Flink; entry != &process->ThreadListHead;
                 entry = entry->Flink) {
                PKTHREAD thread = CONTAINING_RECORD(entry, _KTHREAD, ThreadListEntry);
                const bool blocked = thread->State != RunState::Running && !thread->Woken;
                if (thread != caller && thread->State != RunState::Terminated && !blocked) {
                    stopped = false;
                    break;
                }
            }
        }
        if (stopped || std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

} // namespace ke

namespace ntemu {

std::string UserFault::Describe() const {
    char text[64];
    std::snprintf(text, sizeof text, " (instruction 0x%llx)", static_cast<unsigned long long>(instruction));
    return "process " + std::to_string(processId) + " (" + imageName + "), thread " + std::to_string(threadId) +
           ", ended by " + NtStatusName(code) + ": " + what + (instruction ? text : "");
}

std::vector<UserFault> UserFaults() {
    std::lock_guard guard(ke::g_faultsLock);
    return ke::g_faults;
}

} // namespace ntemu

namespace ntdll {

ULONG UserRoutineAddress(PPS_APC_ROUTINE Routine) {
    return ke::RegisterUserRoutine(reinterpret_cast<PVOID>(Routine), false);
}

} // namespace ntdll
