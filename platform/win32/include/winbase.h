// The base services of the Windows API: device files and device I/O control
// (synchronous and overlapped), events and waits, threads and user APCs,
// the last-error value and the tick count.
#pragma once

#include <windef.h>
#include <winnt.h>
#include <winerror.h>

// ---- handles and records ------------------------------------------------------------------------
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor; // not used: objects get the default security
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// An overlapped request's record: the system writes the request's final
// status into Internal and its byte count into InternalHigh.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// ---- files ----------------------------------------------------------------------------------------
#define CREATE_NEW        1
#define CREATE_ALWAYS     2
#define OPEN_EXISTING     3
#define OPEN_ALWAYS       4
#define TRUNCATE_EXISTING 5

#define FILE_FLAG_WRITE_THROUGH    0x80000000
#define FILE_FLAG_OVERLAPPED       0x40000000
#define FILE_FLAG_NO_BUFFERING     0x20000000
#define FILE_FLAG_RANDOM_ACCESS    0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN  0x08000000
#define FILE_FLAG_DELETE_ON_CLOSE  0x04000000
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000

// Names: "\\.\name" and "\\?\name" name the device (or link) "name" of
// \DosDevices; "X:\..." and "\\server\share\..." are the DOS forms of
// \DosDevices\X:\... and \DosDevices\UNC\.... There is no current
// directory: a relative name fails with ERROR_PATH_NOT_FOUND.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Synchronous without lpOverlapped. With it (on a handle opened with
// FILE_FLAG_OVERLAPPED) a request that pends answers FALSE with
// ERROR_IO_PENDING and completes later into lpOverlapped, signalling its
// hEvent (or, without one, the file handle).
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
// ERROR_IO_INCOMPLETE while the request pends and bWait is FALSE.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait);
// Cancels the calling thread's requests on the file; they end with
// ERROR_OPERATION_ABORTED.
BOOL WINAPI CancelIo(HANDLE hFile);
BOOL WINAPI CloseHandle(HANDLE hObject);

// ---- events -------------------------------------------------------------------------------------
// Named events live in \BaseNamedObjects, shared with the kernel's; a
// "Global\" or "Local\" prefix names the same directory (one session).
// CreateEvent of an existing name opens it and reports ERROR_ALREADY_EXISTS.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName);
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName);
HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);

// ---- waits ----------------------------------------------------------------------------------------
// Times are in milliseconds of the machine clock (the emulated clock).
#define INFINITE 0xFFFFFFFF

#define WAIT_OBJECT_0      0x00000000L
#define WAIT_ABANDONED     0x00000080L
#define WAIT_ABANDONED_0   0x00000080L
#define WAIT_IO_COMPLETION 0x000000C0L
#define WAIT_FAILED        ((DWORD)0xFFFFFFFF)

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// With bAlertable, user APCs queued to the thread run during the wait,
// which then answers WAIT_IO_COMPLETION.
DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds);
DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                      DWORD dwMilliseconds, BOOL bAlertable);
VOID WINAPI Sleep(DWORD dwMilliseconds);
// 0 after the time, WAIT_IO_COMPLETION when user APCs ran (alertable only).
DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

// ---- threads ------------------------------------------------------------------------------------
typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;
typedef VOID(CALLBACK* PAPCFUNC)(ULONG_PTR dwParam);

#define CREATE_SUSPENDED                  0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

// The new thread is a thread of the calling process. Its stack is the
// host's: any size asked for, however small, is rounded up to the host
// thread's stack. CREATE_SUSPENDED is not supported (ERROR_NOT_SUPPORTED).
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
// Ends a thread made by CreateThread at once (the thread's stack unwinds);
// any other thread cannot be ended this way and stops the program.
[[noreturn]] VOID WINAPI ExitThread(DWORD dwExitCode);
DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);

// A user-mode APC routine that a driver queues itself: (argument 1, 2, 3).
typedef VOID(NTAPI* PUSER_APC_ROUTINE)(PVOID ApcArgument1, PVOID ApcArgument2, PVOID ApcArgument3);
namespace win32 {
// This machine's own call: the 32-bit value a program hands a driver where a
// 32-bit program would put the routine's address (a notification routine in
// a 4-byte request field). It is an entry of the calling process's routine
// table, resolved in that process when the driver's APC is delivered; the
// same routine always gives the same value.
DWORD WINAPI UserApcRoutineAddress(PUSER_APC_ROUTINE routine);
} // namespace win32

#define STILL_ACTIVE 0x00000103L
// STILL_ACTIVE while the thread runs, then its exit code.
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// A thread of a user process cannot be stopped where it stands on this
// machine: TerminateThread asks it to end with the exit code, and it ends
// at its next system call or at once when it waits (its stack unwinds, its
// pending APCs are dropped). A thread that never calls the system again
// runs on. The handle needs THREAD_TERMINATE; system threads refuse
// (ERROR_ACCESS_DENIED). See platform/win32's README.
BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode);

// Priorities relative to the normal class (base priority 8); the machine
// records them, the host schedules the threads.
#define THREAD_PRIORITY_LOWEST        (-2)
#define THREAD_PRIORITY_BELOW_NORMAL  (-1)
#define THREAD_PRIORITY_NORMAL        0
#define THREAD_PRIORITY_HIGHEST       2
#define THREAD_PRIORITY_ABOVE_NORMAL  1
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_IDLE          (-15)
#define THREAD_PRIORITY_ERROR_RETURN  0x7FFFFFFF
// Other values: ERROR_INVALID_PARAMETER.
BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
int WINAPI GetThreadPriority(HANDLE hThread);
// Pseudo handles that name the caller's own thread and process.
HANDLE WINAPI GetCurrentThread();
HANDLE WINAPI GetCurrentProcess();
DWORD WINAPI GetCurrentThreadId();
DWORD WINAPI GetCurrentProcessId();

// ---- global memory ------------------------------------------------------------------------------
typedef HANDLE HGLOBAL;

#define GMEM_FIXED    0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GPTR          (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND          (GMEM_MOVEABLE | GMEM_ZEROINIT)

// A fixed block's handle is its address; a moveable block's handle is a
// value of its own that GlobalLock turns into the address (the block stays
// where it is while the handle lives). A handle that is no live block of
// global memory fails with ERROR_INVALID_HANDLE.
HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
LPVOID WINAPI GlobalLock(HGLOBAL hMem);
// TRUE while the block stays locked; FALSE with NO_ERROR at the last
// unlock, FALSE with ERROR_NOT_LOCKED when it was not locked.
BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
// NULL when freed; the handle when not (ERROR_INVALID_HANDLE).
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);
SIZE_T WINAPI GlobalSize(HGLOBAL hMem);

// ---- version --------------------------------------------------------------------------------------
typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXA, *POSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;

typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

// The machine's version (chosen when it boots; 5.1.2600 "Service Pack 3" by
// default) on the NT platform. dwOSVersionInfoSize must be the size of the
// plain or the extended record, else ERROR_INSUFFICIENT_BUFFER.
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

// ---- tokens and privileges (advapi32) ------------------------------------------------------------------
// Every account holds SeShutdownPrivilege, SeChangeNotifyPrivilege and
// SeUndockPrivilege (only the second enabled at first); administrators hold
// every privilege.
BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// lpSystemName must be NULL (the local machine); an unknown name fails with
// ERROR_NO_SUCH_PRIVILEGE.
BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid);
BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
// Privileges the account does not hold stay as they are: TRUE with
// ERROR_NOT_ALL_ASSIGNED (else ERROR_SUCCESS). PreviousState, when given,
// receives the state before of each privilege changed (BufferLength bytes at
// most, ERROR_INSUFFICIENT_BUFFER with nothing changed when too small).
BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);

// ---- errors and time ----------------------------------------------------------------------------
// The calling thread's last error.
DWORD WINAPI GetLastError();
VOID WINAPI SetLastError(DWORD dwErrCode);
// Milliseconds since the machine started, in steps of the clock tick.
DWORD WINAPI GetTickCount();

// ---- generic names ----------------------------------------------------------------------------------
#ifdef UNICODE
#define CreateFile  CreateFileW
#define CreateEvent CreateEventW
#define OpenEvent   OpenEventW
#define GetVersionEx GetVersionExW
#define LookupPrivilegeValue LookupPrivilegeValueW
typedef OSVERSIONINFOW OSVERSIONINFO;
typedef OSVERSIONINFOEXW OSVERSIONINFOEX;
#else
#define CreateFile  CreateFileA
#define CreateEvent CreateEventA
#define OpenEvent   OpenEventA
#define GetVersionEx GetVersionExA
#define LookupPrivilegeValue LookupPrivilegeValueA
typedef OSVERSIONINFOA OSVERSIONINFO;
typedef OSVERSIONINFOEXA OSVERSIONINFOEX;
#endif
