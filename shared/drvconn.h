// The manager's connection to the kernel driver: finding and opening the
// driver-wide control device, the interface version check, card enumeration
// into the device tables, the private driver messages, and the report of
// start-up failures.
#pragma once

#include "Msgtext.h"
#include "Tools.h"
#include "devtab.h"
#include "drvdefs.h"
#include "reghdl.h"

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace drvconn {

// Status codes of the connection.
inline constexpr std::int32_t StatusOk = 1;
inline constexpr std::int32_t StatusNoMemory = -1;         // registry object or list not made
inline constexpr std::int32_t StatusNoCardKey = -7;        // registry: no card key
inline constexpr std::int32_t StatusNotLoaded = -17;       // no driver-wide "Devices" key
inline constexpr std::int32_t StatusDriverNotOpened = -18; // the driver-wide device did not open
inline constexpr std::int32_t StatusDeviceNotOpened = -19; // a wave device did not open
inline constexpr std::int32_t StatusWrongVersion = -27;
inline constexpr std::int32_t StatusFirmwareMismatch = -38;

// Private driver messages.
inline constexpr UINT DM_GET_VERSION = 0x4000;
inline constexpr UINT DM_GET_CARD_STATES = 0x4001;
inline constexpr UINT DM_QUERY_IDLE = 0x4002;
inline constexpr UINT DM_GET_SETTINGS = 0x4003;
inline constexpr UINT DM_SET_SETTINGS = 0x4004;

// A driver message that does not exist.
class EInvalidOperation : public std::logic_error {
public:
    using std::logic_error::logic_error;
};
// A device request the driver refused.
class EInOutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr char InvalidMessageText[] = "DriverMessage: Invalid Message";
inline constexpr char CommunicationErrorText[] =
    "Driver Communication Error. Please activate the driver and restart the manager application.";

// True unless the handle is null or INVALID_HANDLE_VALUE.
using Tools::IsValidHandle;

// The connection's state; one per process.
struct ConnectionState {
    HANDLE DriverHandle = INVALID_HANDLE_VALUE;
    std::int32_t CardSlots = 0; // slots walked: up to the first in state 0
    std::int32_t OpenCards = 0; // rows of the device tables in use
    drvdefs::CardStatusBlock DriverStatus{};
};
const ConnectionState& Connection();

// A handle on the driver-wide device shared by the openers of one unit: the
// first open opens the device, the last close closes it.
class SharedControlDevice {
public:
    bool Open();
    void Close();
    HANDLE Handle() const { return handle_; }
    std::int32_t OpenCount() const { return count_; }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::int32_t count_ = 0;
};

// The parameter interface's and the mixer interface's shared handles.
SharedControlDevice& ParameterDevice();
SharedControlDevice& MixerDevice();
bool OpenControlDevice();
void CloseControlDevice();
bool OpenMixerDevice();
void CloseMixerDevice();

// The name of the driver-wide device as the driver publishes it (empty when
// the driver is not loaded or publishes none).
std::string DriverDeviceName();

// Synchronous requests without an output or without an input buffer; false
// for an invalid handle or a refused request.
bool IoctlIn(HANDLE handle, DWORD code, const void* input, DWORD inputSize);
bool IoctlOut(HANDLE handle, DWORD code, void* output, DWORD outputSize);

// Opens "\\.\" + name; status 1 when it opened, else -19.
HANDLE OpenDevice(const std::string& name, DWORD flags, std::int32_t& status);
bool GetWaveDeviceName(devtab::DeviceRecord& record);

// Sends a private driver message on the handle. False at once for an invalid
// handle; an unknown message throws EInvalidOperation, a refused request EInOutError.
bool DriverMessage(HANDLE handle, UINT message, void* buffer, DWORD size);

// Opens entry index of a card's sorted device list into the record (for
// overlapped I/O) and reads the device's name; a missing entry counts as a
// device that did not open. The open status goes to status.
void OpenWaveDevice(devtab::DeviceRecord& record, const std::vector<std::string>& devices, std::size_t index,
                    std::int32_t& status);
// Opens the next card key's six wave-in and eight wave-out devices into card row row.
std::int32_t OpenCardDevices(std::int32_t row, TRegInf& registry);
void CloseCardDevices(std::int32_t row);
std::int32_t EnumerateCards(HANDLE handle, drvdefs::CardStatusBlock& block);
// The driver-wide device's handle (null when none was opened); the status goes to the block.
HANDLE OpenDriver(drvdefs::CardStatusBlock& block);
void CloseDriver(HANDLE& handle);

// Program start and end, and again around a device change.
std::int32_t InitCardDevices();
void DoneCardDevices();
// The next slot after slot (-1 to start) whose card runs; -1 when there is none.
std::int32_t NextCard(std::int32_t slot);

void ReportDriverStatus(const drvdefs::CardStatusBlock& block);
void ReportCardStates(const drvdefs::CardStatusBlock& block);

// Where the connection's messages go (the manager passes its message box);
// until one is set, or with a null function, messages are dropped.
void SetMessageBoxShow(Msgtext::MessageBoxShow show);

} // namespace drvconn
