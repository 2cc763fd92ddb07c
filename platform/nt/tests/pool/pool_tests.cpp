// The pool: block tracking, alignment and fill patterns, usage per tag, leak
// reports, and the verifier's bug checks on misuse.
#include "pool_test_support.h"

#include <pthread.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace pooltest {
namespace {

using namespace ntemu;

using PoolBlocks = PoolTest;

TEST_F(PoolBlocks, BlockIsRecordedWithTagSizeTypeAndAllocatingThread) {
    PVOID p = ExAllocatePoolWithTag(PagedPool, 40, kTagDdk);
    ASSERT_NE(p, nullptr);
    PoolBlock block{};
    // Offset 39 is the last byte of the 40-byte block, and the record found must still give the
    // block's start.
    ASSERT_TRUE(PoolFindBlock(static_cast<PUCHAR>(p) + 39, &block)) << "an interior address finds its block";
    EXPECT_EQ(block.address, p);
    EXPECT_EQ(block.size, 40u);
    EXPECT_EQ(block.tag, kTagDdk);
    EXPECT_EQ(block.type, PagedPool);
    // The record holds the host's thread id as `gettid` gives it, not an emulated thread object.
    EXPECT_EQ(block.threadId, static_cast<ULONG>(gettid()));
    // Offset 40 is one past the end and belongs to no block, even though guard bytes lie there.
    // Passing null for the record asks only whether a block is found.
    EXPECT_FALSE(PoolFindBlock(static_cast<PUCHAR>(p) + 40, nullptr));
    ExFreePoolWithTag(p, kTagDdk);
    EXPECT_FALSE(PoolFindBlock(p, nullptr));
}

TEST_F(PoolBlocks, AlignmentFollowsPoolTypeAndSize) {
    struct Case {
        POOL_TYPE type;
        SIZE_T size;
        uintptr_t alignment;
    };
    // Ordinary types give 16 bytes, cache-aligned types 64, and sizes of a page or more start on a
    // page. The last case shows that such a size need not be a whole number of pages.
    const Case cases[] = {{NonPagedPool, 1, 16},
                          {NonPagedPoolNx, 24, 16},
                          {NonPagedPoolCacheAligned, 24, 64},
                          {PagedPoolCacheAligned, 100, 64},
                          {NonPagedPool, PAGE_SIZE, PAGE_SIZE},
                          {PagedPool, 3 * PAGE_SIZE + 5, PAGE_SIZE}};
    for (const Case& c : cases) {
        PVOID p = ExAllocatePoolWithTag(c.type, c.size, kTagTest);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << PoolTypeName(c.type) << " " << c.size;
        ExFreePool(p);
    }
}

TEST_F(PoolBlocks, BlockSmallerThanAPageNeverCrossesAPageBoundary) {
    // Held at once, so the host places each block somewhere new; at the larger sizes
    // nearly every placement of an unmoved block would cross a boundary.
    const SIZE_T sizes[] = {1, 24, 100, 1000, 2049, 3000, 4000, PAGE_SIZE - 1};
    // One type of each alignment, 16 and 64, so moving a block off a page boundary is checked
    // together with both alignments.
    const POOL_TYPE types[] = {NonPagedPool, PagedPoolCacheAligned};
    std::vector<PUCHAR> blocks;
    for (POOL_TYPE type : types) {
        for (SIZE_T size : sizes) {
            // Two types, eight sizes and 16 rounds leave 256 blocks live at once.
            for (int i = 0; i < 16; ++i) {
                auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(type, size, kTagTest));
                ASSERT_NE(p, nullptr);
                blocks.push_back(p);
                const uintptr_t first = reinterpret_cast<uintptr_t>(p);
                // The last byte is at `first + size - 1`; without the -1, a block ending exactly
                // at a boundary would count as crossing it. With 4096-byte pages, 3000 bytes at
                // page offset 1088 end at 4087 and pass, while at offset 1104 they would end at
                // 4103, in the next page.
                EXPECT_EQ(first / PAGE_SIZE, (first + size - 1) / PAGE_SIZE) << PoolTypeName(type) << " " << size;
                EXPECT_EQ(first % (type == NonPagedPool ? 16 : 64), 0u);
                // The whole block is usable and its guard bytes intact at free.
                std::memset(p, 0x5A, size);
            }
        }
    }
    for (PUCHAR p : blocks)
        ExFreePoolWithTag(p, kTagTest);
}

TEST_F(PoolBlocks, NewMemoryIsNotZeroedAndFreedMemoryIsPoisoned) {
    auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 32, kTagTest));
    ASSERT_NE(p, nullptr);
    // The assertion stops at the first wrong byte and prints its index, rather than reporting up
    // to 32 failures.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(p[i], 0xCD) << i;
    // Zeroing the block removes the 0xCD fill, so the 0xDD bytes seen afterwards can only have
    // been written by the free.
    std::memset(p, 0, 32);
    ExFreePool(p);
    // The pool keeps freed blocks for a while, so the poison can be looked at.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(p[i], 0xDD) << i;
}

TEST_F(PoolBlocks, ZeroByteAllocationIsADistinctValidBlock) {
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 0, kTagTest);
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 0, kTagTest);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // A block of size 0 contains no bytes, so a plain test for start <= address < start + size
    // would miss it; the lookup must still match its start address.
    EXPECT_TRUE(PoolFindBlock(a, nullptr));
    ExFreePoolWithTag(a, kTagTest);
    ExFreePoolWithTag(b, kTagTest);
}

TEST_F(PoolBlocks, UsagePerTagCountsBlocksBytesAllocationsAndFrees) {
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, kTagDdk);
    PVOID b = ExAllocatePoolWithTag(PagedPool, 28, kTagDdk);
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 7, kTagWdm);
    ExFreePoolWithTag(a, kTagDdk);

    // The tag took 100 and 28 bytes and gave back the 100, which leaves one block of 28 bytes. The
    // allocation and free counts are running totals, so they stay at 2 and 1 rather than
    // cancelling out.
    PoolTagUsage ddk = PoolUsageOfTag(kTagDdk);
    EXPECT_EQ(ddk.blocksInUse, 1u);
    EXPECT_EQ(ddk.bytesInUse, 28u);
    EXPECT_EQ(ddk.allocations, 2u);
    EXPECT_EQ(ddk.frees, 1u);
    // Bytes are counted as requested: 7, not 7 rounded up to the 16-byte alignment.
    EXPECT_EQ(PoolUsageOfTag(kTagWdm).bytesInUse, 7u);
    EXPECT_EQ(PoolUsageOfTag(kTagTest).allocations, 0u);

    std::vector<PoolTagUsage> all = PoolUsageByTag();
    // Asking for the usage of kTagTest above must not create an entry for it, so just the two tags
    // that allocated are listed. The size is asserted before the elements are indexed.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].tag, kTagDdk);
    EXPECT_EQ(all[1].tag, kTagWdm);

    ExFreePool(b);
    ExFreePool(c);
    EXPECT_EQ(PoolUsageOfTag(kTagDdk).blocksInUse, 0u);
    EXPECT_EQ(PoolUsageOfTag(kTagDdk).bytesInUse, 0u);
}

TEST_F(PoolBlocks, ExAllocatePoolUsesTheNoneTagAndExFreePoolIgnoresTags) {
    PVOID p = ExAllocatePool(NonPagedPool, 8);
    PoolBlock block{};
    ASSERT_TRUE(PoolFindBlock(p, &block));
    EXPECT_EQ(PoolTagText(block.tag), "None");
    ExFreePool(p);
}

// The pools' sizes come from the session's configuration; each pool is
// counted on its own, a refusal is counted for its tag and nothing reaches
// the host, and a freed block gives its bytes back.
TEST(PoolSizes, AnAllocationBeyondWhatIsLeftOfItsPoolFailsAtOnceAndAFreeGivesTheRoomBack) {
    // This is a plain TEST because the PoolTest fixture already holds a session with the default
    // configuration, and the small pools have to be set before the session is built. Without the
    // fixture there is no leak check at the end either, so the test checks for zero bytes in use
    // itself.
    ntemu::KernelConfig config;
    config.nonPagedPoolBytes = 4096;
    config.pagedPoolBytes = 8192;
    ntemu::KernelSession session(config);
    EXPECT_EQ(PoolBytesLeft(NonPagedPool), 4096u);
    PVOID first = ExAllocatePoolWithTag(NonPagedPool, 3000, kTagDdk);
    ASSERT_NE(first, nullptr);
    // 4096 - 3000 = 1096: the pool is charged the requested size, without guard bytes or alignment
    // padding.
    EXPECT_EQ(PoolBytesLeft(NonPagedPool), 1096u);
    // One byte more than is left. The request names NonPagedPoolNx, which shows that this type
    // draws on the same budget as NonPagedPool.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 1097, kTagDdk), nullptr);
    // This size is 2 to the power 32, which would become 0 if it were cut to 32 bits and would
    // then seem to fit.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_T{1} << 32, kTagDdk), nullptr);
    EXPECT_EQ(PoolUsageOfTag(kTagDdk).failures, 2u);
    PVOID paged = ExAllocatePoolWithTag(PagedPool, 8192, kTagDdk);
    EXPECT_NE(paged, nullptr) << "the paged pool is a pool of its own";
    // Exactly the bytes that are left, so the limit is inclusive.
    PVOID rest = ExAllocatePoolWithTag(NonPagedPool, 1096, kTagDdk);
    EXPECT_NE(rest, nullptr);
    ExFreePoolWithTag(first, kTagDdk);
    // The first block's 3000 bytes are back while the 1096-byte block is still held: 4096 - 1096 =
    // 3000.
    EXPECT_EQ(PoolBytesLeft(NonPagedPool), 3000u);
    PVOID again = ExAllocatePoolWithTag(NonPagedPool, 3000, kTagDdk);
    EXPECT_NE(again, nullptr);
    ExFreePool(again);
    ExFreePool(rest);
    ExFreePool(paged);
    EXPECT_EQ(PoolBytesInUse(NonPagedPool), 0u);
    EXPECT_EQ(PoolBytesInUse(PagedPool), 0u);
}

TEST_F(PoolBlocks, NonPagedPoolServesCallersAtDispatchLevel) {
    // The scope lasts to the end of the test body, so the allocation, the free and the access
    // check all run at DISPATCH_LEVEL.
    IrqlScope dispatch(DISPATCH_LEVEL);
    PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTagDdk);
    ASSERT_NE(p, nullptr);
    ExFreePoolWithTag(p, kTagDdk);
    // The address is on the stack and not in the pool, so the check has to let it pass without a
    // bug check.
    ntemu::PoolCheckAccess(&dispatch);
}

TEST_F(PoolBlocks, ConcurrentAllocationAndFreeKeepTheCountsExact) {
    constexpr int kThreads = 4, kRounds = 3000;
    // The baseline is read rather than taken as zero, because this counter covers the whole
    // non-paged pool and not just the tag used here.
    const SIZE_T bytesBefore = PoolBytesInUse(NonPagedPool);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            std::vector<PVOID> kept;
            for (int i = 0; i < kRounds; ++i) {
                // Sizes run from 16 to 79 bytes, so a lost or doubled update shows in the byte
                // count as well as in the block count.
                PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16 + i % 64, kTagWdm);
                // Every third block is kept until the thread's rounds are done, 1000 per thread,
                // so frees follow their allocation both at once and much later.
                if (i % 3 == 0)
                    kept.push_back(p);
                else
                    ExFreePoolWithTag(p, kTagWdm);
            }
            for (PVOID p : kept)
                ExFreePoolWithTag(p, kTagWdm);
        });
    for (auto& thread : threads)
        thread.join();
    // The usage is read after every thread has been joined. The expected total is 4 * 3000 = 12000
    // allocations, and an update lost in a race would make it smaller.
    PoolTagUsage usage = PoolUsageOfTag(kTagWdm);
    EXPECT_EQ(usage.allocations, ULONGLONG(kThreads * kRounds));
    EXPECT_EQ(usage.frees, usage.allocations);
    EXPECT_EQ(usage.blocksInUse, 0u);
    EXPECT_EQ(usage.bytesInUse, 0u);
    EXPECT_EQ(PoolBytesInUse(NonPagedPool), bytesBefore);
}

// ---- leak reports ----------------------------------------------------------------------

using PoolLeaks = PoolTest;

TEST_F(PoolLeaks, BlockLeftSinceACheckpointIsReportedWithTagSizeAndThread) {
    PVOID before = ExAllocatePoolWithTag(NonPagedPool, 10, kTagDdk);
    PoolCheckpoint checkpoint;
    PVOID freed = ExAllocatePoolWithTag(NonPagedPool, 11, kTagDdk);
    ExFreePool(freed);
    PVOID leaked = nullptr;
    PKTHREAD allocator = nullptr;
    // An emulated thread is used because the report must show a thread's name, and because the
    // block's recorded thread is compared with the KTHREAD that allocated it.
    EmulatedThread worker(
        nullptr,
        [&] {
            allocator = KeGetCurrentThread();
            leaked = ExAllocatePoolWithTag(PagedPool, 24, kTagWdm);
        },
        "card-worker");
    // The worker writes `leaked` and `allocator` through references to these locals, so they are
    // read only after the join. The report below must therefore still name a thread that has
    // finished.
    worker.join();

    std::vector<PoolBlock> since = checkpoint.BlocksSince();
    ASSERT_EQ(since.size(), 1u) << "the block from before the checkpoint and the freed one are not leaks";
    EXPECT_EQ(since[0].address, leaked);
    EXPECT_EQ(since[0].thread, allocator);
    std::string report = checkpoint.LeakReport();
    // The quotes around the tag keep its trailing space visible.
    EXPECT_NE(report.find("'Wdm '"), std::string::npos) << report;
    EXPECT_NE(report.find("24 bytes"), std::string::npos) << report;
    EXPECT_NE(report.find("card-worker"), std::string::npos) << report;
    EXPECT_NE(report.find("PagedPool"), std::string::npos) << report;

    EXPECT_EQ(checkpoint.LeakReport({kTagDdk}), "") << "filtered to a tag that did not leak";
    // PoolBlocksInUse knows nothing of the checkpoint, so it does list the older block that the
    // leak report leaves out.
    EXPECT_EQ(PoolBlocksInUse({kTagDdk}).size(), 1u);
    ExFreePool(leaked);
    ExFreePool(before);
    EXPECT_EQ(checkpoint.LeakReport(), "");
}

// Blocks of many sizes (and so at addresses all over the host's heap) are
// listed in the order they were allocated, oldest first.
TEST_F(PoolLeaks, BlocksSinceACheckpointComeInAllocationOrder) {
    PoolCheckpoint checkpoint;
    std::vector<PVOID> allocated;
    // Pool types alternate and sizes step by 37 modulo 900, from 8 up to at most 907 bytes: 8, 45,
    // 82 and so on. The 200 sizes are all different, so a list sorted by address or size is
    // unlikely to match the allocation order by chance.
    for (int i = 0; i < 200; ++i)
        allocated.push_back(ExAllocatePoolWithTag(i % 2 ? PagedPool : NonPagedPool, 8 + (i * 37) % 900, kTagDdk));
    std::vector<PoolBlock> since = checkpoint.BlocksSince();
    ASSERT_EQ(since.size(), allocated.size());
    for (size_t i = 0; i < since.size(); ++i) {
        EXPECT_EQ(since[i].address, allocated[i]) << "block " << i;
        if (i > 0) {
            EXPECT_GT(since[i].serial, since[i - 1].serial);
        }
    }
    for (PVOID p : allocated)
        ExFreePool(p);
}

TEST_F(PoolLeaks, GoogleTestHelperFailsWithTheReportOnlyForTheNamedTags) {
    PoolCheckpoint checkpoint;
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 12, kTagDdk);
    ::testing::AssertionResult leaked = NoPoolLeaks(checkpoint, {kTagDdk});
    // Keeping the AssertionResult in a variable lets the test inspect the helper's failure without
    // failing itself.
    EXPECT_FALSE(leaked);
    EXPECT_NE(std::string(leaked.message()).find("'Ddk '"), std::string::npos);
    EXPECT_TRUE(NoPoolLeaks(checkpoint, {kTagWdm}));
    ExFreePool(p);
    EXPECT_TRUE(NoPoolLeaks(checkpoint));
}

TEST(PoolTagText, PrintsTheLiteralsCharactersAndEscapesTheRest) {
    EXPECT_EQ(PoolTagText(PoolTag("Ddk ")), "Ddk ");
    // The tag's first character is its most significant byte: 0x41 and 0x42 print as A and B,
    // while 0x00 and 0x01 come out as escapes, which keeps a null byte out of the text.
    EXPECT_EQ(PoolTagText(0x41420001), "AB\\x00\\x01");
}

// ---- verifier ------------------------------------------------------------------------------

using PoolVerifier = PoolTest;

TEST_F(PoolVerifier, SecondFreeOfABlockBugChecks) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, kTagDdk);
    ExFreePoolWithTag(p, kTagDdk);
    // The pool still holds the block after the first free, so it can report a double free rather
    // than an unknown address. CatchBugCheck returns what was raised, and the result is asserted
    // before it is dereferenced.
    auto seen = CatchBugCheck([&] { ExFreePoolWithTag(p, kTagDdk); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->code, BAD_POOL_CALLER);
    EXPECT_EQ(seen->parameters[0], kPoolDoubleFree);
    EXPECT_EQ(seen->parameters[2], kTagDdk);
    // For a double free the address is in the last parameter; for a wrong tag or an unknown
    // address it is in the second.
    EXPECT_EQ(seen->parameters[3], reinterpret_cast<ULONG_PTR>(p));
}

TEST_F(PoolVerifier, FreeWithAnotherTagBugChecksAndKeepsTheBlock) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, kTagDdk);
    auto seen = CatchBugCheck([&] { ExFreePoolWithTag(p, kTagWdm); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->code, BAD_POOL_CALLER);
    EXPECT_EQ(seen->parameters[0], kPoolWrongTag);
    EXPECT_EQ(seen->parameters[1], reinterpret_cast<ULONG_PTR>(p));
    // The block's own tag comes before the tag the caller passed.
    EXPECT_EQ(seen->parameters[2], kTagDdk);
    EXPECT_EQ(seen->parameters[3], kTagWdm);
    // The refused free must leave the block live, or the free with the right tag below would
    // itself bug check.
    EXPECT_TRUE(PoolFindBlock(p, nullptr));
    ExFreePoolWithTag(p, kTagDdk);
}

TEST_F(PoolVerifier, FreeOfAnAddressThePoolNeverGaveBugChecks) {
    UCHAR onStack[64] = {};
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 32, kTagDdk);
    // A stack address, the inside of a live block, and null. PoolFindBlock accepts an interior
    // address, but a free takes only the exact start.
    PVOID addresses[] = {onStack + 16, static_cast<PUCHAR>(block) + 8, nullptr};
    for (PVOID address : addresses) {
        auto seen = CatchBugCheck([&] { ExFreePool(address); });
        ASSERT_TRUE(seen) << address;
        EXPECT_EQ(seen->code, BAD_POOL_CALLER);
        EXPECT_EQ(seen->parameters[0], kPoolNotAllocated);
        EXPECT_EQ(seen->parameters[1], reinterpret_cast<ULONG_PTR>(address));
    }
    ExFreePool(block);
}

TEST_F(PoolVerifier, PagedPoolAtDispatchLevelBugChecksOnAllocationAndFree) {
    // The scope is inside the lambda, so the raised IRQL covers just the call under test; the
    // paged allocation that follows needs the lower level again.
    auto allocate = CatchBugCheck([] {
        IrqlScope dispatch(DISPATCH_LEVEL);
        ExAllocatePoolWithTag(PagedPool, 64, kTagDdk);
    });
    ASSERT_TRUE(allocate);
    EXPECT_EQ(allocate->code, BAD_POOL_CALLER);
    EXPECT_EQ(allocate->parameters[0], kPoolAllocateAtBadIrql);
    EXPECT_EQ(allocate->parameters[1], ULONG_PTR(DISPATCH_LEVEL));
    EXPECT_EQ(allocate->parameters[2], ULONG_PTR(PagedPool));
    EXPECT_EQ(allocate->parameters[3], 64u);

    // The cache-aligned paged type has to follow the same IRQL rule as PagedPool. It is allocated
    // at the lower level, so only the free can be refused.
    PVOID p = ExAllocatePoolWithTag(PagedPoolCacheAligned, 8, kTagDdk);
    auto release = CatchBugCheck([&] {
        IrqlScope dispatch(DISPATCH_LEVEL);
        ExFreePoolWithTag(p, kTagDdk);
    });
    ASSERT_TRUE(release);
    EXPECT_EQ(release->parameters[0], kPoolFreeAtBadIrql);
    EXPECT_EQ(release->parameters[3], reinterpret_cast<ULONG_PTR>(p));
    // The refused free left the block allocated, so it is freed here to satisfy the fixture's leak
    // check.
    ExFreePoolWithTag(p, kTagDdk);
}

TEST_F(PoolVerifier, NonPagedPoolAboveDispatchLevelBugChecks) {
    auto seen = CatchBugCheck([] {
        // DISPATCH_LEVEL itself is allowed for non-paged pool, as an earlier test shows; this
        // level lies above it, in the range of device interrupts.
        IrqlScope device(DISPATCH_LEVEL + 3);
        ExAllocatePoolWithTag(NonPagedPool, 8, kTagDdk);
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->parameters[0], kPoolAllocateAtBadIrql);
}

TEST_F(PoolVerifier, ZeroTagBugChecks) {
    auto seen = CatchBugCheck([] { ExAllocatePoolWithTag(NonPagedPool, 8, 0); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->code, BAD_POOL_CALLER);
    EXPECT_EQ(seen->parameters[0], kPoolZeroTag);
}

TEST_F(PoolVerifier, WritesJustOutsideABlockAreFoundAtFree) {
    auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 20, kTagDdk));
    // Offset 20 is the first byte past the request. The guard starts right there and not after the
    // size is rounded up to 32, so even a one-byte overrun is caught.
    p[20] = 0;
    auto overrun = CatchBugCheck([&] { ExFreePool(p); });
    ASSERT_TRUE(overrun);
    EXPECT_EQ(overrun->code, BAD_POOL_HEADER);
    EXPECT_EQ(overrun->parameters[0], kPoolOverrun);
    EXPECT_EQ(overrun->parameters[2], 20u);
    EXPECT_EQ(overrun->parameters[3], kTagDdk);
    p[20] = 0xFD; // mend, so the block can go back

    // The byte is saved and put back, so the test need not know the value in front of the block.
    // XOR with a nonzero value is certain to change it.
    UCHAR saved = p[-1];
    p[-1] ^= 0x5A;
    auto underrun = CatchBugCheck([&] { ExFreePool(p); });
    ASSERT_TRUE(underrun);
    EXPECT_EQ(underrun->parameters[0], kPoolUnderrun);
    p[-1] = saved;
    ExFreePool(p);
}

TEST_F(PoolVerifier, WriteIntoAFreedBlockIsFoundWhenThePoolLetsTheBlockGo) {
    auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 48, kTagWdm));
    ExFreePool(p);
    // This replaces one 0xDD poison byte. Nothing happens at the write itself; the damage is found
    // when the pool checks the block before letting it go.
    p[5] = 1;
    // Repeated small allocations and frees push the damaged block out of the set of freed blocks
    // the pool keeps. The count is only an upper bound, as the bug check ends the loop.
    auto seen = CatchBugCheck([] {
        for (int i = 0; i < 100000; ++i)
            ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, kTagTest));
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->code, BAD_POOL_HEADER);
    EXPECT_EQ(seen->parameters[0], kPoolWrittenAfterFree);
    // The report names the damaged block and its tag, not the kTagTest block whose free happened
    // to trigger the check.
    EXPECT_EQ(seen->parameters[1], reinterpret_cast<ULONG_PTR>(p));
    EXPECT_EQ(seen->parameters[3], kTagWdm);
}

TEST_F(PoolVerifier, AccessCheckRefusesPagedPoolAtDispatchLevel) {
    auto* paged = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, 32, kTagDdk));
    auto* nonPaged = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 32, kTagDdk));
    // The same paged access passes here at the lower level, so the later refusal is due to the
    // IRQL alone.
    PoolCheckAccess(paged + 4, TRUE);
    auto seen = CatchBugCheck([&] {
        IrqlScope dispatch(DISPATCH_LEVEL);
        // Non-paged memory must pass at DISPATCH_LEVEL. If it did not, the first parameter would
        // hold this address instead of the paged one.
        PoolCheckAccess(nonPaged + 4, FALSE);
        PoolCheckAccess(paged + 4, TRUE);
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->code, DRIVER_IRQL_NOT_LESS_OR_EQUAL);
    EXPECT_EQ(seen->parameters[0], reinterpret_cast<ULONG_PTR>(paged + 4));
    EXPECT_EQ(seen->parameters[1], ULONG_PTR(DISPATCH_LEVEL));
    // The third parameter is 1 for a write, matching the TRUE passed for the paged access.
    EXPECT_EQ(seen->parameters[2], 1u);
    ExFreePool(paged);
    ExFreePool(nonPaged);
}

} // namespace
} // namespace pooltest
