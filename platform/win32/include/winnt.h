// Access rights, file attributes and registry value types of the Windows API.
// The names that the emulated kernel's headers define too are spelled the
// same way there, so that a source may include both.
#pragma once

#include <windef.h>

// ---- standard access rights --------------------------------------------------------------------
#ifndef DELETE
#define DELETE 0x00010000UL
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000UL
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000UL
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000UL
#endif
#ifndef SYNCHRONIZE
// This bit lies just above STANDARD_RIGHTS_REQUIRED (0x000F0000), so that mask does not contain
// it. The event, process, thread and file ALL_ACCESS masks below therefore OR it in by name.
#define SYNCHRONIZE 0x00100000UL
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
// Sum of the four rights above SYNCHRONIZE: 0x10000 + 0x20000 + 0x40000 + 0x80000 = 0xF0000.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000UL
#endif
#ifndef STANDARD_RIGHTS_READ
// The read, write and execute forms are the same single bit, READ_CONTROL. Testing for it cannot
// tell the three kinds of access apart; only the object-specific low bits do that.
#define STANDARD_RIGHTS_READ READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_WRITE
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_EXECUTE
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_ALL
#define STANDARD_RIGHTS_ALL 0x001F0000UL
#endif
#ifndef SPECIFIC_RIGHTS_ALL
// The low 16 bits belong to the object type, so one number has several meanings: 0x0002 is
// EVENT_MODIFY_STATE, PROCESS_CREATE_THREAD or FILE_WRITE_DATA depending on the handle.
#define SPECIFIC_RIGHTS_ALL 0x0000FFFFUL
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000UL
#endif
#ifndef GENERIC_READ
// The generic rights run downwards from the top bit, with GENERIC_ALL the lowest of the four. The
// UL suffix makes the constant 64 bits wide on this host, so ~GENERIC_READ also has the upper 32
// bits set until it is stored in a DWORD.
#define GENERIC_READ 0x80000000UL
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE 0x40000000UL
#endif
#ifndef GENERIC_EXECUTE
#define GENERIC_EXECUTE 0x20000000UL
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL 0x10000000UL
#endif

// ---- event, thread and process rights ----------------------------------------------------------
#ifndef EVENT_QUERY_STATE
#define EVENT_QUERY_STATE 0x0001
#endif
#ifndef EVENT_MODIFY_STATE
#define EVENT_MODIFY_STATE 0x0002
#endif
#ifndef EVENT_ALL_ACCESS
// Works out to 0x000F0000 | 0x00100000 | 0x3 = 0x001F0003, where 0x3 is the query and modify bits
// together.
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0003)
#endif
#ifndef PROCESS_TERMINATE
#define PROCESS_TERMINATE 0x0001
#endif
#ifndef PROCESS_CREATE_THREAD
#define PROCESS_CREATE_THREAD 0x0002
#endif
#ifndef PROCESS_VM_OPERATION
#define PROCESS_VM_OPERATION 0x0008
#endif
#ifndef PROCESS_VM_READ
#define PROCESS_VM_READ 0x0010
#endif
#ifndef PROCESS_VM_WRITE
#define PROCESS_VM_WRITE 0x0020
#endif
#ifndef PROCESS_DUP_HANDLE
#define PROCESS_DUP_HANDLE 0x0040
#endif
#ifndef PROCESS_QUERY_INFORMATION
#define PROCESS_QUERY_INFORMATION 0x0400
#endif
#ifndef PROCESS_ALL_ACCESS
// Grants the whole 16-bit specific range, not just the rights named here: 0x001FFFFF.
// THREAD_ALL_ACCESS has the same value.
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#endif
#ifndef THREAD_TERMINATE
#define THREAD_TERMINATE 0x0001
#endif
#ifndef THREAD_SET_CONTEXT
#define THREAD_SET_CONTEXT 0x0010
#endif
#ifndef THREAD_QUERY_INFORMATION
#define THREAD_QUERY_INFORMATION 0x0040
#endif
#ifndef THREAD_ALL_ACCESS
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#endif

// ---- file rights, sharing and attributes -------------------------------------------------------
#ifndef FILE_READ_DATA
#define FILE_READ_DATA 0x0001
#endif
#ifndef FILE_LIST_DIRECTORY
// The same bit as FILE_READ_DATA: on a directory it means listing the entries. FILE_ADD_FILE pairs
// with FILE_WRITE_DATA in the same way.
#define FILE_LIST_DIRECTORY 0x0001
#endif
#ifndef FILE_WRITE_DATA
#define FILE_WRITE_DATA 0x0002
#endif
#ifndef FILE_ADD_FILE
#define FILE_ADD_FILE 0x0002
#endif
#ifndef FILE_APPEND_DATA
#define FILE_APPEND_DATA 0x0004
#endif
#ifndef FILE_READ_EA
#define FILE_READ_EA 0x0008
#endif
#ifndef FILE_WRITE_EA
#define FILE_WRITE_EA 0x0010
#endif
#ifndef FILE_EXECUTE
#define FILE_EXECUTE 0x0020
#endif
#ifndef FILE_READ_ATTRIBUTES
#define FILE_READ_ATTRIBUTES 0x0080
#endif
#ifndef FILE_WRITE_ATTRIBUTES
#define FILE_WRITE_ATTRIBUTES 0x0100
#endif
#ifndef FILE_ALL_ACCESS
// 0x1FF covers bits 0 to 8, which gives 0x001F01FF. That includes 0x0040, a bit this header gives
// no name.
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
#endif
#ifndef FILE_GENERIC_READ
// Works out to 0x00120089: 0x20000 + 0x1 + 0x80 + 0x8 + 0x100000.
#define FILE_GENERIC_READ                                                                                    \
    (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#endif
#ifndef FILE_GENERIC_WRITE
// Works out to 0x00120116. It holds both FILE_WRITE_DATA and FILE_APPEND_DATA, so a check for
// append-only access must look at the two bits separately.
#define FILE_GENERIC_WRITE                                                                                   \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA |    \
     SYNCHRONIZE)
#endif
#ifndef FILE_GENERIC_EXECUTE
#define FILE_GENERIC_EXECUTE (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)
#endif
#ifndef FILE_SHARE_READ
// Share modes are a separate set from the access rights although the numbers overlap: 0x1 is also
// FILE_READ_DATA. The two must not be combined in one mask.
#define FILE_SHARE_READ 0x00000001
#endif
#ifndef FILE_SHARE_WRITE
#define FILE_SHARE_WRITE 0x00000002
#endif
#ifndef FILE_SHARE_DELETE
#define FILE_SHARE_DELETE 0x00000004
#endif
#ifndef FILE_ATTRIBUTE_READONLY
#define FILE_ATTRIBUTE_READONLY 0x00000001
#endif
#ifndef FILE_ATTRIBUTE_HIDDEN
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#endif
#ifndef FILE_ATTRIBUTE_SYSTEM
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#endif
#ifndef FILE_ATTRIBUTE_DIRECTORY
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#endif
#ifndef FILE_ATTRIBUTE_ARCHIVE
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#endif
#ifndef FILE_ATTRIBUTE_NORMAL
// A bit of its own and not zero, so a file without special attributes is not reported as 0. It is
// meaningful only when no other attribute is set.
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#endif
#ifndef FILE_ATTRIBUTE_TEMPORARY
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#endif

// ---- registry key rights -----------------------------------------------------------------------
#ifndef KEY_QUERY_VALUE
#define KEY_QUERY_VALUE 0x0001UL
#endif
#ifndef KEY_SET_VALUE
#define KEY_SET_VALUE 0x0002UL
#endif
#ifndef KEY_CREATE_SUB_KEY
#define KEY_CREATE_SUB_KEY 0x0004UL
#endif
#ifndef KEY_ENUMERATE_SUB_KEYS
#define KEY_ENUMERATE_SUB_KEYS 0x0008UL
#endif
#ifndef KEY_NOTIFY
#define KEY_NOTIFY 0x0010UL
#endif
#ifndef KEY_CREATE_LINK
#define KEY_CREATE_LINK 0x0020UL
#endif
#ifndef KEY_WOW64_64KEY
// The two view selectors lie outside KEY_ALL_ACCESS (0x000F003F), so a caller who wants one must
// OR it in even when asking for full access.
#define KEY_WOW64_64KEY 0x0100UL
#endif
#ifndef KEY_WOW64_32KEY
#define KEY_WOW64_32KEY 0x0200UL
#endif
#ifndef KEY_READ
// READ_CONTROL with query value, enumerate subkeys and notify: 0x20000 + 0x1 + 0x8 + 0x10.
#define KEY_READ 0x00020019UL
#endif
#ifndef KEY_WRITE
// READ_CONTROL with set value and create subkey: 0x20000 + 0x2 + 0x4.
#define KEY_WRITE 0x00020006UL
#endif
#ifndef KEY_EXECUTE
#define KEY_EXECUTE KEY_READ
#endif
#ifndef KEY_ALL_ACCESS
#define KEY_ALL_ACCESS 0x000F003FUL
#endif

// ---- registry value types ----------------------------------------------------------------------
#ifndef REG_NONE
#define REG_NONE 0UL
#endif
#ifndef REG_SZ
#define REG_SZ 1UL
#endif
#ifndef REG_EXPAND_SZ
#define REG_EXPAND_SZ 2UL
#endif
#ifndef REG_BINARY
#define REG_BINARY 3UL
#endif
#ifndef REG_DWORD
#define REG_DWORD 4UL
#endif
#ifndef REG_DWORD_LITTLE_ENDIAN
// An alias of REG_DWORD with the same number, so a switch cannot have a case for both.
// REG_QWORD_LITTLE_ENDIAN repeats REG_QWORD likewise.
#define REG_DWORD_LITTLE_ENDIAN 4UL
#endif
#ifndef REG_DWORD_BIG_ENDIAN
#define REG_DWORD_BIG_ENDIAN 5UL
#endif
#ifndef REG_LINK
#define REG_LINK 6UL
#endif
#ifndef REG_MULTI_SZ
#define REG_MULTI_SZ 7UL
#endif
#ifndef REG_RESOURCE_LIST
#define REG_RESOURCE_LIST 8UL
#endif
#ifndef REG_FULL_RESOURCE_DESCRIPTOR
#define REG_FULL_RESOURCE_DESCRIPTOR 9UL
#endif
#ifndef REG_RESOURCE_REQUIREMENTS_LIST
#define REG_RESOURCE_REQUIREMENTS_LIST 10UL
#endif
#ifndef REG_QWORD
#define REG_QWORD 11UL
#endif
#ifndef REG_QWORD_LITTLE_ENDIAN
#define REG_QWORD_LITTLE_ENDIAN 11UL
#endif

// ---- registry key options and dispositions -----------------------------------------------------
#ifndef REG_OPTION_RESERVED
#define REG_OPTION_RESERVED 0x00000000UL
#endif
#ifndef REG_OPTION_NON_VOLATILE
// Zero, so it cannot be tested with &; a key is non-volatile when REG_OPTION_VOLATILE is absent.
#define REG_OPTION_NON_VOLATILE 0x00000000UL
#endif
#ifndef REG_OPTION_VOLATILE
#define REG_OPTION_VOLATILE 0x00000001UL
#endif
#ifndef REG_OPTION_CREATE_LINK
#define REG_OPTION_CREATE_LINK 0x00000002UL
#endif
#ifndef REG_OPTION_BACKUP_RESTORE
#define REG_OPTION_BACKUP_RESTORE 0x00000004UL
#endif
#ifndef REG_OPTION_OPEN_LINK
#define REG_OPTION_OPEN_LINK 0x00000008UL
#endif
#ifndef REG_CREATED_NEW_KEY
// Dispositions are results to compare with ==, not options, although 1 and 2 also occur among the
// REG_OPTION_ values.
#define REG_CREATED_NEW_KEY 0x00000001UL
#endif
#ifndef REG_OPENED_EXISTING_KEY
#define REG_OPENED_EXISTING_KEY 0x00000002UL
#endif

// ---- waits -------------------------------------------------------------------------------------
#ifndef MAXIMUM_WAIT_OBJECTS
#define MAXIMUM_WAIT_OBJECTS 64
#endif

// ---- tokens and privileges -------------------------------------------------------------------
typedef struct _LUID {
    // Low half of a 64-bit identifier. Only the high half is signed, so two LUIDs are equal when
    // both halves match.
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;

#define ANYSIZE_ARRAY 1
// A variable-length record: Privileges is declared with one element but PrivilegeCount says how
// many follow. With 12-byte entries, three privileges need 4 + 3 * 12 = 40 bytes, so sizeof (16)
// is enough for one only.
typedef struct _TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[ANYSIZE_ARRAY];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001L
#define SE_PRIVILEGE_ENABLED            0x00000002L
#define SE_PRIVILEGE_REMOVED            0x00000004L

#define TOKEN_ASSIGN_PRIMARY    0x0001
#define TOKEN_DUPLICATE         0x0002
#define TOKEN_IMPERSONATE       0x0004
#define TOKEN_QUERY             0x0008
#define TOKEN_QUERY_SOURCE      0x0010
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ADJUST_GROUPS     0x0040
#define TOKEN_ADJUST_DEFAULT    0x0080
#define TOKEN_ADJUST_SESSIONID  0x0100
// The nine token bits 0x0001 to 0x0100 give 0x1FF, for a total of 0x000F01FF. Unlike the process
// and file masks it leaves out SYNCHRONIZE.
#define TOKEN_ALL_ACCESS        (STANDARD_RIGHTS_REQUIRED | 0x01FF)

// The privilege names are narrow literals whether or not UNICODE is defined, so they fit LPCSTR
// parameters.
#define SE_SHUTDOWN_NAME       "SeShutdownPrivilege"
#define SE_DEBUG_NAME          "SeDebugPrivilege"
#define SE_LOAD_DRIVER_NAME    "SeLoadDriverPrivilege"
#define SE_CHANGE_NOTIFY_NAME  "SeChangeNotifyPrivilege"
#define SE_UNDOCK_NAME         "SeUndockPrivilege"
#define SE_SYSTEMTIME_NAME     "SeSystemtimePrivilege"
#define SE_BACKUP_NAME         "SeBackupPrivilege"
#define SE_RESTORE_NAME        "SeRestorePrivilege"

// ---- versions --------------------------------------------------------------------------------
#define VER_PLATFORM_WIN32s        0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT      2

// Product types are alternatives, not flags: 3 contains the bits of 1 and 2, so compare with ==.
#define VER_NT_WORKSTATION       0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER            0x0000003

// ---- COM-style results -----------------------------------------------------------------------
typedef LONG HRESULT;
// The sign bit marks failure. The cast to the signed HRESULT matters: 0x80004005 becomes negative
// and fails, while 0 and 1 both succeed. A plain Win32 error code such as 5 is positive and would
// count as success here.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr)    (((HRESULT)(hr)) < 0)
