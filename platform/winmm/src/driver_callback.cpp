// What drivers call back into the layer: DriverCallback, which reaches the
// application in the way it chose at its open, and DefDriverProc.
#include <mmddk.h>

// Delivers a driver's notification by the route in the type bits of dwFlags, which also decide
// whether dwCallback is read as a function, window, thread id or event. Only the function route
// carries dwUser and dwParam2, and an event carries no data at all.
BOOL WINAPI DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg, DWORD_PTR dwUser,
                           DWORD_PTR dwParam1, DWORD_PTR dwParam2) {
    switch (dwFlags & DCB_TYPEMASK) {
    case DCB_FUNCTION:
        if (!dwCallback)
            return FALSE;
        reinterpret_cast<LPDRVCALLBACK>(dwCallback)(hDevice, dwMsg, dwUser, dwParam1, dwParam2);
        return TRUE;
    case DCB_WINDOW:
        return PostMessageA(reinterpret_cast<HWND>(dwCallback), dwMsg, reinterpret_cast<WPARAM>(hDevice),
                            static_cast<LPARAM>(dwParam1));
    case DCB_TASK:
        return PostThreadMessageA(static_cast<DWORD>(dwCallback), dwMsg, reinterpret_cast<WPARAM>(hDevice),
                                  static_cast<LPARAM>(dwParam1));
    case DCB_EVENT:
        return SetEvent(reinterpret_cast<HANDLE>(dwCallback));
    // DCB_NULL ends here too, so FALSE can simply mean that no callback was asked for.
    default:
        return FALSE;
    }
}

// A driver that forwards DRV_OPEN here gets 0, which StartDriver takes as a refusal.
LRESULT WINAPI DefDriverProc(DWORD_PTR, HDRVR, UINT uMsg, LPARAM, LPARAM) {
    switch (uMsg) {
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
