// Device events (WM_DEVICECHANGE): the event codes in wParam and the
// broadcast records lParam points at. The records keep their 32-bit Windows
// layouts (handles in 32-bit fields), so their sizes are those of Windows.
#pragma once

#include <windows.h>

#define DBT_DEVNODES_CHANGED        0x0007
#define DBT_QUERYCHANGECONFIG       0x0017
#define DBT_CONFIGCHANGED           0x0018
#define DBT_DEVICEARRIVAL           0x8000
#define DBT_DEVICEQUERYREMOVE       0x8001
#define DBT_DEVICEQUERYREMOVEFAILED 0x8002
#define DBT_DEVICEREMOVEPENDING     0x8003
#define DBT_DEVICEREMOVECOMPLETE    0x8004
#define DBT_DEVICETYPESPECIFIC      0x8005
#define DBT_CUSTOMEVENT             0x8006

#define DBT_DEVTYP_OEM             0x00000000
#define DBT_DEVTYP_VOLUME          0x00000002
#define DBT_DEVTYP_PORT            0x00000003
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005
#define DBT_DEVTYP_HANDLE          0x00000006

typedef struct _DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;

typedef struct _DEV_BROADCAST_DEVICEINTERFACE_A {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    char dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_A, *PDEV_BROADCAST_DEVICEINTERFACE_A;

// The name is the interface's symbolic link ("\\?\PCI#VEN_...#{class}");
// dbcc_size counts it with its terminator.
typedef struct _DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_W, *PDEV_BROADCAST_DEVICEINTERFACE_W;

typedef struct _DEV_BROADCAST_HANDLE {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
    Handle32<HANDLE> dbch_handle;         // the handle registered
    Handle32<HDEVNOTIFY> dbch_hdevnotify; // its registration (events only)
    GUID dbch_eventguid;                  // DBT_CUSTOMEVENT only
    LONG dbch_nameoffset;                 // -1: no name in dbch_data
    BYTE dbch_data[1];
} DEV_BROADCAST_HANDLE, *PDEV_BROADCAST_HANDLE;

static_assert(sizeof(DEV_BROADCAST_HDR) == 12);
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 44);

#ifdef UNICODE
#define DEV_BROADCAST_DEVICEINTERFACE DEV_BROADCAST_DEVICEINTERFACE_W
#else
#define DEV_BROADCAST_DEVICEINTERFACE DEV_BROADCAST_DEVICEINTERFACE_A
#endif
