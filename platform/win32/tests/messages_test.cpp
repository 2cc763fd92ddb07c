// Message queues through the Win32 API: posts from other threads reach the
// window's thread, posts to destroyed windows are dropped, GetMessage
// blocks until something arrives, sends cross threads and processes (and
// the waiting sender handles what is sent to it), thread messages need a
// queue, filters, WM_QUIT, timers and waits on the queue with handles.
#include "win32_fixture.h"
#include "window_test_support.h"

#include <atomic>

namespace w32test {
namespace {

// Drives message queues from user code that AsUser runs, and checks both what the calls return and
// what the window procedure saw. Windows of the recording class write each message they receive to
// the shared Log(), which is emptied after the base SetUp so that a test does not count earlier
// entries. Helper threads get their input and leave their results in variables of the test, so a
// test waits for its thread before it reads them. The last test instead runs tasks in several
// processes at once, and named kernel events put their steps in order.
class MessagesTest : public Win32Test {
protected:
    void SetUp() override {
        Win32Test::SetUp();
        Log().Clear();
    }
};

// What the posting thread needs. It lives on the stack of the test, which must therefore wait for
// the thread before leaving the scope.
struct PostFromThread {
    HWND window;
    int count;
};

// Numbers its posts from 0 in wParam and puts its own thread id in lParam, so the receiver can
// check both the order and the origin.
DWORD WINAPI PostUserMessages(LPVOID parameter) {
    auto* post = static_cast<PostFromThread*>(parameter);
    for (int i = 0; i < post->count; ++i) {
        // The pause gives the receiver time to empty its queue and block again, so a post also has
        // to wake a waiting GetMessage.
        Sleep(10);
        PostMessageA(post->window, WM_USER + 5, i, GetCurrentThreadId());
    }
    // Posted last, so it is taken after the numbered messages. Without it the window would stay
    // and the receiver's loop would not end.
    PostMessageA(post->window, WM_CLOSE, 0, 0);
    return 0;
}

TEST_F(MessagesTest, MessagesPostedFromAnotherThreadReachTheHandlerOnTheWindowsThread) {
    AsUser([] {
        ASSERT_NE(RegisterRecordingClass(), 0);
        HWND window = CreateRecordingWindow("posts");
        ASSERT_NE(window, nullptr);
        SetWindowLongPtrA(window, GWLP_USERDATA, 1); // WM_DESTROY ends the loop
        PostFromThread post{window, 3};
        DWORD posterId = 0;
        HANDLE poster = CreateThread(nullptr, 0, PostUserMessages, &post, 0, &posterId);
        ASSERT_NE(poster, nullptr);
        // The loop must run on this thread: a window's messages can be retrieved only by the
        // thread that created the window.
        EXPECT_EQ(RunMessageLoop(), 7);
        WaitForSingleObject(poster, INFINITE);
        CloseHandle(poster);
        // The log also holds the messages of creation and destruction, so the three posts are
        // picked out before they are counted.
        std::vector<Received> users;
        for (const Received& entry : Log().Entries())
            if (entry.message == WM_USER + 5)
                users.push_back(entry);
        ASSERT_EQ(users.size(), 3u);
        for (size_t i = 0; i < users.size(); ++i) {
            EXPECT_EQ(users[i].wParam, i) << "in the order posted";
            EXPECT_EQ(users[i].threadId, GetCurrentThreadId()) << "on the window's thread";
            // The sender's id in lParam differs from the id of the handling thread, which shows
            // that the message really changed threads.
            EXPECT_EQ(static_cast<DWORD>(users[i].lParam), posterId);
        }
        EXPECT_FALSE(IsWindow(window)) << "WM_CLOSE destroyed it through DefWindowProc";
    });
}

TEST_F(MessagesTest, APostToADestroyedWindowIsDropped) {
    AsUser([] {
        RegisterRecordingClass();
        HWND window = CreateRecordingWindow("short-lived");
        // Nothing retrieves this message, so it is still queued when the window is destroyed.
        ASSERT_TRUE(PostMessageA(window, WM_USER + 1, 0, 0));
        ASSERT_TRUE(DestroyWindow(window));
        // Forgets what creation and destruction logged. The check for an empty log at the end then
        // speaks about the two posts alone.
        Log().Clear();
        EXPECT_FALSE(PostMessageA(window, WM_USER + 2, 0, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        MSG message;
        EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            << "the message posted before the destruction went with the window";
        EXPECT_TRUE(Log().Entries().empty());
    });
}

// The thread id travels in the pointer value itself, so there is no shared storage that has to
// outlive the thread.
DWORD WINAPI PostAfterHalfASecond(LPVOID parameter) {
    Sleep(500);
    PostThreadMessageA(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(parameter)), WM_APP + 1, 42, 0);
    return 0;
}

TEST_F(MessagesTest, GetMessageBlocksUntilAMessageArrives) {
    AsUser([] {
        MSG message;
        EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE)); // makes the queue
        // Taken before the poster exists, so its whole sleep of 500 ms lies inside the measured
        // time and a slow thread start can only lengthen it.
        const DWORD start = GetTickCount();
        HANDLE poster = CreateThread(nullptr, 0, PostAfterHalfASecond,
                                     reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(GetCurrentThreadId())), 0,
                                     nullptr);
        // Compared with TRUE and not just tested for non-zero, because GetMessage answers -1 on an
        // error.
        ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), TRUE);
        EXPECT_EQ(message.message, static_cast<UINT>(WM_APP + 1));
        EXPECT_EQ(message.wParam, 42u);
        // A message posted to a thread belongs to no window, so DispatchMessage would have no
        // window procedure to call for it.
        EXPECT_EQ(message.hwnd, nullptr);
        EXPECT_GE(GetTickCount() - start, 500u) << "it waited for the post";
        WaitForSingleObject(poster, INFINITE);
        CloseHandle(poster);
    });
}

TEST_F(MessagesTest, PostThreadMessageNeedsTheThreadsQueue) {
    AsUser([] {
        HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        struct Context {
            HANDLE ready;
            DWORD got;
        } context{ready, 0};
        // A lambda without captures converts to a plain thread procedure, which is why everything
        // it uses comes through the parameter.
        auto body = [](LPVOID parameter) -> DWORD {
            auto* context = static_cast<Context*>(parameter);
            Sleep(100); // posts before this have nowhere to go
            MSG message;
            // The peek has to come before SetEvent: it makes the queue, and the second post relies
            // on the queue being there once the event is set.
            PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
            SetEvent(context->ready);
            GetMessageA(&message, nullptr, 0, 0);
            context->got = message.message;
            return 0;
        };
        DWORD threadId = 0;
        HANDLE thread = CreateThread(nullptr, 0, body, &context, 0, &threadId);
        // Has to run within the new thread's first 100 ms, before its peek makes a queue.
        EXPECT_FALSE(PostThreadMessageA(threadId, WM_USER + 9, 0, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
        WaitForSingleObject(ready, INFINITE);
        // The thread may not have reached GetMessage yet; the queue keeps the message until it
        // does.
        EXPECT_TRUE(PostThreadMessageA(threadId, WM_USER + 9, 0, 0));
        WaitForSingleObject(thread, INFINITE);
        EXPECT_EQ(context.got, static_cast<UINT>(WM_USER + 9));
        CloseHandle(thread);
        CloseHandle(ready);
    });
}

TEST_F(MessagesTest, FiltersQuitAndOrder) {
    AsUser([] {
        RegisterRecordingClass();
        HWND first = CreateRecordingWindow("first");
        HWND second = CreateRecordingWindow("second");
        PostMessageA(first, WM_USER + 1, 0, 0);
        PostMessageA(second, WM_USER + 2, 0, 0);
        PostThreadMessageA(GetCurrentThreadId(), WM_USER + 3, 0, 0);
        PostMessageA(first, WM_APP, 0, 0);
        // Asked for while four messages are still queued. The checks below take those four first
        // and only then see the quit.
        PostQuitMessage(3);
        MSG message;
        // A window filter, a range filter, thread messages only.
        ASSERT_TRUE(PeekMessageA(&message, second, 0, 0, PM_REMOVE));
        EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 2));
        // Minimum and maximum are the same, so only WM_APP matches, although WM_USER + 1 and
        // WM_USER + 3 were posted before it.
        ASSERT_TRUE(PeekMessageA(&message, nullptr, WM_APP, WM_APP, PM_REMOVE));
        EXPECT_EQ(message.hwnd, first);
        // The older WM_USER + 1 is still queued for the first window, but this filter passes over
        // messages that belong to a window.
        ASSERT_TRUE(PeekMessageA(&message, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
        EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 3));
        // PM_NOREMOVE leaves it; WM_QUIT comes after the posted messages.
        ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
        EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 1));
        // Takes the same message that the peek has just shown, now removing it.
        ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), TRUE);
        EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 1));
        // WM_QUIT makes GetMessage answer 0, which ends an ordinary loop. Its wParam carries the 3
        // given to PostQuitMessage.
        EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), FALSE);
        EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
        EXPECT_EQ(message.wParam, 3u);
        // The quit is reported once; after that the queue is empty.
        EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
        // A filter naming no window fails instead of waiting for ever.
        DestroyWindow(second);
        // The answer is -1 and not 0, so a loop that only tests for non-zero would go on. That is
        // why the loops here compare with > 0.
        EXPECT_EQ(GetMessageA(&message, second, 0, 0), -1);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    });
}

TEST_F(MessagesTest, SendMessageToAnotherThreadWaitsForItsAnswerAndServesSendsBack) {
    AsUser([] {
        RegisterRecordingClass();
        HWND mine = CreateRecordingWindow("sender's");
        // The receiver fills in window before it sets ready, and this thread reads window only
        // after waiting for ready. sentBack is read only after the thread has ended.
        struct Context {
            HWND senderWindow;
            HWND window = nullptr;
            HANDLE ready;
            LRESULT sentBack = 0;
        } context{mine, nullptr, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
        auto body = [](LPVOID parameter) -> DWORD {
            auto* context = static_cast<Context*>(parameter);
            context->window = CreateRecordingWindow("receiver's");
            // With this set, WM_DESTROY ends the receiver's loop, so the WM_CLOSE posted later
            // also ends the thread.
            SetWindowLongPtrA(context->window, GWLP_USERDATA, 1);
            SetEvent(context->ready);
            MSG message;
            // The first send is answered from inside GetMessage; the receiver
            // then sends back to the waiting sender.
            while (GetMessageA(&message, nullptr, 0, 0) > 0) {
                // Runs in the loop and not in the window procedure. While this send waits for its
                // answer, the receiver can still be called for the sends of the other thread.
                if (message.message == WM_APP)
                    context->sentBack = SendMessageA(context->senderWindow, WM_USER + 100, 30, 3);
                DispatchMessageA(&message);
            }
            return 0;
        };
        HANDLE thread = CreateThread(nullptr, 0, body, &context, 0, nullptr);
        WaitForSingleObject(context.ready, INFINITE);
        // The window answers this message with the sum of its parameters: 40 + 2 gives 42, and
        // likewise 33 and 2 below.
        EXPECT_EQ(SendMessageA(context.window, WM_USER + 100, 40, 2), 42);
        // The receiver sends back; this thread sends to it while that send
        // waits: each handles the other's send while it waits for its own.
        PostMessageA(context.window, WM_APP, 0, 0);
        // Returns once the send back has arrived, without handling it. The next send therefore
        // starts while the receiver is still waiting. With no handles in the list, input has index
        // 0.
        EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE), WAIT_OBJECT_0);
        EXPECT_EQ(SendMessageA(context.window, WM_USER + 100, 1, 1), 2);
        // The answer may come before this thread took the send back: a peek handles it.
        MSG message;
        // A peek runs the procedure for pending sends before it looks for posted messages, even
        // when it then finds none. Without it the receiver could wait for ever, and so could the
        // wait for its thread below.
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
        PostMessageA(context.window, WM_CLOSE, 0, 0);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        EXPECT_EQ(context.sentBack, 33);
        bool sentBackHere = false;
        // This thread's own sends go to the receiver's window, so an entry for its own window with
        // this message can only be the send back.
        for (const Received& entry : Log().Entries())
            if (entry.window == mine && entry.message == WM_USER + 100)
                sentBackHere = entry.threadId == GetCurrentThreadId();
        EXPECT_TRUE(sentBackHere) << "the send back ran on the sender's thread";
        // A send to a window whose thread has ended answers 0.
        EXPECT_EQ(SendMessageA(context.window, WM_USER + 100, 1, 1), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    });
}

TEST_F(MessagesTest, ASendIsAnsweredWithZeroWhenTheReceivingThreadEnds) {
    AsUser([] {
        RegisterRecordingClass();
        struct Context {
            HWND window = nullptr;
            HANDLE ready;
        } context{nullptr, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
        auto body = [](LPVOID parameter) -> DWORD {
            auto* context = static_cast<Context*>(parameter);
            context->window = CreateRecordingWindow("leaves");
            SetEvent(context->ready);
            // A send is handled only inside message calls, and Sleep is not one. The send stays
            // unanswered until the thread ends, and if it starts late it finds no window and still
            // gives 0.
            Sleep(200); // never reads its queue
            return 0;
        };
        HANDLE thread = CreateThread(nullptr, 0, body, &context, 0, nullptr);
        WaitForSingleObject(context.ready, INFINITE);
        EXPECT_EQ(SendMessageA(context.window, WM_USER + 100, 1, 1), 0);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        EXPECT_FALSE(IsWindow(context.window)) << "a thread's windows go with it";
    });
}

// A timer procedure gets no context pointer, so the count has to be global. The test that uses it
// sets it back to 0 first.
std::atomic<int> g_timerProcCalls{0};
VOID CALLBACK CountTimerCall(HWND, UINT message, UINT_PTR, DWORD) {
    if (message == WM_TIMER)
        ++g_timerProcCalls;
}

TEST_F(MessagesTest, TimersComeAsWmTimerWhenDueAndStopWhenKilled) {
    g_timerProcCalls = 0;
    AsUser([] {
        RegisterRecordingClass();
        HWND window = CreateRecordingWindow("timer");
        const DWORD start = GetTickCount();
        ASSERT_EQ(SetTimer(window, 5, 100, nullptr), 5u);
        // Without a window the id passed in is ignored and a new one is returned, which must be
        // kept to kill the timer.
        const UINT_PTR threadTimer = SetTimer(nullptr, 0, 250, CountTimerCall);
        ASSERT_NE(threadTimer, 0u);
        std::vector<DWORD> ticks;
        MSG message;
        // The window timer is due at about 100, 200, 300 and 400 ms. The thread timer is due at
        // 250 ms and next at 500 ms, after the loop has ended, so its procedure runs exactly once.
        while (ticks.size() < 4 && GetMessageA(&message, nullptr, 0, 0) > 0) {
            // The thread timer's messages have a null hwnd and are not counted as ticks, but they
            // still have to be dispatched for the procedure to run.
            if (message.message == WM_TIMER && message.hwnd == window) {
                EXPECT_EQ(message.wParam, 5u);
                ticks.push_back(GetTickCount() - start);
            }
            DispatchMessageA(&message);
        }
        ASSERT_EQ(ticks.size(), 4u);
        // A timer must not fire early, so the first tick comes at 100 ms or later and the fourth
        // at 400 ms or later. The upper bound catches a first tick that is half a period late.
        EXPECT_GE(ticks[0], 100u);
        EXPECT_LT(ticks[0], 150u);
        EXPECT_GE(ticks[3], 400u);
        EXPECT_EQ(g_timerProcCalls.load(), 1) << "the thread timer's procedure ran from DispatchMessage at 250 ms";
        EXPECT_TRUE(KillTimer(window, 5));
        EXPECT_FALSE(KillTimer(window, 5));
        EXPECT_TRUE(KillTimer(nullptr, threadTimer));
        // Longer than both periods, 100 and 250 ms, so a timer that was still running would have a
        // message ready for the peek.
        Sleep(300);
        EXPECT_FALSE(PeekMessageA(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    });
}

TEST_F(MessagesTest, MsgWaitForMultipleObjectsWaitsForHandlesOrInput) {
    AsUser([] {
        // Resets itself when a wait takes it. After the wait that it satisfies below, later waits
        // can only end through input or a timeout.
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        MSG message;
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
        const DWORD start = GetTickCount();
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 200, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_GE(GetTickCount() - start, 200u);
        SetEvent(event);
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
        // Input already waiting counts; the mask decides what input is.
        PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0);
        // Input comes after the handles in the numbering: with one handle at index 0, input is
        // index 1.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
        // The posted message is still queued, but QS_TIMER does not cover it, so the wait runs
        // out.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 50, QS_TIMER), static_cast<DWORD>(WAIT_TIMEOUT));
        // MWMO_INPUTAVAILABLE makes the call return for input that an earlier call has already
        // seen but nobody has removed.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE),
                  WAIT_OBJECT_0);
        // Takes the posted message away so that the queue is empty before the timer part.
        PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
        // A timer falling due is input for QS_TIMER.
        SetTimer(nullptr, 0, 100, nullptr);
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_TIMER), WAIT_OBJECT_0 + 1);
        // Waiting for the handles and input all together is refused with an error and not quietly
        // treated as a wait for either.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, INFINITE, QS_ALLINPUT, MWMO_WAITALL), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        CloseHandle(event);
    });
}

// Sets the flag when its scope is left, also when the stack is unwound. It holds only a pointer,
// so the flag must outlive it.
struct UnwindFlag {
    std::atomic<bool>* flag;
    ~UnwindFlag() { *flag = true; }
};

// A thread that asks its queue again and again whatever the answer (the
// shape of a message loop that never checks) ends with its killed process:
// its waiting call fails, and it unwinds to its start. The window a send
// waits on belongs to another process that lives on, so only the end of the
// sender can release it.
TEST_F(MessagesTest, AThreadOfAKilledProcessThatLoopsOnMessageCallsEndsAndUnwinds) {
    for (bool sending : {false, true}) {
        SCOPED_TRACE(sending ? "sending to a window nobody serves" : "getting messages");
        const size_t process = machine().AddUserProcess();
        // The names differ between the two rounds, so an event left set by the first cannot
        // satisfy a wait in the second.
        const std::u16string ready = sending ? u"w32test-loop-send" : u"w32test-loop-get";
        const std::u16string windowReady = sending ? u"w32test-loop-window" : u"w32test-loop-nowindow";
        const std::u16string release = sending ? u"w32test-loop-release" : u"w32test-loop-norelease";
        // The events are made before any task starts, so OpenEventA finds them whichever task runs
        // first. Without sending, nobody waits for the last two.
        for (const std::u16string& name : {ready, windowReady, release})
            machine().CreateKernelEvent(name);
        std::atomic<bool> unwound{false}, ranOn{false};
        // Atomic because the window's task writes it while the sending task reads it.
        std::atomic<HWND> window{nullptr};
        std::vector<Machine::Task> tasks = {
            {process,
             [&] {
                 // Declared before the endless loops, so leaving them by unwinding runs its
                 // destructor.
                 UnwindFlag unwind{&unwound};
                 if (sending) {
                     WaitForSingleObject(OpenEventA(SYNCHRONIZE, FALSE, "w32test-loop-window"), INFINITE);
                     SetEvent(OpenEventA(EVENT_MODIFY_STATE, FALSE, "w32test-loop-send"));
                     for (;;)
                         SendMessageA(window, WM_USER + 9, 0, 0);
                 }
                 SetEvent(OpenEventA(EVENT_MODIFY_STATE, FALSE, "w32test-loop-get"));
                 for (;;) {
                     MSG message;
                     GetMessageA(&message, nullptr, 0, 0);
                 }
                 ranOn = true;
             }},
            {Machine::kSystem,
             [&] {
                 // The process is ended only after its thread has announced that it is about to
                 // enter its loop.
                 ASSERT_TRUE(machine().WaitKernelEvent(ready, 10000));
                 machine().EndUserProcess(process);
                 // Set after the process has ended, so the window is still there during the kill
                 // and its destruction cannot be what releases the send.
                 machine().SetKernelEvent(release);
             }},
        };
        // The window's owner waits on an event and not in a message call, so it never answers the
        // send. It stores the handle before setting the event that lets the sender read it, and
        // destroys the window itself because only the creating thread may.
        if (sending)
            tasks.push_back({0, [&] {
                                 RegisterRecordingClass();
                                 window = CreateRecordingWindow("never served");
                                 SetEvent(OpenEventA(EVENT_MODIFY_STATE, FALSE, "w32test-loop-window"));
                                 WaitForSingleObject(OpenEventA(SYNCHRONIZE, FALSE, "w32test-loop-release"), INFINITE);
                                 DestroyWindow(window);
                             }});
        machine().RunTogether(tasks);
        EXPECT_TRUE(unwound);
        EXPECT_FALSE(ranOn);
    }
}

} // namespace
} // namespace w32test
