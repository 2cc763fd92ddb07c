// The system-call boundary between user mode and the emulated kernel: one
// request record and one reply record per call, made of plain data only
// (32-bit handles, codes, lengths, addresses and byte spans in the caller's
// memory), and the user-mode stubs that fill them in.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

#include <type_traits>

// ---- types both sides of the boundary share ----------------------------------------------
// Where a request's final status and byte count are written; lives in the
// caller's memory for a user-mode request (a Win32 OVERLAPPED begins with one).
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// A user-mode completion routine, queued to the issuing thread as a user APC
// and run when that thread next waits alertably.
typedef VOID (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

namespace ntemu {

// ---- records -----------------------------------------------------------------------------------
// A range of bytes in the caller's address space. The kernel never trusts it:
// every access is checked and a bad range fails the call with
// STATUS_ACCESS_VIOLATION.
struct UserSpan {
    ULONG64 Address;
    ULONG Length;
    ULONG Reserved;
};

// A handle as it crosses the boundary: the 32-bit value of a handle in the
// calling process's table. 0 means none.
typedef ULONG UserHandle;

enum class SysCall : ULONG {
    CreateFile = 1,
    DeviceIoControlFile = 2,
    CancelIoFile = 3,
    Close = 4,
    CreateEvent = 5,
    OpenEvent = 6,
    SetEvent = 7,
    ResetEvent = 8,
    WaitForSingleObject = 9,
    WaitForMultipleObjects = 10,
    DelayExecution = 11,
    QueueApcThread = 12,
    OpenKey = 13,
    CreateKey = 14,
    CloseKey = 15,
    DeleteKey = 16,
    QueryKey = 17,
    EnumerateKey = 18,
    QueryValueKey = 19,
    EnumerateValueKey = 20,
    SetValueKey = 21,
    DeleteValueKey = 22,
    FlushKey = 23,
};

// Opens a device by its NT name ("\??\hcx824Sys000", optionally followed by
// a file name below the device). Reply: Handle.
struct SysCreateFileArgs {
    UserSpan ObjectName;   // UTF-16 code units, Length in bytes
    ULONG64 IoStatusBlock; // optional; receives the status and FILE_OPENED
    ULONG DesiredAccess;
    ULONG Attributes; // OBJ_CASE_INSENSITIVE, OBJ_INHERIT
    ULONG FileAttributes;
    ULONG ShareAccess;
    ULONG CreateDisposition;
    ULONG CreateOptions; // FILE_SYNCHRONOUS_IO_NONALERT makes every request on the handle synchronous
};

// Sends a device-control request. On a handle opened for synchronous I/O the
// call returns when the request has completed. Otherwise it may return
// STATUS_PENDING: the request then completes later into IoStatusBlock,
// signals Event (and the file handle itself) and queues ApcRoutine to the
// calling thread. Reply: Information (also in IoStatusBlock).
struct SysDeviceIoControlArgs {
    UserHandle FileHandle;
    UserHandle Event;   // optional, reset when the request is issued
    ULONG64 ApcRoutine; // optional user-mode PIO_APC_ROUTINE
    ULONG64 ApcContext;
    ULONG64 IoStatusBlock; // required for a request that may pend
    ULONG IoControlCode;
    ULONG Reserved;
    UserSpan Input;
    UserSpan Output;
};

// Cancels the calling thread's requests on the file.
struct SysCancelIoFileArgs {
    UserHandle FileHandle;
    ULONG Reserved;
    ULONG64 IoStatusBlock; // optional
};

struct SysCloseArgs {
    UserHandle Handle;
    ULONG Reserved;
};

// Reply: Handle.
struct SysCreateEventArgs {
    UserSpan ObjectName; // empty for an unnamed event
    ULONG DesiredAccess;
    ULONG Attributes;
    ULONG EventType; // 0 notification (manual reset), 1 synchronization (auto reset)
    ULONG InitialState;
};

// Reply: Handle.
struct SysOpenEventArgs {
    UserSpan ObjectName;
    ULONG DesiredAccess;
    ULONG Attributes;
};

// Set and reset. Reply: Value = the previous state.
struct SysEventArgs {
    UserHandle EventHandle;
    ULONG Reserved;
};

// Timeouts are in 100-nanosecond units of the emulated clock: negative
// relative, positive absolute; HasTimeout 0 waits for ever.
struct SysWaitForSingleObjectArgs {
    UserHandle Handle;
    ULONG Alertable;
    ULONG HasTimeout;
    ULONG Reserved;
    LONGLONG Timeout;
};

constexpr ULONG SysMaximumWaitObjects = 64;

struct SysWaitForMultipleObjectsArgs {
    ULONG Count;
    ULONG WaitAll; // 0 wait for any, 1 wait for all
    ULONG Alertable;
    ULONG HasTimeout;
    LONGLONG Timeout;
    UserHandle Handles[SysMaximumWaitObjects];
};

struct SysDelayExecutionArgs {
    ULONG Alertable;
    ULONG Reserved;
    LONGLONG Interval;
};

// Queues a user APC to a thread of the calling process: the routine gets
// the three arguments.
struct SysQueueApcThreadArgs {
    UserHandle ThreadHandle;
    ULONG Reserved;
    ULONG64 ApcRoutine;
    ULONG64 Argument1;
    ULONG64 Argument2;
    ULONG64 Argument3;
};

// ---- registry ----
// Key paths are absolute ("\Registry\Machine\Software\...") when Root is
// 0, else relative to the key Root names. Handles are checked with user-mode
// access rights; a non-administrator may read \Registry\Machine but not change it.

// Reply: Handle.
struct SysOpenKeyArgs {
    UserHandle Root;
    ULONG DesiredAccess;
    UserSpan Path;
};

// Reply: Handle, Value = REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
struct SysCreateKeyArgs {
    UserHandle Root;
    ULONG DesiredAccess;
    ULONG Options; // REG_OPTION_VOLATILE or 0
    ULONG Reserved;
    UserSpan Path;
    UserSpan Class;
};

// Close, delete (STATUS_CANNOT_DELETE while it has subkeys), flush.
struct SysKeyArgs {
    UserHandle Key;
    ULONG Reserved;
};

// Query (Index unused) or enumerate the Index-th subkey. Writes a
// SysKeyInformation followed by the name and the class into Output. Reply:
// Value = the bytes that takes; STATUS_BUFFER_TOO_SMALL and nothing written
// when Output is shorter.
struct SysQueryKeyArgs {
    UserHandle Key;
    ULONG Index;
    UserSpan Output;
};

// Query the value named Name (empty: the default value) or enumerate the
// Index-th value. Writes a SysValueInformation followed by the name and the
// data into Output; the reply as for SysQueryKeyArgs.
struct SysQueryValueArgs {
    UserHandle Key;
    ULONG Index;
    UserSpan Name;
    UserSpan Output;
};

struct SysSetValueArgs {
    UserHandle Key;
    ULONG Type;
    UserSpan Name;
    UserSpan Data;
};

struct SysDeleteValueArgs {
    UserHandle Key;
    ULONG Reserved;
    UserSpan Name;
};

// What the key queries write: this header, then NameChars UTF-16 code units
// of the name, then ClassChars of the class (no terminators).
struct SysKeyInformation {
    LONGLONG LastWriteTime;
    ULONG SubKeys; // counts and maxima: QueryKey only
    ULONG MaxSubKeyNameChars;
    ULONG MaxClassChars;
    ULONG Values;
    ULONG MaxValueNameChars;
    ULONG MaxValueDataBytes;
    ULONG NameChars;
    ULONG ClassChars;
};
static_assert(sizeof(SysKeyInformation) == 40);

// What the value queries write: this header, then NameChars UTF-16 code
// units of the name, then DataBytes of data.
struct SysValueInformation {
    ULONG Type;
    ULONG NameChars;
    ULONG DataBytes;
    ULONG Reserved;
};
static_assert(sizeof(SysValueInformation) == 16);

struct SysRequest {
    SysCall Number;
    ULONG Reserved;
    union {
        SysCreateFileArgs CreateFile;
        SysDeviceIoControlArgs DeviceIoControl;
        SysCancelIoFileArgs CancelIoFile;
        SysCloseArgs Close;
        SysCreateEventArgs CreateEvent;
        SysOpenEventArgs OpenEvent;
        SysEventArgs Event;
        SysWaitForSingleObjectArgs WaitForSingleObject;
        SysWaitForMultipleObjectsArgs WaitForMultipleObjects;
        SysDelayExecutionArgs DelayExecution;
        SysQueueApcThreadArgs QueueApcThread;
        SysOpenKeyArgs OpenKey;
        SysCreateKeyArgs CreateKey;
        SysKeyArgs Key;
        SysQueryKeyArgs QueryKey;
        SysQueryValueArgs QueryValue;
        SysSetValueArgs SetValue;
        SysDeleteValueArgs DeleteValue;
    } Args;
};

struct SysReply {
    NTSTATUS Status;
    UserHandle Handle; // a handle the call opened
    ULONG64 Value;     // the call's result value (Information, previous state)
};

static_assert(std::is_trivially_copyable_v<SysRequest> && std::is_standard_layout_v<SysRequest>);
static_assert(std::is_trivially_copyable_v<SysReply> && std::is_standard_layout_v<SysReply>);
static_assert(sizeof(UserSpan) == 16);
static_assert(sizeof(SysReply) == 16);

// Enters the kernel with one request from the calling thread, which must be
// a thread of a user process (the kernel runs the call in that thread, at
// PASSIVE_LEVEL, with UserMode as the previous mode). The reply's Status is
// also the return value. An unknown call number gives
// STATUS_INVALID_SYSTEM_SERVICE.
NTSTATUS SystemCall(const SysRequest& request, SysReply& reply);

} // namespace ntemu

// ---- user-mode stubs ------------------------------------------------------------------------------
// What user-mode code calls: each stub packs its arguments into a request
// record and enters the kernel through ntemu::SystemCall. Pointers here are
// the caller's own buffers; handles are the 32-bit values of the boundary.
namespace ntdll {

using ntemu::UserHandle;

NTSTATUS NtCreateFile(UserHandle* FileHandle, ACCESS_MASK DesiredAccess, PCUNICODE_STRING ObjectName,
                      ULONG Attributes, PIO_STATUS_BLOCK IoStatusBlock, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions);
NTSTATUS NtDeviceIoControlFile(UserHandle FileHandle, UserHandle Event, PIO_APC_ROUTINE ApcRoutine,
                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode,
                               PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                               ULONG OutputBufferLength);
NTSTATUS NtCancelIoFile(UserHandle FileHandle, PIO_STATUS_BLOCK IoStatusBlock);
NTSTATUS NtClose(UserHandle Handle);

NTSTATUS NtCreateEvent(UserHandle* EventHandle, ACCESS_MASK DesiredAccess, PCUNICODE_STRING ObjectName,
                       ULONG Attributes, ULONG EventType, BOOLEAN InitialState);
NTSTATUS NtOpenEvent(UserHandle* EventHandle, ACCESS_MASK DesiredAccess, PCUNICODE_STRING ObjectName,
                     ULONG Attributes);
NTSTATUS NtSetEvent(UserHandle EventHandle, PLONG PreviousState);
NTSTATUS NtResetEvent(UserHandle EventHandle, PLONG PreviousState);
NTSTATUS NtWaitForSingleObject(UserHandle Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS NtWaitForMultipleObjects(ULONG Count, const UserHandle* Handles, BOOLEAN WaitAll, BOOLEAN Alertable,
                                  PLARGE_INTEGER Timeout);
NTSTATUS NtDelayExecution(BOOLEAN Alertable, PLARGE_INTEGER Interval);
typedef VOID (*PPS_APC_ROUTINE)(PVOID ApcArgument1, PVOID ApcArgument2, PVOID ApcArgument3);
NTSTATUS NtQueueApcThread(UserHandle ThreadHandle, PPS_APC_ROUTINE ApcRoutine, PVOID ApcArgument1,
                          PVOID ApcArgument2, PVOID ApcArgument3);
// The 32-bit value that stands for a routine of the calling process where a
// 32-bit process would pass the routine's address: a user-mode APC routine a
// driver is given in a request record (a notification routine, say). The
// value is an entry of the process's own table, registered on first use;
// the user-mode APC dispatcher resolves it when the APC is delivered. A value
// that is no routine of the process ends the process as an access violation.
ULONG UserRoutineAddress(PPS_APC_ROUTINE Routine);

// Registry keys (see the records above). Output lengths: *ResultLength
// receives the bytes the answer takes, also when the buffer is too small.
NTSTATUS NtOpenKey(UserHandle* KeyHandle, UserHandle Root, PCUNICODE_STRING Path, ACCESS_MASK DesiredAccess);
NTSTATUS NtCreateKey(UserHandle* KeyHandle, UserHandle Root, PCUNICODE_STRING Path, ACCESS_MASK DesiredAccess,
                     PCUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSTATUS NtCloseKey(UserHandle KeyHandle);
NTSTATUS NtDeleteKey(UserHandle KeyHandle);
NTSTATUS NtFlushKey(UserHandle KeyHandle);
NTSTATUS NtQueryKey(UserHandle KeyHandle, PVOID Information, ULONG Length, PULONG ResultLength);
NTSTATUS NtEnumerateKey(UserHandle KeyHandle, ULONG Index, PVOID Information, ULONG Length,
                        PULONG ResultLength);
NTSTATUS NtQueryValueKey(UserHandle KeyHandle, PCUNICODE_STRING ValueName, PVOID Information, ULONG Length,
                         PULONG ResultLength);
NTSTATUS NtEnumerateValueKey(UserHandle KeyHandle, ULONG Index, PVOID Information, ULONG Length,
                             PULONG ResultLength);
NTSTATUS NtSetValueKey(UserHandle KeyHandle, PCUNICODE_STRING ValueName, ULONG Type, PCVOID Data,
                       ULONG DataSize);
NTSTATUS NtDeleteValueKey(UserHandle KeyHandle, PCUNICODE_STRING ValueName);

} // namespace ntdll

// ---- calls for the Win32 layer ------------------------------------------------------------------
// Threads of a user process, the caller's ids, the tick count and the
// current user's key path: what kernel32 and advapi32 need beyond the calls
// above. They enter the kernel through their own entry point with the same
// rules as SystemCall (a thread of a user process, PASSIVE_LEVEL, UserMode).
namespace ntemu {

// Numbered apart from SysCall so that the two sets can never collide.
enum class Win32SysCall : ULONG {
    CreateThread = 0x100,
    ExitThread = 0x101,
    QueryCurrentIds = 0x102,
    QueryTickCount = 0x103,
    QueryCurrentUserKeyPath = 0x104,
    QueryInterruptTime = 0x105,
    SetTimerResolution = 0x106,
    QueryThreadExitStatus = 0x107,
    SetThreadPriority = 0x108,
    QueryThreadPriority = 0x109,
    TerminateThread = 0x10A,
    QueryVersion = 0x10B,
    OpenProcessToken = 0x10C,
    AdjustTokenPrivilege = 0x10D,
    CheckShutdownPrivilege = 0x10E,
};

// The user-mode routine a new thread starts in: it gets the two arguments
// and its result becomes the thread's exit status.
typedef ULONG (*PUSER_THREAD_START_ROUTINE)(PVOID Argument1, PVOID Argument2);

// Starts a new thread of the calling process in StartRoutine. Reply: Handle
// (a handle to the thread with DesiredAccess), Value = the thread's id.
struct SysCreateThreadArgs {
    ULONG64 StartRoutine; // PUSER_THREAD_START_ROUTINE in the caller's address space
    ULONG64 Argument1;
    ULONG64 Argument2;
    ULONG DesiredAccess;
    ULONG Reserved;
};

// Ends the calling thread with the status; the call returns only for a
// thread that was not started by CreateThread (STATUS_NOT_SUPPORTED).
struct SysExitThreadArgs {
    ULONG ExitStatus;
    ULONG Reserved;
};

// QueryCurrentIds: Value = the process id in the high 32 bits, the thread id
// in the low 32 bits. QueryTickCount: Value = milliseconds since boot, as
// the clock's ticks count them (a step of the clock's time increment).
// QueryCurrentUserKeyPath: writes "\REGISTRY\USER\<name>" (UTF-16, no
// terminator) into Output; Value = the bytes it takes, and
// STATUS_BUFFER_TOO_SMALL with nothing written when Output is shorter.
struct SysQueryPathArgs {
    UserSpan Output;
};

// QueryInterruptTime: Value = the time since boot in 100 ns units.
// SetTimerResolution: asks for (Set 1) or gives back (Set 0) a timer
// resolution in 100 ns units, held to 1 ms .. 15.625 ms; Value = the
// resolution now in force. A process gives back only what it asked for
// (STATUS_TIMER_RESOLUTION_NOT_SET), and what it holds when it ends is
// given back for it.
struct SysSetTimerResolutionArgs {
    ULONG DesiredTime;
    ULONG Set;
};

// Calls on a thread, a process or a token by handle. QueryThreadExitStatus:
// Value = the exit status (STATUS_PENDING while the thread runs; needs
// THREAD_QUERY_INFORMATION). SetThreadPriority: Argument = the priority
// (1 .. 31, THREAD_SET_INFORMATION). QueryThreadPriority: Value = the
// priority. TerminateThread: Argument = the exit status (THREAD_TERMINATE):
// the thread ends at its next system service or user-mode wait (see
// ke::TerminateUserThread). OpenProcessToken: Handle = a process (-1 the
// caller's; PROCESS_QUERY_INFORMATION), Argument = the rights on the token;
// reply Handle = the token. AdjustTokenPrivilege: Handle = a token
// (TOKEN_ADJUST_PRIVILEGES), Argument = the privilege's LUID, Enable 1 or 0;
// Value bit 0 = it was enabled, bit 1 = the account holds it (nothing
// changes otherwise).
struct SysObjectCallArgs {
    UserHandle Handle;
    ULONG Argument;
    ULONG Enable;
    ULONG Reserved;
};

// QueryVersion writes this record into Output.
struct SysVersionRecord {
    ULONG MajorVersion;
    ULONG MinorVersion;
    ULONG BuildNumber;
    ULONG PlatformId; // 2: the NT platform
    WCHAR ServicePack[128];
};

// CheckShutdownPrivilege: STATUS_SUCCESS when the caller's process token
// has the shutdown privilege enabled, else STATUS_PRIVILEGE_NOT_HELD.

struct Win32SysRequest {
    Win32SysCall Number;
    ULONG Reserved;
    union {
        SysCreateThreadArgs CreateThread;
        SysExitThreadArgs ExitThread;
        SysQueryPathArgs QueryPath;
        SysSetTimerResolutionArgs SetTimerResolution;
        SysObjectCallArgs Object;
    } Args;
};
static_assert(std::is_trivially_copyable_v<Win32SysRequest> && std::is_standard_layout_v<Win32SysRequest>);

// The entry point of these calls; an unknown number gives
// STATUS_INVALID_SYSTEM_SERVICE.
NTSTATUS Win32SystemCall(const Win32SysRequest& request, SysReply& reply);

} // namespace ntemu

namespace ntdll {

NTSTATUS NtCreateUserThread(UserHandle* ThreadHandle, PULONG ThreadId, ACCESS_MASK DesiredAccess,
                            ntemu::PUSER_THREAD_START_ROUTINE StartRoutine, PVOID Argument1, PVOID Argument2);
// Returns only when the thread cannot be ended this way.
NTSTATUS NtTerminateCurrentThread(NTSTATUS ExitStatus);
NTSTATUS NtGetCurrentIds(PULONG ProcessId, PULONG ThreadId);
NTSTATUS NtGetTickCount(ULONG64* Milliseconds);
// *ResultLength receives the bytes the path takes, also when the buffer is too small.
NTSTATUS NtQueryCurrentUserKeyPath(PWSTR Buffer, ULONG Length, PULONG ResultLength);
NTSTATUS NtQueryInterruptTime(ULONG64* InterruptTime);
NTSTATUS NtSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution, PULONG CurrentTime);
NTSTATUS NtQueryThreadExitStatus(UserHandle ThreadHandle, PNTSTATUS ExitStatus);
NTSTATUS NtSetThreadPriority(UserHandle ThreadHandle, KPRIORITY Priority);
NTSTATUS NtQueryThreadPriority(UserHandle ThreadHandle, KPRIORITY* Priority);
NTSTATUS NtTerminateThread(UserHandle ThreadHandle, NTSTATUS ExitStatus);
NTSTATUS NtQueryVersion(ntemu::SysVersionRecord* Version);
NTSTATUS NtOpenProcessToken(UserHandle ProcessHandle, ACCESS_MASK DesiredAccess, UserHandle* TokenHandle);
// *WasEnabled and *Held may be NULL.
NTSTATUS NtAdjustTokenPrivilege(UserHandle TokenHandle, ULONG Privilege, BOOLEAN Enable, PBOOLEAN WasEnabled,
                                PBOOLEAN Held);
NTSTATUS NtCheckShutdownPrivilege();

} // namespace ntdll
