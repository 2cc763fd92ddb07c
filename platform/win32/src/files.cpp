// Device files: opening a device by its DOS name, device I/O control
// (synchronous and overlapped), overlapped results, cancelling a thread's
// requests and closing handles.
#include "win32_internal.h"

#include <cstddef>

namespace win32 {
namespace {

// The boundary writes a request's status block at the start of the caller's
// OVERLAPPED, as on Windows.
static_assert(offsetof(OVERLAPPED, Internal) == offsetof(IO_STATUS_BLOCK, Status));
// OverlappedDeviceControl casts the OVERLAPPED to an IO_STATUS_BLOCK, so both fields must line up.
// If this one moved, byte counts would be read from the wrong place.
static_assert(offsetof(OVERLAPPED, InternalHigh) == offsetof(IO_STATUS_BLOCK, Information));

// Create options and dispositions of the boundary's open.
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileOpenIf = 3;
constexpr ULONG kFileOverwrite = 4;
constexpr ULONG kFileOverwriteIf = 5;
constexpr ULONG kFileWriteThrough = 0x00000002;
constexpr ULONG kFileSequentialOnly = 0x00000004;
constexpr ULONG kFileNoIntermediateBuffering = 0x00000008;
constexpr ULONG kFileSynchronousIoNonAlert = 0x00000020;
constexpr ULONG kFileNonDirectoryFile = 0x00000040;
// These two are results that the open reports in Information, not dispositions to pass in,
// although 1 and 3 also occur among the values above.
constexpr ULONG kFileOpened = 1;
constexpr ULONG kFileOverwritten = 3;
constexpr ULONG kObjCaseInsensitive = 0x00000040;
constexpr ULONG kObjInherit = 0x00000002;
// Keeps the attribute bits of dwFlagsAndAttributes and drops the flags in the high bits:
// FILE_ATTRIBUTE_NORMAL (0x80) passes, FILE_FLAG_OVERLAPPED (0x40000000) does not. CreateOptionsOf
// handles the flags it knows separately.
constexpr DWORD kValidFileAttributes = 0x00007FA7;

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// The NT name of a DOS path, or the error for a path that cannot name anything.
std::optional<std::u16string> NtPathOf(std::u16string_view path, DWORD* error) {
    static constexpr std::u16string_view kDosDevices = u"\\??\\";
    *error = ERROR_PATH_NOT_FOUND;
    // A path already in NT form is taken unchanged, so its forward slashes are not converted.
    if (path.starts_with(kDosDevices))
        return std::u16string(path);
    // "\\.\name" and "\\?\name": the name in \DosDevices as it stands.
    if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
        (path[2] == u'.' || path[2] == u'?') && IsSeparator(path[3]))
        return std::u16string(kDosDevices) + std::u16string(path.substr(4));
    // Slashes are unified first so that the two tests below need to look for backslashes only.
    std::u16string normalized(path);
    for (char16_t& c : normalized)
        if (c == u'/')
            c = u'\\';
    if (normalized.size() >= 2 && normalized[0] == u'\\' && normalized[1] == u'\\')
        return std::u16string(kDosDevices) + u"UNC\\" + normalized.substr(2);
    if (normalized.size() >= 3 && normalized[1] == u':' && normalized[2] == u'\\')
        return std::u16string(kDosDevices) + normalized;
    // Relative names, bare names and the empty string end here, with the error already stored at
    // the top.
    return std::nullopt;
}

// Any value outside the five Win32 ones, 0 included, gives no disposition, and CreateFileW then
// reports ERROR_INVALID_PARAMETER before it looks at the path.
std::optional<ULONG> DispositionOf(DWORD creationDisposition) {
    switch (creationDisposition) {
    case CREATE_NEW:
        return kFileCreate;
    case CREATE_ALWAYS:
        return kFileOverwriteIf;
    case OPEN_EXISTING:
        return kFileOpen;
    case OPEN_ALWAYS:
        return kFileOpenIf;
    case TRUNCATE_EXISTING:
        return kFileOverwrite;
    default:
        return std::nullopt;
    }
}

// The sense of the overlapped flag is reversed: the native open is asynchronous unless told
// otherwise, so the synchronous option is added when FILE_FLAG_OVERLAPPED is missing.
ULONG CreateOptionsOf(DWORD flags) {
    ULONG options = kFileNonDirectoryFile;
    if (!(flags & FILE_FLAG_OVERLAPPED))
        options |= kFileSynchronousIoNonAlert;
    if (flags & FILE_FLAG_WRITE_THROUGH)
        options |= kFileWriteThrough;
    if (flags & FILE_FLAG_NO_BUFFERING)
        options |= kFileNoIntermediateBuffering;
    if (flags & FILE_FLAG_SEQUENTIAL_SCAN)
        options |= kFileSequentialOnly;
    return options;
}

// The request may complete while this thread is looking at the field. Acquire order keeps later
// reads behind this one, so a byte count read after a final status is not an older value.
ULONG_PTR LoadAcquire(const ULONG_PTR* field) {
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

// The request's final status as the system left it in the OVERLAPPED.
NTSTATUS StatusOf(const OVERLAPPED* overlapped) {
    return static_cast<NTSTATUS>(static_cast<ULONG>(LoadAcquire(&overlapped->Internal)));
}

BOOL OverlappedDeviceControl(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                             DWORD outputSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    // The pending mark has to be in place before the call. The request can complete before the
    // call returns, and writing the mark afterwards would wipe out its final status and leave
    // GetOverlappedResult waiting.
    overlapped->Internal = static_cast<ULONG>(STATUS_PENDING);
    overlapped->InternalHigh = 0;
    auto* statusBlock = reinterpret_cast<PIO_STATUS_BLOCK>(overlapped);
    // The low bit of hEvent only keeps a completion port out; the event is the rest.
    const UserHandle event = ToUser(overlapped->hEvent) & ~1u;
    NTSTATUS status = ntdll::NtDeviceIoControlFile(ToUser(device), event, nullptr, overlapped, statusBlock,
                                                   code, input, inputSize, output, outputSize);
    // STATUS_PENDING is 0x103 and counts as a success to NT_SUCCESS, so it needs its own test.
    // While a request is pending the byte count is left alone, and the OVERLAPPED and buffers must
    // stay valid until it completes.
    if (NT_SUCCESS(status) && status != STATUS_PENDING) {
        if (bytesReturned)
            *bytesReturned = static_cast<DWORD>(LoadAcquire(&overlapped->InternalHigh));
        return TRUE;
    }
    // STATUS_PENDING becomes ERROR_IO_PENDING.
    SetLastStatus(status);
    return FALSE;
}

BOOL SynchronousDeviceControl(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                              DWORD outputSize, LPDWORD bytesReturned) {
    // The system writes the result into this stack variable, which is why a pending request is
    // waited for below, without a time limit, before the function returns.
    IO_STATUS_BLOCK statusBlock{};
    NTSTATUS status = ntdll::NtDeviceIoControlFile(ToUser(device), 0, nullptr, nullptr, &statusBlock, code,
                                                   input, inputSize, output, outputSize);
    // A handle opened for overlapped I/O used without an OVERLAPPED: the
    // file itself is signalled when the request completes.
    if (status == STATUS_PENDING) {
        status = ntdll::NtWaitForSingleObject(ToUser(device), FALSE, nullptr);
        // The wait's own status says only that the wait ended, so it is replaced by the status of
        // the request.
        if (NT_SUCCESS(status))
            status = static_cast<NTSTATUS>(
                static_cast<ULONG>(LoadAcquire(reinterpret_cast<const ULONG_PTR*>(&statusBlock.Status))));
    }
    if (NT_SUCCESS(status)) {
        if (bytesReturned)
            *bytesReturned = static_cast<DWORD>(statusBlock.Information);
        return TRUE;
    }
    // A warning (STATUS_BUFFER_OVERFLOW) still tells how much was copied.
    if (NT_WARNING(status) && bytesReturned)
        *bytesReturned = static_cast<DWORD>(statusBlock.Information);
    // Warnings fail NT_SUCCESS too, so STATUS_BUFFER_OVERFLOW returns FALSE with ERROR_MORE_DATA
    // although the count was stored. Errors leave the count untouched.
    SetLastStatus(status);
    return FALSE;
}

} // namespace
} // namespace win32

using namespace win32;

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    UNREFERENCED_PARAMETER(hTemplateFile);
    // This check must come before NtPathOf, because a string view cannot be built from a null
    // pointer. Failures here return INVALID_HANDLE_VALUE, not null as in CreateEventW.
    if (!lpFileName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::optional<ULONG> disposition = DispositionOf(dwCreationDisposition);
    if (!disposition) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DWORD pathError = ERROR_SUCCESS;
    const std::optional<std::u16string> ntPath = NtPathOf(lpFileName, &pathError);
    if (!ntPath) {
        SetLastError(pathError);
        return INVALID_HANDLE_VALUE;
    }
    // The counted string only points at the characters, so ntPath has to outlive the open.
    UNICODE_STRING name = CountedString(*ntPath);
    ULONG attributes = kObjCaseInsensitive;
    if (lpSecurityAttributes && lpSecurityAttributes->bInheritHandle)
        attributes |= kObjInherit;
    IO_STATUS_BLOCK statusBlock{};
    UserHandle handle = 0;
    // SYNCHRONIZE is added whatever the caller asked for: synchronous opens require it, and both
    // SynchronousDeviceControl and GetOverlappedResult may wait on the file handle itself.
    NTSTATUS status =
        ntdll::NtCreateFile(&handle, dwDesiredAccess | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &name, attributes,
                            &statusBlock, dwFlagsAndAttributes & kValidFileAttributes, dwShareMode,
                            *disposition, CreateOptionsOf(dwFlagsAndAttributes));
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    // The dispositions that may find the file already there say so.
    const bool mayExist = *disposition == kFileOpenIf || *disposition == kFileOverwriteIf;
    // OPEN_ALWAYS on an existing file reports kFileOpened and yields ERROR_ALREADY_EXISTS.
    // OPEN_EXISTING reports the same result, but mayExist is false there, so the last error
    // becomes ERROR_SUCCESS.
    const bool existed =
        statusBlock.Information == kFileOpened || statusBlock.Information == kFileOverwritten;
    SetLastError(mayExist && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return FromUser(handle);
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    const std::optional<std::u16string> name = AnsiArgument(lpFileName);
    return CreateFileW(PointerOf(name), dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                       dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
    // The presence of an OVERLAPPED picks the path, not the way the handle was opened; the
    // synchronous path copes with an overlapped handle by waiting.
    if (lpOverlapped)
        return OverlappedDeviceControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                       nOutBufferSize, lpBytesReturned, lpOverlapped);
    return SynchronousDeviceControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                    nOutBufferSize, lpBytesReturned);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
    if (!lpOverlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (StatusOf(lpOverlapped) == STATUS_PENDING) {
        // A caller that only polls gets ERROR_IO_INCOMPLETE, and its byte count is not written.
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // Without an event of its own the request signals the file.
        const UserHandle event = ToUser(lpOverlapped->hEvent) & ~1u;
        // An hEvent of 0x15 waits on handle 0x14; an hEvent of null or 1 leaves 0 and selects the
        // file.
        NTSTATUS status = ntdll::NtWaitForSingleObject(event ? event : ToUser(hFile), FALSE, nullptr);
        if (!NT_SUCCESS(status)) {
            SetLastStatus(status);
            return FALSE;
        }
    }
    // The status is read afresh, since the wait may have changed it, and before the byte count.
    // The count is stored even for a failed request; a cancelled one then gives
    // ERROR_OPERATION_ABORTED.
    const NTSTATUS final = StatusOf(lpOverlapped);
    if (lpNumberOfBytesTransferred)
        *lpNumberOfBytesTransferred = static_cast<DWORD>(LoadAcquire(&lpOverlapped->InternalHigh));
    if (!NT_SUCCESS(final)) {
        SetLastStatus(final);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    IO_STATUS_BLOCK statusBlock{};
    // This status block belongs to the cancel call and is not examined. Each cancelled request
    // still reports its end through its own OVERLAPPED.
    NTSTATUS status = ntdll::NtCancelIoFile(ToUser(hFile), &statusBlock);
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    // The same call closes events and files alike. On success the last error keeps its earlier
    // value.
    NTSTATUS status = ntdll::NtClose(ToUser(hObject));
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return FALSE;
    }
    return TRUE;
}
