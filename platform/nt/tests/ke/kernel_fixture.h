// A fresh emulated kernel per test, on the virtual clock unless a test says otherwise.
#pragma once

#include <ntddk.h>
#include <ntemu/clock.h>
#include <ntemu/kernel.h>

#include <gtest/gtest.h>

#include <optional>

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { session_.emplace(Config()); }
    void TearDown() override { session_.reset(); }
    virtual ntemu::KernelConfig Config() { return {}; }

    static LARGE_INTEGER Relative(LONGLONG units100ns) {
        LARGE_INTEGER value;
        value.QuadPart = -units100ns;
        return value;
    }

private:
    std::optional<ntemu::KernelSession> session_;
};

constexpr LONGLONG kMillisecond = 10000;
constexpr LONGLONG kSecond = 10000000;
