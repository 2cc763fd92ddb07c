// Device I/O control codes as an application builds them: CTL_CODE with the
// transfer methods and access bits (shared with the kernel's definitions),
// and the device types.
#pragma once

#include <windef.h>

#ifndef FILE_DEVICE_CONTROLLER
#define FILE_DEVICE_CONTROLLER 0x00000004
#endif
#ifndef FILE_DEVICE_NULL
#define FILE_DEVICE_NULL 0x00000015
#endif
#ifndef FILE_DEVICE_SOUND
#define FILE_DEVICE_SOUND 0x0000001d
#endif
#ifndef FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_UNKNOWN 0x00000022
#endif
#ifndef FILE_DEVICE_KS
#define FILE_DEVICE_KS 0x0000002f
#endif
