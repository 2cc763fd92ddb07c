// Events through the Win32 API: named events shared with the kernel in both
// directions, names that already exist, and the two reset kinds.
#include "win32_fixture.h"

#include <windows.h>

namespace w32test {
namespace {

// The tests create or open events in user mode inside AsUser and read their state mostly by waits
// with a timeout of 0, which poll without blocking. The machine object plays the kernel's part, so
// a change made on one side can be checked on the other. Such a poll is not neutral: on an
// auto-reset event a successful one also resets it.
class EventsTest : public Win32Test {};

TEST_F(EventsTest, AnEventTheKernelCreatedIsOpenedAndSetByName) {
    machine().CreateKernelEvent(u"HcxKernelMade");
    AsUser([] {
        HANDLE event = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, "HcxKernelMade");
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(SetEvent(event));
        CloseHandle(event);
    });
    // Checked after the user handle is closed, so the signal must have reached the kernel's own
    // event.
    EXPECT_TRUE(machine().KernelEventSignalled(u"HcxKernelMade"));
}

TEST_F(EventsTest, AnEventUserModeCreatedIsSignalledByTheKernel) {
    AsUser([this] {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"HcxUserMade");
        ASSERT_NE(event, nullptr);
        // A newly made name reports success, which is how a caller tells creating from opening.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        // The kernel opens the same event by its full name.
        machine().CreateKernelEvent(u"HcxUserMade");
        machine().SetKernelEvent(u"HcxUserMade");
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        CloseHandle(event);
    });
}

TEST_F(EventsTest, CreatingAnExistingNameOpensTheSameEventAndSaysSo) {
    AsUser([] {
        HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "HcxShared");
        ASSERT_NE(first, nullptr);
        // A marker value, so the error expected below must have been set by the second call.
        SetLastError(12345);
        // Asks for an auto-reset event that starts set; neither wish counts, because the name is
        // taken. The Global prefix leads to the same event as the plain name.
        HANDLE second = CreateEventA(nullptr, FALSE, TRUE, "Global\\HcxShared");
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        // The existing event keeps its kind and state.
        EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(SetEvent(first));
        EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0) << "a manual-reset event stays set";
        CloseHandle(first);
        CloseHandle(second);
    });
}

TEST_F(EventsTest, OpeningAMissingNameFailsWithFileNotFound) {
    AsUser([] {
        EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "HcxNobodyMadeThis"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        // A missing name and no name at all are told apart by their errors.
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    });
}

TEST_F(EventsTest, AnAutoResetEventReleasesOneWaitAndAManualOneStaysUntilReset) {
    AsUser([] {
        HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
        HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        ASSERT_NE(automatic, nullptr);
        ASSERT_NE(manual, nullptr);
        EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
        // The wait before this one used up the initial signal.
        EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ResetEvent(manual));
        EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        CloseHandle(automatic);
        CloseHandle(manual);
        // The handle was closed just above, so it no longer refers to an event.
        EXPECT_FALSE(SetEvent(manual));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
}

} // namespace
} // namespace w32test
