// The driver procedure and the library's connection against the real
// driver: enabling once per process, the private driver messages with their
// lengths and refusals, card rows that keep their slots, removal, the
// tear-down, and the exported entry points of the built library.
#include "library_fixture.h"

#include "GlobDefs.h"

#include <dlfcn.h>

#include <array>
#include <cstring>

namespace hcxeusr_test {
namespace {

using hcxeusr::HandleDriverMessage;

// The buffer travels as the first LPARAM and its size as the second, the form the private messages
// take. Messages without a buffer use the defaults, a null pointer and length 0.
LRESULT Send(UINT message, void* buffer = nullptr, std::size_t size = 0) {
    return HandleDriverMessage(1, nullptr, message, reinterpret_cast<LPARAM>(buffer), static_cast<LPARAM>(size));
}

// Walks one process through the whole life of the library: load, enable, a repeated enable, a
// private message, disable and free. AsUserProgram tears the library down once more after the
// body, so here the tear-down also runs on a library that DRV_FREE has already emptied.
TEST_F(LibraryTest, EnablingOpensTheRunningCardsAndFreeingClosesEverything) {
    Boot(2);
    AsUserProgram([] {
        EXPECT_EQ(Send(DRV_LOAD), 1);
        // An ASSERT that fails leaves only this lambda, so the tear-down in AsUserProgram still
        // runs and the process ends in order.
        ASSERT_EQ(Send(DRV_ENABLE), 1);
        EXPECT_EQ(hcxeusr::Library().EnableState, hcxeusr::Enabled);
        EXPECT_EQ(hcxeusr::Library().EnumerationStatus, 1);
        EXPECT_EQ(hcxeusr::OpenCardRows().OpenCards, 2);
        EXPECT_EQ(hcxeusr::SlotOfCardRow(0), 0);
        EXPECT_EQ(hcxeusr::SlotOfCardRow(1), 1);
        EXPECT_TRUE(RowOpen(0));
        EXPECT_TRUE(RowOpen(1));
        EXPECT_TRUE(hcxeusr::MessageBoxThreadRunning());
        EXPECT_EQ(Send(DRV_ENABLE), 1) << "enabled once per process";

        // Starts with all bits set, so a call that answers 1 without writing the version cannot
        // pass.
        std::uint32_t version = 0xFFFFFFFF;
        EXPECT_EQ(Send(hcxeusr::DM_GET_VERSION, &version, sizeof version), 1);
        EXPECT_EQ(version, 0x0200u);

        EXPECT_EQ(Send(DRV_DISABLE), 1);
        EXPECT_EQ(Send(DRV_FREE), 1);
        EXPECT_FALSE(hcxeusr::IsValidHandle(hcxeusr::ControlHandle()));
        EXPECT_EQ(hcxeusr::OpenCardRows().OpenCards, 0);
        EXPECT_FALSE(RowOpen(0));
        EXPECT_FALSE(hcxeusr::MessageBoxThreadRunning());
    });
}

// The only card is pulled before the process starts, which unloads the driver, so enabling has
// nothing to open. EnableState then holds EnableFailed for the rest of the process, and the
// private messages are tried against the closed control device.
TEST_F(LibraryTest, AFailedEnablingStaysFailedAndTheClosedDeviceAnswersNotLoaded) {
    Boot(1);
    machine_->PullCard(0);
    ASSERT_FALSE(machine_->DriverLoaded());
    AsUserProgram([this] {
        EXPECT_EQ(Send(DRV_ENABLE), 0);
        EXPECT_EQ(hcxeusr::Library().EnableState, hcxeusr::EnableFailed);
        EXPECT_EQ(hcxeusr::Library().EnumerationStatus, hcxeusr::StatusNotLoaded);

        // With a card back in slot 0 the second DRV_ENABLE must still answer 0: the recorded
        // failure decides, not the present state of the machine.
        machine_->InsertCard(machine::CardSettings{}, 0);
        EXPECT_EQ(Send(DRV_ENABLE), 0) << "not tried again";
        EXPECT_FALSE(hcxeusr::IsValidHandle(hcxeusr::ControlHandle()));

        // Five 32-bit values make the 20 bytes this message requires: the status first, then the
        // card states. The fill pattern shows which of them the call wrote.
        std::array<std::int32_t, 5> block;
        block.fill(0x5A5A5A5A);
        // Answers 1 although the device is closed, because the failure is reported in the block's
        // first value. The version and idle messages below have no status field and answer 0
        // instead.
        EXPECT_EQ(Send(hcxeusr::DM_GET_CARD_STATES, block.data(), sizeof block), 1);
        EXPECT_EQ(block[0], -17);
        for (std::size_t i = 1; i < block.size(); ++i)
            EXPECT_EQ(block[i], 0x5A5A5A5A) << "only the status is written";

        // A value other than 0, so that a refused message that cleared its output would be
        // noticed.
        std::uint32_t value = 7;
        EXPECT_EQ(Send(hcxeusr::DM_GET_VERSION, &value, sizeof value), 0);
        EXPECT_EQ(Send(hcxeusr::DM_QUERY_IDLE, &value, sizeof value), 0);
        EXPECT_EQ(Send(hcxeusr::DM_RESERVED), 0);
        EXPECT_EQ(value, 7u);
    });
}

// Rows are filled without gaps while slots stay fixed, so the two numbers differ once a lower slot
// is empty. With slot 0 empty, the card of slot 1 is in row 0, and row 1 answers -1 for no card.
TEST_F(LibraryTest, ACardRowKeepsTheSlotOfItsCard) {
    Boot(2);
    machine_->PullCard(0);
    AsUserProgram([] {
        ASSERT_EQ(Send(DRV_ENABLE), 1);
        EXPECT_EQ(hcxeusr::OpenCardRows().OpenCards, 1);
        EXPECT_EQ(hcxeusr::SlotOfCardRow(0), 1) << "row 0 holds the card of slot 1";
        EXPECT_EQ(hcxeusr::SlotOfCardRow(1), -1);
        EXPECT_TRUE(RowOpen(0));

        // CardState is indexed by slot, not by row: the running card shows at index 1 although its
        // row is 0.
        drvdefs::CardStatusBlock block{};
        EXPECT_EQ(Send(hcxeusr::DM_GET_CARD_STATES, &block, sizeof block), 1);
        EXPECT_EQ(block.Status, 1) << "the enumeration's status";
        EXPECT_EQ(block.CardState[0], -33);
        EXPECT_EQ(block.CardState[1], 1);
    });
}

// Packed settings fields are read by value: most of them are unaligned.
std::uint32_t ValueOf(std::uint32_t field) {
    // EXPECT_EQ takes its operands by reference, which does not suit an unaligned field; the
    // parameter is an aligned copy.
    return field;
}

TEST_F(LibraryTest, TheSettingsCopyChangesOnlyWithABlockTheDriverAccepted) {
    Boot(1);
    AsUserProgram(
        [] {
            ASSERT_EQ(Send(DRV_ENABLE), 1);
            drvdefs::SettingsBlock settings{};
            ASSERT_EQ(Send(hcxeusr::DM_GET_SETTINGS, &settings, sizeof settings), 1);
            EXPECT_EQ(std::memcmp(&settings, &hcxeusr::Library().Settings, sizeof settings), 0);

            drvdefs::SettingsBlock changed = settings;
            // Picks a value that differs from the current one whatever that is: 0 becomes 1,
            // anything else becomes 0.
            changed.Cards[0].MsgRate = settings.Cards[0].MsgRate ? 0 : 1;
            ASSERT_EQ(Send(hcxeusr::DM_SET_SETTINGS, &changed, sizeof changed), 1);
            EXPECT_EQ(ValueOf(hcxeusr::Library().Settings.Cards[0].MsgRate), ValueOf(changed.Cards[0].MsgRate));

            // Built from the accepted block, so the copy must afterwards equal changed and not the
            // settings first read. Only the block count differs, which makes it the sole reason
            // for the refusal.
            drvdefs::SettingsBlock refused = changed;
            refused.Cards[0].DmaNumBlocks = 3; // odd block counts are not allowed
            EXPECT_EQ(Send(hcxeusr::DM_SET_SETTINGS, &refused, sizeof refused), 0);
            EXPECT_EQ(std::memcmp(&hcxeusr::Library().Settings, &changed, sizeof changed), 0)
                << "a refused block leaves the copy alone";

            // Reads the settings back through the message as well: the accepted rate is there and
            // the refused count of 3 is not.
            drvdefs::SettingsBlock read{};
            ASSERT_EQ(Send(hcxeusr::DM_GET_SETTINGS, &read, sizeof read), 1);
            EXPECT_EQ(ValueOf(read.Cards[0].MsgRate), ValueOf(changed.Cards[0].MsgRate));
            EXPECT_EQ(ValueOf(read.Cards[0].DmaNumBlocks), ValueOf(changed.Cards[0].DmaNumBlocks));
        },
        true);
}

// Checks the pointer and the length separately: first null with the right length, then a real
// buffer declared one byte short, such as 815 for the 816 of a settings block.
TEST_F(LibraryTest, PrivateMessagesRefuseNullAndShortBuffersWithoutWritingPastThem) {
    Boot(1);
    AsUserProgram([] {
        ASSERT_EQ(Send(DRV_ENABLE), 1);
        struct Case {
            UINT message;
            std::size_t needed;
        };
        const Case cases[] = {
            {hcxeusr::DM_GET_VERSION, 4},
            {hcxeusr::DM_GET_CARD_STATES, 20},
            {hcxeusr::DM_QUERY_IDLE, 4},
            {hcxeusr::DM_GET_SETTINGS, 816},
            {hcxeusr::DM_SET_SETTINGS, 816},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.message);
            EXPECT_EQ(Send(c.message, nullptr, c.needed), 0);
            // Allocated at full size although a smaller one is declared, so a write of the whole
            // answer would stay inside the vector and show up as a changed byte.
            std::vector<std::uint8_t> buffer(c.needed, 0xEE);
            EXPECT_EQ(Send(c.message, buffer.data(), c.needed - 1), 0);
            for (std::uint8_t byte : buffer)
                ASSERT_EQ(byte, 0xEE);
        }
        // Needs no buffer, and answers 1 once the library is enabled; with the closed device after
        // a failed enabling it answers 0.
        EXPECT_EQ(Send(hcxeusr::DM_RESERVED), 1);
    });
}

// No card is present and DRV_ENABLE is not in the table, so the answers cannot depend on an
// enabled library. The last check shows that none of these messages enables it on the way.
TEST_F(LibraryTest, DriverMessagesWithoutActionAnswerTheirFixedValues) {
    Boot(0u);
    AsUserProgram([] {
        struct Case {
            UINT message;
            LRESULT answer;
        };
        const Case cases[] = {
            {DRV_LOAD, 1},    {DRV_DISABLE, 1},        {DRV_CONFIGURE, 1}, {DRV_INSTALL, 1},
            {DRV_OPEN, 1},    {DRV_CLOSE, 1},          {DRV_QUERYCONFIGURE, 0},
            {0, 0},           {0x4006, 0},             {0x0800, 0},
        };
        for (const Case& c : cases)
            EXPECT_EQ(Send(c.message), c.answer) << "message " << c.message;
        EXPECT_EQ(hcxeusr::Library().EnableState, hcxeusr::EnableNotYet);
    });
}

// Runs as administrator because the test itself writes under HKEY_LOCAL_MACHINE. Both values hold
// the same command, so only the value's name can decide which one is deleted.
TEST_F(LibraryTest, RemovalDeletesTheManagersStartEntryOnly) {
    Boot(0u);
    AsUserProgram(
        [] {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            const char command[] = "hcx824m.exe";
            ASSERT_EQ(RegSetValueExA(key, "Runhcx824Manager", 0, REG_SZ, reinterpret_cast<const BYTE*>(command),
                                     sizeof command),
                      ERROR_SUCCESS);
            ASSERT_EQ(RegSetValueExA(key, "Other", 0, REG_SZ, reinterpret_cast<const BYTE*>(command),
                                     sizeof command),
                      ERROR_SUCCESS);
            EXPECT_EQ(Send(DRV_REMOVE), 1);
            // With null outputs the query only tells whether the value exists.
            EXPECT_EQ(RegQueryValueExA(key, "Runhcx824Manager", nullptr, nullptr, nullptr, nullptr),
                      ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(RegQueryValueExA(key, "Other", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
            EXPECT_EQ(Send(DRV_REMOVE), 1) << "nothing left to delete";
            RegCloseKey(key);
        },
        true);
}

// The name field is length-prefixed: byte 0 holds the count and the text starts at byte 1. "
// Analog In 1/2 " goes in with length 15 and comes out with 13; blanks inside a name stay, and a
// name of blanks alone ends with length 0.
TEST(DeviceNameTest, BlanksAroundAReportedNameAreTrimmed) {
    struct Case {
        std::string reported;
        std::string stored;
    };
    const Case cases[] = {
        {" Analog In 1/2 ", "Analog In 1/2"},
        {"Out 3/4", "Out 3/4"},
        {"   ", ""},
        {"", ""},
        {"  A  B  ", "A  B"},
    };
    for (const Case& c : cases) {
        devtab::DeviceRecord record;
        record.Name[0] = static_cast<std::uint8_t>(c.reported.size());
        std::memcpy(record.Name.data() + 1, c.reported.data(), c.reported.size());
        hcxeusr::TrimDeviceName(record);
        EXPECT_EQ(Msgtext::DeviceNameFromField(record.Name), c.stored) << '"' << c.reported << '"';
        EXPECT_EQ(record.Name[0], c.stored.size());
    }
    // A length byte past the field keeps at most 63 characters.
    devtab::DeviceRecord record;
    // Without a blank in the field there is nothing to trim, so the resulting length comes from
    // the limit alone.
    record.Name.fill('x');
    record.Name[0] = 0xFF;
    hcxeusr::TrimDeviceName(record);
    EXPECT_EQ(record.Name[0], 63);
}

// Loads the built shared library, unlike the other tests, which call the units linked into the
// test program. RTLD_NOW resolves every function at the load, so a missing one fails here and not
// at a later call.
TEST(BuiltLibraryTest, ExportsTheDriverEntryPoints) {
    const auto path = machine::MachineLibraryDirectory() / "libhcxeusr.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_NE(dlsym(library, "DriverProc"), nullptr);
    EXPECT_NE(dlsym(library, "DllMain"), nullptr);
    using WaveMessage = DWORD (*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
    auto wod = reinterpret_cast<WaveMessage>(dlsym(library, "wodMessage"));
    auto wid = reinterpret_cast<WaveMessage>(dlsym(library, "widMessage"));
    ASSERT_NE(wod, nullptr);
    ASSERT_NE(wid, nullptr);
    // Called with no DRV_ENABLE sent to this library, so both counts are 0.
    EXPECT_EQ(wod(0, 3, 0, 0, 0), 0u) << "WODM_GETNUMDEVS: no devices yet";
    EXPECT_EQ(wid(0, 50, 0, 0, 0), 0u) << "WIDM_GETNUMDEVS: no devices yet";
    EXPECT_EQ(wod(0, 0x7777, 0, 0, 0), 8u) << "MMSYSERR_NOTSUPPORTED";
    EXPECT_EQ(wid(0, 0x7777, 0, 0, 0), 8u) << "MMSYSERR_NOTSUPPORTED";
    EXPECT_EQ(dlsym(library, "StartMessageBoxThread"), nullptr) << "internal units stay hidden";
    dlclose(library);
}

} // namespace
} // namespace hcxeusr_test
