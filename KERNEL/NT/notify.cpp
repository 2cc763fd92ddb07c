// Client notification: registered user-mode APC routines are told before and
// after every card start and removal, and the broadcast waits until each
// client has acknowledged (at most 5 seconds).
#include "notify.h"

#include <cookie_table.h>

namespace {

// Handles of registered clients; user mode only passes them back.
hcx::CookieTable NotifyHandles;

class NotifyLockGuard {
public:
    explicit NotifyLockGuard(DriverRecord* record) : record_(record) {
        KeWaitForSingleObject(&record_->NotifyLock, Executive, KernelMode, FALSE, nullptr);
    }
    ~NotifyLockGuard() { KeReleaseMutex(&record_->NotifyLock, FALSE); }
    NotifyLockGuard(const NotifyLockGuard&) = delete;
    NotifyLockGuard& operator=(const NotifyLockGuard&) = delete;

private:
    DriverRecord* record_;
};

// One notice on its way to a client. Its kernel routine runs in the client's
// thread just before the client's routine: from then on an acknowledgement
// from that client answers this broadcast, and not an earlier one.
struct NotifyApc {
    KAPC Apc;
    ULONG ClientHandle;
    ULONG Broadcast;
};

NotifyClient* FindClient(DriverRecord* record, ULONG handle);

VOID NoticeDelivered(PKAPC Apc, PKNORMAL_ROUTINE* NormalRoutine, PVOID* NormalContext, PVOID* SystemArgument1,
                     PVOID* SystemArgument2) {
    UNREFERENCED_PARAMETER(NormalRoutine);
    UNREFERENCED_PARAMETER(NormalContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto* notice = CONTAINING_RECORD(Apc, NotifyApc, Apc);
    if (DriverRecord* record = TheDriverRecord) {
        KeWaitForSingleObject(&record->NotifyLock, Executive, KernelMode, FALSE, nullptr);
        if (NotifyClient* client = FindClient(record, notice->ClientHandle))
            client->DeliveredBroadcast = notice->Broadcast;
        KeReleaseMutex(&record->NotifyLock, FALSE);
    }
    ExFreePoolWithTag(notice, WDM_POOL_TAG);
}

VOID NoticeNotDelivered(PKAPC Apc) {
    ExFreePoolWithTag(CONTAINING_RECORD(Apc, NotifyApc, Apc), WDM_POOL_TAG);
}

// Queues the client's routine with (code, 0, 0) to its thread's next alertable wait.
bool QueueNotice(NotifyClient* client, ULONG code, ULONG broadcast) {
    auto* notice =
        static_cast<NotifyApc*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NotifyApc), WDM_POOL_TAG));
    if (!notice)
        return false;
    RtlZeroMemory(notice, sizeof(*notice));
    notice->ClientHandle = client->Handle;
    notice->Broadcast = broadcast;
    KeInitializeApc(&notice->Apc, client->Thread, OriginalApcEnvironment, NoticeDelivered, NoticeNotDelivered,
                    reinterpret_cast<PKNORMAL_ROUTINE>(client->ApcRoutine), UserMode,
                    reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(code)));
    if (KeInsertQueueApc(&notice->Apc, nullptr, nullptr, IO_NO_INCREMENT))
        return true;
    ExFreePoolWithTag(notice, WDM_POOL_TAG);
    return false;
}

// A linked client of the handle, or null. Called under NotifyLock.
NotifyClient* FindClient(DriverRecord* record, ULONG handle) {
    if (!record->NotifyClients)
        return nullptr;
    auto* client = NotifyHandles.LookupAs<NotifyClient>(handle);
    if (!client)
        return nullptr;
    for (PVOID item = FirstPoolItem(record->NotifyClients); item;
         item = NextPoolItem(record->NotifyClients, item)) {
        if (item == client)
            return client;
    }
    return nullptr;
}

// The client's acknowledgement of the broadcast in progress, counted once.
// A client leaving is counted as its answer (force).
void CountAcknowledgement(DriverRecord* record, NotifyClient* client, bool leaving = false) {
    if (client->AwaitedBroadcast == 0 || client->AwaitedBroadcast != record->CurrentBroadcast)
        return;
    // An answer given before this broadcast's notice reached the client belongs to an earlier one.
    if (!leaving && client->DeliveredBroadcast != record->CurrentBroadcast)
        return;
    client->AwaitedBroadcast = 0;
    if (InterlockedDecrement(&record->PendingAcks) == 0)
        KeSetEvent(&record->AckEvent, IO_NO_INCREMENT, FALSE);
}

// Unlinks and frees a client. A client that leaves while the broadcast still
// waits for it counts as having acknowledged: it will never answer.
void RemoveClient(DriverRecord* record, NotifyClient* client) {
    CountAcknowledgement(record, client, true);
    NotifyHandles.Remove(client->Handle);
    RemovePoolItem(record->NotifyClients, client);
    if (client->Thread)
        ObDereferenceObject(client->Thread);
    ReleasePoolItem(record->NotifyClients, client);
    --record->NotifyClientCount;
    if (!FirstPoolItem(record->NotifyClients))
        DestroyPoolList(&record->NotifyClients);
}

} // namespace

ULONG RegisterNotifyClient(PVOID ApcRoutine, PFILE_OBJECT FileObject) {
    DriverRecord* record = TheDriverRecord;
    if (!record || !ApcRoutine)
        return 0;
    NotifyLockGuard guard(record);
    if (!record->NotifyClients)
        record->NotifyClients = CreatePoolList(sizeof(NotifyClient));
    if (!record->NotifyClients)
        return 0;
    auto* client = static_cast<NotifyClient*>(AllocPoolItem(record->NotifyClients));
    if (!client)
        return 0;
    client->Handle = NotifyHandles.Insert(client);
    if (client->Handle == 0 || !PrependPoolItem(record->NotifyClients, client)) {
        NotifyHandles.Remove(client->Handle);
        ReleasePoolItem(record->NotifyClients, client);
        if (!FirstPoolItem(record->NotifyClients))
            DestroyPoolList(&record->NotifyClients);
        return 0;
    }
    client->ApcRoutine = ApcRoutine;
    client->FileObject = FileObject;
    // The thread must outlive its registration: the broadcast queues to it.
    client->Thread = KeGetCurrentThread();
    ObReferenceObjectByPointer(client->Thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode);
    ++record->NotifyClientCount;
    return client->Handle;
}

ULONG UnregisterNotifyClient(ULONG Handle) {
    DriverRecord* record = TheDriverRecord;
    if (!record)
        return 0;
    NotifyLockGuard guard(record);
    if (NotifyClient* client = FindClient(record, Handle))
        RemoveClient(record, client);
    return 0;
}

VOID PurgeNotifyClients(PFILE_OBJECT FileObject) {
    DriverRecord* record = TheDriverRecord;
    if (!record)
        return;
    NotifyLockGuard guard(record);
    PVOID item = record->NotifyClients ? FirstPoolItem(record->NotifyClients) : nullptr;
    while (item) {
        // The list may go with its last client: find the next item first.
        PVOID next = NextPoolItem(record->NotifyClients, item);
        auto* client = static_cast<NotifyClient*>(item);
        if (client->FileObject == FileObject)
            RemoveClient(record, client);
        item = next;
    }
}

VOID AckNotification(ULONG Handle) {
    DriverRecord* record = TheDriverRecord;
    if (!record)
        return;
    NotifyLockGuard guard(record);
    if (NotifyClient* client = FindClient(record, Handle))
        CountAcknowledgement(record, client);
}

NTSTATUS BroadcastNotification(ULONG Code) {
    DriverRecord* record = TheDriverRecord;
    if (!record)
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    bool queued = false;
    {
        NotifyLockGuard guard(record);
        if (++record->BroadcastSerial == 0)
            record->BroadcastSerial = 1;
        record->CurrentBroadcast = record->BroadcastSerial;
        record->PendingAcks = 0;
        KeClearEvent(&record->AckEvent);
        PVOID item = record->NotifyClients ? FirstPoolItem(record->NotifyClients) : nullptr;
        while (item) {
            PVOID next = NextPoolItem(record->NotifyClients, item);
            auto* client = static_cast<NotifyClient*>(item);
            if (QueueNotice(client, Code, record->CurrentBroadcast)) {
                client->AwaitedBroadcast = record->CurrentBroadcast;
                InterlockedIncrement(&record->PendingAcks);
                queued = true;
            } else {
                // Its thread is gone: it can never be told again. The others still are.
                status = STATUS_UNSUCCESSFUL;
                RemoveClient(record, client);
            }
            item = next;
        }
    }
    // Outside the lock: the acknowledgements take it.
    if (queued) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -NOTIFY_ACK_TIMEOUT;
        bool allAnswered = record->PendingAcks == 0;
        if (!allAnswered)
            allAnswered = KeWaitForSingleObject(&record->AckEvent, Executive, KernelMode, FALSE, &timeout) ==
                          STATUS_SUCCESS;
        status = allAnswered ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    NotifyLockGuard guard(record);
    // Acknowledgements from now on belong to no broadcast and change nothing.
    record->CurrentBroadcast = 0;
    record->PendingAcks = 0;
    if (record->NotifyClients) {
        for (PVOID item = FirstPoolItem(record->NotifyClients); item;
             item = NextPoolItem(record->NotifyClients, item))
            static_cast<NotifyClient*>(item)->AwaitedBroadcast = 0;
    }
    return status;
}

VOID FreeNotifyClients(DriverRecord* Record) {
    if (!Record)
        return;
    NotifyLockGuard guard(Record);
    while (Record->NotifyClients) {
        auto* client = static_cast<NotifyClient*>(FirstPoolItem(Record->NotifyClients));
        if (!client) {
            DestroyPoolList(&Record->NotifyClients);
            break;
        }
        RemoveClient(Record, client);
    }
}
