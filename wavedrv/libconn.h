// The library's driver connection: the one control-device handle of the
// process, the card enumeration into the device tables, and one wrapper per
// request of the driver-wide device and of the wave devices.
#pragma once

#include "devtab.h"
#include "drvdefs.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <shared_mutex>

namespace hcxeusr {

// Status codes of the connection (the manager's codes).
inline constexpr std::int32_t StatusOk = 1;
inline constexpr std::int32_t StatusNoMemory = -1;
inline constexpr std::int32_t StatusNotLoaded = -17;
inline constexpr std::int32_t StatusDriverNotOpened = -18;
inline constexpr std::int32_t StatusWrongVersion = -27;
inline constexpr std::int32_t StatusWaveOpenFailed = -49;

// The card rows in use and, for each, the card slot it holds: a slot is a
// card's own number, a row only where its devices sit in the tables.
struct CardRows {
    std::int32_t OpenCards = 0;
    std::array<std::int32_t, devtab::MaxCards> Slot{};
};

// Shared by the callers that read the tables, exclusive for the enumeration
// that rebuilds them.
std::shared_mutex& CardTableLock();
const CardRows& OpenCardRows();
// The slot of card row row, or -1 when the row is not in use.
std::int32_t SlotOfCardRow(std::int32_t row);

HANDLE ControlHandle();
bool IsValidHandle(HANDLE handle);

// Opens the driver-wide device and enumerates the cards; the status goes
// into the block and is answered. The card notification starts once the
// device is open and speaks the interface version.
std::int32_t OpenDriver(drvdefs::CardStatusBlock& block);
// Reads the card states into the block and opens the devices of every
// running card into the tables; 1 when at least one card opened.
std::int32_t EnumerateCards(drvdefs::CardStatusBlock& block);
// Closes the device handles of every card row; no row is in use after it.
// The streams of the cards in the rows are marked dead. Called with the card
// tables' lock held exclusively.
void CloseAllCardDevices();
// All card devices, the card notification, the control device.
void CloseDriver();
// All card devices and the control device, without waiting for any thread
// (the loader's process detach: the notification thread ends with the
// process, and the driver drops its registration with the control handle).
void CloseDriverHandles();

// DeviceIoControl with both buffers, synchronous; false for an invalid handle.
bool IoctlInOut(HANDLE handle, DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize);

// The length-prefixed name of the record without leading and trailing blanks.
void TrimDeviceName(devtab::DeviceRecord& record);

// ---- the driver-wide device ----
std::uint16_t GetDriverVersion();
bool GetCardStates(drvdefs::CardStatusBlock& block);
std::uint32_t QueryDriverIdle();
bool ReadDriverSettings(drvdefs::SettingsBlock& settings);
bool WriteDriverSettings(const drvdefs::SettingsBlock& settings);

// ---- a wave device (param: the client's first parameter of the wave message) ----
std::uint32_t WaveQueryFormat(const devtab::DeviceRecord& device, const drvdefs::StreamFormatRequest& format);
bool WaveGetName(devtab::DeviceRecord& device);
bool WaveGetCaps(const devtab::DeviceRecord& device, void* caps, DWORD size);
std::uint32_t WaveGetPosition(const devtab::DeviceRecord& device);
bool WaveGetPitch(const devtab::DeviceRecord& device, DWORD* param);
std::uint32_t WaveSetPitch(const devtab::DeviceRecord& device, DWORD param);
bool WaveReadMeter(const devtab::DeviceRecord& device, DWORD meterHandle, void* meter12);
std::int32_t WaveAttachMeter(const devtab::DeviceRecord& device, DWORD& meterHandle);
void WaveReleaseMeter(const devtab::DeviceRecord& device, DWORD& meterHandle);
std::uint32_t WaveGetClockRate(const devtab::DeviceRecord& device);
std::uint32_t WaveGetDigitalStatus(const devtab::DeviceRecord& device);
// A request without buffers (kick, start, stop, pause, restart, reset).
bool WaveCommand(const devtab::DeviceRecord& device, DWORD code);
// A value read into param, or written from it.
bool WaveGetValue(const devtab::DeviceRecord& device, DWORD code, DWORD* param);
bool WaveSetValue(const devtab::DeviceRecord& device, DWORD code, DWORD param);
// A value written from param to which the driver answers a value of its own.
std::uint32_t WaveSetValueAnswered(const devtab::DeviceRecord& device, DWORD code, DWORD param);

// The routines behind the messages that have no request.
std::int32_t WaveUnsupported();
void WaveNop();

} // namespace hcxeusr
