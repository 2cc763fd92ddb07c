// Fixture of the kernel-service tests: a fresh emulated kernel per test and a
// pool checkpoint to find what a test leaves allocated.
#pragma once

#include "kservices.h"

#include <ntemu/kernel.h>
#include <ntemu/pool.h>
#include <ntemu/pool_testing.h>

#include <gtest/gtest.h>

class KernelTest : public ::testing::Test {
protected:
    // Blocks of the kernel services' tag still in use since the test began.
    ::testing::AssertionResult NoServiceBlocksLeft() const {
        return ntemu::NoPoolLeaks(checkpoint_, {DDK_POOL_TAG});
    }

    ntemu::KernelSession session_;
    ntemu::PoolCheckpoint checkpoint_;
};

// Runs the scope at DISPATCH_LEVEL.
class AtDispatchLevel {
public:
    AtDispatchLevel() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
    ~AtDispatchLevel() { KeLowerIrql(old_); }
    AtDispatchLevel(const AtDispatchLevel&) = delete;
    AtDispatchLevel& operator=(const AtDispatchLevel&) = delete;

private:
    KIRQL old_ = PASSIVE_LEVEL;
};
