// Threads through the Win32 API: a created thread is a user thread of the
// caller's process, ExitThread ends it early, the last error is per thread.
#include "win32_fixture.h"

#include <windows.h>

#include <atomic>

namespace w32test {
namespace {

class ThreadsTest : public Win32Test {};

struct ThreadReport {
    DWORD processId = 0;
    DWORD threadId = 0;
    bool openedDevice = false;
};

DWORD WINAPI ReportYourself(LPVOID parameter) {
    auto* report = static_cast<ThreadReport*>(parameter);
    report->processId = GetCurrentProcessId();
    report->threadId = GetCurrentThreadId();
    // Only a user thread passes the system-call boundary.
    HANDLE device = CreateFileA("\\\\.\\Win32Test000", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    report->openedDevice = device != INVALID_HANDLE_VALUE;
    if (report->openedDevice)
        CloseHandle(device);
    return 0;
}

TEST_F(ThreadsTest, ACreatedThreadIsAUserThreadOfTheCallingProcess) {
    ThreadReport report;
    DWORD creatorId = 0;
    DWORD createdId = 0;
    AsUser([&] {
        creatorId = GetCurrentThreadId();
        EXPECT_EQ(GetCurrentProcessId(), machine().UserProcessId());
        HANDLE thread = CreateThread(nullptr, 0, ReportYourself, &report, 0, &createdId);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(thread));
    });
    EXPECT_EQ(report.processId, machine().UserProcessId());
    EXPECT_EQ(report.threadId, createdId);
    EXPECT_NE(createdId, creatorId);
    EXPECT_TRUE(report.openedDevice);
}

std::atomic<bool> g_ranPastExit{false};

DWORD WINAPI ExitEarly(LPVOID) {
    ExitThread(3);
    g_ranPastExit = true;
    return 0;
}

TEST_F(ThreadsTest, ExitThreadEndsTheThreadAtOnce) {
    g_ranPastExit = false;
    AsUser([] {
        HANDLE thread = CreateThread(nullptr, 0, ExitEarly, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
    });
    EXPECT_FALSE(g_ranPastExit);
}

TEST_F(ThreadsTest, CreateThreadRefusesWhatItCannotDo) {
    AsUser([] {
        EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(CreateThread(nullptr, 0, ExitEarly, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    });
}

struct LastErrorExchange {
    HANDLE set;    // the other thread has set its error
    HANDLE resume; // the first thread has checked its own
    DWORD seenAtEnd = 0;
};

DWORD WINAPI SetOwnLastError(LPVOID parameter) {
    auto* exchange = static_cast<LastErrorExchange*>(parameter);
    SetLastError(222);
    SetEvent(exchange->set);
    WaitForSingleObject(exchange->resume, INFINITE);
    exchange->seenAtEnd = GetLastError();
    return 0;
}

TEST_F(ThreadsTest, TheLastErrorBelongsToEachThread) {
    AsUser([] {
        LastErrorExchange exchange;
        exchange.set = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        exchange.resume = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        SetLastError(111);
        HANDLE thread = CreateThread(nullptr, 0, SetOwnLastError, &exchange, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        WaitForSingleObject(exchange.set, INFINITE);
        EXPECT_EQ(GetLastError(), 111u);
        SetLastError(333);
        SetEvent(exchange.resume);
        WaitForSingleObject(thread, INFINITE);
        EXPECT_EQ(exchange.seenAtEnd, 222u);
        EXPECT_EQ(GetLastError(), 333u);
        CloseHandle(thread);
        CloseHandle(exchange.set);
        CloseHandle(exchange.resume);
    });
}

} // namespace
} // namespace w32test
