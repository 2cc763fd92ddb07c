// The calling thread's identity and rights, and thread priorities.
#include "kservices.h"

PKTHREAD GetCurrentThreadObject() {
    return KeGetCurrentThread();
}

// A client thread is known by its thread object.
PVOID GetThreadKey(PKTHREAD Thread) {
    return Thread;
}

KPRIORITY SetPriorityOfThread(PKTHREAD Thread, KPRIORITY Priority) {
    return KeSetPriorityThread(Thread, Priority);
}

BOOLEAN CallerIsAdministrator() {
    PACCESS_TOKEN token = PsReferencePrimaryToken(PsGetCurrentProcess());
    if (!token)
        return FALSE;
    const BOOLEAN admin = SeTokenIsAdmin(token) ? TRUE : FALSE;
    PsDereferencePrimaryToken(token);
    return admin;
}
