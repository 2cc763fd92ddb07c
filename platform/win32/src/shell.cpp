// The machine's shell side: message boxes answered by a test script or the
// GUI layer's display, ShellExecute, the notification area with its tray
// hook, and icons as handles naming resources. Every call is recorded for
// tests; the state is one for all emulated processes, as the desktop is.
#include "user32_internal.h"

#include <shellapi.h>
#include <win32emu/shell.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace win32 {
namespace {

// One lock guards every field. The two display callbacks are copied out under it and called after
// it is released, because the mutex is not recursive and a display may call back into this code.
// notifyIconCalls is the log of calls, refused ones included, while trayIcons is what the area
// shows now.
struct ShellState {
    std::mutex lock;
    std::deque<int> answers;
    win32emu::MessageBoxDisplay messageBoxDisplay;
    std::vector<win32emu::MessageBoxCall> messageBoxes;
    std::vector<win32emu::ShellExecuteCall> shellExecutes;
    // ShellExecute reports success with values above 32, so 42 makes launches succeed until a test
    // sets something else.
    int shellExecuteResult = 42;
    std::vector<win32emu::NotifyIconCall> notifyIconCalls;
    std::vector<win32emu::NotifyIconCall> trayIcons;
    win32emu::NotifyIconDisplay notifyIconDisplay;
    int failNotifyIconCalls = 0;
    std::map<ULONG_PTR, win32emu::IconResource> icons;
    // Only ever grows, even across ResetShellRecords, so a handle from before a reset finds no
    // icon rather than a newer one.
    ULONG_PTR nextIcon = 0x00020000;
};

// Built on first use, which C++ makes thread-safe. It does not take the lock; callers must do so
// before touching the fields.
ShellState& Shell() {
    static ShellState state;
    return state;
}

constexpr DWORD kErrorInvalidMessageBoxStyle = 1438;

// ---- message boxes ----
int AskMessageBox(HWND owner, std::u16string text, std::u16string caption, UINT type) {
    // The low four bits choose the button set, and 0 to 6 are defined. A type of 7 to 15 fails
    // here, before an answer is used up or a call recorded.
    if ((type & MB_TYPEMASK) > MB_CANCELTRYCONTINUE) {
        SetLastError(kErrorInvalidMessageBoxStyle);
        return 0;
    }
    win32emu::MessageBoxCall call;
    call.processId = GetCurrentProcessId();
    call.threadId = GetCurrentThreadId();
    call.owner = owner;
    call.text = std::move(text);
    call.caption = std::move(caption);
    call.type = type;
    call.time = GetTickCount();
    ShellState& shell = Shell();
    win32emu::MessageBoxDisplay display;
    {
        // Taking the answer and removing it happen under one lock, so two threads asking at once
        // cannot get the same scripted answer. The script goes first; the display is fetched only
        // when the queue is empty.
        std::lock_guard guard(shell.lock);
        if (!shell.answers.empty()) {
            call.answer = shell.answers.front();
            call.answeredBy = win32emu::AnsweredBy::Script;
            shell.answers.pop_front();
        } else {
            display = shell.messageBoxDisplay;
        }
    }
    // A scripted answer is returned as queued, without a check that the box has such a button.
    if (call.answeredBy != win32emu::AnsweredBy::Script) {
        // The display runs its own loop while the box is up; the lock is not held.
        call.answer = display ? display(call) : 0;
        // An answer of 0, from the display or for want of one, means nobody chose. Who answered
        // must be settled before the default button replaces that 0.
        call.answeredBy = call.answer ? win32emu::AnsweredBy::Display : win32emu::AnsweredBy::DefaultButton;
        if (!call.answer)
            call.answer = win32emu::DefaultMessageBoxButton(type);
    }
    // Boxes are recorded once answered, not when opened: if a display opens a second box while the
    // first is up, the second is recorded first.
    std::lock_guard guard(shell.lock);
    shell.messageBoxes.push_back(call);
    return call.answer;
}

// ---- notification area ----
bool IsNotifyIconSize(DWORD size, bool wide) {
    // cbSize tells which version of the record the caller filled in, and the A and W forms differ
    // in size. Each form accepts only its own sizes, since the size later decides which fields may
    // be read.
    if (wide)
        return size == NOTIFYICONDATAW_V1_SIZE || size == NOTIFYICONDATAW_V2_SIZE || size == sizeof(NOTIFYICONDATAW);
    return size == NOTIFYICONDATAA_V1_SIZE || size == NOTIFYICONDATAA_V2_SIZE || size == sizeof(NOTIFYICONDATAA);
}

// Reads a fixed-size text field up to its NUL, or up to the smaller of the array and the limit
// when there is none. The limit matters for older records, whose field is shorter than the array
// declared today.
template <typename Char, size_t N> std::u16string FieldText(const Char (&field)[N], size_t limit) {
    size_t length = 0;
    // The bound is tested before the character, so a completely filled field is not read past its
    // end.
    while (length < std::min(N, limit) && field[length])
        ++length;
    if constexpr (sizeof(Char) == 1)
        return AnsiToWide(std::string_view(field, length));
    else
        return std::u16string(field, length);
}

// The call as the record of its version describes it.
template <typename Data> win32emu::NotifyIconCall DescribeNotifyIcon(DWORD message, const Data& data) {
    constexpr bool wide = sizeof(data.szTip[0]) == 2;
    // A first-version record ends after a 64-character tip. Anything beyond that is outside the
    // memory the caller described.
    const bool firstVersion = data.cbSize == (wide ? NOTIFYICONDATAW_V1_SIZE : NOTIFYICONDATAA_V1_SIZE);
    win32emu::NotifyIconCall call;
    call.processId = GetCurrentProcessId();
    call.message = message;
    call.recordSize = data.cbSize;
    call.window = data.hWnd;
    call.id = data.uID;
    // The fields are copied whatever the flags say; NIM_MODIFY consults the flags later to decide
    // which of them count.
    call.flags = data.uFlags;
    call.callbackMessage = data.uCallbackMessage;
    call.icon = data.hIcon;
    call.tip = FieldText(data.szTip, firstVersion ? 64 : 128);
    // The balloon fields lie past the end of a first-version record, so they are read only for
    // later versions and otherwise keep their initial values.
    if (!firstVersion) {
        call.balloonText = FieldText(data.szInfo, 256);
        call.balloonTitle = FieldText(data.szInfoTitle, 64);
        call.balloonTimeout = data.uTimeout;
        call.balloonFlags = data.dwInfoFlags;
    }
    return call;
}

// Applies the call to the notification area; false when the shell refuses it.
bool ApplyNotifyIconLocked(ShellState& shell, win32emu::NotifyIconCall& call, bool firstVersion) {
    // The caller must hold shell.lock, as the iterator found here is used for the change below. An
    // icon is identified by window and id together, so two windows may both use id 1.
    auto icon = std::find_if(shell.trayIcons.begin(), shell.trayIcons.end(), [&](const auto& shown) {
        return shown.window == call.window && shown.id == call.id;
    });
    const bool present = icon != shell.trayIcons.end();
    switch (call.message) {
    case NIM_ADD:
        // Refusing a duplicate keeps each window and id pair unique, so the search above has at
        // most one match.
        if (present)
            return false;
        shell.trayIcons.push_back(call);
        return true;
    case NIM_MODIFY:
        // A first-version record has no balloon text to show, so asking for a balloon with one is
        // refused before any field changes.
        if (!present || ((call.flags & NIF_INFO) && firstVersion))
            return false;
        // Only flagged fields are replaced: with NIF_TIP alone the tip changes, while the icon,
        // callback message and balloon stay.
        if (call.flags & NIF_MESSAGE)
            icon->callbackMessage = call.callbackMessage;
        if (call.flags & NIF_ICON)
            icon->icon = call.icon;
        if (call.flags & NIF_TIP)
            icon->tip = call.tip;
        if (call.flags & NIF_INFO) {
            icon->balloonText = call.balloonText;
            icon->balloonTitle = call.balloonTitle;
            icon->balloonTimeout = call.balloonTimeout;
            icon->balloonFlags = call.balloonFlags;
        }
        return true;
    case NIM_DELETE:
        if (!present)
            return false;
        shell.trayIcons.erase(icon);
        return true;
    // These two change nothing in the stored icon and succeed exactly when it exists.
    case NIM_SETFOCUS:
    case NIM_SETVERSION:
        return present;
    default:
        return false;
    }
}

template <typename Data> BOOL NotifyIconOf(DWORD message, const Data* data) {
    constexpr bool wide = sizeof(data->szTip[0]) == 2;
    // The null test must come before cbSize is read; the sizeof above does not evaluate the
    // pointer. A record refused here is not logged.
    if (!data || !IsNotifyIconSize(data->cbSize, wide)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    win32emu::NotifyIconCall call = DescribeNotifyIcon(message, *data);
    const bool firstVersion = data->cbSize == (wide ? NOTIFYICONDATAW_V1_SIZE : NOTIFYICONDATAA_V1_SIZE);
    ShellState& shell = Shell();
    win32emu::NotifyIconDisplay display;
    std::vector<win32emu::NotifyIconCall> before;
    {
        std::lock_guard guard(shell.lock);
        // A forced failure uses up one count and is logged, but leaves the tray alone and does not
        // reach the display. With a count of 2, the next two well-formed calls fail with
        // ERROR_TIMEOUT and the third is handled normally.
        if (shell.failNotifyIconCalls > 0) {
            --shell.failNotifyIconCalls;
            shell.notifyIconCalls.push_back(call);
            SetLastError(ERROR_TIMEOUT);
            return FALSE;
        }
        // Kept so that the change can be undone if the display refuses it.
        before = shell.trayIcons;
        // The window is tested first, so a call for a window that does not exist leaves the tray
        // untouched.
        call.succeeded = IsWindow(call.window) && ApplyNotifyIconLocked(shell, call, firstVersion);
        display = shell.notifyIconDisplay;
    }
    // The display sees only calls the tray accepted, and runs without the lock.
    if (call.succeeded && display && !display(call)) {
        // The real tray did not take it: the call fails and the area stays as it was.
        call.succeeded = false;
        std::lock_guard guard(shell.lock);
        shell.trayIcons = before;
    }
    // Logged last, so that the record carries the final outcome. The guard in the block above has
    // already been released; locking again while it was held would deadlock.
    std::lock_guard guard(shell.lock);
    shell.notifyIconCalls.push_back(call);
    if (!call.succeeded)
        SetLastError(ERROR_INVALID_PARAMETER);
    return call.succeeded;
}

// ---- icons ----
HICON NewIcon(win32emu::IconResource resource) {
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    // Loading the same shared resource again in one process gives the same handle. If loading
    // number 101 first gave 0x20000, the second load gives 0x20000 too, while a copy of it gets a
    // new handle such as 0x20004. Unshared icons skip this search.
    if (resource.shared)
        for (const auto& [handle, icon] : shell.icons)
            if (icon.shared && icon.processId == resource.processId && icon.module == resource.module &&
                icon.name == resource.name && icon.number == resource.number)
                return reinterpret_cast<HICON>(handle);
    const ULONG_PTR handle = shell.nextIcon;
    shell.nextIcon += 4;
    shell.icons[handle] = std::move(resource);
    return reinterpret_cast<HICON>(handle);
}

template <typename Char> HICON LoadIconOf(HINSTANCE module, const Char* name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    win32emu::IconResource resource;
    resource.processId = GetCurrentProcessId();
    resource.module = module;
    // Loaded icons are shared, which makes NewIcon look for an existing handle and DestroyIcon
    // leave the entry in place.
    resource.shared = true;
    // A name below 0x10000 is a resource number in pointer form, not text, so this test must come
    // before anything reads it as a string. MAKEINTRESOURCE(101) gives number 101 and leaves the
    // name unset. The module itself is not searched, so any non-null name yields a handle.
    if (IS_INTRESOURCE(name))
        resource.number = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
    else if constexpr (sizeof(Char) == 1)
        resource.name = AnsiToWide(name);
    else
        resource.name = name;
    return NewIcon(std::move(resource));
}

template <typename Char>
HINSTANCE ShellExecuteOf(HWND owner, const Char* verb, const Char* file, const Char* parameters,
                         const Char* directory, INT show) {
    auto text = [](const Char* value) -> std::u16string {
        if constexpr (sizeof(Char) == 1)
            return AnsiToWide(ViewOf(value));
        else
            return std::u16string(ViewOf(value));
    };
    // The values are given by position and must follow the field order of ShellExecuteCall.
    win32emu::ShellExecuteCall call{GetCurrentProcessId(), owner, text(verb), text(file), text(parameters),
                                    text(directory), show};
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    shell.shellExecutes.push_back(std::move(call));
    // Nothing is launched: the call is recorded and the configured number returned in the form of
    // a handle. The cast through LONG_PTR widens the int to pointer size first.
    return reinterpret_cast<HINSTANCE>(static_cast<LONG_PTR>(shell.shellExecuteResult));
}

} // namespace
} // namespace win32

// ---- the control side ----------------------------------------------------------------------------------
namespace win32emu {

using win32::Shell;

// New answers go behind those still waiting, and each box without an invalid type takes one from
// the front.
void QueueMessageBoxAnswers(const std::vector<int>& answers) {
    std::lock_guard guard(Shell().lock);
    Shell().answers.insert(Shell().answers.end(), answers.begin(), answers.end());
}

// With an empty display, boxes that have no scripted answer get their default button.
void SetMessageBoxDisplay(MessageBoxDisplay display) {
    std::lock_guard guard(Shell().lock);
    Shell().messageBoxDisplay = std::move(display);
}

// Returns a copy made under the lock, so the caller can go through it while other threads add
// calls. The other record getters do the same.
std::vector<MessageBoxCall> MessageBoxCalls() {
    std::lock_guard guard(Shell().lock);
    return Shell().messageBoxes;
}

// The order matters: DefaultMessageBoxButton uses the MB_DEFBUTTON flags as an index into this
// list. An undefined type gives an empty list.
std::vector<int> MessageBoxButtons(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OK:
        return {IDOK};
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE:
        return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default:
        return {};
    }
}

int DefaultMessageBoxButton(UINT type) {
    const std::vector<int> buttons = MessageBoxButtons(type);
    if (buttons.empty())
        return 0;
    // MB_DEFBUTTON1, 2 and 3 are 0x000, 0x100 and 0x200, so the shift gives index 0, 1 or 2.
    // MB_YESNO with MB_DEFBUTTON2 gives 1, IDNO. MB_OKCANCEL with MB_DEFBUTTON3 gives 2, past its
    // two buttons, and falls back to the first, IDOK.
    const size_t index = (type & MB_DEFMASK) >> 8;
    return index < buttons.size() ? buttons[index] : buttons.front();
}

std::vector<ShellExecuteCall> ShellExecuteCalls() {
    std::lock_guard guard(Shell().lock);
    return Shell().shellExecutes;
}

void SetShellExecuteResult(int result) {
    std::lock_guard guard(Shell().lock);
    Shell().shellExecuteResult = result;
}

std::vector<NotifyIconCall> NotifyIconCalls() {
    std::lock_guard guard(Shell().lock);
    return Shell().notifyIconCalls;
}

// The icons now in the area with their modifications applied, unlike NotifyIconCalls, which
// returns the calls as they were made.
std::vector<NotifyIconCall> NotifyIcons() {
    std::lock_guard guard(Shell().lock);
    return Shell().trayIcons;
}

void SetNotifyIconDisplay(NotifyIconDisplay display) {
    std::lock_guard guard(Shell().lock);
    Shell().notifyIconDisplay = std::move(display);
}

// Replaces the remaining count rather than adding to it, so 0 cancels failures not yet used.
void FailNextNotifyIconCalls(int count) {
    std::lock_guard guard(Shell().lock);
    Shell().failNotifyIconCalls = count;
}

// Imitates a click by posting the icon's callback message to its window, with the id as wParam and
// the mouse message as lParam. False means there is no such icon or the post failed.
bool ClickNotifyIcon(HWND window, UINT id, UINT mouseMessage) {
    UINT callback = 0;
    {
        std::lock_guard guard(Shell().lock);
        const auto& icons = Shell().trayIcons;
        auto icon = std::find_if(icons.begin(), icons.end(),
                                 [&](const auto& shown) { return shown.window == window && shown.id == id; });
        if (icon == icons.end())
            return false;
        // Copied out so that the message is posted after the lock is released.
        callback = icon->callbackMessage;
    }
    return PostMessageW(window, callback, id, mouseMessage);
}

// Returns a copy, which stays valid if the icon is destroyed afterwards; an unknown handle gives
// nullopt.
std::optional<IconResource> IconOf(HICON icon) {
    std::lock_guard guard(Shell().lock);
    auto found = Shell().icons.find(reinterpret_cast<ULONG_PTR>(icon));
    if (found == Shell().icons.end())
        return std::nullopt;
    return found->second;
}

// Counts the icons a process made with CopyIcon and has not yet destroyed. Shared ones are left
// out because DestroyIcon does not remove them.
size_t OwnIconCount(DWORD processId) {
    std::lock_guard guard(Shell().lock);
    return std::count_if(Shell().icons.begin(), Shell().icons.end(), [&](const auto& entry) {
        return !entry.second.shared && entry.second.processId == processId;
    });
}

// Restores the initial state of everything but nextIcon. All icons are dropped, so handles handed
// out earlier no longer resolve.
void ResetShellRecords() {
    win32::ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    shell.answers.clear();
    shell.messageBoxDisplay = nullptr;
    shell.messageBoxes.clear();
    shell.shellExecutes.clear();
    shell.shellExecuteResult = 42;
    shell.notifyIconCalls.clear();
    shell.trayIcons.clear();
    shell.notifyIconDisplay = nullptr;
    shell.failNotifyIconCalls = 0;
    shell.icons.clear();
}

} // namespace win32emu

// ---- the API ----------------------------------------------------------------------------------------
using namespace win32;

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    // Only a null caption becomes "Error"; an empty one stays empty.
    return AskMessageBox(hWnd, std::u16string(ViewOf(lpText)), lpCaption ? std::u16string(lpCaption) : u"Error",
                         uType);
}

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    return AskMessageBox(hWnd, AnsiToWide(ViewOf(lpText)), lpCaption ? AnsiToWide(lpCaption) : u"Error", uType);
}

BOOL WINAPI MessageBeep(UINT) {
    return TRUE;
}

HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, INT nShowCmd) {
    return ShellExecuteOf(hwnd, lpOperation, lpFile, lpParameters, lpDirectory, nShowCmd);
}

HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                               LPCSTR lpDirectory, INT nShowCmd) {
    return ShellExecuteOf(hwnd, lpOperation, lpFile, lpParameters, lpDirectory, nShowCmd);
}

BOOL WINAPI Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData) {
    // The record's character type picks the template instance, and with it the accepted sizes and
    // the text conversion.
    return NotifyIconOf(dwMessage, lpData);
}

BOOL WINAPI Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData) {
    return NotifyIconOf(dwMessage, lpData);
}

HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    return LoadIconOf(hInstance, lpIconName);
}

HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
    return LoadIconOf(hInstance, lpIconName);
}

HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
    // Cursors live in the same table as icons, which works because HCURSOR is the same type as
    // HICON. CopyIcon and DestroyIcon therefore accept cursor handles too.
    return LoadIconOf(hInstance, lpCursorName);
}

HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName) {
    return LoadIconOf(hInstance, lpCursorName);
}

HICON WINAPI CopyIcon(HICON hIcon) {
    // IconOf releases the lock before returning, so NewIcon below can take it again.
    std::optional<win32emu::IconResource> resource = win32emu::IconOf(hIcon);
    if (!resource) {
        SetLastError(ERROR_INVALID_CURSOR_HANDLE);
        return nullptr;
    }
    // The copy belongs to the calling process, whichever process the source came from. Marking it
    // unshared makes NewIcon give it a new handle and lets DestroyIcon remove it.
    resource->processId = GetCurrentProcessId();
    resource->shared = false;
    return NewIcon(std::move(*resource));
}

BOOL WINAPI DestroyIcon(HICON hIcon) {
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    auto found = shell.icons.find(reinterpret_cast<ULONG_PTR>(hIcon));
    // A process can destroy only its own icons; another process's handle fails just like an
    // unknown one.
    if (found == shell.icons.end() || found->second.processId != GetCurrentProcessId()) {
        SetLastError(ERROR_INVALID_CURSOR_HANDLE);
        return FALSE;
    }
    // Shared icons stay for whoever loads them again.
    if (!found->second.shared)
        shell.icons.erase(found);
    return TRUE;
}
