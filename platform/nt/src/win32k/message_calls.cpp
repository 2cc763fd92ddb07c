// The window manager's message calls: posting to windows and threads,
// sending across threads (the sender waits and meanwhile handles what is
// sent to itself), retrieving with filters and waits, the wait on the queue
// and handles together, and window and thread timers (WM_TIMER made when a
// timer is due and the queue is read, as Windows does).
#include "window_calls.h"

#include <nt/ob.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace ntemu::win32k {
namespace {

// As a window filter this value selects messages that carry no window at all; WindowMatches gives
// it that meaning, and GetMessage exempts it from its check that the window exists.
constexpr UserWindow kThreadMessagesOnly = 0xFFFFFFFF;
// Timer periods in milliseconds. SetTimer clamps to these bounds, so no timer has a period of 0,
// which would be due again the moment it was read.
constexpr ULONG kUserTimerMinimum = 10;
constexpr ULONG kUserTimerMaximum = 0x7FFFFFFF;

// QS_* bits.
constexpr ULONG kQsKey = 0x0001;
constexpr ULONG kQsMouseMove = 0x0002;
constexpr ULONG kQsMouseButton = 0x0004;
constexpr ULONG kQsPostMessage = 0x0008;
constexpr ULONG kQsTimer = 0x0010;
constexpr ULONG kQsSendMessage = 0x0040;
constexpr ULONG kQsAllPostMessage = 0x0100;

// What one retrieval yields: the fixed record and the variable bytes that follow it in the
// caller's buffer. Left as constructed, it is also the answer for "nothing there", which
// GetMessage writes when it may not wait.
struct Retrieved {
    SysMessageRecord record{};
    std::vector<UCHAR> payload;
};

// Both bounds are inclusive, and 0 with 0 means no filter. With min 0x0100 and max 0x0109, message
// 0x0109 passes and 0x010A does not; a min above a non-zero max matches nothing.
bool MessageInRange(ULONG message, ULONG min, ULONG max) {
    return (min == 0 && max == 0) || (message >= min && message <= max);
}

// Apart from the two special filters the match is on the exact handle, so a filter on a parent
// window does not select messages of its children.
bool WindowMatches(UserWindow window, UserWindow filter) {
    if (filter == 0)
        return true;
    if (filter == kThreadMessagesOnly)
        return window == 0;
    return window == filter;
}

SysMessage MakeMessage(UserWindow window, ULONG number, ULONG64 wParam, ULONG64 lParam) {
    SysMessage message{};
    message.Window = window;
    message.Message = number;
    message.WParam = wParam;
    message.LParam = lParam;
    return message;
}

// Fills in the time and cursor position of this moment, not those of some earlier event. It reads
// the shared cursor fields, so the caller must hold the state lock.
SysMessage Stamped(SysMessage message) {
    State& state = Manager();
    message.Time = MessageTime();
    message.X = state.cursorX;
    message.Y = state.cursorY;
    return message;
}

// The next message sent to the queue's thread whose window still exists.
bool TakeSentLocked(State& state, ThreadQueue& queue, Retrieved& out) {
    // A message whose window has gone is answered with 0 and passed over, which releases its
    // sender. The loop goes on until a live target is found or the list is empty.
    while (!queue.incoming.empty()) {
        std::shared_ptr<SentMessage> sent = queue.incoming.front();
        queue.incoming.pop_front();
        Window* window = FindWindowLocked(state, sent->message.Window);
        if (!window) {
            FinishSent(*sent, 0);
            continue;
        }
        out.record.Kind = SysMessageKind::Sent;
        out.record.Message = sent->message;
        out.record.Procedure = window->procedure;
        out.record.PayloadBytes = static_cast<ULONG>(sent->payload.size());
        out.payload = sent->payload;
        // Without a wanted reply SendId stays unset and nothing is remembered. Otherwise the entry
        // in taken shares ownership of the message until ReplyMessage looks it up by the same id.
        if (sent->wantsReply) {
            out.record.SendId = sent->id;
            queue.taken[sent->id] = sent;
        }
        return true;
    }
    return false;
}

// The earliest due time of the queue's timers (0: none).
ULONGLONG NextTimerDue(const ThreadQueue& queue) {
    // Zero doubles as "no timer yet" in the comparison and as the result for an empty list. Timers
    // due at 500 and 300 give 300.
    ULONGLONG due = 0;
    for (const Timer& timer : queue.timers)
        if (due == 0 || timer.due < due)
            due = timer.due;
    return due;
}

// Looks in a fixed order: posted messages first, then a pending quit, then due timers. A WM_QUIT
// or WM_TIMER is therefore seen only once no posted message passes the filter. Without the remove
// flag the queue is left as it was, and the same call finds the same message again.
bool TakePostedLocked(ThreadQueue& queue, const SysGetMessageArgs& args, Retrieved& out) {
    const bool remove = (args.Flags & SysGetMessageRemove) != 0;
    // The oldest message that passes both filters wins; those passed over keep their place and
    // order.
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (!WindowMatches(it->Window, args.Window) || !MessageInRange(it->Message, args.Min, args.Max))
            continue;
        out.record.Kind = SysMessageKind::Posted;
        // The copy has to come before the erase, which invalidates the iterator.
        out.record.Message = *it;
        if (remove)
            queue.posted.erase(it);
        return true;
    }
    // The quit flag is tested against the message range but not against the window filter, so a
    // caller that asks for one window still gets WM_QUIT.
    if (queue.quit && MessageInRange(kWmQuit, args.Min, args.Max)) {
        out.record.Kind = SysMessageKind::Posted;
        // WM_QUIT is never stored as a message: it is built here from the flag and exit code, and
        // so bears the time at which it is read.
        out.record.Message = Stamped(MakeMessage(0, kWmQuit, static_cast<ULONG64>(static_cast<LONGLONG>(queue.quitCode)), 0));
        if (remove)
            queue.quit = false;
        return true;
    }
    const ULONGLONG now = KeQueryInterruptTime();
    // Takes the first due timer in list order, which need not be the one that has been due
    // longest. A timer yields at most one message per read, however many periods have passed.
    for (Timer& timer : queue.timers) {
        if (timer.due > now || !WindowMatches(timer.window, args.Window) ||
            !MessageInRange(kWmTimer, args.Min, args.Max))
            continue;
        out.record.Kind = SysMessageKind::Posted;
        out.record.Message = Stamped(MakeMessage(timer.window, kWmTimer, timer.id, timer.timerProc));
        // The next period counts from now, not from the old due time, so missed ticks are not made
        // up. A 10 ms timer read 35 ms late gives one WM_TIMER and is next due 100000 units of 100
        // ns after this read.
        if (remove)
            timer.due = now + static_cast<ULONGLONG>(timer.elapse) * 10000;
        return true;
    }
    return false;
}

// Joins record and payload into one block so that a single write puts the payload directly behind
// the record. An empty payload is skipped because its data pointer may be null.
NTSTATUS WriteRetrieved(const UserSpan& output, const Retrieved& retrieved) {
    std::vector<UCHAR> image(sizeof(SysMessageRecord) + retrieved.payload.size());
    std::memcpy(image.data(), &retrieved.record, sizeof(SysMessageRecord));
    if (!retrieved.payload.empty())
        std::memcpy(image.data() + sizeof(SysMessageRecord), retrieved.payload.data(), retrieved.payload.size());
    return WriteOutput(output, image.data(), static_cast<ULONG>(image.size()));
}

// Callers test this before they take or queue anything. The room asked for covers the largest
// payload, since the size of the next message is not known beforehand, and a short buffer thus
// fails without costing a message.
bool OutputHoldsAnyMessage(const UserSpan& output) {
    return output.Length >= sizeof(SysMessageRecord) + SysMaximumMessagePayload;
}

// A handed-out sent message whose record did not reach the caller is
// answered with 0 so that its sender does not wait for ever.
NTSTATUS Deliver(const UserSpan& output, const Retrieved& retrieved) {
    NTSTATUS status = WriteRetrieved(output, retrieved);
    if (!NT_SUCCESS(status) && retrieved.record.SendId) {
        State& state = Manager();
        std::lock_guard<std::mutex> guard(state.lock);
        ThreadQueue& queue = CurrentQueue(state);
        auto found = queue.taken.find(retrieved.record.SendId);
        if (found != queue.taken.end()) {
            FinishSent(*found->second, 0);
            queue.taken.erase(found);
        }
    }
    return status;
}

// NT waits read a negative interval as relative, in units of 100 ns, and a positive one as an
// absolute time. A due time 500 units ahead gives -500; one that has passed gives -1, the shortest
// relative wait. Callers pass no timeout at all when due is 0.
LARGE_INTEGER RelativeUntil(ULONGLONG due) {
    const ULONGLONG now = KeQueryInterruptTime();
    LARGE_INTEGER interval;
    interval.QuadPart = due > now ? -static_cast<LONGLONG>(due - now) : -1;
    return interval;
}

// Each pass looks first for messages sent to this thread, which ignore the filters, then for
// posted ones, a quit or a timer. If there is nothing, it sleeps until the queue's event or the
// next timer and looks again from the start.
NTSTATUS GetMessage(const SysGetMessageArgs& args, SysReply& reply) {
    if (!OutputHoldsAnyMessage(args.Output))
        return STATUS_BUFFER_TOO_SMALL;
    // The PM_NOYIELD and PM_QS_* bits are accepted but have no effect here; other unknown bits
    // fail the call.
    if (args.Flags & ~(SysGetMessageRemove | SysGetMessageWait | 0x0002 /* PM_NOYIELD */ | 0xFFFF0000 /* PM_QS_* */))
        return Fail(reply, kErrorInvalidFlags);
    // A filter naming a window that does not exist would wait for ever.
    if (args.Window != 0 && args.Window != kThreadMessagesOnly && !LockedWindow(args.Window).window)
        return Fail(reply, kErrorInvalidWindowHandle);
    State& state = Manager();
    for (;;) {
        Retrieved retrieved;
        ThreadQueue* queue = nullptr;
        ULONGLONG due = 0;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            queue = &CurrentQueue(state);
            if (TakeSentLocked(state, *queue, retrieved) || TakePostedLocked(*queue, args, retrieved))
                return Deliver(args.Output, retrieved);
            // Read under the same lock as the search that found nothing. A quit or a timer added
            // after the lock is released sets the wake event, so the wait below ends and the next
            // pass sees it.
            due = NextTimerDue(*queue);
        }
        if (!(args.Flags & SysGetMessageWait))
            return WriteRetrieved(args.Output, retrieved); // Kind None
        // A due time of 0 makes the interval meaningless; the wait then gets a null timeout and
        // lasts until the event is set. A wake or a time-out only leads to another look, so an
        // early wake does no harm.
        LARGE_INTEGER timeout = RelativeUntil(due);
        // A thread that is being ended (its process killed, TerminateThread)
        // fails every user-mode wait at once: it goes back to user mode to
        // end there, rather than asking again for ever.
        if (KeWaitForSingleObject(&queue->wake, UserRequest, UserMode, FALSE, due ? &timeout : nullptr) ==
            STATUS_THREAD_IS_TERMINATING)
            return STATUS_THREAD_IS_TERMINATING;
    }
}

// Without a window the message goes to the caller's own queue. With one it goes to the queue of
// the thread that owns the window, and a broadcast puts a separate copy in the queue for each
// top-level window.
NTSTATUS PostMessage(const SysPostMessageArgs& args, SysReply& reply) {
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    const SysMessage message = Stamped(args.Message);
    if (message.Window == 0)
        return PostLocked(state, CurrentQueue(state), message) ? Fail(reply, kErrorNotEnoughQuota)
                                                              : STATUS_SUCCESS;
    std::vector<UserWindow> targets;
    if (message.Window == kBroadcast)
        targets = state.zOrder;
    else
        targets.push_back(message.Window);
    // A broadcast passes over windows without a queue and ignores queues that refuse the message,
    // so it succeeds even if some windows got nothing. A single target reports either failure.
    for (UserWindow target : targets) {
        Window* window = FindWindowLocked(state, target);
        ThreadQueue* queue = window ? QueueOf(state, window->threadId) : nullptr;
        if (!queue) {
            if (message.Window == kBroadcast)
                continue;
            return Fail(reply, kErrorInvalidWindowHandle);
        }
        // The copies share one time and cursor position, stamped before the loop; only the window
        // differs.
        SysMessage copy = message;
        copy.Window = target;
        if (ULONG error = PostLocked(state, *queue, copy); error && message.Window != kBroadcast)
            return Fail(reply, error);
    }
    return STATUS_SUCCESS;
}

NTSTATUS PostThreadMessage(const SysPostThreadMessageArgs& args, SysReply& reply) {
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    ThreadQueue* queue = QueueOf(state, args.ThreadId);
    if (!queue)
        return Fail(reply, kErrorInvalidThreadId);
    // Whatever window the caller put in the message is cleared, so the receiver gets it as a
    // thread message, which a filter on a particular window does not match.
    SysMessage message = Stamped(args.Message);
    message.Window = 0;
    if (ULONG error = PostLocked(state, *queue, message))
        return Fail(reply, error);
    return STATUS_SUCCESS;
}

// Only sets a flag and the exit code; TakePostedLocked makes the message later. Two calls before
// the queue is read therefore give one WM_QUIT, with the second code. The event wakes a wait
// already in progress on this queue.
NTSTATUS PostQuitMessage(const SysPostQuitMessageArgs& args) {
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    ThreadQueue& queue = CurrentQueue(state);
    queue.quit = true;
    queue.quitCode = args.ExitCode;
    KeSetEvent(&queue.wake, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

// Waits until the caller's send has finished, or until something is sent
// to the caller meanwhile (handed out for it to handle first).
NTSTATUS WaitForReply(ULONG sendId, const UserSpan& output, SysReply& reply) {
    // User mode may come here several times for one send: each time it is handed a sent message it
    // handles that and calls again with the same id, until the record is of kind Reply.
    if (!OutputHoldsAnyMessage(output))
        return STATUS_BUFFER_TOO_SMALL;
    State& state = Manager();
    for (;;) {
        Retrieved retrieved;
        std::shared_ptr<SentMessage> sent;
        ThreadQueue* queue = nullptr;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            queue = &CurrentQueue(state);
            // Only the calling thread's own sends are searched, so an id that belongs to another
            // thread, or whose reply was already collected, is an invalid parameter.
            auto found = queue->outgoing.find(sendId);
            if (found == queue->outgoing.end())
                return Fail(reply, kErrorInvalidParameter);
            // This shared pointer keeps the message and its done event alive during the wait
            // below, when the lock is not held.
            sent = found->second;
            // A finished reply goes before messages still waiting for this thread. The entry is
            // removed on the way out, so each reply can be collected once.
            if (sent->finished) {
                retrieved.record.Kind = SysMessageKind::Reply;
                retrieved.record.Result = sent->result;
                queue->outgoing.erase(found);
                return WriteRetrieved(output, retrieved);
            }
            // Gives the caller the id it needs to come back with, should it now receive a message
            // to handle in place of its reply.
            reply.Value = sendId;
            if (TakeSentLocked(state, *queue, retrieved))
                return Deliver(output, retrieved);
        }
        // Waiting on both events prevents a deadlock between two threads that send to each other:
        // each wakes for the other's message, handles it and then goes on waiting.
        PVOID objects[2] = {&sent->done, &queue->wake};
        KWAIT_BLOCK blocks[2];
        if (KeWaitForMultipleObjects(2, objects, WaitAny, UserRequest, UserMode, FALSE, nullptr, blocks) ==
            STATUS_THREAD_IS_TERMINATING) {
            // The ending thread gives up its reply; the receiver's answer goes nowhere.
            std::lock_guard<std::mutex> guard(state.lock);
            // Removed by id and not through the iterator found earlier, because the lock was
            // released in between and the map may have changed.
            CurrentQueue(state).outgoing.erase(sendId);
            return STATUS_THREAD_IS_TERMINATING;
        }
    }
}

// Queues the message with the target thread and then becomes the first WaitForReply for it, so the
// caller may get back a message to handle instead of the result.
NTSTATUS SendMessage(const SysSendMessageArgs& args, SysReply& reply) {
    if (!OutputHoldsAnyMessage(args.Output))
        return STATUS_BUFFER_TOO_SMALL;
    State& state = Manager();
    ULONG sendId = 0;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        Window* window = FindWindowLocked(state, args.Message.Window);
        ThreadQueue* target = window ? QueueOf(state, window->threadId) : nullptr;
        if (!target)
            return Fail(reply, kErrorInvalidWindowHandle);
        ThreadQueue& own = CurrentQueue(state);
        // A window of the caller's own thread is called directly by user mode.
        if (target == &own)
            return Fail(reply, kErrorInvalidParameter);
        auto sent = std::make_shared<SentMessage>();
        sent->id = sendId = state.nextSendId++;
        sent->message = Stamped(args.Message);
        // Recorded as outgoing before the target can see it and under the same lock, so the wait
        // that follows finds the id even if the target answers at once.
        own.outgoing[sendId] = sent;
        EnqueueSentLocked(state, *target, sent);
    }
    // Called outside the block above because WaitForReply takes the state lock itself and sleeps.
    return WaitForReply(sendId, args.Output, reply);
}

// Answers a message this thread was handed earlier. Another thread's id is not found, and neither
// is one already answered, since the entry goes with the first reply. The result must be stored
// before the erase, which may drop the last reference to the message.
NTSTATUS ReplyMessage(const SysReplyMessageArgs& args, SysReply& reply) {
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    ThreadQueue& queue = CurrentQueue(state);
    auto found = queue.taken.find(args.SendId);
    if (found == queue.taken.end())
        return Fail(reply, kErrorInvalidParameter);
    FinishSent(*found->second, args.Result);
    queue.taken.erase(found);
    return STATUS_SUCCESS;
}

// Works the bits out from what the queue holds now, not from what has arrived since the last call,
// so an unread message keeps its bits set. A posted message sets its own kind and
// kQsAllPostMessage: 0x0104 gives 0x0001 | 0x0100 = 0x0101. Needs the state lock.
ULONG InputStatus(const ThreadQueue& queue) {
    ULONG bits = 0;
    for (const SysMessage& message : queue.posted) {
        if (message.Message >= 0x0100 && message.Message <= 0x0109)
            bits |= kQsKey;
        else if (message.Message == 0x0200)
            bits |= kQsMouseMove;
        else if (message.Message >= 0x0201 && message.Message <= 0x020E)
            bits |= kQsMouseButton;
        else
            bits |= kQsPostMessage;
        bits |= kQsAllPostMessage;
    }
    if (queue.quit)
        bits |= kQsPostMessage | kQsAllPostMessage;
    if (!queue.incoming.empty())
        bits |= kQsSendMessage;
    const ULONGLONG now = KeQueryInterruptTime();
    for (const Timer& timer : queue.timers)
        if (timer.due <= now)
            bits |= kQsTimer;
    return bits;
}

// Waits on the caller's handles with the queue's event as one more object behind them. The result
// is the index of a signalled handle, Count when the queue holds input of a wanted kind, or
// another wait status such as a time-out.
NTSTATUS MsgWaitForMultipleObjects(const SysMsgWaitArgs& args, SysReply& reply) {
    // Count itself must be refused at the maximum, because the queue's event needs the last slot
    // of the array.
    if (args.Count >= SysMaximumWaitObjects)
        return Fail(reply, kErrorInvalidParameter);
    PVOID objects[SysMaximumWaitObjects] = {};
    PVOID waitables[SysMaximumWaitObjects] = {};
    ULONG referenced = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // After a failure, referenced counts only the handles that succeeded. The wait loop is then
    // skipped and the cleanup at the end releases exactly those.
    for (; referenced < args.Count; ++referenced) {
        status = sys::ReferenceWaitableObject(args.Handles[referenced], &objects[referenced],
                                              &waitables[referenced]);
        if (!NT_SUCCESS(status))
            break;
    }
    // The time-out becomes a fixed end time, so passes that find nothing do not lengthen the wait.
    // A relative -50000 ends 50000 units from now; 0 or a positive value ends at once, after one
    // look at the queue and the handles.
    const ULONGLONG deadline =
        args.HasTimeout ? KeQueryInterruptTime() + static_cast<ULONGLONG>(-std::min<LONGLONG>(args.Timeout, 0)) : 0;
    State& state = Manager();
    while (NT_SUCCESS(status)) {
        ThreadQueue* queue = nullptr;
        ULONGLONG due = 0;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            queue = &CurrentQueue(state);
            // Input is tested before the wait, so it wins over a handle that is signalled already.
            if (InputStatus(*queue) & args.WakeMask) {
                status = STATUS_WAIT_0 + args.Count;
                break;
            }
            // A timer shortens the wait only if the caller asked for timer input; otherwise its
            // falling due would wake the thread for nothing.
            due = NextTimerDue(*queue);
            if (!(args.WakeMask & kQsTimer))
                due = 0;
        }
        // The earlier of timer and deadline bounds the wait. With a deadline of 900 and a timer
        // due at 700 it ends at 700, and the time-out test below sees that the deadline is still
        // ahead and loops.
        if (args.HasTimeout && (due == 0 || deadline < due))
            due = deadline;
        waitables[args.Count] = &queue->wake;
        KWAIT_BLOCK blocks[SysMaximumWaitObjects];
        LARGE_INTEGER timeout = RelativeUntil(due);
        status = KeWaitForMultipleObjects(args.Count + 1, waitables, WaitAny, UserRequest, UserMode,
                                          args.Alertable != 0, due ? &timeout : nullptr, blocks);
        // The event says only that something changed, perhaps of a kind outside the mask. The
        // status is reset so that the loop runs again and InputStatus decides.
        if (status == static_cast<NTSTATUS>(STATUS_WAIT_0 + args.Count))
            status = STATUS_SUCCESS; // the queue changed: look again
        else if (status == STATUS_TIMEOUT && !(args.HasTimeout && KeQueryInterruptTime() >= deadline))
            status = STATUS_SUCCESS; // a timer fell due
        else
            break;
    }
    for (ULONG i = 0; i < referenced; ++i)
        ObDereferenceObject(objects[i]);
    return status;
}

// Adds a timer to the calling thread's queue, or replaces one with the same window and id, which
// also restarts its period. A window must belong to the calling thread, as the timer is read from
// that thread's queue.
NTSTATUS SetTimer(const SysSetTimerArgs& args, SysReply& reply) {
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    ThreadQueue& queue = CurrentQueue(state);
    if (args.Window) {
        Window* window = FindWindowLocked(state, args.Window);
        if (!window)
            return Fail(reply, kErrorInvalidWindowHandle);
        if (window->threadId != queue.threadId)
            return Fail(reply, kErrorAccessDenied);
    }
    // A request for 0 or 1 ms becomes 10 ms.
    const ULONG elapse = std::clamp(args.Elapse, kUserTimerMinimum, kUserTimerMaximum);
    ULONG64 id = args.Id;
    auto existing = std::find_if(queue.timers.begin(), queue.timers.end(), [&](const Timer& timer) {
        return timer.window == args.Window && timer.id == id;
    });
    // Without a window the caller's id only serves to name an existing timer. If there is none, a
    // fresh id is given out, and the caller must use the returned one for KillTimer.
    if (args.Window == 0 && existing == queue.timers.end())
        id = queue.nextThreadTimerId++;
    // Milliseconds times 10000 gives units of 100 ns: 10 ms is 100000. The cast comes first
    // because the longest period would overflow 32 bits.
    Timer timer{args.Window, id, elapse, args.TimerProc, KeQueryInterruptTime() + static_cast<ULONGLONG>(elapse) * 10000};
    if (existing != queue.timers.end())
        *existing = timer;
    else
        queue.timers.push_back(timer);
    KeSetEvent(&queue.wake, IO_NO_INCREMENT, FALSE); // a waiting GetMessage takes the new due time
    // Zero would read as failure, so a window timer with id 0 reports 1 while the stored timer
    // keeps 0.
    reply.Value = id ? id : 1;
    return STATUS_SUCCESS;
}

// Since a WM_TIMER is made only when the queue is read, removing the timer leaves no tick of it
// behind in the queue. Only timers of the calling thread can be removed.
NTSTATUS KillTimer(const SysKillTimerArgs& args, SysReply& reply) {
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    ThreadQueue& queue = CurrentQueue(state);
    const size_t removed = std::erase_if(queue.timers, [&](const Timer& timer) {
        return timer.window == args.Window && timer.id == args.Id;
    });
    return removed ? STATUS_SUCCESS : Fail(reply, kErrorInvalidParameter);
}

} // namespace

// Queues a message as sent, without waiting, for the listed windows or, if the list is empty, for
// the whole z-order. A caller whose list may turn out empty must check that itself. It takes the
// state lock, so it must not be called with the lock held.
void NotifyTopLevelWindows(const SysMessage& message, const std::vector<UCHAR>& payload,
                           const std::vector<UserWindow>& only) {
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    for (UserWindow handle : only.empty() ? state.zOrder : only) {
        Window* window = FindWindowLocked(state, handle);
        ThreadQueue* queue = window ? QueueOf(state, window->threadId) : nullptr;
        if (!queue)
            continue;
        auto sent = std::make_shared<SentMessage>();
        // Each window gets its own message object with its own copy of the payload, because each
        // is handed out and finished independently. A handle listed twice gets two.
        sent->id = state.nextSendId++;
        sent->message = Stamped(message);
        sent->message.Window = handle;
        sent->payload = payload;
        // No one waits for these, so TakeSentLocked hands them out without a SendId and keeps no
        // entry for a reply.
        sent->wantsReply = false;
        EnqueueSentLocked(state, *queue, sent);
    }
}

// Sends each call number to its handler with the matching member of the argument union; numbers
// not known here go on to DeviceEventCall, which has the final say.
NTSTATUS MessageCall(const WindowSysRequest& request, SysReply& reply) {
    switch (request.Number) {
    case WindowSysCall::PostMessage:
        return PostMessage(request.Args.PostMessage, reply);
    case WindowSysCall::PostThreadMessage:
        return PostThreadMessage(request.Args.PostThreadMessage, reply);
    case WindowSysCall::PostQuitMessage:
        return PostQuitMessage(request.Args.PostQuitMessage);
    case WindowSysCall::SendMessage:
        return SendMessage(request.Args.SendMessage, reply);
    case WindowSysCall::WaitForReply:
        return WaitForReply(request.Args.WaitForReply.SendId, request.Args.WaitForReply.Output, reply);
    case WindowSysCall::ReplyMessage:
        return ReplyMessage(request.Args.ReplyMessage, reply);
    case WindowSysCall::GetMessage:
        return GetMessage(request.Args.GetMessage, reply);
    case WindowSysCall::MsgWaitForMultipleObjects:
        return MsgWaitForMultipleObjects(request.Args.MsgWait, reply);
    case WindowSysCall::SetTimer:
        return SetTimer(request.Args.SetTimer, reply);
    case WindowSysCall::KillTimer:
        return KillTimer(request.Args.KillTimer, reply);
    default:
        return DeviceEventCall(request, reply);
    }
}

} // namespace ntemu::win32k
