// Object manager: object types, object headers and reference counts, the
// object namespace with directories and symbolic links, per-process handle
// tables, named events and the process objects that own the handle tables.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <nt/ke.h>

// ---- access rights ----------------------------------------------------------------
#define DELETE                   0x00010000UL
#define READ_CONTROL             0x00020000UL
#define WRITE_DAC                0x00040000UL
#define WRITE_OWNER              0x00080000UL
#define SYNCHRONIZE              0x00100000UL
#define STANDARD_RIGHTS_REQUIRED 0x000F0000UL
#define STANDARD_RIGHTS_READ     READ_CONTROL
#define STANDARD_RIGHTS_WRITE    READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE  READ_CONTROL
#define STANDARD_RIGHTS_ALL      0x001F0000UL
#define SPECIFIC_RIGHTS_ALL      0x0000FFFFUL
#define MAXIMUM_ALLOWED          0x02000000UL
#define GENERIC_READ             0x80000000UL
#define GENERIC_WRITE            0x40000000UL
#define GENERIC_EXECUTE          0x20000000UL
#define GENERIC_ALL              0x10000000UL

typedef struct _GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;

#define DIRECTORY_QUERY               0x0001
#define DIRECTORY_TRAVERSE            0x0002
#define DIRECTORY_CREATE_OBJECT       0x0004
#define DIRECTORY_CREATE_SUBDIRECTORY 0x0008
#define DIRECTORY_ALL_ACCESS          (STANDARD_RIGHTS_REQUIRED | 0x000F)

#define SYMBOLIC_LINK_QUERY      0x0001
#define SYMBOLIC_LINK_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x0001)

#define EVENT_QUERY_STATE  0x0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS   (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0003)

#define PROCESS_TERMINATE         0x0001
#define PROCESS_CREATE_THREAD     0x0002
#define PROCESS_VM_OPERATION      0x0008
#define PROCESS_VM_READ           0x0010
#define PROCESS_VM_WRITE          0x0020
#define PROCESS_DUP_HANDLE        0x0040
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_ALL_ACCESS        (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

#define THREAD_TERMINATE         0x0001
#define THREAD_SET_CONTEXT       0x0010
#define THREAD_QUERY_INFORMATION 0x0040
#define THREAD_ALL_ACCESS        (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

// ---- object attributes -----------------------------------------------------------------
#define OBJ_INHERIT            0x00000002L
#define OBJ_PERMANENT          0x00000010L
#define OBJ_EXCLUSIVE          0x00000020L
#define OBJ_CASE_INSENSITIVE   0x00000040L
#define OBJ_OPENIF             0x00000080L
#define OBJ_OPENLINK           0x00000100L
#define OBJ_KERNEL_HANDLE      0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L
#define OBJ_VALID_ATTRIBUTES   0x000007F2L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES* PCOBJECT_ATTRIBUTES;

#define InitializeObjectAttributes(p, n, a, r, s)                                                            \
    do {                                                                                                     \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                             \
        (p)->RootDirectory = (r);                                                                            \
        (p)->Attributes = (a);                                                                               \
        (p)->ObjectName = (n);                                                                               \
        (p)->SecurityDescriptor = (s);                                                                       \
        (p)->SecurityQualityOfService = NULL;                                                                \
    } while (0)

// Pseudo handles: the current process and the current thread.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()
#define NtCurrentThread()  ((HANDLE)(LONG_PTR)-2)
#define ZwCurrentThread()  NtCurrentThread()

// ---- object types ----------------------------------------------------------------------
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
// Access state of an open; this kernel keeps no security descriptors, so
// callers pass NULL wherever one is asked for.
typedef struct _ACCESS_STATE* PACCESS_STATE;

// Runs when the last reference to the object goes, before its memory is freed.
typedef VOID (*OB_DELETE_METHOD)(PVOID Object);
// Runs for every handle closed (ProcessHandleCount and SystemHandleCount are
// the counts before this close: 1 means the last handle of that process / of
// the whole system is going).
typedef VOID (*OB_CLOSE_METHOD)(PEPROCESS Process, PVOID Object, ACCESS_MASK GrantedAccess,
                                ULONG ProcessHandleCount, ULONG SystemHandleCount);
// Asked before a handle is closed; FALSE keeps the handle open and the close
// fails with STATUS_HANDLE_NOT_CLOSABLE.
typedef BOOLEAN (*OB_OKAYTOCLOSE_METHOD)(PEPROCESS Process, PVOID Object, HANDLE Handle,
                                         KPROCESSOR_MODE PreviousMode);
// Resolves a name below an object of this type. It is called when a lookup
// reaches such an object and either part of the name remains or the caller
// passed a ParseContext. RemainingName is what follows the object's own name
// (starting with '\' when not empty). On success *Object receives a
// referenced object (which may be ParseObject itself). Returning
// STATUS_REPARSE with CompleteName pointed at a new absolute name restarts
// the lookup there: the new buffer comes from ExAllocatePoolWithTag and the
// lookup frees it (ExFreePool); the old buffer is the lookup's, not freed.
typedef NTSTATUS (*OB_PARSE_METHOD)(PVOID ParseObject, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                    ULONG Attributes, PUNICODE_STRING CompleteName,
                                    PUNICODE_STRING RemainingName, PVOID ParseContext, PVOID* Object);

// Objects of a type whose dispatcher object does not sit in the body.
#define OB_NOT_WAITABLE (-1)

typedef struct _OBJECT_TYPE_INITIALIZER {
    USHORT Length;                  // sizeof(OBJECT_TYPE_INITIALIZER)
    BOOLEAN CaseInsensitive;        // names compare ignoring case (the namespace always does)
    BOOLEAN MaintainHandleCount;    // kept for shape; handle counts are always kept
    ULONG InvalidAttributes;        // OBJ_ flags refused for objects of this type
    GENERIC_MAPPING GenericMapping; // GENERIC_* rights to specific rights
    ACCESS_MASK ValidAccessMask;    // rights that mean something for this type
    LONG WaitObjectOffset;          // byte offset of a DISPATCHER_HEADER in the body, or OB_NOT_WAITABLE
    OB_DELETE_METHOD DeleteProcedure;
    OB_CLOSE_METHOD CloseProcedure;
    OB_OKAYTOCLOSE_METHOD OkayToCloseProcedure;
    OB_PARSE_METHOD ParseProcedure;
} OBJECT_TYPE_INITIALIZER, *POBJECT_TYPE_INITIALIZER;

// Registers an object type under a unique name ("Device", "File", "Key").
// Types live as long as the kernel; registering a name twice answers
// STATUS_OBJECT_NAME_COLLISION.
NTSTATUS ObCreateObjectType(PUNICODE_STRING TypeName, POBJECT_TYPE_INITIALIZER ObjectTypeInitializer,
                            PVOID Reserved, POBJECT_TYPE* ObjectType);
// The type registered under a name, or NULL.
POBJECT_TYPE ObFindObjectType(PCWSTR TypeName);
// The type of an object, and its name ("Event").
POBJECT_TYPE ObGetObjectType(PVOID Object);
PCWSTR ObGetObjectTypeName(POBJECT_TYPE ObjectType);

// Types of the object manager, the executive and the process manager.
// Drivers use them as *ExEventObjectType.
extern POBJECT_TYPE* ObDirectoryObjectType;
extern POBJECT_TYPE* ObSymbolicLinkObjectType;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* MmSectionObjectType;
extern POBJECT_TYPE* PsProcessType;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* SeTokenObjectType;

// ---- creating and inserting objects -------------------------------------------------------------
// Creates an object of the type with a zeroed body of ObjectBodySize bytes
// and one reference (the caller's). The name, root directory and attributes
// are taken from ObjectAttributes (which may be NULL) and applied by
// ObInsertObject. Pool charges are accepted for shape and not charged.
NTSTATUS ObCreateObject(KPROCESSOR_MODE ProbeMode, POBJECT_TYPE ObjectType,
                        POBJECT_ATTRIBUTES ObjectAttributes, KPROCESSOR_MODE OwnershipMode,
                        PVOID ParseContext, ULONG ObjectBodySize, ULONG PagedPoolCharge,
                        ULONG NonPagedPoolCharge, PVOID* Object);

// Enters a created object into the namespace (when it was given a name) and,
// when Handle is not NULL, into a handle table: the kernel's with
// OBJ_KERNEL_HANDLE, else the current process's. The creation reference
// becomes the handle's reference; with Handle NULL it stays the caller's
// through NewObject (with NewObject NULL as well it is dropped, so only an
// OBJ_PERMANENT object survives). ObjectPointerBias extra references go to
// the caller through NewObject. OBJ_PERMANENT keeps the object named and
// alive (a reference of its own) until ObMakeTemporaryObject; a temporary
// name goes when the object's last handle is closed.
// Name taken: with OBJ_OPENIF and the same type, the existing object is
// opened instead (STATUS_OBJECT_NAME_EXISTS, NewObject receives it);
// otherwise STATUS_OBJECT_NAME_COLLISION. On any failure, and when the
// existing object is opened, the new object's creation reference is dropped
// (it is deleted).
NTSTATUS ObInsertObject(PVOID Object, PACCESS_STATE PassedAccessState, ACCESS_MASK DesiredAccess,
                        ULONG ObjectPointerBias, PVOID* NewObject, PHANDLE Handle);

// Removes the permanent mark; the object leaves the namespace when its last
// handle closes (at once when it has no handles).
VOID ObMakeTemporaryObject(PVOID Object);

// ---- references -----------------------------------------------------------------------------------
// Return the new reference count. The last dereference runs the type's
// delete routine and frees the object. A pointer that is not a live object
// stops the machine (bug check).
LONG_PTR ObfReferenceObject(PVOID Object);
LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object)              ObfReferenceObject(Object)
#define ObDereferenceObject(Object)            ObfDereferenceObject(Object)
#define ObDereferenceObjectDeferDelete(Object) ObfDereferenceObject(Object)

// STATUS_OBJECT_TYPE_MISMATCH when ObjectType is given and differs. The
// kernel core's process and thread bodies become objects the first time they
// are referenced with *PsProcessType or *PsThreadType (here, through
// ObOpenObjectByPointer, or through NtCurrentProcess() / NtCurrentThread()).
NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode);

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// Resolves a handle of the current process (or a kernel handle, only with
// AccessMode KernelMode; NtCurrentProcess() and NtCurrentThread() too) to a
// referenced object. STATUS_INVALID_HANDLE when the handle is not open here,
// STATUS_OBJECT_TYPE_MISMATCH when ObjectType is given and differs,
// STATUS_ACCESS_DENIED when a UserMode caller asks for rights the handle
// was not granted.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);

// Looks a name up (following symbolic links, calling parse routines) and
// returns a referenced object.
NTSTATUS ObReferenceObjectByName(PUNICODE_STRING ObjectName, ULONG Attributes, PACCESS_STATE AccessState,
                                 ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                 KPROCESSOR_MODE AccessMode, PVOID ParseContext, PVOID* Object);

// Looks the name of ObjectAttributes up (relative to RootDirectory when
// given) and opens a handle to the object found.
NTSTATUS ObOpenObjectByName(POBJECT_ATTRIBUTES ObjectAttributes, POBJECT_TYPE ObjectType,
                            KPROCESSOR_MODE AccessMode, PACCESS_STATE AccessState, ACCESS_MASK DesiredAccess,
                            PVOID ParseContext, PHANDLE Handle);

// Opens a handle to an object the caller holds a reference to (the handle
// takes a reference of its own). HandleAttributes: OBJ_KERNEL_HANDLE, OBJ_INHERIT.
NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PACCESS_STATE PassedAccessState,
                               ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                               PHANDLE Handle);

// Name lookup without opening: walks the namespace from the root (or from
// ObjectAttributes->RootDirectory), follows symbolic links, and stops at the
// first object whose type has a parse routine, or at the end of the name.
// *Object receives that object referenced; RemainingName receives the part
// of the name below it (empty when the whole name was consumed) in a buffer
// the caller frees with ObFreeRemainingName. The I/O manager's open uses
// this to find a device and the file name below it.
NTSTATUS ObLookupObjectName(POBJECT_ATTRIBUTES ObjectAttributes, KPROCESSOR_MODE AccessMode, PVOID* Object,
                            PUNICODE_STRING RemainingName);
VOID ObFreeRemainingName(PUNICODE_STRING RemainingName);

typedef struct _OBJECT_NAME_INFORMATION {
    UNICODE_STRING Name;
} OBJECT_NAME_INFORMATION, *POBJECT_NAME_INFORMATION;

// Full name of a named object ("\Device\hcx824Sys000"); the string follows
// the structure in the caller's buffer. An unnamed object has an empty
// name. STATUS_INFO_LENGTH_MISMATCH when Length is too small
// (*ReturnLength then tells the size needed).
NTSTATUS ObQueryNameString(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo, ULONG Length,
                           PULONG ReturnLength);

// Handle and reference counts of an object, for diagnostics.
ULONG ObGetObjectHandleCount(PVOID Object);
LONG_PTR ObGetObjectPointerCount(PVOID Object);

// ---- handles ----------------------------------------------------------------------------------------
// Closes a handle of the current process, or a kernel handle when
// PreviousMode is KernelMode. STATUS_INVALID_HANDLE for anything else.
NTSTATUS ObCloseHandle(HANDLE Handle, KPROCESSOR_MODE PreviousMode);
NTSTATUS ZwClose(HANDLE Handle);
NTSTATUS NtClose(HANDLE Handle);
// Removes the permanent mark of the object behind the handle.
NTSTATUS ZwMakeTemporaryObject(HANDLE Handle);

#define DUPLICATE_CLOSE_SOURCE    0x00000001
#define DUPLICATE_SAME_ACCESS     0x00000002
#define DUPLICATE_SAME_ATTRIBUTES 0x00000004

// Copies a handle from one process's table into another's (either process
// may be NtCurrentProcess()). HandleAttributes OBJ_KERNEL_HANDLE puts the
// copy into the kernel's table.
NTSTATUS ZwDuplicateObject(HANDLE SourceProcessHandle, HANDLE SourceHandle, HANDLE TargetProcessHandle,
                           PHANDLE TargetHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                           ULONG Options);

// ---- directories and symbolic links -------------------------------------------------------------------
NTSTATUS ZwCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwOpenDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                               POBJECT_ATTRIBUTES ObjectAttributes);

NTSTATUS ZwCreateSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, PUNICODE_STRING LinkTarget);
// Opens the link itself (it is not followed).
NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes);
// Copies the link's target into LinkTarget's buffer (up to MaximumLength);
// STATUS_BUFFER_TOO_SMALL when it does not fit (*ReturnedLength tells the
// bytes needed).
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength);

// Permanent link from SymbolicLinkName ("\DosDevices\hcx824Sys000") to
// DeviceName; the I/O manager's names, built on the object manager.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
// Removes a link made by IoCreateSymbolicLink (STATUS_OBJECT_NAME_NOT_FOUND
// when there is none).
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

// ---- named events ---------------------------------------------------------------------------------------
// Opens the named event, creating it signalled when it does not exist (a
// bare name is taken below \BaseNamedObjects), and returns its KEVENT with
// a kernel handle in *EventHandle. The event lives until that handle is
// closed (and no one else holds it). NULL on failure.
PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle);
PKEVENT IoCreateNotificationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle);

NTSTATUS ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       EVENT_TYPE EventType, BOOLEAN InitialState);
NTSTATUS ZwOpenEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwSetEvent(HANDLE EventHandle, PLONG PreviousState);
NTSTATUS ZwResetEvent(HANDLE EventHandle, PLONG PreviousState);
NTSTATUS ZwClearEvent(HANDLE EventHandle);
NTSTATUS ZwPulseEvent(HANDLE EventHandle, PLONG PreviousState);

// Waits on the dispatcher object behind any handle (event, process, thread,
// file ...). STATUS_OBJECT_TYPE_MISMATCH when the object cannot be waited on.
// ZwWaitForSingleObject waits in kernel mode; NtWaitForSingleObject is the
// user-mode caller's wait (as the system-call boundary makes it): kernel
// handles are refused and an alertable wait runs the thread's user APCs.
NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS NtWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);

// ---- processes --------------------------------------------------------------------------------------------
// The kernel core defines these (declared in nt/ke.h as well). The process
// of the current thread is the system process for kernel threads.
PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
PEPROCESS PsInitialSystemProcess();
HANDLE PsGetCurrentProcessId();
HANDLE PsGetProcessId(PEPROCESS Process);
// Referenced process with that id; STATUS_INVALID_PARAMETER when there is none.
NTSTATUS PsLookupProcessByProcessId(HANDLE ProcessId, PEPROCESS* Process);
// TRUE once the process has begun to end.
BOOLEAN PsGetProcessExitProcessCalled(PEPROCESS Process);
NTSTATUS PsGetProcessExitStatus(PEPROCESS Process);

// ---- tokens ----------------------------------------------------------------------------------------------
// A process runs under a primary token: the account it runs as.
typedef struct _ACCESS_TOKEN* PACCESS_TOKEN;

// Referenced primary token of the process (release with
// PsDereferencePrimaryToken).
PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS Process);
VOID PsDereferencePrimaryToken(PACCESS_TOKEN PrimaryToken);
// TRUE when the token's account is a member of the administrators group.
BOOLEAN SeTokenIsAdmin(PACCESS_TOKEN Token);
// Name of the account the token belongs to ("Administrator", "user").
PCWSTR SeTokenUserName(PACCESS_TOKEN Token);
