// Window classes and windows: registration, creation with WM_NCCREATE and
// WM_CREATE, destruction with WM_DESTROY and WM_NCDESTROY, captions,
// window values, enumeration and search across processes, position and
// z-order, showing, the foreground window and the cursor.
#include "user32_internal.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

namespace win32 {

// On true the caller may read the reply; on false the last error is already set, so callers here
// just return their own failure value. QueryWindow goes round this helper because it has to see
// the raw status to tell a short buffer from a missing window.
bool WindowCall(const WindowSysRequest& request, ntemu::SysReply& reply) {
    const NTSTATUS status = ntemu::WindowSystemCall(request, reply);
    if (NT_SUCCESS(status))
        return true;
    // Value doubles as an error code only beside STATUS_UNSUCCESSFUL. With Value 0, or with
    // another failing status, the status itself is mapped, so a failure is not recorded as error 0
    // by this branch.
    if (status == STATUS_UNSUCCESSFUL && reply.Value)
        SetLastError(static_cast<DWORD>(reply.Value));
    else
        SetLastStatus(status);
    return false;
}

// The answer is a fixed record followed by two texts of varying length, so the first try allows
// 1024 bytes for them and the loop grows the buffer on demand. The info argument is written only
// on success.
bool QueryWindow(HWND window, WindowInfo& info) {
    std::vector<UCHAR> buffer(sizeof(ntemu::SysWindowInformation) + 1024);
    for (;;) {
        WindowSysRequest request = RequestFor(WindowSysCall::QueryWindow);
        request.Args.Window.Window = ToWindow(window);
        request.Args.Window.Output = SpanOf(buffer.data(), buffer.size());
        ntemu::SysReply reply;
        const NTSTATUS status = ntemu::WindowSystemCall(request, reply);
        if (status == STATUS_BUFFER_TOO_SMALL) {
            // On this status Value is taken as the size needed. The call is repeated rather than
            // assumed to fit, because the caption can change between two calls.
            buffer.resize(reply.Value);
            continue;
        }
        if (!NT_SUCCESS(status)) {
            // Failures other than a short buffer are all reported as a bad handle, whatever the
            // status was.
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        std::memcpy(&info.record, buffer.data(), sizeof(info.record));
        const auto* texts = reinterpret_cast<const char16_t*>(buffer.data() + sizeof(info.record));
        // The texts stand back to back and are measured by the record's character counts, not by
        // terminators. With CaptionChars 2 and ClassNameChars 4, the caption is characters 0 to 1
        // and the class name characters 2 to 5.
        info.caption.assign(texts, info.record.CaptionChars);
        info.className.assign(texts + info.record.CaptionChars, info.record.ClassNameChars);
        return true;
    }
}

LRESULT CallProcedure(ULONG64 procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto wndProc = reinterpret_cast<WNDPROC>(static_cast<ULONG_PTR>(procedure));
    // A procedure of 0 is answered with 0 instead of being called.
    return wndProc ? wndProc(window, message, wParam, lParam) : 0;
}

namespace {

// A class argument: a name, or an atom in the pointer's low word.
struct ClassName {
    // Only one of the two members is filled: an atom leaves the name empty, and a name leaves the
    // atom 0. Both go into the request as they are.
    std::u16string name;
    ULONG atom = 0;
};
ClassName ClassArgument(LPCWSTR name) {
    ClassName result;
    // IS_INTRESOURCE holds when nothing above the low 16 bits is set, so such a pointer must not
    // be read as text. NULL passes the test too and gives atom 0 with an empty name.
    if (IS_INTRESOURCE(name))
        result.atom = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(name));
    else
        result.name = name;
    return result;
}
ClassName ClassArgument(LPCSTR name) {
    ClassName result;
    if (IS_INTRESOURCE(name))
        result.atom = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(name));
    else
        result.name = AnsiToWide(name);
    return result;
}

// One template serves the four WNDCLASS forms, since the members it reads have the same names in
// each. The class name comes separately because its character type differs between the A and W
// forms.
template <typename Class> ATOM RegisterClassOf(const Class& windowClass, const ClassName& name) {
    // An empty name also covers a class given by atom or by NULL, as ClassArgument leaves the name
    // empty for both. The extra sizes are signed in the API and unsigned in the request, so a
    // negative one has to be stopped before the casts below.
    if (name.name.empty() || windowClass.cbWndExtra < 0 || windowClass.cbClsExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WindowSysRequest request = RequestFor(WindowSysCall::RegisterClass);
    auto& args = request.Args.RegisterClass;
    // The span holds only an address and a byte count, so the string must stay alive until
    // WindowCall returns; the name "Edit" is described as 8 bytes.
    args.ClassName = TextSpan(name.name);
    args.Procedure = AddressOf(reinterpret_cast<const void*>(windowClass.lpfnWndProc));
    args.Instance = AddressOf(windowClass.hInstance);
    args.Icon = AddressOf(windowClass.hIcon);
    args.Cursor = AddressOf(windowClass.hCursor);
    args.Background = AddressOf(windowClass.hbrBackground);
    // The pointer value is passed, not the text behind it, so a menu given as a resource number
    // goes through unchanged.
    args.MenuName = AddressOf(windowClass.lpszMenuName);
    args.Style = windowClass.style;
    args.WindowExtraBytes = static_cast<ULONG>(windowClass.cbWndExtra);
    args.ClassExtraBytes = static_cast<ULONG>(windowClass.cbClsExtra);
    ntemu::SysReply reply;
    return WindowCall(request, reply) ? static_cast<ATOM>(reply.Value) : 0;
}

BOOL UnregisterClassOf(const ClassName& name) {
    WindowSysRequest request = RequestFor(WindowSysCall::UnregisterClass);
    request.Args.Class.ClassName = TextSpan(name.name);
    request.Args.Class.Atom = name.atom;
    ntemu::SysReply reply;
    return WindowCall(request, reply);
}

// Fills everything but lpszClassName, which the A and W callers set themselves because its type
// differs. On failure the caller's structure is left untouched.
template <typename Class> BOOL GetClassInfoOf(const ClassName& name, Class* windowClass) {
    if (!windowClass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<UCHAR> buffer(sizeof(ntemu::SysClassInformation) + 512);
    WindowSysRequest request = RequestFor(WindowSysCall::QueryClass);
    request.Args.Class.ClassName = TextSpan(name.name);
    request.Args.Class.Atom = name.atom;
    request.Args.Class.Output = SpanOf(buffer.data(), buffer.size());
    ntemu::SysReply reply;
    if (!WindowCall(request, reply))
        return FALSE;
    // Only the fixed record at the front of the buffer is used; it is copied out so that its
    // fields are read from a properly typed object.
    ntemu::SysClassInformation information;
    std::memcpy(&information, buffer.data(), sizeof(information));
    windowClass->style = information.Style;
    windowClass->lpfnWndProc = reinterpret_cast<WNDPROC>(static_cast<ULONG_PTR>(information.Procedure));
    windowClass->cbClsExtra = 0;
    windowClass->cbWndExtra = static_cast<int>(information.WindowExtraBytes);
    windowClass->hInstance = reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(information.Instance));
    windowClass->hIcon = reinterpret_cast<HICON>(static_cast<ULONG_PTR>(information.Icon));
    windowClass->hCursor = reinterpret_cast<HCURSOR>(static_cast<ULONG_PTR>(information.Cursor));
    windowClass->hbrBackground = reinterpret_cast<HBRUSH>(static_cast<ULONG_PTR>(information.Background));
    windowClass->lpszMenuName = nullptr;
    return TRUE;
}

// Copies a text into a caller's buffer of nMaxCount characters, cut and
// terminated; answers the characters written.
template <typename Char> int CopyText(const std::basic_string<Char>& text, Char* buffer, int nMaxCount) {
    // This test also keeps the count below from becoming -1 when nMaxCount is 0.
    if (!buffer || nMaxCount <= 0)
        return 0;
    // One place is kept for the terminator: "Window" into a buffer of 5 gives "Wind" plus the NUL
    // and answers 4.
    const int count = std::min<int>(static_cast<int>(text.size()), nMaxCount - 1);
    std::copy_n(text.data(), count, buffer);
    buffer[count] = 0;
    return count;
}

// The creation arguments in the form both CreateWindowEx variants can share: texts are already
// UTF-16 and owned here, so the spans made from them stay valid for the whole call.
struct CreateArguments {
    DWORD exStyle;
    ClassName className;
    std::u16string caption;
    DWORD style;
    int x, y, width, height;
    HWND parent;
    HMENU menu;
    HINSTANCE instance;
};

// Removes the window without sending it any message, so the destroy messages have to be sent
// beforehand. The outcome is not reported, though a failure still changes the last error.
void DestroyInKernel(HWND window) {
    WindowSysRequest request = RequestFor(WindowSysCall::DestroyWindow);
    request.Args.Window.Window = ToWindow(window);
    ntemu::SysReply reply;
    WindowCall(request, reply);
}

// Makes the window and runs its creation messages with the caller's
// CREATESTRUCT (A or W as the caller used).
HWND CreateWindowOf(CreateArguments args, void* createStruct) {
    // A default x overrides y as well: CW_USEDEFAULT with y = 200 gives position 0, 0. The width
    // does the same to the height below.
    if (args.x == CW_USEDEFAULT) {
        args.x = 0;
        args.y = 0;
    }
    if (args.width == CW_USEDEFAULT) {
        args.width = 640;
        args.height = 480;
    }
    WindowSysRequest request = RequestFor(WindowSysCall::CreateWindow);
    auto& call = request.Args.CreateWindow;
    call.ClassName = TextSpan(args.className.name);
    call.ClassAtom = args.className.atom;
    call.Caption = TextSpan(args.caption);
    call.Style = args.style;
    call.ExStyle = args.exStyle;
    call.Parent = ToWindow(args.parent);
    call.X = args.x;
    call.Y = args.y;
    call.Width = args.width;
    call.Height = args.height;
    call.Menu = AddressOf(args.menu);
    call.Instance = AddressOf(args.instance);
    ntemu::SysReply reply;
    // The last error has been set by WindowCall, and no message has been sent yet.
    if (!WindowCall(request, reply))
        return nullptr;
    HWND window = FromWindow(static_cast<UserWindow>(reply.Value));
    const LPARAM create = reinterpret_cast<LPARAM>(createStruct);
    // A zero answer refuses the window. WM_CREATE was never sent, so only the matching
    // WM_NCDESTROY goes out before the window is removed, not the full DestroyWindow sequence.
    if (!SendMessageW(window, WM_NCCREATE, 0, create)) {
        SendMessageW(window, WM_NCDESTROY, 0, 0);
        DestroyInKernel(window);
        return nullptr;
    }
    // Only -1 refuses here. The window has been through both creation messages by now, so
    // DestroyWindow runs with WM_DESTROY and WM_NCDESTROY.
    if (SendMessageW(window, WM_CREATE, 0, create) == -1) {
        DestroyWindow(window);
        return nullptr;
    }
    // A handler may have destroyed the window during WM_CREATE and still answered something other
    // than -1; the dead handle must not be returned or sent further messages.
    if (!IsWindow(window))
        return nullptr;
    // Width goes in the low word and height in the high word: 640 by 480 becomes 0x01E00280. The
    // resolved sizes are used, not CW_USEDEFAULT.
    SendMessageW(window, WM_SIZE, 0, MAKELONG(args.width, args.height));
    SendMessageW(window, WM_MOVE, 0, MAKELONG(args.x, args.y));
    // The style already went to the window manager with the creation request; this only tells the
    // procedure about it.
    if (args.style & WS_VISIBLE)
        SendMessageW(window, WM_SHOWWINDOW, TRUE, 0);
    return window;
}

// Answers a snapshot of the handles under a parent; callers pass null to go through the top-level
// windows. A window can vanish after the list is taken, so code that runs handlers in between must
// expect dead handles. A failed call gives an empty list.
std::vector<HWND> ListWindows(HWND parent) {
    std::vector<UserWindow> handles(64);
    for (;;) {
        WindowSysRequest request = RequestFor(WindowSysCall::ListWindows);
        request.Args.ListWindows.Parent = ToWindow(parent);
        request.Args.ListWindows.Output = SpanOf(handles.data(), handles.size() * sizeof(UserWindow));
        ntemu::SysReply reply;
        if (!WindowCall(request, reply))
            return {};
        // Value is the number of windows, which may exceed the room offered. With 100 windows the
        // first pass has room for 64, so the vector grows to 100 and the list is fetched again;
        // the loop also covers windows created meanwhile.
        if (reply.Value > handles.size()) {
            handles.resize(reply.Value);
            continue;
        }
        std::vector<HWND> windows;
        for (size_t i = 0; i < reply.Value; ++i)
            windows.push_back(FromWindow(handles[i]));
        return windows;
    }
}

// WM_DESTROY goes parent first, WM_NCDESTROY children first.
void SendDestroyMessages(HWND window, UINT message) {
    // For a parent P with child C, the WM_DESTROY pass visits P then C, and the WM_NCDESTROY pass
    // visits C then P.
    if (message == WM_DESTROY)
        SendMessageW(window, WM_DESTROY, 0, 0);
    // The children are listed after the parent's WM_DESTROY handler has run, so those it destroyed
    // itself are no longer visited.
    for (HWND child : ListWindows(window))
        SendDestroyMessages(child, message);
    if (message == WM_NCDESTROY)
        SendMessageW(window, WM_NCDESTROY, 0, 0);
}

// Windows whose destroy messages are now being sent. A set per thread is enough, because
// DestroyWindow refuses windows of other threads before it touches this.
thread_local std::set<HWND> t_beingDestroyed;

// Reads or writes a window value; size is the width in bytes the caller's API form works with, 4
// or sizeof(LONG_PTR).
LONG_PTR WindowLongOf(HWND window, int index, ULONG size, bool set, LONG_PTR value) {
    WindowSysRequest request = RequestFor(WindowSysCall::WindowLong);
    auto& args = request.Args.WindowLong;
    args.Window = ToWindow(window);
    args.Index = index;
    args.Size = size;
    args.Set = set ? 1 : 0;
    args.Value = static_cast<ULONG64>(value);
    ntemu::SysReply reply;
    if (!WindowCall(request, reply))
        return 0;
    // Zero is also a legitimate value, so the last error is cleared on success; a caller that gets
    // 0 can then tell it from a failure.
    SetLastError(ERROR_SUCCESS);
    return static_cast<LONG_PTR>(reply.Value);
}

// Stores the caption directly, without a message. WM_SETTEXT's default handling ends here through
// SetCaption, so sending WM_SETTEXT from this point would go round in circles.
BOOL SetWindowTextOf(HWND window, const std::u16string& text) {
    WindowSysRequest request = RequestFor(WindowSysCall::SetWindowText);
    request.Args.SetWindowText.Window = ToWindow(window);
    request.Args.SetWindowText.Caption = TextSpan(text);
    ntemu::SysReply reply;
    return WindowCall(request, reply);
}

HWND FindWindowOf(const ClassName& className, const std::optional<std::u16string>& caption) {
    WindowSysRequest request = RequestFor(WindowSysCall::FindWindow);
    request.Args.FindWindow.ClassName = TextSpan(className.name);
    request.Args.FindWindow.ClassAtom = className.atom;
    // HasCaption separates a search for an empty caption from a search without one, which the span
    // alone could not do. It stays 0 from RequestFor's zeroed request when no caption is given.
    if (caption) {
        request.Args.FindWindow.Caption = TextSpan(*caption);
        request.Args.FindWindow.HasCaption = 1;
    }
    ntemu::SysReply reply;
    if (!WindowCall(request, reply))
        return nullptr;
    return FromWindow(static_cast<UserWindow>(reply.Value));
}

ntemu::SysDesktopInformation Desktop() {
    // Zeroed first because the call's result is ignored: if it fails without writing, callers see
    // no foreground window, the cursor at 0, 0 and a screen of size 0.
    ntemu::SysDesktopInformation information{};
    WindowSysRequest request = RequestFor(WindowSysCall::QueryDesktop);
    request.Args.Window.Output = SpanOf(&information, sizeof(information));
    ntemu::SysReply reply;
    WindowCall(request, reply);
    return information;
}

} // namespace

// Used by DefWindowProc for WM_SETTEXT.
BOOL SetCaption(HWND window, const std::u16string& text) {
    return SetWindowTextOf(window, text);
}

} // namespace win32

using namespace win32;

ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass) {
    if (!lpWndClass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return RegisterClassOf(*lpWndClass, ClassArgument(lpWndClass->lpszClassName));
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass) {
    if (!lpWndClass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return RegisterClassOf(*lpWndClass, ClassArgument(lpWndClass->lpszClassName));
}

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpWndClass) {
    // cbSize is checked before the other members are used, so a structure whose size the caller
    // forgot to set is turned down.
    if (!lpWndClass || lpWndClass->cbSize != sizeof(WNDCLASSEXW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return RegisterClassOf(*lpWndClass, ClassArgument(lpWndClass->lpszClassName));
}

ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* lpWndClass) {
    if (!lpWndClass || lpWndClass->cbSize != sizeof(WNDCLASSEXA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return RegisterClassOf(*lpWndClass, ClassArgument(lpWndClass->lpszClassName));
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
    return UnregisterClassOf(ClassArgument(lpClassName));
}

BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE) {
    return UnregisterClassOf(ClassArgument(lpClassName));
}

BOOL WINAPI GetClassInfoW(HINSTANCE, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass) {
    if (!GetClassInfoOf(ClassArgument(lpClassName), lpWndClass))
        return FALSE;
    // The caller's own pointer is handed back, not a copy, so it is valid only as long as the
    // caller's string; a class asked for by atom gets the atom back.
    lpWndClass->lpszClassName = lpClassName;
    return TRUE;
}

BOOL WINAPI GetClassInfoA(HINSTANCE, LPCSTR lpClassName, LPWNDCLASSA lpWndClass) {
    if (!GetClassInfoOf(ClassArgument(lpClassName), lpWndClass))
        return FALSE;
    lpWndClass->lpszClassName = lpClassName;
    return TRUE;
}

int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    WindowInfo info;
    return QueryWindow(hWnd, info) ? CopyText(info.className, lpClassName, nMaxCount) : 0;
}

int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) {
    WindowInfo info;
    // The text is converted before it is cut, so nMaxCount counts ANSI characters. The temporary
    // string lives until CopyText has returned.
    return QueryWindow(hWnd, info) ? CopyText(WideToAnsi(info.className), lpClassName, nMaxCount) : 0;
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                            int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
    // The initialisers follow CREATESTRUCT's member order, which puts height before width and y
    // before x. The structure lives on this stack frame, so a procedure may use the pointer only
    // while it handles the creation messages.
    CREATESTRUCTW create{lpParam, hInstance, hMenu,   hWndParent, nHeight,     nWidth,
                         Y,       X,         static_cast<LONG>(dwStyle), lpWindowName, lpClassName, dwExStyle};
    return CreateWindowOf({dwExStyle, ClassArgument(lpClassName), std::u16string(ViewOf(lpWindowName)), dwStyle,
                           X, Y, nWidth, nHeight, hWndParent, hMenu, hInstance},
                          &create);
}

HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X,
                            int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
    // The procedure sees the caller's original ANSI pointers in this structure, while the window
    // manager gets the UTF-16 conversions made below.
    CREATESTRUCTA create{lpParam, hInstance, hMenu,   hWndParent, nHeight,     nWidth,
                         Y,       X,         static_cast<LONG>(dwStyle), lpWindowName, lpClassName, dwExStyle};
    return CreateWindowOf({dwExStyle, ClassArgument(lpClassName), AnsiToWide(ViewOf(lpWindowName)), dwStyle, X, Y,
                           nWidth, nHeight, hWndParent, hMenu, hInstance},
                          &create);
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    WindowInfo info;
    if (!QueryWindow(hWnd, info))
        return FALSE;
    // Only the thread that owns a window may destroy it.
    if (info.record.ThreadId != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A second destruction from inside the first (a WM_DESTROY handler) has nothing more to do.
    if (!t_beingDestroyed.insert(hWnd).second)
        return TRUE;
    // Windows owned by this one are destroyed completely before it gets WM_DESTROY itself. The
    // list is a snapshot, so each handle is queried again in case an earlier destruction took it
    // away. Owned windows of other threads are passed over, since the nested call would refuse
    // them.
    for (HWND other : ListWindows(nullptr)) {
        WindowInfo owned;
        if (QueryWindow(other, owned) && owned.record.Owner == ToWindow(hWnd) &&
            owned.record.ThreadId == info.record.ThreadId)
            DestroyWindow(other);
    }
    // Both passes run while the window still exists in the kernel, so handlers can still query it
    // and its children. Removing it earlier would leave them with a dead handle.
    SendDestroyMessages(hWnd, WM_DESTROY);
    SendDestroyMessages(hWnd, WM_NCDESTROY);
    t_beingDestroyed.erase(hWnd);
    // The handlers have run arbitrary code by now, so the window is removed only if it still
    // exists.
    if (IsWindow(hWnd))
        DestroyInKernel(hWnd);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
    WindowInfo info;
    // QueryWindow sets an error for a missing window, but here that is an ordinary answer, so the
    // caller's last error is put back.
    const DWORD error = GetLastError();
    const bool exists = hWnd && QueryWindow(hWnd, info);
    SetLastError(error);
    return exists;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    WindowInfo info;
    return QueryWindow(hWnd, info) && (info.record.Style & WS_VISIBLE);
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    WindowInfo info;
    return QueryWindow(hWnd, info) && !(info.record.Style & WS_DISABLED);
}

// The result is the earlier state, not success: TRUE means the window was disabled before. A bad
// handle also gives FALSE, with the last error set.
BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    WindowInfo info;
    if (!QueryWindow(hWnd, info))
        return FALSE;
    const bool wasDisabled = (info.record.Style & WS_DISABLED) != 0;
    const ULONG style = bEnable ? info.record.Style & ~WS_DISABLED : info.record.Style | WS_DISABLED;
    // WM_ENABLE is sent only on a real change; enabling an enabled window leaves the style equal
    // and skips both the write and the message.
    if (style != info.record.Style) {
        WindowLongOf(hWnd, GWL_STYLE, 4, true, static_cast<LONG_PTR>(style));
        SendMessageW(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    }
    return wasDisabled;
}

HWND WINAPI GetParent(HWND hWnd) {
    WindowInfo info;
    if (!QueryWindow(hWnd, info))
        return nullptr;
    // The parent takes precedence and the owner is the fallback; with neither, the result is null.
    return FromWindow(info.record.Parent ? info.record.Parent : info.record.Owner);
}

HWND WINAPI GetDesktopWindow() {
    return FromWindow(ntemu::SysDesktopWindow);
}

HWND WINAPI GetWindow(HWND hWnd, UINT uCmd) {
    WindowInfo info;
    if (!QueryWindow(hWnd, info))
        return nullptr;
    switch (uCmd) {
    case GW_OWNER:
        return FromWindow(info.record.Owner);
    case GW_CHILD: {
        const std::vector<HWND> children = ListWindows(hWnd);
        return children.empty() ? nullptr : children.front();
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    WindowInfo info;
    if (!QueryWindow(hWnd, info))
        return 0;
    // The process id is optional, and it is left unwritten when the window is not found.
    if (lpdwProcessId)
        *lpdwProcessId = info.record.ProcessId;
    return info.record.ThreadId;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    // The text goes through the window's procedure, which may handle or refuse it; the caption
    // changes only if the message reaches the code that stores it. NULL is sent as an empty text,
    // so handlers need not expect a null pointer.
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString ? lpString : u"")) ? TRUE
                                                                                                  : FALSE;
}

// Each form sends its own text: the procedure's DefWindowProc of the same
// form reads it (messages are not translated between the forms).
BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) {
    return SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString ? lpString : "")) ? TRUE : FALSE;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    WindowInfo info;
    // Reads the stored caption directly and sends no WM_GETTEXT, so this works for windows of
    // other threads without waiting for their procedures.
    return QueryWindow(hWnd, info) ? CopyText(info.caption, lpString, nMaxCount) : 0;
}

int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
    WindowInfo info;
    return QueryWindow(hWnd, info) ? CopyText(WideToAnsi(info.caption), lpString, nMaxCount) : 0;
}

int WINAPI GetWindowTextLengthW(HWND hWnd) {
    WindowInfo info;
    return QueryWindow(hWnd, info) ? static_cast<int>(info.caption.size()) : 0;
}

int WINAPI GetWindowTextLengthA(HWND hWnd) {
    WindowInfo info;
    // Converted first so that the length counts the same ANSI characters GetWindowTextA copies.
    return QueryWindow(hWnd, info) ? static_cast<int>(WideToAnsi(info.caption).size()) : 0;
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) {
    return static_cast<LONG>(WindowLongOf(hWnd, nIndex, 4, false, 0));
}
LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex) {
    return GetWindowLongW(hWnd, nIndex);
}
LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
    // The LONG is sign-extended on its way to LONG_PTR, so -1 arrives as all ones; size 4 tells
    // the window manager how much of it counts.
    return static_cast<LONG>(WindowLongOf(hWnd, nIndex, 4, true, dwNewLong));
}
LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong) {
    return SetWindowLongW(hWnd, nIndex, dwNewLong);
}
LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    return WindowLongOf(hWnd, nIndex, sizeof(LONG_PTR), false, 0);
}
LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
    return GetWindowLongPtrW(hWnd, nIndex);
}
LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    return WindowLongOf(hWnd, nIndex, sizeof(LONG_PTR), true, dwNewLong);
}
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    return SetWindowLongPtrW(hWnd, nIndex, dwNewLong);
}

BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
    if (!lpEnumFunc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The list is complete before the first callback, so windows created by a callback are not
    // visited, while one destroyed by it may still be passed on.
    for (HWND window : ListWindows(nullptr))
        if (!lpEnumFunc(window, lParam))
            return FALSE;
    return TRUE;
}

BOOL WINAPI EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam) {
    if (!lpEnumFunc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Every descendant, each followed by its own children.
    std::vector<HWND> pending = ListWindows(hWndParent);
    // The vector is used as a stack taken from the back, so lists go in reversed to come out in
    // order. With children A and B, where A has a child A1, it holds B, A; A is taken, A1 is
    // pushed, and the visits run A, A1, B.
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        HWND window = pending.back();
        pending.pop_back();
        if (!lpEnumFunc(window, lParam))
            return FALSE;
        // Listed after the callback, so children it created or destroyed are taken into account.
        std::vector<HWND> children = ListWindows(window);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return TRUE;
}

BOOL WINAPI EnumThreadWindows(DWORD dwThreadId, WNDENUMPROC lpfn, LPARAM lParam) {
    if (!lpfn) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (HWND window : ListWindows(nullptr)) {
        WindowInfo info;
        // The order of the tests matters: vanished windows and those of other threads drop out
        // before the callback, so only its own FALSE ends the enumeration. With no matching window
        // the answer is TRUE.
        if (QueryWindow(window, info) && info.record.ThreadId == dwThreadId && !lpfn(window, lParam))
            return FALSE;
    }
    return TRUE;
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    std::optional<std::u16string> caption;
    if (lpWindowName)
        caption = std::u16string(lpWindowName);
    // A NULL class becomes an empty name with atom 0, and a NULL title leaves the caption absent,
    // whereas an empty title is still sent as a caption to look for.
    return FindWindowOf(lpClassName ? ClassArgument(lpClassName) : ClassName{}, caption);
}

HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
    return FindWindowOf(lpClassName ? ClassArgument(lpClassName) : ClassName{}, AnsiArgument(lpWindowName));
}

// Passes the change on and sends no messages itself; MoveWindow and ShowWindow send their own
// afterwards.
BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
    WindowSysRequest request = RequestFor(WindowSysCall::SetWindowPos);
    auto& args = request.Args.SetWindowPos;
    args.Window = ToWindow(hWnd);
    // Cut to a signed 32-bit value so that the special positions keep their meaning: HWND_TOPMOST
    // stays -1 and HWND_NOTOPMOST stays -2.
    args.InsertAfter = static_cast<LONG>(reinterpret_cast<LONG_PTR>(hWndInsertAfter));
    args.X = X;
    args.Y = Y;
    args.Width = cx;
    args.Height = cy;
    args.Flags = uFlags;
    ntemu::SysReply reply;
    return WindowCall(request, reply);
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
    // SWP_NOZORDER is needed because the null insert-after handle equals HWND_TOP and would
    // otherwise raise the window.
    if (!SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE))
        return FALSE;
    SendMessageW(hWnd, WM_SIZE, 0, MAKELONG(nWidth, nHeight));
    SendMessageW(hWnd, WM_MOVE, 0, MAKELONG(X, Y));
    return TRUE;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    WindowInfo info;
    if (!lpRect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!QueryWindow(hWnd, info))
        return FALSE;
    *lpRect = RECT{info.record.Left, info.record.Top, info.record.Right, info.record.Bottom};
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    // The caller's rectangle first receives the window's screen position and is then turned into a
    // size: 100, 50, 740, 530 becomes 0, 0, 640, 480. A null pointer is already rejected by this
    // call.
    if (!GetWindowRect(hWnd, lpRect))
        return FALSE;
    // No frames are drawn: the client area is the whole window.
    *lpRect = RECT{0, 0, lpRect->right - lpRect->left, lpRect->bottom - lpRect->top};
    return TRUE;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    WindowInfo info;
    if (!QueryWindow(hWnd, info))
        return FALSE;
    const bool wasVisible = (info.record.Style & WS_VISIBLE) != 0;
    // Every command except SW_HIDE is treated simply as showing the window.
    const bool show = nCmdShow != SW_HIDE;
    if (show != wasVisible) {
        // The zero position and size are placeholders; SWP_NOMOVE and SWP_NOSIZE keep them from
        // being applied.
        SetWindowPos(hWnd, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
        SendMessageW(hWnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    }
    // Answers whether the window was visible before, not whether the call succeeded.
    return wasVisible;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    WindowSysRequest request = RequestFor(WindowSysCall::SetForegroundWindow);
    request.Args.Window.Window = ToWindow(hWnd);
    ntemu::SysReply reply;
    return WindowCall(request, reply);
}

BOOL WINAPI LockWindowUpdate(HWND hWndLock) {
    WindowSysRequest request = RequestFor(WindowSysCall::LockWindowUpdate);
    request.Args.Window.Window = ToWindow(hWndLock);
    ntemu::SysReply reply;
    return WindowCall(request, reply);
}

HWND WINAPI GetForegroundWindow() {
    return FromWindow(Desktop().Foreground);
}

BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
    if (!lpPoint) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    const ntemu::SysDesktopInformation desktop = Desktop();
    *lpPoint = POINT{desktop.CursorX, desktop.CursorY};
    return TRUE;
}

BOOL WINAPI SetCursorPos(int X, int Y) {
    WindowSysRequest request = RequestFor(WindowSysCall::SetCursorPos);
    request.Args.SetCursorPos.X = X;
    request.Args.SetCursorPos.Y = Y;
    ntemu::SysReply reply;
    return WindowCall(request, reply);
}

int WINAPI GetSystemMetrics(int nIndex) {
    const ntemu::SysDesktopInformation desktop = Desktop();
    switch (nIndex) {
    case SM_CXSCREEN:
        return desktop.ScreenWidth;
    case SM_CYSCREEN:
        return desktop.ScreenHeight;
    default:
        return 0;
    }
}
