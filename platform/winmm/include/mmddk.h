// The driver side of the classic wave API: what the multimedia layer sends
// to a wave driver library's message functions (wodMessage, widMessage),
// the open description it hands over with the open message, and
// DriverCallback, with which a driver tells the application of its
// buffers (the callback kind the application chose at the open).
//
// A wave driver library exports
//   LRESULT DriverProc(DWORD_PTR id, HDRVR drvr, UINT msg, LPARAM p1, LPARAM p2);
//   DWORD wodMessage(UINT device, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);
//   DWORD widMessage(UINT device, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);
// and may export DllMain(HINSTANCE, DWORD reason, LPVOID), which hears of
// the process attaching (DLL_PROCESS_ATTACH, before DRV_LOAD) and detaching
// (DLL_PROCESS_DETACH, after DRV_FREE). Each process loads its own copy of
// the library, so its globals are the process's own, as on Windows.
#pragma once

#include <mmsystem.h>

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH  2
#define DLL_THREAD_DETACH  3

typedef DWORD(APIENTRY* WAVEMESSAGEPROC)(UINT uDeviceID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dwParam1,
                                         DWORD_PTR dwParam2);
typedef BOOL(WINAPI* DLLMAINPROC)(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

// ---- wave-out messages (wodMessage) --------------------------------------------------------------
// dwUser: for WODM_OPEN the address of the DWORD_PTR in which the driver
// leaves its instance value; for the later messages of a stream that value.
#define WODM_GETNUMDEVS      3  // the driver's device count
#define WODM_GETDEVCAPS      4  // p1 WAVEOUTCAPSW*, p2 its size
#define WODM_OPEN            5  // p1 WAVEOPENDESC*, p2 the open flags
#define WODM_CLOSE           6
#define WODM_PREPARE         7  // p1 WAVEHDR*, p2 its size
#define WODM_UNPREPARE       8
#define WODM_WRITE           9
#define WODM_PAUSE           10
#define WODM_RESTART         11
#define WODM_RESET           12
#define WODM_GETPOS          13 // p1 MMTIME*, p2 its size
#define WODM_GETPITCH        14
#define WODM_SETPITCH        15
#define WODM_GETVOLUME       16
#define WODM_SETVOLUME       17
#define WODM_GETPLAYBACKRATE 18
#define WODM_SETPLAYBACKRATE 19
#define WODM_BREAKLOOP       20

// ---- wave-in messages (widMessage) ---------------------------------------------------------------
#define WIDM_GETNUMDEVS 50
#define WIDM_GETDEVCAPS 51 // p1 WAVEINCAPSW*, p2 its size
#define WIDM_OPEN       52
#define WIDM_CLOSE      53
#define WIDM_PREPARE    54
#define WIDM_UNPREPARE  55
#define WIDM_ADDBUFFER  56
#define WIDM_START      57
#define WIDM_STOP       58
#define WIDM_RESET      59
#define WIDM_GETPOS     60

// The application's open as the driver gets it, 24 bytes. dwCallback and
// dwInstance read back as the application gave them (cookies of the
// process, see Pointer32); pass them to DriverCallback as they read.
typedef struct waveopendesc_tag {
    Handle32<HWAVE> hWave;
    Pointer32<const WAVEFORMATEX> lpFormat;
    DWORD_PTR32 dwCallback;
    DWORD_PTR32 dwInstance;
    UINT uMappedDeviceID;
    DWORD dnDevNode;
} WAVEOPENDESC, *PWAVEOPENDESC, *LPWAVEOPENDESC;
static_assert(sizeof(WAVEOPENDESC) == 24);

// DriverCallback's dwFlags: the callback kind (the high word of the open
// flags, CALLBACK_xxx >> 16).
#define DCB_NULL     0x0000
#define DCB_WINDOW   0x0001
#define DCB_TASK     0x0002
#define DCB_FUNCTION 0x0003
#define DCB_EVENT    0x0005
#define DCB_TYPEMASK 0x0007
#define DCB_NOSWITCH 0x0008

// Tells the application: a function is called on the calling thread with
// (hDevice, dwMsg, dwUser, dwParam1, dwParam2); a window gets dwMsg posted
// (wParam hDevice, lParam dwParam1), a thread the same as a thread message;
// an event is set. FALSE when no callback was made (DCB_NULL, or the post
// or set failed).
BOOL WINAPI DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg, DWORD_PTR dwUser,
                           DWORD_PTR dwParam1, DWORD_PTR dwParam2);
