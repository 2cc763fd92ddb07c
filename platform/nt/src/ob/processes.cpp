// The object side of processes and threads: their object types, the handle
// table and primary token of every process, and the closing of handles and
// views when a process ends. The kernel core makes the processes and
// threads themselves and tells the object manager through its hooks.
#include "object_manager.h"
#include "process_glue.h"
#include "token_privileges.h"

#include "../mm/memory_state.h"

#include <ntemu/kernel.h>
#include <ntemu/memory.h>
#include <ntemu/objects.h>

#include <memory>
#include <unordered_map>

namespace ob {
namespace {

POBJECT_TYPE g_processType = nullptr;
POBJECT_TYPE g_threadType = nullptr;
POBJECT_TYPE g_tokenType = nullptr;

struct AccessToken {
    std::u16string UserName;
    bool Administrator = false;
    ULONG64 EnabledPrivileges = 0; // bit n: the privilege whose LUID is n (object lock)
};

struct ProcessRecord {
    std::atomic<bool> Ended{false}; // read by lookups without the lock
    bool Ending = false;
    PACCESS_TOKEN Token = nullptr; // referenced
    HandleTable Handles;
};

// Counts the sessions' sets of records: a host thread's cached record of a
// process is good only while the set it came from is the current one.
std::atomic<ULONG> g_recordsGeneration{1};

// Guarded by the object lock. The key nullptr stands for the system process
// before the kernel core has made one.
std::unordered_map<PEPROCESS, std::unique_ptr<ProcessRecord>>& Records() {
    static std::unordered_map<PEPROCESS, std::unique_ptr<ProcessRecord>> records;
    return records;
}

ProcessRecord* RecordLocked(PEPROCESS process) {
    auto& records = Records();
    auto found = records.find(process);
    if (found != records.end())
        return found->second.get();
    auto record = std::make_unique<ProcessRecord>();
    ProcessRecord* raw = record.get();
    records.emplace(process, std::move(record));
    return raw;
}

// The privileges an account holds: every user may shut the machine down,
// skip traverse checks and undock it; administrators hold them all. Only the
// traverse check is enabled at logon.
ULONG64 HeldPrivileges(const AccessToken& token) {
    if (token.Administrator)
        return kAllPrivileges;
    return PrivilegeBit(kShutdownPrivilege) | PrivilegeBit(kChangeNotifyPrivilege) | PrivilegeBit(kUndockPrivilege);
}

ULONG64 DefaultEnabledPrivileges() {
    return PrivilegeBit(kChangeNotifyPrivilege);
}

void DeleteToken(PVOID body) {
    static_cast<AccessToken*>(body)->~AccessToken();
}

PACCESS_TOKEN CreateToken(const std::u16string& userName, bool administrator) {
    PVOID body = nullptr;
    if (!NT_SUCCESS(CreateObject(g_tokenType, nullptr, KernelMode, sizeof(AccessToken), &body)))
        return nullptr;
    auto* token = new (body) AccessToken;
    token->UserName = userName;
    token->Administrator = administrator;
    token->EnabledPrivileges = DefaultEnabledPrivileges();
    return reinterpret_cast<PACCESS_TOKEN>(token);
}

// The kernel core's process and thread bodies become objects on first use;
// the kernel core's own reference is the adopted one.
ObjectHeader* AdoptedHeader(POBJECT_TYPE type, PVOID body) {
    {
        std::lock_guard guard(Lock());
        if (ObjectHeader* header = FindHeaderLocked(body))
            return header;
    }
    return AdoptBody(type, body);
}

NTSTATUS ReferenceAdopted(POBJECT_TYPE type, PVOID body, ObjectHeader** header) {
    if (!body)
        return STATUS_INVALID_HANDLE;
    ObjectHeader* found = AdoptedHeader(type, body);
    std::lock_guard guard(Lock());
    ReferenceLocked(found);
    *header = found;
    return STATUS_SUCCESS;
}

OBJECT_TYPE_INITIALIZER ProcessOrThreadType(ACCESS_MASK all) {
    OBJECT_TYPE_INITIALIZER info{};
    info.Length = sizeof(info);
    info.CaseInsensitive = TRUE;
    info.GenericMapping = {STANDARD_RIGHTS_READ | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION,
                           STANDARD_RIGHTS_WRITE | PROCESS_TERMINATE | PROCESS_CREATE_THREAD |
                               PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_DUP_HANDLE,
                           STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, all};
    info.ValidAccessMask = all;
    // KERNEL CORE: a process or thread body begins with its DISPATCHER_HEADER
    // (as KPROCESS and KTHREAD do), signalled when it has ended, so a wait by
    // handle waits on the body itself.
    info.WaitObjectOffset = 0;
    return info;
}

// Closes what a process holds: its handles (each close runs its type's
// close routine) and its views of physical memory.
void RunDownProcess(PEPROCESS process) {
    {
        std::lock_guard guard(Lock());
        ProcessRecord* record = RecordLocked(process);
        if (record->Ending)
            return;
        record->Ending = true;
    }
    CloseAllHandles(process);
    mm::ReleaseProcessViews(process);
    std::lock_guard guard(Lock());
    RecordLocked(process)->Ended = true;
}

void EndUserProcess(PEPROCESS process, NTSTATUS exitStatus) {
    if (!process || process == PsInitialSystemProcess() || ProcessIsEnding(process))
        return;
    ntemu::SetProcessExitStatus(process, exitStatus);
    glue::TerminateThreads(process);
    glue::RundownUserApcs(process);
    RunDownProcess(process);
    glue::SignalProcessEnded(process);
}

void ProcessCreated(PEPROCESS process) {
    const bool system = process == PsInitialSystemProcess();
    PACCESS_TOKEN token =
        system ? CreateToken(u"SYSTEM", true)
               : CreateToken(ntemu::ProcessUserName(process), ntemu::ProcessIsAdministrator(process));
    PACCESS_TOKEN previous = nullptr;
    {
        std::lock_guard guard(Lock());
        ProcessRecord* record = RecordLocked(process);
        previous = record->Token;
        record->Token = token;
    }
    if (previous)
        ObDereferenceObject(previous);
}

void ThreadEnded(PETHREAD thread) {
    // A thread object nobody references any more than the kernel core goes
    // with its thread.
    ObjectHeader* header;
    {
        std::lock_guard guard(Lock());
        header = FindHeaderLocked(thread);
        if (!header || header->PointerCount.load() != 1 || header->HandleCount != 0)
            return;
    }
    Dereference(header);
}

// Everything the object manager holds goes at shutdown.
void StopObjects() {
    std::vector<PEPROCESS> processes;
    {
        std::lock_guard guard(Lock());
        for (const auto& [process, record] : Records())
            processes.push_back(process);
    }
    for (PEPROCESS process : processes)
        RunDownProcess(process);
    ClearNamespace();
    std::unordered_map<PEPROCESS, std::unique_ptr<ProcessRecord>> records;
    {
        std::lock_guard guard(Lock());
        records.swap(Records());
        g_recordsGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
    for (auto& [process, record] : records)
        if (record->Token)
            ObDereferenceObject(record->Token);
    DropAdoptedObjects();
    ntemu::ResetPhysicalMemory();
}

const bool g_registered = [] {
    ntemu::RegisterSubsystem({.name = "objects",
                              .order = -900,
                              .start = [] { InitializeNamespace(); },
                              .stop = StopObjects,
                              .processCreated = ProcessCreated,
                              .processEnded = RunDownProcess,
                              .threadEnded = ThreadEnded});
    return true;
}();

} // namespace

bool IsKernelCoreType(POBJECT_TYPE type) {
    return type == g_processType || type == g_threadType;
}

ObjectHeader* AdoptKernelCoreBody(POBJECT_TYPE type, PVOID body) {
    return AdoptedHeader(type, body);
}

void CreateProcessTypes() {
    OBJECT_TYPE_INITIALIZER process = ProcessOrThreadType(PROCESS_ALL_ACCESS);
    UNICODE_STRING name = AsUnicodeString(u"Process");
    ObCreateObjectType(&name, &process, nullptr, &g_processType);

    OBJECT_TYPE_INITIALIZER thread = ProcessOrThreadType(THREAD_ALL_ACCESS);
    name = AsUnicodeString(u"Thread");
    ObCreateObjectType(&name, &thread, nullptr, &g_threadType);

    OBJECT_TYPE_INITIALIZER token{};
    token.Length = sizeof(token);
    token.ValidAccessMask = STANDARD_RIGHTS_ALL | 0x01FF;
    token.GenericMapping = {STANDARD_RIGHTS_READ | 0x0008, STANDARD_RIGHTS_WRITE | 0x00E0,
                            STANDARD_RIGHTS_EXECUTE, STANDARD_RIGHTS_ALL | 0x01FF};
    token.WaitObjectOffset = OB_NOT_WAITABLE;
    token.DeleteProcedure = DeleteToken;
    name = AsUnicodeString(u"Token");
    ObCreateObjectType(&name, &token, nullptr, &g_tokenType);
}

void CloseAllTables() {
    std::vector<PEPROCESS> processes;
    {
        std::lock_guard guard(Lock());
        for (const auto& [process, record] : Records())
            processes.push_back(process);
    }
    for (PEPROCESS process : processes)
        CloseAllHandles(process);
}

HandleTable* HandleTableLocked(PEPROCESS process) {
    if (!process)
        process = SystemProcess();
    ProcessRecord* record = RecordLocked(process);
    return record->Ended ? nullptr : &record->Handles;
}

HandleTable* HandleTableForLookup(PEPROCESS process) {
    if (!process)
        process = SystemProcess();
    // Records are made on first use and kept until the object manager stops,
    // so a record found once stays the process's for the rest of the session.
    struct CachedRecord {
        PEPROCESS Process = nullptr;
        ProcessRecord* Record = nullptr;
        ULONG Generation = 0;
    };
    thread_local CachedRecord cached[2] __attribute__((tls_model("initial-exec")));
    const ULONG generation = g_recordsGeneration.load(std::memory_order_acquire);
    ProcessRecord* record = nullptr;
    for (const CachedRecord& entry : cached)
        if (entry.Process == process && entry.Generation == generation && entry.Record)
            record = entry.Record;
    if (!record) {
        std::lock_guard guard(Lock());
        record = RecordLocked(process);
        // The system process's table and one other: a thread of a user process
        // looks into both (kernel handles and its own).
        cached[IsSystemProcess(process) ? 0 : 1] = {process, record, g_recordsGeneration.load()};
    }
    return record->Ended.load(std::memory_order_acquire) ? nullptr : &record->Handles;
}

PEPROCESS CurrentProcess() {
    return glue::CurrentThreadProcess();
}

PEPROCESS SystemProcess() {
    return PsInitialSystemProcess();
}

bool IsSystemProcess(PEPROCESS process) {
    return process == SystemProcess();
}

bool ProcessIsEnding(PEPROCESS process) {
    std::lock_guard guard(Lock());
    auto found = Records().find(process);
    return found != Records().end() && found->second->Ending;
}

NTSTATUS ReferenceProcessByHandle(HANDLE handle, KPROCESSOR_MODE mode, PEPROCESS* process) {
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, g_processType, mode, &object, nullptr);
    if (NT_SUCCESS(status))
        *process = static_cast<PEPROCESS>(object);
    return status;
}

NTSTATUS ReferenceCurrentPseudoHandle(HANDLE handle, ObjectHeader** header) {
    if (handle == NtCurrentProcess())
        return ReferenceAdopted(g_processType, CurrentProcess(), header);
    return ReferenceAdopted(g_threadType, PsGetCurrentThread(), header);
}

} // namespace ob

using namespace ob;

namespace ntemu {

VOID EndProcess(PEPROCESS process, NTSTATUS exitStatus) {
    EndUserProcess(process, exitStatus);
}

VOID RunInProcess(PEPROCESS process, const std::function<void()>& fn) {
    EmulatedThread thread(process, fn, "RunInProcess");
    thread.join();
}

ProcessScope::ProcessScope(PEPROCESS process) : previous_(glue::SwitchCurrentThreadProcess(process)) {}

ProcessScope::~ProcessScope() {
    glue::SwitchCurrentThreadProcess(previous_);
}

} // namespace ntemu

POBJECT_TYPE* PsProcessType = &ob::g_processType;
POBJECT_TYPE* PsThreadType = &ob::g_threadType;
POBJECT_TYPE* SeTokenObjectType = &ob::g_tokenType;

NTSTATUS PsLookupProcessByProcessId(HANDLE ProcessId, PEPROCESS* Process) {
    if (!Process)
        return STATUS_INVALID_PARAMETER;
    *Process = nullptr;
    std::vector<PEPROCESS> candidates;
    {
        std::lock_guard guard(Lock());
        for (const auto& [process, record] : Records())
            if (process && !record->Ended)
                candidates.push_back(process);
    }
    for (PEPROCESS process : candidates) {
        if (PsGetProcessId(process) != ProcessId)
            continue;
        ObjectHeader* header = nullptr;
        NTSTATUS status = ReferenceAdopted(g_processType, process, &header);
        if (NT_SUCCESS(status))
            *Process = process;
        return status;
    }
    return STATUS_INVALID_PARAMETER;
}

PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS Process) {
    if (!Process)
        return nullptr;
    PACCESS_TOKEN token = nullptr;
    {
        std::lock_guard guard(Lock());
        auto found = Records().find(Process);
        if (found != Records().end())
            token = found->second->Token;
        if (token)
            ReferenceLocked(FindHeaderLocked(token));
    }
    return token;
}

VOID PsDereferencePrimaryToken(PACCESS_TOKEN PrimaryToken) {
    if (PrimaryToken)
        ObDereferenceObject(PrimaryToken);
}

BOOLEAN SeTokenIsAdmin(PACCESS_TOKEN Token) {
    return Token && reinterpret_cast<AccessToken*>(Token)->Administrator ? TRUE : FALSE;
}

PCWSTR SeTokenUserName(PACCESS_TOKEN Token) {
    return Token ? reinterpret_cast<AccessToken*>(Token)->UserName.c_str() : nullptr;
}

namespace ob {

bool SetTokenPrivilege(PACCESS_TOKEN token, ULONG privilege, bool enable, bool* wasEnabled) {
    if (!token || privilege < kFirstPrivilege || privilege > kLastPrivilege)
        return false;
    auto* body = reinterpret_cast<AccessToken*>(token);
    const ULONG64 bit = PrivilegeBit(privilege);
    std::lock_guard guard(Lock());
    if (wasEnabled)
        *wasEnabled = (body->EnabledPrivileges & bit) != 0;
    if (!(HeldPrivileges(*body) & bit))
        return false;
    if (enable)
        body->EnabledPrivileges |= bit;
    else
        body->EnabledPrivileges &= ~bit;
    return true;
}

bool TokenPrivilegeEnabled(PACCESS_TOKEN token, ULONG privilege) {
    if (!token || privilege < kFirstPrivilege || privilege > kLastPrivilege)
        return false;
    std::lock_guard guard(Lock());
    return (reinterpret_cast<AccessToken*>(token)->EnabledPrivileges & PrivilegeBit(privilege)) != 0;
}

} // namespace ob
