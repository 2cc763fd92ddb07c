// A user program on the emulated PC with the real driver, through the Win32
// functions only: it finds the driver-wide device by the first value of the
// published "Devices" key, opens it with CreateFile, checks the interface
// version and the card states, and its extension requests reach the driver's
// extension table while unknown requests are refused.
#include "machine_test.h"

#include <ntemu/hal.h>
#include <ntemu/memory.h>
#include <ntemu/syscall.h>

#include <windows.h>

#include <gtest/gtest-spi.h>

#include <string>

namespace {

constexpr DWORD kGetVersion = 0xC210E000;
constexpr DWORD kGetCardStates = 0xC210E004;
constexpr DWORD kReadParameter = 0xC210E048;
constexpr DWORD kUnknownDriverWideRequest = 0xC210E0FC;
constexpr DWORD kRegisterClient = 0xC210E014;
constexpr DWORD kMapCardMemory = 0xC210E034;
constexpr DWORD kUnmapCardMemory = 0xC210E038;
constexpr ULONG kDmaAddressRegister = 0x04; // the physical address of the card's DMA buffer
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

// Lets the machine run until the thread count is back to `count` (the ending
// threads of a process run on the virtual clock).
void WaitForLiveThreads(machine::Machine& machine, ULONG count) {
    for (int step = 0; step < 1000 && ntemu::LiveThreadCount() > count; ++step)
        machine.RunFor(10'000);
}

// A program that registers a notification routine that is none of its
// routines dies when the notice comes, as it would on Windows; its handle is
// cleaned up by the driver and the machine, its cards and the driver go on.
TEST_F(UserProgramTest, ABadNotificationRoutineEndsOnlyItsProgramWhenTheNoticeIsDelivered) {
    struct Case {
        const char* name;
        ULONG64 routine;
        DWORD bytes;
    };
    for (const Case& c : {Case{"a 32-bit value that is no routine", 0x00401000, 4},
                          Case{"a garbage 64-bit value", 0xDEADBEEFCAFEF00DULL, 8}}) {
        SCOPED_TRACE(c.name);
        PEPROCESS process = ntemu::CreateUserProcess({});
        const size_t faultsBefore = ntemu::UserFaults().size();
        std::atomic<bool> registered{false};
        ntemu::EmulatedThread client(process, [&] {
            HANDLE device = CreateFileA("\\\\.\\hcx824Sys000", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
            ULONG64 routine = c.routine;
            ULONG handle = 0;
            DWORD returned = 0;
            registered = DeviceIoControl(device, kRegisterClient, &routine, c.bytes, &handle, sizeof handle,
                                         &returned, nullptr) != FALSE;
            for (;;)
                SleepEx(1, TRUE); // the notice comes to an alertable wait
        });
        for (int step = 0; step < 100 && !registered; ++step)
            machine_->RunFor(10'000);
        ASSERT_TRUE(registered);

        machine_->PullCard(0); // "before the card goes" is delivered to the client
        client.join();
        EXPECT_EQ(PsGetProcessExitStatus(process), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(ntemu::CountProcessHandles(process), 0u);
        const std::vector<ntemu::UserFault> faults = ntemu::UserFaults();
        ASSERT_EQ(faults.size(), faultsBefore + 1);
        EXPECT_EQ(faults.back().processId, ntemu::ProcessIdOf(process));
        EXPECT_EQ(faults.back().address, static_cast<ULONG_PTR>(c.bytes == 4 ? c.routine & 0xFFFFFFFF : c.routine));

        machine_->InsertCard({}, 0);
        EXPECT_TRUE(machine_->DriverLoaded());
        ntemu::EndProcess(process, STATUS_SUCCESS);
    }
}

// A user thread that dereferences a bad pointer ends its program: its other
// thread, blocked in a wait, ends too, and its handles are closed. Another
// program with the same device open goes on.
TEST_F(UserProgramTest, ABadPointerInAUserThreadEndsItsProgramAndNoOther) {
    PEPROCESS other = ntemu::CreateUserProcess({});
    const HANDLE otherDevice = OpenDriverWideDeviceIn(other);
    ASSERT_NE(otherDevice, INVALID_HANDLE_VALUE);
    const ULONG threadsBefore = ntemu::LiveThreadCount();

    PEPROCESS faulty = ntemu::CreateUserProcess({});
    ntemu::EmulatedThread main(faulty, [] {
        HANDLE device = CreateFileA("\\\\.\\hcx824Sys000", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE waiter = CreateThread(
            nullptr, 0,
            [](LPVOID event) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); }, never,
            0, nullptr);
        if (device == INVALID_HANDLE_VALUE || !never || !waiter)
            return;
        Sleep(5); // the waiter reaches its wait
        volatile ULONG_PTR bad = 0x10;
        *reinterpret_cast<volatile ULONG*>(bad) = 1;
    });
    main.join();
    WaitForLiveThreads(*machine_, threadsBefore);
    EXPECT_EQ(ntemu::LiveThreadCount(), threadsBefore) << "the waiting thread ended with its process";
    EXPECT_EQ(PsGetProcessExitStatus(faulty), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(ntemu::CountProcessHandles(faulty), 0u);
    ASSERT_FALSE(ntemu::UserFaults().empty());
    EXPECT_EQ(ntemu::UserFaults().back().address, 0x10u);
    EXPECT_NE(ntemu::UserFaults().back().Describe().find("STATUS_ACCESS_VIOLATION"), std::string::npos);

    ntemu::RunInProcess(other, [&] {
        USHORT version = 0;
        DWORD returned = 0;
        EXPECT_TRUE(
            DeviceIoControl(otherDevice, kGetVersion, nullptr, 0, &version, sizeof version, &returned, nullptr));
        EXPECT_EQ(version, 0x0200);
        CloseHandle(otherDevice);
    });
    ntemu::EndProcess(faulty, STATUS_SUCCESS);
    ntemu::EndProcess(other, STATUS_SUCCESS);

    // The machine reports the program's end; nothing of it is left behind.
    const machine::ShutdownReport report = machine_->Shutdown();
    EXPECT_TRUE(report.Clean()) << report.Describe();
    ASSERT_EQ(report.userFaults.size(), 1u);
    EXPECT_NE(report.userFaults[0].find("an access at 0x10"), std::string::npos) << report.userFaults[0];
}

// A test body run as a user program that faults fails its test: the checks
// after the fault never ran, so passing on them would hide the fault.
TEST_F(UserProgramTest, ATestBodyThatFaultsFailsItsTest) {
    EXPECT_NONFATAL_FAILURE(machine::testing::RunAsUserProcess({}, [] {
        volatile ULONG_PTR bad = 0x10;
        *reinterpret_cast<volatile ULONG*>(bad) = 1;
    }), "the user program faulted");
}

// The administrator's view of a card's memory: exactly the pages of the
// card's register window, below 4 GB, where the program's plain loads and
// stores are the card's register accesses; it goes with its unmap request.
TEST_F(UserProgramTest, AnAdministratorsCardMemoryViewIsTheCardsRegisterWindow) {
    const ULONG64 registers = machine_->Status(0).registerBase;
    ASSERT_NE(registers, 0u);
    ntemu::SetRegisterAccessLogging(registers, true);
    PEPROCESS administrator = ntemu::CreateUserProcess({.imageName = "hcx824m.exe", .isAdministrator = true});
    const HANDLE device = OpenDriverWideDeviceIn(administrator);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    ULONG view = 0;
    ULONG dmaAddress = 0;
    ntemu::RunInProcess(administrator, [&] {
        const LONG request[2] = {0, 0}; // card 0, memory range 0
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(device, kMapCardMemory, const_cast<LONG*>(request), sizeof request, &view,
                                    sizeof view, &returned, nullptr))
            << GetLastError();
        EXPECT_EQ(returned, sizeof view);
        ntemu::ClearRegisterAccessLog(registers);
        dmaAddress = *reinterpret_cast<volatile ULONG*>(static_cast<ULONG_PTR>(view) + kDmaAddressRegister);
    });
    // The driver goes on with the card meanwhile (its polling reads other
    // registers); the program's load is the one read of this register.
    std::vector<ntemu::RegisterAccessRecord> reads;
    for (const ntemu::RegisterAccessRecord& record : ntemu::RegisterAccessLog(registers))
        if (record.offset == kDmaAddressRegister)
            reads.push_back(record);
    const std::vector<ntemu::ProcessView> views = ntemu::ProcessViews(administrator);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].Physical, registers);
    EXPECT_EQ(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(views[0].UserAddress)), view);
    EXPECT_EQ(views[0].Length % PAGE_SIZE, 0u);
    ASSERT_EQ(reads.size(), 1u) << "the program's load is one access of the card";
    EXPECT_FALSE(reads[0].write);
    EXPECT_EQ(reads[0].width, 4u);
    EXPECT_EQ(reads[0].value, dmaAddress);
    EXPECT_NE(dmaAddress, 0u) << "the started card holds its DMA buffer's address";

    ntemu::RunInProcess(administrator, [&] {
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(device, kUnmapCardMemory, &view, sizeof view, nullptr, 0, &returned, nullptr))
            << GetLastError();
        CloseHandle(device);
    });
    EXPECT_TRUE(ntemu::ProcessViews(administrator).empty());
    ntemu::SetRegisterAccessLogging(registers, false);
    ntemu::EndProcess(administrator, STATUS_SUCCESS);
}

} // namespace
