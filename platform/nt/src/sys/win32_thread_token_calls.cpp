// The Win32 layer's calls on threads, tokens and the system: exit status,
// priority and the cooperative end of a thread, the system's version, the
// process token and its privileges, and the shutdown privilege check; the
// kernel side first, then the user-mode stubs.
#include "syscall_internal.h"

#include "../ob/token_privileges.h"

#include <nt/ex.h>

#include <algorithm>

namespace ntemu::sys {
namespace {

// This bit and the next have the same value but are checked against different object types, the
// first on thread handles and the second on token handles.
constexpr ACCESS_MASK kThreadSetInformation = 0x0020;
constexpr ACCESS_MASK kTokenAdjustPrivileges = 0x0020;

// The thread a user handle names, referenced for the call.
class ReferencedThread {
public:
    // A constructor cannot return the status, so it is kept; callers must test status() before
    // they use thread().
    ReferencedThread(UserHandle handle, ACCESS_MASK access) {
        status_ = ObReferenceObjectByHandle(ToKernelHandle(handle), access, *PsThreadType, UserMode, &object_,
                                            nullptr);
    }
    // Only a reference that was obtained is dropped. Callers can therefore return early at any
    // point without releasing anything themselves.
    ~ReferencedThread() {
        if (NT_SUCCESS(status_))
            ObDereferenceObject(object_);
    }
    // A copy would drop the same single reference a second time.
    ReferencedThread(const ReferencedThread&) = delete;
    ReferencedThread& operator=(const ReferencedThread&) = delete;
    NTSTATUS status() const { return status_; }
    // The cast relies on the lookup having been limited to PsThreadType. The pointer is good only
    // as long as this object lives.
    PKTHREAD thread() const { return static_cast<PKTHREAD>(object_); }

private:
    PVOID object_ = nullptr;
    NTSTATUS status_;
};

NTSTATUS QueryThreadExitStatus(const SysObjectCallArgs& args, SysReply& reply) {
    ReferencedThread target(args.Handle, THREAD_QUERY_INFORMATION);
    if (!NT_SUCCESS(target.status()))
        return target.status();
    // Going through ULONG stops sign extension into the 64-bit Value: 0xC0000005 is stored as
    // 0x00000000C0000005, and the stub casts it back.
    reply.Value = static_cast<ULONG>(ke::ThreadExitStatus(target.thread()));
    return STATUS_SUCCESS;
}

NTSTATUS SetThreadPriority(const SysObjectCallArgs& args) {
    // The priority arrives as an unsigned argument. A -1 passed to the stub travels as 0xFFFFFFFF,
    // becomes -1 again here and fails the range test.
    const auto priority = static_cast<KPRIORITY>(args.Argument);
    // Priorities 1 to 31 pass; 0, the lowest level, is refused. The test comes before the handle
    // lookup, so a bad priority is reported even when the handle is bad too.
    if (priority < LOW_PRIORITY + 1 || priority > HIGH_PRIORITY)
        return STATUS_INVALID_PARAMETER;
    ReferencedThread target(args.Handle, kThreadSetInformation);
    if (!NT_SUCCESS(target.status()))
        return target.status();
    KeSetPriorityThread(target.thread(), priority);
    return STATUS_SUCCESS;
}

NTSTATUS QueryThreadPriority(const SysObjectCallArgs& args, SysReply& reply) {
    ReferencedThread target(args.Handle, THREAD_QUERY_INFORMATION);
    if (!NT_SUCCESS(target.status()))
        return target.status();
    reply.Value = static_cast<ULONG>(KeQueryPriorityThread(target.thread()));
    return STATUS_SUCCESS;
}

NTSTATUS TerminateThread(const SysObjectCallArgs& args) {
    ReferencedThread target(args.Handle, THREAD_TERMINATE);
    if (!NT_SUCCESS(target.status()))
        return target.status();
    // The reference is held until the call has returned, as target is destroyed only after the
    // return value is computed.
    return ke::TerminateUserThread(target.thread(), static_cast<NTSTATUS>(args.Argument));
}

NTSTATUS QueryVersion(const SysQueryPathArgs& args) {
    SysVersionRecord version{};
    WCHAR servicePack[128] = {};
    // The string starts empty, with room for one character less than the array: 256 - 2 = 254
    // bytes. The last element therefore stays zero whatever is filled in.
    UNICODE_STRING csdVersion{0, sizeof servicePack - sizeof(WCHAR), servicePack};
    PsGetVersion(&version.MajorVersion, &version.MinorVersion, &version.BuildNumber, &csdVersion);
    version.PlatformId = 2;
    // Length counts bytes, so a text of 14 characters has length 28 and 14 characters are copied.
    // The rest of the field is zero from the initialization of version.
    std::copy_n(servicePack, csdVersion.Length / sizeof(WCHAR), version.ServicePack);
    // The record is copied whole or not at all. NtQueryVersion sends length 0 for a null pointer,
    // which ends here.
    if (args.Output.Length < sizeof version)
        return STATUS_BUFFER_TOO_SMALL;
    return io::CopyToUser(UserPointer<void>(args.Output.Address), &version, sizeof version);
}

NTSTATUS OpenProcessToken(const SysObjectCallArgs& args, SysReply& reply) {
    PVOID process = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(ToKernelHandle(args.Handle), PROCESS_QUERY_INFORMATION,
                                                *PsProcessType, UserMode, &process, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // The token comes with a reference of its own, so the process can be released before the token
    // is used.
    PACCESS_TOKEN token = PsReferencePrimaryToken(static_cast<PEPROCESS>(process));
    ObDereferenceObject(process);
    if (!token)
        return STATUS_ACCESS_DENIED;
    HANDLE handle = nullptr;
    // Argument carries the access mask the caller wants on the token handle.
    status = ObOpenObjectByPointer(token, 0, nullptr, args.Argument, *SeTokenObjectType, UserMode, &handle);
    // Released on both outcomes; an opened handle keeps the token by itself.
    PsDereferencePrimaryToken(token);
    if (NT_SUCCESS(status))
        reply.Handle = ToUserHandle(handle);
    return status;
}

NTSTATUS AdjustTokenPrivilege(const SysObjectCallArgs& args, SysReply& reply) {
    PVOID token = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(ToKernelHandle(args.Handle), kTokenAdjustPrivileges,
                                                *SeTokenObjectType, UserMode, &token, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    bool wasEnabled = false;
    const bool held =
        ob::SetTokenPrivilege(static_cast<PACCESS_TOKEN>(token), args.Argument, args.Enable != 0, &wasEnabled);
    ObDereferenceObject(token);
    // Bit 0 tells whether the privilege was enabled before, bit 1 whether the token holds it: 3 is
    // held and already enabled, 2 is held but was disabled.
    reply.Value = (wasEnabled ? 1u : 0u) | (held ? 2u : 0u);
    // A token without the privilege still gives success; only bit 1 of Value tells the caller so.
    return STATUS_SUCCESS;
}

NTSTATUS CheckShutdownPrivilege() {
    // Looks at the primary token of the calling process, so the request needs no handle and its
    // arguments are not read.
    PACCESS_TOKEN token = PsReferencePrimaryToken(PsGetCurrentProcess());
    const bool enabled = ob::TokenPrivilegeEnabled(token, ob::kShutdownPrivilege);
    PsDereferencePrimaryToken(token);
    return enabled ? STATUS_SUCCESS : STATUS_PRIVILEGE_NOT_HELD;
}

} // namespace

NTSTATUS ThreadAndTokenCall(const Win32SysRequest& request, SysReply& reply) {
    // Most calls here use this form of the arguments; QueryVersion takes the QueryPath form
    // because it fills a buffer.
    const SysObjectCallArgs& args = request.Args.Object;
    switch (request.Number) {
    case Win32SysCall::QueryThreadExitStatus:
        return QueryThreadExitStatus(args, reply);
    case Win32SysCall::SetThreadPriority:
        return SetThreadPriority(args);
    case Win32SysCall::QueryThreadPriority:
        return QueryThreadPriority(args, reply);
    case Win32SysCall::TerminateThread:
        return TerminateThread(args);
    case Win32SysCall::QueryVersion:
        return QueryVersion(request.Args.QueryPath);
    case Win32SysCall::OpenProcessToken:
        return OpenProcessToken(args, reply);
    case Win32SysCall::AdjustTokenPrivilege:
        return AdjustTokenPrivilege(args, reply);
    case Win32SysCall::CheckShutdownPrivilege:
        return CheckShutdownPrivilege();
    default:
        // The end of the chain that starts in Dispatch: a number neither table knows is refused
        // here.
        return STATUS_INVALID_SYSTEM_SERVICE;
    }
}

} // namespace ntemu::sys

// ---- user-mode stubs ------------------------------------------------------------------------------
namespace {

using ntemu::Win32SysCall;
using ntemu::Win32SysRequest;

// Packs the common handle, argument and enable form. The reply belongs to the calling stub, which
// reads its results from it after the return.
NTSTATUS ObjectCall(Win32SysCall number, ntemu::UserHandle handle, ULONG argument, ULONG enable,
                    ntemu::SysReply& reply) {
    Win32SysRequest request{};
    request.Number = number;
    request.Args.Object = {handle, argument, enable, 0};
    return ntemu::Win32SystemCall(request, reply);
}

} // namespace

namespace ntdll {

NTSTATUS NtQueryThreadExitStatus(UserHandle ThreadHandle, PNTSTATUS ExitStatus) {
    ntemu::SysReply reply;
    NTSTATUS status = ObjectCall(Win32SysCall::QueryThreadExitStatus, ThreadHandle, 0, 0, reply);
    if (ExitStatus)
        *ExitStatus = NT_SUCCESS(status) ? static_cast<NTSTATUS>(reply.Value) : 0;
    return status;
}

NTSTATUS NtSetThreadPriority(UserHandle ThreadHandle, KPRIORITY Priority) {
    ntemu::SysReply reply;
    return ObjectCall(Win32SysCall::SetThreadPriority, ThreadHandle, static_cast<ULONG>(Priority), 0, reply);
}

NTSTATUS NtQueryThreadPriority(UserHandle ThreadHandle, KPRIORITY* Priority) {
    ntemu::SysReply reply;
    NTSTATUS status = ObjectCall(Win32SysCall::QueryThreadPriority, ThreadHandle, 0, 0, reply);
    // On failure the output is 0, a value NtSetThreadPriority would refuse, so the status has to
    // be checked before the priority is passed back.
    if (Priority)
        *Priority = NT_SUCCESS(status) ? static_cast<KPRIORITY>(reply.Value) : 0;
    return status;
}

NTSTATUS NtTerminateThread(UserHandle ThreadHandle, NTSTATUS ExitStatus) {
    ntemu::SysReply reply;
    return ObjectCall(Win32SysCall::TerminateThread, ThreadHandle, static_cast<ULONG>(ExitStatus), 0, reply);
}

NTSTATUS NtQueryVersion(ntemu::SysVersionRecord* Version) {
    Win32SysRequest request{};
    request.Number = Win32SysCall::QueryVersion;
    // A null Version is sent with length 0, so the kernel side answers STATUS_BUFFER_TOO_SMALL and
    // does not try to write.
    request.Args.QueryPath.Output =
        ntemu::UserSpan{reinterpret_cast<ULONG_PTR>(Version), Version ? ULONG{sizeof *Version} : 0, 0};
    ntemu::SysReply reply;
    return ntemu::Win32SystemCall(request, reply);
}

NTSTATUS NtOpenProcessToken(UserHandle ProcessHandle, ACCESS_MASK DesiredAccess, UserHandle* TokenHandle) {
    ntemu::SysReply reply;
    NTSTATUS status = ObjectCall(Win32SysCall::OpenProcessToken, ProcessHandle, DesiredAccess, 0, reply);
    if (TokenHandle)
        *TokenHandle = NT_SUCCESS(status) ? reply.Handle : 0;
    return status;
}

NTSTATUS NtAdjustTokenPrivilege(UserHandle TokenHandle, ULONG Privilege, BOOLEAN Enable, PBOOLEAN WasEnabled,
                                PBOOLEAN Held) {
    ntemu::SysReply reply;
    NTSTATUS status = ObjectCall(Win32SysCall::AdjustTokenPrivilege, TokenHandle, Privilege, Enable ? 1 : 0, reply);
    // Both flags are FALSE when the call fails. On success Held must still be looked at, since the
    // status does not show whether the token has the privilege.
    if (WasEnabled)
        *WasEnabled = NT_SUCCESS(status) && (reply.Value & 1) ? TRUE : FALSE;
    if (Held)
        *Held = NT_SUCCESS(status) && (reply.Value & 2) ? TRUE : FALSE;
    return status;
}

NTSTATUS NtCheckShutdownPrivilege() {
    ntemu::SysReply reply;
    return ObjectCall(Win32SysCall::CheckShutdownPrivilege, 0, 0, 0, reply);
}

} // namespace ntdll
