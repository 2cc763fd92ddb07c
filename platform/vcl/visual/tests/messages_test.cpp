// The VCL's message side on the emulated machine: a form's window is found by its class and caption from
// another process, a message posted from another thread reaches the form's message method on the form's
// thread while HandleMessage waits for it, ProcessMessages re-enters from a handler, posts to a freed form
// are dropped.
#include <windows.h>

#include <atomic>
#include <thread>

#include <win32emu/shell.h>

#include "Dialogs.hpp"
#include "ExtCtrls.hpp"
#include "Forms.hpp"
#include "win32_fixture.h"

namespace {

// The handlers write their numbers into log, so its order shows how the calls were nested: 1 on
// entering WMFirst, 2 for WMSecond, 11 when WMFirst goes on after its inner loop.
class TfrmQueue : public TForm {
public:
    explicit TfrmQueue(TComponent* AOwner, const TCreation& creation = TCreation())
        : TForm(AOwner, creation) {}
    void WMFirst(TMessage& message) {
        log.push_back(1);
        handlerThread = GetCurrentThreadId();
        if (reenter) {
            // Posted before the inner ProcessMessages, which therefore finds it and runs WMSecond
            // while WMFirst is still on the stack.
            PostMessageA(Handle(), WM_USER + 2, 0, 0);
            Application->ProcessMessages();
            log.push_back(11);
        }
        message.Result = 42;
    }
    void WMSecond(TMessage&) { log.push_back(2); }
    void FormClose(TObject*, TCloseAction& action) {
        ++closes;
        // Closing only hides the form, so it outlives WM_CLOSE and the test can still read it and
        // delete it itself.
        action = caHide;
    }
    std::vector<int> log;
    bool reenter = false;
    DWORD handlerThread = 0;
    int closes = 0;
};

// Runs before any test, as a forms's message methods are found through this table of message
// numbers. The registered name is also the window class that FindWindowA looks for.
const auto registerQueueForm = RegisterPublishedClass<TfrmQueue, TForm>("TfrmQueue")
                                   .Message(WM_USER + 1, &TfrmQueue::WMFirst)
                                   .Message(WM_USER + 2, &TfrmQueue::WMSecond);

class VclMessagesTest : public w32test::Win32Test {};

TEST_F(VclMessagesTest, PostFromAnotherThreadReachesTheMessageMethodWhileHandleMessageWaits) {
    std::atomic<HWND> window{nullptr};
    std::atomic<bool> posted{false};
    // Plain variables will do: the window's thread writes them, and they are read only after
    // RunTogether has returned.
    DWORD windowThread = 0, handlerThread = 0;
    std::vector<int> log;
    bool postedBeforeReturn = false;
    machine().RunTogether({
        {0,
         [&] {
             std::unique_ptr<TfrmQueue> form(new TfrmQueue(nullptr));
             form->SetCaption("Halyx CX 824 Queue");
             windowThread = GetCurrentThreadId();
             // The other thread posts as soon as it sees this handle, so everything it depends on
             // must be set up before.
             window = form->Handle();
             Application->HandleMessage(); // nothing is pending: waits for the post
             postedBeforeReturn = posted;
             log = form->log;
             handlerThread = form->handlerThread;
         }},
        {0,
         [&] {
             while (window.load() == nullptr)
                 std::this_thread::yield();
             // Set before the post, not after it: otherwise the message could be handled, and the
             // flag read, while it was still false.
             posted = true;
             EXPECT_TRUE(PostMessageA(window, WM_USER + 1, 0, 0));
         }},
    });
    EXPECT_TRUE(postedBeforeReturn);
    EXPECT_EQ(log, (std::vector<int>{1}));
    EXPECT_EQ(handlerThread, windowThread);
}

TEST_F(VclMessagesTest, ProcessMessagesReentersFromAMessageMethod) {
    AsUser([] {
        std::unique_ptr<TfrmQueue> form(new TfrmQueue(nullptr));
        form->reenter = true;
        ASSERT_TRUE(PostMessageA(form->Handle(), WM_USER + 1, 0, 0));
        Application->ProcessMessages();
        // The 2 between 1 and 11 proves the nesting. Had the second message waited for the outer
        // loop, the log would read 1, 11, 2.
        EXPECT_EQ(form->log, (std::vector<int>{1, 2, 11}));
        // Sent and performed messages run the same method and give its result.
        form->reenter = false;
        // WMFirst stores 42 in message.Result, which comes back as the return value. With reenter
        // off, these calls post nothing new.
        EXPECT_EQ(SendMessageA(form->Handle(), WM_USER + 1, 0, 0), 42);
        EXPECT_EQ(form->Perform(WM_USER + 1, 0, 0), 42);
        // Messages without a method of the form get the platform's default answer.
        EXPECT_EQ(SendMessageA(form->Handle(), WM_QUERYENDSESSION, 0, 0), TRUE);
        Application->ProcessMessages(); // nothing pending: returns at once
    });
}

TEST_F(VclMessagesTest, FormsAreFoundByClassAndCaptionFromAnotherProcessAndPostsAfterTheirEndAreDropped) {
    size_t second = machine().AddUserProcess();
    std::atomic<HWND> window{nullptr};
    std::atomic<int> stage{0};
    machine().RunTogether({
        {0,
         [&] {
             auto* form = new TfrmQueue(nullptr);
             // The handler is in place before the handle is published, so a WM_CLOSE that arrives
             // early still counts in closes and ends the loop below.
             form->OnClose = TCloseEvent(form, &TfrmQueue::FormClose);
             form->SetCaption("Halyx CX 824 Mixer");
             window = form->Handle();
             form->Show();
             // The co-installer's way of closing the manager's windows: WM_CLOSE from another process.
             while (form->closes == 0)
                 Application->HandleMessage();
             EXPECT_FALSE(form->Visible());
             // The form is gone before stage changes, so the other process makes its last post to
             // a window that no longer exists.
             delete form;
             stage = 1;
         }},
        {second,
         [&] {
             while (window.load() == nullptr)
                 std::this_thread::yield();
             HWND found = FindWindowA("TfrmQueue", "Halyx CX 824 Mixer");
             EXPECT_EQ(found, window.load());
             EXPECT_TRUE(PostMessageA(found, WM_CLOSE, 0, 0));
             while (stage.load() == 0)
                 std::this_thread::yield();
             // The handle was valid a moment ago; now the post fails at once, and the error code
             // names the handle as the reason.
             EXPECT_FALSE(PostMessageA(found, WM_USER + 1, 0, 0));
             EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
             EXPECT_EQ(FindWindowA("TfrmQueue", nullptr), nullptr);
         }},
    });
}

struct TTickCounter : TObject {
    void Tick(TObject*) {
        ++ticks;
        thread = GetCurrentThreadId();
    }
    int ticks = 0;
    DWORD thread = 0;
};

TEST_F(VclMessagesTest, TimerTicksFromTheMessageLoopOfItsThreadUntilDisabled) {
    AsUser([] {
        TTickCounter counter;
        TTimer timer(nullptr);
        // A new TTimer is enabled by default. It is held still until its handler and interval are
        // set, so that all ticks counted come at 20 ms.
        timer.SetEnabled(false);
        timer.OnTimer = TNotifyEvent(&counter, &TTickCounter::Tick);
        timer.SetInterval(20);
        timer.SetEnabled(true);
        // HandleMessage may also return for messages other than a tick, so the loop counts ticks,
        // not calls.
        while (counter.ticks < 3)
            Application->HandleMessage();
        EXPECT_EQ(counter.thread, GetCurrentThreadId());
        timer.SetEnabled(false);
        // No more ticks once disabled: a later post is the next thing the loop sees.
        PostMessageA(nullptr, WM_USER + 9, 0, 0);
        Application->HandleMessage();
        EXPECT_EQ(counter.ticks, 3);
    });
}

TEST_F(VclMessagesTest, MessageDialogsGoToThePlatformsMessageBoxAnsweredByTheScript) {
    AsUser([] {
        std::unique_ptr<TfrmQueue> form(new TfrmQueue(nullptr));
        // The main form becomes the owner window of the dialogs, which is checked below through
        // restart.owner.
        Application->SetMainForm(form.get());
        Application->SetTitle("Halyx CX 824");
        HWND owner = form->Handle();
        // The answers are used up in order: IDNO goes to MessageDlg, which turns it into mrNo, and
        // IDYES to MessageBox. ShowMessage then finds none left.
        win32emu::QueueMessageBoxAnswers({IDNO, IDYES});
        EXPECT_EQ(
            MessageDlg(
                "Ein Windows Neustart ist erforderlich.\r\nSoll der Neustart jetzt durchgeführt werden ?",
                mtInformation, TMsgDlgButtons{mbYes, mbNo}, 0),
            mrNo);
        EXPECT_EQ(
            Application->MessageBox("Die Firmware ist nicht aktuell.", "Fehler", MB_ICONERROR | MB_YESNO),
            IDYES);
        ShowMessage("Fertig"); // no answer queued: the default button
        std::vector<win32emu::MessageBoxCall> calls = win32emu::MessageBoxCalls();
        ASSERT_GE(calls.size(), 3u);
        // Counted from the end, because the list may hold earlier calls too; the last three are
        // the ones made here.
        const auto& restart = calls[calls.size() - 3];
        EXPECT_EQ(restart.owner, owner);
        // MessageDlg takes its caption from the dialog type, whereas ShowMessage below shows the
        // application's title.
        EXPECT_EQ(restart.caption, u"Information");
        EXPECT_EQ(restart.type, UINT(MB_YESNO | MB_ICONINFORMATION));
        // The text went in as a narrow string and is compared as UTF-16, so the umlaut also checks
        // the conversion.
        EXPECT_EQ(restart.text,
                  u"Ein Windows Neustart ist erforderlich.\r\nSoll der Neustart jetzt durchgeführt werden ?");
        EXPECT_EQ(restart.answeredBy, win32emu::AnsweredBy::Script);
        EXPECT_EQ(calls[calls.size() - 2].caption, u"Fehler");
        EXPECT_EQ(calls.back().caption, u"Halyx CX 824");
        EXPECT_EQ(calls.back().answer, IDOK);
        EXPECT_EQ(calls.back().answeredBy, win32emu::AnsweredBy::DefaultButton);
        // Application outlives this form, so it must let go of the pointer before the form is
        // freed at the end of the block.
        Application->SetMainForm(nullptr);
    });
}

} // namespace
