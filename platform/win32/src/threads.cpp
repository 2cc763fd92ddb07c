// Threads of the calling process, user APCs, the caller's ids and the tick
// count.
#include "win32_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace win32 {
namespace {

// Where every thread made by CreateThread starts: the application's routine
// with its parameter, whose result is the thread's exit code.
ULONG ThreadStart(PVOID routine, PVOID parameter) {
    // Undoes the cast in CreateThread, which hands the routine over as a plain pointer.
    auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(routine);
    return start(parameter);
}

// A user APC of QueueUserAPC: the application's routine with its one argument.
VOID RunUserApc(PVOID routine, PVOID argument, PVOID) {
    // The routine and its argument travel as the first two APC arguments; the third is unused, and
    // QueueUserAPC passes null for it.
    auto apc = reinterpret_cast<PAPCFUNC>(routine);
    apc(reinterpret_cast<ULONG_PTR>(argument));
}

// Pseudo-handles: fixed values that stand for the process or thread using them, not entries that
// have to be closed.
constexpr LONG_PTR kCurrentProcess = -1;
constexpr LONG_PTR kCurrentThread = -2;

} // namespace
} // namespace win32

using namespace win32;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId) {
    // Security attributes and stack size are accepted but have no effect here.
    UNREFERENCED_PARAMETER(lpThreadAttributes);
    UNREFERENCED_PARAMETER(dwStackSize);
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Refused rather than ignored: a thread that started at once could run before its creator had
    // finished preparing what it needs.
    if (dwCreationFlags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    UserHandle handle = 0;
    ULONG threadId = 0;
    // The new thread enters ThreadStart, not the application's routine, which is passed along as
    // data with its parameter.
    NTSTATUS status = ntdll::NtCreateUserThread(&handle, &threadId, THREAD_ALL_ACCESS, ThreadStart,
                                                reinterpret_cast<PVOID>(lpStartAddress), lpParameter);
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return nullptr;
    }
    if (lpThreadId)
        *lpThreadId = threadId;
    return FromUser(handle);
}

VOID WINAPI ExitThread(DWORD dwExitCode) {
    // If this succeeds it does not return, so the lines below are reached only when the thread
    // could not be ended.
    ntdll::NtTerminateCurrentThread(static_cast<NTSTATUS>(dwExitCode));
    // Only a thread the system started for the application can be ended
    // from inside; returning would run code the caller meant to skip.
    std::fprintf(stderr, "ExitThread: thread %u was not made by CreateThread and cannot end early\n",
                 GetCurrentThreadId());
    std::abort();
}

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    if (!pfnAPC) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The target thread will run RunUserApc, which turns both pointers back into the routine and
    // its integer argument.
    NTSTATUS status = ntdll::NtQueueApcThread(ToUser(hThread), RunUserApc, reinterpret_cast<PVOID>(pfnAPC),
                                              reinterpret_cast<PVOID>(dwData), nullptr);
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return 0;
    }
    return 1;
}

HANDLE WINAPI GetCurrentThread() {
    // The value means whichever thread uses it, so handing it to another thread does not identify
    // this one.
    return reinterpret_cast<HANDLE>(kCurrentThread);
}

HANDLE WINAPI GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(kCurrentProcess);
}

DWORD WINAPI win32::UserApcRoutineAddress(PUSER_APC_ROUTINE routine) {
    if (!routine)
        return 0;
    return ntdll::UserRoutineAddress(routine);
}

DWORD WINAPI GetCurrentThreadId() {
    ULONG threadId = 0;
    // Null marks the id that is not wanted; GetCurrentProcessId does the reverse.
    ntdll::NtGetCurrentIds(nullptr, &threadId);
    return threadId;
}

DWORD WINAPI GetCurrentProcessId() {
    ULONG processId = 0;
    ntdll::NtGetCurrentIds(&processId, nullptr);
    return processId;
}

DWORD WINAPI GetTickCount() {
    ULONG64 milliseconds = 0;
    ntdll::NtGetTickCount(&milliseconds);
    // Wraps after 49.7 days, as on Windows.
    return static_cast<DWORD>(milliseconds);
}

// ---- exit codes, the end of a thread and priorities ----------------------------------------------------
namespace win32 {
namespace {

// The level that priority 0 stands for. The relative values -2 to 2 are added to it and give
// levels 6 to 10.
constexpr KPRIORITY kNormalBasePriority = 8;
constexpr KPRIORITY kIdlePriority = 1;
constexpr KPRIORITY kTimeCriticalPriority = 15;

} // namespace
} // namespace win32

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    NTSTATUS exitStatus = 0;
    // The query's own status and the thread's exit status are kept apart, since an exit code may
    // itself look like an error status.
    NTSTATUS status = ntdll::NtQueryThreadExitStatus(ToUser(hThread), &exitStatus);
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return FALSE;
    }
    *lpExitCode = static_cast<DWORD>(exitStatus); // STATUS_PENDING is STILL_ACTIVE
    return TRUE;
}

BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    NTSTATUS status = ntdll::NtTerminateThread(ToUser(hThread), static_cast<NTSTATUS>(dwExitCode));
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    KPRIORITY priority;
    // Time-critical (15) and idle (-15) lie outside the range of -2 to 2 and are no offsets, so
    // they are mapped to fixed levels before the range is tested.
    if (nPriority == THREAD_PRIORITY_TIME_CRITICAL)
        priority = kTimeCriticalPriority;
    else if (nPriority == THREAD_PRIORITY_IDLE)
        priority = kIdlePriority;
    else if (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST)
        priority = kNormalBasePriority + nPriority;
    else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    NTSTATUS status = ntdll::NtSetThreadPriority(ToUser(hThread), priority);
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return FALSE;
    }
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
    KPRIORITY priority = 0;
    NTSTATUS status = ntdll::NtQueryThreadPriority(ToUser(hThread), &priority);
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        // A value outside the priorities returned below, so a failure cannot be taken for a real
        // priority.
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    // The reverse of SetThreadPriority: level 15 or above reads as time-critical, level 1 or below
    // as idle.
    if (priority >= kTimeCriticalPriority)
        return THREAD_PRIORITY_TIME_CRITICAL;
    if (priority <= kIdlePriority)
        return THREAD_PRIORITY_IDLE;
    // Levels that SetThreadPriority does not assign are pulled to the nearest named priority: 12
    // would be an offset of 4 and is reported as 2.
    return std::clamp<int>(priority - kNormalBasePriority, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_HIGHEST);
}
