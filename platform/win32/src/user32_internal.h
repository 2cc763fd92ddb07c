// What the window-side sources share: window handles between the API and
// the window manager's boundary, the call with its last-error handling, the
// window query, and the calling of window procedures.
#pragma once

#include "win32_internal.h"

#include <ntemu/win32k.h>

#include <string>

namespace win32 {

using ntemu::UserWindow;
using ntemu::WindowSysCall;
using ntemu::WindowSysRequest;

inline UserWindow ToWindow(HWND window) {
    return static_cast<UserWindow>(reinterpret_cast<ULONG_PTR>(window));
}
inline HWND FromWindow(UserWindow window) {
    return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(window));
}
inline ULONG64 AddressOf(const void* pointer) {
    return reinterpret_cast<ULONG_PTR>(pointer);
}
inline ntemu::UserSpan SpanOf(const void* data, size_t bytes) {
    return ntemu::UserSpan{AddressOf(data), static_cast<ULONG>(bytes), 0};
}
inline ntemu::UserSpan TextSpan(std::u16string_view text) {
    return SpanOf(text.data(), text.size() * sizeof(char16_t));
}

inline WindowSysRequest RequestFor(WindowSysCall number) {
    WindowSysRequest request{};
    request.Number = number;
    return request;
}

// Runs the call; on failure sets the last error (the window manager's own
// Win32 error, or the mapped status) and answers false.
bool WindowCall(const WindowSysRequest& request, ntemu::SysReply& reply);

// What the window manager knows of a window; false (ERROR_INVALID_WINDOW_HANDLE)
// when there is no such window.
struct WindowInfo {
    ntemu::SysWindowInformation record{};
    std::u16string caption;
    std::u16string className;
};
bool QueryWindow(HWND window, WindowInfo& info);

// Calls a window procedure of the calling thread.
LRESULT CallProcedure(ULONG64 procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Handles a message another thread (or the kernel) sent to the caller: calls
// its procedure and replies. The record is followed by its payload.
void HandleSentMessage(const ntemu::SysMessageRecord& record);

// Room for one retrieved message with the largest payload.
struct MessageBuffer {
    alignas(8) UCHAR bytes[sizeof(ntemu::SysMessageRecord) + ntemu::SysMaximumMessagePayload];
    ntemu::SysMessageRecord& record() { return *reinterpret_cast<ntemu::SysMessageRecord*>(bytes); }
    ntemu::UserSpan span() { return SpanOf(bytes, sizeof(bytes)); }
};

} // namespace win32
