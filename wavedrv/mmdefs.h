// The multimedia layer's driver-side names the library uses: the driver
// messages, the wave messages and their answers.
#pragma once

#include <windows.h>

#if __has_include(<mmddk.h>)
#include <mmddk.h>
#else
// The multimedia layer's driver header is not there yet: the few names the
// library needs, with the layer's own values.
#include <mmsystem.h>
struct HDRVR__;
typedef HDRVR__* HDRVR;
#define DRV_LOAD           0x0001
#define DRV_ENABLE         0x0002
#define DRV_OPEN           0x0003
#define DRV_CLOSE          0x0004
#define DRV_DISABLE        0x0005
#define DRV_FREE           0x0006
#define DRV_CONFIGURE      0x0007
#define DRV_QUERYCONFIGURE 0x0008
#define DRV_INSTALL        0x0009
#define DRV_REMOVE         0x000A
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH  2
#define DLL_THREAD_DETACH  3
#define MMSYSERR_NOTSUPPORTED 8
// What a driver answers for a message it does not handle itself.
inline LRESULT DefDriverProc(DWORD_PTR, HDRVR, UINT message, LPARAM, LPARAM) {
    switch (message) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_ENABLE:
    case DRV_DISABLE:
    case DRV_INSTALL:
    case DRV_REMOVE:
        return 1;
    default:
        return 0;
    }
}
#endif
