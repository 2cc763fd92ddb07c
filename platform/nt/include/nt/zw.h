// Registry routines of the emulated kernel: key access rights, value types,
// the key and value information records, the Zw* key routines and the Rtl
// registry helpers that work on paths.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <nt/ob.h>

// ---- key access rights -------------------------------------------------------------
#define KEY_QUERY_VALUE        0x0001UL
#define KEY_SET_VALUE          0x0002UL
#define KEY_CREATE_SUB_KEY     0x0004UL
#define KEY_ENUMERATE_SUB_KEYS 0x0008UL
#define KEY_NOTIFY             0x0010UL
#define KEY_CREATE_LINK        0x0020UL
#define KEY_WOW64_64KEY        0x0100UL
#define KEY_WOW64_32KEY        0x0200UL
#define KEY_READ               0x00020019UL // READ_CONTROL | QUERY_VALUE | ENUMERATE_SUB_KEYS | NOTIFY
#define KEY_WRITE              0x00020006UL // READ_CONTROL | SET_VALUE | CREATE_SUB_KEY
#define KEY_EXECUTE            KEY_READ
#define KEY_ALL_ACCESS         0x000F003FUL

// ---- value types ---------------------------------------------------------------------
#define REG_NONE                       0UL
#define REG_SZ                         1UL
#define REG_EXPAND_SZ                  2UL
#define REG_BINARY                     3UL
#define REG_DWORD                      4UL
#define REG_DWORD_LITTLE_ENDIAN        4UL
#define REG_DWORD_BIG_ENDIAN           5UL
#define REG_LINK                       6UL
#define REG_MULTI_SZ                   7UL
#define REG_RESOURCE_LIST              8UL
#define REG_FULL_RESOURCE_DESCRIPTOR   9UL
#define REG_RESOURCE_REQUIREMENTS_LIST 10UL
#define REG_QWORD                      11UL
#define REG_QWORD_LITTLE_ENDIAN        11UL

// ---- key creation ----------------------------------------------------------------------
#define REG_OPTION_RESERVED       0x00000000UL
#define REG_OPTION_NON_VOLATILE   0x00000000UL
#define REG_OPTION_VOLATILE       0x00000001UL // the key lives until the machine stops
#define REG_OPTION_CREATE_LINK    0x00000002UL
#define REG_OPTION_BACKUP_RESTORE 0x00000004UL
#define REG_OPTION_OPEN_LINK      0x00000008UL

#define REG_CREATED_NEW_KEY     0x00000001UL
#define REG_OPENED_EXISTING_KEY 0x00000002UL

// ---- key information -------------------------------------------------------------------
typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation,
    KeyNodeInformation,
    KeyFullInformation,
    KeyNameInformation,
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength; // bytes
    WCHAR Name[1];    // not NUL-terminated
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);

typedef struct _KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset; // from the start of the record; 0xFFFFFFFF without a class
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;
static_assert(offsetof(KEY_NODE_INFORMATION, Name) == 24);

typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;  // bytes of the longest subkey name
    ULONG MaxClassLen; // bytes of the longest subkey class
    ULONG Values;
    ULONG MaxValueNameLen; // bytes
    ULONG MaxValueDataLen; // bytes
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;
static_assert(offsetof(KEY_FULL_INFORMATION, Class) == 44);

typedef struct _KEY_NAME_INFORMATION {
    ULONG NameLength; // the key's full name, "\REGISTRY\MACHINE\..." as the key was created
    WCHAR Name[1];
} KEY_NAME_INFORMATION, *PKEY_NAME_INFORMATION;
static_assert(offsetof(KEY_NAME_INFORMATION, Name) == 4);

// ---- value information -------------------------------------------------------------------
typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation,
    KeyValueFullInformation,
    KeyValuePartialInformation,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset; // from the start of the record, ULONG-aligned after the name
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

// ---- key routines --------------------------------------------------------------------------
// All registry routines run at PASSIVE_LEVEL. Names compare ignoring case and
// keep the case they were created with. An absolute name starts with
// "\Registry\" ("\Registry\Machine\System\...", "\Registry\User\<user>\...");
// with RootDirectory set, ObjectName is relative to that key. A handle on a
// key that has been deleted answers STATUS_KEY_DELETED.

// Creates the last component of the name (its parent must exist, else
// STATUS_OBJECT_NAME_NOT_FOUND) or opens it when it exists. A volatile key
// (REG_OPTION_VOLATILE) is never saved; below it only volatile keys may be
// created (STATUS_CHILD_MUST_BE_VOLATILE). Disposition (optional) receives
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
// Deletes the key behind the handle (which stays open, answering
// STATUS_KEY_DELETED). A key that still has subkeys is not deleted:
// STATUS_CANNOT_DELETE, as for the roots of the hives.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);

// A ValueName of length 0 (or NULL) is the key's default value. Setting a
// value that exists replaces its type and data and keeps its place in the
// enumeration order, which is the order the values were first created in.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);

// The query and enumeration routines set *ResultLength to the size of the
// complete record in every case. A buffer too small for the record's fixed
// part answers STATUS_BUFFER_TOO_SMALL and receives nothing; one that holds
// the fixed part but not all of the name and data answers
// STATUS_BUFFER_OVERFLOW with the fixed part filled, the name copied as far
// as it fits and the data left out.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
// Values in creation order; STATUS_NO_MORE_ENTRIES past the last one.
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                             ULONG Length, PULONG ResultLength);
// Subkeys sorted by name ignoring case; STATUS_NO_MORE_ENTRIES past the last one.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                    ULONG Length, PULONG ResultLength);
// Writes the registry's persistent keys to the machine's state directory.
NTSTATUS ZwFlushKey(HANDLE KeyHandle);
// Key handles are closed with ZwClose (object manager).

// ---- path-based helpers ------------------------------------------------------------------------
// RelativeTo names the key that Path starts from; RTL_REGISTRY_OPTIONAL may
// be added to it, and with RTL_REGISTRY_HANDLE Path is a key handle.
#define RTL_REGISTRY_ABSOLUTE   0 // Path is a full name, "\Registry\..."
#define RTL_REGISTRY_SERVICES   1 // \Registry\Machine\System\CurrentControlSet\Services
#define RTL_REGISTRY_CONTROL    2 // \Registry\Machine\System\CurrentControlSet\Control
#define RTL_REGISTRY_WINDOWS_NT 3 // \Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion
#define RTL_REGISTRY_DEVICEMAP  4 // \Registry\Machine\Hardware\DeviceMap
#define RTL_REGISTRY_USER       5 // the current user's key
#define RTL_REGISTRY_MAXIMUM    6
#define RTL_REGISTRY_HANDLE     0x40000000UL
#define RTL_REGISTRY_OPTIONAL   0x80000000UL

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
// Sets the value, creating the key (its last component) when it is missing.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength);
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);

typedef NTSTATUS (*PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                ULONG ValueLength, PVOID Context, PVOID EntryContext);

// One entry of a query table; the table ends with an entry whose
// QueryRoutine is NULL and whose Flags hold none of DIRECT, SUBKEY and TOPKEY.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name; // value name; NULL: every value of the current key
    PVOID EntryContext;
    ULONG DefaultType; // REG_NONE: no default
    PVOID DefaultData;
    ULONG DefaultLength; // 0 for a string type: the length of the NUL-terminated text
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

// The entry's Name is a subkey of Path; the entries that follow read from it
// until the next SUBKEY or TOPKEY entry.
#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001UL
// Back to the key named by Path.
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002UL
// The value (or subkey) must exist: STATUS_OBJECT_NAME_NOT_FOUND otherwise.
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004UL
// An entry without Name that only wants one call of its routine.
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008UL
// REG_EXPAND_SZ is passed without expanding %variables%, REG_MULTI_SZ whole.
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010UL
// No routine: the value is stored at EntryContext. Strings go into the
// UNICODE_STRING there (a NULL Buffer is allocated and must be freed with
// RtlFreeUnicodeString; a buffer too small gives STATUS_BUFFER_TOO_SMALL);
// data of up to 4 bytes goes into the ULONG there; longer data into a buffer
// whose first LONG gives its size (negative: the buffer receives ULONG
// length, ULONG type and then the data).
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020UL
// The value is deleted after it has been read.
#define RTL_QUERY_REGISTRY_DELETE 0x00000040UL
// With DIRECT: the value's type must equal the type held in the top byte of
// DefaultType (STATUS_OBJECT_TYPE_MISMATCH otherwise).
#define RTL_QUERY_REGISTRY_TYPECHECK       0x00000100UL
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

// Context is passed to every QueryRoutine; Environment is not used (NULL).
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment);
