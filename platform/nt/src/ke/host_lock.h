// The host mutex under the kernel's dispatcher lock. Taking it free costs
// one compare-exchange and letting it go one exchange, as a host mutex does,
// but inline. A thread that finds it taken spins for a while before it sleeps
// on the host, where the host gives the machine more than one processor: the
// kernel holds it for a microsecond or less, and a sleep on it costs the
// sleeper a host task switch and the holder a host wake, which on a host
// whose other processors idle is a wake across processors (tens of
// microseconds of processor time for the two threads together).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ke {

class HostLock {
public:
    // How long a thread that finds the lock taken spins for it before it
    // sleeps on the host (0: it sleeps at once). The same for every lock.
    static void SetSpin(std::chrono::nanoseconds spin) {
        spinNs().store(static_cast<uint64_t>(spin.count()), std::memory_order_relaxed);
    }
    static std::chrono::nanoseconds Spin() {
        return std::chrono::nanoseconds(spinNs().load(std::memory_order_relaxed));
    }

    void lock() {
        uint32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
            [[unlikely]]
            LockTaken();
    }
    bool try_lock() {
        uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kSleepers) [[unlikely]]
            WakeOne();
    }

    // Host sleeps on the lock since the process started (for tests).
    static uint64_t Sleeps() { return sleeps().load(std::memory_order_relaxed); }

private:
    // kSleepers: taken, and a thread may sleep on the word; the release wakes one.
    static constexpr uint32_t kFree = 0, kTaken = 1, kSleepers = 2;
    static constexpr uint32_t kRoundsPerClockRead = 16;

    static std::atomic<uint64_t>& spinNs() {
        static std::atomic<uint64_t> value{0};
        return value;
    }
    static std::atomic<uint64_t>& sleeps() {
        static std::atomic<uint64_t> value{0};
        return value;
    }

    __attribute__((noinline)) void LockTaken() {
        const uint64_t budget = spinNs().load(std::memory_order_relaxed);
        if (budget != 0) {
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t round = 1;; ++round) {
                uint32_t seen = state_.load(std::memory_order_relaxed);
                // Taken from under threads asleep on it, it stays kTaken: the
                // release that let it go has woken one of them, which marks
                // the word again before it sleeps anew.
                if (seen == kFree && state_.compare_exchange_weak(seen, kTaken, std::memory_order_acquire,
                                                                  std::memory_order_relaxed))
                    return;
                if (round % kRoundsPerClockRead == 0 &&
                    static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count()) >= budget)
                    break;
                __builtin_ia32_pause();
            }
        }
        // From here the word says a thread may sleep on it; taking the lock
        // this way leaves it so, which costs the release one wake call at
        // most even when no one sleeps any more.
        while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) {
            sleeps().fetch_add(1, std::memory_order_relaxed);
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kSleepers, nullptr,
                    nullptr, 0);
        }
    }

    __attribute__((noinline)) void WakeOne() {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    std::atomic<uint32_t> state_{kFree};
};

// The same lock taken again by the thread that holds it without blocking,
// and let go when that thread has let it go as often as it took it.
class RecursiveHostLock {
public:
    void lock() {
        const pthread_t self = pthread_self();
        // Only the holder writes its own id here, so a thread reads its own
        // id back only while it holds the lock.
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        lock_.lock();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }
    bool try_lock() {
        const pthread_t self = pthread_self();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return true;
        }
        if (!lock_.try_lock())
            return false;
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }
    void unlock() {
        if (--depth_ != 0)
            return;
        owner_.store(pthread_t{}, std::memory_order_relaxed);
        lock_.unlock();
    }

private:
    HostLock lock_;
    std::atomic<pthread_t> owner_{};
    unsigned depth_ = 0;
};

} // namespace ke
