// System work items: the critical and delayed work queues, their worker
// threads in the system process, and the I/O manager's device work items.
//
// Each queue starts its items strictly in the order queued: a worker takes
// the next item only when no other worker of the queue is running one. When
// the running item blocks in a kernel wait, the next item may start on
// another worker (up to 16 per queue, made as needed), so an item that waits
// for a later item of its own queue still gets it.
#include "../ke/ke_internal.h"

#include <nt/pool.h>

#include <cstdio>
#include <cstdlib>

namespace ke {
namespace {

constexpr ULONG kIoWorkItemTag = 0x496F576B; // 'IoWk'

WorkQueue& QueueFor(WORK_QUEUE_TYPE type) {
    return K().queues[type == DelayedWorkQueue ? 1 : 0];
}

void RunWorkItem(PKTHREAD self, PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine, PVOID parameter) {
    tls.irql = PASSIVE_LEVEL;
    tls.spinLocks = 0;
    const ULONG mutexes = self->MutexesHeld;
    try {
        routine(parameter);
        // The routine may have freed its item: only its address is used below.
        if (tls.irql != PASSIVE_LEVEL)
            BugCheck(WORKER_THREAD_RETURNED_AT_BAD_IRQL, reinterpret_cast<ULONG_PTR>(routine), tls.irql,
                     reinterpret_cast<ULONG_PTR>(item), reinterpret_cast<ULONG_PTR>(item),
                     "a work item returned at " + IrqlName(tls.irql));
        if (tls.spinLocks != 0 || self->MutexesHeld != mutexes)
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ntemu::kVerifierLockHeldOnReturn, tls.spinLocks,
                     self->MutexesHeld - mutexes, reinterpret_cast<ULONG_PTR>(routine),
                     "a work item returned holding a lock");
    } catch (ThreadStop&) {
    }
    tls.irql = PASSIVE_LEVEL;
    tls.spinLocks = 0;
}

void WorkerMain(PKTHREAD self) {
    AdoptThread(self);
    WorkQueue& queue = *self->Queue;
    Kernel& k = K();
    Lock lock(k.lock);
    while (!k.stopping) {
        if (!self->Assigned) {
            BlockLocked(lock, self, RunState::Idle);
            continue;
        }
        if (IsListEmpty(&queue.items)) {
            self->Assigned = false;
            --queue.active;
            continue;
        }
        auto* item = CONTAINING_RECORD(RemoveHeadList(&queue.items), WORK_QUEUE_ITEM, List);
        item->List.Flink = nullptr;
        PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
        PVOID parameter = item->Parameter;
        self->RunningItem = true;
        lock.unlock();
        RunWorkItem(self, item, routine, parameter);
        lock.lock();
        self->RunningItem = false;
        --queue.active;
        // The queue's next item may start now: this worker takes it itself
        // rather than handing it to an idle one on another host thread.
        if (queue.active == 0 && !IsListEmpty(&queue.items)) {
            ++queue.active;
            continue;
        }
        self->Assigned = false;
        DispatchWorkLocked(queue);
    }
    lock.unlock();
    EndCurrentThread(STATUS_SUCCESS);
}

} // namespace

void InitializeWorkQueuesLocked() {
    Kernel& k = K();
    const char* names[2] = {"critical", "delayed"};
    for (int i = 0; i < 2; ++i) {
        WorkQueue& queue = k.queues[i];
        queue.name = names[i];
        InitializeListHead(&queue.items);
        queue.workers.clear();
        queue.active = 0;
        queue.priority = i == 0 ? 13 : 12;
    }
}

void DispatchWorkLocked(WorkQueue& queue) {
    Kernel& k = K();
    if (queue.active > 0 || IsListEmpty(&queue.items) || k.stopping)
        return;
    for (PKTHREAD worker : queue.workers) {
        if (worker->State == RunState::Idle && !worker->Woken && !worker->Assigned) {
            worker->Assigned = true;
            ++queue.active;
            WakeLocked(worker);
            return;
        }
    }
    if (queue.workers.size() >= kMaxWorkersPerQueue)
        return;
    std::string name = "worker (" + std::string(queue.name) + ") " + std::to_string(queue.workers.size());
    PKTHREAD worker = NewThreadLocked(k.systemProcess, ThreadKind::Worker, std::move(name));
    worker->Queue = &queue;
    worker->Priority = queue.priority;
    worker->Assigned = true;
    ++queue.active;
    queue.workers.push_back(worker);
    k.hosts.push_back(StartHostThread(WorkerMain, worker));
}

void StopWorkers() {
    Kernel& k = K();
    std::vector<std::thread> hosts;
    {
        std::lock_guard guard(k.lock);
        for (WorkQueue& queue : k.queues)
            for (PKTHREAD worker : queue.workers)
                WakeLocked(worker);
    }
    // Workers and system threads; a system thread still starting may add none after stopping.
    for (;;) {
        {
            std::lock_guard guard(k.lock);
            hosts.swap(k.hosts);
        }
        if (hosts.empty())
            break;
        for (auto& host : hosts)
            if (host.joinable())
                host.join();
        hosts.clear();
    }
    std::lock_guard guard(k.lock);
    InitializeWorkQueuesLocked();
}

} // namespace ke

using namespace ke;

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
    RequireIrqlAtMost(DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(WorkItem));
    Kernel& k = K();
    if (!k.booted) {
        std::fprintf(stderr, "emulated kernel: ExQueueWorkItem without a booted kernel "
                             "(hold an ntemu::KernelSession)\n");
        std::abort();
    }
    if (!WorkItem->WorkerRoutine || WorkItem->List.Flink)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ntemu::kVerifierWorkItemQueuedTwice,
                 reinterpret_cast<ULONG_PTR>(WorkItem), reinterpret_cast<ULONG_PTR>(WorkItem->WorkerRoutine),
                 0,
                 WorkItem->WorkerRoutine ? "a work item queued while it is still queued"
                                         : "a work item without a routine");
    std::lock_guard guard(k.lock);
    WorkQueue& queue = QueueFor(QueueType);
    InsertTailList(&queue.items, &WorkItem->List);
    DispatchWorkLocked(queue);
}

// ---- I/O work items ----------------------------------------------------------------------------
struct _IO_WORKITEM {
    WORK_QUEUE_ITEM Item;
    PDEVICE_OBJECT Device;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    bool Queued;
};

namespace {

void IoWorkItemThunk(PVOID parameter) {
    auto* item = static_cast<PIO_WORKITEM>(parameter);
    PDEVICE_OBJECT device = item->Device;
    PIO_WORKITEM_ROUTINE routine = item->Routine;
    PVOID context = item->Context;
    {
        std::lock_guard guard(K().lock);
        item->Queued = false;
    }
    // The routine may free the item.
    routine(device, context);
    ntemu::IoWorkItemHooks hooks;
    {
        std::lock_guard guard(K().lock);
        hooks = K().ioHooks;
    }
    if (hooks.dereferenceDevice)
        hooks.dereferenceDevice(device);
}

} // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    auto* item =
        static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_IO_WORKITEM), kIoWorkItemTag));
    if (!item)
        return nullptr;
    *item = {};
    item->Device = DeviceObject;
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    bool queued;
    {
        std::lock_guard guard(K().lock);
        queued = IoWorkItem->Queued;
    }
    if (queued)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ntemu::kVerifierFreeBusyWorkItem,
                 reinterpret_cast<ULONG_PTR>(IoWorkItem), 0, 0,
                 "IoFreeWorkItem of an item that is still queued");
    ExFreePoolWithTag(IoWorkItem, kIoWorkItemTag);
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
    ntemu::IoWorkItemHooks hooks;
    {
        std::unique_lock lock(K().lock);
        if (IoWorkItem->Queued) {
            lock.unlock();
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ntemu::kVerifierWorkItemQueuedTwice,
                     reinterpret_cast<ULONG_PTR>(IoWorkItem), reinterpret_cast<ULONG_PTR>(WorkerRoutine), 0,
                     "an I/O work item queued while it is still queued");
        }
        IoWorkItem->Queued = true;
        IoWorkItem->Routine = WorkerRoutine;
        IoWorkItem->Context = Context;
        hooks = K().ioHooks;
    }
    if (hooks.referenceDevice)
        hooks.referenceDevice(IoWorkItem->Device);
    ExInitializeWorkItem(&IoWorkItem->Item, IoWorkItemThunk, IoWorkItem);
    ExQueueWorkItem(&IoWorkItem->Item, QueueType);
}
