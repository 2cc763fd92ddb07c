// The driver connection as the manager runs it, against the real driver on
// the emulated PC: finding the driver-wide device, enumerating the running
// cards into the device tables, the not-loaded and mixed-state start-ups, the
// settings block through driver messages, and the shared control-device handles.
#include "connection_fixture.h"
#include "drvconn.h"

#include "GlobDefs.h"

#include <machine/machine.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using connection_test::ConnectionTest;
using drvconn::Connection;

// Boots the emulated PC with cards in various states and checks from a user program what the
// connection makes of them: the status, the slot and card counts, the device table rows and the
// messages collected in shown_. InitCardDevices fills the shared Connection() record and the
// tables, and DoneCardDevices empties them again, so the tests call them in pairs. Slots and rows
// are counted apart: a card that does not open keeps its slot but takes no row. The later tests
// send driver messages and count the users of the control handles.
bool RowIsOpen(int row) {
    bool open = true;
    for (int i = 0; i < devtab::WaveInPerCard; ++i)
        open = open && drvconn::IsValidHandle(devtab::WaveInRecord(row, i).Handle);
    for (int i = 0; i < devtab::WaveOutPerCard; ++i)
        open = open && drvconn::IsValidHandle(devtab::WaveOutRecord(row, i).Handle);
    return open;
}

// Not the opposite of RowIsOpen: a row with some handles open and some closed fails both, so a
// half-opened or half-closed row is noticed.
bool RowIsClosed(int row) {
    bool closed = true;
    for (int i = 0; i < devtab::WaveInPerCard; ++i)
        closed = closed && !drvconn::IsValidHandle(devtab::WaveInRecord(row, i).Handle);
    for (int i = 0; i < devtab::WaveOutPerCard; ++i)
        closed = closed && !drvconn::IsValidHandle(devtab::WaveOutRecord(row, i).Handle);
    return closed;
}

TEST_F(ConnectionTest, RunningCardsOpenTheirSixInAndEightOutDevicesRowByRow) {
    Boot(2);
    AsUserProgram([this] {
        EXPECT_EQ(drvconn::DriverDeviceName(), "hcx824Sys000");
        ASSERT_EQ(drvconn::InitCardDevices(), drvconn::StatusOk);
        EXPECT_TRUE(drvconn::IsValidHandle(Connection().DriverHandle));
        EXPECT_EQ(Connection().CardSlots, 2);
        EXPECT_EQ(Connection().OpenCards, 2);
        EXPECT_EQ(Connection().DriverStatus.CardState[0], 1);
        EXPECT_EQ(Connection().DriverStatus.CardState[1], 1);
        EXPECT_TRUE(RowIsOpen(0));
        EXPECT_TRUE(RowIsOpen(1));
        // Two cards fill rows 0 and 1; the rows behind them must stay untouched.
        EXPECT_TRUE(RowIsClosed(2));
        EXPECT_TRUE(RowIsClosed(3));
        EXPECT_TRUE(shown_.empty());

        drvconn::DoneCardDevices();
        // The handle must go back to INVALID_HANDLE_VALUE and the counts to 0, or later callers
        // would take the connection for a live one.
        EXPECT_EQ(Connection().DriverHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Connection().CardSlots, 0);
        EXPECT_EQ(Connection().OpenCards, 0);
        EXPECT_TRUE(RowIsClosed(0));
        EXPECT_TRUE(RowIsClosed(1));
    });
}

TEST_F(ConnectionTest, ACardsSortedDeviceListPutsItsCardDeviceThenWaveInThenWaveOut) {
    Boot(1);
    AsUserProgram([] {
        TRegInf registry;
        // A new registry object stands on the service key; the first call moves it to the Devices
        // key of card 0.
        ASSERT_TRUE(registry.NextCardKey());
        const std::vector<std::string> devices = registry.ReadSortedValueNames();
        // One card device, six wave-in and eight wave-out devices make 15. Sorted by name, Crd
        // comes before WaveIn and WaveIn before WaveOut, which gives the index ranges 0, 1 to 6
        // and 7 to 14.
        ASSERT_EQ(devices.size(), 15u);
        // rfind with position 0 can only match at the start, so this tests the prefix; the rest of
        // the name is left open.
        EXPECT_EQ(devices[0].rfind("hcx824Crd", 0), 0u) << devices[0];
        for (int i = 1; i <= 6; ++i)
            EXPECT_EQ(devices[i].rfind("hcx824WaveIn", 0), 0u) << devices[i];
        for (int i = 7; i <= 14; ++i)
            EXPECT_EQ(devices[i].rfind("hcx824WaveOut", 0), 0u) << devices[i];
        // No other card has a key, so the call runs through the remaining numbers, fails and
        // reopens the service key.
        EXPECT_FALSE(registry.NextCardKey());
        EXPECT_TRUE(registry.HasOpenKey()) << "the service key is open again";
    });
}

TEST_F(ConnectionTest, WithTheDriverUnloadedTheConnectionSaysNotLoadedWithoutAMessage) {
    Boot(1);
    // Pulling the only card unloads the driver, which the next line makes sure of before the test
    // relies on it.
    machine_->PullCard(0);
    ASSERT_FALSE(machine_->DriverLoaded());
    AsUserProgram([this] {
        EXPECT_EQ(drvconn::InitCardDevices(), drvconn::StatusNotLoaded);
        EXPECT_FALSE(drvconn::IsValidHandle(Connection().DriverHandle));
        EXPECT_TRUE(RowIsClosed(0));
        EXPECT_FALSE(drvconn::OpenControlDevice());
        // A failed open must not count as a user, or the count would no longer match the closes.
        EXPECT_EQ(drvconn::ParameterDevice().OpenCount(), 0);
        drvconn::DoneCardDevices();
    });
    EXPECT_TRUE(shown_.empty());
}

TEST_F(ConnectionTest, ADevicesKeyWithoutNamesMeansTheDriverDeviceDidNotOpen) {
    Boot(1);
    machine_->PullCard(0);
    AsUserProgram(
        [this] {
            // The key is created without any value in it. Its mere presence turns the answer from
            // not loaded into driver not opened, and that case does show a message.
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, std::string(GlobDefs::DriverDevicesKey).c_str(), 0,
                                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(key);
            EXPECT_EQ(drvconn::InitCardDevices(), drvconn::StatusDriverNotOpened);
            drvconn::DoneCardDevices();
            ASSERT_EQ(shown_.size(), 1u);
            EXPECT_NE(shown_[0].find("Kernel Driver Device konnte nicht geöffnet werden."),
                      std::string::npos);
        },
        true);
}

TEST_F(ConnectionTest, ACardOfOtherFirmwareBetweenRunningCardsIsSkippedSilently) {
    std::vector<machine::CardSettings> cards(3);
    // Only the middle card gets the other revision, so the running cards sit in slots 0 and 2.
    cards[1].revision = 0x07;
    Boot(cards);
    AsUserProgram([this] {
        EXPECT_EQ(drvconn::InitCardDevices(), drvconn::StatusOk);
        EXPECT_EQ(Connection().DriverStatus.CardState[1], drvconn::StatusFirmwareMismatch);
        // The skipped card still counts as a slot, so there are three slots but two open cards,
        // and slot 2 moves up into row 1.
        EXPECT_EQ(Connection().CardSlots, 3);
        EXPECT_EQ(Connection().OpenCards, 2);
        EXPECT_TRUE(RowIsOpen(0));
        EXPECT_TRUE(RowIsOpen(1)) << "row 1 holds the third slot's card";
        EXPECT_TRUE(RowIsClosed(2));
        // NextCard takes and returns slot numbers, not rows. Starting from -1 it goes to 0, jumps
        // over slot 1 to 2, and ends with -1.
        EXPECT_EQ(drvconn::NextCard(-1), 0);
        EXPECT_EQ(drvconn::NextCard(0), 2);
        EXPECT_EQ(drvconn::NextCard(2), -1);
        drvconn::DoneCardDevices();
        EXPECT_EQ(drvconn::NextCard(-1), -1);
    });
    EXPECT_TRUE(shown_.empty());
}

TEST_F(ConnectionTest, OnlyACardOfOtherFirmwareStartsWithTheFirmwareStatusAndNoMessage) {
    std::vector<machine::CardSettings> cards(1);
    cards[0].revision = 0x07;
    Boot(cards);
    AsUserProgram([] {
        // No card opens, so the start-up returns the card's own status instead of StatusOk, while
        // the driver's handle stays open.
        EXPECT_EQ(drvconn::InitCardDevices(), drvconn::StatusFirmwareMismatch);
        EXPECT_EQ(Connection().OpenCards, 0);
        EXPECT_TRUE(drvconn::IsValidHandle(Connection().DriverHandle)) << "kept for the firmware upload";
        drvconn::DoneCardDevices();
    });
    EXPECT_TRUE(shown_.empty());
}

TEST_F(ConnectionTest, ADisabledFirstCardIsReportedAndTheNextCardTakesRowZero) {
    Boot(2);
    // The second card keeps the driver loaded, unlike in the tests where the only card is pulled.
    machine_->PullCard(0);
    AsUserProgram([this] {
        EXPECT_EQ(drvconn::InitCardDevices(), drvconn::StatusOk);
        EXPECT_EQ(Connection().DriverStatus.CardState[0], -33);
        EXPECT_EQ(Connection().CardSlots, 2);
        EXPECT_EQ(Connection().OpenCards, 1);
        EXPECT_TRUE(RowIsOpen(0));
        // The first open card is in slot 1 although its devices are in row 0.
        EXPECT_EQ(drvconn::NextCard(-1), 1);
        drvconn::DoneCardDevices();
    });
    ASSERT_EQ(shown_.size(), 1u);
    // The message counts cards from one, so slot 0 appears as #1.
    EXPECT_EQ(
        shown_[0].rfind("Die Hardware der Halyx CX 824 Karte #1 konnte nicht initialisiert werden. ", 0), 0u)
        << shown_[0];
}

// Packed settings fields are read by value: most of them are unaligned.
std::uint32_t ValueOf(std::uint32_t field) {
    // EXPECT_EQ binds its arguments by reference, which does not work for an unaligned packed
    // field; the parameter is an aligned copy.
    return field;
}

DWORD StoredCardValue(const char* name) {
    HKEY key = nullptr;
    const std::string path = std::string(GlobDefs::ParametersKey) + "\\Card0";
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0xFFFFFFFF;
    // Stays at 0xFFFFFFFF when the value is missing, so a failed read cannot be mistaken for a
    // stored 0 or 1.
    DWORD value = 0xFFFFFFFF;
    DWORD size = sizeof value;
    RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    return value;
}

TEST_F(ConnectionTest, TheSettingsBlockRoundTripsThroughDriverMessages) {
    Boot(1);
    AsUserProgram([] {
        ASSERT_EQ(drvconn::InitCardDevices(), drvconn::StatusOk);
        const HANDLE driver = Connection().DriverHandle;

        std::int32_t idle = 0;
        EXPECT_TRUE(drvconn::DriverMessage(driver, drvconn::DM_QUERY_IDLE, &idle, sizeof idle));
        EXPECT_EQ(idle, 1);

        drvdefs::SettingsBlock block{};
        ASSERT_TRUE(drvconn::DriverMessage(driver, drvconn::DM_GET_SETTINGS, &block, sizeof block));
        // The old values are kept because the block is changed in place and the checks below
        // compare against them.
        const std::uint32_t msgRate = block.Cards[0].MsgRate;
        const std::uint32_t wcTerm = block.Cards[0].WcTerm;
        // Flipping the value guarantees a real change whatever the driver started with: 0 becomes
        // 1, and anything else becomes 0.
        block.Cards[0].MsgRate = msgRate ? 0 : 1;
        block.Cards[0].WcTerm = wcTerm ? 0 : 1;
        ASSERT_TRUE(drvconn::DriverMessage(driver, drvconn::DM_SET_SETTINGS, &block, sizeof block));

        // A fresh zeroed block, so the values compared below come from the driver and not from the
        // block that was sent.
        drvdefs::SettingsBlock again{};
        ASSERT_TRUE(drvconn::DriverMessage(driver, drvconn::DM_GET_SETTINGS, &again, sizeof again));
        EXPECT_EQ(ValueOf(again.Cards[0].MsgRate), msgRate ? 0u : 1u);
        EXPECT_EQ(ValueOf(again.Cards[0].WcTerm), wcTerm ? 0u : 1u);
        EXPECT_EQ(StoredCardValue("MsgRate"), msgRate ? 0u : 1u) << "the driver saved the written block";

        // A block the driver refuses raises, and the stored block stays as it was.
        drvdefs::SettingsBlock bad = again;
        bad.Cards[0].ClockMode = 7;
        // MsgRate goes back to its old value, which differs from the stored one. If the driver
        // took over part of a refused block, the check of MsgRate below would see it.
        bad.Cards[0].MsgRate = msgRate;
        EXPECT_THROW(drvconn::DriverMessage(driver, drvconn::DM_SET_SETTINGS, &bad, sizeof bad),
                     drvconn::EInOutError);
        drvdefs::SettingsBlock after{};
        ASSERT_TRUE(drvconn::DriverMessage(driver, drvconn::DM_GET_SETTINGS, &after, sizeof after));
        EXPECT_EQ(ValueOf(after.Cards[0].MsgRate), msgRate ? 0u : 1u);
        EXPECT_EQ(after.Cards[0].ClockMode, again.Cards[0].ClockMode);
        drvconn::DoneCardDevices();
    });
}

TEST_F(ConnectionTest, DriverMessagesRefuseUnknownMessagesAndWrongSizesWithTheirTexts) {
    Boot(1);
    AsUserProgram([] {
        ASSERT_EQ(drvconn::InitCardDevices(), drvconn::StatusOk);
        const HANDLE driver = Connection().DriverHandle;
        std::uint8_t buffer[816] = {};
        try {
            // An unknown message raises EInvalidOperation, while a known one with a wrong size
            // raises EInOutError; ADD_FAILURE is reached only if nothing was thrown.
            drvconn::DriverMessage(driver, 0x4005, buffer, 4);
            ADD_FAILURE() << "0x4005 was taken";
        } catch (const drvconn::EInvalidOperation& error) {
            EXPECT_STREQ(error.what(), "DriverMessage: Invalid Message");
        }
        try {
            // One byte less than the 816 of the buffer, so the size given is the only thing wrong
            // with the call.
            drvconn::DriverMessage(driver, drvconn::DM_SET_SETTINGS, buffer, 815);
            ADD_FAILURE() << "a short settings block was taken";
        } catch (const drvconn::EInOutError& error) {
            EXPECT_STREQ(error.what(), drvconn::CommunicationErrorText);
        }
        EXPECT_THROW(drvconn::DriverMessage(driver, drvconn::DM_GET_VERSION, buffer, 4),
                     drvconn::EInOutError);
        drvconn::DoneCardDevices();
    });
}

TEST_F(ConnectionTest, ASharedControlHandleClosesOnlyWithItsLastUser) {
    Boot(1);
    AsUserProgram([] {
        std::uint16_t version = 0;
        ASSERT_TRUE(drvconn::OpenControlDevice());
        // Kept beyond the closes below, to test the handle itself and not just the count.
        const HANDLE first = drvconn::ParameterDevice().Handle();
        ASSERT_TRUE(drvconn::OpenControlDevice());
        EXPECT_EQ(drvconn::ParameterDevice().Handle(), first) << "the second open shares the handle";
        EXPECT_EQ(drvconn::ParameterDevice().OpenCount(), 2);

        // The mixer interface's handle is its own.
        ASSERT_TRUE(drvconn::OpenMixerDevice());
        EXPECT_NE(drvconn::MixerDevice().Handle(), first);
        drvconn::CloseMixerDevice();
        EXPECT_EQ(drvconn::MixerDevice().Handle(), INVALID_HANDLE_VALUE);

        drvconn::CloseControlDevice();
        EXPECT_EQ(drvconn::ParameterDevice().OpenCount(), 1);
        // One user is left after the first close, so the handle must still reach the driver.
        EXPECT_TRUE(drvconn::IoctlOut(first, drvdefs::IOCTL_SYS_GET_VERSION, &version, sizeof version));
        EXPECT_EQ(version, 0x0200);

        drvconn::CloseControlDevice();
        EXPECT_EQ(drvconn::ParameterDevice().OpenCount(), 0);
        EXPECT_EQ(drvconn::ParameterDevice().Handle(), INVALID_HANDLE_VALUE);
        // The count alone does not prove that the handle was closed, so the old value is used once
        // more and must fail.
        EXPECT_FALSE(DeviceIoControl(first, drvdefs::IOCTL_SYS_GET_VERSION, nullptr, 0, &version,
                                     sizeof version, nullptr, nullptr))
            << "the handle was closed";

        // The count must stay at 0 and not drop to -1, or the next open would no longer count as
        // the first user.
        drvconn::CloseControlDevice();
        EXPECT_EQ(drvconn::ParameterDevice().OpenCount(), 0) << "a close too many does nothing";
    });
}

} // namespace
