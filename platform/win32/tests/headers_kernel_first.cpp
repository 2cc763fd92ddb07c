// Compiles the kernel's headers before the Win32 headers: the names both
// define must agree (a test or a tool may see both).
#include <ntddk.h>
#include <ntemu/syscall.h>

#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

static_assert(GENERIC_READ == 0x80000000UL && KEY_READ == 0x00020019UL && REG_SZ == 1UL);
static_assert(FILE_SHARE_READ == 1 && FILE_DEVICE_UNKNOWN == 0x22 && MAXIMUM_WAIT_OBJECTS == 64);
static_assert(CTL_CODE(0xC210, 0x800, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS) == 0xC210E000u);
