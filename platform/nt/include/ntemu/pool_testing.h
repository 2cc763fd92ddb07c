// GoogleTest helpers for pool leak checks; for test programs only (the kernel
// library itself does not use GoogleTest).
#pragma once

#include <ntemu/pool.h>

#include <gtest/gtest.h>

namespace ntemu {

// Passes when no block of the tags (of any tag when none are given) that was
// allocated since the checkpoint is still in use; the failure message is the
// leak report. Use as EXPECT_TRUE(ntemu::NoPoolLeaks(checkpoint, {'Ddk '})).
inline ::testing::AssertionResult NoPoolLeaks(const PoolCheckpoint& checkpoint,
                                              const std::vector<ULONG>& tags = {}) {
    std::string report = checkpoint.LeakReport(tags);
    if (report.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << report;
}

// Checks at the end of its scope that nothing of the tags leaked within it.
class ExpectNoPoolLeaks {
public:
    explicit ExpectNoPoolLeaks(std::vector<ULONG> tags = {}) : tags_(std::move(tags)) {}
    ~ExpectNoPoolLeaks() { EXPECT_TRUE(NoPoolLeaks(checkpoint_, tags_)); }
    ExpectNoPoolLeaks(const ExpectNoPoolLeaks&) = delete;
    ExpectNoPoolLeaks& operator=(const ExpectNoPoolLeaks&) = delete;

private:
    PoolCheckpoint checkpoint_;
    std::vector<ULONG> tags_;
};

} // namespace ntemu
