// Observation and control of the emulated kernel's objects: object and
// handle counts for leak checks, dumps of the namespace and of handle
// tables, and a reset for tests.
#pragma once

#include <nt/ob.h>

#include <functional>
#include <string>

namespace ntemu {

// ---- processes ---------------------------------------------------------------------------
// User processes and their accounts are made by the kernel core
// (ntemu::CreateUserProcess in ntemu/kernel.h), which hands them to the
// object manager for their handle table and primary token.

// Ends the process as its last thread's exit would: its threads' pending
// user APCs are run down, every handle in its table is closed (each close
// runs the object type's close routine), every view it has of the
// physical-memory section is unmapped, and its object becomes signalled
// with exitStatus (PsGetProcessExitStatus). Handles can no longer be opened
// in it. Ending a process twice, or the system process, does nothing.
VOID EndProcess(PEPROCESS process, NTSTATUS exitStatus = STATUS_SUCCESS);

// Runs the calling thread as a thread of the process for the scope's
// lifetime: PsGetCurrentProcess() is that process, user handles resolve in
// its table, NtCurrentProcess() names it. The thread runs in the process it
// ran in before once the scope ends.
class ProcessScope {
public:
    explicit ProcessScope(PEPROCESS process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    PEPROCESS previous_;
};

// Runs fn as a new emulated thread of the process and returns once that
// thread has ended.
VOID RunInProcess(PEPROCESS process, const std::function<void()>& fn);

// ---- observation ------------------------------------------------------------------------------
// Live objects and open handles of the type named typeName ("Device",
// "SymbolicLink", "Event" ...); 0 for a type that does not exist.
ULONG CountObjects(const std::u16string& typeName);
ULONG CountHandles(const std::u16string& typeName);
// Open handles in the process's table (nullptr: the kernel's).
ULONG CountProcessHandles(PEPROCESS process);
// True when the absolute name resolves (links followed) to an object.
bool NameExists(const std::u16string& name);

// One line per namespace entry, indented by depth: "Device (Directory)",
// "  hcx824Sys000 (Device)", "DosDevices (SymbolicLink -> \??)".
std::string DumpNamespace();
// One line per handle of the process (nullptr: the kernel's table):
// "0x0004 Event \BaseNamedObjects\x access 0x001f0003".
std::string DumpHandles(PEPROCESS process);

// Closes every handle of every process and of the kernel and takes every
// name out of the namespace, which is then built afresh on its next use.
// Objects still referenced elsewhere live on unnamed. Shutdown does this
// (and takes the physical memory down); tests that keep one kernel session
// may call it between cases.
VOID ResetObjects();

} // namespace ntemu
