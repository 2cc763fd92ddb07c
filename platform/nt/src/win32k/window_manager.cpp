// The window manager's session state and the life of its objects: queues
// made at a thread's first use, windows and classes that go with their
// thread and process, destruction of a window with what hangs on it.
#include "window_manager.h"

#include <nt/ob.h>
#include <ntemu/kernel.h>

#include <algorithm>

namespace ntemu::win32k {
namespace {

// Kept past a session's end (a thread of it may still be leaving a wait on
// a queue's event) and replaced at the next boot.
std::unique_ptr<State> g_state;

// Runs when a thread ends. Handles are gathered first because destroying a window erases it, and
// perhaps its children, from the map being walked. A handle already gone with its parent is simply
// skipped by DestroyWindowLocked. The windows go before the queue, as their cleanup still looks
// that queue up.
void ForgetThread(PETHREAD thread) {
    if (!g_state)
        return;
    State& state = *g_state;
    const ULONG threadId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetThreadId(thread)));
    std::lock_guard<std::mutex> guard(state.lock);
    std::vector<UserWindow> own;
    for (const auto& [handle, window] : state.windows)
        if (window->threadId == threadId)
            own.push_back(handle);
    for (UserWindow handle : own)
        DestroyWindowLocked(state, handle);
    auto found = state.queues.find(threadId);
    if (found == state.queues.end())
        return;
    ThreadQueue& queue = *found->second;
    // Senders waiting on this thread get 0; its own sends are abandoned.
    for (auto& sent : queue.incoming)
        FinishSent(*sent, 0);
    for (auto& [id, sent] : queue.taken)
        FinishSent(*sent, 0);
    state.queues.erase(found);
}

// Takes the windows that are still left for the process, then its classes. Windows go first so
// that each lowers the count of a class that is still registered. Atoms stay, since other
// processes may share them.
void ForgetProcess(PEPROCESS process) {
    if (!g_state)
        return;
    State& state = *g_state;
    const ULONG processId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(process)));
    std::lock_guard<std::mutex> guard(state.lock);
    std::vector<UserWindow> own;
    for (const auto& [handle, window] : state.windows)
        if (window->processId == processId)
            own.push_back(handle);
    for (UserWindow handle : own)
        DestroyWindowLocked(state, handle);
    std::erase_if(state.classes, [&](const auto& windowClass) { return windowClass->processId == processId; });
}

const bool g_registered = [] {
    Subsystem subsystem;
    subsystem.name = "window manager";
    subsystem.order = 60;
    subsystem.start = [] {
        static ULONG sessions = 0;
        // Each boot starts with an empty state, which frees the previous session's. The session
        // number lives outside it and so keeps rising: 1 at the first boot, 2 at the next.
        g_state = std::make_unique<State>();
        g_state->session = ++sessions;
    };
    subsystem.threadEnded = ForgetThread;
    subsystem.processEnded = ForgetProcess;
    RegisterSubsystem(std::move(subsystem));
    return true;
}();

} // namespace

// Valid only once the subsystem has started; before that there is no state to refer to. The thread
// and process hooks test for this themselves.
State& Manager() {
    return *g_state;
}

ULONG CurrentThreadId() {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId()));
}

ULONG CurrentProcessId() {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
}

ULONG MessageTime() {
    // Interrupt time counts in units of 100 ns, so 10000 of them make a millisecond: 50000000
    // gives 5000. The 32-bit result wraps after about 49.7 days, so times should be compared by
    // their difference.
    return static_cast<ULONG>(KeQueryInterruptTime() / 10000);
}

std::u16string UpperCase(std::u16string_view text) {
    std::u16string upper(text);
    // Only the ASCII letters change; "é" stays as it is, so names that differ in the case of such
    // a letter are different names.
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return upper;
}

Window* FindWindowLocked(State& state, UserWindow handle) {
    auto found = state.windows.find(handle);
    return found == state.windows.end() ? nullptr : found->second.get();
}

// The members are set up in the order of their declaration, which puts the lookup after the lock.
// Since the mutex isn't recursive, a function holding a LockedWindow must not lock the state or
// make another one.
LockedWindow::LockedWindow(UserWindow handle)
    : state(Manager()), guard(state.lock), window(FindWindowLocked(state, handle)) {}

ThreadQueue* QueueOf(State& state, ULONG threadId) {
    auto found = state.queues.find(threadId);
    return found == state.queues.end() ? nullptr : found->second.get();
}

ThreadQueue& CurrentQueue(State& state) {
    const ULONG threadId = CurrentThreadId();
    // The map entry starts empty and is filled on first use. The queue itself is held by pointer,
    // so the reference stays good while other threads add theirs, until ForgetThread removes it.
    auto& slot = state.queues[threadId];
    if (!slot) {
        slot = std::make_unique<ThreadQueue>();
        slot->threadId = threadId;
        slot->processId = CurrentProcessId();
    }
    return *slot;
}

ULONG PostLocked(State&, ThreadQueue& queue, const SysMessage& message) {
    if (queue.posted.size() >= kMaximumPostedMessages)
        return kErrorNotEnoughQuota;
    queue.posted.push_back(message);
    // The event is a synchronization event: several posts before a wait leave just one signal, so
    // a woken thread has to look through the queue and not count on one wake per message.
    KeSetEvent(&queue.wake, IO_NO_INCREMENT, FALSE);
    return 0;
}

void EnqueueSentLocked(State&, ThreadQueue& queue, const std::shared_ptr<SentMessage>& sent) {
    queue.incoming.push_back(sent);
    KeSetEvent(&queue.wake, IO_NO_INCREMENT, FALSE);
}

// The first result stands: if the receiver has replied with 7 and its thread then ends, the later
// 0 is ignored. The result is stored before the event is set, because the sender may read it as
// soon as it wakes.
void FinishSent(SentMessage& sent, ULONG64 result) {
    if (sent.finished)
        return;
    sent.finished = true;
    sent.result = result;
    KeSetEvent(&sent.done, IO_NO_INCREMENT, FALSE);
}

void DestroyWindowLocked(State& state, UserWindow handle) {
    Window* window = FindWindowLocked(state, handle);
    if (!window)
        return;
    // Dependents are collected first, since the recursive calls erase entries from the map during
    // the walk. They go before the window itself, so no child or owned window is left with a
    // handle that names nothing.
    std::vector<UserWindow> dependents;
    for (const auto& [other, candidate] : state.windows)
        if (candidate->parent == handle || candidate->owner == handle)
            dependents.push_back(other);
    for (UserWindow dependent : dependents)
        DestroyWindowLocked(state, dependent);
    // The recursion has changed the map, so the window is looked up afresh.
    window = FindWindowLocked(state, handle);
    if (!window)
        return;
    if (ThreadQueue* queue = QueueOf(state, window->threadId)) {
        std::erase_if(queue->posted, [&](const SysMessage& message) { return message.Window == handle; });
        std::erase_if(queue->timers, [&](const Timer& timer) { return timer.window == handle; });
    }
    std::erase_if(state.deviceRegistrations, [&](DeviceRegistration& registration) {
        if (registration.window != handle)
            return false;
        // A registration may hold a reference on its device object, and it is given back here,
        // once, as the entry is dropped.
        if (registration.device)
            ObDereferenceObject(registration.device);
        return true;
    });
    std::erase(state.zOrder, handle);
    if (state.foreground == handle)
        state.foreground = 0;
    if (state.updateLocked == handle)
        state.updateLocked = 0;
    // The count must be lowered before the erase, which frees the window and with it the pointer
    // to its class.
    --window->windowClass->windows;
    state.windows.erase(handle);
}

} // namespace ntemu::win32k
