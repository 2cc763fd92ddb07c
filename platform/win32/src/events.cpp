// Events: unnamed and named ones (in \BaseNamedObjects, shared with the
// kernel), opened by name, set and reset.
#include "win32_internal.h"

namespace win32 {
namespace {

constexpr ULONG kNotificationEvent = 0;
constexpr ULONG kSynchronizationEvent = 1;
constexpr ULONG kObjInherit = 0x00000002;
constexpr ULONG kObjOpenIf = 0x00000080;

// One session: "Global\" and "Local\" name the same directory as a bare name.
std::u16string_view BareName(std::u16string_view name) {
    // At most one prefix comes off: "Global\Local\x" becomes "Local\x". The result is a view into
    // the caller's text, so it lasts only as long as that text.
    for (std::u16string_view prefix : {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")})
        if (name.starts_with(prefix))
            return name.substr(prefix.size());
    return name;
}

// Shared by SetEvent and ResetEvent, whose native calls have the same signature. The null second
// argument means the event's previous state is not asked for.
BOOL EventCall(NTSTATUS (*call)(UserHandle, PLONG), HANDLE event) {
    NTSTATUS status = call(ToUser(event), nullptr);
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return FALSE;
    }
    return TRUE;
}

} // namespace
} // namespace win32

using namespace win32;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
    const std::u16string_view name = BareName(ViewOf(lpName));
    UNICODE_STRING objectName = CountedString(name);
    // With this bit a name that is already taken opens the existing event, and the call succeeds
    // with STATUS_OBJECT_NAME_EXISTS instead of failing.
    ULONG attributes = kObjOpenIf;
    if (lpEventAttributes && lpEventAttributes->bInheritHandle)
        attributes |= kObjInherit;
    UserHandle handle = 0;
    // An empty name passes no object name at all, which makes an unnamed event. A bare "Local\"
    // ends up here too, since BareName leaves nothing of it.
    NTSTATUS status = ntdll::NtCreateEvent(
        &handle, EVENT_ALL_ACCESS, name.empty() ? nullptr : &objectName, attributes,
        bManualReset ? kNotificationEvent : kSynchronizationEvent, bInitialState ? TRUE : FALSE);
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return nullptr;
    }
    // The last error is written on success as well, because it is the caller's only sign that the
    // handle refers to an event that existed before.
    SetLastError(status == STATUS_OBJECT_NAME_EXISTS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return FromUser(handle);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
    // The converted text is kept in a local so that it lives until CreateEventW returns.
    const std::optional<std::u16string> name = AnsiArgument(lpName);
    return CreateEventW(lpEventAttributes, bManualReset, bInitialState, PointerOf(name));
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    const std::u16string_view name = BareName(ViewOf(lpName));
    // Opening needs a name, so a lone "Global\" is refused here just like an empty string.
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    UNICODE_STRING objectName = CountedString(name);
    UserHandle handle = 0;
    NTSTATUS status =
        ntdll::NtOpenEvent(&handle, dwDesiredAccess, &objectName, bInheritHandle ? kObjInherit : 0);
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return nullptr;
    }
    return FromUser(handle);
}

HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    const std::optional<std::u16string> name = AnsiArgument(lpName);
    return OpenEventW(dwDesiredAccess, bInheritHandle, PointerOf(name));
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    return EventCall(ntdll::NtSetEvent, hEvent);
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    return EventCall(ntdll::NtResetEvent, hEvent);
}
