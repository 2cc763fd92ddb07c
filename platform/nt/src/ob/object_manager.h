// Private state of the object manager: object headers, the live-object table,
// directories, symbolic links and handle tables, shared by the ob and mm sources.
#pragma once

#include <nt/ob.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct _OBJECT_TYPE {
    std::u16string Name;
    OBJECT_TYPE_INITIALIZER Info{};
    // Objects and handles of this type now alive (guarded by the object lock).
    ULONG ObjectCount = 0;
    ULONG HandleCount = 0;
    // Objects of the type may only be used by kernel-mode callers.
    bool KernelOnly = false;
};

namespace ob {

// Flags of an object header.
constexpr ULONG kPermanent = 0x1;   // OBJ_PERMANENT: holds one reference of its own
constexpr ULONG kInNamespace = 0x2; // entered in a directory
constexpr ULONG kInserted = 0x4;    // ObInsertObject has run
constexpr ULONG kExclusive = 0x8;   // OBJ_EXCLUSIVE: handles only in the first process

struct ObjectHeader {
    POBJECT_TYPE Type = nullptr;
    PVOID Body = nullptr;
    bool OwnsBody = true;
    std::atomic<LONG_PTR> PointerCount{1};
    // The rest is guarded by the object lock.
    ULONG HandleCount = 0;
    ULONG Flags = 0;
    std::u16string Name;            // own component while in a directory
    ObjectHeader* Parent = nullptr; // directory it sits in (referenced)
    PEPROCESS ExclusiveProcess = nullptr;
    // What ObCreateObject captured for ObInsertObject.
    std::u16string CreateName;
    HANDLE CreateRoot = nullptr;
    ULONG CreateAttributes = 0;
    KPROCESSOR_MODE CreateMode = KernelMode;
};

// Case-insensitive key of a name in a directory.
std::u16string FoldName(std::u16string_view name);
std::u16string ToU16(PCUNICODE_STRING string);
// Fills a counted string that points into `text` (no copy).
UNICODE_STRING AsUnicodeString(const std::u16string& text);
UNICODE_STRING AsUnicodeString(const char16_t* text);
UNICODE_STRING AsUnicodeString(std::u16string&& text) = delete; // would point into a temporary
std::string Narrow(std::u16string_view text);

struct DirectoryBody {
    std::map<std::u16string, ObjectHeader*> Entries; // folded name -> object (not referenced)
};

struct SymbolicLinkBody {
    std::u16string Target;
};

struct HandleEntry {
    ObjectHeader* Object = nullptr; // holds one reference
    ACCESS_MASK GrantedAccess = 0;
    ULONG Attributes = 0; // OBJ_INHERIT
};

// User handles stay below the kernel-handle bit and well inside 32 bits.
constexpr ULONG kLastHandleValue = 0x00FFFFFC;

// The entries of a handle table as a lookup finds them without the object
// manager's lock. The table's writers (object lock held) publish an entry
// before its handle is handed out and withdraw it when the handle is closed.
// A lookup sets its slot's busy bit while it takes its reference; a withdrawal
// waits for that bit, so a lookup racing a close gets the object referenced
// (the close's own reference is dropped only after the withdrawal) or finds
// no entry, never an object whose last reference has gone.
class HandleIndex {
public:
    HandleIndex() = default;
    ~HandleIndex();
    HandleIndex(const HandleIndex&) = delete;
    HandleIndex& operator=(const HandleIndex&) = delete;

    // Object lock held. False when the index has no memory for the slot.
    bool Publish(ULONG value, const HandleEntry& entry);
    void Withdraw(ULONG value);
    // The object a handle value names, with a reference taken for the caller,
    // and its entry; nullptr when the value names nothing. Takes no lock.
    ObjectHeader* Reference(ULONG value, HandleEntry* entry) const;

private:
    // A line each: a lookup writes its slot (the busy bit), and the handles
    // that threads of one process use at once (each stream's file and
    // events, opened one after the other) have neighbouring values; sharing
    // a line, their lookups on different processors would take it from
    // each other.
    struct alignas(64) Slot {
        std::atomic<uintptr_t> Word{0}; // ObjectHeader* | kBusy, 0 when free
        std::atomic<ACCESS_MASK> GrantedAccess{0};
        std::atomic<ULONG> Attributes{0};
    };
    static constexpr uintptr_t kBusy = 1;
    static constexpr size_t kSlotsPerPage = 1024;
    static constexpr size_t kPages = (kLastHandleValue / 4) / kSlotsPerPage + 1;
    struct Page {
        Slot Slots[kSlotsPerPage];
    };
    struct Directory {
        std::atomic<Page*> Pages[kPages];
    };

    Slot* Find(ULONG value) const;
    std::atomic<Directory*> directory_{nullptr}; // the pages after the first
    // The first page (the first 1024 handle values, all a usual process
    // has) is part of the index: a lookup there goes from the table straight
    // to the slot, without the directory and page pointers in between.
    mutable Page first_;
};

// Handles are multiples of 4 above 0; a freed value is handed out again only
// after the counter has gone round. Entries is the writers' view (object lock
// held); Index mirrors it for lookups.
struct HandleTable {
    std::map<ULONG, HandleEntry> Entries;
    ULONG NextValue = 4;
    HandleIndex Index;
};

// The one lock of the object manager. Type routines (delete, close,
// okay-to-close, parse) always run with it released.
std::mutex& Lock();

// The header of a live object, or nullptr (lock held).
ObjectHeader* FindHeaderLocked(PCVOID body);
// The header of a live object; stops the machine for anything else.
ObjectHeader* HeaderOf(PCVOID body);
void ReferenceLocked(ObjectHeader* header);
void Dereference(ObjectHeader* header);

// Creates an object of one of the kernel's own types whose body is a C++
// object (constructed in the body; the type's delete routine destroys it).
NTSTATUS CreateObject(POBJECT_TYPE type, POBJECT_ATTRIBUTES attributes, KPROCESSOR_MODE mode, ULONG bodySize,
                      PVOID* body);
// Registers a body allocated elsewhere (the kernel core's processes and
// threads) as an object with one reference, the kernel core's.
ObjectHeader* AdoptBody(POBJECT_TYPE type, PVOID body);
// Forgets every adopted body (the kernel core frees them at shutdown).
void DropAdoptedObjects();
// Process and thread bodies belong to the kernel core; they become objects
// the first time they are referenced with their type.
bool IsKernelCoreType(POBJECT_TYPE type);
ObjectHeader* AdoptKernelCoreBody(POBJECT_TYPE type, PVOID body);

// ---- namespace ----------------------------------------------------------------------------
// Builds the standard directories and links on first use.
void InitializeNamespace();
// Takes every name out of the namespace (a reset); the next use builds it anew.
void ClearNamespace();
// Named objects of other areas that belong to a fresh namespace
// (\Device\PhysicalMemory).
void CreateNamespaceObjectsOfOtherAreas();
void CreateNamespaceTypes();
NTSTATUS OpenByAttributes(POBJECT_ATTRIBUTES attributes, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                          ACCESS_MASK access, PVOID parseContext, PHANDLE handle);
// Drops an object's namespace entry (lock held); returns the parent whose
// reference the caller releases after unlocking, or nullptr.
ObjectHeader* RemoveNameLocked(ObjectHeader* header);

struct LookupRequest {
    std::u16string Name;
    ObjectHeader* Root = nullptr; // referenced start object for relative names, or nullptr
    ULONG Attributes = 0;
    POBJECT_TYPE Type = nullptr;
    KPROCESSOR_MODE Mode = KernelMode;
    PVOID ParseContext = nullptr;
    bool StopAtParse = false;
};
struct LookupResult {
    ObjectHeader* Object = nullptr; // referenced
    std::u16string Remaining;       // with StopAtParse: the part below Object
};
NTSTATUS LookupName(const LookupRequest& request, LookupResult& result);

// Resolves the parent directory of a name to be created and its last component.
NTSTATUS LookupParentForCreate(const std::u16string& name, ObjectHeader* root, KPROCESSOR_MODE mode,
                               ObjectHeader** directory, std::u16string* leaf);
// Starting object of a relative lookup named by a RootDirectory handle.
NTSTATUS ReferenceRootDirectory(HANDLE root, KPROCESSOR_MODE mode, ObjectHeader** header);

std::u16string FullNameLocked(const ObjectHeader* header);

// ---- handles --------------------------------------------------------------------------------
constexpr ULONG_PTR kKernelHandleBit = 0x80000000u;
bool IsKernelHandle(HANDLE handle);

// Creates a handle to an object; the handle takes over one reference the
// caller holds. `process` null: the current process.
NTSTATUS CreateHandle(ObjectHeader* header, ACCESS_MASK access, ULONG attributes, KPROCESSOR_MODE mode,
                      PEPROCESS process, PHANDLE handle);
NTSTATUS ReferenceHandle(PEPROCESS process, HANDLE handle, KPROCESSOR_MODE mode, ObjectHeader** header,
                         HandleEntry* entry);
NTSTATUS CloseHandleIn(PEPROCESS process, HANDLE handle, KPROCESSOR_MODE mode);
// Closes every handle of a table (a process that ends, a reset).
void CloseAllHandles(PEPROCESS process);
ACCESS_MASK MapAccess(POBJECT_TYPE type, ACCESS_MASK desired);

// ---- processes ---------------------------------------------------------------------------------
// The handle table of a process (nullptr: the kernel's); lock held.
HandleTable* HandleTableLocked(PEPROCESS process);
// The same for a lookup through the table's index: takes the object lock only
// the first time a host thread looks into a process's table in a session.
HandleTable* HandleTableForLookup(PEPROCESS process);
PEPROCESS CurrentProcess();
PEPROCESS SystemProcess();
bool IsSystemProcess(PEPROCESS process);
// Resolves a process handle (NtCurrentProcess() included) to a referenced process.
NTSTATUS ReferenceProcessByHandle(HANDLE handle, KPROCESSOR_MODE mode, PEPROCESS* process);
// True once the process has begun to end.
bool ProcessIsEnding(PEPROCESS process);
// The object behind NtCurrentProcess() or NtCurrentThread(), referenced.
NTSTATUS ReferenceCurrentPseudoHandle(HANDLE handle, ObjectHeader** header);

// Types of the object manager itself.
POBJECT_TYPE DirectoryType();
POBJECT_TYPE SymbolicLinkType();
// Registers every type of the object manager (once).
void EnsureTypes();
void CreateEventType();
void CreateProcessTypes();
// The root directory, or nullptr before the namespace is built (lock held).
ObjectHeader* RootDirectoryLocked();
// Closes every handle of every table.
void CloseAllTables();

} // namespace ob
