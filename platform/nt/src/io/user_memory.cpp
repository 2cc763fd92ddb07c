// Guarded access to a caller's memory. A fault inside a guarded copy or probe is
// caught by the machine's SIGSEGV/SIGBUS handler and turned into a failure
// status; a fault of a user thread outside the kernel ends its process
// (ps/user_mode.cpp); faults anywhere else go on to the handler that was
// there before.
#include "user_memory.h"

#include "../hal/hal_internal.h"
#include "../ps/user_mode.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace ntemu::io {
namespace {

constexpr ULONG_PTR PageSize = 4096;

// The jump target of the guarded access running on this thread, if any. Kept
// in static TLS so that the signal handler never allocates.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* t_faultJump = nullptr;

struct sigaction g_previousSegv;
struct sigaction g_previousBus;

void ForwardFault(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = signal == SIGSEGV ? g_previousSegv : g_previousBus;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // Returning re-runs the faulting instruction, which now takes the default action.
    std::signal(signal, SIG_DFL);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    // A register view's access is the device's, whoever makes it.
    if (signal == SIGSEGV && hal::EmulateRegisterViewFault(info, context))
        return;
    if (sigjmp_buf* jump = t_faultJump) {
        t_faultJump = nullptr;
        siglongjmp(*jump, 1);
    }
    ke::OnUserModeFault(signal, info, context); // returns when not a user thread's fault
    ke::ReportKernelModeFault(signal, info, context);
    ForwardFault(signal, info, context);
}

bool InstallFaultHandler() {
    struct sigaction action = {};
    action.sa_sigaction = OnFault;
    // SA_NODEFER: the jump out of the handler leaves the signal unblocked, so
    // sigsetjmp need not save and restore the signal mask on every access.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previousSegv);
    sigaction(SIGBUS, &action, &g_previousBus);
    return true;
}

} // namespace

void EnsureFaultHandler() {
    static const bool installed = InstallFaultHandler();
    (void)installed;
}

namespace {

bool RangeIsPlausible(ULONG_PTR start, SIZE_T length) {
    if (start < LowestUserAddress)
        return false;
    return start + length >= start; // no wrap around the top of the address space
}

// The accessors below touch the caller's memory with plain loads and stores
// that no sanitizer intercepts: a bad range must reach the fault handler.
__attribute__((noinline, no_sanitize_address)) void TouchPages(const volatile UCHAR* start, SIZE_T length,
                                                               bool forWrite) {
    const ULONG_PTR first = reinterpret_cast<ULONG_PTR>(start);
    const ULONG_PTR last = first + length - 1;
    for (ULONG_PTR page = first;; page = (page & ~(PageSize - 1)) + PageSize) {
        auto* byte = reinterpret_cast<volatile UCHAR*>(page);
        if (forWrite)
            __atomic_fetch_or(byte, 0, __ATOMIC_RELAXED); // writes without changing the byte
        else
            (void)*byte;
        if ((page & ~(PageSize - 1)) == (last & ~(PageSize - 1)))
            break;
    }
}

// A word the destination may hold at any byte address.
using UnalignedWord = uint64_t __attribute__((may_alias, aligned(1)));

__attribute__((noinline, no_sanitize_address)) void GuardedCopy(volatile UCHAR* to,
                                                                const volatile UCHAR* from, SIZE_T length) {
    // Word-sized moves once the source is aligned keep larger records fast:
    // an aligned load and one store of the word, wherever the destination is.
    while (length > 0 && (reinterpret_cast<ULONG_PTR>(from) & 7) != 0) {
        *to++ = *from++;
        --length;
    }
    for (; length >= 8; length -= 8, from += 8, to += 8)
        *reinterpret_cast<volatile UnalignedWord*>(to) = *reinterpret_cast<const volatile uint64_t*>(from);
    while (length-- > 0)
        *to++ = *from++;
}

template <typename Access> NTSTATUS RunGuarded(Access access) {
    EnsureFaultHandler();
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0)
        return STATUS_ACCESS_VIOLATION; // the handler cleared t_faultJump
    t_faultJump = &jump;
    access();
    t_faultJump = nullptr;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ProbeUserRange(const volatile void* address, SIZE_T length, ULONG alignment, bool forWrite) {
    if (length == 0)
        return STATUS_SUCCESS;
    const auto start = reinterpret_cast<ULONG_PTR>(address);
    if (alignment > 1 && (start & (alignment - 1)) != 0)
        return STATUS_DATATYPE_MISALIGNMENT;
    if (!RangeIsPlausible(start, length))
        return STATUS_ACCESS_VIOLATION;
    const auto* bytes = static_cast<const volatile UCHAR*>(address);
    return RunGuarded([&] { TouchPages(bytes, length, forWrite); });
}

NTSTATUS CopyFromUser(void* kernel, const void* user, SIZE_T length) {
    if (length == 0)
        return STATUS_SUCCESS;
    if (!RangeIsPlausible(reinterpret_cast<ULONG_PTR>(user), length))
        return STATUS_ACCESS_VIOLATION;
    return RunGuarded([&] {
        GuardedCopy(static_cast<volatile UCHAR*>(kernel), static_cast<const volatile UCHAR*>(user), length);
    });
}

NTSTATUS CopyToUser(void* user, const void* kernel, SIZE_T length) {
    if (length == 0)
        return STATUS_SUCCESS;
    if (!RangeIsPlausible(reinterpret_cast<ULONG_PTR>(user), length))
        return STATUS_ACCESS_VIOLATION;
    return RunGuarded([&] {
        GuardedCopy(static_cast<volatile UCHAR*>(user), static_cast<const volatile UCHAR*>(kernel), length);
    });
}

NTSTATUS WriteStatusBlockToUser(void* user, ULONG_PTR status, ULONG_PTR information) {
    constexpr SIZE_T kWord = sizeof(ULONG_PTR);
    if (!RangeIsPlausible(reinterpret_cast<ULONG_PTR>(user), 2 * kWord))
        return STATUS_ACCESS_VIOLATION;
    auto* block = static_cast<volatile UCHAR*>(user);
    return RunGuarded([&] {
        GuardedCopy(block + kWord, reinterpret_cast<const volatile UCHAR*>(&information), kWord);
        std::atomic_thread_fence(std::memory_order_release);
        GuardedCopy(block, reinterpret_cast<const volatile UCHAR*>(&status), kWord);
    });
}

} // namespace ntemu::io
