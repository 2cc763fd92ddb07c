// What tests and the GUI layer see of the machine's shell side: message
// boxes (recorded, answered by a test script, or shown by the GUI layer's
// display hook), ShellExecute (recorded), the notification area (recorded,
// with a hook for a real tray icon, clicks on the icons) and the icons of
// the processes. The records hold calls of every emulated process.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace win32emu {

// ---- message boxes ----------------------------------------------------------------------------------
enum class AnsweredBy {
    Script,        // the next queued answer of the test script
    Display,       // the GUI layer's hook showed the box and the user answered
    DefaultButton, // neither: the default button answered, as the Enter key would
};

struct MessageBoxCall {
    DWORD processId = 0;
    DWORD threadId = 0;
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;
    UINT type = 0;
    DWORD time = 0; // GetTickCount when it was asked
    int answer = 0;
    AnsweredBy answeredBy = AnsweredBy::DefaultButton;
};

// Answers for the next message boxes, in order (any process, any thread).
void QueueMessageBoxAnswers(const std::vector<int>& answers);
// The GUI layer's hook: shows the box as a real dialog on the calling
// thread and answers the button pressed, or 0 to leave it to the default
// button. Empty: no hook. Queued script answers come first.
using MessageBoxDisplay = std::function<int(const MessageBoxCall&)>;
void SetMessageBoxDisplay(MessageBoxDisplay display);
std::vector<MessageBoxCall> MessageBoxCalls();
// The buttons a box of the type shows (IDOK, IDCANCEL, ...), in order, and the default one.
std::vector<int> MessageBoxButtons(UINT type);
int DefaultMessageBoxButton(UINT type);

// ---- the end of the session -------------------------------------------------------------------------
// Every ExitWindowsEx call; none is carried out.
struct ExitWindowsCall {
    DWORD processId = 0;
    UINT flags = 0; // EWX_...
    DWORD reason = 0;
    DWORD time = 0;  // GetTickCount when it was asked
    DWORD error = 0; // ERROR_SUCCESS when it was accepted
};
std::vector<ExitWindowsCall> ExitWindowsCalls();

// ---- ShellExecute -------------------------------------------------------------------------------------
struct ShellExecuteCall {
    DWORD processId = 0;
    HWND owner = nullptr;
    std::u16string verb;
    std::u16string file;
    std::u16string parameters;
    std::u16string directory;
    INT showCommand = 0;
};
std::vector<ShellExecuteCall> ShellExecuteCalls();
// What ShellExecute answers (above 32: started; 2 ERROR_FILE_NOT_FOUND ...);
// by default 42.
void SetShellExecuteResult(int result);

// ---- notification area ------------------------------------------------------------------------------
struct NotifyIconCall {
    DWORD processId = 0;
    DWORD message = 0; // NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_SETFOCUS, NIM_SETVERSION
    DWORD recordSize = 0; // cbSize: the record's version
    HWND window = nullptr;
    UINT id = 0;
    UINT flags = 0;
    UINT callbackMessage = 0;
    HICON icon = nullptr;
    std::u16string tip;
    std::u16string balloonText;
    std::u16string balloonTitle;
    UINT balloonTimeout = 0;
    DWORD balloonFlags = 0;
    bool succeeded = false;
};
std::vector<NotifyIconCall> NotifyIconCalls();
// The icons in the notification area now (the state after the calls).
std::vector<NotifyIconCall> NotifyIcons();
// The GUI layer's hook for a real tray icon: told of every call that the
// shell accepts; answers whether the real tray took it.
using NotifyIconDisplay = std::function<bool(const NotifyIconCall&)>;
void SetNotifyIconDisplay(NotifyIconDisplay display);
// The next count calls of Shell_NotifyIcon fail (the shell is not ready).
void FailNextNotifyIconCalls(int count);
// A click on an icon: its callback message goes to its window, wParam the
// icon's id, lParam the mouse message (WM_LBUTTONDOWN, WM_RBUTTONDOWN,
// WM_LBUTTONDBLCLK ...). Must run on a thread of a user process (the
// machine's shell would); false when there is no such icon.
bool ClickNotifyIcon(HWND window, UINT id, UINT mouseMessage);

// ---- icons -----------------------------------------------------------------------------------------------
// What an icon handle names: a module (NULL: the system's) and a resource
// name or number. The GUI layer draws it from its own artwork.
struct IconResource {
    DWORD processId = 0;
    HINSTANCE module = nullptr;
    std::u16string name; // empty when numbered
    WORD number = 0;
    bool shared = false; // from LoadIcon: never destroyed
};
std::optional<IconResource> IconOf(HICON icon);
// Icons a process made (CopyIcon) and has not destroyed.
size_t OwnIconCount(DWORD processId);

// Clears every record, queued answer, hook, tray icon and icon (between tests).
void ResetShellRecords();

} // namespace win32emu
