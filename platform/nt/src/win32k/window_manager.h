// The window manager's state: classes, windows, the per-thread message
// queues with their timers and sent messages, the desktop (foreground
// window, cursor) and the device-event registrations. One lock guards it
// all; nobody waits while holding it.
#pragma once

#include <nt/io.h>
#include <nt/ke.h>
#include <ntemu/win32k.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ntemu::win32k {

// Win32 values the window manager acts on.
constexpr ULONG kWmNull = 0x0000;
constexpr ULONG kWmQuit = 0x0012;
constexpr ULONG kWmTimer = 0x0113;
constexpr ULONG kWsChild = 0x40000000;
constexpr ULONG kWsVisible = 0x10000000;
constexpr ULONG kWsExTopmost = 0x00000008;
constexpr UserWindow kBroadcast = 0xFFFF;
constexpr ULONG kMaximumWindowExtraBytes = 40;
constexpr size_t kMaximumPostedMessages = 10000; // per queue, as on Windows

// Win32 errors the window manager reports.
constexpr ULONG kErrorAccessDenied = 5;
constexpr ULONG kErrorInvalidParameter = 87;
constexpr ULONG kErrorInvalidFlags = 1004;
constexpr ULONG kErrorInvalidWindowHandle = 1400;
constexpr ULONG kErrorCannotFindWindowClass = 1407;
constexpr ULONG kErrorClassAlreadyExists = 1410;
constexpr ULONG kErrorClassDoesNotExist = 1411;
constexpr ULONG kErrorClassHasWindows = 1412;
constexpr ULONG kErrorInvalidIndex = 1413;
constexpr ULONG kErrorScreenAlreadyLocked = 1440;
constexpr ULONG kErrorInvalidThreadId = 1444;
constexpr ULONG kErrorNotEnoughQuota = 1816;

struct WindowClass {
    ULONG processId = 0;
    std::u16string name;
    USHORT atom = 0;
    ULONG style = 0;
    ULONG windowExtraBytes = 0;
    ULONG64 procedure = 0;
    ULONG64 instance = 0;
    ULONG64 icon = 0;
    ULONG64 cursor = 0;
    ULONG64 background = 0;
    int windows = 0;
};

struct Window {
    UserWindow handle = 0;
    ULONG processId = 0;
    ULONG threadId = 0;
    std::shared_ptr<WindowClass> windowClass;
    std::u16string caption;
    ULONG style = 0;
    ULONG exStyle = 0;
    UserWindow parent = 0; // WS_CHILD windows
    UserWindow owner = 0;  // top-level windows
    LONG left = 0, top = 0, right = 0, bottom = 0;
    ULONG64 procedure = 0;
    ULONG64 userData = 0;
    ULONG64 id = 0;
    ULONG64 instance = 0;
    std::vector<UCHAR> extra;
};

// A message sent to a thread's queue. The sender (a thread, or the kernel
// for its own broadcasts) waits on `done` unless nobody waits for it.
struct SentMessage {
    ULONG id = 0;
    SysMessage message{};
    std::vector<UCHAR> payload;
    bool wantsReply = true;
    bool finished = false;
    ULONG64 result = 0;
    KEVENT done;
    SentMessage() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
};

struct Timer {
    UserWindow window = 0;
    ULONG64 id = 0;
    ULONG elapse = 0;
    ULONG64 timerProc = 0;
    ULONGLONG due = 0; // interrupt time
};

struct ThreadQueue {
    ULONG threadId = 0;
    ULONG processId = 0;
    std::deque<SysMessage> posted;
    std::deque<std::shared_ptr<SentMessage>> incoming;  // sent to this thread, not yet taken
    std::map<ULONG, std::shared_ptr<SentMessage>> taken; // handed to user mode, waiting for the reply
    std::map<ULONG, std::shared_ptr<SentMessage>> outgoing; // this thread's own sends
    std::vector<Timer> timers;
    bool quit = false;
    LONG quitCode = 0;
    ULONG64 nextThreadTimerId = 1;
    KEVENT wake; // set whenever something arrives
    ThreadQueue() { KeInitializeEvent(&wake, SynchronizationEvent, FALSE); }
};

struct DeviceRegistration {
    ULONG id = 0;
    UserWindow window = 0;
    ULONG processId = 0;
    ULONG type = 0; // 5 interface class, 6 handle
    bool allClasses = false;
    GUID classGuid{};
    PVOID device = nullptr; // type 6: the physical device object of the handle's device (referenced), or null
    ULONG handle = 0;       // type 6: the caller's handle value, given back in the events
};

struct State {
    std::mutex lock;
    std::map<UserWindow, std::unique_ptr<Window>> windows;
    std::vector<UserWindow> zOrder; // top-level windows, top first
    std::map<ULONG, std::unique_ptr<ThreadQueue>> queues;
    std::vector<std::shared_ptr<WindowClass>> classes;
    std::map<std::u16string, USHORT> atoms; // upper-cased class names
    std::vector<DeviceRegistration> deviceRegistrations;
    UserWindow nextWindow = 0x00010010;
    USHORT nextAtom = 0xC000;
    ULONG nextSendId = 1;
    ULONG nextRegistration = 0x1000;
    UserWindow foreground = 0;
    UserWindow updateLocked = 0; // LockWindowUpdate
    LONG cursorX = 0, cursorY = 0;
    ULONG session = 0;
};

// The session's state (made at boot).
State& Manager();

// The calling thread's ids.
ULONG CurrentThreadId();
ULONG CurrentProcessId();
// Milliseconds since boot, for the messages' time stamps.
ULONG MessageTime();

// ---- under the lock ----
Window* FindWindowLocked(State& state, UserWindow handle);
ThreadQueue* QueueOf(State& state, ULONG threadId);

// The window a call names, looked up under the lock, which it holds for
// its life; window is null when there is no such window.
struct LockedWindow {
    explicit LockedWindow(UserWindow handle);
    State& state;
    std::unique_lock<std::mutex> guard;
    Window* window;
};
ThreadQueue& CurrentQueue(State& state);
// Puts a message into the queue of the window's thread (or of a thread), waking it.
ULONG PostLocked(State& state, ThreadQueue& queue, const SysMessage& message);
void EnqueueSentLocked(State& state, ThreadQueue& queue, const std::shared_ptr<SentMessage>& sent);
// Ends a send: its result is known (or the receiver is gone: 0).
void FinishSent(SentMessage& sent, ULONG64 result);
// Destroys a window and what hangs on it (children, owned windows, its
// timers, posted messages, device registrations), without messages.
void DestroyWindowLocked(State& state, UserWindow handle);
std::u16string UpperCase(std::u16string_view text);

// Sends a message the kernel made to every top-level window (or one
// window), without waiting, with a payload the receiver sees at lParam.
void NotifyTopLevelWindows(const SysMessage& message, const std::vector<UCHAR>& payload,
                           const std::vector<UserWindow>& only = {});

} // namespace ntemu::win32k
