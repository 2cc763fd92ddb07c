// Control of the window manager for the machine and tests: the windows that
// exist, the cursor, the device events the plug-and-play manager sends to
// windows, and the end of the session at shutdown.
#pragma once

#include <nt/io.h>

#include <string>
#include <vector>

namespace ntemu {

struct WindowSnapshot {
    ULONG handle = 0;
    ULONG processId = 0;
    ULONG threadId = 0;
    std::u16string className;
    std::u16string caption;
    ULONG style = 0;
    ULONG exStyle = 0;
    bool visible = false; // WS_VISIBLE
    bool topmost = false; // WS_EX_TOPMOST
};

// The top-level windows of every process, top of the z-order first.
std::vector<WindowSnapshot> TopLevelWindows();
// The foreground window (0: none).
ULONG ForegroundWindow();
// Moves the mouse cursor (clamped to the 1280 x 1024 screen).
void SetCursorPosition(LONG x, LONG y);

// ---- device events (WM_DEVICECHANGE, 0x0219) ----
// Sent without waiting; each receiver handles them when it next reads its
// queue, with lParam pointing at its own copy of the record.
// DBT_DEVNODES_CHANGED (7) to every top-level window: the device tree changed.
void BroadcastDeviceNodesChanged();
// DBT_DEVICEARRIVAL (0x8000) or DBT_DEVICEREMOVECOMPLETE (0x8004) with a
// DEV_BROADCAST_DEVICEINTERFACE_W record (class, symbolic link) to the
// windows registered for that interface class or for every class.
void NotifyDeviceInterfaceChange(const GUID& interfaceClass, const std::u16string& symbolicLink, bool arrival);
// DBT_DEVICEREMOVECOMPLETE with a DEV_BROADCAST_HANDLE record to the windows
// registered for handles open on a device of the physical device object's
// stack; those registrations end.
void NotifyDeviceRemoved(PDEVICE_OBJECT physicalDevice);

// ---- end of the session ----
struct EndSessionAnswer {
    ULONG window = 0;
    ULONG processId = 0;
    bool answered = false; // the window's thread handled WM_QUERYENDSESSION in time
    bool mayEnd = false;   // it answered non-zero
};
// Sends WM_QUERYENDSESSION (0x0011) to every top-level window, each waiting
// up to the time-out for the answer, then WM_ENDSESSION (0x0016) with
// wParam TRUE to the same windows (the machine ends whatever they answered).
// lParam is 0 for a shutdown, ENDSESSION_LOGOFF (0x80000000) for a log-off.
// Runs on a thread of the system process (the machine's).
std::vector<EndSessionAnswer> EndSession(ULONG timeoutMilliseconds = 5000, bool logoff = false);

} // namespace ntemu
