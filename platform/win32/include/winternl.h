// The few native-layer routines an application may use beside the Win32 API.
#pragma once

#include <windef.h>

// The Win32 error code Windows reports for a status (ERROR_MR_MID_NOT_FOUND
// for a status it has no code for).
ULONG WINAPI RtlNtStatusToDosError(NTSTATUS Status);
