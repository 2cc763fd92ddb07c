// Global memory through the Win32 API: fixed and moveable blocks, locking,
// and handles that are no live block.
#include "win32_fixture.h"

#include <windows.h>

#include <cstring>

namespace w32test {
namespace {

class GlobalMemoryTest : public Win32Test {};

TEST_F(GlobalMemoryTest, AMoveableBlockIsReachedThroughItsLocks) {
    AsUser([] {
        HGLOBAL block = GlobalAlloc(GHND, 100);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(GlobalSize(block), 100u);
        auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
        ASSERT_NE(bytes, nullptr);
        EXPECT_NE(static_cast<void*>(bytes), block);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(bytes[i], 0) << i;
        std::memset(bytes, 0x5A, 100);
        EXPECT_EQ(GlobalLock(block), bytes); // the block stays where it is
        EXPECT_TRUE(GlobalUnlock(block));    // still locked once
        EXPECT_FALSE(GlobalUnlock(block));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
        EXPECT_FALSE(GlobalUnlock(block));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
        EXPECT_EQ(static_cast<unsigned char*>(GlobalLock(block))[99], 0x5A);
        GlobalUnlock(block);
        EXPECT_EQ(GlobalFree(block), nullptr);

        // Once freed, the handle is no block.
        EXPECT_EQ(GlobalLock(block), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(GlobalFree(block), block);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(GlobalSize(block), 0u);
    });
}

TEST_F(GlobalMemoryTest, AFixedBlocksHandleIsItsAddress) {
    AsUser([] {
        HGLOBAL block = GlobalAlloc(GPTR, 16);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(GlobalLock(block), block);
        EXPECT_EQ(static_cast<unsigned char*>(block)[15], 0);
        EXPECT_FALSE(GlobalUnlock(block)); // a fixed block is never locked
        EXPECT_EQ(GlobalFree(block), nullptr);

        int onTheStack = 0;
        EXPECT_EQ(GlobalFree(&onTheStack), static_cast<HGLOBAL>(&onTheStack));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(GlobalAlloc(0x8000, 16), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    });
}

} // namespace
} // namespace w32test
