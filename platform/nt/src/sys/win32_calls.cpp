// The system calls of the Win32 layer: user threads of the calling process,
// the caller's ids, the tick count and the current user's key path; the
// kernel side first, then the user-mode stubs.
#include "syscall_internal.h"

#include <ntemu/kernel.h>
#include <ntemu/registry.h>

#include <memory>
#include <new>
#include <string>

namespace ntemu::sys {
namespace {

// What a new user thread starts with; it owns this record.
struct UserThreadStart {
    // CreateThread refuses a zero address before it fills this record, so UserThreadMain calls the
    // routine without a null test of its own.
    PUSER_THREAD_START_ROUTINE routine;
    PVOID argument1;
    PVOID argument2;
};

// First code on the new thread. It takes over the heap record that CreateThread allocated, runs
// the caller's routine, and turns the routine's return value into the thread's exit status.
VOID UserThreadMain(PVOID context) {
    std::unique_ptr<UserThreadStart> start(static_cast<UserThreadStart*>(context));
    // Copied to the stack so that the heap record is gone before the routine runs: a routine that
    // runs for long, or ends its thread without returning here, then holds no allocation.
    const UserThreadStart entry = *start;
    start.reset();
    ntemu::SetCurrentThreadName("user thread " +
                                std::to_string(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId())));
    const ULONG exitStatus = entry.routine(entry.argument1, entry.argument2);
    // The cast keeps the 32 bits as they are, so a routine returning 0xC0000005 ends its thread
    // with that same status.
    PsTerminateSystemThread(static_cast<NTSTATUS>(exitStatus));
}

// The new thread is a thread of the caller's process (it passes the
// boundary's checks as a user thread); the caller gets a handle of its own
// process to it.
NTSTATUS CreateThread(const SysCreateThreadArgs& args, SysReply& reply) {
    if (args.StartRoutine == 0)
        return STATUS_INVALID_PARAMETER;
    // Tested before anything is allocated or created, so that this refusal has nothing to undo.
    if (PsGetProcessExitProcessCalled(PsGetCurrentProcess()))
        return STATUS_PROCESS_IS_TERMINATING;
    // With nothrow, running out of memory gives a null pointer that becomes a status below,
    // instead of an exception crossing the system-call path.
    auto* start = new (std::nothrow) UserThreadStart{
        reinterpret_cast<PUSER_THREAD_START_ROUTINE>(static_cast<ULONG_PTR>(args.StartRoutine)),
        UserPointer<void>(args.Argument1), UserPointer<void>(args.Argument2)};
    if (!start)
        return STATUS_INSUFFICIENT_RESOURCES;
    HANDLE kernelHandle = nullptr;
    CLIENT_ID clientId{};
    // Once this succeeds the record belongs to UserThreadMain, which may already have freed it on
    // the new thread. Nothing after the failure branch may touch start.
    NTSTATUS status = PsCreateSystemThread(&kernelHandle, THREAD_ALL_ACCESS, nullptr, NtCurrentProcess(),
                                           &clientId, UserThreadMain, start);
    if (!NT_SUCCESS(status)) {
        // No thread was made to take the record over, so it is still owned here.
        delete start;
        return status;
    }
    PVOID thread = nullptr;
    // The handle for the caller is a second one, opened on the object itself. That needs a pointer
    // to the thread, held by its own reference until the open is done.
    status = ObReferenceObjectByHandle(kernelHandle, 0, *PsThreadType, KernelMode, &thread, nullptr);
    if (NT_SUCCESS(status)) {
        HANDLE userHandle = nullptr;
        // A DesiredAccess of 0 asks for THREAD_ALL_ACCESS, not for a handle without rights.
        status = ObOpenObjectByPointer(thread, 0, nullptr,
                                       args.DesiredAccess ? args.DesiredAccess : THREAD_ALL_ACCESS,
                                       *PsThreadType, UserMode, &userHandle);
        // Dropped whether or not the open worked; a handle that was opened keeps the thread object
        // by itself.
        ObDereferenceObject(thread);
        if (NT_SUCCESS(status)) {
            reply.Handle = ToUserHandle(userHandle);
            reply.Value = reinterpret_cast<ULONG_PTR>(clientId.UniqueThread);
        }
    }
    // Reached on success and failure alike once the thread exists. Closing the handle does not end
    // the thread.
    ZwClose(kernelHandle);
    return status;
}

NTSTATUS ExitThread(const SysExitThreadArgs& args) {
    // Ends a thread made by CreateThread by unwinding to its start; any
    // other thread stays (the call returns).
    NTSTATUS status = PsTerminateSystemThread(static_cast<NTSTATUS>(args.ExitStatus));
    // Getting here means the thread was not ended. STATUS_INVALID_PARAMETER is the answer for a
    // thread that did not start through PsCreateSystemThread, and the caller sees it as
    // STATUS_NOT_SUPPORTED.
    return status == STATUS_INVALID_PARAMETER ? STATUS_NOT_SUPPORTED : status;
}

NTSTATUS QueryCurrentIds(SysReply& reply) {
    const auto process = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
    const auto thread = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId()));
    // Both ids travel in one value, the process in the high half: process 8 and thread 12 give
    // 0x000000080000000C. The mask keeps the thread id out of the process half; NtGetCurrentIds
    // splits them again.
    reply.Value = (process << 32) | (thread & 0xFFFFFFFFULL);
    return STATUS_SUCCESS;
}

NTSTATUS QueryTickCount(SysReply& reply) {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // The increment is in 100 ns units, and 10000 of them make a millisecond. Multiplying first
    // keeps the fraction: 64 ticks of 156250 give 1000 ms, while dividing first would count 15 ms
    // a tick and give 960.
    reply.Value = static_cast<ULONG64>(ticks.QuadPart) * KeQueryTimeIncrement() / 10000;
    return STATUS_SUCCESS;
}

NTSTATUS QueryCurrentUserKeyPath(const SysQueryPathArgs& args, SysReply& reply) {
    const std::u16string path = ntemu::RegistryCurrentUserPath();
    // A size in bytes without a terminating null: a path of 10 characters gives 20. The copy below
    // adds no terminator either.
    const ULONG bytes = static_cast<ULONG>(path.size() * sizeof(WCHAR));
    // Set before the length test, so that a caller with too small a buffer learns the size to come
    // back with.
    reply.Value = bytes;
    if (args.Output.Length < bytes)
        return STATUS_BUFFER_TOO_SMALL;
    return io::CopyToUser(UserPointer<void>(args.Output.Address), path.data(), bytes);
}

NTSTATUS Dispatch(const Win32SysRequest& request, SysReply& reply) {
    switch (request.Number) {
    case Win32SysCall::CreateThread:
        return CreateThread(request.Args.CreateThread, reply);
    case Win32SysCall::ExitThread:
        return ExitThread(request.Args.ExitThread);
    case Win32SysCall::QueryCurrentIds:
        return QueryCurrentIds(reply);
    case Win32SysCall::QueryTickCount:
        return QueryTickCount(reply);
    case Win32SysCall::QueryCurrentUserKeyPath:
        return QueryCurrentUserKeyPath(request.Args.QueryPath, reply);
    case Win32SysCall::QueryInterruptTime:
        reply.Value = KeQueryInterruptTime();
        return STATUS_SUCCESS;
    case Win32SysCall::SetTimerResolution:
        return SetTimerResolution(request.Args.SetTimerResolution, reply);
    default:
        // Numbers not handled above go on to the second table, which answers the ones it does not
        // know with STATUS_INVALID_SYSTEM_SERVICE.
        return ThreadAndTokenCall(request, reply);
    }
}

} // namespace
} // namespace ntemu::sys

namespace ntemu {

// The stubs of both call tables enter here; EnterSystemService does the common checks and runs
// Dispatch only if they pass.
NTSTATUS Win32SystemCall(const Win32SysRequest& request, SysReply& reply) {
    return sys::EnterSystemService(request, reply, sys::Dispatch);
}

} // namespace ntemu

// ---- user-mode stubs ------------------------------------------------------------------------------
namespace {

using ntemu::Win32SysCall;
using ntemu::Win32SysRequest;

// The request is value-initialized, so argument fields a stub does not set stay zero.
Win32SysRequest Win32RequestFor(Win32SysCall number) {
    Win32SysRequest request{};
    request.Number = number;
    return request;
}

ULONG64 AddressOf(const void* pointer) {
    return reinterpret_cast<ULONG_PTR>(pointer);
}

} // namespace

namespace ntdll {

NTSTATUS NtCreateUserThread(UserHandle* ThreadHandle, PULONG ThreadId, ACCESS_MASK DesiredAccess,
                            ntemu::PUSER_THREAD_START_ROUTINE StartRoutine, PVOID Argument1,
                            PVOID Argument2) {
    Win32SysRequest request = Win32RequestFor(Win32SysCall::CreateThread);
    request.Args.CreateThread.StartRoutine = reinterpret_cast<ULONG_PTR>(StartRoutine);
    request.Args.CreateThread.Argument1 = AddressOf(Argument1);
    request.Args.CreateThread.Argument2 = AddressOf(Argument2);
    request.Args.CreateThread.DesiredAccess = DesiredAccess;
    ntemu::SysReply reply;
    NTSTATUS status = ntemu::Win32SystemCall(request, reply);
    // The outputs are optional, and on failure they are set to 0 so that the caller never reads a
    // stale handle or id.
    if (ThreadHandle)
        *ThreadHandle = NT_SUCCESS(status) ? reply.Handle : 0;
    if (ThreadId)
        *ThreadId = NT_SUCCESS(status) ? static_cast<ULONG>(reply.Value) : 0;
    return status;
}

NTSTATUS NtTerminateCurrentThread(NTSTATUS ExitStatus) {
    Win32SysRequest request = Win32RequestFor(Win32SysCall::ExitThread);
    request.Args.ExitThread.ExitStatus = static_cast<ULONG>(ExitStatus);
    ntemu::SysReply reply;
    return ntemu::Win32SystemCall(request, reply);
}

NTSTATUS NtGetCurrentIds(PULONG ProcessId, PULONG ThreadId) {
    Win32SysRequest request = Win32RequestFor(Win32SysCall::QueryCurrentIds);
    ntemu::SysReply reply;
    NTSTATUS status = ntemu::Win32SystemCall(request, reply);
    if (ProcessId)
        *ProcessId = NT_SUCCESS(status) ? static_cast<ULONG>(reply.Value >> 32) : 0;
    // The cast to ULONG drops the process half of the packed value.
    if (ThreadId)
        *ThreadId = NT_SUCCESS(status) ? static_cast<ULONG>(reply.Value) : 0;
    return status;
}

NTSTATUS NtGetTickCount(ULONG64* Milliseconds) {
    Win32SysRequest request = Win32RequestFor(Win32SysCall::QueryTickCount);
    ntemu::SysReply reply;
    NTSTATUS status = ntemu::Win32SystemCall(request, reply);
    if (Milliseconds)
        *Milliseconds = NT_SUCCESS(status) ? reply.Value : 0;
    return status;
}

NTSTATUS NtQueryCurrentUserKeyPath(PWSTR Buffer, ULONG Length, PULONG ResultLength) {
    Win32SysRequest request = Win32RequestFor(Win32SysCall::QueryCurrentUserKeyPath);
    request.Args.QueryPath.Output = ntemu::UserSpan{AddressOf(Buffer), Length, 0};
    ntemu::SysReply reply;
    NTSTATUS status = ntemu::Win32SystemCall(request, reply);
    // Written whatever the status, because STATUS_BUFFER_TOO_SMALL comes with the needed size. A
    // call refused before dispatch leaves 0 here, since the reply starts cleared.
    if (ResultLength)
        *ResultLength = static_cast<ULONG>(reply.Value);
    return status;
}

NTSTATUS NtQueryInterruptTime(ULONG64* InterruptTime) {
    Win32SysRequest request = Win32RequestFor(Win32SysCall::QueryInterruptTime);
    ntemu::SysReply reply;
    NTSTATUS status = ntemu::Win32SystemCall(request, reply);
    if (InterruptTime)
        *InterruptTime = NT_SUCCESS(status) ? reply.Value : 0;
    return status;
}

NTSTATUS NtSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution, PULONG CurrentTime) {
    Win32SysRequest request = Win32RequestFor(Win32SysCall::SetTimerResolution);
    request.Args.SetTimerResolution.DesiredTime = DesiredTime;
    request.Args.SetTimerResolution.Set = SetResolution ? 1 : 0;
    ntemu::SysReply reply;
    NTSTATUS status = ntemu::Win32SystemCall(request, reply);
    // Also written on failure: giving back a resolution the process does not hold returns before
    // Value is set, so the caller then gets 0.
    if (CurrentTime)
        *CurrentTime = static_cast<ULONG>(reply.Value);
    return status;
}

} // namespace ntdll
