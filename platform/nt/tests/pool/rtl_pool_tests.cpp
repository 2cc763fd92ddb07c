// In the kernel, the Rtl routines that allocate take their buffers from pool,
// so their blocks are tagged, counted, leak-checked and can fail by injection.
#include "pool_test_support.h"

namespace pooltest {
namespace {

using namespace ntemu;

using RtlStringsInPool = PoolTest;

TEST_F(RtlStringsInPool, AllocatedStringBufferIsAPagedPoolBlockWithTheStringTag) {
    PoolCheckpoint checkpoint;
    ANSI_STRING name;
    RtlInitAnsiString(&name, "\\Device\\Card0");
    UNICODE_STRING wide{};
    // TRUE makes the routine allocate the destination buffer, which the caller must then release
    // with RtlFreeUnicodeString.
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &name, TRUE), STATUS_SUCCESS);

    PoolBlock block{};
    ASSERT_TRUE(PoolFindBlock(wide.Buffer, &block));
    EXPECT_EQ(block.tag, kRtlStringTag);
    EXPECT_EQ(block.type, PagedPool);
    // The block is exactly as large as the string says: 13 characters take 26 bytes, and the
    // terminator makes 28.
    EXPECT_EQ(block.size, wide.MaximumLength);
    EXPECT_NE(checkpoint.LeakReport().find("'Strg'"), std::string::npos);

    RtlFreeUnicodeString(&wide);
    EXPECT_EQ(checkpoint.LeakReport(), "");
}

TEST_F(RtlStringsInPool, InjectedFailureOfTheStringTagGivesNoMemory) {
    PoolFailAllocationsOfTag(kRtlStringTag);
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, u"text");
    ANSI_STRING narrow{};
    // TRUE asks for an allocated buffer, and the injected null has to come back as a status. The
    // buffer pointer stays null, so there is nothing to free.
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrow, &source, TRUE), STATUS_NO_MEMORY);
    EXPECT_EQ(narrow.Buffer, nullptr);
}

TEST_F(RtlStringsInPool, FreeingAStringWhoseBufferIsNotPoolBugChecks) {
    WCHAR local[8] = {u'x', 0};
    // Length is in bytes, so 2 stands for one character. The buffer is on the stack, which the
    // pool refuses when the string routine passes it on to be freed.
    UNICODE_STRING s{2, sizeof(local), local};
    auto seen = CatchBugCheck([&] { RtlFreeUnicodeString(&s); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->code, BAD_POOL_CALLER);
    EXPECT_EQ(seen->parameters[0], kPoolNotAllocated);
}

} // namespace
} // namespace pooltest
