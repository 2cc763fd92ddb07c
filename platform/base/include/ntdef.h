// Windows-shaped base types of the emulated kernel and of user mode: the sizes
// are those of 32-bit Windows (ULONG is 32 bits, WCHAR is UTF-16), except that
// pointers and pointer-sized integers are the host's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>

// ---- scalar types -------------------------------------------------------------
typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef signed char CCHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef int16_t CSHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t ULONG64;
typedef int32_t LONG32;
typedef uint32_t ULONG32;
typedef int INT;
typedef unsigned int UINT;
// BOOLEAN is one byte, not bool, so converting a wider value keeps only its low byte: 0x100
// becomes 0 and reads as false. Compare first, then store the result.
typedef UCHAR BOOLEAN;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
typedef ULONG_PTR KAFFINITY;
// WCHAR is char16_t, so text literals for it take the u prefix; the host's wchar_t is a different
// type and its literals do not convert.
typedef char16_t WCHAR;
// The status is signed so that its top bit, set for warnings and errors, makes it negative;
// NT_SUCCESS relies on this.
typedef LONG NTSTATUS;
// A HANDLE has the host's pointer size, so it does not fit a 32-bit ULONG field on a 64-bit host.
typedef PVOID HANDLE;
typedef UCHAR KIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG ACCESS_MASK;

typedef BOOLEAN* PBOOLEAN;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* PCSZ;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef HANDLE* PHANDLE;
typedef KIRQL* PKIRQL;
typedef NTSTATUS* PNTSTATUS;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
// As nullptr, NULL converts to pointers but not to integers, so an integer field or argument needs
// a plain 0.
#define NULL nullptr
#endif

#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define NTSYSAPI
#define FASTCALL
#define STDMETHODCALLTYPE
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// True for success and informational codes alike: 0x40000000 stays positive as a LONG, while
// 0x80000000 (warning) and 0xC0000000 (error) turn negative. The three macros below test the top
// two bits for one exact severity each.
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#define NT_INFORMATION(status) ((((ULONG)(status)) >> 30) == 1)
#define NT_WARNING(status) ((((ULONG)(status)) >> 30) == 2)
#define NT_ERROR(status) ((((ULONG)(status)) >> 30) == 3)

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Steps back from a field to the structure that holds it, for example from a LIST_ENTRY to its
// owner. The address must point at that very field of a real object of the type; nothing checks
// it.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
// Works on true arrays only. A pointer, including an array parameter, compiles too but gives the
// pointer's size divided by the element's.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)

// Four-character pool tags are written as multi-character literals ('Ddk ');
// HCX_TAG builds the same value from four characters, first character highest.
#define HCX_TAG(a, b, c, d) ((ULONG)(a) << 24 | (ULONG)(b) << 16 | (ULONG)(c) << 8 | (ULONG)(d))
static_assert(HCX_TAG('D', 'd', 'k', ' ') == 0x44646B20u);

// ---- 64-bit values and addresses -------------------------------------------------
typedef union _LARGE_INTEGER {
    // LowPart comes first because the host is little-endian: a QuadPart of 0x100000002 reads as
    // LowPart 2 and HighPart 1. The named copy u below overlays the same bytes.
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8);

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// ---- GUID ---------------------------------------------------------------------------
typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
// The fields fill 4 + 2 + 2 + 8 bytes without padding, which lets IsEqualGUID compare raw bytes;
// padding would bring undefined bytes into that comparison.
static_assert(sizeof(GUID) == 16);

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    const auto* pa = reinterpret_cast<const UCHAR*>(&a);
    const auto* pb = reinterpret_cast<const UCHAR*>(&b);
    for (size_t i = 0; i < sizeof(GUID); ++i)
        if (pa[i] != pb[i])
            return false;
    return true;
}
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// ---- counted strings ------------------------------------------------------------------
// Length and MaximumLength count bytes, not characters, as on Windows.
typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING, OEM_STRING, *POEM_STRING;
typedef const ANSI_STRING* PCANSI_STRING;

// ---- doubly linked lists ----------------------------------------------------------------
typedef struct _LIST_ENTRY {
    // Lists are circular and the head is itself an entry, so no link is ever null once
    // InitializeListHead has run. None of the list routines locks; callers serialise access to a
    // shared list.
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Joins the two neighbours and leaves the entry's own links as they were. The result is TRUE when
// the list is now empty: with a single entry, next and prev are both the head.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
// On an empty list this returns the head itself, not null, so callers test IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    // The old last entry is read before head->Blink is overwritten; afterwards it could no longer
    // be reached from the head.
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}
inline void PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry) {
    entry->Next = head->Next;
    head->Next = entry;
}
// Unlike RemoveHeadList, an empty list gives null here. Push and pop work at the same end, so the
// last entry pushed comes out first.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head) {
    PSINGLE_LIST_ENTRY first = head->Next;
    if (first)
        head->Next = first->Next;
    return first;
}

// ---- interlocked operations (full barriers, as on x86) ----------------------------------------
inline LONG InterlockedIncrement(LONG volatile* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    // A failed exchange writes the value found into comparand, and a successful one means
    // comparand already equalled it, so returning comparand gives the old value in both cases. The
    // false asks for the strong form, which never fails spuriously.
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG InterlockedAnd(LONG volatile* target, LONG value) {
    return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(LONG volatile* target, LONG value) {
    return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchange64(LONGLONG volatile* target, LONGLONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* target, LONGLONG exchange,
                                             LONGLONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline void KeMemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#define MemoryBarrier KeMemoryBarrier
// The processor's pause in a spin. An emulated processor is a host thread,
// and the thread it spins for may share its host processor (a machine placed
// on one): there it runs only once the spinner lets the host switch. So every
// 64th pause of a host thread also yields to the host; where nothing else
// waits for the host processor the yield returns at once.
namespace hcx {
void YieldToHost();
constexpr unsigned kPausesBeforeHostYield = 64;
inline void PauseProcessor() {
    // The count belongs to the thread and runs on across separate spin loops, so many short waits
    // also reach a yield. Its wrap at 2^32 keeps the rhythm, since 64 divides that number.
    static thread_local unsigned pauses = 0;
    __builtin_ia32_pause();
    if (++pauses % kPausesBeforeHostYield == 0) [[unlikely]]
        YieldToHost();
}
} // namespace hcx
#define YieldProcessor() ::hcx::PauseProcessor()
// Cache-line prefetch hints: the processor may ignore them, and an address
// that is not mapped never faults.
#define PF_TEMPORAL_LEVEL_1 1
#define PF_NON_TEMPORAL_LEVEL_ALL 0
// The last argument is the locality hint, 3 for keeping the line in all cache levels and 0 for
// none. It must be a compile-time constant, so Level has to be one too.
#define PreFetchCacheLine(Level, Address) __builtin_prefetch((Address), 0, (Level) == PF_TEMPORAL_LEVEL_1 ? 3 : 0)
#define PrefetchForWrite(Address) __builtin_prefetch((Address), 1, 3)

// ---- device I/O control codes ----------------------------------------------------------------
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
// These macros undo CTL_CODE: method in bits 0-1, function in bits 2-13, access in bits 14-15,
// device type above. Device 0x22 with function 0x800, METHOD_BUFFERED and FILE_ANY_ACCESS gives
// 0x222000, and (0x222000 >> 2) & 0xFFF returns 0x800.
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((ULONG)(code) & 0xFFFF0000u) >> 16)
#define METHOD_FROM_CTL_CODE(code) ((ULONG)(code) & 3u)
#define FUNCTION_FROM_CTL_CODE(code) (((ULONG)(code) >> 2) & 0xFFFu)

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3

#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
// The access values are single bits and may be combined; 3, both together, just fills the two-bit
// field of CTL_CODE.
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

// ---- processor modes and IRQLs -----------------------------------------------------------------
#define KernelMode 0
#define UserMode 1

// IRQLs are ordered, so code may compare them by number; PASSIVE_LEVEL and LOW_LEVEL name the same
// lowest level.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define PROFILE_LEVEL 27
#define CLOCK_LEVEL 28
#define IPI_LEVEL 29
#define POWER_LEVEL 30
#define HIGH_LEVEL 31
