// User mode of the emulated processes, as the kernel library's other parts
// see it: the depth of system services a thread is in, the fault frame at
// the start of every user thread, the return to user mode after a system
// service (the user-mode APC dispatcher), and the process's own table of the
// routines user mode hands to the kernel as 32-bit values.
#pragma once

#include <nt/ke.h>

#include <csignal>
#include <functional>

namespace ke {

// Counts the calling thread's depth inside system services; code outside
// every service of a user thread is user mode.
class SystemServiceScope {
public:
    SystemServiceScope();
    ~SystemServiceScope();
    SystemServiceScope(const SystemServiceScope&) = delete;
    SystemServiceScope& operator=(const SystemServiceScope&) = delete;
};

// True when the calling thread's process is ending: its system services fail
// and it unwinds to its start on the way back to user mode.
bool CurrentThreadTerminating();

// Asks a thread of a user process to end with the exit status. There is no
// safe way to stop a host thread where it stands, so the end is cooperative:
// a user-mode wait the thread is in ends at once, its next system service
// fails, and on its way back to user mode it unwinds to its start (its
// destructors run, its pending user APCs are run down). A thread that never
// calls the system again is not stopped. STATUS_ACCESS_DENIED for a thread
// of the system process.
NTSTATUS TerminateUserThread(PKTHREAD thread, NTSTATUS exitStatus);
// The thread's exit status; STATUS_PENDING while it runs.
NTSTATUS ThreadExitStatus(PKTHREAD thread);

// The way back to user mode after a system service: the user-mode APC
// routines delivered inside it are resolved in the process's table and
// called; a thread of an ending process unwinds to its start (ThreadStop).
void ReturnToUserMode();

// Runs the body of a user process's thread under its fault frame: a fault in
// user-mode code of the thread ends the thread there and its process as an
// unhandled exception would.
void RunUserThreadBody(const std::function<void()>& body);

// Called by the machine's SIGSEGV/SIGBUS handler: a fault of a user thread
// outside the kernel jumps to the thread's fault frame (no return); any other
// returns.
void OnUserModeFault(int signal, siginfo_t* info, void* context);

// Called by the same handler for a fault it passes on: on an emulated thread
// (kernel code, or a user thread inside a system service) it writes the bug
// check the fault is, KMODE_EXCEPTION_NOT_HANDLED, to standard error.
void ReportKernelModeFault(int signal, siginfo_t* info, void* context);

// The calling process's 32-bit value for the routine (registered on first use).
ULONG RegisterUserRoutine(PVOID routine, bool ioCompletion);

} // namespace ke
