// Table of handlers for the driver-wide device's extension requests: the card
// engine registers them per request code while cards come and go.
#pragma once

#include "kservices.h"

#define EXT_IOCTL_FIRST 0xC210E040UL
#define EXT_IOCTL_LAST  0xC210E05CUL
#define EXT_IOCTL_LISTS 8

// A handler that takes the request sets *Claimed to nonzero and *Information
// to the bytes it returns; its result is 0 for success.
typedef LONG (*PEXT_IOCTL_ROUTINE)(ULONG Code, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                                   ULONG OutputLength, PULONG_PTR Information, PULONG Claimed);

struct TExtIoctlHandler {
    PEXT_IOCTL_ROUTINE Routine;
    ULONG Index; // list number 0-7
    TExtIoctlHandler* Previous;
    TExtIoctlHandler* Next;
};

// Lock is held while a request runs in a handler and while a handler is
// registered or removed, so removal waits for the request that uses it.
struct TExtIoctlTable {
    TExtIoctlHandler* Heads[EXT_IOCTL_LISTS];
    KMUTEX Lock;
};

// The file object of the request being dispatched (null outside a request);
// requests are serialised by the driver-wide device lock.
extern PVOID ExtIoctlRequester;

ULONG CreateExtIoctlTable();
VOID FreeExtIoctlTable();
LONG ExtIoctlIndex(ULONG Code);
TExtIoctlHandler* RegisterExtIoctl(ULONG Code, PEXT_IOCTL_ROUTINE Routine);
VOID UnregisterExtIoctl(TExtIoctlHandler* Handler);
// 1 when no handler claimed the request (Information is then 0), else the claiming handler's result.
LONG DispatchExtIoctl(ULONG Code, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                      ULONG OutputLength, PULONG_PTR Information);
