// What the parts of the multimedia layer share: the per-process tables
// (value cookies, loaded wave drivers, open wave handles) are forgotten when
// their process ends and when the kernel session ends.
#pragma once

#include <cstdint>

namespace winmm {

// Called by the kernel's process and session hooks (process_hooks.cpp),
// outside the process: drop what the layer keeps for it.
void ForgetProcessCookies(std::uint32_t processId);
void ForgetAllCookies();
void ForgetProcessWaveDrivers(std::uint32_t processId);
void ForgetAllWaveDrivers();

} // namespace winmm

#include <mmddk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace winmm {

// One wave driver library as a process loaded it.
struct WaveDriver {
    std::string alias;   // "wave", "wave1", ...
    std::string library; // the host file it came from
    void* module = nullptr;
    int copy = -1; // the open file of the process's copy
    DRIVERPROC driverProc = nullptr;
    WAVEMESSAGEPROC wodMessage = nullptr;
    WAVEMESSAGEPROC widMessage = nullptr;
    DLLMAINPROC dllMain = nullptr;
    DWORD_PTR driverId = 0; // what DRV_OPEN answered
    HDRVR hdrvr = nullptr;

    WAVEMESSAGEPROC MessageProc(bool output) const { return output ? wodMessage : widMessage; }
};

// The drivers of one process, in the order of their aliases; fixed from
// the load to the process's detach.
struct ProcessWaveDrivers {
    std::vector<WaveDriver> drivers;
};

// The calling process's drivers, loaded at its first call.
std::shared_ptr<ProcessWaveDrivers> WaveDriversOfProcess();

// A device id of the whole layer as one driver's own id.
struct WaveDevice {
    const WaveDriver* driver = nullptr;
    UINT localId = 0;
};
// Counts asked of every driver now (cards come and go).
UINT CountWaveDevices(const ProcessWaveDrivers& drivers, bool output);
std::optional<WaveDevice> FindWaveDevice(const ProcessWaveDrivers& drivers, bool output, UINT deviceId);

// Forgets the wave handles of a process (at its detach or end).
void ForgetProcessWaveHandles(DWORD processId);

} // namespace winmm
