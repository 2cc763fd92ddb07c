// Messages: posting, sending (direct within the thread, through the window
// manager across threads), retrieval with the handling of sent messages,
// dispatch to window procedures and timer procedures, the default window
// procedure, waits on the queue and handles together, timers and
// device-event registration.
#include "user32_internal.h"

#include <cstring>
#include <vector>

namespace win32 {

// Turns the message, timer and device-notification calls into requests to the window manager, and
// runs window procedures on the calling thread. The A and W entry points share one path; only the
// default procedure depends on the character width. Both retrieval and a send to another thread
// can be handed a message that was sent to this thread. HandleSentMessage runs it and replies, and
// the interrupted loop then asks again. A posted message goes the longer way: queue, retrieval,
// then dispatch by the caller.
BOOL SetCaption(HWND window, const std::u16string& text);

// The record names the procedure, so no window lookup is needed. Its PayloadBytes bytes must
// follow it directly in memory, as they do in a MessageBuffer; a copy of the record alone would
// lose them.
void HandleSentMessage(const ntemu::SysMessageRecord& record) {
    const ntemu::SysMessage& message = record.Message;
    // A record the kernel made carries its data; the procedure gets its own copy.
    std::vector<UCHAR> payload;
    LPARAM lParam = static_cast<LPARAM>(message.LParam);
    if (record.PayloadBytes) {
        const auto* data = reinterpret_cast<const UCHAR*>(&record + 1);
        payload.assign(data, data + record.PayloadBytes);
        // The copy dies when this function returns, so lParam is valid for the length of the
        // procedure call and no longer.
        lParam = reinterpret_cast<LPARAM>(payload.data());
    }
    const LRESULT result = CallProcedure(record.Procedure, FromWindow(message.Window), message.Message,
                                         static_cast<WPARAM>(message.WParam), lParam);
    // A SendId of 0 means that no sender waits for the result, so it is dropped. Otherwise the
    // reply must go out after the procedure has returned, because it carries the result.
    if (!record.SendId)
        return;
    WindowSysRequest request = RequestFor(WindowSysCall::ReplyMessage);
    request.Args.ReplyMessage.SendId = record.SendId;
    request.Args.ReplyMessage.Result = static_cast<ULONG64>(result);
    ntemu::SysReply reply;
    WindowCall(request, reply);
}

namespace {

// Time and the point stay zero from the initialisation. A null window makes a message for a thread
// rather than for a window.
ntemu::SysMessage MessageOf(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ntemu::SysMessage record{};
    record.Window = ToWindow(window);
    record.Message = message;
    record.WParam = static_cast<ULONG64>(wParam);
    record.LParam = static_cast<ULONG64>(lParam);
    return record;
}

void CopyOut(const ntemu::SysMessage& message, LPMSG out) {
    out->hwnd = FromWindow(message.Window);
    out->message = message.Message;
    out->wParam = static_cast<WPARAM>(message.WParam);
    out->lParam = static_cast<LPARAM>(message.LParam);
    out->time = message.Time;
    out->pt = POINT{message.X, message.Y};
}

// Retrieves the next message, handling what is sent to the thread on the
// way: 1 a message, 0 none (peek), -1 failure.
int Retrieve(LPMSG lpMsg, HWND hWnd, UINT min, UINT max, ULONG flags) {
    // Checked before the first request: a later failure could come after the message had already
    // left the queue, and it would be lost.
    if (!lpMsg) {
        SetLastError(ERROR_NOACCESS);
        return -1;
    }
    // One buffer serves all rounds. Each sent message has to be handled completely before the next
    // request overwrites its record.
    MessageBuffer buffer;
    for (;;) {
        // The request is rebuilt with the same filter and flags in each round, so a sent message
        // in between does not change what the caller asked for.
        WindowSysRequest request = RequestFor(WindowSysCall::GetMessage);
        auto& args = request.Args.GetMessage;
        args.Window = ToWindow(hWnd);
        args.Min = min;
        args.Max = max;
        args.Flags = flags;
        args.Output = buffer.span();
        ntemu::SysReply reply;
        if (!WindowCall(request, reply))
            return -1;
        switch (buffer.record().Kind) {
        // A sent message is not shown to the caller. It runs here, even during a peek, so a window
        // procedure can be entered from inside PeekMessage.
        case ntemu::SysMessageKind::Sent:
            HandleSentMessage(buffer.record());
            continue;
        case ntemu::SysMessageKind::Posted:
            CopyOut(buffer.record().Message, lpMsg);
            return 1;
        default:
            return 0;
        }
    }
}

// The result says whether the window manager took the message, not what the procedure made of it.
BOOL PostOf(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowSysRequest request = RequestFor(WindowSysCall::PostMessage);
    request.Args.PostMessage.Message = MessageOf(window, message, wParam, lParam);
    ntemu::SysReply reply;
    return WindowCall(request, reply);
}

// The message carries no window, so DispatchOf does not bring it to a window procedure. The
// receiving thread's loop has to look at it before dispatching.
BOOL PostThreadOf(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowSysRequest request = RequestFor(WindowSysCall::PostThreadMessage);
    request.Args.PostThreadMessage.ThreadId = threadId;
    request.Args.PostThreadMessage.Message = MessageOf(nullptr, message, wParam, lParam);
    ntemu::SysReply reply;
    return WindowCall(request, reply);
}

LRESULT SendOf(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowInfo info;
    if (!QueryWindow(window, info))
        return 0;
    // A window of this thread gets a plain nested call: nothing is queued, lParam is passed as it
    // is, and posted messages keep waiting.
    if (info.record.ThreadId == GetCurrentThreadId())
        return CallProcedure(info.record.Procedure, window, message, wParam, lParam);
    // Both the send and the later waits write to this buffer, so it has to live outside the loop.
    MessageBuffer buffer;
    WindowSysRequest request = RequestFor(WindowSysCall::SendMessage);
    request.Args.SendMessage.Message = MessageOf(window, message, wParam, lParam);
    request.Args.SendMessage.Output = buffer.span();
    // Handling sent messages here keeps two threads from blocking each other. Say thread 1 sends
    // to thread 2, whose procedure sends back to thread 1. Thread 1's call returns with that
    // message, HandleSentMessage runs it and replies, thread 2 can finish, and thread 1 then gets
    // its own reply in a later round.
    for (;;) {
        ntemu::SysReply reply;
        if (!WindowCall(request, reply))
            return 0;
        if (buffer.record().Kind == ntemu::SysMessageKind::Reply)
            return static_cast<LRESULT>(buffer.record().Result);
        // Something was sent to this thread while it waited: handle it, then wait on.
        HandleSentMessage(buffer.record());
        // The reply names the send still in progress. From here on the loop waits for that id;
        // repeating the SendMessage request would deliver the message twice.
        const ULONG sendId = static_cast<ULONG>(reply.Value);
        request = RequestFor(WindowSysCall::WaitForReply);
        request.Args.WaitForReply.SendId = sendId;
        request.Args.WaitForReply.Output = buffer.span();
    }
}

LRESULT DispatchOf(const MSG* lpMsg) {
    if (!lpMsg) {
        SetLastError(ERROR_NOACCESS);
        return 0;
    }
    // A timer with a callback carries its address in lParam. It is called without a window lookup,
    // so hwnd may be null here, and it gets the tick count of the dispatch, not the message's own
    // time. A WM_TIMER with lParam 0 goes on to the window procedure.
    if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
        auto timerProc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
        timerProc(lpMsg->hwnd, WM_TIMER, static_cast<UINT_PTR>(lpMsg->wParam), GetTickCount());
        return 0;
    }
    // A thread message has nowhere to go. It gives 0 without setting an error.
    if (!lpMsg->hwnd)
        return 0;
    WindowInfo info;
    if (!QueryWindow(lpMsg->hwnd, info))
        return 0;
    // A window procedure runs on the thread that owns the window, so a message for another
    // thread's window is refused here instead of being called from the wrong thread.
    if (info.record.ThreadId != GetCurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    return CallProcedure(info.record.Procedure, lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

template <typename Char> LRESULT DefaultProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CLOSE:
        // A program that wants to ask before closing must handle WM_CLOSE itself and not pass it
        // on to here.
        DestroyWindow(window);
        return 0;
    case WM_SETTEXT: {
        const auto* text = reinterpret_cast<const Char*>(lParam);
        // Only the branch that fits Char is compiled for each instantiation. Narrow text is
        // widened first, so SetCaption gets UTF-16 either way.
        if constexpr (sizeof(Char) == 1)
            return SetCaption(window, AnsiToWide(ViewOf(text)));
        else
            return SetCaption(window, std::u16string(ViewOf(text)));
    }
    case WM_GETTEXT:
        // wParam is the room in the buffer at lParam, counted in characters of this width.
        if constexpr (sizeof(Char) == 1)
            return GetWindowTextA(window, reinterpret_cast<LPSTR>(lParam), static_cast<int>(wParam));
        else
            return GetWindowTextW(window, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH:
        return sizeof(Char) == 1 ? GetWindowTextLengthA(window) : GetWindowTextLengthW(window);
    // These three are questions where 0 means no: 0 would abort the creation of the window, object
    // to the end of the session or deny the device change.
    case WM_NCCREATE:
    case WM_QUERYENDSESSION:
    case WM_DEVICECHANGE:
        return TRUE;
    default:
        return 0;
    }
}

DWORD MsgWaitOf(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask, DWORD dwFlags) {
    // The count must stay below the limit, not just reach it, because the message queue is waited
    // on as one more object after the handles.
    if (nCount >= ntemu::SysMaximumWaitObjects || (nCount && !pHandles) ||
        (dwFlags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (dwFlags & MWMO_WAITALL) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    WindowSysRequest request = RequestFor(WindowSysCall::MsgWaitForMultipleObjects);
    auto& args = request.Args.MsgWait;
    args.Count = nCount;
    args.WakeMask = dwWakeMask;
    args.Alertable = (dwFlags & MWMO_ALERTABLE) ? 1 : 0;
    // INFINITE is expressed by HasTimeout alone. It must not be converted as a number of
    // milliseconds, so the timeout is filled with 0 in that case.
    args.HasTimeout = dwMilliseconds != INFINITE;
    args.Timeout = RelativeMilliseconds(dwMilliseconds == INFINITE ? 0 : dwMilliseconds).QuadPart;
    for (DWORD i = 0; i < nCount; ++i)
        args.Handles[i] = ToUser(pHandles[i]);
    for (;;) {
        ntemu::SysReply reply;
        // The raw status is needed here because the successful codes tell which object ended the
        // wait.
        const NTSTATUS status = ntemu::WindowSystemCall(request, reply);
        const auto code = static_cast<ULONG>(status);
        // With nCount 2, codes 0 and 1 are the handles, 2 is the message queue, and 0x80 and 0x81
        // are abandoned mutexes. The first test includes nCount for the queue; the second does
        // not, as a queue cannot be abandoned.
        if (code <= nCount || (code >= 0x80 && code < 0x80 + nCount))
            return code; // WAIT_OBJECT_0 + n, WAIT_ABANDONED_0 + n
        if (status == STATUS_USER_APC)
            return WAIT_IO_COMPLETION;
        if (status == STATUS_TIMEOUT)
            return WAIT_TIMEOUT;
        // An alert has no result of its own in this interface, so the wait is issued again.
        if (status == STATUS_ALERTED)
            continue;
        // In this case the reply already holds a Win32 error, which is set as it is. Any other
        // failure is a status that has to be translated.
        if (status == STATUS_UNSUCCESSFUL && reply.Value)
            SetLastError(static_cast<DWORD>(reply.Value));
        else
            SetLastStatus(status);
        return WAIT_FAILED;
    }
}

HDEVNOTIFY RegisterDeviceNotificationOf(HANDLE hRecipient, LPVOID filter, DWORD flags) {
    if (!filter) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // The filter structure begins with its own size in bytes, and that many bytes are handed over.
    // The caller must set the field to the true length of the structure.
    DWORD size = 0;
    std::memcpy(&size, filter, sizeof(size));
    WindowSysRequest request = RequestFor(WindowSysCall::RegisterDeviceNotification);
    request.Args.RegisterDeviceNotification.Window = ToWindow(static_cast<HWND>(hRecipient));
    request.Args.RegisterDeviceNotification.Flags = flags;
    request.Args.RegisterDeviceNotification.Filter = SpanOf(filter, size);
    ntemu::SysReply reply;
    if (!WindowCall(request, reply))
        return nullptr;
    // The handle is the registration number in the shape of a pointer, not an address.
    // UnregisterDeviceNotification turns it back into the number.
    return reinterpret_cast<HDEVNOTIFY>(static_cast<ULONG_PTR>(reply.Value));
}

} // namespace
} // namespace win32

using namespace win32;

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return PostOf(hWnd, Msg, wParam, lParam);
}
BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return PostOf(hWnd, Msg, wParam, lParam);
}
BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return PostThreadOf(idThread, Msg, wParam, lParam);
}
BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return PostThreadOf(idThread, Msg, wParam, lParam);
}

// Returns to the caller at once. The loop ends later, when GetMessageW retrieves WM_QUIT and
// answers 0.
VOID WINAPI PostQuitMessage(int nExitCode) {
    WindowSysRequest request = RequestFor(WindowSysCall::PostQuitMessage);
    request.Args.PostQuitMessage.ExitCode = nExitCode;
    ntemu::SysReply reply;
    WindowCall(request, reply);
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return SendOf(hWnd, Msg, wParam, lParam);
}
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return SendOf(hWnd, Msg, wParam, lParam);
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    const int got = Retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax,
                             ntemu::SysGetMessageRemove | ntemu::SysGetMessageWait);
    // The failure test comes first because lpMsg may be null or unfilled then. The result has
    // three values: -1 for failure, 0 for WM_QUIT and 1 for any other message, so a loop that
    // tests only for non-zero keeps running on failure.
    return got < 0 ? -1 : lpMsg->message != WM_QUIT;
}
BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    return GetMessageW(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax);
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    // The caller's flags go through unchanged, so their bits have to mean the same to the window
    // manager. No message and failure both give FALSE, while WM_QUIT counts as a message like any
    // other.
    return Retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg) > 0;
}
BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    return PeekMessageW(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg);
}

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
    return DispatchOf(lpMsg);
}
LRESULT WINAPI DispatchMessageA(const MSG* lpMsg) {
    return DispatchOf(lpMsg);
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
    if (!lpMsg)
        return FALSE;
    switch (lpMsg->message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
        return TRUE;
    default:
        return FALSE;
    }
}

BOOL WINAPI WaitMessage() {
    // With no handles the queue is object 0, so new input gives 0, which differs from WAIT_FAILED.
    return MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, 0) != WAIT_FAILED;
}

LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}
LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return CallWindowProcW(lpPrevWndFunc, hWnd, Msg, wParam, lParam);
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return DefaultProcedure<WCHAR>(hWnd, Msg, wParam, lParam);
}
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return DefaultProcedure<CHAR>(hWnd, Msg, wParam, lParam);
}

DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                         DWORD dwWakeMask, DWORD dwFlags) {
    return MsgWaitOf(nCount, pHandles, dwMilliseconds, dwWakeMask, dwFlags);
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask) {
    // A true fWaitAll is refused by MsgWaitOf with ERROR_NOT_SUPPORTED, whatever the number of
    // handles.
    return MsgWaitOf(nCount, pHandles, dwMilliseconds, dwWakeMask, fWaitAll ? MWMO_WAITALL : 0);
}

// A callback given here is the one DispatchOf calls when the timer message is dispatched, so the
// thread has to keep running its message loop. The result is the id the window manager reports, or
// 0 on failure; a timer without a window is killed by that id.
UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    WindowSysRequest request = RequestFor(WindowSysCall::SetTimer);
    request.Args.SetTimer.Window = ToWindow(hWnd);
    request.Args.SetTimer.Elapse = uElapse;
    request.Args.SetTimer.Id = nIDEvent;
    request.Args.SetTimer.TimerProc = AddressOf(reinterpret_cast<const void*>(lpTimerFunc));
    ntemu::SysReply reply;
    return WindowCall(request, reply) ? static_cast<UINT_PTR>(reply.Value) : 0;
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    WindowSysRequest request = RequestFor(WindowSysCall::KillTimer);
    request.Args.KillTimer.Window = ToWindow(hWnd);
    request.Args.KillTimer.Id = uIDEvent;
    ntemu::SysReply reply;
    return WindowCall(request, reply);
}

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    return RegisterDeviceNotificationOf(hRecipient, NotificationFilter, Flags);
}
HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    return RegisterDeviceNotificationOf(hRecipient, NotificationFilter, Flags);
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    WindowSysRequest request = RequestFor(WindowSysCall::UnregisterDeviceNotification);
    request.Args.UnregisterDeviceNotification.Registration = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Handle));
    ntemu::SysReply reply;
    return WindowCall(request, reply);
}
