// Compiles the Win32 headers before the kernel's: the names both define
// must agree, and the records user mode shares with the boundary keep
// their layout.
#include <windows.h>
#include <winioctl.h>

#include <ntddk.h>
#include <ntemu/syscall.h>

#include <cstddef>

static_assert(sizeof(DWORD) == 4 && sizeof(BOOL) == 4 && sizeof(WCHAR) == 2);
static_assert(offsetof(OVERLAPPED, Internal) == offsetof(IO_STATUS_BLOCK, Status));
static_assert(offsetof(OVERLAPPED, InternalHigh) == offsetof(IO_STATUS_BLOCK, Information));
static_assert(WAIT_IO_COMPLETION == STATUS_USER_APC && WAIT_TIMEOUT == STATUS_TIMEOUT);
