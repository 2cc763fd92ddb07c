// The platform windows of windowed controls: one window class per control class, one window procedure that
// hands every message to its control's WndProc, and the default handling by DefWindowProc.
#include <windows.h>

#include <mutex>
#include <unordered_map>

#include <QString>

#include "Forms.hpp"
#include "qt_controls.h"

namespace {

// Links native windows and controls in both directions: controlsByWindow leads from an HWND to its
// control, handle_ from the control to its HWND. Handle() makes the window on first use, and
// ControlWindowProc enters the pair in the map at the window's first message, so the map is filled
// before handle_ is set. After that, messages go to the control's WndProc, and DefaultHandler()
// hands a message back to the platform. The map is shared between threads under windowsLock, while
// the control being created is kept per thread.
std::mutex windowsLock;
std::unordered_map<HWND, TWinControl*> controlsByWindow;
// The control whose window is being made: its first messages come before CreateWindowEx returns.
thread_local TWinControl* creating = nullptr;

TWinControl* ControlOf(HWND window) {
    std::lock_guard<std::mutex> guard(windowsLock);
    auto it = controlsByWindow.find(window);
    return it == controlsByWindow.end() ? nullptr : it->second;
}

LRESULT CALLBACK ControlWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    TWinControl* control = ControlOf(window);
    if (control == nullptr && creating != nullptr) {
        // An unknown window that gets a message during a creation on this thread is taken to be
        // the new one.
        control = creating;
        std::lock_guard<std::mutex> guard(windowsLock);
        controlsByWindow[window] = control;
    }
    if (control == nullptr)
        return DefWindowProcA(window, msg, wParam, lParam);
    if (msg == WM_NCDESTROY) {
        {
            // The lock ends before HandleDestroyed() runs, because std::mutex is not recursive and
            // a control that makes or destroys a window there would lock it again.
            std::lock_guard<std::mutex> guard(windowsLock);
            controlsByWindow.erase(window);
        }
        control->HandleDestroyed();
        return DefWindowProcA(window, msg, wParam, lParam);
    }
    TMessage message{msg, wParam, lParam, 0};
    if (!control->HandleAllocated()) {
        // Messages of the creation itself (WM_NCCREATE, WM_CREATE, ...): the platform's answers.
        return DefWindowProcA(window, msg, wParam, lParam);
    }
    control->WndProc(message);
    return message.Result;
}

void RegisterWindowClass(const String& name) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = ControlWindowProc;
    windowClass.lpszClassName = name.c_str();
    // Handle() registers the class for every window it makes, so the second control of a class
    // arrives here with the name already taken, which counts as success.
    if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw EOSError("Cannot register the window class " + name);
}

} // namespace

namespace vcl {

bool InEmulatedProcess() {
    return GetCurrentThreadId() != 0;
}

std::u16string Utf16(const String& text) {
    return QString::fromStdString(text).toStdU16String();
}

} // namespace vcl

DWORD TWinControl::WindowStyle() const {
    if (Parent() != nullptr)
        return WS_CHILD | WS_CLIPSIBLINGS | (Visible() ? WS_VISIBLE : 0);
    return WS_OVERLAPPEDWINDOW | (Visible() ? WS_VISIBLE : 0);
}

HWND TWinControl::Handle() {
    if (handle_ != nullptr)
        return handle_;
    if (!vcl::InEmulatedProcess())
        throw EInvalidOperation("A window can only be made by a thread of a process of the machine");
    // Asking for the parent's handle creates it if needed, so the windows of a chain are made from
    // the outermost control inwards.
    HWND parentWindow = Parent() != nullptr ? Parent()->Handle() : nullptr;
    String className = ClassName();
    RegisterWindowClass(className);
    // The old value is put back afterwards, so a creation nested in another one leaves the outer
    // control in place.
    TWinControl* previous = creating;
    creating = this;
    HWND window = CreateWindowExW(WindowExStyle(), vcl::Utf16(className).c_str(),
                                  vcl::Utf16(Caption()).c_str(), WindowStyle(), Left(), Top(), Width(),
                                  Height(), parentWindow, nullptr, nullptr, nullptr);
    creating = previous;
    if (window == nullptr) {
        // CreateWindowExW gave no HWND to look up, yet the window procedure may already have
        // entered one, so the entry is found by its control.
        std::lock_guard<std::mutex> guard(windowsLock);
        for (auto it = controlsByWindow.begin(); it != controlsByWindow.end();) {
            it = it->second == this ? controlsByWindow.erase(it) : std::next(it);
        }
        throw EOSError("Error creating window of " + className + " (" + std::to_string(GetLastError()) + ")");
    }
    handle_ = window;
    return handle_;
}

void TWinControl::DestroyHandle() {
    if (handle_ == nullptr)
        return;
    HWND window = handle_;
    {
        // From here on the window's last messages go to the platform's default handling.
        std::lock_guard<std::mutex> guard(windowsLock);
        controlsByWindow.erase(window);
    }
    // Cleared before DestroyWindow, so that DefaultHandler() and CaptionChanged() do nothing while
    // the window goes down.
    handle_ = nullptr;
    DestroyWindow(window);
}

void TWinControl::DefaultHandler(TMessage& message) {
    if (handle_ != nullptr)
        message.Result = DefWindowProcA(handle_, message.Msg, message.WParam, message.LParam);
}

void TWinControl::CaptionChanged() {
    TControl::CaptionChanged();
    if (handle_ != nullptr)
        SetWindowTextW(handle_, vcl::Utf16(Caption()).c_str());
}
