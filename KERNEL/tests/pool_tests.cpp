// Tests of pool allocation with the services' tag and of the counted strings.
#include "kernel_test.h"

#include <algorithm>
#include <string>

namespace {

using PoolTest = KernelTest;

// The two flags act independently, so the table runs through their four combinations. Each block
// is looked up by address while it is still allocated, which is how its pool type and tag become
// visible.
TEST_F(PoolTest, FlagsSelectPagedPoolAndZeroFill) {
    struct Case {
        ULONG flags;
        POOL_TYPE type;
        bool zeroed;
    } cases[] = {
        {0, NonPagedPool, false},
        {ALLOC_POOL_ZERO, NonPagedPool, true},
        {ALLOC_POOL_PAGED, PagedPool, false},
        {ALLOC_POOL_PAGED | ALLOC_POOL_ZERO, PagedPool, true},
    };
    for (const Case& c : cases) {
        auto* block = static_cast<PUCHAR>(AllocPool(64, c.flags));
        ASSERT_NE(block, nullptr);
        ntemu::PoolBlock info;
        ASSERT_TRUE(ntemu::PoolFindBlock(block, &info));
        EXPECT_EQ(info.type, c.type) << "flags " << c.flags;
        EXPECT_EQ(info.tag, DDK_POOL_TAG);
        // Only zeroed blocks have their bytes counted, because without ALLOC_POOL_ZERO the
        // contents are unspecified.
        if (c.zeroed) {
            EXPECT_EQ(std::count(block, block + 64, 0), 64) << "flags " << c.flags;
        }
        PVOID pointer = block;
        // The result is 1 for a freed block and 0 for a null pointer, and the caller's variable is
        // cleared as well.
        EXPECT_EQ(FreeAndClear(&pointer), 1u);
        EXPECT_EQ(pointer, nullptr);
    }
    EXPECT_TRUE(NoServiceBlocksLeft());
}

TEST_F(PoolTest, FreeingNothingDoesNothing) {
    PVOID none = nullptr;
    FreePoolPtr(&none);
    EXPECT_EQ(FreeAndClear(&none), 0u);
    PVOID block = AllocZeroed(8);
    // Unlike FreeAndClear, this leaves a dangling address behind, so afterwards the variable may
    // only be compared, not dereferenced.
    FreePoolPtr(&block);
    EXPECT_NE(block, nullptr); // the variable keeps its value
    EXPECT_TRUE(NoServiceBlocksLeft());
}

TEST_F(PoolTest, ExhaustedPoolGivesNullAndNoMemory) {
    // Every allocation with this tag fails until PoolClearFailureInjection is called below.
    ntemu::PoolFailAllocationsOfTag(DDK_POOL_TAG);
    EXPECT_EQ(AllocPool(16, 0), nullptr);
    EXPECT_EQ(AllocZeroed(16), nullptr);
    UNICODE_STRING string{};
    EXPECT_EQ(AllocUnicodeString(&string, 16), STATUS_NO_MEMORY);
    EXPECT_EQ(string.Buffer, nullptr);
    // Starting from a non-null dummy makes the null check below prove that the failing call itself
    // cleared the output.
    PWSTR wide = reinterpret_cast<PWSTR>(1);
    EXPECT_EQ(AllocUnicodeFromAnsi(&wide, "Card0"), STATUS_NO_MEMORY);
    EXPECT_EQ(wide, nullptr);
    ntemu::PoolClearFailureInjection();
    EXPECT_TRUE(NoServiceBlocksLeft());
}

// The size is in bytes and may be odd. 127 characters take 254 bytes and fit in 255, but one more
// would need 256. The block behind the string is larger, 510 bytes or twice the size asked for, so
// the limit comes from MaximumLength.
TEST_F(PoolTest, StringOf255BytesTakes127CharactersAndNoMore) {
    UNICODE_STRING string;
    ASSERT_EQ(AllocUnicodeString(&string, 255), STATUS_SUCCESS);
    EXPECT_EQ(string.Length, 0);
    EXPECT_EQ(string.MaximumLength, 255);
    ntemu::PoolBlock info;
    ASSERT_TRUE(ntemu::PoolFindBlock(string.Buffer, &info));
    EXPECT_EQ(info.type, PagedPool);
    EXPECT_EQ(info.size, 510u);

    const std::u16string fits(127, u'x');
    EXPECT_EQ(RtlAppendUnicodeToString(&string, fits.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(string.Length, 254);
    EXPECT_EQ(RtlAppendUnicodeToString(&string, u"y"), STATUS_BUFFER_TOO_SMALL);

    FreeUnicodeString(&string);
    EXPECT_EQ(string.Buffer, nullptr);
    EXPECT_EQ(string.Length, 0);
    EXPECT_EQ(string.MaximumLength, 0);
    EXPECT_TRUE(NoServiceBlocksLeft());
}

TEST_F(PoolTest, AnsiTextBecomesATerminatedWideCopy) {
    PWSTR wide = nullptr;
    ASSERT_EQ(AllocUnicodeFromAnsi(&wide, "ClockMode"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"ClockMode");
    ntemu::PoolBlock info;
    ASSERT_TRUE(ntemu::PoolFindBlock(wide, &info));
    EXPECT_EQ(info.tag, DDK_POOL_TAG);
    FreeAndClear(&wide);

    // Empty text is valid input and gives a string holding just its terminator.
    ASSERT_EQ(AllocUnicodeFromAnsi(&wide, ""), STATUS_SUCCESS);
    EXPECT_EQ(wide[0], 0);
    FreeAndClear(&wide);

    EXPECT_EQ(AllocUnicodeFromAnsi(&wide, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wide, nullptr);
    EXPECT_TRUE(NoServiceBlocksLeft());
}

} // namespace
