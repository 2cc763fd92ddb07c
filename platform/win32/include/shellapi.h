// The shell's API (shell32): starting documents and programs, and icons in
// the notification area with tips and balloons. The records keep their
// 32-bit Windows layouts and sizes (window and icon handles are 32-bit
// values of the system), so a record's cbSize names its version.
#pragma once

#include <windows.h>

#include <cstddef>

// ---- ShellExecute -------------------------------------------------------------------------------------
// Recorded (<win32emu/shell.h>); nothing is started on this machine.
// Answers a value above 32 when "started", else the error (2 ERROR_FILE_NOT_FOUND ...).
HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                               LPCSTR lpDirectory, INT nShowCmd);
HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, INT nShowCmd);

// ---- notification area ---------------------------------------------------------------------------------
#define NIM_ADD        0x00000000
#define NIM_MODIFY     0x00000001
#define NIM_DELETE     0x00000002
#define NIM_SETFOCUS   0x00000003
#define NIM_SETVERSION 0x00000004

#define NIF_MESSAGE 0x00000001
#define NIF_ICON    0x00000002
#define NIF_TIP     0x00000004
#define NIF_STATE   0x00000008
#define NIF_INFO    0x00000010
#define NIF_GUID    0x00000020

#define NIIF_NONE    0x00000000
#define NIIF_INFO    0x00000001
#define NIIF_WARNING 0x00000002
#define NIIF_ERROR   0x00000003
#define NIIF_USER    0x00000004
#define NIIF_NOSOUND 0x00000010

#define NIS_HIDDEN     0x00000001
#define NIS_SHAREDICON 0x00000002

typedef struct _NOTIFYICONDATAA {
    DWORD cbSize;
    Handle32<HWND> hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    Handle32<HICON> hIcon;
    CHAR szTip[128]; // 64 in the first version
    DWORD dwState;
    DWORD dwStateMask;
    CHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    CHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
} NOTIFYICONDATAA, *PNOTIFYICONDATAA;

typedef struct _NOTIFYICONDATAW {
    DWORD cbSize;
    Handle32<HWND> hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    Handle32<HICON> hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;

// The sizes of the three versions: the shell of version 4 (tip of 64
// characters), 5 (tip of 128, balloons) and 6 (the GUID).
#define NOTIFYICONDATAA_V1_SIZE (offsetof(NOTIFYICONDATAA, szTip) + 64 * sizeof(CHAR))
#define NOTIFYICONDATAW_V1_SIZE (offsetof(NOTIFYICONDATAW, szTip) + 64 * sizeof(WCHAR))
#define NOTIFYICONDATAA_V2_SIZE offsetof(NOTIFYICONDATAA, guidItem)
#define NOTIFYICONDATAW_V2_SIZE offsetof(NOTIFYICONDATAW, guidItem)
static_assert(NOTIFYICONDATAA_V1_SIZE == 88 && NOTIFYICONDATAA_V2_SIZE == 488 && sizeof(NOTIFYICONDATAA) == 504);
static_assert(NOTIFYICONDATAW_V1_SIZE == 152 && NOTIFYICONDATAW_V2_SIZE == 936 && sizeof(NOTIFYICONDATAW) == 952);

// One icon per window and id. NIM_ADD of an icon that is there, and
// NIM_MODIFY or NIM_DELETE of one that is not, fail; a cbSize of none of the
// versions fails (ERROR_INVALID_PARAMETER). Balloons (NIF_INFO) need a
// record of version 5 or 6. Recorded, and shown by the GUI layer's tray
// when there is one (<win32emu/shell.h>).
BOOL WINAPI Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData);
BOOL WINAPI Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData);

#ifdef UNICODE
#define ShellExecute     ShellExecuteW
#define Shell_NotifyIcon Shell_NotifyIconW
#define NOTIFYICONDATA   NOTIFYICONDATAW
#else
#define ShellExecute     ShellExecuteA
#define Shell_NotifyIcon Shell_NotifyIconA
#define NOTIFYICONDATA   NOTIFYICONDATAA
#endif
