// The library's exported entry points: the driver procedure, the loader's
// process notification, and the wave-out and wave-in message functions.
#include "drvproc.h"
#include "wavemsg.h"

// Forwards each C entry point to a handler in hcxeusr and adds no logic of its own; extern "C"
// leaves the names unmangled so they can be looked up by name, and default visibility exports them
// even when the build hides other symbols.
#define HCXEUSR_EXPORT extern "C" __attribute__((visibility("default")))

HCXEUSR_EXPORT LRESULT DriverProc(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM parameter1,
                                  LPARAM parameter2) {
    return hcxeusr::HandleDriverMessage(driverId, driver, message, parameter1, parameter2);
}

HCXEUSR_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
    // TRUE goes back whatever the handler does, so a load is not refused here.
    hcxeusr::HandleProcessNotification(reason);
    return TRUE;
}

HCXEUSR_EXPORT DWORD wodMessage(UINT deviceId, UINT message, DWORD_PTR instance, DWORD_PTR parameter1,
                                DWORD_PTR parameter2) {
    return hcxeusr::WaveOutMessage(deviceId, message, instance, parameter1, parameter2);
}

HCXEUSR_EXPORT DWORD widMessage(UINT deviceId, UINT message, DWORD_PTR instance, DWORD_PTR parameter1,
                                DWORD_PTR parameter2) {
    return hcxeusr::WaveInMessage(deviceId, message, instance, parameter1, parameter2);
}
