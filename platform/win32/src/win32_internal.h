// What the Win32 sources share: handle values between the API and the
// system-call boundary, the last-error helpers, the ANSI/UTF-16 text
// conversion and counted strings over UTF-16 text.
#pragma once

#include <windows.h>

#include <ntstatus.h>
#include <ntemu/syscall.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace win32 {

using ntemu::UserHandle;

// ---- handles ----------------------------------------------------------------------------------------
// A HANDLE carries the boundary's 32-bit handle value; the pseudo handles
// (-1, -2) keep theirs when cut to 32 bits.
inline UserHandle ToUser(HANDLE handle) {
    return static_cast<UserHandle>(reinterpret_cast<ULONG_PTR>(handle));
}
inline HANDLE FromUser(UserHandle handle) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle));
}

// ---- last error ------------------------------------------------------------------------------------
DWORD ErrorFromStatus(NTSTATUS status);
// Sets the calling thread's last error from the status and returns it.
DWORD SetLastStatus(NTSTATUS status);

// ---- text ---------------------------------------------------------------------------------------------
// The ANSI code page's text as UTF-16 and back (characters it cannot show
// become '?').
std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);

// A NUL-terminated argument as a view; empty for NULL.
inline std::u16string_view ViewOf(LPCWSTR text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}
inline std::string_view ViewOf(LPCSTR text) {
    return text ? std::string_view(text) : std::string_view();
}
// A NULL argument stays absent in the conversion.
inline std::optional<std::u16string> AnsiArgument(LPCSTR text) {
    if (!text)
        return std::nullopt;
    return AnsiToWide(text);
}
inline LPCWSTR PointerOf(const std::optional<std::u16string>& text) {
    return text ? text->c_str() : nullptr;
}

// A counted string over the text (which must outlive it); texts longer than
// a counted string can describe are cut, and the kernel then finds no such
// name.
inline UNICODE_STRING CountedString(std::u16string_view text) {
    UNICODE_STRING string;
    string.Buffer = const_cast<PWSTR>(text.data());
    const size_t bytes = std::min<size_t>(text.size() * sizeof(WCHAR), 0xFFFE);
    string.Length = string.MaximumLength = static_cast<USHORT>(bytes);
    return string;
}

// Relative interval of the boundary (100 ns units, negative) for a wait of
// that many milliseconds.
inline LARGE_INTEGER RelativeMilliseconds(DWORD milliseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    return interval;
}

} // namespace win32
