// The machine on a chosen set of host processors: every host thread of the
// machine runs there (emulated threads of user processes and the system
// process, DPC processors, workers, the clock, host threads that enter the
// kernel from outside), the set is clamped to what the process may use, the
// booting thread gets its own mask back, and a machine on one host processor
// still makes progress where one thread spins for another.
#include "kernel_fixture.h"

#include <ntemu/objects.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using Cpus = std::set<int>;

Cpus FromSet(const cpu_set_t& set) {
    Cpus cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.insert(cpu);
    return cpus;
}

// Where the calling host thread may run, as the host sees it.
Cpus ThisThreadMay() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
    return FromSet(set);
}

Cpus TaskMay(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(tid, sizeof set, &set) != 0)
        return {}; // the task has ended meanwhile
    return FromSet(set);
}

// A host thread of the machine may run on the machine's host processors:
// all of them, or, once a wake on the virtual clock tied it to its waker's
// host processor, that one of them.
bool OnTheMachines(const Cpus& may, const Cpus& machine) {
    return may == machine || (may.size() == 1 && machine.count(*may.begin()) == 1);
}

std::set<pid_t> HostTasks() {
    std::set<pid_t> tasks;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                tasks.insert(static_cast<pid_t>(std::stol(entry->d_name)));
        closedir(dir);
    }
    return tasks;
}

// What each kind of host thread of the machine saw of its own placement
// and of its host scheduling policy.
struct Seen {
    std::mutex lock;
    std::vector<std::pair<std::string, Cpus>> where;
    std::vector<std::pair<std::string, int>> policies;
    void Note(const std::string& who) {
        Cpus cpus = ThisThreadMay();
        const int policy = sched_getscheduler(0);
        std::lock_guard guard(lock);
        where.emplace_back(who, std::move(cpus));
        policies.emplace_back(who, policy);
    }
};

struct DpcProbe {
    KDPC dpc;
    Seen* seen = nullptr;
    ULONG processor = 0;
    ULONG ranOn = ~0u;
    Event done;
};

struct WorkProbe {
    WORK_QUEUE_ITEM item;
    Seen* seen = nullptr;
    Event done;
};

// Runs one of each kind of the machine's threads and has each note where it
// may run: a thread of a user process, the thread RunInProcess makes, a
// system thread, a DPC on each processor, a work item, and a host thread
// started before the boot that then makes an emulated thread and enters the
// kernel itself.
void VisitEveryKindOfThread(Seen& seen, ULONG processors) {
    PEPROCESS user = ntemu::CreateUserProcess({});
    {
        ntemu::EmulatedThread thread(user, [&] { seen.Note("a thread of a user process"); });
    }
    ntemu::RunInProcess(user, [&] { seen.Note("RunInProcess"); });
    ntemu::EndProcess(user, STATUS_SUCCESS);

    struct SystemProbe {
        Seen* seen;
        Event done;
    } system{&seen, Event{}};
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID context) {
                      auto* probe = static_cast<SystemProbe*>(context);
                      probe->seen->Note("a system thread");
                      KeSetEvent(&probe->done, 0, FALSE);
                  },
                  &system),
              STATUS_SUCCESS);
    KeWaitForSingleObject(&system.done, Executive, KernelMode, FALSE, nullptr);
    ZwClose(handle);

    std::vector<std::unique_ptr<DpcProbe>> dpcs;
    for (ULONG i = 0; i < processors; ++i) {
        auto probe = std::make_unique<DpcProbe>();
        probe->seen = &seen;
        probe->processor = i;
        KeInitializeDpc(
            &probe->dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                auto* p = static_cast<DpcProbe*>(context);
                p->ranOn = KeGetCurrentProcessorNumber();
                p->seen->Note("a DPC on processor " + std::to_string(p->processor));
                KeSetEvent(&p->done, 0, FALSE);
            },
            probe.get());
        KeSetTargetProcessorDpc(&probe->dpc, static_cast<CCHAR>(i));
        dpcs.push_back(std::move(probe));
    }
    for (auto& probe : dpcs)
        KeInsertQueueDpc(&probe->dpc, nullptr, nullptr);
    for (auto& probe : dpcs) {
        KeWaitForSingleObject(&probe->done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(probe->ranOn, probe->processor);
    }

    WorkProbe work;
    work.seen = &seen;
    ExInitializeWorkItem(
        &work.item,
        [](PVOID context) {
            auto* p = static_cast<WorkProbe*>(context);
            p->seen->Note("a work item");
            KeSetEvent(&p->done, 0, FALSE);
        },
        &work);
    ExQueueWorkItem(&work.item, DelayedWorkQueue);
    KeWaitForSingleObject(&work.done, Executive, KernelMode, FALSE, nullptr);
}

// A host thread that exists before the boot, so it inherits nothing of the
// machine's placement from its creator; once told, it starts an emulated
// thread of the system process, then enters the kernel itself.
class OutsideThread {
public:
    explicit OutsideThread(Seen& seen) : seen_(seen), host_([this] { Run(); }) {}
    ~OutsideThread() {
        Go();
        host_.join();
    }
    void Go() {
        std::lock_guard guard(lock_);
        go_ = true;
        changed_.notify_all();
    }

private:
    void Run() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return go_; });
        lock.unlock();
        if (!ntemu::IsBooted())
            return;
        {
            ntemu::EmulatedThread thread(nullptr, [&] { seen_.Note("an emulated thread started from outside"); });
        }
        KeGetCurrentThread();
        seen_.Note("a host thread that entered the kernel");
    }

    Seen& seen_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool go_ = false;
    std::thread host_;
};

class HostPlacementTest : public ::testing::TestWithParam<ULONG> {};

TEST_P(HostPlacementTest, EveryHostThreadOfTheMachineRunsOnTheChosenProcessors) {
    const ULONG wanted = GetParam();
    const Cpus allowed = ThisThreadMay();
    if (allowed.size() < wanted)
        GTEST_SKIP() << "the process may use " << allowed.size() << " host processors";
    const std::set<pid_t> before = HostTasks();
    Seen seen;
    std::optional<OutsideThread> outside(std::in_place, seen);
    ntemu::KernelConfig config;
    config.hostProcessors = wanted;
    Cpus chosen;
    std::set<pid_t> during;
    {
        ntemu::KernelSession session(config);
        const std::vector<int> order = ntemu::MachineHostProcessors();
        chosen = Cpus(order.begin(), order.end());
        ASSERT_EQ(order.size(), wanted);
        ASSERT_EQ(chosen.size(), wanted) << "each chosen once";
        EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), chosen.begin(), chosen.end()));
        seen.Note("the booting thread");
        VisitEveryKindOfThread(seen, config.processorCount);
        outside->Go();
        outside.reset();
        during = HostTasks();
        // The machine's own host threads (the clock, the DPC processors,
        // the workers) are the tasks that came with the boot.
        for (pid_t task : during) {
            const Cpus may = TaskMay(task);
            if (!before.count(task) && !may.empty()) {
                EXPECT_TRUE(OnTheMachines(may, chosen)) << "host task " << task;
            }
        }
    }
    EXPECT_GT(during.size(), before.size() + config.processorCount) << "the machine's threads were seen";
    ASSERT_EQ(seen.where.size(), 7u + config.processorCount);
    for (const auto& [who, cpus] : seen.where)
        EXPECT_TRUE(OnTheMachines(cpus, chosen)) << who;
    EXPECT_EQ(ThisThreadMay(), allowed) << "the booting thread gets its mask back at shutdown";
}

INSTANTIATE_TEST_SUITE_P(OneAndTwo, HostPlacementTest, ::testing::Values(1u, 2u));

TEST(HostPlacement, MoreThanAllowedIsClampedAndNoneAsksForNoPlacement) {
    const Cpus allowed = ThisThreadMay();
    struct Case {
        ULONG wanted;
        size_t chosen; // size of MachineHostProcessors()
    } cases[] = {{static_cast<ULONG>(allowed.size()) + 5, allowed.size()}, {~0u, allowed.size()}, {0, 0}};
    for (const Case& c : cases) {
        ntemu::KernelConfig config;
        config.hostProcessors = c.wanted;
        Seen seen;
        {
            ntemu::KernelSession session(config);
            EXPECT_EQ(ntemu::MachineHostProcessors().size(), c.chosen) << c.wanted;
            VisitEveryKindOfThread(seen, config.processorCount);
        }
        for (const auto& [who, cpus] : seen.where)
            EXPECT_TRUE(OnTheMachines(cpus, allowed)) << who << ", " << c.wanted << " wanted";
        EXPECT_EQ(ThisThreadMay(), allowed);
    }
}

// The kernel's own host threads (a thread of a user process, a system
// thread, the DPC processors, a worker) run under the host's batch policy
// unless the session asks otherwise; then they keep their maker's. A host
// thread that only enters the kernel keeps its own either way.
TEST(HostScheduling, TheKernelsOwnHostThreadsRunUnderTheBatchPolicyUnlessAskedNotTo) {
    const int ownPolicy = sched_getscheduler(0);
    ASSERT_NE(ownPolicy, SCHED_BATCH) << "the test program itself runs under the batch policy";
    struct Case {
        bool batch;
        int expected;
    } cases[] = {{true, SCHED_BATCH}, {false, ownPolicy}};
    for (const Case& c : cases) {
        ntemu::KernelConfig config;
        config.batchHostScheduling = c.batch;
        Seen seen;
        {
            ntemu::KernelSession session(config);
            VisitEveryKindOfThread(seen, config.processorCount);
            seen.Note("the booting thread");
        }
        ASSERT_EQ(seen.policies.size(), 5u + config.processorCount);
        for (const auto& [who, policy] : seen.policies)
            EXPECT_EQ(policy, who == "the booting thread" ? ownPolicy : c.expected)
                << who << (c.batch ? ", batch asked for" : ", batch not asked for");
    }
    EXPECT_EQ(sched_getscheduler(0), ownPolicy);
}

// ---- progress on one host processor ------------------------------------------------------------
class OneHostProcessorTest : public KernelTest {
protected:
    ntemu::KernelConfig Config() override {
        ntemu::KernelConfig config;
        config.hostProcessors = 1;
        config.waitSpin = ntemu::WaitSpin::Always;
        return config;
    }
};

struct Contended {
    KSPIN_LOCK lock;
    ULONG count = 0; // guarded by the lock, not atomic: a lost update shows
    static constexpr ULONG kRounds = 3000;
    void Round() {
        const ULONG seen = count;
        for (int i = 0; i < 16; ++i)
            YieldProcessor(); // held long enough for the host to take the holder off
        count = seen + 1;
    }
};

struct ContendingDpc {
    KDPC dpc;
    Contended* shared = nullptr;
    Event done;
};

TEST_F(OneHostProcessorTest, ThreadsAndDpcsContendingForASpinLockAllFinish) {
    ASSERT_EQ(ntemu::MachineHostProcessors().size(), 1u);
    Contended shared;
    KeInitializeSpinLock(&shared.lock);
    constexpr int kThreads = 4;
    std::vector<ntemu::EmulatedThread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(nullptr, [&] {
            for (ULONG i = 0; i < Contended::kRounds; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&shared.lock, &old);
                shared.Round();
                KeReleaseSpinLock(&shared.lock, old);
            }
        });
    // Each processor's DPC takes the same lock at DISPATCH_LEVEL meanwhile.
    ContendingDpc dpcs[2];
    for (ULONG p = 0; p < 2; ++p) {
        dpcs[p].shared = &shared;
        KeInitializeDpc(
            &dpcs[p].dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                auto* d = static_cast<ContendingDpc*>(context);
                for (ULONG i = 0; i < Contended::kRounds; ++i) {
                    KeAcquireSpinLockAtDpcLevel(&d->shared->lock);
                    d->shared->Round();
                    KeReleaseSpinLockFromDpcLevel(&d->shared->lock);
                }
                KeSetEvent(&d->done, 0, FALSE);
            },
            &dpcs[p]);
        KeSetTargetProcessorDpc(&dpcs[p].dpc, static_cast<CCHAR>(p));
        KeInsertQueueDpc(&dpcs[p].dpc, nullptr, nullptr);
    }
    for (auto& thread : threads)
        thread.join();
    for (auto& dpc : dpcs)
        EXPECT_EQ(WaitForever(&dpc.done), STATUS_SUCCESS);
    EXPECT_EQ(shared.count, (kThreads + 2) * Contended::kRounds);
}

TEST_F(OneHostProcessorTest, ThreadsThatWakeEachOtherNeverSpinForTheWake) {
    // With the spin asked for every wait, a machine on one host processor
    // still sleeps at once: a spinner would only keep its waker off the
    // processor.
    Event ping(SynchronizationEvent), pong(SynchronizationEvent);
    constexpr int kRounds = 300;
    ntemu::EmulatedThread partner(nullptr, [&] {
        for (int i = 0; i < kRounds; ++i) {
            WaitForever(&ping);
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        KeSetEvent(&ping, 0, FALSE);
        WaitForever(&pong);
    }
    partner.join();
    const ntemu::WaitSpinCounts counts = ntemu::WaitSpinCountsSinceBoot();
    EXPECT_GE(counts.blocks, static_cast<ULONGLONG>(kRounds));
    EXPECT_EQ(counts.spins, 0u);
}

TEST_F(OneHostProcessorTest, ADpcThatWaitsForTheThreadItWokeFinishes) {
    // The DPC wakes a thread and then waits for what that thread does after
    // its wait; on one host processor the thread can only get there once
    // the host takes the DPC's processor thread off.
    struct Handshake {
        KDPC dpc;
        Event wake, done;
        std::atomic<bool> after{false};
        bool sawIt = false;
    } hand;
    KeInitializeDpc(
        &hand.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* h = static_cast<Handshake*>(context);
            KeSetEvent(&h->wake, 0, FALSE);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!h->after.load() && std::chrono::steady_clock::now() < limit)
                YieldProcessor();
            h->sawIt = h->after.load();
            KeSetEvent(&h->done, 0, FALSE);
        },
        &hand);
    ntemu::EmulatedThread woken(nullptr, [&] {
        WaitForever(&hand.wake);
        hand.after = true;
    });
    AwaitWaiting(woken.thread());
    KeInsertQueueDpc(&hand.dpc, nullptr, nullptr);
    EXPECT_EQ(WaitForever(&hand.done), STATUS_SUCCESS);
    woken.join();
    EXPECT_TRUE(hand.sawIt);
}

} // namespace
