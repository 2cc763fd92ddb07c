// Waits on one or several objects, with time-outs on the machine clock and
// alertable waits that run the thread's user APCs, and sleeping.
#include "win32_internal.h"

namespace win32 {
namespace {

// The boundary's time-out for a wait of that many milliseconds (none for INFINITE).
struct Timeout {
    explicit Timeout(DWORD milliseconds)
        : interval(RelativeMilliseconds(milliseconds)), infinite(milliseconds == INFINITE) {}
    PLARGE_INTEGER get() { return infinite ? nullptr : &interval; }
    LARGE_INTEGER interval;
    bool infinite;
};

// The wait result an application sees for the boundary's answer.
DWORD WaitResultOf(NTSTATUS status) {
    const auto code = static_cast<ULONG>(status);
    if (code <= 0x3F || (code >= 0x80 && code <= 0xBF)) // STATUS_WAIT_n, STATUS_ABANDONED_WAIT_n
        return code;
    if (status == STATUS_USER_APC)
        return WAIT_IO_COMPLETION;
    if (status == STATUS_TIMEOUT)
        return WAIT_TIMEOUT;
    SetLastStatus(status);
    return WAIT_FAILED;
}

// An alert that is not an APC does not end a Win32 wait: it is waited again.
template <typename Wait> DWORD WaitAgainWhileAlerted(Wait wait) {
    NTSTATUS status;
    do
        status = wait();
    while (status == STATUS_ALERTED);
    return WaitResultOf(status);
}

} // namespace
} // namespace win32

using namespace win32;

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    Timeout timeout(dwMilliseconds);
    return WaitAgainWhileAlerted([&] {
        return ntdll::NtWaitForSingleObject(ToUser(hHandle), bAlertable ? TRUE : FALSE, timeout.get());
    });
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                      DWORD dwMilliseconds, BOOL bAlertable) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    UserHandle handles[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i)
        handles[i] = ToUser(lpHandles[i]);
    Timeout timeout(dwMilliseconds);
    return WaitAgainWhileAlerted([&] {
        return ntdll::NtWaitForMultipleObjects(nCount, handles, bWaitAll ? TRUE : FALSE,
                                               bAlertable ? TRUE : FALSE, timeout.get());
    });
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    NTSTATUS status;
    if (dwMilliseconds == INFINITE) {
        // For ever is a wait on an event nothing sets (only an APC ends it),
        // not a far time-out the virtual clock would jump to.
        UserHandle never = 0;
        status = ntdll::NtCreateEvent(&never, SYNCHRONIZE, nullptr, 0, 0, FALSE);
        if (NT_SUCCESS(status)) {
            do
                status = ntdll::NtWaitForSingleObject(never, bAlertable ? TRUE : FALSE, nullptr);
            while (status == STATUS_ALERTED);
            ntdll::NtClose(never);
        }
    } else {
        LARGE_INTEGER interval = RelativeMilliseconds(dwMilliseconds);
        status = ntdll::NtDelayExecution(bAlertable ? TRUE : FALSE, &interval);
    }
    return status == STATUS_USER_APC ? WAIT_IO_COMPLETION : 0;
}

VOID WINAPI Sleep(DWORD dwMilliseconds) {
    SleepEx(dwMilliseconds, FALSE);
}
