// The host lock under the dispatcher lock: one holder at a time whether the
// others spin or sleep for it, a thread asleep on it wakes when it is let go,
// and a spin long enough for the holder takes it without a host sleep; the
// recursive form lets its holder take it again and goes to another thread
// only once the holder has let it go as often as it took it.
#include "../../src/ke/host_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Restores the process-wide spin after a test.
class HostLockTest : public ::testing::Test {
protected:
    void TearDown() override { ke::HostLock::SetSpin(saved_); }

private:
    std::chrono::nanoseconds saved_ = ke::HostLock::Spin();
};

struct ExclusionCase {
    const char* name;
    std::chrono::nanoseconds spin;
    int threads;
    std::chrono::microseconds heldFor; // each holder's time inside, besides the count
};

TEST_F(HostLockTest, OneHolderAtATimeWhetherWaitersSpinOrSleep) {
    const ExclusionCase cases[] = {
        {"sleep at once, short holds", 0ns, 4, 0us},
        {"spin 10 us, short holds", 10us, 4, 0us},
        {"spin 10 us, holds longer than the spin", 10us, 3, 30us},
        {"spin 1 ms, more threads than it could serve", 1ms, 8, 0us},
    };
    for (const ExclusionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ke::HostLock::SetSpin(c.spin);
        ke::HostLock lock;
        long counter = 0; // changed only by the holder: no atomics
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        const int rounds = c.heldFor.count() ? 200 : 20000;
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) {
                    lock.lock();
                    if (inside.fetch_add(1) != 0)
                        overlapped = true;
                    const long seen = counter;
                    if (c.heldFor.count())
                        std::this_thread::sleep_for(c.heldFor);
                    counter = seen + 1;
                    inside.fetch_sub(1);
                    lock.unlock();
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_FALSE(overlapped);
        EXPECT_EQ(counter, static_cast<long>(c.threads) * rounds);
        EXPECT_TRUE(lock.try_lock()) << "the lock was left taken";
        lock.unlock();
    }
}

// A thread that must sleep for the lock (no spin, or a spin shorter than the
// hold) takes it once it is let go; one whose spin outlasts the hold never
// sleeps on the host.
TEST_F(HostLockTest, AWaiterTakesTheLockWhenItIsLetGoAfterSleepingOrSpinning) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds spin;
        std::chrono::milliseconds held;
        bool sleeps;
    };
    const Case cases[] = {
        {"no spin: sleeps", 0ns, 20ms, true},
        {"spin shorter than the hold: sleeps", 1ms, 30ms, true},
        {"spin longer than the hold: no sleep", 2s, 5ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ke::HostLock::SetSpin(c.spin);
        static ke::HostLock lock; // outlives a waiter left stuck by a failure
        lock.lock();
        const uint64_t sleepsBefore = ke::HostLock::Sleeps();
        std::promise<void> took;
        std::future<void> tookLock = took.get_future();
        std::atomic<bool> tried{false};
        std::thread([&lock = lock, &tried, took = std::move(took)]() mutable {
            tried = true;
            lock.lock();
            took.set_value();
            lock.unlock();
        }).detach();
        while (!tried)
            std::this_thread::yield();
        EXPECT_EQ(tookLock.wait_for(c.held), std::future_status::timeout) << "taken while held";
        lock.unlock();
        ASSERT_EQ(tookLock.wait_for(5s), std::future_status::ready) << "the waiter was not woken";
        EXPECT_EQ(ke::HostLock::Sleeps() > sleepsBefore, c.sleeps);
        // The waiter lets the lock go right after it said it took it.
        while (!lock.try_lock())
            std::this_thread::yield();
        lock.unlock();
    }
}

TEST_F(HostLockTest, TheRecursiveLockGoesToAnotherThreadOnlyAfterItsHolderLetItGoAsOftenAsItTookIt) {
    ke::HostLock::SetSpin(0ns);
    for (const int depth : {1, 2, 5}) {
        SCOPED_TRACE(depth);
        ke::RecursiveHostLock lock;
        for (int i = 0; i < depth; ++i) {
            if (i % 2)
                ASSERT_TRUE(lock.try_lock()) << "the holder takes it again";
            else
                lock.lock();
        }
        std::atomic<bool> taken{false};
        std::thread other([&] {
            EXPECT_FALSE(lock.try_lock()) << "taken by another thread while held";
            lock.lock();
            taken = true;
            lock.unlock();
        });
        for (int i = depth; i > 0; --i) {
            std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(taken) << "taken with " << i << " takes of the holder left";
            lock.unlock();
        }
        other.join();
        EXPECT_TRUE(taken);
    }
    // Held by turns from several threads, nested, one holder at a time.
    ke::RecursiveHostLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                std::lock_guard outer(lock);
                const long seen = counter;
                std::lock_guard inner(lock);
                counter = seen + 1;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 4 * 5000);
}

} // namespace
