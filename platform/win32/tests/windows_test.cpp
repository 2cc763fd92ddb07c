// Windows through the Win32 API: classes, creation and destruction
// messages, window values, FindWindow and EnumWindows across processes,
// posts and sends between processes, z-order with HWND_TOPMOST, the
// foreground window and the cursor.
#include "win32_fixture.h"
#include "window_test_support.h"

namespace w32test {
namespace {

// Drives the emulated window manager through the Win32 API from inside user processes, and checks
// some results against the kernel's view from machine(). The window procedures record into the
// shared Log(), which SetUp empties, so a test can compare the exact order of messages. Where two
// processes must meet they use named events: one side makes its window and signals, the other
// waits for that before it looks. ToUserWindow turns a handle into the 32-bit number by which the
// kernel's view lists it.
uint32_t ToUserWindow(HWND window) {
    return static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(window));
}

class WindowsTest : public Win32Test {
protected:
    // The base must run first, since it makes the machine. The log is a static of the test program
    // and would otherwise still hold the messages of an earlier test.
    void SetUp() override {
        Win32Test::SetUp();
        Log().Clear();
    }
};

TEST_F(WindowsTest, ClassesBelongToTheirProcessAndRefuseWhatWindowsWouldRefuse) {
    AsUser([] {
        const ATOM atom = RegisterRecordingClass();
        ASSERT_NE(atom, 0);
        EXPECT_EQ(RegisterRecordingClass(), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
        EXPECT_EQ(CreateRecordingWindow("nothing", nullptr, 0, "NoSuchClass"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
        HWND window = CreateWindowExA(0, MAKEINTATOM(atom), "by atom", 0, 0, 0, 10, 10, nullptr, nullptr,
                                      nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        char name[64];
        EXPECT_EQ(GetClassNameA(window, name, sizeof(name)), 13);
        EXPECT_STREQ(name, "W32TestWindow");
        EXPECT_FALSE(UnregisterClassA("W32TestWindow", nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
        DestroyWindow(window);
        EXPECT_TRUE(UnregisterClassA("w32testwindow", nullptr)) << "names ignore case";
        EXPECT_FALSE(UnregisterClassA("W32TestWindow", nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
        EXPECT_EQ(CreateWindowExA(0, "W32TestWindow", "child", WS_CHILD, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                  nullptr),
                  nullptr);
    });
    machine().AddUserProcess();
    machine().RunTogether({{1, [] {
                                EXPECT_NE(RegisterRecordingClass(), 0) << "another process has its own classes";
                            }}});
}

// Returning -1 to WM_CREATE makes CreateWindowExA destroy the half-made window and answer null.
// The time is recorded as 0, as the test compares message numbers only.
LRESULT CALLBACK RefuseCreation(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Log().Add({window, message, wParam, lParam, GetCurrentThreadId(), 0});
    if (message == WM_CREATE)
        return -1;
    return DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(WindowsTest, CreationAndDestructionSendTheirMessagesInOrder) {
    AsUser([] {
        RegisterRecordingClass();
        HWND parent = CreateRecordingWindow("parent", nullptr, WS_VISIBLE);
        ASSERT_NE(parent, nullptr);
        // WS_VISIBLE is what brings the closing WM_SHOWWINDOW.
        EXPECT_EQ(Log().Numbers(parent), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE, WM_SHOWWINDOW}));
        EXPECT_EQ(LastCreation().name, "parent");
        EXPECT_EQ(LastCreation().width, 300);
        HWND child = CreateRecordingWindow("child", parent, WS_CHILD);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(GetParent(child), parent);
        // Dropping the creation messages leaves the log with the destruction alone.
        Log().Clear();
        ASSERT_TRUE(DestroyWindow(parent));
        std::vector<std::pair<HWND, UINT>> order;
        for (const Received& entry : Log().Entries())
            order.emplace_back(entry.window, entry.message);
        // The parent hears WM_DESTROY first, while its child still exists; the child then goes
        // completely before the parent gets its final WM_NCDESTROY.
        EXPECT_EQ(order, (std::vector<std::pair<HWND, UINT>>{
                             {parent, WM_DESTROY}, {child, WM_DESTROY}, {child, WM_NCDESTROY}, {parent, WM_NCDESTROY}}));
        EXPECT_FALSE(IsWindow(child));

        WNDCLASSA refusing{};
        refusing.lpfnWndProc = RefuseCreation;
        refusing.lpszClassName = "Refusing";
        RegisterClassA(&refusing);
        Log().Clear();
        EXPECT_EQ(CreateWindowExA(0, "Refusing", "no", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
        // No handle came back to filter by, so nullptr asks for the messages of every window; the
        // log was cleared just before, so they are this window's.
        EXPECT_EQ(Log().Numbers(nullptr), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
        EXPECT_EQ(FindWindowA(nullptr, "no"), nullptr);
    });
}

TEST_F(WindowsTest, WindowValuesKeepPointersAndExtraBytesAndRefuseBadIndexes) {
    AsUser([] {
        RegisterRecordingClass();
        HWND window = CreateRecordingWindow("values", nullptr, WS_CAPTION);
        int anchor = 0;
        // The setters return the previous value, here 0 for a new window. That is also what they
        // return on failure, so the reads that follow prove the write.
        EXPECT_EQ(SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&anchor)), 0);
        EXPECT_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&anchor));
        // A 4-byte value at offset 4 uses bytes 4 to 7, the last ones of the 8 that cbWndExtra
        // reserved.
        EXPECT_EQ(SetWindowLongA(window, 4, 0x1234), 0);
        EXPECT_EQ(GetWindowLongA(window, 4), 0x1234);
        EXPECT_EQ(GetWindowLongA(window, 8), 0) << "8 extra bytes: offset 8 is outside";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
        EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE)), static_cast<DWORD>(WS_CAPTION));
        RECT rect;
        ASSERT_TRUE(GetWindowRect(window, &rect));
        EXPECT_EQ(rect.left, 10);
        // Top 20 plus height 200, as CreateRecordingWindow asks for.
        EXPECT_EQ(rect.bottom, 220);
        EXPECT_TRUE(SetWindowTextA(window, "Neuer Titel"));
        char caption[32];
        // The size of 6 includes the terminator, leaving room for 5 characters.
        EXPECT_EQ(GetWindowTextA(window, caption, 6), 5);
        EXPECT_STREQ(caption, "Neuer");
        // ShowWindow answers whether the window was visible before, not whether the call worked:
        // false here, then true when hiding it.
        EXPECT_FALSE(ShowWindow(window, SW_SHOW));
        EXPECT_TRUE(IsWindowVisible(window));
        EXPECT_TRUE(ShowWindow(window, SW_HIDE));
        EXPECT_FALSE(EnableWindow(window, FALSE));
        EXPECT_FALSE(IsWindowEnabled(window));
    });
}

TEST_F(WindowsTest, ASecondProcessFindsTheFirstsWindowAndClosesIt) {
    machine().AddUserProcess();
    // Filled by the two tasks through references; they may be read only after RunTogether has
    // joined both threads.
    DWORD ownerProcess = 0, foundProcess = 0;
    std::vector<std::string> enumerated;
    int exitCode = -1;
    machine().RunTogether({
        {0,
         [&] {
             RegisterRecordingClass("TfrmMain");
             HWND window = CreateRecordingWindow("Halyx CX 824", nullptr, 0, "TfrmMain");
             // The recording procedure calls PostQuitMessage(7) on WM_DESTROY only if the user
             // data is 1. It must be set before the signal, after which the other process may act
             // on the window.
             SetWindowLongPtrA(window, GWLP_USERDATA, 1);
             ownerProcess = GetCurrentProcessId();
             SignalShared("w32test-window-made");
             // The loop also serves the other process: a message sent from another thread is
             // handled only while the owning thread fetches messages.
             exitCode = RunMessageLoop();
         }},
        {1,
         [&] {
             ASSERT_TRUE(WaitShared("w32test-window-made"));
             EXPECT_EQ(FindWindowA("TfrmMain", "Halyx CX 825"), nullptr);
             EXPECT_EQ(FindWindowA("TfrmOther", "Halyx CX 824"), nullptr);
             HWND found = FindWindowA("tfrmmain", "Halyx CX 824");
             ASSERT_NE(found, nullptr);
             EXPECT_EQ(FindWindowA(nullptr, "Halyx CX 824"), found);
             EXPECT_EQ(FindWindowA("TfrmMain", nullptr), found);
             GetWindowThreadProcessId(found, &foundProcess);
             EnumWindows(
                 [](HWND window, LPARAM list) -> BOOL {
                     char caption[64] = {};
                     GetWindowTextA(window, caption, sizeof(caption));
                     reinterpret_cast<std::vector<std::string>*>(list)->push_back(caption);
                     return TRUE;
                 },
                 reinterpret_cast<LPARAM>(&enumerated));
             // Another process may ask but not change; it may send and post.
             EXPECT_EQ(SetWindowLongPtrA(found, GWLP_USERDATA, 0), 0);
             EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
             EXPECT_FALSE(DestroyWindow(found));
             EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
             // 800 + 24 = 824: the sum comes back from the owner's procedure, so the send crossed
             // processes and waited for its answer.
             EXPECT_EQ(SendMessageA(found, WM_USER + 100, 800, 24), 824);
             // Posted last, because the window and its loop end with it.
             EXPECT_TRUE(PostMessageA(found, WM_CLOSE, 0, 0));
         }},
    });
    EXPECT_EQ(foundProcess, ownerProcess);
    EXPECT_EQ(enumerated, (std::vector<std::string>{"Halyx CX 824"}));
    EXPECT_EQ(exitCode, 7) << "WM_CLOSE destroyed the window, whose WM_DESTROY quit the loop";
    EXPECT_TRUE(machine().TopLevelWindows().empty());
}

TEST_F(WindowsTest, AThreadThatEndsTakesItsWindowsAlong) {
    machine().AddUserProcess();
    machine().RunTogether({{1, [] {
                                RegisterRecordingClass();
                                CreateRecordingWindow("while its thread lives");
                                SignalShared("w32test-made");
                                // Keeps the thread, and so the window, alive until the other side
                                // has looked; then it returns without calling DestroyWindow.
                                WaitShared("w32test-looked");
                            }},
                           {0, [] {
                                WaitShared("w32test-made");
                                EXPECT_NE(FindWindowA("W32TestWindow", "while its thread lives"), nullptr);
                                SignalShared("w32test-looked");
                            }}});
    // The test has not called EndUserProcess for process 1, so the end of the thread is what
    // removed the window.
    EXPECT_TRUE(machine().TopLevelWindows().empty());
}

TEST_F(WindowsTest, TopmostWindowsStayAboveTheOthersAndTheForegroundWindowComesFirst) {
    AsUser([this] {
        RegisterRecordingClass();
        HWND first = CreateRecordingWindow("first");
        HWND second = CreateRecordingWindow("second");
        HWND third = CreateRecordingWindow("third");
        ASSERT_TRUE(SetWindowPos(first, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
        EXPECT_TRUE(GetWindowLongA(first, GWL_EXSTYLE) & WS_EX_TOPMOST);
        RECT rect;
        GetWindowRect(first, &rect);
        EXPECT_EQ(rect.left, 10) << "SWP_NOMOVE kept the position";
        // A new window goes on top of its group, so before this call third lay above second.
        ASSERT_TRUE(SetForegroundWindow(second));
        EXPECT_EQ(GetForegroundWindow(), second);
        std::vector<std::string> order;
        EnumWindows(
            [](HWND window, LPARAM list) -> BOOL {
                char caption[16] = {};
                GetWindowTextA(window, caption, sizeof(caption));
                reinterpret_cast<std::vector<std::string>*>(list)->push_back(caption);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&order));
        EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
        // HWND_NOTOPMOST puts the window above all those that are not topmost, so first still
        // leads and third stays at index 2 in the kernel's list below.
        ASSERT_TRUE(SetWindowPos(first, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
        EXPECT_FALSE(GetWindowLongA(first, GWL_EXSTYLE) & WS_EX_TOPMOST);
        EXPECT_FALSE(SetWindowPos(reinterpret_cast<HWND>(0x1234), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        const auto windows = machine().TopLevelWindows();
        ASSERT_EQ(windows.size(), 3u);
        EXPECT_EQ(windows[2].handle, ToUserWindow(third));
        EXPECT_FALSE(windows[0].topmost);
    });
}

TEST_F(WindowsTest, OneWindowAtATimeHasItsDrawingLocked) {
    AsUser([] {
        RegisterRecordingClass();
        HWND first = CreateRecordingWindow("first");
        HWND second = CreateRecordingWindow("second");
        EXPECT_TRUE(LockWindowUpdate(GetDesktopWindow())) << "the desktop stands for every window";
        EXPECT_FALSE(LockWindowUpdate(first));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SCREEN_ALREADY_LOCKED));
        // A null window releases the lock, so the next call can take it for first alone.
        EXPECT_TRUE(LockWindowUpdate(nullptr));
        EXPECT_TRUE(LockWindowUpdate(first));
        DestroyWindow(first);
        EXPECT_TRUE(LockWindowUpdate(second)) << "the lock went with its window";
        LockWindowUpdate(nullptr);
    });
}

TEST_F(WindowsTest, TheCursorIsTheMachinesAndStaysOnTheScreen) {
    machine().SetCursorPosition(640, 512);
    AsUser([] {
        POINT point{};
        ASSERT_TRUE(GetCursorPos(&point));
        EXPECT_EQ(point.x, 640);
        EXPECT_EQ(point.y, 512);
        SetCursorPos(5000, -3);
        GetCursorPos(&point);
        // The position is clamped to the 1280-pixel width: 5000 becomes 1279, the last column, and
        // -3 becomes row 0.
        EXPECT_EQ(point.x, 1279);
        EXPECT_EQ(point.y, 0);
        EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
    });
}

} // namespace
} // namespace w32test
