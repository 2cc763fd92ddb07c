// The message-box thread: every request it is handed is shown once with the
// thread's extra style, a request that finds the thread busy is dropped, a
// failed hand-over leaves the thread ready for the next one, and stopping
// ends a thread stuck in its box.
#include "library_fixture.h"

#include <atomic>

namespace hcxeusr_test {
namespace {

// Hands the caller sole ownership of a request, which each test passes straight on to
// PostMessageBox. Only the text varies, so the boxes recorded afterwards can be told apart by it.
std::unique_ptr<Msgtext::MessageBoxRequest> Request(const std::string& text) {
    auto request = std::make_unique<Msgtext::MessageBoxRequest>();
    request->Text = text;
    request->Caption = "Halyx CX 824 Fehler";
    request->Style = Msgtext::DriverErrorStyle;
    return request;
}

using MessageBoxThreadTest = LibraryTest;

TEST_F(MessageBoxThreadTest, ARequestPostedTheMomentTheThreadStartsIsShown) {
    Boot(0u);
    constexpr int kRounds = 20;
    AsUserProgram([] {
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_TRUE(hcxeusr::StartMessageBoxThread());
            EXPECT_TRUE(hcxeusr::PostMessageBox(Request("box " + std::to_string(round)))) << "round " << round;
            // The stop follows the post at once, yet the count after the loop expects one box for
            // each round, so a request already accepted must still be shown before the thread
            // ends.
            hcxeusr::StopMessageBoxThread();
            EXPECT_FALSE(hcxeusr::MessageBoxThreadRunning());
        }
    });
    const std::vector<win32emu::MessageBoxCall> boxes = win32emu::MessageBoxCalls();
    ASSERT_EQ(boxes.size(), static_cast<std::size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
        const std::string text = "box " + std::to_string(round);
        // The iterator pair widens each char to one char16_t, which is right only because the
        // texts are plain ASCII.
        EXPECT_EQ(boxes[round].text, std::u16string(text.begin(), text.end()));
        EXPECT_EQ(boxes[round].caption, u"Halyx CX 824 Fehler");
        EXPECT_EQ(boxes[round].type, 0x10u + 0x210000u) << "the error icon, foreground and service notification";
        EXPECT_EQ(boxes[round].owner, nullptr);
    }
}

TEST_F(MessageBoxThreadTest, ASecondErrorWhileTheFirstBoxIsOpenIsDropped) {
    Boot(0u);
    std::atomic<bool> boxOpen{false};
    HANDLE closeBox = nullptr;
    // Stands in for the user at the box. It captures by reference because closeBox is still null
    // here and gets its handle only inside the user program, before the thread starts.
    win32emu::SetMessageBoxDisplay([&](const win32emu::MessageBoxCall&) {
        boxOpen = true;
        WaitForSingleObject(closeBox, INFINITE);
        return IDOK;
    });
    AsUserProgram([&] {
        // Manual reset: one SetEvent lets the first box go and keeps the third from blocking. An
        // auto-reset event would be used up by the first box and leave the third waiting.
        closeBox = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(hcxeusr::StartMessageBoxThread());
        ASSERT_TRUE(hcxeusr::PostMessageBox(Request("first")));
        // Posting "second" before the box is up would not prove that the thread is busy inside it.
        // The flag is atomic because the display callback sets it while this loop polls.
        while (!boxOpen)
            Sleep(1);
        EXPECT_FALSE(hcxeusr::PostMessageBox(Request("second")));
        SetEvent(closeBox);
        // Once the first box closed the thread takes the next one again.
        EXPECT_TRUE(hcxeusr::PostMessageBox(Request("third")));
        // The third box may still be waiting on closeBox, so the thread is stopped before the
        // handle is closed.
        hcxeusr::StopMessageBoxThread();
        CloseHandle(closeBox);
    });
    const std::vector<win32emu::MessageBoxCall> boxes = win32emu::MessageBoxCalls();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, u"first");
    EXPECT_EQ(boxes[1].text, u"third");
}

TEST_F(MessageBoxThreadTest, AFailedHandOverLeavesTheThreadReadyForTheNextRequest) {
    Boot(0u);
    AsUserProgram([] {
        ASSERT_TRUE(hcxeusr::StartMessageBoxThread());
        ASSERT_EQ(WaitForSingleObject(hcxeusr::MessageBoxReadyEvent(), 1000), WAIT_OBJECT_0);
        // Puts back the ready signal that the wait above took. Without it PostMessageBox would see
        // a busy thread and never reach the post that is meant to fail.
        SetEvent(hcxeusr::MessageBoxReadyEvent());
        // The thread leaves its loop behind the library's back: posts to it fail.
        ASSERT_TRUE(PostThreadMessageA(hcxeusr::MessageBoxThreadId(), WM_QUIT, 0, 0));
        int rounds = 0;
        // WM_NULL serves as a probe: posting it succeeds while the thread still has a message
        // queue and fails once it has ended. The round limit keeps a thread that never quits from
        // hanging the test.
        while (PostThreadMessageA(hcxeusr::MessageBoxThreadId(), WM_NULL, 0, 0) && rounds++ < 10000)
            Sleep(1);
        ASSERT_FALSE(PostThreadMessageA(hcxeusr::MessageBoxThreadId(), WM_NULL, 0, 0));

        EXPECT_FALSE(hcxeusr::PostMessageBox(Request("lost")));
        // A timeout of zero only polls, so the signal must be back by the time PostMessageBox
        // returns.
        EXPECT_EQ(WaitForSingleObject(hcxeusr::MessageBoxReadyEvent(), 0), WAIT_OBJECT_0)
            << "the ready signal the failed post took is given back";
        hcxeusr::StopMessageBoxThread();
    });
    EXPECT_TRUE(win32emu::MessageBoxCalls().empty());
}

TEST_F(MessageBoxThreadTest, StoppingWhileABoxStaysOpenEndsTheThread) {
    Boot(0u);
    std::atomic<bool> boxOpen{false};
    HANDLE never = nullptr;
    win32emu::SetMessageBoxDisplay([&](const win32emu::MessageBoxCall&) {
        boxOpen = true;
        WaitForSingleObject(never, INFINITE);
        return IDOK;
    });
    AsUserProgram([&] {
        never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(hcxeusr::StartMessageBoxThread());
        ASSERT_TRUE(hcxeusr::PostMessageBox(Request("stuck")));
        while (!boxOpen)
            Sleep(1);
        // Nothing ever signals the event the box waits on, so the stop cannot depend on the box
        // returning.
        hcxeusr::StopMessageBoxThread();
        EXPECT_FALSE(hcxeusr::MessageBoxThreadRunning());
        EXPECT_EQ(hcxeusr::MessageBoxReadyEvent(), nullptr);
        // A new thread starts after it.
        EXPECT_TRUE(hcxeusr::StartMessageBoxThread());
        hcxeusr::StopMessageBoxThread();
        CloseHandle(never);
    });
}

TEST_F(MessageBoxThreadTest, WithoutTheThreadARequestIsDroppedAndFreed) {
    Boot(0u);
    AsUserProgram([] {
        EXPECT_FALSE(hcxeusr::PostMessageBox(Request("nobody")));
        EXPECT_FALSE(hcxeusr::ShowDriverError(Msgtext::NoContext(), -18));
    });
    EXPECT_TRUE(win32emu::MessageBoxCalls().empty());
}

} // namespace
} // namespace hcxeusr_test
