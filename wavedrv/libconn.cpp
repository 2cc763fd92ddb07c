// The library's driver connection and its one-request wrappers.
#include "libconn.h"

#include "GlobDefs.h"
#include "cardnotify.h"
#include "drvconn.h"
#include "reghdl.h"
#include "streams.h"

#include <waveioctl.h>

#include <algorithm>
#include <mutex>

namespace hcxeusr {
namespace {

// One control handle serves the driver-wide requests, while each wave request uses the handle in
// its device record; both kinds end in IoctlInOut. Enumeration closes all rows and fills them
// again from the driver's card states, under the exclusive table lock. An invalid control handle
// means no connection, and the driver-wide wrappers then fail without a request.
HANDLE gControlHandle = INVALID_HANDLE_VALUE;
CardRows gCardRows;
std::shared_mutex gCardTableLock;

bool IoctlOut(HANDLE handle, DWORD code, void* output, DWORD outputSize) {
    return IoctlInOut(handle, code, nullptr, 0, output, outputSize);
}
bool IoctlIn(HANDLE handle, DWORD code, const void* input, DWORD inputSize) {
    return IoctlInOut(handle, code, input, inputSize, nullptr, 0);
}

void TrimCardNames(std::int32_t row) {
    for (int i = 0; i < devtab::WaveInPerCard; ++i)
        TrimDeviceName(devtab::WaveInRecord(row, i));
    for (int i = 0; i < devtab::WaveOutPerCard; ++i)
        TrimDeviceName(devtab::WaveOutRecord(row, i));
}

} // namespace

std::shared_mutex& CardTableLock() {
    return gCardTableLock;
}
const CardRows& OpenCardRows() {
    return gCardRows;
}
// Takes no lock itself. If the cards in slots 0 and 2 opened and the one in slot 1 did not, row 1
// gives 2 and row 2 gives -1.
std::int32_t SlotOfCardRow(std::int32_t row) {
    if (row < 0 || row >= gCardRows.OpenCards)
        return -1;
    return gCardRows.Slot[static_cast<std::size_t>(row)];
}

HANDLE ControlHandle() {
    return gControlHandle;
}
bool IsValidHandle(HANDLE handle) {
    return drvconn::IsValidHandle(handle);
}

bool IoctlInOut(HANDLE handle, DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize) {
    if (!IsValidHandle(handle))
        return false;
    // DeviceIoControl needs this count when no OVERLAPPED is passed. It is not evaluated: true
    // means that the request succeeded, not that the output was filled to its end.
    DWORD returned = 0;
    return DeviceIoControl(handle, code, const_cast<void*>(input), inputSize, output, outputSize, &returned,
                           nullptr) != FALSE;
}

// Works on a copy, then writes the field anew: the length in byte 0, the characters from byte 1,
// zeros behind them. "  Out 1 " has its first non-blank at 2 and its last at 6, so 5 characters
// stay and byte 0 becomes 5. A name of blanks alone becomes length 0.
void TrimDeviceName(devtab::DeviceRecord& record) {
    const std::string name = Msgtext::DeviceNameFromField(record.Name);
    const auto first = name.find_first_not_of(' ');
    const std::string trimmed =
        first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
    // One byte of the field is taken by the length, so a longer name is cut.
    const std::size_t length = std::min(trimmed.size(), devtab::DeviceNameSize - 1);
    record.Name.fill(0);
    record.Name[0] = static_cast<std::uint8_t>(length);
    std::copy_n(trimmed.begin(), length, record.Name.begin() + 1);
}

// Rebuilds the tables from nothing. A missing handle or a wrong version returns before any row is
// touched; a failure after CloseAllCardDevices leaves no row in use.
std::int32_t EnumerateCards(drvdefs::CardStatusBlock& block) {
    if (!IsValidHandle(gControlHandle))
        return StatusDriverNotOpened;
    if (GetDriverVersion() != drvdefs::DriverInterfaceVersion)
        return StatusWrongVersion;
    std::unique_lock lock(gCardTableLock);
    CloseAllCardDevices();
    if (!GetCardStates(block))
        return StatusDriverNotOpened;
    std::unique_ptr<TRegInf> registry = TRegInf::Create();
    if (!registry)
        return StatusNoMemory;
    std::int32_t result = StatusOk;
    for (std::int32_t slot = 0; slot < drvdefs::CardSlotCount; ++slot) {
        std::int32_t state = block.CardState[slot];
        // The first slot with state 0 ends the list; later slots are not looked at.
        if (state == 0)
            break;
        if (state == StatusOk) {
            // Rows are filled without gaps, so the next free row is the number of open cards. It
            // moves on only after a full open, and a card that failed leaves its row to the next
            // one.
            const std::int32_t row = gCardRows.OpenCards;
            state = drvconn::OpenCardDevices(row, *registry);
            if (state == StatusOk) {
                TrimCardNames(row);
                gCardRows.Slot[static_cast<std::size_t>(row)] = slot;
                ++gCardRows.OpenCards;
            } else {
                // The devices that did opened stay with no row: close them.
                drvconn::CloseCardDevices(row);
            }
        }
        result = state;
    }
    // One open card outweighs the failures. States 1, -5, 0 with the first card opening leave
    // result at -5 but answer 1; states -5, 0 answer -5. With no card listed at all, result keeps
    // its initial 1.
    return result == StatusOk || gCardRows.OpenCards == 0 ? result : StatusOk;
}

std::int32_t OpenDriver(drvdefs::CardStatusBlock& block) {
    std::unique_ptr<TRegInf> registry = TRegInf::Create();
    if (!registry) {
        block.Status = StatusNoMemory;
        return block.Status;
    }
    if (!registry->OpenKey(std::string(GlobDefs::DriverDevicesKey))) {
        block.Status = StatusNotLoaded;
        return block.Status;
    }
    const std::vector<std::string> names = registry->ReadValueNames();
    registry.reset();
    // A handle that is already open is kept. The open's own status is not used: with no name or a
    // failed open the handle stays invalid, and EnumerateCards answers StatusDriverNotOpened.
    if (!IsValidHandle(gControlHandle) && !names.empty()) {
        std::int32_t status = StatusOk;
        gControlHandle = drvconn::OpenDevice(names.front(), 0, status);
    }
    // The status is stored after the enumeration, because the card states it reads overwrite the
    // whole block.
    block.Status = EnumerateCards(block);
    if (block.Status == StatusDriverNotOpened || block.Status == StatusWrongVersion)
        return block.Status;
    // Cards that start later are heard of through the notification, so it
    // starts whether or not a card runs now.
    const std::int32_t started = StartCardNotificationThread();
    // A thread that did not start turns a good enumeration into -56 or -57, but an enumeration
    // error is kept as the more telling one.
    if (block.Status == StatusOk)
        block.Status = started;
    return block.Status;
}

void CloseAllCardDevices() {
    for (std::int32_t row = 0; row < gCardRows.OpenCards; ++row) {
        // The driver ends the streams of a device whose handle closes.
        MarkStreamsOfCardDead(gCardRows.Slot[static_cast<std::size_t>(row)]);
        drvconn::CloseCardDevices(row);
    }
    // Cleared only after the loop, which needs each row's slot to mark the streams.
    gCardRows = {};
}

void CloseDriverHandles() {
    {
        std::unique_lock lock(gCardTableLock);
        CloseAllCardDevices();
    }
    if (IsValidHandle(gControlHandle))
        CloseHandle(gControlHandle);
    // Makes a second call harmless and lets later driver-wide requests fail in IoctlInOut instead
    // of using a closed handle.
    gControlHandle = INVALID_HANDLE_VALUE;
}

// The lock is let go before the thread is stopped: an enumeration running on that thread needs it,
// and could not finish while it was held here. Such an enumeration may also open rows again after
// the first closing, so CloseDriverHandles closes the rows once more.
void CloseDriver() {
    {
        std::unique_lock lock(gCardTableLock);
        CloseAllCardDevices();
    }
    // The thread unregisters through the control device: stop it first.
    StopCardNotificationThread();
    CloseDriverHandles();
}

// Answers 0 when the request fails, which EnumerateCards compares like any other version.
std::uint16_t GetDriverVersion() {
    std::uint16_t version = 0;
    if (!IoctlOut(gControlHandle, drvdefs::IOCTL_SYS_GET_VERSION, &version, sizeof version))
        return 0;
    return version;
}
bool GetCardStates(drvdefs::CardStatusBlock& block) {
    return IoctlOut(gControlHandle, drvdefs::IOCTL_SYS_GET_CARD_STATES, &block, sizeof block);
}
std::uint32_t QueryDriverIdle() {
    std::uint32_t idle = 0;
    if (!IoctlOut(gControlHandle, drvdefs::IOCTL_SYS_QUERY_IDLE, &idle, sizeof idle))
        return 0;
    return idle;
}
bool ReadDriverSettings(drvdefs::SettingsBlock& settings) {
    return IoctlOut(gControlHandle, drvdefs::IOCTL_SYS_GET_SETTINGS, &settings, sizeof settings);
}
bool WriteDriverSettings(const drvdefs::SettingsBlock& settings) {
    return IoctlIn(gControlHandle, drvdefs::IOCTL_SYS_SET_SETTINGS, &settings, sizeof settings);
}

// A failed request answers 0 like an unsupported format, so OpenStream refuses the format in both
// cases.
std::uint32_t WaveQueryFormat(const devtab::DeviceRecord& device, const drvdefs::StreamFormatRequest& format) {
    std::uint32_t supported = 0;
    if (!IoctlInOut(device.Handle, IOCTL_WAVE_QUERY_FORMAT, &format, sizeof format, &supported, sizeof supported))
        return 0;
    return supported;
}
bool WaveGetName(devtab::DeviceRecord& device) {
    return IoctlOut(device.Handle, IOCTL_WAVE_GET_NAME, device.Name.data(), static_cast<DWORD>(device.Name.size()));
}
bool WaveGetCaps(const devtab::DeviceRecord& device, void* caps, DWORD size) {
    return IoctlOut(device.Handle, IOCTL_WAVE_GET_CAPS, caps, size);
}
std::uint32_t WaveGetPosition(const devtab::DeviceRecord& device) {
    DWORD position = 0;
    return WaveGetValue(device, IOCTL_WAVE_GET_POSITION, &position) ? position : 0;
}
// A pitch of 0 counts as failure, although it has then been written to param. A null param is
// caught in WaveGetValue, before the dereference.
bool WaveGetPitch(const devtab::DeviceRecord& device, DWORD* param) {
    return WaveGetValue(device, IOCTL_WAVE_GET_PITCH, param) && *param != 0;
}
std::uint32_t WaveSetPitch(const devtab::DeviceRecord& device, DWORD param) {
    return WaveSetValueAnswered(device, IOCTL_WAVE_SET_PITCH, param);
}
// The handle comes from WaveAttachMeter; the buffer must hold a whole WaveMeterRecord, as no
// length is passed to check it.
bool WaveReadMeter(const devtab::DeviceRecord& device, DWORD meterHandle, void* meter12) {
    if (meter12 == nullptr)
        return false;
    return IoctlInOut(device.Handle, IOCTL_WAVE_READ_METER, &meterHandle, sizeof meterHandle, meter12,
                      sizeof(WaveMeterRecord));
}
// 0 means that the request failed and the handle was left alone. Otherwise the handle is replaced
// whatever result the driver gives, so the result must be checked before the handle is used.
std::int32_t WaveAttachMeter(const devtab::DeviceRecord& device, DWORD& meterHandle) {
    WaveMeterAttachRecord reply{};
    if (!IoctlOut(device.Handle, IOCTL_WAVE_ATTACH_METER, &reply, sizeof reply))
        return 0;
    meterHandle = reply.Handle;
    return static_cast<std::int32_t>(reply.Result);
}
void WaveReleaseMeter(const devtab::DeviceRecord& device, DWORD& meterHandle) {
    IoctlIn(device.Handle, IOCTL_WAVE_RELEASE_METER, &meterHandle, sizeof meterHandle);
    // Cleared even when the request failed, so the handle is not released twice.
    meterHandle = 0;
}
std::uint32_t WaveGetClockRate(const devtab::DeviceRecord& device) {
    DWORD rate = 0;
    return WaveGetValue(device, IOCTL_WAVE_GET_CLOCK_RATE, &rate) ? rate : 0;
}
std::uint32_t WaveGetDigitalStatus(const devtab::DeviceRecord& device) {
    DWORD status = 0;
    return WaveGetValue(device, IOCTL_WAVE_GET_DIGITAL_STATUS, &status) ? status : 0;
}
bool WaveCommand(const devtab::DeviceRecord& device, DWORD code) {
    return IoctlInOut(device.Handle, code, nullptr, 0, nullptr, 0);
}
bool WaveGetValue(const devtab::DeviceRecord& device, DWORD code, DWORD* param) {
    if (param == nullptr)
        return false;
    return IoctlOut(device.Handle, code, param, sizeof *param);
}
bool WaveSetValue(const devtab::DeviceRecord& device, DWORD code, DWORD param) {
    return IoctlIn(device.Handle, code, &param, sizeof param);
}
// 0 can be the driver's answer or a failed request; the caller cannot tell them apart.
std::uint32_t WaveSetValueAnswered(const devtab::DeviceRecord& device, DWORD code, DWORD param) {
    DWORD answer = 0;
    if (!IoctlInOut(device.Handle, code, &param, sizeof param, &answer, sizeof answer))
        return 0;
    return answer;
}

std::int32_t WaveUnsupported() {
    return -1;
}
void WaveNop() {}

} // namespace hcxeusr
