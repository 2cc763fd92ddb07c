// Where a woken thread starts on the host. On the virtual clock with several
// host processors a host wake ties the woken thread to the host processor its
// waker runs on; on one host processor, and on the paced and real clocks, its
// mask stays the machine's. A woken thread that waited over a millisecond
// behind its waker gets the machine's mask back and is left to the host for
// its next sixteen host wakes. Host threads that entered the kernel from
// outside are never tied. A thread does not spin for its own wake while
// a thread it woke waits to start on its host processor.
#include "kernel_fixture.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Cpus = std::set<int>;

Cpus ThisThreadMay() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
    Cpus cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.insert(cpu);
    return cpus;
}

void RunOnlyOn(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
}

NTSTATUS WaitForever(PVOID object) {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

ULONGLONG HostNowNs() {
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

// Whether the host task sleeps (its state in /proc is S).
bool HostTaskSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// A thread that waits for `wake` over and over; each time it runs again it
// notes where it may run, on which host processor it runs and when.
struct Sleeper {
    struct Start {
        Cpus may;
        int cpu = -1;
        ULONGLONG atNs = 0;
    };
    explicit Sleeper(ULONG rounds) : starts(rounds) {
        thread = std::make_unique<ntemu::EmulatedThread>(nullptr, [this] {
            tid.store(gettid());
            for (Start& start : starts) {
                WaitForever(&wake);
                if (stop.load())
                    break;
                start.atNs = HostNowNs();
                start.cpu = sched_getcpu();
                start.may = ThisThreadMay();
                started.fetch_add(1);
            }
        });
    }
    // Until the thread waits for the wake, asleep on the host (a spinning
    // thread sees its wake itself and takes no host wake). Yields meanwhile,
    // so a thread tied to the caller's host processor gets to run.
    void AwaitAsleep() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tid.load() == 0 || !ntemu::ThreadIsWaiting(thread->thread()) || !HostTaskSleeps(tid.load())) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the sleeper never slept on the host";
            sched_yield();
        }
    }
    void AwaitStarts(ULONG count) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (started.load() < count) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the sleeper never ran again";
            sched_yield();
        }
    }

    Event wake{SynchronizationEvent};
    std::vector<Start> starts;
    std::atomic<pid_t> tid{0};
    std::atomic<ULONG> started{0};
    std::atomic<bool> stop{false}; // the next wake ends it
    std::unique_ptr<ntemu::EmulatedThread> thread;
};

// Every test needs two host processors at least: one for the waker, another
// the woken thread may be started on.
class WakePlacement : public ::testing::Test {
protected:
    void SetUp() override {
        allowed = ThisThreadMay();
        if (allowed.size() < 2)
            GTEST_SKIP() << "the process may use one host processor";
    }
    Cpus allowed;
};

struct PlacementCase {
    const char* name;
    ntemu::ClockMode clock;
    ULONG hostProcessors;
    bool tied; // the woken thread starts tied to its waker's host processor
};

TEST_F(WakePlacement, AWokenThreadStartsOnItsWakersHostProcessorOnlyOnTheVirtualClockWithSeveral) {
    const PlacementCase cases[] = {
        {"virtual, every host processor", ntemu::ClockMode::Virtual, 0, true},
        {"virtual, two host processors", ntemu::ClockMode::Virtual, 2, true},
        {"virtual, one host processor", ntemu::ClockMode::Virtual, 1, false},
        {"paced, every host processor", ntemu::ClockMode::Paced, 0, false},
        {"real, every host processor", ntemu::ClockMode::Real, 0, false},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        ntemu::KernelConfig config;
        config.clockMode = c.clock;
        config.hostProcessors = c.hostProcessors;
        config.waitSpin = ntemu::WaitSpin::Off; // every wait sleeps on the host
        ntemu::KernelSession session(config);
        const std::vector<int> chosen = ntemu::MachineHostProcessors();
        const Cpus machine = chosen.empty() ? allowed : Cpus(chosen.begin(), chosen.end());
        // The waker runs on the machine's last host processor; the sleeper
        // was started wherever the host put it.
        const int wakerCpu = *machine.rbegin();
        Sleeper sleeper(1);
        sleeper.AwaitAsleep();
        ntemu::WaitSpinCounts before, after;
        ntemu::EmulatedThread waker(nullptr, [&] {
            RunOnlyOn(wakerCpu);
            before = ntemu::WaitSpinCountsSinceBoot();
            KeSetEvent(&sleeper.wake, 0, FALSE);
            sleeper.AwaitStarts(1);
            after = ntemu::WaitSpinCountsSinceBoot();
        });
        waker.join();
        sleeper.thread->join();
        const Sleeper::Start& start = sleeper.starts[0];
        if (c.tied) {
            // A loaded host may have kept it waiting over a millisecond
            // behind another task there: then it has the machine's mask back.
            if (after.followReleases == before.followReleases) {
                EXPECT_EQ(start.may, Cpus{wakerCpu});
                EXPECT_EQ(start.cpu, wakerCpu);
            } else {
                EXPECT_EQ(start.may, machine);
            }
            EXPECT_EQ(after.followingWakes - before.followingWakes, 1u);
            EXPECT_EQ(after.followPins - before.followPins, 1u) << "a host call ties its mask";
        } else {
            EXPECT_EQ(start.may, machine);
            EXPECT_EQ(after.followingWakes, before.followingWakes);
            EXPECT_EQ(after.followPins, 0u);
        }
    }
}

TEST_F(WakePlacement, AHostThreadThatEnteredTheKernelFromOutsideIsNeverTied) {
    ntemu::KernelConfig config;
    config.waitSpin = ntemu::WaitSpin::Off;
    ntemu::KernelSession session(config);
    PKTHREAD self = KeGetCurrentThread();
    const pid_t tid = gettid();
    Event wake(SynchronizationEvent);
    ntemu::WaitSpinCounts before, after;
    ntemu::EmulatedThread waker(nullptr, [&] {
        RunOnlyOn(*allowed.rbegin());
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ntemu::ThreadIsWaiting(self) || !HostTaskSleeps(tid)) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the test's thread never slept on the host";
            sched_yield();
        }
        before = ntemu::WaitSpinCountsSinceBoot();
        KeSetEvent(&wake, 0, FALSE);
    });
    EXPECT_EQ(WaitForever(&wake), STATUS_SUCCESS);
    after = ntemu::WaitSpinCountsSinceBoot();
    waker.join();
    const Cpus may = ThisThreadMay();
    if (may != allowed) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : allowed)
            CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    EXPECT_EQ(may, allowed);
    EXPECT_EQ(after.followingWakes, before.followingWakes);
}

TEST_F(WakePlacement, AThreadWokenAgainFromTheSameHostProcessorNeedsNoHostCall) {
    ntemu::KernelConfig config;
    config.waitSpin = ntemu::WaitSpin::Off;
    ntemu::KernelSession session(config);
    constexpr ULONG kRounds = 3;
    Sleeper sleeper(kRounds);
    const int wakerCpu = *allowed.begin();
    ntemu::WaitSpinCounts before, after;
    ntemu::EmulatedThread waker(nullptr, [&] {
        RunOnlyOn(wakerCpu);
        before = ntemu::WaitSpinCountsSinceBoot();
        for (ULONG round = 0; round < kRounds; ++round) {
            sleeper.AwaitAsleep();
            KeSetEvent(&sleeper.wake, 0, FALSE);
            sleeper.AwaitStarts(round + 1);
        }
        after = ntemu::WaitSpinCountsSinceBoot();
    });
    waker.join();
    sleeper.thread->join();
    if (after.followReleases != before.followReleases)
        GTEST_SKIP() << "the host kept the woken thread waiting over a millisecond";
    for (const Sleeper::Start& start : sleeper.starts)
        EXPECT_EQ(start.may, Cpus{wakerCpu});
    EXPECT_EQ(after.followingWakes - before.followingWakes, kRounds);
    EXPECT_EQ(after.followPins - before.followPins, 1u) << "tied once, then found tied there";
}

TEST_F(WakePlacement, AWokenThreadKeptWaitingByItsWakerIsGivenBackToTheHostForSixteenWakes) {
    ntemu::KernelConfig config;
    config.waitSpin = ntemu::WaitSpin::Off;
    ntemu::KernelSession session(config);
    // The waker keeps its host processor for 20 ms after a wake (the host
    // may still take it off sooner), until a woken thread that waited over a
    // millisecond is given back; then the sixteen wakes after it leave it to
    // the host and the seventeenth ties it again.
    constexpr ULONG kAttempts = 8, kAfter = 17;
    Sleeper sleeper(kAttempts + kAfter + 1); // and the wake that ends it
    const int wakerCpu = *allowed.rbegin();
    std::vector<ULONGLONG> wokenAtNs(kAttempts + kAfter);
    std::vector<ntemu::WaitSpinCounts> counts(kAttempts + kAfter + 1);
    ULONG attempts = 0;
    bool released = false;
    ntemu::EmulatedThread waker(nullptr, [&] {
        RunOnlyOn(wakerCpu);
        counts[0] = ntemu::WaitSpinCountsSinceBoot();
        ULONG round = 0;
        auto wake = [&](bool keepProcessor) {
            sleeper.AwaitAsleep();
            wokenAtNs[round] = HostNowNs();
            KeSetEvent(&sleeper.wake, 0, FALSE);
            if (keepProcessor) {
                // Work that goes on in parallel with the woken thread's (it
                // never yields the host processor, as the platform's pause does).
                const ULONGLONG until = HostNowNs() + 20'000'000;
                while (HostNowNs() < until) {
                }
            }
            sleeper.AwaitStarts(round + 1);
            counts[round + 1] = ntemu::WaitSpinCountsSinceBoot();
            ++round;
        };
        while (round < kAttempts && !released) {
            wake(true);
            released = counts[round].followReleases != counts[round - 1].followReleases;
        }
        attempts = round;
        for (ULONG i = 0; released && i < kAfter; ++i)
            wake(false);
        sleeper.stop = true;
        sleeper.AwaitAsleep();
        KeSetEvent(&sleeper.wake, 0, FALSE);
    });
    waker.join();
    sleeper.thread->join();
    for (ULONG round = 0; round < attempts; ++round) {
        SCOPED_TRACE("wake " + std::to_string(round + 1) + " behind a busy waker");
        const ULONGLONG waitedNs = sleeper.starts[round].atNs - wokenAtNs[round];
        const ULONGLONG releases = counts[round + 1].followReleases - counts[round].followReleases;
        // The test's interval holds the kernel's (taken before the wake, after
        // the start): under it the kernel saw no long wait; well over it (the
        // two may differ by a preemption between them), it did.
        if (waitedNs < 1'000'000) {
            EXPECT_EQ(releases, 0u) << waitedNs << " ns";
        } else if (waitedNs > 3'000'000) {
            EXPECT_EQ(releases, 1u) << waitedNs << " ns";
        }
        EXPECT_EQ(sleeper.starts[round].may, releases ? allowed : Cpus{wakerCpu})
            << waitedNs << " ns, " << releases << " release(s): the mask goes with the release";
    }
    if (!released)
        GTEST_SKIP() << "the host never kept the woken thread waiting over a millisecond";
    for (ULONG i = 0; i < kAfter; ++i) {
        const ULONG round = attempts + i;
        SCOPED_TRACE("wake " + std::to_string(i + 1) + " after the release");
        const bool tied = i == kAfter - 1;
        EXPECT_EQ(counts[round + 1].followingWakes - counts[round].followingWakes, tied ? 1u : 0u);
        // The tied wake may itself wait over a millisecond on a loaded host:
        // then it starts with the machine's mask back.
        const bool releasedAgain = counts[round + 1].followReleases != counts[round].followReleases;
        EXPECT_TRUE(tied || !releasedAgain) << "an untied wake released";
        EXPECT_EQ(sleeper.starts[round].may, tied && !releasedAgain ? Cpus{wakerCpu} : allowed);
    }
}

TEST_F(WakePlacement, AWakerDoesNotSpinForItsOwnWakeWhileTheThreadItWokeWaitsForItsProcessor) {
    ntemu::KernelConfig config;
    config.waitSpin = ntemu::WaitSpin::Always; // every wait spins, but for this rule
    ntemu::KernelSession session(config);
    Event answer(SynchronizationEvent);
    Sleeper sleeper(1);
    {
        // Nothing else runs: the sleeper's spin ends and it sleeps on the host.
        ntemu::ExternalWaitScope outside;
        sleeper.AwaitAsleep();
    }
    std::atomic<bool> answered{false};
    ntemu::EmulatedThread answerer(nullptr, [&] {
        sleeper.AwaitStarts(1);
        answered = true;
        KeSetEvent(&answer, 0, FALSE);
    });
    ntemu::WaitSpinCounts before, after;
    ntemu::EmulatedThread waker(nullptr, [&] {
        RunOnlyOn(*allowed.begin());
        KeSetEvent(&sleeper.wake, 0, FALSE);
        before = ntemu::WaitSpinCountsSinceBoot();
        // A wait satisfied only once the woken thread has run.
        WaitForever(&answer);
        after = ntemu::WaitSpinCountsSinceBoot();
    });
    waker.join();
    answerer.join();
    sleeper.thread->join();
    EXPECT_TRUE(answered.load());
    if (after.followReleases == before.followReleases) {
        EXPECT_EQ(sleeper.starts[0].may, Cpus{*allowed.begin()}) << "tied to the waker's";
    }
    // The blocks that ended meanwhile are the waker's and the sleeper's
    // (which may have spun before it slept, until nothing else ran): the
    // waker, woken while it spun, would show as a wake caught by a spin.
    EXPECT_EQ(after.wokenInSpin - before.wokenInSpin, 0u) << "the waker spun on the woken thread's processor";
    EXPECT_EQ(after.hostSleeps - before.hostSleeps, after.blocks - before.blocks) << "each block slept on the host";
}

} // namespace
