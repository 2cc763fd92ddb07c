// Machine-level scenarios with the real driver: plug-and-play adds and
// starts up to four cards and refuses a fifth, a user program reads the card
// states through the driver-wide device, a card pulled while running and
// inserted again, and a clean shutdown that leaves nothing behind.
#include <machine/machine.h>
#include <machine/testing.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>
#include <ntemu/syscall.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace machine;
namespace fs = std::filesystem;

constexpr ULONG kGetCardStates = 0xC210E004;
// Times here count in 100 ns units, so 50 * kMillisecond is 500'000 units, or 50 ms.
constexpr ULONGLONG kMillisecond = 10'000;

// Filled by the driver as raw bytes: five LONGs, 20 bytes, the status first and then one state per
// slot. Order and size must stay as the driver writes them.
struct CardStatusBlock {
    LONG Status;
    LONG CardState[4];
};

class MachineScenario : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(MachineLibraryDirectory() / "libhcx824.so"))
            GTEST_SKIP() << "the driver library is not built";
        // The process id keeps test processes running at the same time out of each other's
        // directories; the removal clears what an earlier process with the same id left.
        stateDirectory_ = fs::temp_directory_path() / ("hcx824-e2e-" + std::to_string(::getpid()));
        fs::remove_all(stateDirectory_);
    }

    void TearDown() override {
        machine::testing::ShutDownMachine(machine_);
        // TearDown also runs after a skip in SetUp, when the path is still empty.
        if (!stateDirectory_.empty())
            fs::remove_all(stateDirectory_);
    }

    void Boot(unsigned cards) {
        MachineConfig config;
        config.stateDirectory = stateDirectory_;
        config.cards.resize(cards);
        machine::testing::BootMachine(machine_, std::move(config));
    }

    // The card states as a user program reads them from "\\.\hcx824Sys000".
    std::array<LONG, 4> CardStates() {
        // A failed ASSERT in the thread's lambda leaves just the lambda, so the 99s survive and
        // the caller's comparison fails as well.
        std::array<LONG, 4> states{99, 99, 99, 99};
        PEPROCESS process = ntemu::CreateUserProcess({});
        {
            ntemu::EmulatedThread user(process, [&] {
                UNICODE_STRING name;
                RtlInitUnicodeString(&name, u"\\??\\hcx824Sys000");
                IO_STATUS_BLOCK iosb{};
                ntemu::UserHandle handle = 0;
                ASSERT_EQ(ntdll::NtCreateFile(
                              &handle, GENERIC_READ | GENERIC_WRITE, &name, OBJ_CASE_INSENSITIVE, &iosb, 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT),
                          STATUS_SUCCESS);
                CardStatusBlock block{};
                // EXPECT rather than ASSERT, so that a failed request still reaches NtClose.
                EXPECT_EQ(ntdll::NtDeviceIoControlFile(handle, 0, nullptr, nullptr, &iosb, kGetCardStates,
                                                       nullptr, 0, &block, sizeof block),
                          STATUS_SUCCESS);
                ntdll::NtClose(handle);
                std::copy(std::begin(block.CardState), std::end(block.CardState), states.begin());
            });
            // The lambda writes to states by reference, so the thread must finish before states is
            // returned and its process is ended.
            user.join();
        }
        ntemu::EndProcess(process, STATUS_SUCCESS);
        return states;
    }

    // Valid after Boot, which fills machine_.
    Machine& M() { return *machine_; }

    fs::path stateDirectory_;
    std::unique_ptr<Machine> machine_;
};

TEST_F(MachineScenario, FourCardsRunAndAFifthIsRefused) {
    Boot(5);
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_EQ(M().Status(slot).state, DeviceState::Started) << "slot " << slot;
    EXPECT_EQ(M().Status(4).state, DeviceState::AddFailed);
    EXPECT_EQ(M().Status(4).lastStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CardStates(), (std::array<LONG, 4>{1, 1, 1, 1}));
}

TEST_F(MachineScenario, ACardPulledWhileRunningIsDisabledAndRunsAgainWhenInserted) {
    Boot(2);
    M().RunFor(50 * kMillisecond);
    M().PullCard(1);
    // The pulled card's slot reads -33, unlike the 0 of slots 2 and 3, which never held a card.
    EXPECT_EQ(CardStates(), (std::array<LONG, 4>{1, -33, 0, 0}));
    EXPECT_TRUE(M().DriverLoaded());
    EXPECT_EQ(M().InsertCard({}, 1), 1);
    EXPECT_EQ(CardStates(), (std::array<LONG, 4>{1, 1, 0, 0}));
}

TEST_F(MachineScenario, TheDriverIsUnloadedWithItsLastCardAndLoadsAgainForTheNext) {
    Boot(1);
    M().PullCard(0);
    // No card is left here, whereas in the scenario above card 0 kept the driver loaded.
    EXPECT_FALSE(M().DriverLoaded());
    EXPECT_EQ(M().InsertCard({}, 0), 0);
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
    EXPECT_EQ(CardStates(), (std::array<LONG, 4>{1, 0, 0, 0}));
}

TEST_F(MachineScenario, ACardOfAnotherFirmwareGenerationStartsWithoutItsHardware) {
    MachineConfig config;
    // Boots empty so that the card with the changed revision is the first one the driver meets.
    Boot(0);
    CardSettings settings;
    settings.revision = 0x07;
    EXPECT_EQ(M().InsertCard(settings, 0), 0);
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
    // Plug-and-play reports Started while the driver's own state is negative, so both are checked.
    EXPECT_EQ(CardStates()[0], -38);
}

} // namespace
