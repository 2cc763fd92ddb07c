// The calling thread's last error, and the table that turns a system
// status into the Win32 error code Windows reports for it.
#include "win32_internal.h"

#include <winternl.h>

#include <iterator>

namespace win32 {
namespace {

// One emulated thread runs on one host thread, so the host's thread-local
// storage is the thread's own. Initial-exec: a client reads and sets it
// around most calls (every overlapped request's ERROR_IO_PENDING), and the
// library loads with the program (or takes a few bytes of the static
// reserve when a loaded module brings it), so no TLS resolver call is made.
constinit thread_local DWORD t_lastError __attribute__((tls_model("initial-exec"))) = ERROR_SUCCESS;

struct StatusError {
    ULONG status;
    DWORD error;
};

constexpr ULONG Code(NTSTATUS status) {
    return static_cast<ULONG>(status);
}

// Statuses the kernel's header does not name are given by value.
constexpr StatusError kTable[] = {
    {Code(STATUS_PENDING), ERROR_IO_PENDING},
    {Code(STATUS_TIMEOUT), ERROR_TIMEOUT},
    {Code(STATUS_MORE_ENTRIES), ERROR_MORE_DATA},
    {Code(STATUS_OBJECT_NAME_EXISTS), ERROR_ALREADY_EXISTS},
    {Code(STATUS_DATATYPE_MISALIGNMENT), ERROR_NOACCESS},
    {Code(STATUS_BUFFER_OVERFLOW), ERROR_MORE_DATA},
    {0x80000006, ERROR_NO_MORE_FILES}, // STATUS_NO_MORE_FILES
    {Code(STATUS_DEVICE_BUSY), ERROR_BUSY},
    {Code(STATUS_NO_MORE_ENTRIES), ERROR_NO_MORE_ITEMS},
    {Code(STATUS_UNSUCCESSFUL), ERROR_GEN_FAILURE},
    {Code(STATUS_NOT_IMPLEMENTED), ERROR_INVALID_FUNCTION},
    {Code(STATUS_INVALID_INFO_CLASS), ERROR_INVALID_PARAMETER},
    {Code(STATUS_INFO_LENGTH_MISMATCH), ERROR_BAD_LENGTH},
    {Code(STATUS_ACCESS_VIOLATION), ERROR_NOACCESS},
    {Code(STATUS_INVALID_HANDLE), ERROR_INVALID_HANDLE},
    {Code(STATUS_INVALID_PARAMETER), ERROR_INVALID_PARAMETER},
    {Code(STATUS_NO_SUCH_DEVICE), ERROR_FILE_NOT_FOUND},
    {Code(STATUS_NO_SUCH_FILE), ERROR_FILE_NOT_FOUND},
    {Code(STATUS_INVALID_DEVICE_REQUEST), ERROR_INVALID_FUNCTION},
    {Code(STATUS_END_OF_FILE), ERROR_HANDLE_EOF},
    {Code(STATUS_MORE_PROCESSING_REQUIRED), ERROR_MORE_DATA},
    {Code(STATUS_NO_MEMORY), ERROR_NOT_ENOUGH_MEMORY},
    {Code(STATUS_CONFLICTING_ADDRESSES), ERROR_INVALID_ADDRESS},
    {Code(STATUS_NOT_MAPPED_VIEW), ERROR_INVALID_ADDRESS},
    {Code(STATUS_INVALID_SYSTEM_SERVICE), ERROR_INVALID_FUNCTION},
    {Code(STATUS_ACCESS_DENIED), ERROR_ACCESS_DENIED},
    {Code(STATUS_BUFFER_TOO_SMALL), ERROR_INSUFFICIENT_BUFFER},
    {Code(STATUS_OBJECT_TYPE_MISMATCH), ERROR_INVALID_HANDLE},
    {Code(STATUS_OBJECT_NAME_INVALID), ERROR_INVALID_NAME},
    {Code(STATUS_OBJECT_NAME_NOT_FOUND), ERROR_FILE_NOT_FOUND},
    {Code(STATUS_OBJECT_NAME_COLLISION), ERROR_ALREADY_EXISTS},
    {Code(STATUS_OBJECT_PATH_INVALID), ERROR_BAD_PATHNAME},
    {Code(STATUS_OBJECT_PATH_NOT_FOUND), ERROR_PATH_NOT_FOUND},
    {Code(STATUS_OBJECT_PATH_SYNTAX_BAD), ERROR_BAD_PATHNAME},
    {0xC0000043, ERROR_SHARING_VIOLATION}, // STATUS_SHARING_VIOLATION
    {Code(STATUS_MUTANT_NOT_OWNED), ERROR_NOT_OWNER},
    {Code(STATUS_SEMAPHORE_LIMIT_EXCEEDED), ERROR_TOO_MANY_POSTS},
    {Code(STATUS_THREAD_IS_TERMINATING), ERROR_ACCESS_DENIED},
    {Code(STATUS_DELETE_PENDING), ERROR_ACCESS_DENIED},
    {Code(STATUS_PRIVILEGE_NOT_HELD), ERROR_PRIVILEGE_NOT_HELD},
    {Code(STATUS_INVALID_IMAGE_FORMAT), ERROR_BAD_EXE_FORMAT},
    {Code(STATUS_INTEGER_OVERFLOW), ERROR_ARITHMETIC_OVERFLOW},
    {Code(STATUS_INSUFFICIENT_RESOURCES), ERROR_NO_SYSTEM_RESOURCES},
    {0xC000009D, ERROR_NOT_READY}, // STATUS_DEVICE_NOT_CONNECTED
    {Code(STATUS_DEVICE_NOT_READY), ERROR_NOT_READY},
    {Code(STATUS_IO_TIMEOUT), ERROR_SEM_TIMEOUT},
    {Code(STATUS_NOT_SUPPORTED), ERROR_NOT_SUPPORTED},
    {Code(STATUS_DEVICE_DOES_NOT_EXIST), ERROR_DEV_NOT_EXIST},
    {Code(STATUS_INTERNAL_ERROR), ERROR_INTERNAL_ERROR},
    {Code(STATUS_INVALID_USER_BUFFER), ERROR_INVALID_USER_BUFFER},
    {Code(STATUS_PROCESS_IS_TERMINATING), ERROR_ACCESS_DENIED},
    {0xC0000106, ERROR_FILENAME_EXCED_RANGE}, // STATUS_NAME_TOO_LONG
    {Code(STATUS_CANCELLED), ERROR_OPERATION_ABORTED},
    {Code(STATUS_CANNOT_DELETE), ERROR_ACCESS_DENIED},
    {Code(STATUS_FILE_CLOSED), ERROR_INVALID_HANDLE},
    {Code(STATUS_INVALID_ADDRESS), ERROR_UNEXP_NET_ERR},
    {Code(STATUS_REGISTRY_CORRUPT), ERROR_BADDB},
    {Code(STATUS_REGISTRY_IO_FAILED), ERROR_REGISTRY_IO_FAILED},
    {Code(STATUS_KEY_DELETED), ERROR_KEY_DELETED},
    {0xC0000180, ERROR_KEY_HAS_CHILDREN}, // STATUS_KEY_HAS_CHILDREN
    {Code(STATUS_CHILD_MUST_BE_VOLATILE), ERROR_CHILD_MUST_BE_VOLATILE},
    {Code(STATUS_DEVICE_CONFIGURATION_ERROR), ERROR_INVALID_PARAMETER},
    {Code(STATUS_INVALID_DEVICE_STATE), ERROR_BAD_COMMAND},
    {Code(STATUS_IO_DEVICE_ERROR), ERROR_IO_DEVICE},
    {0xC0000206, ERROR_INVALID_USER_BUFFER}, // STATUS_INVALID_BUFFER_SIZE
    {Code(STATUS_NOT_FOUND), ERROR_NOT_FOUND},
    {Code(STATUS_HANDLE_NOT_CLOSABLE), ERROR_INVALID_HANDLE},
    {Code(STATUS_NO_MATCH), ERROR_NO_MATCH},
    {Code(STATUS_DEVICE_REMOVED), ERROR_DEVICE_REMOVED},
};

// STATUS_INVALID_PARAMETER_1 to _12.
constexpr ULONG kFirstNumberedParameter = 0xC00000EF;
constexpr ULONG kLastNumberedParameter = 0xC00000FA;

constexpr ULONG kCustomerBit = 0x20000000;
constexpr ULONG kFacilityWin32 = 7;

} // namespace

DWORD ErrorFromStatus(NTSTATUS status) {
    const auto code = static_cast<ULONG>(status);
    // Success, and statuses an application made up, stand for themselves.
    if (code == 0 || (code & kCustomerBit))
        return code;
    // A status that carries a Win32 error code gives it back.
    if (((code >> 16) & 0x0FFF) == kFacilityWin32 && (code >> 30) >= 2)
        return code & 0xFFFF;
    if (code >= kFirstNumberedParameter && code <= kLastNumberedParameter)
        return ERROR_INVALID_PARAMETER;
    for (const StatusError& entry : kTable)
        if (entry.status == code)
            return entry.error;
    return ERROR_MR_MID_NOT_FOUND;
}

DWORD SetLastStatus(NTSTATUS status) {
    t_lastError = ErrorFromStatus(status);
    return t_lastError;
}

} // namespace win32

DWORD WINAPI GetLastError() {
    return win32::t_lastError;
}

VOID WINAPI SetLastError(DWORD dwErrCode) {
    win32::t_lastError = dwErrCode;
}

ULONG WINAPI RtlNtStatusToDosError(NTSTATUS Status) {
    return win32::ErrorFromStatus(Status);
}
