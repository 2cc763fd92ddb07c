// Failure injection: the n-th allocation, every allocation of a tag, or a
// seeded rate; each failure reaches the caller as null and repeats with the seed.
#include "pool_test_support.h"

#include <algorithm>
#include <vector>

namespace pooltest {
namespace {

using namespace ntemu;

using PoolInjection = PoolTest;

// Allocates `count` blocks of the tag, frees them, and returns which failed.
std::vector<bool> FailurePattern(int count, ULONG tag) {
    std::vector<bool> failed;
    std::vector<PVOID> blocks;
    for (int i = 0; i < count; ++i) {
        // A size of 16 is enough here, since only success or failure is recorded; each result goes
        // into `failed` at the index of its attempt.
        PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, tag);
        failed.push_back(p == nullptr);
        if (p)
            blocks.push_back(p);
    }
    // Freeing waits until the loop is over, so the allocations form one unbroken run and the
    // successful blocks are live together. Failed attempts never reach `blocks`, because freeing
    // null is itself a bug check.
    for (PVOID p : blocks)
        ExFreePool(p);
    return failed;
}

int Count(const std::vector<bool>& failed) {
    return static_cast<int>(std::count(failed.begin(), failed.end(), true));
}

TEST_F(PoolInjection, NthAllocationFromArmingFailsOnce) {
    // This allocation comes before arming and must not count. If it did, the third allocation
    // would be the one at index 1 of the pattern, not the one at index 2.
    ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, kTagDdk));
    PoolFailNthAllocation(3);
    std::vector<bool> failed = FailurePattern(6, kTagDdk);
    EXPECT_EQ(failed, (std::vector<bool>{false, false, true, false, false, false}));
    EXPECT_EQ(PoolInjectedFailures(), 1u);
    EXPECT_EQ(PoolUsageOfTag(kTagDdk).failures, 1u);
}

TEST_F(PoolInjection, NthAllocationOfATagCountsOnlyThatTag) {
    PoolFailNthAllocation(2, kTagWdm);
    // Five allocations of the other tag run between arming and the tagged ones. If they were
    // counted, the second of them would fail here and use up the rule.
    EXPECT_EQ(Count(FailurePattern(5, kTagDdk)), 0);
    EXPECT_EQ(FailurePattern(3, kTagWdm), (std::vector<bool>{false, true, false}));
}

TEST_F(PoolInjection, EveryAllocationOfAFailingTagFailsUntilCleared) {
    PoolFailAllocationsOfTag(kTagWdm);
    EXPECT_EQ(Count(FailurePattern(4, kTagWdm)), 4);
    EXPECT_EQ(Count(FailurePattern(4, kTagDdk)), 0);
    EXPECT_EQ(ExAllocatePoolWithQuotaTag(PagedPool, 8, kTagWdm), nullptr) << "quota routines share the rules";
    PoolClearFailureInjection();
    EXPECT_EQ(Count(FailurePattern(4, kTagWdm)), 0);
}

TEST_F(PoolInjection, SeededRateFailsTheSameAllocationsEachRun) {
    PoolFailAllocationsAtRate(0.3, 1234);
    std::vector<bool> first = FailurePattern(400, kTagDdk);
    // Arming again with the same seed has to restart the sequence from its beginning; a sequence
    // that merely continued would give `second` a different pattern.
    PoolFailAllocationsAtRate(0.3, 1234);
    std::vector<bool> second = FailurePattern(400, kTagDdk);
    PoolFailAllocationsAtRate(0.3, 99);
    std::vector<bool> otherSeed = FailurePattern(400, kTagDdk);
    PoolClearFailureInjection();

    EXPECT_EQ(first, second);
    EXPECT_NE(first, otherSeed);
    // A rate of 0.3 over 400 allocations gives about 120 failures with a standard deviation near
    // 9, so 80 and 160 leave more than four deviations on either side. The seed is fixed, so the
    // count does not vary from run to run.
    EXPECT_GT(Count(first), 80);
    EXPECT_LT(Count(first), 160);
}

TEST_F(PoolInjection, RateLimitedToATagLeavesOtherTagsAndTheirSequenceAlone) {
    PoolFailAllocationsAtRate(0.5, 7, kTagWdm);
    std::vector<bool> alone = FailurePattern(100, kTagWdm);
    PoolFailAllocationsAtRate(0.5, 7, kTagWdm);
    std::vector<bool> interleaved;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(Count(FailurePattern(1, kTagDdk)), 0);
        // Each call makes a single allocation, so index 0 is its whole result. An untargeted
        // allocation precedes every targeted one; if it drew from the seeded sequence, the two
        // patterns would drift apart.
        interleaved.push_back(FailurePattern(1, kTagWdm)[0]);
    }
    EXPECT_EQ(alone, interleaved);
}

TEST_F(PoolInjection, ResetClearsRulesAndCounters) {
    PoolFailAllocationsOfTag(kTagDdk);
    // The returned pattern is dropped: the call is made to raise the failure counters, so that the
    // zeros read after the reset mean something.
    FailurePattern(2, kTagDdk);
    PoolResetForTests();
    EXPECT_EQ(PoolInjectedFailures(), 0u);
    EXPECT_EQ(PoolUsageOfTag(kTagDdk).failures, 0u);
    EXPECT_EQ(Count(FailurePattern(2, kTagDdk)), 0);
}

} // namespace
} // namespace pooltest
