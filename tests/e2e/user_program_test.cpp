// A user program on the emulated PC with the real driver, through the Win32
// functions only: it finds the driver-wide device by the first value of the
// published "Devices" key, opens it with CreateFile, checks the interface
// version and the card states, and its extension requests reach the driver's
// extension table while unknown requests are refused.
#include "machine_test.h"

#include <windows.h>

#include <string>

namespace {

constexpr DWORD kGetVersion = 0xC210E000;
constexpr DWORD kGetCardStates = 0xC210E004;
constexpr DWORD kReadParameter = 0xC210E048;
constexpr DWORD kUnknownDriverWideRequest = 0xC210E0FC;
constexpr char kDevicesKey[] = "System\\CurrentControlSet\\Services\\hcx824\\Parameters\\Devices";

struct CardStatusBlock {
    LONG Status;
    LONG CardState[4];
};

class UserProgramTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(Boot(std::vector<machine::CardSettings>(1)));
    }
};

std::string FirstPublishedDeviceName() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDevicesKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    char name[64] = {};
    DWORD nameLength = sizeof name;
    const LONG result = RegEnumValueA(key, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? std::string(name, nameLength) : std::string{};
}

TEST_F(UserProgramTest, FindsOpensAndAsksTheDriverWideDeviceThroughWin32) {
    AsUserProgram([] {
        const std::string name = FirstPublishedDeviceName();
        ASSERT_EQ(name, "hcx824Sys000");

        HANDLE device = CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();

        USHORT version = 0;
        DWORD returned = 0;
        ASSERT_TRUE(
            DeviceIoControl(device, kGetVersion, nullptr, 0, &version, sizeof version, &returned, nullptr));
        EXPECT_EQ(returned, sizeof version);
        EXPECT_EQ(version, 0x0200);

        CardStatusBlock states{};
        ASSERT_TRUE(
            DeviceIoControl(device, kGetCardStates, nullptr, 0, &states, sizeof states, &returned, nullptr));
        EXPECT_EQ(states.CardState[0], 1);
        EXPECT_EQ(states.CardState[1], 0);

        // An extension request goes to the handlers the running card registered;
        // a code the driver does not know is refused as an invalid function.
        BYTE request[280] = {};
        BYTE reply[1452] = {};
        DeviceIoControl(device, kReadParameter, request, sizeof request, reply, sizeof reply, &returned,
                        nullptr);
        EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
        EXPECT_FALSE(
            DeviceIoControl(device, kUnknownDriverWideRequest, nullptr, 0, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

        CloseHandle(device);
    });
}

TEST_F(UserProgramTest, OnceTheDriverIsUnloadedAUserProgramFindsNoDriverWideDevice) {
    // Pulling the only card unloads the driver, which deletes its "Devices" key.
    machine_->PullCard(0);
    ASSERT_FALSE(machine_->DriverLoaded());
    AsUserProgram([] {
        EXPECT_EQ(FirstPublishedDeviceName(), "");
        HANDLE device = CreateFileA("\\\\.\\hcx824Sys000", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(device, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    });
}

// Opens the driver-wide device in a thread of the process; the handle stays
// in the process's table.
HANDLE OpenDriverWideDeviceIn(PEPROCESS process) {
    HANDLE device = INVALID_HANDLE_VALUE;
    ntemu::RunInProcess(process, [&] {
        device = CreateFileA("\\\\.\\hcx824Sys000", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    });
    return device;
}

// A user program that keeps the driver-wide device open while the last card
// goes: the driver's unload waits for the handle, its requests fail with an
// error, and the close still reaches the loaded driver; then the driver goes.
TEST_F(UserProgramTest, AHandleHeldWhileTheLastCardIsPulledKeepsTheDriverUntilItIsClosed) {
    PEPROCESS process = ntemu::CreateUserProcess({});
    const HANDLE device = OpenDriverWideDeviceIn(process);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);

    machine_->PullCard(0);
    EXPECT_FALSE(machine_->DriverLoaded());
    EXPECT_TRUE(ntemu::NameExists(u"\\Driver\\hcx824")) << "the unload waits for the open handle";
    ntemu::RunInProcess(process, [&] {
        USHORT version = 0;
        DWORD returned = 0;
        EXPECT_FALSE(
            DeviceIoControl(device, kGetVersion, nullptr, 0, &version, sizeof version, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEV_NOT_EXIST));
        EXPECT_EQ(CreateFileA("\\\\.\\hcx824Sys000", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << "a driver that is going opens nothing";
        EXPECT_TRUE(CloseHandle(device));
    });
    machine_->RunFor(10 * 10'000);
    EXPECT_FALSE(ntemu::NameExists(u"\\Driver\\hcx824")) << "the last close let the unload run";

    // The next card loads the driver afresh.
    machine_->InsertCard({}, 0);
    EXPECT_TRUE(machine_->DriverLoaded());
    ntemu::EndProcess(process, STATUS_SUCCESS);
}

// A card that comes back while the handle is still held takes the waiting
// unload back: the driver serves that handle again.
TEST_F(UserProgramTest, ACardInsertedWhileTheUnloadWaitsForAHandleKeepsTheDriverAndTheHandle) {
    PEPROCESS process = ntemu::CreateUserProcess({});
    const HANDLE device = OpenDriverWideDeviceIn(process);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    machine_->PullCard(0);
    machine_->InsertCard({}, 0);
    ASSERT_TRUE(machine_->DriverLoaded());
    ntemu::RunInProcess(process, [&] {
        USHORT version = 0;
        DWORD returned = 0;
        EXPECT_TRUE(
            DeviceIoControl(device, kGetVersion, nullptr, 0, &version, sizeof version, &returned, nullptr))
            << GetLastError();
        EXPECT_EQ(version, 0x0200);
    });
    // A process that ends with the handle open closes it like any other.
    ntemu::EndProcess(process, STATUS_SUCCESS);
}

} // namespace
