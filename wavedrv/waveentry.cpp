// The library's exported entry points: the driver procedure, the loader's
// process notification, and the wave-out and wave-in message functions.
#include "drvproc.h"

#define HCXEUSR_EXPORT extern "C" __attribute__((visibility("default")))

namespace hcxeusr {
namespace {

// The device-count messages answer 0 until the streams are built, so no
// device is offered; every other message is not supported yet.
DWORD WaveMessage(UINT message, UINT countMessage) {
    if (message == countMessage)
        return 0;
    return MMSYSERR_NOTSUPPORTED;
}

} // namespace
} // namespace hcxeusr

HCXEUSR_EXPORT LRESULT DriverProc(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM parameter1,
                                  LPARAM parameter2) {
    return hcxeusr::HandleDriverMessage(driverId, driver, message, parameter1, parameter2);
}

HCXEUSR_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
    hcxeusr::HandleProcessNotification(reason);
    return TRUE;
}

// not built yet: the wave-out entry points; the device count answers 0.
HCXEUSR_EXPORT DWORD wodMessage(UINT, UINT message, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    return hcxeusr::WaveMessage(message, 3 /* WODM_GETNUMDEVS */);
}

// not built yet: the wave-in entry points; the device count answers 0.
HCXEUSR_EXPORT DWORD widMessage(UINT, UINT message, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    return hcxeusr::WaveMessage(message, 50 /* WIDM_GETNUMDEVS */);
}
