// The driver connection: the driver-wide device, card enumeration into the
// device tables, driver messages and the start-up report.
#include "drvconn.h"

#include "GlobDefs.h"

#include <algorithm>
#include <utility>

namespace drvconn {
namespace {

// OpenDriver, EnumerateCards and CloseDriver share this state. Rows 0 to OpenCards - 1 of the
// device tables belong to opened cards, while CardSlots also counts slots whose card failed, so a
// slot number is not a table row.
ConnectionState gConnection;
// Two separate counts and handles: closing the last mixer user leaves the parameter handle open,
// and the reverse.
SharedControlDevice gParameterDevice;
SharedControlDevice gMixerDevice;
Msgtext::MessageBoxShow gShow;

// Sharing for read and write lets the driver handle, the parameter handle and the mixer handle be
// open on one device together. A failure comes back as INVALID_HANDLE_VALUE.
HANDLE OpenPath(const std::string& path, DWORD flags) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
}

// Context 0 stands for the driver as a whole; a card is passed as its slot plus 1.
bool Show(std::int32_t context, std::int32_t code) {
    if (!gShow)
        return false;
    return Msgtext::ShowDriverError(Msgtext::CardContext(context), code, gShow);
}

// The message's request and whether the buffer goes to the driver.
struct MessageRequest {
    DWORD Code;
    bool Input;
};

bool RequestOfMessage(UINT message, MessageRequest& request) {
    switch (message) {
    case DM_GET_VERSION:
        request = {drvdefs::IOCTL_SYS_GET_VERSION, false};
        return true;
    case DM_GET_CARD_STATES:
        request = {drvdefs::IOCTL_SYS_GET_CARD_STATES, false};
        return true;
    case DM_QUERY_IDLE:
        request = {drvdefs::IOCTL_SYS_QUERY_IDLE, false};
        return true;
    case DM_GET_SETTINGS:
        request = {drvdefs::IOCTL_SYS_GET_SETTINGS, false};
        return true;
    case DM_SET_SETTINGS:
        request = {drvdefs::IOCTL_SYS_SET_SETTINGS, true};
        return true;
    default:
        return false;
    }
}

// The first value name of the driver-wide "Devices" key (the device the
// driver creates first); false when the key does not exist.
bool ReadDriverDeviceName(std::string& name) {
    // True with an empty name means the key exists but holds no values. OpenDriver reports that as
    // StatusDriverNotOpened, a missing key as StatusNotLoaded.
    name.clear();
    TRegInf registry;
    if (!registry.OpenKey(std::string(GlobDefs::DriverDevicesKey)))
        return false;
    const std::vector<std::string> names = registry.ReadValueNames();
    if (!names.empty())
        name = names.front();
    return true;
}

} // namespace

const ConnectionState& Connection() {
    return gConnection;
}

bool SharedControlDevice::Open() {
    // A failed open leaves the count at 0, so the next call looks up the name and tries again.
    // Once the count is above 0 the existing handle is shared without another lookup.
    if (count_ == 0) {
        handle_ = INVALID_HANDLE_VALUE;
        const std::string name = DriverDeviceName();
        if (!name.empty())
            handle_ = OpenPath(std::string(GlobDefs::DevicePathPrefix) + name, 0);
    }
    if (!IsValidHandle(handle_))
        return false;
    ++count_;
    return true;
}

void SharedControlDevice::Close() {
    // A surplus close is ignored; a negative count would keep the next Open from opening the
    // device.
    if (count_ <= 0)
        return;
    if (--count_ == 0 && IsValidHandle(handle_)) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

SharedControlDevice& ParameterDevice() {
    return gParameterDevice;
}
SharedControlDevice& MixerDevice() {
    return gMixerDevice;
}
bool OpenControlDevice() {
    return gParameterDevice.Open();
}
void CloseControlDevice() {
    gParameterDevice.Close();
}
bool OpenMixerDevice() {
    return gMixerDevice.Open();
}
void CloseMixerDevice() {
    gMixerDevice.Close();
}

std::string DriverDeviceName() {
    std::string name;
    ReadDriverDeviceName(name);
    return name;
}

bool IoctlIn(HANDLE handle, DWORD code, const void* input, DWORD inputSize) {
    if (!IsValidHandle(handle))
        return false;
    // DeviceIoControl needs a place for the byte count when no OVERLAPPED is passed, even for a
    // request without output.
    DWORD returned = 0;
    return DeviceIoControl(handle, code, const_cast<void*>(input), inputSize, nullptr, 0, &returned, nullptr);
}

bool IoctlOut(HANDLE handle, DWORD code, void* output, DWORD outputSize) {
    if (!IsValidHandle(handle))
        return false;
    DWORD returned = 0;
    return DeviceIoControl(handle, code, nullptr, 0, output, outputSize, &returned, nullptr);
}

HANDLE OpenDevice(const std::string& name, DWORD flags, std::int32_t& status) {
    // Without this check an empty name would try to open the bare device prefix.
    if (name.empty()) {
        status = StatusDeviceNotOpened;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = OpenPath(std::string(GlobDefs::DevicePathPrefix) + name, flags);
    status = IsValidHandle(handle) ? StatusOk : StatusDeviceNotOpened;
    return handle;
}

bool GetWaveDeviceName(devtab::DeviceRecord& record) {
    if (!IoctlOut(record.Handle, drvdefs::IOCTL_WAVE_GET_NAME, record.Name.data(),
                  static_cast<DWORD>(record.Name.size())))
        return false;
    // The length byte never claims more than the field holds.
    record.Name[0] = std::min<std::uint8_t>(record.Name[0], devtab::DeviceNameSize - 1);
    return true;
}

bool DriverMessage(HANDLE handle, UINT message, void* buffer, DWORD size) {
    // The handle is checked before the message, so even an unknown message gives false here
    // instead of an exception.
    if (!IsValidHandle(handle))
        return false;
    MessageRequest request{};
    if (!RequestOfMessage(message, request))
        throw EInvalidOperation(InvalidMessageText);
    // The buffer travels one way: to the driver for DM_SET_SETTINGS, from it for the other four
    // messages.
    const bool done = request.Input ? IoctlIn(handle, request.Code, buffer, size)
                                    : IoctlOut(handle, request.Code, buffer, size);
    if (!done)
        throw EInOutError(CommunicationErrorText);
    return true;
}

void OpenWaveDevice(devtab::DeviceRecord& record, const std::vector<std::string>& devices, std::size_t index,
                    std::int32_t& status) {
    if (index >= devices.size()) {
        // The invalid handle lets CloseCardDevices pass over this record.
        record.Handle = INVALID_HANDLE_VALUE;
        status = StatusDeviceNotOpened;
        return;
    }
    record.Handle = OpenDevice(devices[index], FILE_FLAG_OVERLAPPED, status);
    // The name is optional: when it can't be read, status stays StatusOk and the device counts as
    // open.
    if (status == StatusOk)
        GetWaveDeviceName(record);
}

std::int32_t OpenCardDevices(std::int32_t row, TRegInf& registry) {
    if (!registry.NextCardKey())
        return StatusNoCardKey;
    // Entry 0 of the sorted list is skipped. Wave-ins take entries 1 to 6 and wave-outs 7 to 14,
    // so a card needs at least 15 names; with 14, the last wave-out ends in StatusDeviceNotOpened.
    const std::vector<std::string> devices = registry.ReadSortedValueNames();
    std::int32_t status = StatusOk;
    for (int i = 0; i < devtab::WaveInPerCard && status == StatusOk; ++i)
        OpenWaveDevice(devtab::WaveInRecord(row, i), devices, 1 + i, status);
    for (int i = 0; i < devtab::WaveOutPerCard && status == StatusOk; ++i)
        OpenWaveDevice(devtab::WaveOutRecord(row, i), devices, 1 + devtab::WaveInPerCard + i, status);
    registry.ResetCardKey();
    return status;
}

void CloseCardDevices(std::int32_t row) {
    // Null and invalid handles are skipped, and the reset to invalid makes a second call harmless.
    auto close = [](devtab::DeviceRecord& record) {
        if (IsValidHandle(record.Handle))
            CloseHandle(record.Handle);
        record.Handle = INVALID_HANDLE_VALUE;
    };
    for (int i = 0; i < devtab::WaveInPerCard; ++i)
        close(devtab::WaveInRecord(row, i));
    for (int i = 0; i < devtab::WaveOutPerCard; ++i)
        close(devtab::WaveOutRecord(row, i));
}

std::int32_t EnumerateCards(HANDLE handle, drvdefs::CardStatusBlock& block) {
    // If the handle is invalid, DriverMessage returns false and version stays 0, which fails the
    // check below. The check comes before the card states are read, so a driver with another
    // interface never fills the block.
    std::uint16_t version = 0;
    DriverMessage(handle, DM_GET_VERSION, &version, sizeof version);
    if (version != drvdefs::DriverInterfaceVersion)
        return StatusWrongVersion;
    DriverMessage(handle, DM_GET_CARD_STATES, &block, sizeof block);

    std::unique_ptr<TRegInf> registry = TRegInf::Create();
    if (!registry)
        return StatusNoCardKey;
    gConnection.CardSlots = 0;
    gConnection.OpenCards = 0;
    // This holds the state of the last slot walked, and with no cards it stays StatusOk. States 1,
    // -38, 0 give two slots; if the first card opens, the return value is StatusOk. States -38, 0
    // return -38.
    std::int32_t result = StatusOk;
    while (gConnection.CardSlots < drvdefs::CardSlotCount) {
        std::int32_t state = block.CardState[gConnection.CardSlots];
        if (state == 0)
            break;
        if (state == StatusOk) {
            // The outcome stays in the local copy; block.CardState keeps what the driver reported.
            state = OpenCardDevices(gConnection.OpenCards, *registry);
            if (state == StatusOk)
                ++gConnection.OpenCards;
        }
        ++gConnection.CardSlots;
        result = state;
    }
    // One card that opened is enough, whatever the later slots hold.
    return result == StatusOk || gConnection.OpenCards == 0 ? result : StatusOk;
}

HANDLE OpenDriver(drvdefs::CardStatusBlock& block) {
    // Building the tables wipes their handles, so devices from an earlier run must be closed with
    // CloseDriver first.
    if (!devtab::BuildDeviceTables()) {
        // Without tables nothing can open; say so instead of leaving a success behind.
        block.Status = StatusNoMemory;
        return nullptr;
    }
    block.Status = StatusOk;
    std::string name;
    if (!ReadDriverDeviceName(name)) {
        block.Status = StatusNotLoaded;
        return nullptr;
    }

    std::int32_t status = StatusOk;
    HANDLE handle = OpenDevice(name, 0, status);
    if (status != StatusOk) {
        block.Status = StatusDriverNotOpened;
        return handle;
    }
    try {
        // A failed enumeration still returns the open handle with the failure in Status, so the
        // caller has to call CloseDriver in that case too.
        block.Status = EnumerateCards(handle, block);
    } catch (...) {
        // The caller never learns of this handle: close what was opened.
        for (std::int32_t row = 0; row < gConnection.OpenCards; ++row)
            CloseCardDevices(row);
        gConnection.OpenCards = 0;
        CloseHandle(handle);
        throw;
    }
    return handle;
}

void CloseDriver(HANDLE& handle) {
    for (std::int32_t row = 0; row < gConnection.OpenCards; ++row)
        CloseCardDevices(row);
    gConnection.OpenCards = 0;
    if (IsValidHandle(handle))
        CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

std::int32_t InitCardDevices() {
    // Zeroed card states matter when OpenDriver fails before asking the driver: ReportCardStates
    // stops at the first 0 and shows nothing.
    gConnection.DriverStatus = drvdefs::CardStatusBlock{};
    gConnection.DriverStatus.Status = StatusOk;
    gConnection.DriverHandle = OpenDriver(gConnection.DriverStatus);
    ReportDriverStatus(gConnection.DriverStatus);
    return gConnection.DriverStatus.Status;
}

void DoneCardDevices() {
    CloseDriver(gConnection.DriverHandle);
    // DriverStatus keeps its old card states, but with no slots left NextCard returns -1.
    gConnection.CardSlots = 0;
    gConnection.OpenCards = 0;
}

std::int32_t NextCard(std::int32_t slot) {
    // With states 1, -38, 1, 0 and three slots walked, NextCard(-1) gives 0, NextCard(0) gives 2
    // and NextCard(2) gives -1. A start below -1 is treated as -1.
    for (std::int32_t next = std::max(slot + 1, 0); next < gConnection.CardSlots; ++next) {
        if (gConnection.DriverStatus.CardState[next] == StatusOk)
            return next;
    }
    return -1;
}

void ReportDriverStatus(const drvdefs::CardStatusBlock& block) {
    switch (block.Status) {
    case StatusOk:
        ReportCardStates(block);
        return;
    // These two statuses end the report without a message, card states included.
    case StatusFirmwareMismatch:
    case StatusNotLoaded:
        return;
    case StatusWrongVersion:
        Show(0, StatusWrongVersion);
        return;
    // If slot 0 reports 1 but one of its wave devices fails, Status is -19 and differs from
    // CardState[0], so the failure is shown here under context 0.
    default:
        // A failure that is slot 0's own state is shown once, by the card report.
        if (block.Status != block.CardState[0])
            Show(0, block.Status);
        ReportCardStates(block);
        return;
    }
}

void ReportCardStates(const drvdefs::CardStatusBlock& block) {
    for (int slot = 0; slot < drvdefs::CardSlotCount && block.CardState[slot] != 0; ++slot)
        Show(slot + 1, block.CardState[slot]);
}

void SetMessageBoxShow(Msgtext::MessageBoxShow show) {
    // Set this before InitCardDevices, whose report would otherwise be dropped.
    gShow = std::move(show);
}

} // namespace drvconn
