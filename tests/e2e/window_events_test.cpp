// Windows of a user program on the emulated PC with the real driver: the
// plug-and-play manager's WM_DEVICECHANGE (DBT_DEVNODES_CHANGED) reaches a
// top-level window when a card is pulled and when it is inserted, and the
// window then sees the driver's new card states, as the manager's main
// window does; at shutdown the window gets WM_QUERYENDSESSION and
// WM_ENDSESSION before the machine ends its processes.
#include "machine_test.h"

#include <ntemu/kernel.h>
#include <ntemu/objects.h>
#include <ntemu/window_manager.h>

#include <dbt.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr DWORD kGetCardStates = 0xC210E004;

struct CardStatusBlock {
    LONG Status;
    LONG CardState[4];
};

// What the window saw, in order.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool driverOpened; // WM_DEVICECHANGE: the driver-wide device opened
    LONG firstCardState;
};

std::mutex g_lock;
std::vector<Seen> g_seen;

void Record(const Seen& seen) {
    std::lock_guard guard(g_lock);
    g_seen.push_back(seen);
}

std::vector<Seen> SeenSoFar() {
    std::lock_guard guard(g_lock);
    return g_seen;
}

// Reads the card states the way the manager does on a device change.
Seen DeviceChangeSeen(WPARAM event) {
    Seen seen{WM_DEVICECHANGE, event, 0, false, 0};
    HANDLE device = CreateFileA("\\\\.\\hcx824Sys000", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (device == INVALID_HANDLE_VALUE)
        return seen;
    seen.driverOpened = true;
    CardStatusBlock states{};
    DWORD returned = 0;
    if (DeviceIoControl(device, kGetCardStates, nullptr, 0, &states, sizeof states, &returned, nullptr))
        seen.firstCardState = states.CardState[0];
    CloseHandle(device);
    return seen;
}

LRESULT CALLBACK MainWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DEVICECHANGE:
        Record(DeviceChangeSeen(wParam));
        return TRUE;
    case WM_QUERYENDSESSION:
        Record({message, wParam, lParam, false, 0});
        return TRUE;
    case WM_ENDSESSION:
        Record({message, wParam, lParam, false, 0});
        if (wParam)
            PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

void RunMainWindow() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = MainWindow;
    windowClass.lpszClassName = "TfrmMain";
    RegisterClassA(&windowClass);
    CreateWindowExA(0, "TfrmMain", "Halyx CX 824", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0)
        DispatchMessageA(&message);
}

class WindowEventsTest : public MachineTest {
protected:
    void SetUp() override {
        {
            std::lock_guard guard(g_lock);
            g_seen.clear();
        }
        MachineTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(Boot(std::vector<machine::CardSettings>(1)));
    }

    // Lets the machine run until the user program's window exists.
    bool WaitForWindow() {
        for (int i = 0; i < 100; ++i) {
            if (!ntemu::TopLevelWindows().empty())
                return true;
            machine_->RunFor(10 * 10'000);
        }
        return false;
    }
};

TEST_F(WindowEventsTest, PullAndInsertReachTheWindowAndShutdownEndsItsSession) {
    PEPROCESS process = ntemu::CreateUserProcess({});
    ntemu::EmulatedThread program(process, RunMainWindow, "main window");
    ASSERT_TRUE(WaitForWindow());

    machine_->PullCard(0);
    machine_->RunFor(50 * 10'000);
    machine_->InsertCard({}, 0);
    machine_->RunFor(50 * 10'000);
    std::vector<Seen> seen = SeenSoFar();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].wParam, static_cast<WPARAM>(DBT_DEVNODES_CHANGED));
    EXPECT_FALSE(seen[0].driverOpened) << "the only card is gone: the driver is unloaded";
    EXPECT_EQ(seen[1].wParam, static_cast<WPARAM>(DBT_DEVNODES_CHANGED));
    EXPECT_TRUE(seen[1].driverOpened);
    EXPECT_EQ(seen[1].firstCardState, 1) << "the inserted card runs";

    const machine::ShutdownReport report = machine_->Shutdown();
    EXPECT_TRUE(report.Clean()) << report.Describe();
    program.join();
    seen = SeenSoFar();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].message, static_cast<UINT>(WM_QUERYENDSESSION));
    EXPECT_EQ(seen[2].lParam, 0) << "a shutdown, not a log-off";
    EXPECT_EQ(seen[3].message, static_cast<UINT>(WM_ENDSESSION));
    EXPECT_EQ(seen[3].wParam, static_cast<WPARAM>(TRUE));
    ASSERT_EQ(report.endSession.size(), 1u);
    EXPECT_TRUE(report.endSession[0].answered);
    EXPECT_TRUE(report.endSession[0].mayEnd);
}

} // namespace
