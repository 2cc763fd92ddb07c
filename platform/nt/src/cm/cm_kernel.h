// What the registry routines share with the kernel: the IRQL rule and key
// objects behind handles.
#pragma once

#include "cm_store.h"

#include <nt/zw.h>

namespace cm {

// Registry routines wait on locks and touch pageable memory: called above
// PASSIVE_LEVEL they stop the machine (IRQL_NOT_LESS_OR_EQUAL).
void RequirePassiveLevel(const void* routine);

// The key behind a handle of the current process (or a kernel handle, for
// KernelMode). UserMode callers must hold DesiredAccess on the handle.
NTSTATUS KeyFromHandle(HANDLE handle, ACCESS_MASK desiredAccess, KPROCESSOR_MODE mode, KeyPtr* key);
// A new handle on the key: a kernel handle when attributes hold
// OBJ_KERNEL_HANDLE, else one of the current process.
NTSTATUS OpenKeyHandle(const KeyPtr& key, ACCESS_MASK desiredAccess, ULONG attributes, KPROCESSOR_MODE mode,
                       HANDLE* handle);

// An open or create by name, from the kernel's Zw routines or from user mode.
struct KeyOpenRequest {
    KPROCESSOR_MODE mode = KernelMode;
    HANDLE root = nullptr;    // the path is relative to this key when set
    std::u16string_view path; // else absolute
    ACCESS_MASK access = 0;
    ULONG attributes = 0; // OBJ_KERNEL_HANDLE, OBJ_INHERIT
    bool create = false;
    ULONG options = 0; // REG_OPTION_VOLATILE
    std::u16string_view className;
};
// Opens (or creates) the key and returns a handle on it. For UserMode a
// standard user's account may read but not change \Registry\Machine.
NTSTATUS OpenKeyByName(const KeyOpenRequest& request, HANDLE* handle, ULONG* disposition);

// Full path of one of the Rtl routines' relative roots.
NTSTATUS RelativeRootPath(ULONG relativeTo, std::u16string* path);

} // namespace cm
