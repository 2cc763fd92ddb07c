// Demonstration of the emulated kernel core: two processors running DPCs at
// the same time, a timer with its DPC, a work item, and the pool's report.
#include <ntddk.h>
#include <ntemu/clock.h>
#include <ntemu/kernel.h>
#include <ntemu/pool.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr ULONG kDemoTag = 0x44656D6F; // 'Demo'

// The kernel clock counts units of 100 nanoseconds, 10000 to the millisecond, so 25000 becomes
// 2.5.
double Milliseconds() {
    return static_cast<double>(ntemu::Now()) / 10000.0;
}

// Two DPCs that each wait, spinning at DISPATCH_LEVEL, for the other to start.
struct Meeting {
    // Both processors raise this counter at once, so it is atomic. Each DPC writes only its own
    // slot of the two arrays, which need no lock.
    std::atomic<int> started{0};
    ULONG processor[2] = {};
    bool sawOther[2] = {};
};

struct Side {
    Meeting* meeting;
    int index;
};

void MeetingDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* side = static_cast<Side*>(context);
    Meeting& meeting = *side->meeting;
    meeting.processor[side->index] = KeGetCurrentProcessorNumber();
    ++meeting.started;
    // The limit uses the host's steady clock rather than the emulated one, so a DPC whose partner
    // never starts gives up after five real seconds instead of spinning for good.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (meeting.started < 2 && std::chrono::steady_clock::now() < limit)
        YieldProcessor();
    // The loop can end by meeting or by time-out, so the count is read once more to tell which it
    // was.
    meeting.sawOther[side->index] = meeting.started == 2;
}

struct TimerRun {
    double firedAt = 0;
    ULONG processor = 0;
    KIRQL irql = 0;
    KEVENT done;
};

void TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* run = static_cast<TimerRun*>(context);
    run->firedAt = Milliseconds();
    run->processor = KeGetCurrentProcessorNumber();
    run->irql = KeGetCurrentIrql();
    // The event is set last, because the waiting thread reads the other fields as soon as it
    // wakes.
    KeSetEvent(&run->done, 0, FALSE);
}

struct WorkRun {
    WORK_QUEUE_ITEM item;
    // The initial value differs from any level a work item should report, so a routine that never
    // ran cannot pass for one at PASSIVE_LEVEL.
    KIRQL irql = HIGH_LEVEL;
    std::string thread;
    KEVENT done;
};

void WorkRoutine(PVOID context) {
    auto* run = static_cast<WorkRun*>(context);
    run->irql = KeGetCurrentIrql();
    run->thread = ntemu::ThreadName(KeGetCurrentThread());
    KeSetEvent(&run->done, 0, FALSE);
}

void ShowDpcs() {
    Meeting meeting;
    Side sides[2] = {{&meeting, 0}, {&meeting, 1}};
    KDPC dpcs[2];
    for (int i = 0; i < 2; ++i) {
        KeInitializeDpc(&dpcs[i], MeetingDpc, &sides[i]);
        KeInsertQueueDpc(&dpcs[i], nullptr, nullptr);
    }
    // This waits until the queued DPCs have run. They use `meeting`, `sides` and `dpcs` on this
    // stack frame, so the function must not read the results or return before that.
    KeFlushQueuedDpcs();
    std::printf("DPCs:       A ran on processor %lu, B on processor %lu, %s\n",
                static_cast<unsigned long>(meeting.processor[0]),
                static_cast<unsigned long>(meeting.processor[1]),
                meeting.sawOther[0] && meeting.sawOther[1] ? "both running at the same time" : "NOT AT ONCE");
}

void ShowTimer() {
    // The request is for 10000 units, or 1 ms, and the call returns the resolution in effect. The
    // FALSE call at the end withdraws the request.
    ULONG resolution = ExSetTimerResolution(10000, TRUE);
    TimerRun run;
    KeInitializeEvent(&run.done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, TimerDpc, &run);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    // A negative due time is relative to now; a positive one would be an absolute time.
    due.QuadPart = -2500; // 250 microseconds
    const double setAt = Milliseconds();
    KeSetTimer(&timer, due, &dpc);
    // The wait also keeps the timer, its DPC and `run` alive on this stack until the DPC has
    // reported.
    KeWaitForSingleObject(&run.done, Executive, KernelMode, FALSE, nullptr);
    std::printf("Timer:      set at %.3f ms for 250 us under a %.3f ms resolution, its DPC ran at %.3f ms "
                "on processor %lu at IRQL %u\n",
                setAt, resolution / 10000.0, run.firedAt, static_cast<unsigned long>(run.processor),
                run.irql);
    ExSetTimerResolution(10000, FALSE);
}

void ShowWorkItem() {
    WorkRun run;
    KeInitializeEvent(&run.done, NotificationEvent, FALSE);
    ExInitializeWorkItem(&run.item, WorkRoutine, &run);
    ExQueueWorkItem(&run.item, DelayedWorkQueue);
    // The work item and its results are on this stack, so the function may not return before the
    // routine has set the event.
    KeWaitForSingleObject(&run.done, Executive, KernelMode, FALSE, nullptr);
    std::printf("Work item:  ran at IRQL %u on \"%s\"\n", run.irql, run.thread.c_str());
}

void ShowWaitAndPool() {
    PVOID blocks[3];
    // The sizes are 64, 128 and 256 bytes, 448 in all; the first two come from non-paged pool and
    // the last from paged pool.
    for (int i = 0; i < 3; ++i)
        blocks[i] = ExAllocatePoolWithTag(i == 2 ? PagedPool : NonPagedPool, 64u << i, kDemoTag);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    // Again a relative time: 10000000 units of 100 nanoseconds make one second.
    timeout.QuadPart = -5LL * 10000000;
    const double before = Milliseconds();
    // Nothing sets this event, so only the time-out can end the wait, and the elapsed time is
    // measured on the virtual clock.
    NTSTATUS status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
    std::printf("Wait:       a 5 s time-out returned %s after %.3f ms of virtual time\n",
                status == STATUS_TIMEOUT ? "STATUS_TIMEOUT" : "something else", Milliseconds() - before);
    ntemu::PoolTagUsage usage = ntemu::PoolUsageOfTag(kDemoTag);
    std::printf("Pool:       tag '%s': %zu blocks, %zu bytes in use\n", ntemu::PoolTagText(kDemoTag).c_str(),
                static_cast<size_t>(usage.blocksInUse), static_cast<size_t>(usage.bytesInUse));
    std::printf("%s", ntemu::PoolFormatBlocks(ntemu::PoolBlocksInUse({kDemoTag})).c_str());
    for (PVOID block : blocks)
        ExFreePoolWithTag(block, kDemoTag);
    // The usage is queried again, because `usage` is a copy taken before the blocks were freed.
    std::printf("Pool:       after freeing, tag '%s' has %zu blocks in use\n",
                ntemu::PoolTagText(kDemoTag).c_str(),
                static_cast<size_t>(ntemu::PoolUsageOfTag(kDemoTag).blocksInUse));
}

} // namespace

int main() {
    // The session comes first, so the emulated kernel exists before any kernel routine is called
    // and is taken down only after every demonstration has returned.
    ntemu::KernelSession session;
    ntemu::SetCurrentThreadName("demo");
    std::printf("Emulated NT kernel: %d processors, virtual clock, timer resolution %.3f ms\n",
                KeNumberProcessors, ntemu::TimerResolution() / 10000.0);
    ShowWaitAndPool();
    ShowDpcs();
    ShowTimer();
    ShowWorkItem();
    return 0;
}
