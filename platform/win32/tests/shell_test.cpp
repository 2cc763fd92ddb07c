// The shell side through the API: message boxes answered by the script, the
// display hook or the default button, with their records; ShellExecute
// recorded; the notification area's icons by record version, balloons,
// refusals, the tray hook and clicks; icons as handles naming resources.
#include "win32_fixture.h"
#include "window_test_support.h"

#include <shellapi.h>
#include <win32emu/shell.h>

#include <cstring>

namespace w32test {
namespace {

// Drives the emulated shell from inside AsUser and checks what the emulator recorded about each
// call. Scripted answers, display hooks, injected failures and scripted results are set before the
// calls they affect, and the win32emu record lists are mostly read after the AsUser block has
// finished. Those records are reached through free functions, not through the fixture, so they are
// reset before and after each test. Without that, exact call counts and fixed indices such as
// calls[0] would depend on what ran before.
class ShellTest : public Win32Test {
protected:
    void SetUp() override {
        // The base fixture comes up first here and goes down last in TearDown, so both resets run
        // while it is up.
        Win32Test::SetUp();
        Log().Clear();
        win32emu::ResetShellRecords();
    }
    void TearDown() override {
        win32emu::ResetShellRecords();
        Win32Test::TearDown();
    }
};

TEST_F(ShellTest, MessageBoxesTakeTheScriptsAnswersThenTheDisplayThenTheDefaultButton) {
    // One answer serves one box: the first box uses it up, and the second has to find its answer
    // elsewhere.
    win32emu::QueueMessageBoxAnswers({IDRETRY});
    AsUser([] {
        EXPECT_EQ(MessageBoxA(nullptr, "first", "Caption", MB_RETRYCANCEL), IDRETRY);
        // No script answer and no display: the default button, as Enter would.
        EXPECT_EQ(MessageBoxA(nullptr, "second", nullptr, MB_YESNOCANCEL | MB_DEFBUTTON2), IDNO);
        EXPECT_EQ(MessageBoxW(nullptr, u"third", u"W", MB_OK | MB_SETFOREGROUND), IDOK);
        // The button sets are numbered 0 to 6, so 7 names none. The call returns 0 and leaves no
        // record.
        EXPECT_EQ(MessageBoxA(nullptr, "bad style", "x", 7), 0);
        EXPECT_EQ(GetLastError(), 1438u); // ERROR_INVALID_MSGBOX_STYLE
    });
    std::vector<std::u16string> shown;
    // The hook holds shown by reference, so no box may be opened once this test body has returned.
    win32emu::SetMessageBoxDisplay([&](const win32emu::MessageBoxCall& call) {
        shown.push_back(call.text);
        // A return of 0 means the hook declines to answer. The box then falls back to its default
        // button, which is OK for MB_OKCANCEL.
        return call.text == u"decline" ? 0 : IDCANCEL;
    });
    AsUser([] {
        EXPECT_EQ(MessageBoxA(nullptr, "shown", "Error", MB_OKCANCEL), IDCANCEL);
        EXPECT_EQ(MessageBoxA(nullptr, "decline", "Error", MB_OKCANCEL), IDOK);
    });
    EXPECT_EQ(shown, (std::vector<std::u16string>{u"shown", u"decline"}));
    const auto calls = win32emu::MessageBoxCalls();
    // The indices follow call order: 0 first, 1 second, 2 third, 3 shown, 4 decline.
    ASSERT_EQ(calls.size(), 5u) << "the refused style is not a box";
    EXPECT_EQ(calls[0].caption, u"Caption");
    EXPECT_EQ(calls[0].answeredBy, win32emu::AnsweredBy::Script);
    EXPECT_EQ(calls[1].caption, u"Error") << "a NULL caption reads Error";
    EXPECT_EQ(calls[1].answeredBy, win32emu::AnsweredBy::DefaultButton);
    // MB_OK is 0, so only the foreground bit is left in the recorded type.
    EXPECT_EQ(calls[2].type, static_cast<UINT>(MB_SETFOREGROUND));
    EXPECT_EQ(calls[3].answeredBy, win32emu::AnsweredBy::Display);
    // The hook did see this box, as the shown list proves, but the record names whoever settled
    // the answer in the end.
    EXPECT_EQ(calls[4].answeredBy, win32emu::AnsweredBy::DefaultButton);
}

TEST_F(ShellTest, TheButtonsOfEveryStyle) {
    struct Case {
        UINT type;
        std::vector<int> buttons;
        int defaultButton;
    };
    // The low bits choose the button set and the MB_DEFBUTTON bits choose a position in it.
    // MB_DEFBUTTON2 on OK and Cancel gives Cancel. MB_DEFBUTTON4 on Yes and No points past the
    // last button, so the default goes back to the first, Yes. Icon bits such as MB_ICONERROR
    // change neither result.
    const Case cases[] = {
        {MB_OK, {IDOK}, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, {IDOK, IDCANCEL}, IDCANCEL},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, {IDABORT, IDRETRY, IDIGNORE}, IDIGNORE},
        {MB_YESNOCANCEL, {IDYES, IDNO, IDCANCEL}, IDYES},
        {MB_YESNO | MB_DEFBUTTON4, {IDYES, IDNO}, IDYES},
        {MB_RETRYCANCEL | MB_ICONERROR, {IDRETRY, IDCANCEL}, IDRETRY},
        {MB_CANCELTRYCONTINUE | MB_DEFBUTTON2, {IDCANCEL, IDTRYAGAIN, IDCONTINUE}, IDTRYAGAIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32emu::MessageBoxButtons(c.type), c.buttons) << c.type;
        EXPECT_EQ(win32emu::DefaultMessageBoxButton(c.type), c.defaultButton) << c.type;
    }
}

TEST_F(ShellTest, ShellExecuteIsRecordedAndAnswersTheScriptedResult) {
    AsUser([] {
        HINSTANCE started = ShellExecuteA(nullptr, "open", "C:\\Programme\\Info\\info.exe", nullptr, nullptr, SW_SHOW);
        // ShellExecute reports through a fake instance handle: above 32 is success, and smaller
        // values are error codes.
        EXPECT_GT(reinterpret_cast<INT_PTR>(started), 32);
    });
    // ERROR_FILE_NOT_FOUND is 2, so the next call returns a value in the failure range.
    win32emu::SetShellExecuteResult(ERROR_FILE_NOT_FOUND);
    AsUser([] {
        EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", u"missing.exe", u"/x", u"C:\\", SW_HIDE)),
                  ERROR_FILE_NOT_FOUND);
    });
    const auto calls = win32emu::ShellExecuteCalls();
    // The failed start is recorded as well as the successful one.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].verb, u"open");
    EXPECT_EQ(calls[0].file, u"C:\\Programme\\Info\\info.exe");
    EXPECT_EQ(calls[0].parameters, u"");
    EXPECT_EQ(calls[0].showCommand, SW_SHOW);
    EXPECT_EQ(calls[1].directory, u"C:\\");
}

// The structure is always full size; only cbSize tells the shell which record version to read. The
// window and uID 0 together identify the icon, and ClickNotifyIcon uses the same pair to find it.
NOTIFYICONDATAA IconRecord(DWORD size, HWND window, HICON icon, const char* tip) {
    NOTIFYICONDATAA data;
    // Clearing the record also ends the tip: strncpy copies at most one byte less than the array
    // holds, so the last byte stays zero even for a tip that is too long.
    std::memset(&data, 0, sizeof(data));
    data.cbSize = size;
    data.hWnd = window;
    data.uID = 0;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = WM_USER + 120;
    data.hIcon = icon;
    std::strncpy(data.szTip, tip, sizeof(data.szTip) - 1);
    return data;
}

TEST_F(ShellTest, NotifyIconsAreAddedModifiedWithBalloonsAndDeletedByRecordVersion) {
    AsUser([] {
        RegisterRecordingClass();
        HWND window = CreateRecordingWindow("tray owner");
        HICON icon = LoadIconA(nullptr, IDI_APPLICATION);
        NOTIFYICONDATAA data = IconRecord(NOTIFYICONDATAA_V2_SIZE, window, icon, "Einstellungen f\xfcr Halyx CX 824");
        EXPECT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
        EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data)) << "already there";
        // The record from NIM_ADD is reused, so the change sends the icon, tip and callback
        // message again along with the balloon.
        data.uFlags |= NIF_INFO;
        std::strcpy(data.szInfo, "Karte 1 entfernt");
        std::strcpy(data.szInfoTitle, "Halyx CX 824");
        data.uTimeout = 15000;
        data.dwInfoFlags = NIIF_WARNING | NIIF_NOSOUND;
        EXPECT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &data));
        // A first-version record has no balloon, and an unknown size is refused.
        NOTIFYICONDATAA old = IconRecord(NOTIFYICONDATAA_V1_SIZE, window, icon, "old");
        // Only the balloon is asked for, and the balloon fields lie beyond the end of a
        // first-version record, so nothing is left to modify.
        old.uFlags = NIF_INFO;
        EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &old));
        NOTIFYICONDATAA odd = IconRecord(100, window, icon, "odd");
        EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &odd));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // A click goes to the window as its callback message.
        EXPECT_TRUE(win32emu::ClickNotifyIcon(window, 0, WM_RBUTTONDOWN));
        MSG message;
        // PeekMessage returns at once, so a click that was never posted fails the test and does
        // not hang it.
        ASSERT_TRUE(PeekMessageA(&message, window, 0, 0, PM_REMOVE));
        EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 120));
        EXPECT_EQ(message.lParam, WM_RBUTTONDOWN);
        // The live icon list has to be read before NIM_DELETE empties it; the call records outlast
        // the icon.
        ASSERT_EQ(win32emu::NotifyIcons().size(), 1u);
        EXPECT_EQ(win32emu::NotifyIcons()[0].balloonText, u"Karte 1 entfernt");
        EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
        EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &data));
        EXPECT_FALSE(win32emu::ClickNotifyIcon(window, 0, WM_RBUTTONDOWN));
    });
    const auto calls = win32emu::NotifyIconCalls();
    // The six are the add, the repeated add, the balloon, the first-version change, the delete and
    // the repeated delete. Refused calls count too, provided their record size is known.
    ASSERT_EQ(calls.size(), 6u) << "the record of unknown size is not a call";
    EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_ADD));
    // The record keeps the cbSize the caller passed. With 4-byte handles the second version comes
    // to 488 bytes.
    EXPECT_EQ(calls[0].recordSize, 488u);
    // The tip is stored as UTF-16: the ANSI byte FC has become U+00FC.
    EXPECT_EQ(calls[0].tip, u"Einstellungen f\u00fcr Halyx CX 824");
    EXPECT_TRUE(calls[0].succeeded);
    EXPECT_FALSE(calls[1].succeeded);
    EXPECT_EQ(calls[2].balloonTitle, u"Halyx CX 824");
    EXPECT_EQ(calls[2].balloonFlags, static_cast<DWORD>(NIIF_WARNING | NIIF_NOSOUND));
    EXPECT_EQ(calls[2].balloonTimeout, 15000u);
    EXPECT_EQ(calls[4].message, static_cast<DWORD>(NIM_DELETE));
    EXPECT_TRUE(calls[4].succeeded);
    EXPECT_TRUE(win32emu::NotifyIcons().empty());
}

TEST_F(ShellTest, TheTrayHookAndInjectedFailuresRefuseCalls) {
    std::vector<DWORD> shownMessages;
    bool accept = false;
    win32emu::SetNotifyIconDisplay([&](const win32emu::NotifyIconCall& call) {
        shownMessages.push_back(call.message);
        return accept;
    });
    // Injected failures are used up before the hook is asked, so the first two adds never reach
    // it.
    win32emu::FailNextNotifyIconCalls(2);
    AsUser([&] {
        RegisterRecordingClass();
        HWND window = CreateRecordingWindow("tray owner");
        NOTIFYICONDATAA data = IconRecord(sizeof(NOTIFYICONDATAA), window, nullptr, "tip");
        EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data)) << "injected failure 1";
        EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data)) << "injected failure 2";
        EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data)) << "the real tray refused";
        // An add that was refused must leave no icon behind, or the accepted add below would fail
        // as a duplicate.
        EXPECT_TRUE(win32emu::NotifyIcons().empty());
        accept = true;
        EXPECT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
        // Destroying the owner takes its icon away, so the later NIM_MODIFY finds nothing and
        // fails without asking the hook.
        DestroyWindow(window);
        NOTIFYICONDATAA gone = IconRecord(sizeof(NOTIFYICONDATAA), window, nullptr, "tip");
        EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &gone)) << "its window is gone";
    });
    // Of five calls the hook saw two: the third add, which it refused, and the fourth, which it
    // accepted.
    EXPECT_EQ(shownMessages, (std::vector<DWORD>{NIM_ADD, NIM_ADD}));
}

TEST_F(ShellTest, IconsNameTheirResourcesAndOnlyOwnCopiesAreDestroyed) {
    AsUser([this] {
        HICON system = LoadIconA(nullptr, IDI_APPLICATION);
        ASSERT_NE(system, nullptr);
        EXPECT_EQ(LoadIconA(nullptr, IDI_APPLICATION), system) << "shared icons are loaded once";
        // The module is just a number turned into a handle. IconOf has to give back the same
        // number together with the resource name.
        HINSTANCE module = reinterpret_cast<HINSTANCE>(0x400000);
        HICON named = LoadIconW(module, u"MAINICON");
        const auto resource = win32emu::IconOf(named);
        ASSERT_TRUE(resource.has_value());
        EXPECT_EQ(resource->name, u"MAINICON");
        EXPECT_EQ(resource->module, module);
        // IDI_APPLICATION is the integer resource 32512, so this icon is known by number where the
        // other is known by name.
        EXPECT_EQ(win32emu::IconOf(system)->number, 32512);
        HICON copy = CopyIcon(named);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, named);
        // Two icons are loaded at this point, yet the count is 1, because only the copy belongs to
        // the process.
        EXPECT_EQ(win32emu::OwnIconCount(machine().UserProcessId()), 1u);
        EXPECT_TRUE(DestroyIcon(copy));
        EXPECT_FALSE(DestroyIcon(copy));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_CURSOR_HANDLE));
        // Destroying a shared icon reports success but does nothing, so the handle still resolves
        // on the next line.
        EXPECT_TRUE(DestroyIcon(named)) << "a shared icon stays";
        EXPECT_TRUE(win32emu::IconOf(named).has_value());
        EXPECT_EQ(win32emu::OwnIconCount(machine().UserProcessId()), 0u);
    });
}

} // namespace
} // namespace w32test
