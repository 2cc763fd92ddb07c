// A fresh emulated kernel per test (virtual clock unless the test's fixture
// says otherwise) and small helpers for the scenarios.
#pragma once

#include <ntddk.h>
#include <ntemu/clock.h>
#include <ntemu/kernel.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

constexpr LONGLONG kMillisecond = 10000; // 100 ns units
constexpr LONGLONG kSecond = 1000 * kMillisecond;

// Spins (the caller keeps running, so the virtual clock stands still) until
// the thread has reached a kernel wait.
inline void AwaitWaiting(PKTHREAD thread) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ntemu::ThreadIsWaiting(thread)) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the thread never waited";
        std::this_thread::yield();
    }
}

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { session_.emplace(Config()); }
    void TearDown() override { session_.reset(); }
    virtual ntemu::KernelConfig Config() { return {}; }

    static LARGE_INTEGER Relative(LONGLONG units) {
        LARGE_INTEGER value;
        value.QuadPart = -units;
        return value;
    }

    static NTSTATUS WaitFor(PVOID object, LONGLONG timeout) {
        LARGE_INTEGER interval = Relative(timeout);
        return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &interval);
    }

    static NTSTATUS WaitForever(PVOID object) {
        return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    }

private:
    std::optional<ntemu::KernelSession> session_;
};

struct Event : KEVENT {
    explicit Event(EVENT_TYPE type = NotificationEvent, BOOLEAN state = FALSE) {
        KeInitializeEvent(this, type, state);
    }
};
