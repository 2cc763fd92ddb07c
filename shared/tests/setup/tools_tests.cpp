// The system helpers: the Windows version class, blank trimming, the handle
// helpers and the restart, which asks for a normal reboot and leaves no
// token handle behind.
#include "Tools.h"

#include "user_machine.h"

#include <win32emu/shell.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WindowsVersionClass, EachKnownVersionHasItsClass) {
    struct Case {
        DWORD major, minor, platform;
        std::int32_t expected;
    };
    // Differs from every expected class, 0 to 8, so a result that was not written can be told from
    // one that was.
    constexpr std::int32_t Unchanged = -7;
    // Each row holds major, minor, platform and class. An unlisted major such as 3 or 10 gives 0,
    // but an unlisted minor of 4 or 5, as in 4.3 and 5.3, leaves the result untouched, and so does
    // 4.0 on platform 0.
    const Case cases[] = {
        {4, 0, 1, 1},  {4, 10, 1, 2}, {4, 10, 2, 2}, {4, 90, 1, 3},  {4, 0, 2, 4},  {5, 0, 2, 5},
        {5, 1, 2, 6},  {5, 2, 2, 7},  {6, 0, 2, 8},  {6, 1, 2, 8},   {3, 51, 2, 0}, {10, 0, 2, 0},
        {4, 0, 0, Unchanged},         {4, 3, 2, Unchanged},          {5, 3, 2, Unchanged},
    };
    for (const Case& c : cases) {
        // Set again for each case, as a class left from the row before would hide a missing write.
        std::int32_t versionClass = Unchanged;
        Tools::ClassifyWindowsVersion(c.major, c.minor, c.platform, versionClass);
        EXPECT_EQ(versionClass, c.expected) << c.major << "." << c.minor << " platform " << c.platform;
    }
}

TEST(TrimBlanks, OnlyBlanksGoAndTheLeftTrimKeeps255Characters) {
    EXPECT_EQ(Tools::TrimBlanks("   "), "");
    EXPECT_EQ(Tools::TrimLeftBlanks("  a b  "), "a b  ");
    EXPECT_EQ(Tools::TrimRightBlanks("  a b  "), "  a b");
    EXPECT_EQ(Tools::TrimBlanks("\t a \t"), "\t a \t") << "only the blank counts";
    // 301 characters: a blank, 299 "x" and a "y". Without the blank 300 remain, of which the left
    // trim keeps 255, so the "y" is lost. StripBlanks keeps it.
    const std::string longText = " " + std::string(299, 'x') + "y";
    EXPECT_EQ(Tools::TrimLeftBlanks(longText), std::string(255, 'x'));
    EXPECT_EQ(Tools::TrimBlanks(longText + "  "), std::string(255, 'x'));
    EXPECT_EQ(Tools::StripBlanks(longText + "  "), longText.substr(1)) << "no limit";
    EXPECT_EQ(Tools::TrimRightBlanks(std::string(300, 'z') + " "), std::string(300, 'z'));
}

class ToolsMachineTest : public vcltest::UserMachineTest {};

TEST_F(ToolsMachineTest, HandlesAreClosedAndInvalidatedOnlyWhenValid) {
    AsUser([] {
        EXPECT_FALSE(Tools::IsValidHandle(nullptr));
        EXPECT_FALSE(Tools::IsValidHandle(INVALID_HANDLE_VALUE));
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(Tools::IsValidHandle(event));
        // The helper overwrites its argument, so the old value is copied to test afterwards
        // whether that handle is really closed.
        const HANDLE closed = event;
        Tools::CloseAndInvalidate(event);
        EXPECT_EQ(event, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(SetEvent(closed)) << "the handle was closed";
        // A handle that does not close stays as it is.
        HANDLE stale = closed;
        Tools::CloseAndInvalidate(stale);
        EXPECT_EQ(stale, closed);
        HANDLE invalid = INVALID_HANDLE_VALUE;
        Tools::CloseAndInvalidate(invalid);
        EXPECT_EQ(invalid, INVALID_HANDLE_VALUE);
    });
}

TEST_F(ToolsMachineTest, TheMachineIsClassedAsItsVersion) {
    AsUser([] {
        std::int32_t versionClass = -1;
        EXPECT_TRUE(Tools::GetWindowsVersionClass(versionClass));
        EXPECT_EQ(versionClass, Tools::VersionWindowsXp); // the machine's 5.1
    });
}

TEST_F(ToolsMachineTest, RebootWindowsAsksForANormalRebootAndClosesTheToken) {
    // The record may already hold calls of other tests, so only the growth by one is checked.
    const size_t before = win32emu::ExitWindowsCalls().size();
    AsUser([] {
        PEPROCESS process = PsGetCurrentProcess();
        // Counted before the call: a token left open would raise the number by one.
        const ULONG handles = ntemu::CountProcessHandles(process);
        EXPECT_TRUE(Tools::RebootWindows());
        EXPECT_EQ(ntemu::CountProcessHandles(process), handles) << "the token handle was closed";
    });
    const std::vector<win32emu::ExitWindowsCall> calls = win32emu::ExitWindowsCalls();
    // Must stop the test on failure, as back() needs a call to read.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().flags, static_cast<UINT>(EWX_REBOOT)) << "no forced close of other applications";
    EXPECT_EQ(calls.back().error, static_cast<DWORD>(ERROR_SUCCESS));
}

} // namespace
