// The settings block as the manager and the wave driver library reach it:
// through the Win32 API's CreateFile and DeviceIoControl on "\\.\" plus the
// driver-wide device's name.
#include "card_test.h"

#include "settings.h"
#include "sysioctl.h"

#include <windows.h>

#include <cstring>

namespace {

using SettingsThroughWin32Test = CardLifeTest;

// Needs a card first: Plug and Insert(0) run before the client opens the device, and the block is
// then read, changed, sent at a wrong size and read back through one handle.
TEST_F(SettingsThroughWin32Test, AProgramReadsAndWritesTheBlockWithDeviceIoControl) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    AsClient([] {
        HANDLE sys = CreateFileW(u"\\\\.\\hcx824Sys000", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so a null check would
        // miss it.
        ASSERT_NE(sys, INVALID_HANDLE_VALUE) << GetLastError();
        SettingsBlock block;
        DWORD bytes = 0;
        ASSERT_TRUE(
            DeviceIoControl(sys, IOCTL_SYS_GET_SETTINGS, nullptr, 0, &block, sizeof(block), &bytes, nullptr));
        EXPECT_EQ(bytes, sizeof(block));
        // The unary plus hands EXPECT_EQ a temporary value, so its reference parameters do not
        // bind to the field inside the block.
        EXPECT_EQ(+block.Cards[0].DmaNumBlocks, 16u);

        block.Cards[0].DmaNumBlocks = 48;
        ASSERT_TRUE(
            DeviceIoControl(sys, IOCTL_SYS_SET_SETTINGS, &block, sizeof(block), nullptr, 0, &bytes, nullptr));
        // One byte short is refused in both directions, but with different errors: invalid
        // parameter for a set, insufficient buffer for a get.
        EXPECT_FALSE(DeviceIoControl(sys, IOCTL_SYS_SET_SETTINGS, &block, sizeof(block) - 1, nullptr, 0,
                                     &bytes, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(DeviceIoControl(sys, IOCTL_SYS_GET_SETTINGS, nullptr, 0, &block, sizeof(block) - 1,
                                     &bytes, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

        SettingsBlock again;
        // Cleared first, so the 48 found below can only have come from the driver.
        std::memset(&again, 0, sizeof(again));
        ASSERT_TRUE(
            DeviceIoControl(sys, IOCTL_SYS_GET_SETTINGS, nullptr, 0, &again, sizeof(again), &bytes, nullptr));
        EXPECT_EQ(+again.Cards[0].DmaNumBlocks, 48u);
        CloseHandle(sys);
    });
}

} // namespace
