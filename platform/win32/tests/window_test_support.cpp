// The recording window class and the shared events of the window tests.
#include "window_test_support.h"

namespace w32test {

MessageLog& Log() {
    static MessageLog log;
    return log;
}

Creation& LastCreation() {
    static Creation creation;
    return creation;
}

namespace {

LRESULT CALLBACK RecordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Log().Add({window, message, wParam, lParam, GetCurrentThreadId(), GetTickCount()});
    switch (message) {
    case WM_CREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        LastCreation() = {create->lpszName ? create->lpszName : "", create->cx};
        return 0;
    }
    case WM_USER + 100:
        return static_cast<LRESULT>(wParam) + lParam;
    case WM_DESTROY:
        if (GetWindowLongPtrA(window, GWLP_USERDATA) == 1)
            PostQuitMessage(7);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

} // namespace

ATOM RegisterRecordingClass(const char* name) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = RecordingProcedure;
    windowClass.cbWndExtra = 8;
    windowClass.lpszClassName = name;
    return RegisterClassA(&windowClass);
}

HWND CreateRecordingWindow(const char* caption, HWND parent, DWORD style, const char* className) {
    return CreateWindowExA(0, className, caption, style, 10, 20, 300, 200, parent, nullptr, nullptr, nullptr);
}

int RunMessageLoop() {
    MSG message;
    BOOL got;
    while ((got = GetMessageA(&message, nullptr, 0, 0)) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return got == 0 ? static_cast<int>(message.wParam) : -1;
}

HANDLE SharedEvent(const char* name) {
    return CreateEventA(nullptr, TRUE, FALSE, name);
}

// The handles stay open until their process ends, so that a signal set
// before the other side opened the event is not lost with the last handle.
bool WaitShared(const char* name, DWORD milliseconds) {
    return WaitForSingleObject(SharedEvent(name), milliseconds) == WAIT_OBJECT_0;
}

void SignalShared(const char* name) {
    SetEvent(SharedEvent(name));
}

} // namespace w32test
