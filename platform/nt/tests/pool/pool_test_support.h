// Shared helpers of the pool tests: tags, IRQL scopes and bug-check expectations.
#pragma once

#include <nt/ke.h>
#include <nt/pool.h>
#include <ntrtl.h>
#include <ntemu/kernel.h>
#include <ntemu/pool.h>
#include <ntemu/pool_testing.h>

#include <gtest/gtest.h>

namespace pooltest {

constexpr ULONG kTagDdk = ntemu::PoolTag("Ddk ");
constexpr ULONG kTagWdm = ntemu::PoolTag("Wdm ");
constexpr ULONG kTagTest = ntemu::PoolTag("Test");

// Runs at the given IRQL for the lifetime of the scope.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL irql) { KeRaiseIrql(irql, &previous_); }
    ~IrqlScope() { KeLowerIrql(previous_); }
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    KIRQL previous_;
};

// Each test runs in a fresh kernel, starts with a clean pool record and must
// give back what it took.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { ntemu::PoolResetForTests(); }
    void TearDown() override {
        EXPECT_TRUE(ntemu::NoPoolLeaks(checkpoint_));
        ntemu::PoolResetForTests();
    }

private:
    ntemu::KernelSession session_;
    ntemu::PoolCheckpoint checkpoint_;
};

} // namespace pooltest
