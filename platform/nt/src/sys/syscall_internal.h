// What the system-call sources share: handle and address conversion and the
// capture of names from the caller's memory.
#pragma once

#include "../io/io_internal.h"
#include "../io/user_memory.h"
#include "../ob/object_reference.h"
#include "../ps/user_mode.h"

#include <nt/ke.h>
#include <ntemu/syscall.h>

#include <string>

namespace ntemu::sys {

inline HANDLE ToKernelHandle(UserHandle handle) {
    // Sign-extended as 32-bit handles are on a 64-bit kernel, so that the
    // pseudo handles (-1, -2) keep their meaning.
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(static_cast<LONG>(handle)));
}
inline UserHandle ToUserHandle(HANDLE handle) {
    return static_cast<UserHandle>(reinterpret_cast<ULONG_PTR>(handle));
}

template <typename T> T* UserPointer(ULONG64 address) {
    return reinterpret_cast<T*>(static_cast<ULONG_PTR>(address));
}

// A name copied out of the caller's memory, with a counted string over it.
struct CapturedName {
    std::u16string Text;
    UNICODE_STRING String{};
};

// STATUS_OBJECT_NAME_INVALID for an odd or oversized length,
// STATUS_ACCESS_VIOLATION for a range the caller cannot read.
NTSTATUS CaptureName(const UserSpan& span, CapturedName& name);

// The dispatcher object inside an object a user handle names (referenced in
// *object): files signal through their event; events, processes and threads
// are dispatcher objects; others give STATUS_OBJECT_TYPE_MISMATCH.
NTSTATUS ReferenceWaitable(UserHandle handle, ob::ObjectReference* object, PVOID* waitable);
// The same with the body referenced, for ObDereferenceObject.
NTSTATUS ReferenceWaitableObject(UserHandle handle, PVOID* object, PVOID* waitable);

NTSTATUS RegistryCall(const SysRequest& request, SysReply& reply);
// The timer resolutions user processes ask for (timer_resolution.cpp).
NTSTATUS SetTimerResolution(const SysSetTimerResolutionArgs& args, SysReply& reply);
// Threads, tokens and the version (win32_thread_token_calls.cpp).
NTSTATUS ThreadAndTokenCall(const Win32SysRequest& request, SysReply& reply);

// The entry every system-call table shares: the reply starts cleared, and
// only threads of user processes get their call run by dispatch; they never
// enter with the IRQL raised. The return runs the user-mode APC dispatcher.
template <typename Request, typename Dispatch>
NTSTATUS EnterSystemService(const Request& request, SysReply& reply, Dispatch dispatch) {
    reply = SysReply{};
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_GT_ZERO_AT_SYSTEM_SERVICE, static_cast<ULONG_PTR>(request.Number),
                     KeGetCurrentIrql(), 0, 0);
    if (PsIsSystemThread(PsGetCurrentThread())) {
        reply.Status = STATUS_ACCESS_DENIED;
        return reply.Status;
    }
    {
        ke::SystemServiceScope service;
        reply.Status = ke::CurrentThreadTerminating() ? STATUS_THREAD_IS_TERMINATING : dispatch(request, reply);
    }
    // Back in user mode: the APC routines delivered in the service run now;
    // a thread of an ending process goes no further.
    ke::ReturnToUserMode();
    return reply.Status;
}

} // namespace ntemu::sys
