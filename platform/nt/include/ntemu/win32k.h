// The window manager's side of the system-call boundary: window classes,
// windows, per-thread message queues, timers, the foreground window and the
// cursor, and device-event registrations. Windows are objects of the kernel
// (as win32k keeps them on Windows), so a window of one emulated process is
// found, posted to and sent to from another. Only plain data crosses: window
// handles are 32-bit values valid in every process, texts are UTF-16 spans,
// procedures are addresses in the owning process that only its own threads
// call.
#pragma once

#include <ntemu/syscall.h>

namespace ntemu {

// A window handle as it crosses the boundary (an HWND's value); 0 means none.
typedef ULONG UserWindow;

// The desktop, parent of the top-level windows (no window object of its own).
constexpr UserWindow SysDesktopWindow = 0x00010000;

// Numbered apart from the other call tables so that the sets never collide.
enum class WindowSysCall : ULONG {
    RegisterClass = 0x200,
    UnregisterClass = 0x201,
    QueryClass = 0x202,
    CreateWindow = 0x203,
    DestroyWindow = 0x204,
    QueryWindow = 0x205,
    ListWindows = 0x206,
    FindWindow = 0x207,
    SetWindowText = 0x208,
    WindowLong = 0x209,
    SetWindowPos = 0x20A,
    PostMessage = 0x20B,
    PostThreadMessage = 0x20C,
    PostQuitMessage = 0x20D,
    SendMessage = 0x20E,
    WaitForReply = 0x20F,
    ReplyMessage = 0x210,
    GetMessage = 0x211,
    MsgWaitForMultipleObjects = 0x212,
    SetTimer = 0x213,
    KillTimer = 0x214,
    SetForegroundWindow = 0x215,
    QueryDesktop = 0x216,
    SetCursorPos = 0x217,
    RegisterDeviceNotification = 0x218,
    UnregisterDeviceNotification = 0x219,
    LockWindowUpdate = 0x21A,
};

// A message as the queues keep it. Parameters are pointer-sized values of
// the sender; the window manager never looks inside them.
struct SysMessage {
    UserWindow Window;
    ULONG Message;
    ULONG64 WParam;
    ULONG64 LParam;
    ULONG Time; // milliseconds since boot when it was posted
    LONG X;     // the cursor when it was posted
    LONG Y;
    ULONG Reserved;
};
static_assert(sizeof(SysMessage) == 40);

// What a message-retrieving call (GetMessage, SendMessage, WaitForReply)
// writes into its Output span: this record, followed by PayloadBytes of data
// for a message the kernel made (a device event's broadcast record: the
// caller passes a pointer to its copy as lParam).
enum class SysMessageKind : ULONG {
    None = 0,   // nothing there (a peek, or a wait that timed out)
    Posted = 1, // a posted message, or WM_TIMER / WM_QUIT, in Message
    Sent = 2,   // call Procedure with Message, then ReplyMessage(SendId, result) unless SendId is 0
    Reply = 3,  // the caller's send has finished: its result is Result
};

struct SysMessageRecord {
    SysMessageKind Kind;
    ULONG SendId;
    SysMessage Message;
    ULONG64 Procedure;
    ULONG64 Result;
    ULONG PayloadBytes;
    ULONG Reserved;
};
static_assert(sizeof(SysMessageRecord) == 72);

// The largest payload a kernel-made message carries.
constexpr ULONG SysMaximumMessagePayload = 2048;

// Failures: the call's status is STATUS_UNSUCCESSFUL and the reply's Value
// holds the Win32 error the caller's last error becomes (the window manager
// speaks Win32 errors, as win32k does); other failing statuses (a bad span)
// are mapped as usual.

// Reply: Value = the class atom. Classes belong to the calling process.
struct SysRegisterClassArgs {
    UserSpan ClassName;
    ULONG64 Procedure;
    ULONG64 Instance;
    ULONG64 Icon;
    ULONG64 Cursor;
    ULONG64 Background;
    ULONG64 MenuName; // kept as given, never read
    ULONG Style;
    ULONG WindowExtraBytes; // at most 40, as on Windows
    ULONG ClassExtraBytes;
    ULONG Reserved;
};

// Unregister or query a class of the calling process by name or atom.
// Query writes a SysClassInformation and the name (UTF-16) into Output;
// Value = the bytes it takes (STATUS_BUFFER_TOO_SMALL when Output is shorter).
struct SysClassArgs {
    UserSpan ClassName; // empty when Atom names it
    ULONG Atom;
    ULONG Reserved;
    UserSpan Output;
};

struct SysClassInformation {
    ULONG Atom;
    ULONG Style;
    ULONG WindowExtraBytes;
    ULONG NameChars;
    ULONG64 Procedure;
    ULONG64 Instance;
    ULONG64 Icon;
    ULONG64 Cursor;
    ULONG64 Background;
};
static_assert(sizeof(SysClassInformation) == 56);

// Reply: Value = the new window. The window belongs to the calling thread,
// whose queue it uses; the class is one of the calling process.
struct SysCreateWindowArgs {
    UserSpan ClassName; // empty when ClassAtom names it
    UserSpan Caption;
    ULONG ClassAtom;
    ULONG Style;
    ULONG ExStyle;
    UserWindow Parent; // for WS_CHILD the parent, else the owner (0: none)
    LONG X;
    LONG Y;
    LONG Width;
    LONG Height;
    ULONG64 Menu; // a child's id
    ULONG64 Instance;
};

// Destroy (only the owning thread), query (writes a SysWindowInformation,
// then the caption and the class name, UTF-16, into Output; Value = the
// bytes it takes), set the foreground window, lock the drawing of a window
// (one at a time on the desktop; Window 0 unlocks).
struct SysWindowArgs {
    UserWindow Window;
    ULONG Reserved;
    UserSpan Output;
};

struct SysWindowInformation {
    UserWindow Window;
    UserWindow Parent;
    UserWindow Owner;
    ULONG ProcessId;
    ULONG ThreadId;
    ULONG Style;
    ULONG ExStyle;
    ULONG ClassAtom;
    LONG Left;
    LONG Top;
    LONG Right;
    LONG Bottom;
    ULONG64 Procedure;
    ULONG64 UserData;
    ULONG64 Id;
    ULONG64 Instance;
    ULONG64 ClassIcon;
    ULONG CaptionChars;
    ULONG ClassNameChars;
};
static_assert(sizeof(SysWindowInformation) == 96);

// Lists windows into Output (UserWindow values, top of the z-order first):
// the top-level windows of every process when Parent is 0, else the direct
// children of Parent. Reply: Value = how many there are (as many as fit
// are written).
struct SysListWindowsArgs {
    UserWindow Parent;
    ULONG Reserved;
    UserSpan Output;
};

// Finds a top-level window of any process by class (name or atom; none:
// any class) and caption (HasCaption 0: any caption). Names compare
// ignoring case. Reply: Value = the window, 0 when none.
struct SysFindWindowArgs {
    UserSpan ClassName;
    UserSpan Caption;
    ULONG ClassAtom;
    ULONG HasCaption;
};

struct SysSetWindowTextArgs {
    UserWindow Window;
    ULONG Reserved;
    UserSpan Caption;
};

// Reads or (Set 1) writes a window value: GWL_STYLE (-16), GWL_EXSTYLE
// (-20), GWLP_WNDPROC (-4), GWLP_USERDATA (-21), GWLP_ID (-12), GWLP_HINSTANCE
// (-6), or Size bytes (4 or 8) of the extra bytes at Index >= 0. Reply:
// Value = the value before.
struct SysWindowLongArgs {
    UserWindow Window;
    LONG Index;
    ULONG Size;
    ULONG Set;
    ULONG64 Value;
};

// InsertAfter: a window, or 0 (top), 1 (bottom), -1 (topmost), -2 (not topmost).
struct SysSetWindowPosArgs {
    UserWindow Window;
    LONG InsertAfter;
    LONG X;
    LONG Y;
    LONG Width;
    LONG Height;
    ULONG Flags; // SWP_*
    ULONG Reserved;
};

// Posts to a window's thread (Window 0xFFFF: every top-level window).
struct SysPostMessageArgs {
    SysMessage Message;
};

struct SysPostThreadMessageArgs {
    ULONG ThreadId;
    ULONG Reserved;
    SysMessage Message;
};

struct SysPostQuitMessageArgs {
    LONG ExitCode;
    ULONG Reserved;
};

// Sends to a window of another thread; the message waits in that thread's
// queue until it retrieves messages. Output as for GetMessage: a Reply
// record when the send has finished, or a Sent record for a message sent to
// the caller meanwhile (handle it, then WaitForReply). Reply: Value = the
// send's id while it has not finished.
struct SysSendMessageArgs {
    SysMessage Message;
    UserSpan Output;
};

struct SysWaitForReplyArgs {
    ULONG SendId;
    ULONG Reserved;
    UserSpan Output;
};

struct SysReplyMessageArgs {
    ULONG SendId;
    ULONG Reserved;
    ULONG64 Result;
};

// Flags of SysGetMessageArgs.
constexpr ULONG SysGetMessageRemove = 0x0001; // PM_REMOVE
constexpr ULONG SysGetMessageWait = 0x1000;   // wait until there is one (GetMessage)

// Messages sent to the thread come first (whatever the filter), then posted
// messages, WM_QUIT, then due timers. Filter window 0: any; -1 (0xFFFFFFFF):
// thread messages only. Min and Max 0: any message.
struct SysGetMessageArgs {
    UserWindow Window;
    ULONG Min;
    ULONG Max;
    ULONG Flags;
    UserSpan Output;
};

// Waits for any of the handles or for input in the caller's queue that the
// wake mask (QS_*) names. Status: STATUS_WAIT_0 + n for handle n,
// STATUS_WAIT_0 + Count for input, STATUS_TIMEOUT, STATUS_USER_APC.
struct SysMsgWaitArgs {
    ULONG Count;
    ULONG WakeMask;
    ULONG Alertable;
    ULONG HasTimeout;
    LONGLONG Timeout; // relative, 100 ns units (negative)
    UserHandle Handles[SysMaximumWaitObjects];
};

// Window 0 makes a thread timer (its id is chosen: the reply's Value);
// TimerProc, when set, comes back as the WM_TIMER's lParam.
struct SysSetTimerArgs {
    UserWindow Window;
    ULONG Elapse; // milliseconds
    ULONG64 Id;
    ULONG64 TimerProc;
};

struct SysKillTimerArgs {
    UserWindow Window;
    ULONG Reserved;
    ULONG64 Id;
};

// QueryDesktop: writes a SysDesktopInformation into Output.
struct SysDesktopInformation {
    UserWindow Foreground;
    LONG CursorX;
    LONG CursorY;
    LONG ScreenWidth;
    LONG ScreenHeight;
    ULONG Session; // new at each boot of the machine: what a process keeps of an earlier one is stale
};

struct SysSetCursorPosArgs {
    LONG X;
    LONG Y;
};

// Filter: a DEV_BROADCAST_DEVICEINTERFACE (type 5: the interface class's
// arrivals and removals; flag 4 for every class) or DEV_BROADCAST_HANDLE
// (type 6: events of the device a handle of the caller is open on). Reply:
// Value = the registration.
struct SysRegisterDeviceNotificationArgs {
    UserWindow Window;
    ULONG Flags;
    UserSpan Filter;
};

struct SysUnregisterDeviceNotificationArgs {
    ULONG Registration;
    ULONG Reserved;
};

struct WindowSysRequest {
    WindowSysCall Number;
    ULONG Reserved;
    union {
        SysRegisterClassArgs RegisterClass;
        SysClassArgs Class;
        SysCreateWindowArgs CreateWindow;
        SysWindowArgs Window;
        SysListWindowsArgs ListWindows;
        SysFindWindowArgs FindWindow;
        SysSetWindowTextArgs SetWindowText;
        SysWindowLongArgs WindowLong;
        SysSetWindowPosArgs SetWindowPos;
        SysPostMessageArgs PostMessage;
        SysPostThreadMessageArgs PostThreadMessage;
        SysPostQuitMessageArgs PostQuitMessage;
        SysSendMessageArgs SendMessage;
        SysWaitForReplyArgs WaitForReply;
        SysReplyMessageArgs ReplyMessage;
        SysGetMessageArgs GetMessage;
        SysMsgWaitArgs MsgWait;
        SysSetTimerArgs SetTimer;
        SysKillTimerArgs KillTimer;
        SysSetCursorPosArgs SetCursorPos;
        SysRegisterDeviceNotificationArgs RegisterDeviceNotification;
        SysUnregisterDeviceNotificationArgs UnregisterDeviceNotification;
    } Args;
};
static_assert(std::is_trivially_copyable_v<WindowSysRequest> && std::is_standard_layout_v<WindowSysRequest>);

// The entry point of these calls, with the rules of SystemCall (a thread of
// a user process, PASSIVE_LEVEL, UserMode); an unknown number gives
// STATUS_INVALID_SYSTEM_SERVICE.
NTSTATUS WindowSystemCall(const WindowSysRequest& request, SysReply& reply);

} // namespace ntemu
