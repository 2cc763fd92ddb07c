// References the I/O manager and the system-call boundary take through a
// handle and drop again within the kernel: they keep the object's header,
// so neither the drop nor a look at the object's type has to find the
// header from the body again (each such lookup walks the live-object table,
// lines that a busy machine has mostly pushed out of the cache).
#pragma once

#include <nt/ob.h>

namespace ob {

struct ObjectHeader;

struct ObjectReference {
    ObjectHeader* Header = nullptr; // holds the reference
    PVOID Body = nullptr;
    POBJECT_TYPE Type = nullptr;
    ACCESS_MASK GrantedAccess = 0;
    ULONG Attributes = 0;
};

// ObReferenceObjectByHandle's checks and results (the type when one is
// given, kernel-only types and the handle's access for user-mode callers).
NTSTATUS ReferenceByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                           ObjectReference* reference);
// Drops the reference of a successful ReferenceByHandle.
void Release(const ObjectReference& reference);
// Drops one reference through the header (the last one deletes the object).
void Dereference(ObjectHeader* header);

} // namespace ob
