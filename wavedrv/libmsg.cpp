// The message-box thread: owns a message queue, shows each request it gets
// and frees it; the ready event lets one request through at a time.
#include "libmsg.h"

#include <mutex>

namespace hcxeusr {
namespace {

// Thread, its id for posting and its ready event, set together by the start and cleared together
// by the stop. Thread being null means that no thread runs. Ready is an auto-reset event that
// works as a single permit: a post takes it, and the thread gives it back after the message is
// handled.
struct MessageBoxThreadState {
    HANDLE Thread = nullptr;
    DWORD ThreadId = 0;
    HANDLE Ready = nullptr;
};
MessageBoxThreadState gMessageBox;
// Start and stop run on whatever thread loads or frees the library.
std::mutex gMessageBoxLifeLock;

// Takes over the request and frees it on return. MessageBoxA blocks until the box is closed, so
// the permit stays taken and other posts time out meanwhile. The extra style is added, not ORed: a
// request that already carried one of those bits would get a wrong style.
void ShowRequest(LPARAM lParam) {
    std::unique_ptr<Msgtext::MessageBoxRequest> request(reinterpret_cast<Msgtext::MessageBoxRequest*>(lParam));
    if (request)
        MessageBoxA(nullptr, request->Text.c_str(), request->Caption.c_str(), request->Style + MessageBoxExtraStyle);
}

// Frees the requests still queued when the thread ends.
void DropQueuedRequests() {
    MSG message;
    while (PeekMessageA(&message, nullptr, WM_SHOW_MESSAGE_BOX, WM_SHOW_MESSAGE_BOX, PM_REMOVE))
        delete reinterpret_cast<Msgtext::MessageBoxRequest*>(message.lParam);
}

DWORD WINAPI MessageBoxThreadMain(LPVOID parameter) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    HANDLE ready = static_cast<HANDLE>(parameter);
    if (ready == nullptr || ready == INVALID_HANDLE_VALUE)
        return 0;
    // The queue must exist before anyone is told to post to it.
    MSG message;
    // A thread gets its message queue with its first message call, and PostThreadMessage fails
    // before that; this peek creates the queue and removes nothing.
    PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    SetEvent(ready);
    // WM_QUIT gives 0 and an error -1; both end the loop.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_SHOW_MESSAGE_BOX && message.hwnd == nullptr) {
            ShowRequest(message.lParam);
        } else {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        SetEvent(ready);
    }
    DropQueuedRequests();
    return 1;
}

// Polls the exit code for about 50 x 5 = 250 milliseconds. A code that cannot be read counts as
// ended. The thread must never return STILL_ACTIVE (259) itself, or it would look alive; it
// returns 0 or 1.
bool ThreadExited(HANDLE thread) {
    for (int round = 0; round < StopPollRounds; ++round) {
        DWORD code = 0;
        if (!GetExitCodeThread(thread, &code) || code != STILL_ACTIVE)
            return true;
        Sleep(StopPollIntervalMs);
    }
    return false;
}

} // namespace

bool StartMessageBoxThread() {
    std::lock_guard lock(gMessageBoxLifeLock);
    if (gMessageBox.Thread != nullptr)
        return false;
    // Auto-reset and not signalled at first: posts wait until the thread has its queue.
    gMessageBox.Ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (gMessageBox.Ready == nullptr)
        return false;
    gMessageBox.Thread = CreateThread(nullptr, 1024, MessageBoxThreadMain, gMessageBox.Ready, 0, &gMessageBox.ThreadId);
    if (gMessageBox.Thread == nullptr) {
        CloseHandle(gMessageBox.Ready);
        gMessageBox = {};
        return false;
    }
    return SetThreadPriority(gMessageBox.Thread, THREAD_PRIORITY_HIGHEST) != FALSE;
}

bool PostMessageBox(std::unique_ptr<Msgtext::MessageBoxRequest> request) {
    if (!request || gMessageBox.Thread == nullptr || gMessageBox.Ready == nullptr)
        return false;
    // Takes the permit; on a timeout the unique_ptr frees the request on return.
    if (WaitForSingleObject(gMessageBox.Ready, PostReadyTimeoutMs) != WAIT_OBJECT_0)
        return false;
    if (!PostThreadMessageA(gMessageBox.ThreadId, WM_SHOW_MESSAGE_BOX, 0, reinterpret_cast<LPARAM>(request.get()))) {
        // The thread never got it: the next request may try.
        SetEvent(gMessageBox.Ready);
        return false;
    }
    // Ownership passes only after the post succeeded. The thread may have freed the request by
    // now, but release just gives up the pointer without touching the object.
    request.release();
    return true;
}

void StopMessageBoxThread() {
    std::lock_guard lock(gMessageBoxLifeLock);
    if (gMessageBox.Thread == nullptr)
        return;
    // Gives an open box time to close; the quit is posted whether or not the wait succeeded.
    WaitForSingleObject(gMessageBox.Ready, StopReadyTimeoutMs);
    PostThreadMessageA(gMessageBox.ThreadId, WM_QUIT, 0, 0);
    // A box still open keeps the thread from reading the quit message, so the thread is ended by
    // force. The second poll lets that take effect before the handles close.
    if (!ThreadExited(gMessageBox.Thread)) {
        TerminateThread(gMessageBox.Thread, 0);
        ThreadExited(gMessageBox.Thread);
    }
    CloseHandle(gMessageBox.Thread);
    CloseHandle(gMessageBox.Ready);
    gMessageBox = {};
}

bool ShowDriverError(const Msgtext::ErrorContext& context, std::int32_t code) {
    return Msgtext::ShowDriverError(context, code, [](std::unique_ptr<Msgtext::MessageBoxRequest> request) {
        return PostMessageBox(std::move(request));
    });
}

bool MessageBoxThreadRunning() {
    return gMessageBox.Thread != nullptr;
}
HANDLE MessageBoxReadyEvent() {
    return gMessageBox.Ready;
}
DWORD MessageBoxThreadId() {
    return gMessageBox.ThreadId;
}

} // namespace hcxeusr
