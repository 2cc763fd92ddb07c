// Processes and threads as drivers see them (Ps*, KeGetCurrentThread,
// priorities, processors), system threads, the OS version, the process
// bodies the object manager builds on, and the emulator's process API.
#include "../ke/ke_internal.h"
#include "user_mode.h"
#include "../ob/process_glue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ke {
namespace {

HANDLE HandleOfId(ULONG id) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(id));
}

// Hands out process ids in steps of 4: with nextProcessId at 8, the new process gets 8 and the
// next one 12. The caller holds the kernel lock, which keeps two callers from drawing the same id.
PEPROCESS NewProcessBodyLocked() {
    Kernel& k = K();
    const ULONG id = k.nextProcessId;
    k.nextProcessId += 4;
    return NewProcessLocked(id);
}

[[noreturn]] void NotBooted(const char* what) {
    std::fprintf(stderr, "emulated kernel: %s needs a booted kernel (hold an ntemu::KernelSession)\n", what);
    std::abort();
}

// Runs a system thread's start routine and checks what it leaves behind.
void SystemThreadMain(PKTHREAD thread, PKSTART_ROUTINE routine, PVOID context) {
    AdoptThread(thread);
    NTSTATUS exitStatus = STATUS_SUCCESS;
    try {
        try {
            // A thread of another process than the system process runs under a fault frame, so a
            // fault in its user-mode code ends that process. A thread of the system process has no
            // such frame.
            if (thread->Process != K().systemProcess)
                RunUserThreadBody([&] { routine(context); });
            else
                routine(context);
        } catch (ThreadExit& exit) {
            // Caught inside the outer try, so a thread that left through PsTerminateSystemThread
            // passes the same checks below as one whose routine returned. A ThreadStop goes to the
            // outer handler and skips them.
            exitStatus = exit.status;
        }
        if (tls.irql != PASSIVE_LEVEL)
            BugCheck(IRQL_UNEXPECTED_VALUE, static_cast<ULONG_PTR>(tls.irql) << 16,
                     reinterpret_cast<ULONG_PTR>(routine), reinterpret_cast<ULONG_PTR>(context), 0,
                     "a system thread ended at " + IrqlName(tls.irql));
        if (thread->MutexesHeld != 0)
            BugCheck(THREAD_TERMINATE_HELD_MUTEX, reinterpret_cast<ULONG_PTR>(thread), thread->MutexesHeld, 0,
                     0, "a system thread ended owning a mutex");
        if (tls.spinLocks != 0)
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ntemu::kVerifierLockHeldOnReturn, tls.spinLocks, 0,
                     reinterpret_cast<ULONG_PTR>(routine), "a system thread ended holding a spin lock");
    } catch (ThreadStop&) {
    }
    // A ThreadStop can unwind from code that had raised the IRQL or held a spin lock, so both are
    // reset before the thread is ended.
    tls.irql = PASSIVE_LEVEL;
    tls.spinLocks = 0;
    EndCurrentThread(exitStatus);
}

} // namespace

// The kernel's process list owns the body. The raw pointer stays valid when the list grows,
// because only the owning pointers move, not the bodies. The caller holds the kernel lock.
PEPROCESS NewProcessLocked(ULONG id) {
    auto process = std::make_unique<_EPROCESS>();
    process->Header.Type = ProcessObject;
    process->Header.Size = sizeof(_EPROCESS) / sizeof(ULONG);
    // Not signalled while the process lives; SignalProcessEnded sets it to 1, which releases those
    // waiting for the process.
    process->Header.SignalState = 0;
    InitializeListHead(&process->Header.WaitListHead);
    InitializeListHead(&process->ThreadListHead);
    process->UniqueProcessId = id;
    PEPROCESS raw = process.get();
    K().processes.push_back(std::move(process));
    return raw;
}

} // namespace ke

using namespace ke;

// ---- threads -------------------------------------------------------------------------------------
PKTHREAD KeGetCurrentThread() {
    return CurrentThreadFast();
}

PETHREAD PsGetCurrentThread() {
    return AsEThread(CurrentThreadFast());
}

HANDLE PsGetCurrentThreadId() {
    return HandleOfId(CurrentThreadFast()->ThreadId);
}

HANDLE PsGetThreadId(PETHREAD Thread) {
    return Thread ? HandleOfId(Thread->ThreadId) : nullptr;
}

PEPROCESS PsGetThreadProcess(PETHREAD Thread) {
    return Thread ? Thread->Process : nullptr;
}

// The answer follows the process the thread is in now: a system thread moved by
// SwitchCurrentThreadProcess gives FALSE until it is moved back. A null thread gives FALSE too.
BOOLEAN PsIsSystemThread(PETHREAD Thread) {
    return Thread && Thread->Process && Thread->Process == K().systemProcess ? TRUE : FALSE;
}

BOOLEAN PsIsThreadTerminating(PETHREAD Thread) {
    std::lock_guard guard(K().lock);
    return Thread && Thread->State == RunState::Terminated ? TRUE : FALSE;
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    RequireIrqlAtMost(DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(Thread));
    std::lock_guard guard(K().lock);
    KPRIORITY previous = Thread->Priority;
    // A priority outside the range, such as 0 or 32, is ignored without an error; the caller still
    // gets the current one back.
    if (Priority >= LOW_PRIORITY + 1 && Priority <= HIGH_PRIORITY)
        Thread->Priority = Priority;
    return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    std::lock_guard guard(K().lock);
    return Thread->Priority;
}

// There is no separate base priority: the increment is taken relative to 8 and written to the same
// field KeSetPriorityThread uses. An increment of 3 stores 11, and the next call returns 3. The
// result is clamped, so -20 stores 1 and 40 stores 31.
LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment) {
    std::lock_guard guard(K().lock);
    LONG previous = Thread->Priority - 8;
    Thread->Priority = std::clamp<LONG>(8 + Increment, 1, HIGH_PRIORITY);
    return previous;
}

ULONG KeGetCurrentProcessorNumber() {
    return CurrentThreadFast()->ProcessorNumber;
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors) {
    ULONG count = static_cast<ULONG>(KeNumberProcessors);
    if (ActiveProcessors)
        *ActiveProcessors = KeQueryActiveProcessors();
    return count;
}

KAFFINITY KeQueryActiveProcessors() {
    ULONG count = static_cast<ULONG>(KeNumberProcessors);
    // Four processors give the mask 0xF. A shift by the full width of the mask is undefined in
    // C++, so a count that fills it takes the all-ones branch.
    return count >= sizeof(KAFFINITY) * 8 ? ~KAFFINITY(0) : (KAFFINITY(1) << count) - 1;
}

// ---- processes -------------------------------------------------------------------------------------
PEPROCESS PsGetCurrentProcess() {
    return CurrentThreadFast()->Process;
}

PEPROCESS IoGetCurrentProcess() {
    return PsGetCurrentProcess();
}

PEPROCESS PsInitialSystemProcess() {
    return K().systemProcess;
}

HANDLE PsGetCurrentProcessId() {
    PEPROCESS process = PsGetCurrentProcess();
    return process ? HandleOfId(process->UniqueProcessId) : nullptr;
}

HANDLE PsGetProcessId(PEPROCESS Process) {
    return Process ? HandleOfId(Process->UniqueProcessId) : nullptr;
}

BOOLEAN PsGetProcessExitProcessCalled(PEPROCESS Process) {
    std::lock_guard guard(K().lock);
    return Process && Process->ExitProcessCalled ? TRUE : FALSE;
}

NTSTATUS PsGetProcessExitStatus(PEPROCESS Process) {
    std::lock_guard guard(K().lock);
    return Process ? Process->ExitStatus : STATUS_INVALID_PARAMETER;
}

// ---- system threads ----------------------------------------------------------------------------------
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    UNREFERENCED_PARAMETER(ObjectAttributes);
    RequireIrqlAtMost(PASSIVE_LEVEL, reinterpret_cast<ULONG_PTR>(StartRoutine));
    Kernel& k = K();
    if (!k.booted)
        NotBooted("PsCreateSystemThread");
    if (!StartRoutine)
        return STATUS_INVALID_PARAMETER;
    // A null handle means the system process, the current-process pseudo handle means the caller's
    // process, and another handle must grant PROCESS_CREATE_THREAD.
    PEPROCESS process = k.systemProcess;
    if (ProcessHandle == NtCurrentProcess()) {
        process = PsGetCurrentProcess();
    } else if (ProcessHandle) {
        PVOID object = nullptr;
        NTSTATUS status = ObReferenceObjectByHandle(ProcessHandle, PROCESS_CREATE_THREAD, *PsProcessType,
                                                    KernelMode, &object, nullptr);
        if (!NT_SUCCESS(status))
            return status;
        process = static_cast<PEPROCESS>(object);
        ObDereferenceObject(object);
    }
    PKTHREAD thread;
    {
        std::lock_guard guard(k.lock);
        thread = NewThreadLocked(process, ThreadKind::System, {});
        thread->Name = "system thread " + std::to_string(thread->ThreadId);
    }
    // The handle is opened before the host thread starts, so a failure can be undone while no
    // driver code has run yet. A DesiredAccess of 0 asks for full access.
    if (ThreadHandle) {
        NTSTATUS status = ObOpenObjectByPointer(thread, OBJ_KERNEL_HANDLE, nullptr,
                                                DesiredAccess ? DesiredAccess : THREAD_ALL_ACCESS,
                                                *PsThreadType, KernelMode, ThreadHandle);
        if (!NT_SUCCESS(status)) {
            // The thread never runs: it ends at once.
            std::lock_guard guard(k.lock);
            // Takes back what creating the thread did: it counts as ended and signalled, leaves
            // the running count and is unlinked from its process.
            thread->State = RunState::Terminated;
            thread->Header.SignalState = 1;
            --k.running;
            RemoveEntryList(&thread->ThreadListEntry);
            // Points the entry at itself, so that unlinking it once more would leave other entries
            // alone.
            InitializeListHead(&thread->ThreadListEntry);
            NotifyChangeLocked();
            return status;
        }
    }
    // Filled in before the host thread starts, so the start routine already finds it set, as it
    // does the handle.
    if (ClientId)
        *ClientId = AsEThread(thread)->Cid;
    std::thread host = StartHostThread(SystemThreadMain, thread, StartRoutine, StartContext);
    std::lock_guard guard(k.lock);
    // The host thread is kept to be joined later: destroying a std::thread that is still joinable
    // would terminate the whole emulator.
    k.hosts.push_back(std::move(host));
    return STATUS_SUCCESS;
}

// Does not return to a system thread: the exception unwinds the driver's frames, running their
// destructors, up to SystemThreadMain, which takes the status from it. Threads of another kind get
// an error, and EmulatedThread's host code has no handler for ThreadExit.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    PKTHREAD thread = CurrentThreadFast();
    if (thread->Kind != ThreadKind::System)
        return STATUS_INVALID_PARAMETER;
    throw ThreadExit{ExitStatus};
}

BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                     PUNICODE_STRING CSDVersion) {
    const ntemu::KernelConfig& config = K().config;
    if (MajorVersion)
        *MajorVersion = config.majorVersion;
    if (MinorVersion)
        *MinorVersion = config.minorVersion;
    if (BuildNumber)
        *BuildNumber = config.buildNumber;
    if (CSDVersion && CSDVersion->Buffer) {
        const size_t bytes = config.servicePack.size() * sizeof(WCHAR);
        // The text is stored whole or not at all. With 2-byte characters, 14 of them need 28
        // bytes: a MaximumLength of 28 takes them without a terminator, 30 adds it, and 27 leaves
        // buffer and Length as they were.
        if (bytes <= CSDVersion->MaximumLength) {
            std::copy(config.servicePack.begin(), config.servicePack.end(), CSDVersion->Buffer);
            CSDVersion->Length = static_cast<USHORT>(bytes);
            if (bytes + sizeof(WCHAR) <= CSDVersion->MaximumLength)
                CSDVersion->Buffer[config.servicePack.size()] = 0;
        }
    }
    // FALSE is the answer of a free build; TRUE would mean a checked one.
    return FALSE;
}

// ---- what the object manager builds on ---------------------------------------------------------------
namespace ob::glue {

PEPROCESS NewProcessBody() {
    if (!K().booted)
        NotBooted("a process");
    std::lock_guard guard(K().lock);
    return NewProcessBodyLocked();
}

// Only marks the body: its memory is not released here, so a pointer still held to it does not
// dangle through this call.
void FreeProcessBody(PEPROCESS process) {
    if (!process)
        return;
    std::lock_guard guard(K().lock);
    process->Freed = true;
}

PEPROCESS SystemProcessBody() {
    return K().systemProcess;
}

PEPROCESS CurrentThreadProcess() {
    return PsGetCurrentProcess();
}

// Moves the calling thread into another process, or into the system process for null. The process
// it left is returned, so the caller can pass it back to undo the move. Asking for the process it
// is already in changes nothing, and a pending termination then stays.
PEPROCESS SwitchCurrentThreadProcess(PEPROCESS process) {
    PKTHREAD thread = CurrentThreadFast();
    std::lock_guard guard(K().lock);
    PEPROCESS previous = thread->Process;
    PEPROCESS next = process ? process : K().systemProcess;
    if (!next || next == previous)
        return previous;
    // The list entry has to move together with the Process field: RundownUserApcs and
    // TerminateProcessThreads find a process's threads by walking its list.
    RemoveEntryList(&thread->ThreadListEntry);
    InsertTailList(&next->ThreadListHead, &thread->ThreadListEntry);
    thread->Process = next;
    // Kernel code that visits a process is not one of its threads.
    thread->Terminating = false;
    AsEThread(thread)->Cid.UniqueProcess = HandleOfId(next->UniqueProcessId);
    return previous;
}

PVOID CurrentThreadObject() {
    return PsGetCurrentThread();
}

void RundownUserApcs(PEPROCESS process) {
    // The threads are collected under the lock and handled after it is released, so the rundown of
    // each runs without the lock held here.
    std::vector<PKTHREAD> threads;
    {
        std::lock_guard guard(K().lock);
        for (PLIST_ENTRY entry = process->ThreadListHead.Flink; entry != &process->ThreadListHead;
             entry = entry->Flink)
            threads.push_back(CONTAINING_RECORD(entry, _KTHREAD, ThreadListEntry));
    }
    for (PKTHREAD thread : threads)
        ke::RundownUserApcs(thread);
}

void TerminateThreads(PEPROCESS process) {
    // Threads running now get to their next wait or their end first: a thread
    // stopped inside its code (a destructor's system service, say) could not
    // unwind from there.
    ke::AwaitProcessThreadsStopped(process);
    // Marks the other threads as terminating and wakes those in a user-mode wait; the second wait
    // gives them time to unwind. Each wait gives up after two seconds, so this returns even if a
    // thread keeps running. The calling thread is left out of all three steps.
    ke::TerminateProcessThreads(process);
    ke::AwaitProcessThreadsStopped(process);
}

void SignalProcessEnded(PEPROCESS process) {
    {
        std::lock_guard guard(K().lock);
        // Only the first call ends the process; later ones neither signal nor notify again.
        if (process->ExitProcessCalled)
            return;
        process->ExitProcessCalled = true;
        // A status set earlier through SetProcessExitStatus is kept. Only STATUS_PENDING is
        // replaced, as it would say that the ended process still runs.
        if (process->ExitStatus == STATUS_PENDING)
            process->ExitStatus = STATUS_SUCCESS;
        process->Header.SignalState = 1;
        SignalObjectLocked(&process->Header);
    }
    // Called with the lock released, so the code it reaches may take the lock itself.
    NotifyProcessEnded(process);
}

} // namespace ob::glue

// ---- the emulator's process API ------------------------------------------------------------------------
namespace ntemu {

PEPROCESS CreateUserProcess(const ProcessOptions& options) {
    PEPROCESS process = ob::glue::NewProcessBody();
    {
        // Name, user and rights are filled in before NotifyProcessCreated, so whoever is told of
        // the process sees them complete. The process has no threads until something such as an
        // EmulatedThread adds one.
        std::lock_guard guard(K().lock);
        process->ImageName = options.imageName;
        process->UserName = options.userName;
        process->Administrator = options.isAdministrator;
    }
    NotifyProcessCreated(process);
    return process;
}

ULONG ProcessIdOf(PEPROCESS process) {
    return process ? process->UniqueProcessId : 0;
}

bool ProcessIsAdministrator(PEPROCESS process) {
    return process && process->Administrator;
}

std::u16string ProcessUserName(PEPROCESS process) {
    return process ? process->UserName : std::u16string();
}

std::string ProcessImageName(PEPROCESS process) {
    return process ? process->ImageName : std::string();
}

// Sets the status without ending the process; SignalProcessEnded later keeps it unless it is
// STATUS_PENDING.
void SetProcessExitStatus(PEPROCESS process, NTSTATUS exitStatus) {
    std::lock_guard guard(K().lock);
    if (process)
        process->ExitStatus = exitStatus;
}

PEPROCESS SystemProcess() {
    return K().systemProcess;
}

EmulatedThread::EmulatedThread(PEPROCESS process, std::function<void()> fn, std::string name) {
    Kernel& k = K();
    if (!k.booted)
        NotBooted("an emulated thread");
    {
        std::lock_guard guard(k.lock);
        thread_ = NewThreadLocked(process ? process : k.systemProcess, ThreadKind::Hosted, std::move(name));
        // Remembers which boot the thread belongs to, so join() can tell whether thread_ is still
        // an object of the running machine.
        generation_ = g_generation.load();
    }
    // The lambda captures the thread object and the function, not this, so the EmulatedThread can
    // be moved while its host thread runs.
    host_ = StartHostThread([thread = thread_, fn = std::move(fn)] {
        AdoptThread(thread);
        try {
            if (thread->Process != K().systemProcess)
                RunUserThreadBody(fn);
            else
                fn();
        } catch (ThreadStop&) {
        }
        tls.irql = PASSIVE_LEVEL;
        tls.spinLocks = 0;
        EndCurrentThread(STATUS_SUCCESS);
    });
}

EmulatedThread::~EmulatedThread() {
    join();
}

EmulatedThread& EmulatedThread::operator=(EmulatedThread&& other) noexcept {
    if (this != &other) {
        // The old thread must be joined first, because assigning over a joinable std::thread
        // terminates the program. The source is left with nothing to join, so its destructor
        // returns at once.
        join();
        host_ = std::move(other.host_);
        thread_ = other.thread_;
        generation_ = other.generation_;
        other.thread_ = nullptr;
    }
    return *this;
}

void EmulatedThread::join() {
    if (!host_.joinable())
        return;
    Kernel& k = K();
    // The kernel wait is used only while the boot that created the thread is still running and the
    // caller is not that thread itself.
    if (k.booted && g_generation.load() == generation_ && thread_ != tls.thread) {
        // The thread object is signalled when the emulated thread has ended;
        // what its host thread still does is leave, outside the machine. The
        // joiner runs again from the signal on, so the virtual clock stands
        // still until it goes on: a host thread slow to leave (a loaded host,
        // a sanitizer's thread teardown) moves no emulated time.
        KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
        host_.join();
        return;
    }
    // Here the machine may have stopped or booted anew, so thread_ is not touched and only the
    // host thread is waited for.
    ExternalWaitScope external;
    host_.join();
}

} // namespace ntemu
