// Tests of the driver-wide device's requests as user programs send them
// through the system-call boundary: exact lengths, the settings block and
// its persistence, notification handles, DMA buffers and views of card
// memory with their owners, and what a closed handle leaves behind.
#include "card_test.h"

#include "settings.h"
#include "channels.h"
#include "sysioctl.h"
#include "sysreq.h"

#include <ntemu/memory.h>
#include <ntemu/objects.h>

#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <functional>

namespace {

// Sends control requests from emulated user processes and checks the reply, then what the request
// did to the card objects, the registry, the process's views and the driver's memory records. A
// request is made by switching into a process, opening the device there and passing the handle on,
// so handle and process must always be used as a pair. The base fixture supplies an administrator
// and a plain user; the fixture for DMA buffers adds a started card and an administrator's handle.
// Settings are read when a card starts and saved on later events, so the tests write registry
// values before the start and delete values to see which event writes them again.
const std::u16string SysDeviceName = u"\\??\\hcx824Sys000";

// The card number becomes a single digit, so it must lie between 0 and 9; card 2 gives a path
// ending in \Card2.
std::u16string CardKeyPath(ULONG card) {
    return ParametersKeyPath + u"\\Card" + static_cast<char16_t>(u'0' + card);
}

// Gives no value when the key or the value is missing, and also when the type is not REG_DWORD or
// the size is not four bytes. A test that expects nullopt therefore relies on a correct path and
// name.
std::optional<ULONG> ReadDword(const std::u16string& keyPath, const char16_t* name) {
    HANDLE key = OpenKeyForReading(keyPath);
    if (!key)
        return std::nullopt;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // Aligned because the bytes are read as a structure below. 64 bytes hold the header and a
    // DWORD with room to spare; a value too long for them makes the query fail and counts as
    // absent.
    alignas(8) UCHAR buffer[64];
    ULONG length = 0;
    std::optional<ULONG> value;
    if (NT_SUCCESS(
            ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length))) {
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        if (info->Type == REG_DWORD && info->DataLength == sizeof(ULONG)) {
            ULONG data;
            // Data is a byte array, so the number is copied out instead of being read through a
            // cast pointer.
            std::memcpy(&data, info->Data, sizeof(data));
            value = data;
        }
    }
    // Reached whether or not the query succeeded, so the key handle is closed on both ways.
    ZwClose(key);
    return value;
}

// ASSERT_EQ needs a function returning void and leaves only this helper when it fails; the calling
// test is marked as failed but runs on.
void WriteDword(const std::u16string& keyPath, const char16_t* name, ULONG value) {
    ASSERT_EQ(
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, keyPath.c_str(), name, REG_DWORD, &value, sizeof(value)),
        STATUS_SUCCESS);
}

// Used to remove a value that has already been saved, so that its return shows a new save.
void DeleteValue(const std::u16string& keyPath, const char16_t* name) {
    ASSERT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, keyPath.c_str(), name), STATUS_SUCCESS);
}

struct Reply {
    // The initial status is not a success code, so a request that never ran cannot pass for one
    // that succeeded.
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

class SysRequestTest : public CardLifeTest {
protected:
    // Processes are ended before the base class takes its part down, so that none of them still
    // holds a handle on the device by then.
    void TearDown() override {
        for (PEPROCESS process : processes_)
            ntemu::EndProcess(process);
        processes_.clear();
        CardLifeTest::TearDown();
    }

    // A user program, run as an administrator or as a plain user.
    PEPROCESS NewProcess(bool administrator) {
        ntemu::ProcessOptions options;
        options.imageName = administrator ? "manager.exe" : "player.exe";
        options.userName = administrator ? u"Administrator" : u"user";
        options.isAdministrator = administrator;
        PEPROCESS process = ntemu::CreateUserProcess(options);
        processes_.push_back(process);
        return process;
    }
    // Made at first use and then kept, so that repeated calls name the same process and handles
    // opened in it stay usable.
    PEPROCESS Admin() {
        if (!admin_)
            admin_ = NewProcess(true);
        return admin_;
    }
    PEPROCESS User() {
        if (!user_)
            user_ = NewProcess(false);
        return user_;
    }

    // The callers capture locals by reference and read them right after the call, so the function
    // must have finished when this returns.
    static void In(PEPROCESS process, const std::function<void()>& fn) { ntemu::RunInProcess(process, fn); }

    // A handle on the driver-wide device, opened in the process (runs there).
    UserHandle OpenSys(PEPROCESS process) {
        UserHandle handle = 0;
        In(process, [&] { handle = Open(SysDeviceName); });
        EXPECT_NE(handle, 0u);
        return handle;
    }
    // The process must be the one that opened the handle, since a handle has a meaning only there.
    void Close(PEPROCESS process, UserHandle handle) {
        In(process, [&] { EXPECT_EQ(ntdll::NtClose(handle), STATUS_SUCCESS); });
    }

    // The one path for requests made from outside a process. Null pointers and zero lengths are
    // passed on as they are, so callers can leave out either buffer.
    Reply Request(PEPROCESS process, UserHandle handle, ULONG code, PVOID in, ULONG inLength, PVOID out,
                  ULONG outLength) {
        Reply reply;
        In(process, [&] {
            IO_STATUS_BLOCK iosb{};
            reply.status = Control(handle, code, in, inLength, out, outLength, &iosb);
            // The byte count is taken from the status block only on success; for a failed request
            // it is given as 0.
            reply.information = NT_SUCCESS(reply.status) ? iosb.Information : 0;
        });
        return reply;
    }

    // Starts the card and gives a plain user's handle on the driver-wide device.
    UserHandle StartCardAndOpen() {
        Plug();
        // Plug adds to the end of cards_, so the last index is the card just plugged, also when
        // others came before it.
        EXPECT_EQ(Insert(cards_.size() - 1), STATUS_SUCCESS);
        return OpenSys(User());
    }

    SettingsBlock GetBlock(PEPROCESS process, UserHandle handle) {
        SettingsBlock block;
        // The fill makes bytes that the driver does not write stand out: they would stay 0xCC and
        // break the comparisons of whole blocks.
        std::memset(&block, 0xCC, sizeof(block));
        const Reply reply =
            Request(process, handle, IOCTL_SYS_GET_SETTINGS, nullptr, 0, &block, sizeof(block));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, sizeof(block));
        return block;
    }
    // The block is taken by value, so the driver works on a copy and the caller's block stays as
    // it was sent.
    NTSTATUS SetBlock(PEPROCESS process, UserHandle handle, SettingsBlock block) {
        return Request(process, handle, IOCTL_SYS_SET_SETTINGS, &block, sizeof(block), nullptr, 0).status;
    }

    // Holds the processes of admin_ and user_ as well as extra ones; those two pointers are only
    // shortcuts into it.
    std::vector<PEPROCESS> processes_;
    PEPROCESS admin_ = nullptr;
    PEPROCESS user_ = nullptr;
};

// ---- lengths ----------------------------------------------------------------------------------

struct LengthCase {
    const char* what;
    ULONG code;
    // A length of zero also makes the test pass a null pointer for that buffer.
    ULONG inLength;
    ULONG outLength;
    NTSTATUS expected;
};

TEST_F(SysRequestTest, EveryRequestTakesOnlyItsExactLengths) {
    const UserHandle sys = StartCardAndOpen();
    // The cases run as an administrator, so that a refusal comes from the lengths and not from
    // missing rights.
    const UserHandle adminSys = OpenSys(Admin());
    // Where both lengths are wrong, the status shows which one is checked first. Registering with
    // 3 and 3 answers STATUS_BUFFER_TOO_SMALL, so the output is checked first; restoring with 3
    // and 3 answers STATUS_INVALID_PARAMETER, so there it is the input. The settings cases sit one
    // byte either side of the 816 bytes of the block.
    const std::vector<LengthCase> cases = {
        {"idle, short", IOCTL_SYS_QUERY_IDLE, 0, 3, STATUS_BUFFER_TOO_SMALL},
        {"idle, long", IOCTL_SYS_QUERY_IDLE, 0, 8, STATUS_BUFFER_TOO_SMALL},
        {"get settings, short", IOCTL_SYS_GET_SETTINGS, 0, 815, STATUS_BUFFER_TOO_SMALL},
        {"get settings, long", IOCTL_SYS_GET_SETTINGS, 0, 817, STATUS_BUFFER_TOO_SMALL},
        {"set settings, short", IOCTL_SYS_SET_SETTINGS, 815, 0, STATUS_INVALID_PARAMETER},
        {"set settings, long", IOCTL_SYS_SET_SETTINGS, 817, 0, STATUS_INVALID_PARAMETER},
        {"register, output first", IOCTL_SYS_REGISTER_CLIENT, 3, 3, STATUS_BUFFER_TOO_SMALL},
        {"register, short input", IOCTL_SYS_REGISTER_CLIENT, 3, 4, STATUS_INVALID_PARAMETER},
        {"register, odd input", IOCTL_SYS_REGISTER_CLIENT, 6, 4, STATUS_INVALID_PARAMETER},
        {"unregister, output", IOCTL_SYS_UNREGISTER_CLIENT, 4, 8, STATUS_BUFFER_TOO_SMALL},
        {"unregister, input", IOCTL_SYS_UNREGISTER_CLIENT, 8, 4, STATUS_INVALID_PARAMETER},
        {"acknowledge, none", IOCTL_SYS_ACK_NOTIFICATION, 0, 0, STATUS_INVALID_PARAMETER},
        {"acknowledge, long", IOCTL_SYS_ACK_NOTIFICATION, 5, 0, STATUS_INVALID_PARAMETER},
        {"restore, input first", IOCTL_SYS_RESTORE_CARD, 3, 3, STATUS_INVALID_PARAMETER},
        {"restore, output", IOCTL_SYS_RESTORE_CARD, 4, 8, STATUS_BUFFER_TOO_SMALL},
        {"alloc, input first", IOCTL_SYS_ALLOC_DMA_BUFFER, 31, 31, STATUS_INVALID_PARAMETER},
        {"alloc, copy-sized input", IOCTL_SYS_ALLOC_DMA_BUFFER, 40, 32, STATUS_INVALID_PARAMETER},
        {"alloc, output", IOCTL_SYS_ALLOC_DMA_BUFFER, 32, 40, STATUS_BUFFER_TOO_SMALL},
        {"free, short", IOCTL_SYS_FREE_DMA_BUFFER, 31, 0, STATUS_INVALID_PARAMETER},
        {"free, long", IOCTL_SYS_FREE_DMA_BUFFER, 40, 0, STATUS_INVALID_PARAMETER},
        {"read, short", IOCTL_SYS_READ_DMA_BUFFER, 32, 16, STATUS_INVALID_PARAMETER},
        {"write, long", IOCTL_SYS_WRITE_DMA_BUFFER, 44, 16, STATUS_INVALID_PARAMETER},
        {"map, input first", IOCTL_SYS_MAP_CARD_MEMORY, 7, 3, STATUS_INVALID_PARAMETER},
        {"map, output", IOCTL_SYS_MAP_CARD_MEMORY, 8, 8, STATUS_BUFFER_TOO_SMALL},
        {"unmap, long", IOCTL_SYS_UNMAP_CARD_MEMORY, 8, 0, STATUS_INVALID_PARAMETER},
        {"unknown code", 0xC210E03C, 4, 4, STATUS_INVALID_DEVICE_REQUEST},
    };
    // The block carries a live count of block interrupts. It can be compared as a whole only
    // because the card's DMA is not running between the two reads.
    const SettingsBlock before = GetBlock(User(), sys);
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UCHAR> in(c.inLength + 1, 0);
        std::vector<UCHAR> out(c.outLength + 1, 0xEE);
        const Reply reply = Request(Admin(), adminSys, c.code, c.inLength ? in.data() : nullptr, c.inLength,
                                    c.outLength ? out.data() : nullptr, c.outLength);
        EXPECT_EQ(reply.status, c.expected);
        EXPECT_EQ(reply.information, 0u);
    }
    const SettingsBlock after = GetBlock(User(), sys);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0)
        << "no request of a wrong length changed anything";
    // A refused allocation or mapping must leave neither a view in the process nor a record in the
    // driver.
    EXPECT_TRUE(ntemu::ProcessViews(Admin()).empty());
    EXPECT_EQ(UserMemoryRecordCount(), 0u);
}

TEST_F(SysRequestTest, TheIdleQueryAnswersOneWithAndWithoutCards) {
    const UserHandle noCards = OpenSys(User());
    // 7 is neither of the two possible answers, so a reply that was never written shows.
    ULONG idle = 7;
    Reply reply = Request(User(), noCards, IOCTL_SYS_QUERY_IDLE, nullptr, 0, &idle, sizeof(idle));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(idle));
    EXPECT_EQ(idle, 1u);

    const UserHandle sys = StartCardAndOpen();
    idle = 7;
    reply = Request(User(), sys, IOCTL_SYS_QUERY_IDLE, nullptr, 0, &idle, sizeof(idle));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(idle, 1u);
}

// ---- settings block ---------------------------------------------------------------------------

TEST_F(SysRequestTest, WithoutACardTheSettingsReplyIsFilledAndAWriteChangesNothing) {
    const UserHandle sys = OpenSys(User());
    const SettingsBlock block = GetBlock(User(), sys);
    EXPECT_EQ(std::memcmp(&block, &DriverSettings, sizeof(block)), 0) << "the stored block, no stale bytes";
    SettingsBlock changed = block;
    // The default is 1, so this is a real change, and the unchanged block below shows that it was
    // dropped in spite of the success status.
    changed.Cards[0].StartApp = 0;
    EXPECT_EQ(SetBlock(User(), sys, changed), STATUS_SUCCESS);
    const SettingsBlock after = GetBlock(User(), sys);
    EXPECT_EQ(std::memcmp(&after, &block, sizeof(block)), 0);
}

TEST_F(SysRequestTest, TheSettingsBlockRoundTripsFromUserModeAndIsSavedToTheCardsKey) {
    const UserHandle sys = StartCardAndOpen();
    SettingsBlock block = GetBlock(User(), sys);
    CardSettings& slot = block.Cards[0];
    // The model's defaults, and the live block count of the self-test.
    EXPECT_EQ(+slot.StartApp, 1u);
    // The plus makes a temporary of the field. Slot fields can lie at unaligned offsets, such as
    // 195, and EXPECT_EQ takes its arguments by reference.
    EXPECT_EQ(+slot.DmaNumBlocks, 16u);
    EXPECT_EQ(+slot.ClockSources[2].DefaultRate, 44100u);
    EXPECT_EQ(+slot.GsifLatency, 2u);
    EXPECT_EQ(+slot.ClockMode, 2);
    // This field is filled from the card's interrupt counter at the time of the request, not from
    // a stored value.
    EXPECT_EQ(+slot.BlockCount, static_cast<ULONG>(RecordOf(0)->CardObject->BlockInterrupts));
    EXPECT_GT(+slot.BlockCount, 0u);
    // A copy, because slot is a reference into the block that the next lines change.
    const CardSettings model = slot;

    slot.StartApp = 0;
    slot.MsgRate = 5; // kept as 1
    slot.DmaNumBlocks = 32;
    slot.PrefCsrc = 2;
    slot.SyncBusClock = 2;
    slot.SyncBusMaster = 1;
    slot.ClockSources[2].DefaultRate = 48000;
    slot.ClockSwitchMode = 0;
    slot.GsifLatency = 5;
    slot.ClockMode = 3;
    slot.WcMode = 2;
    // These three fields and the two after them belong to the driver: the request succeeds, yet
    // the values sent for them are dropped.
    slot.ModelConstants[0] = 0xDEAD;
    slot.ModelValues[0] = 0xBEEF;
    slot.ModelPair[1] = 0xF00D;
    slot.BlockCount = 12345;
    // Flips a flag of 0 or 1, so the value sent differs from the live one on either kind of card.
    slot.SrcPresent = 1 - model.SrcPresent;
    ASSERT_EQ(SetBlock(User(), sys, block), STATUS_SUCCESS);

    // A second request fetches the block again; comparing with the local block would only test
    // what was sent.
    const CardSettings read = GetBlock(User(), sys).Cards[0];
    EXPECT_EQ(+read.StartApp, 0u);
    EXPECT_EQ(+read.MsgRate, 1u);
    EXPECT_EQ(+read.DmaNumBlocks, 32u);
    EXPECT_EQ(+read.PrefCsrc, 2u);
    EXPECT_EQ(+read.ClockSources[2].DefaultRate, 48000u);
    EXPECT_EQ(+read.GsifLatency, 5u);
    EXPECT_EQ(+read.ClockMode, 3);
    EXPECT_EQ(+read.WcMode, 2);
    // The new values must reach the running card with the same request, without a restart.
    const TCardObject* card = RecordOf(0)->CardObject;
    EXPECT_EQ(card->ClockMode, 3) << "applied to the card";
    EXPECT_EQ(card->SyncBusMaster, 1);
    EXPECT_EQ(card->SyncBusClock, 2);
    EXPECT_EQ(std::memcmp(read.ModelConstants, model.ModelConstants, sizeof(model.ModelConstants)), 0);
    EXPECT_EQ(std::memcmp(read.ModelValues, model.ModelValues, sizeof(model.ModelValues)), 0);
    EXPECT_EQ(std::memcmp(read.ModelPair, model.ModelPair, sizeof(model.ModelPair)), 0);
    EXPECT_NE(+read.BlockCount, 12345u) << "the live count is not written";
    EXPECT_EQ(+read.SrcPresent, +model.SrcPresent) << "the live flag is not written";

    // The handle is still open here, so the values were saved by the set request itself and not by
    // the cleanup of a handle.
    const std::u16string key = CardKeyPath(0);
    EXPECT_EQ(ReadDword(key, u"StartApp"), 0u);
    EXPECT_EQ(ReadDword(key, u"MsgRate"), 1u);
    EXPECT_EQ(ReadDword(key, u"DmaNumBlocks"), 32u);
    EXPECT_EQ(ReadDword(key, u"cnd0_PrefCsrc"), 2u);
    EXPECT_EQ(ReadDword(key, u"csrc2_csrcDefaultRate"), 48000u);
    EXPECT_EQ(ReadDword(key, u"cnd0_ClockSwitchMode"), 0u);
    EXPECT_EQ(ReadDword(key, u"gsifLatency"), 5u);
    EXPECT_EQ(ReadDword(key, u"ClockMode"), 3u);
    EXPECT_EQ(ReadDword(key, u"WcMode"), 2u);
    EXPECT_EQ(ReadDword(key, u"AcceptAnyRevId"), std::nullopt) << "never saved";
}

TEST_F(SysRequestTest, ABlockWithValuesTheCardCannotTakeIsRefusedWhole) {
    const UserHandle sys = StartCardAndOpen();
    const SettingsBlock good = GetBlock(User(), sys);
    struct Case {
        const char* what;
        std::function<void(CardSettings&)> spoil;
    };
    // Each case spoils one field. 98 is even but too large, while 17 is within the range but odd,
    // so both rules are tested apart from each other.
    const std::vector<Case> cases = {
        {"block size 0", [](CardSettings& s) { s.DmaNumBlocks = 0; }},
        {"block size 1", [](CardSettings& s) { s.DmaNumBlocks = 1; }},
        {"odd block size", [](CardSettings& s) { s.DmaNumBlocks = 17; }},
        {"block size 98", [](CardSettings& s) { s.DmaNumBlocks = 98; }},
        {"huge block size", [](CardSettings& s) { s.DmaNumBlocks = 0xFFFFFFFE; }},
        {"clock mode 0", [](CardSettings& s) { s.ClockMode = 0; }},
        {"clock mode 4", [](CardSettings& s) { s.ClockMode = 4; }},
        {"preferred source 5", [](CardSettings& s) { s.PrefCsrc = 5; }},
        {"sync-bus clock 9", [](CardSettings& s) { s.SyncBusClock = 9; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case begins again from the good block, so one bad field cannot hide behind
        // another.
        SettingsBlock bad = good;
        bad.Cards[0].StartApp = 0; // a valid change that must not be applied either
        c.spoil(bad.Cards[0]);
        EXPECT_EQ(SetBlock(User(), sys, bad), STATUS_INVALID_PARAMETER);
        const SettingsBlock after = GetBlock(User(), sys);
        EXPECT_EQ(std::memcmp(&after, &good, sizeof(good)), 0);
        // Absent, not just unchanged: no set request has succeeded and no handle has been closed
        // yet, so nothing had a reason to write the key.
        EXPECT_EQ(ReadDword(CardKeyPath(0), u"StartApp"), std::nullopt);
    }
    // The slot of a card that is not there is not looked at.
    SettingsBlock other = good;
    other.Cards[2].DmaNumBlocks = 0;
    EXPECT_EQ(SetBlock(User(), sys, other), STATUS_SUCCESS);
}

TEST_F(SysRequestTest, StoredValuesLoadWithTheModelDefaultsForWhatIsAbsentOrOutOfRange) {
    const std::u16string key = CardKeyPath(0);
    // RtlCreateRegistryKey takes a pointer to writable characters, which a const string does not
    // give.
    std::u16string keyCopy = key;
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, keyCopy.data()), STATUS_SUCCESS);
    // Only 0 and 1 make sense for this value, so 5 is replaced by the default of 1. The same
    // happens to the 9 stored for RemoveDc below.
    WriteDword(key, u"StartApp", 5);
    WriteDword(key, u"csrc2_csrcDefaultRate", 48000);
    WriteDword(key, u"csrc3_csrcKeepLastRate", 0);
    WriteDword(key, u"grp1_RemoveDc", 9);
    WriteDword(key, u"DmaNumBlocks", 17);
    WriteDword(key, u"cnd0_PrefCsrc", 7);
    // The field is one byte wide. Cut down to a byte, 0x100 would become 0 and look like a stored
    // mode; the default of 2 expected below shows that the range is checked before the value is
    // narrowed.
    WriteDword(key, u"cnt0_StartStopMode", 0x100);
    WriteDword(key, u"gsifOffset", 64);
    WriteDword(key, u"ClockMode", 7);
    // The card starts only after all values are in place, because they are read at its start.
    const UserHandle sys = StartCardAndOpen();

    const CardSettings slot = GetBlock(User(), sys).Cards[0];
    EXPECT_EQ(+slot.StartApp, 1u);
    EXPECT_EQ(+slot.ClockSources[2].DefaultRate, 48000u);
    // Nothing was stored for this source, so it keeps the default although its neighbour, source
    // 2, was loaded.
    EXPECT_EQ(+slot.ClockSources[0].DefaultRate, 44100u);
    EXPECT_EQ(+slot.ClockSources[3].KeepLastRate, 0u);
    EXPECT_EQ(+slot.RemoveDc[1], 1u);
    EXPECT_EQ(+slot.DmaNumBlocks, 16u) << "an odd block size loads as the default";
    EXPECT_EQ(+slot.PrefCsrc, 0u) << "no clock source 7";
    EXPECT_EQ(+slot.StartStopMode, 2) << "no byte";
    EXPECT_EQ(+slot.GsifOffset, 64u);
    EXPECT_EQ(+slot.ClockMode, 2) << "no such clock mode";
    // The value was never written above, so this is the default for an absent one.
    EXPECT_EQ(+slot.MsgRate, 0u);
}

TEST_F(SysRequestTest, AcceptAnyRevIdFromTheBlockReachesTheCardAtOnceButIsNeverStored) {
    const UserHandle sys = StartCardAndOpen();
    SettingsBlock block = GetBlock(User(), sys);
    block.Cards[0].AcceptAnyRevId = 1;
    ASSERT_EQ(SetBlock(User(), sys, block), STATUS_SUCCESS);
    // The card object takes the flag from the set request, so no new start is needed for it to
    // count.
    EXPECT_EQ(RecordOf(0)->CardObject->AcceptAnyRevId, 1);
    EXPECT_EQ(ReadDword(CardKeyPath(0), u"AcceptAnyRevId"), std::nullopt);
}

TEST_F(SysRequestTest, EveryCleanupOfAHandleSavesTheSettingsOfStartedCards) {
    const UserHandle sys = StartCardAndOpen();
    SettingsBlock block = GetBlock(User(), sys);
    // The block goes back unchanged; the request is made only to bring the values into the key.
    ASSERT_EQ(SetBlock(User(), sys, block), STATUS_SUCCESS);
    ASSERT_TRUE(ReadDword(CardKeyPath(0), u"MsgRate").has_value());
    // With the value gone, finding it again below proves that a new save took place.
    DeleteValue(CardKeyPath(0), u"MsgRate");

    const UserHandle other = OpenSys(Admin());
    // This handle belongs to another process and sent no request, yet its cleanup writes the
    // settings.
    Close(Admin(), other);
    EXPECT_EQ(ReadDword(CardKeyPath(0), u"MsgRate"), 0u);
    Close(User(), sys);
}

TEST_F(SysRequestTest, ACardThatIsNotRunningNeverWritesItsSettings) {
    Plug(u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_07");
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    // Insert reports success although the card did not start: the negative state tells that it is
    // present but not running.
    ASSERT_EQ(TheDriverRecord->CardState[0], -38);
    const UserHandle sys = OpenSys(User());
    SettingsBlock block = GetBlock(User(), sys);
    block.Cards[0].GsifLatency = 9;
    // The request is accepted without a running card. The value lands in the block in memory, but
    // not in the registry.
    EXPECT_EQ(SetBlock(User(), sys, block), STATUS_SUCCESS);
    EXPECT_EQ(+GetBlock(User(), sys).Cards[0].GsifLatency, 9u) << "kept in the block";
    // Closing a handle and pulling the card both save the settings of a running card, so both are
    // tried before the key is checked.
    Close(User(), sys);
    Pull(0);
    EXPECT_EQ(ReadDword(CardKeyPath(0), u"gsifLatency"), std::nullopt);
    EXPECT_EQ(ReadDword(CardKeyPath(0), u"StartApp"), std::nullopt);
}

TEST_F(SysRequestTest, ARemovedCardSavesItsSettingsAsItsCardObjectGoes) {
    const UserHandle sys = StartCardAndOpen();
    SettingsBlock block = GetBlock(User(), sys);
    block.Cards[0].GsifOffset = 77;
    ASSERT_EQ(SetBlock(User(), sys, block), STATUS_SUCCESS);
    Close(User(), sys);
    // Deleted after the close, because the close saves too. From here on only the removal of the
    // card can bring the value back.
    DeleteValue(CardKeyPath(0), u"gsifOffset");
    Pull(0);
    EXPECT_EQ(ReadDword(CardKeyPath(0), u"gsifOffset"), 77u);
}

// Settings written through the device survive a restart of the machine:
// the registry is flushed to its file, the driver goes, the registry is
// loaded from the file and a new start of the card reads them back.
TEST_F(SysRequestTest, SettingsAreKeptAcrossARestart) {
    // The process number in the name keeps test programs that run at the same time out of each
    // other's directory.
    const std::filesystem::path state =
        std::filesystem::temp_directory_path() / ("hcx824-settings-" + std::to_string(::getpid()));
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(state);
    // The fixture has already loaded the driver on another registry, so it has to go before that
    // registry is replaced.
    ASSERT_EQ(Unload(), STATUS_SUCCESS);
    ntemu::StartFreshRegistry(state);
    // The fresh registry lacks these keys, and the parent has to exist before the service's own
    // key is made under it.
    CreateKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services");
    CreateKey(ServiceKeyPath);
    ASSERT_EQ(Load(DriverEntry), STATUS_SUCCESS);

    UserHandle sys = StartCardAndOpen();
    SettingsBlock block = GetBlock(User(), sys);
    block.Cards[0].DmaNumBlocks = 64;
    block.Cards[0].ClockSources[4].DefaultRate = 96000;
    block.Cards[0].StartStopMode = 1;
    ASSERT_EQ(SetBlock(User(), sys, block), STATUS_SUCCESS);
    Close(User(), sys);
    Pull(0);
    ASSERT_EQ(Unload(), STATUS_SUCCESS);
    // Flushed only after the unload, so that whatever the driver saves on its way out is in the
    // file too.
    ASSERT_EQ(ntemu::FlushRegistry(), STATUS_SUCCESS) << ntemu::LastRegistrySaveError();

    ntemu::ResetRegistry();
    // Checks that the memory copy is really gone; otherwise the values read below might never have
    // come from the file.
    ASSERT_FALSE(KeyExists(CardKeyPath(0)));
    const auto error = ntemu::LoadRegistry(state);
    ASSERT_FALSE(error.has_value()) << error->Describe();
    ASSERT_EQ(Load(DriverEntry), STATUS_SUCCESS);
    Plug();
    // The new card is the second in cards_, hence index 1. The driver has started afresh and gives
    // it number 0, so its settings are in slot 0 and come from the key of card 0.
    ASSERT_EQ(Insert(1), STATUS_SUCCESS);
    sys = OpenSys(User());
    const CardSettings slot = GetBlock(User(), sys).Cards[0];
    EXPECT_EQ(+slot.DmaNumBlocks, 64u);
    EXPECT_EQ(+slot.ClockSources[4].DefaultRate, 96000u);
    EXPECT_EQ(+slot.StartStopMode, 1);
    Close(User(), sys);

    // The registry is emptied before its directory goes, so that the tests that follow do not
    // begin with these values.
    ntemu::ResetRegistry();
    std::filesystem::remove_all(state);
}

// ---- what the code alone cannot check: value names, card slots, the idle answer ---------------

// The value names of a card's key as user programs and earlier versions of
// the driver know them, with the slot field each one fills and a value that
// differs from the model's default.
struct StoredName {
    const char16_t* name;
    // Counted in bytes from the start of the slot and written as a number instead of being taken
    // from the structure, so that a field that moves makes the tests fail.
    ULONG offset;
    // Either 4 or 1. A one-byte field is still stored as a DWORD in the registry.
    ULONG size;
    ULONG value;
    // False for AcceptAnyRevId alone, which is loaded from the key but never written there.
    bool saved;
};

// The clock sources start at offset 44 and take 12 bytes each, with the rate 4 bytes in: source 2
// has its rate at 44 + 2 * 12 + 4 = 72. The values also obey the limits for a set request, such as
// an even DmaNumBlocks of 48, since one test sends them all in one block.
const StoredName StoredNames[] = {
    {u"StartApp", 0, 4, 0, true},
    {u"SyncBusMaster", 4, 4, 1, true},
    {u"SyncBusClock", 8, 4, 2, true},
    {u"MsgRate", 36, 4, 1, true},
    {u"MsgDevConflict", 40, 4, 1, true},
    {u"csrc0_csrcSynced", 44, 4, 1, true},
    {u"csrc0_csrcDefaultRate", 48, 4, 32000, true},
    {u"csrc0_csrcKeepLastRate", 52, 4, 0, true},
    {u"csrc1_csrcSynced", 56, 4, 0, true},
    {u"csrc1_csrcDefaultRate", 60, 4, 88200, true},
    {u"csrc1_csrcKeepLastRate", 64, 4, 0, true},
    {u"csrc2_csrcDefaultRate", 72, 4, 48000, true},
    {u"csrc3_csrcDefaultRate", 84, 4, 96000, true},
    {u"csrc4_csrcSynced", 92, 4, 0, true},
    {u"csrc4_csrcDefaultRate", 96, 4, 22050, true},
    {u"csrc4_csrcKeepLastRate", 100, 4, 0, true},
    {u"cnd0_PrefCsrc", 104, 4, 4, true},
    {u"cnd0_ClockSwitchMode", 108, 1, 2, true},
    {u"cnt0_StartStopMode", 109, 1, 1, true},
    {u"grp0_RemoveDc", 110, 4, 1, true},
    {u"grp3_RemoveDc", 122, 4, 1, true},
    {u"AsioDefClkSrc", 150, 4, 3, true},
    {u"gsifLatency", 162, 4, 7, true},
    {u"GsifDefClkSrc", 166, 4, 4, true},
    {u"gsifOffset", 170, 4, 9, true},
    {u"DmaNumBlocks", 174, 4, 48, true},
    {u"AcceptAnyRevId", 178, 4, 1, false},
    {u"ClockMode", 186, 1, 3, true},
    {u"AllowSrcUse_Src0", 187, 4, 0, true},
    {u"AllowDatMarkerUse_Dev0", 195, 4, 1, true},
    {u"WcTerm", 199, 4, 0, true},
    {u"WcMode", 203, 1, 6, true},
};

ULONG SlotField(const CardSettings& slot, ULONG offset, ULONG size) {
    // Zeroed first, because a one-byte field fills only the low byte and the other three would
    // keep random contents.
    ULONG value = 0;
    std::memcpy(&value, reinterpret_cast<const UCHAR*>(&slot) + offset, size);
    return value;
}

void SetSlotField(CardSettings& slot, ULONG offset, ULONG size, ULONG value) {
    // Copies the lowest bytes of the value, as the machine is little-endian. A value for a
    // one-byte field must therefore fit in a byte, or its upper part is lost.
    std::memcpy(reinterpret_cast<UCHAR*>(&slot) + offset, &value, size);
}

TEST_F(SysRequestTest, EveryStoredValueLoadsIntoItsSlotFieldUnderItsName) {
    const std::u16string key = CardKeyPath(0);
    std::u16string keyCopy = key;
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, keyCopy.data()), STATUS_SUCCESS);
    for (const StoredName& stored : StoredNames)
        WriteDword(key, stored.name, stored.value);
    const UserHandle sys = StartCardAndOpen();
    const CardSettings slot = GetBlock(User(), sys).Cards[0];
    for (const StoredName& stored : StoredNames) {
        // The trace needs a narrow string. Copying character by character is enough, because the
        // names are plain ASCII.
        SCOPED_TRACE(std::string(stored.name, stored.name + std::char_traits<char16_t>::length(stored.name)));
        EXPECT_EQ(SlotField(slot, stored.offset, stored.size), stored.value);
    }
}

TEST_F(SysRequestTest, EverySlotFieldIsSavedUnderItsName) {
    const UserHandle sys = StartCardAndOpen();
    // Starts from the live block, so fields that the table does not name keep values the card
    // accepts.
    SettingsBlock block = GetBlock(User(), sys);
    for (const StoredName& stored : StoredNames)
        SetSlotField(block.Cards[0], stored.offset, stored.size, stored.value);
    ASSERT_EQ(SetBlock(User(), sys, block), STATUS_SUCCESS);
    const std::u16string key = CardKeyPath(0);
    for (const StoredName& stored : StoredNames) {
        SCOPED_TRACE(std::string(stored.name, stored.name + std::char_traits<char16_t>::length(stored.name)));
        // A value that is not saved must be absent, although the same request has put it into the
        // slot.
        if (stored.saved)
            EXPECT_EQ(ReadDword(key, stored.name), stored.value);
        else
            EXPECT_EQ(ReadDword(key, stored.name), std::nullopt);
    }
}

// Per card: values of its own in its key, a slot of its own in the block.
struct CardOwnValues {
    ULONG syncBusClock;
    ULONG aesDefaultRate;
    // Unlike the other four, this value is not stored before the start; it is sent later in the
    // block.
    ULONG prefCsrc;
    UCHAR clockMode;
    UCHAR wcMode;
};

// The cards differ in SyncBusClock, rate, PrefCsrc and WcMode, so a slot mixed up with another
// shows. Clock modes have only three values, so cards 0 and 3 share mode 1.
const CardOwnValues OwnValues[4] = {
    {1, 32000, 0, 1, 1},
    {2, 44100, 1, 2, 3},
    {3, 88200, 2, 3, 5},
    {4, 96000, 4, 1, 6},
};

TEST_F(SysRequestTest, FourCardsKeepFourSlotsEachWithItsOwnCardsValues) {
    for (ULONG card = 0; card < 4; ++card) {
        // All four keys are filled before the first card starts, so a card that read the wrong key
        // would find another card's values there and not just defaults.
        const std::u16string key = CardKeyPath(card);
        std::u16string keyCopy = key;
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, keyCopy.data()), STATUS_SUCCESS);
        WriteDword(key, u"SyncBusClock", OwnValues[card].syncBusClock);
        WriteDword(key, u"csrc2_csrcDefaultRate", OwnValues[card].aesDefaultRate);
        WriteDword(key, u"ClockMode", OwnValues[card].clockMode);
        WriteDword(key, u"WcMode", OwnValues[card].wcMode);
    }
    // Inserted in order, so that card i gets number i and with it slot i and key i.
    for (size_t i = 0; i < 4; ++i) {
        Plug();
        ASSERT_EQ(Insert(i), STATUS_SUCCESS);
    }
    const UserHandle sys = OpenSys(User());
    SettingsBlock block = GetBlock(User(), sys);
    for (ULONG card = 0; card < 4; ++card) {
        SCOPED_TRACE(card);
        const CardSettings& slot = block.Cards[card];
        EXPECT_EQ(+slot.SyncBusClock, OwnValues[card].syncBusClock);
        EXPECT_EQ(+slot.ClockSources[2].DefaultRate, OwnValues[card].aesDefaultRate);
        EXPECT_EQ(+slot.ClockMode, OwnValues[card].clockMode);
        EXPECT_EQ(+slot.WcMode, OwnValues[card].wcMode);
        // The slot could be right while the card got another card's values, so the card object is
        // checked as well.
        TCardObject* object = CardObjectByNumber(card);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->ClockMode, OwnValues[card].clockMode);
        EXPECT_EQ(object->SyncBusClock, static_cast<LONG>(OwnValues[card].syncBusClock));
        // WcMode has no field of its own on the card here; it is found as the mode of the word
        // clock source.
        EXPECT_EQ(object->ClockSources[CLOCK_SOURCE_WORD_CLOCK]->Mode, OwnValues[card].wcMode);
    }
    // Each slot written goes to its own card and its own key; the others keep theirs.
    for (ULONG card = 0; card < 4; ++card) {
        block.Cards[card].PrefCsrc = OwnValues[card].prefCsrc;
        // Taken from the table in reverse: cards 1 and 2 exchange modes 2 and 3, while cards 0 and
        // 3 both stay at 1.
        block.Cards[card].ClockMode = OwnValues[3 - card].clockMode;
    }
    // One request carries all four slots and must reach four cards and four keys.
    ASSERT_EQ(SetBlock(User(), sys, block), STATUS_SUCCESS);
    for (ULONG card = 0; card < 4; ++card) {
        SCOPED_TRACE(card);
        EXPECT_EQ(CardObjectByNumber(card)->ClockMode, OwnValues[3 - card].clockMode);
        EXPECT_EQ(ReadDword(CardKeyPath(card), u"ClockMode"), OwnValues[3 - card].clockMode);
        EXPECT_EQ(ReadDword(CardKeyPath(card), u"cnd0_PrefCsrc"), OwnValues[card].prefCsrc);
        // The rate was not changed in the block, so each key must still hold the one written
        // before the start.
        EXPECT_EQ(ReadDword(CardKeyPath(card), u"csrc2_csrcDefaultRate"), OwnValues[card].aesDefaultRate);
    }
}

TEST_F(SysRequestTest, TheIdleQueryAnswersZeroWhileAnyCardHasAnOpenChannel) {
    for (size_t i = 0; i < 3; ++i) {
        Plug();
        ASSERT_EQ(Insert(i), STATUS_SUCCESS);
    }
    const UserHandle sys = OpenSys(User());
    auto idle = [&] {
        // Reset for each query, so that the answer of an earlier one cannot be read again.
        ULONG answer = 7;
        const Reply reply = Request(User(), sys, IOCTL_SYS_QUERY_IDLE, nullptr, 0, &answer, sizeof(answer));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        return answer;
    };
    EXPECT_EQ(idle(), 1u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Only one card has a channel open at a time. The answer must turn to 0 for each of the
        // three in turn, so a query that looked at the first card alone would fail on the second
        // pass.
        TChannel* channel = RecordOf(i)->CardObject->Banks[0]->Outputs[0];
        StreamFormatRequest format{WAVE_FORMAT_PCM, 2, 48000, 2, 4, 0};
        LONG rate = 0;
        LONG status = 0;
        ASSERT_EQ(OpenChannel(channel, &format, &rate, &status), 1) << status;
        EXPECT_EQ(idle(), 0u);
        // Closed before the next card's turn; a channel left open would keep the answer at 0 and
        // hide whether the next card counts.
        EXPECT_EQ(CloseChannel(channel, FALSE), 1);
        EXPECT_EQ(idle(), 1u);
    }
}

// ---- parameter requests -----------------------------------------------------------------------

TEST_F(SysRequestTest, ParameterRequestsReachTheCardEngineWithTheCallersRights) {
    const UserHandle user = StartCardAndOpen();
    const UserHandle admin = OpenSys(Admin());
    struct Exchange {
        LONG result = 0;
        LONG length = 0;
        // The reply is an 8-byte header and up to 1444 bytes of data, 1452 in all, which is the
        // output length most calls below pass.
        UCHAR data[1444] = {};
    };
    auto send = [&](PEPROCESS process, UserHandle handle, ULONG code, LONG id, const void* data, ULONG dataLength,
                    ULONG outputLength, Exchange* out) {
        // Parameter number and card number take 4 bytes each, followed by up to 268 bytes of data.
        // A longer dataLength would overrun the array.
        UCHAR in[8 + 268] = {};
        const LONG card = 0;
        std::memcpy(in, &id, 4);
        std::memcpy(in + 4, &card, 4);
        if (dataLength)
            std::memcpy(in + 8, data, dataLength);
        UCHAR reply[1452] = {};
        const Reply r = Request(process, handle, code, in, 8 + dataLength, reply, outputLength);
        // The header is unpacked only when it came back whole; otherwise the exchange keeps its
        // zeros.
        if (out && r.information >= 8) {
            std::memcpy(&out->result, reply, 4);
            std::memcpy(&out->length, reply + 4, 4);
            std::memcpy(out->data, reply + 8, static_cast<size_t>(out->length));
        }
        return r;
    };
    Exchange count;
    Reply r = send(User(), user, IOCTL_SYS_READ_PARAMETER, 0, nullptr, 0, 1452, &count);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // 8 bytes of header and the 4-byte number of cards.
    EXPECT_EQ(r.information, 12u);
    EXPECT_EQ(count.result, 1);
    LONG cards = 0;
    std::memcpy(&cards, count.data, 4);
    EXPECT_EQ(cards, 1);
    // A reply buffer without room for the header is no request of the engine's.
    EXPECT_EQ(send(User(), user, IOCTL_SYS_READ_PARAMETER, 0, nullptr, 0, 4, nullptr).status,
              STATUS_INVALID_PARAMETER);

    // The firmware port: a plain user's write is refused, an administrator's reaches the card.
    UCHAR access[12] = {};
    // The port goes to offset 4 of the 12-byte record and the value to offset 8; the first byte is
    // set to 1 only for the read further down.
    const LONG port = 0x9C;
    const LONG value = 8;
    std::memcpy(access + 4, &port, 4);
    std::memcpy(access + 8, &value, 4);
    Exchange refused;
    r = send(User(), user, IOCTL_SYS_WRITE_PARAMETER, 15, access, sizeof(access), 1452, &refused);
    // The request itself succeeds. The refusal is in the result field of the reply, so a caller
    // that looks only at the status would miss it.
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(refused.result, -10);
    EXPECT_EQ(cards_[0].hardware->Register(0x9C), 0u);
    Exchange written;
    send(Admin(), admin, IOCTL_SYS_WRITE_PARAMETER, 15, access, sizeof(access), 1452, &written);
    EXPECT_EQ(written.result, 1);
    EXPECT_EQ(cards_[0].hardware->Register(0x9C), 8u);
    // Anyone reads it back.
    access[0] = 1;
    Exchange read;
    send(User(), user, IOCTL_SYS_READ_PARAMETER, 15, access, sizeof(access), 1452, &read);
    EXPECT_EQ(read.result, 1);
    LONG readValue = 0;
    // The value comes back at offset 8 of the data, the place it was written from.
    std::memcpy(&readValue, read.data + 8, 4);
    EXPECT_EQ(readValue, 8);
}

// ---- notification and restore -----------------------------------------------------------------

// Registrations are made by a client thread that lives while it is registered.
TEST_F(SysRequestTest, ARegistrationHandleIsACookieAndUnregisteringAnswersZero) {
    // All steps share one call, since a registration belongs to the thread that made it. An ASSERT
    // that fails in here leaves only the lambda.
    In(User(), [&] {
        const UserHandle sys = Open(SysDeviceName);
        ASSERT_NE(sys, 0u);
        IO_STATUS_BLOCK iosb{};
        ULONG previous = 0;
        // The routine's address may come as 4 or as 8 bytes. With 4, the driver gets the low half
        // of the 64-bit variable, which holds the whole address because the upper half is 0.
        for (ULONG inLength : {4u, 8u}) {
            SCOPED_TRACE(inLength);
            ULONG64 routine = 0x00401000;
            ULONG handle = 0;
            ASSERT_EQ(
                Control(sys, IOCTL_SYS_REGISTER_CLIENT, &routine, inLength, &handle, sizeof(handle), &iosb),
                STATUS_SUCCESS);
            EXPECT_EQ(iosb.Information, sizeof(handle));
            EXPECT_NE(handle, 0u);
            EXPECT_NE(handle, previous) << "a fresh cookie each time";
            previous = handle;
            EXPECT_EQ(TheDriverRecord->NotifyClientCount, 1);

            ULONG answer = 7;
            ASSERT_EQ(Control(sys, IOCTL_SYS_UNREGISTER_CLIENT, &handle, sizeof(handle), &answer,
                              sizeof(answer), &iosb),
                      STATUS_SUCCESS);
            EXPECT_EQ(iosb.Information, sizeof(answer));
            // The variable held 7, so the 0 was really written by the request.
            EXPECT_EQ(answer, 0u);
            EXPECT_EQ(TheDriverRecord->NotifyClientCount, 0);
        }
        ULONG stale = 0x1234;
        // Acknowledging a cookie that belongs to no registration is accepted without effect, not
        // refused.
        EXPECT_EQ(Control(sys, IOCTL_SYS_ACK_NOTIFICATION, &stale, sizeof(stale), nullptr, 0, &iosb),
                  STATUS_SUCCESS);
        ntdll::NtClose(sys);
    });
}

TEST_F(SysRequestTest, ClosingAHandleEndsExactlyItsRegistrations) {
    In(User(), [&] {
        const UserHandle first = Open(SysDeviceName);
        const UserHandle second = Open(SysDeviceName);
        IO_STATUS_BLOCK iosb{};
        ULONG routine = 0x00401000;
        ULONG handle = 0;
        ASSERT_EQ(Control(first, IOCTL_SYS_REGISTER_CLIENT, &routine, 4, &handle, 4, &iosb), STATUS_SUCCESS);
        // The second cookie overwrites the first. Neither is needed, since the registrations are
        // to end through their handles alone.
        ASSERT_EQ(Control(second, IOCTL_SYS_REGISTER_CLIENT, &routine, 4, &handle, 4, &iosb), STATUS_SUCCESS);
        EXPECT_EQ(TheDriverRecord->NotifyClientCount, 2);
        ntdll::NtClose(first);
        // Both handles belong to the same process and thread, so the one registration that is left
        // shows that the cleanup goes by handle.
        EXPECT_EQ(TheDriverRecord->NotifyClientCount, 1);
        ntdll::NtClose(second);
        EXPECT_EQ(TheDriverRecord->NotifyClientCount, 0);
    });
}

TEST_F(SysRequestTest, TheRestoreRequestNeedsACardObjectOfThatNumber) {
    const UserHandle sys = StartCardAndOpen();
    ULONG card = 0;
    LONG result = 0;
    Reply reply = Request(User(), sys, IOCTL_SYS_RESTORE_CARD, &card, sizeof(card), &result, sizeof(result));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(result));
    EXPECT_EQ(result, 1);
    // 1 is a possible number without a card, 4 is the first one beyond the four slots, and
    // 0xFFFFFFFF would be -1 if it were read as signed.
    for (ULONG absent : {1u, 4u, 0xFFFFFFFFu}) {
        card = absent;
        reply = Request(User(), sys, IOCTL_SYS_RESTORE_CARD, &card, sizeof(card), &result, sizeof(result));
        EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << absent;
    }
}

// ---- DMA buffers ------------------------------------------------------------------------------

class DmaBufferRequestTest : public SysRequestTest {
protected:
    void SetUp() override {
        SysRequestTest::SetUp();
        Plug();
        ASSERT_EQ(Insert(0), STATUS_SUCCESS);
        sys_ = OpenSys(Admin());
        // The started card has buffers of its own. They are counted here, after the start, so that
        // BuffersAllocated gives only what the tests allocate.
        cardBuffers_ = ntemu::ContiguousAllocations().size();
    }

    // Sends the request from the administrator unless a process is given. A handle of another
    // process must be passed with it, since sys_ is known only to the administrator's. When a
    // refusal is expected, the structure returned holds just the fill bytes.
    DmaBufferRequest Alloc(ULONG length, NTSTATUS expected = STATUS_SUCCESS, PEPROCESS process = nullptr,
                           UserHandle handle = 0) {
        DmaBufferRequest request{};
        request.CardNo = 0;
        request.Length = length;
        // Junk in a field that the driver fills: the reply has to bring a cookie instead of this
        // value.
        request.KernelAddress = 0xAAAAAAAA;
        DmaBufferRequest reply;
        // Only the first 32 of the 40 bytes are handed to the driver. The fill makes any write
        // beyond them, and any field left out, visible.
        std::memset(&reply, 0xEE, sizeof(reply));
        const Reply result =
            Request(process ? process : Admin(), handle ? handle : sys_, IOCTL_SYS_ALLOC_DMA_BUFFER, &request,
                    DMA_BUFFER_REQUEST_BYTES, &reply, DMA_BUFFER_REQUEST_BYTES);
        EXPECT_EQ(result.status, expected);
        EXPECT_EQ(result.information, NT_SUCCESS(expected) ? DMA_BUFFER_REQUEST_BYTES : 0u);
        return reply;
    }
    // Only the cookie in KernelAddress is filled in; the other fields stay zero.
    NTSTATUS Free(ULONG cookie, PEPROCESS process = nullptr, UserHandle handle = 0) {
        DmaBufferRequest request{};
        request.KernelAddress = cookie;
        return Request(process ? process : Admin(), handle ? handle : sys_, IOCTL_SYS_FREE_DMA_BUFFER,
                       &request, DMA_BUFFER_REQUEST_BYTES, nullptr, 0)
            .status;
    }
    NTSTATUS Copy(ULONG code, ULONG cookie, ULONG offset, ULONG count, std::vector<UCHAR>& data,
                  PEPROCESS process = nullptr) {
        DmaBufferRequest request{};
        request.KernelAddress = cookie;
        request.Offset = offset;
        request.Count = count;
        // The data goes through the output buffer in both directions, so a write request also
        // reads its bytes from there. The size of the vector is the length the driver sees, and an
        // empty one is passed as a null pointer.
        return Request(process ? process : Admin(), sys_, code, &request, DMA_COPY_REQUEST_BYTES,
                       data.empty() ? nullptr : data.data(), static_cast<ULONG>(data.size()))
            .status;
    }
    size_t BuffersAllocated() const { return ntemu::ContiguousAllocations().size() - cardBuffers_; }

    UserHandle sys_ = 0;
    size_t cardBuffers_ = 0;
};

TEST_F(DmaBufferRequestTest, AnAdministratorGetsAViewOfExactlyTheBufferAndACookieForIt) {
    // One and a half pages, so that the rounding to whole pages shows: the view must be 0x2000
    // bytes long.
    const ULONG length = 0x1800;
    const DmaBufferRequest reply = Alloc(length);
    EXPECT_EQ(+reply.CardNo, 0u);
    EXPECT_EQ(+reply.Length, length);
    EXPECT_NE(+reply.UserAddress, 0u);
    EXPECT_NE(+reply.PhysicalAddress, 0u);
    EXPECT_EQ(+reply.Adapter, 0u);
    EXPECT_EQ(+reply.Process, 0xFFFFFFFFu);
    EXPECT_EQ(+reply.Offset, 0xEEEEEEEEu) << "nothing beyond the 32 bytes";
    EXPECT_EQ(+reply.Count, 0xEEEEEEEEu);

    ASSERT_EQ(BuffersAllocated(), 1u);
    // The baseline was taken after the card's start and one buffer was added since, so the last
    // entry is this one.
    const auto allocation = ntemu::ContiguousAllocations().back();
    EXPECT_EQ(allocation.Physical, +reply.PhysicalAddress);
    // The field must hold a cookie and not give the real kernel address away to the program.
    EXPECT_NE(+reply.KernelAddress,
              static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(allocation.KernelAddress)));
    const auto views = ntemu::ProcessViews(Admin());
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].Physical, +reply.PhysicalAddress);
    EXPECT_EQ(views[0].Length, ROUND_TO_PAGES(length)) << "no memory around the buffer";
    EXPECT_EQ(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(views[0].UserAddress)), +reply.UserAddress);

    // What the program writes through its view, the copy request reads, and back.
    In(Admin(), [&] { std::memset(views[0].UserAddress, 0x3C, 16); });
    std::vector<UCHAR> data(16, 0);
    ASSERT_EQ(Copy(IOCTL_SYS_READ_DMA_BUFFER, reply.KernelAddress, 0, 16, data), STATUS_SUCCESS);
    EXPECT_EQ(data, std::vector<UCHAR>(16, 0x3C));
    data.assign(8, 0x71);
    // The last eight bytes, from 0x17F8 to 0x17FF. The view is then checked at the very last one,
    // which a copy to a wrong offset would miss.
    ASSERT_EQ(Copy(IOCTL_SYS_WRITE_DMA_BUFFER, reply.KernelAddress, length - 8, 8, data), STATUS_SUCCESS);
    In(Admin(), [&] { EXPECT_EQ(static_cast<PUCHAR>(views[0].UserAddress)[length - 1], 0x71); });

    EXPECT_EQ(Free(reply.KernelAddress), STATUS_SUCCESS);
    // Freeing the buffer also takes its view out of the process; no unmap request is needed.
    EXPECT_TRUE(ntemu::ProcessViews(Admin()).empty());
    EXPECT_EQ(BuffersAllocated(), 0u);
    EXPECT_EQ(Free(reply.KernelAddress), STATUS_INVALID_PARAMETER) << "freed already";
}

TEST_F(DmaBufferRequestTest, APlainUserGetsNeitherABufferNorAViewOfCardMemory) {
    const UserHandle sys = OpenSys(User());
    Alloc(0x1000, STATUS_ACCESS_DENIED, User(), sys);
    // Card 0 and range 0 exist, so the refusal can come only from the user's rights.
    CardMemoryMapRequest map{0, 0};
    ULONG address = 0;
    EXPECT_EQ(
        Request(User(), sys, IOCTL_SYS_MAP_CARD_MEMORY, &map, sizeof(map), &address, sizeof(address)).status,
        STATUS_ACCESS_DENIED);
    EXPECT_EQ(BuffersAllocated(), 0u);
    EXPECT_TRUE(ntemu::ProcessViews(User()).empty());
    EXPECT_EQ(UserMemoryRecordCount(), 0u);
}

TEST_F(DmaBufferRequestTest, BuffersAreForCardsThatExistAndOfSomeLength) {
    DmaBufferRequest request{};
    // Card 0 exists, so the length is the only thing wrong here; in the second request it is the
    // card number.
    request.Length = 0;
    DmaBufferRequest reply{};
    EXPECT_EQ(Request(Admin(), sys_, IOCTL_SYS_ALLOC_DMA_BUFFER, &request, 32, &reply, 32).status,
              STATUS_INVALID_PARAMETER);
    request.CardNo = 2;
    request.Length = 0x1000;
    EXPECT_EQ(Request(Admin(), sys_, IOCTL_SYS_ALLOC_DMA_BUFFER, &request, 32, &reply, 32).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BuffersAllocated(), 0u);
}

// Offset + Count must lie in the buffer without the sum wrapping, and Count
// in the caller's buffer.
TEST_F(DmaBufferRequestTest, CopiesOutsideTheBufferOrTheCallersMemoryAreRefused) {
    const ULONG length = 0x1000;
    const ULONG cookie = Alloc(length).KernelAddress;
    struct Case {
        const char* what;
        ULONG offset;
        ULONG count;
        ULONG callerBytes;
        NTSTATUS expected;
    };
    // The wrapping cases would pass a plain test of the sum: 0xFFFFFFF0 + 0x20 becomes 0x10 and
    // 0x10 + 0xFFFFFFF8 becomes 8, both below 0x1000. An offset equal to the length is allowed as
    // long as the count is 0. The last case fits in the buffer but asks for 0x20 bytes with only
    // 0x10 given.
    const std::vector<Case> cases = {
        {"whole buffer", 0, length, length, STATUS_SUCCESS},
        {"last byte", length - 1, 1, 1, STATUS_SUCCESS},
        {"nothing at the end", length, 0, 0, STATUS_SUCCESS},
        {"one past the end", length, 1, 1, STATUS_INVALID_PARAMETER},
        {"one too many", 0, length + 1, length + 1, STATUS_INVALID_PARAMETER},
        {"offset past the end", length + 1, 0, 0, STATUS_INVALID_PARAMETER},
        {"wrapping sum", 0xFFFFFFF0, 0x20, 0x20, STATUS_INVALID_PARAMETER},
        {"wrapping count", 0x10, 0xFFFFFFF8, 0x20, STATUS_INVALID_PARAMETER},
        {"more than the caller gave", 0, 0x20, 0x10, STATUS_INVALID_PARAMETER},
    };
    // Both directions must refuse the same cases, since a bad write would damage memory where a
    // bad read would disclose it.
    for (ULONG code : {IOCTL_SYS_READ_DMA_BUFFER, IOCTL_SYS_WRITE_DMA_BUFFER}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (code == IOCTL_SYS_READ_DMA_BUFFER ? " (read)" : " (write)"));
            std::vector<UCHAR> data(c.callerBytes, 0x11);
            EXPECT_EQ(Copy(code, cookie, c.offset, c.count, data), c.expected);
        }
    }
    std::vector<UCHAR> data(4);
    // Offset and count are valid, so the refusal is due to the cookie. It has to match exactly and
    // not just lie near a buffer.
    EXPECT_EQ(Copy(IOCTL_SYS_READ_DMA_BUFFER, cookie + 1, 0, 4, data), STATUS_INVALID_PARAMETER)
        << "no such buffer";
}

TEST_F(DmaBufferRequestTest, OnlyTheProcessThatMadeABufferMayUseOrFreeIt) {
    const DmaBufferRequest reply = Alloc(0x1000);
    // Another administrator, so that the refusals below come from ownership and not from rights.
    PEPROCESS other = NewProcess(true);
    const UserHandle otherSys = OpenSys(other);
    EXPECT_EQ(Free(reply.KernelAddress, other, otherSys), STATUS_INVALID_PARAMETER);
    std::vector<UCHAR> data(4);
    DmaBufferRequest request{};
    request.KernelAddress = reply.KernelAddress;
    request.Count = 4;
    EXPECT_EQ(Request(other, otherSys, IOCTL_SYS_READ_DMA_BUFFER, &request, 40, data.data(), 4).status,
              STATUS_INVALID_PARAMETER);
    // The address of the buffer's view is tried with the unmap request too, which must not find it
    // in the other process.
    ULONG address = reply.UserAddress;
    EXPECT_EQ(Request(other, otherSys, IOCTL_SYS_UNMAP_CARD_MEMORY, &address, 4, nullptr, 0).status,
              STATUS_UNSUCCESSFUL);
    // The refused requests must have left the buffer and its view alone, and the owner can still
    // free it below.
    EXPECT_EQ(BuffersAllocated(), 1u);
    EXPECT_EQ(ntemu::ProcessViews(Admin()).size(), 1u);
    EXPECT_EQ(Free(reply.KernelAddress), STATUS_SUCCESS);
}

TEST_F(DmaBufferRequestTest, WhatAClientLeavesBehindIsReleasedWhenItsHandleIsCleanedUp) {
    // Both handles belong to one process, so the test can tell a release by handle from a release
    // by process.
    const UserHandle second = OpenSys(Admin());
    Alloc(0x1000);
    Alloc(0x3000);
    const DmaBufferRequest kept = Alloc(0x2000, STATUS_SUCCESS, Admin(), second);
    ASSERT_EQ(BuffersAllocated(), 3u);
    Close(Admin(), sys_);
    EXPECT_EQ(BuffersAllocated(), 1u) << "the other handle's buffer stays";
    ASSERT_EQ(ntemu::ProcessViews(Admin()).size(), 1u);
    // The physical address shows that the view left over is the one of the second handle and not
    // just any one.
    EXPECT_EQ(ntemu::ProcessViews(Admin())[0].Physical, +kept.PhysicalAddress);

    // A program that ends without closing its handle leaves nothing either.
    ntemu::EndProcess(Admin());
    EXPECT_EQ(BuffersAllocated(), 0u);
    EXPECT_EQ(UserMemoryRecordCount(), 0u);
}

// The card's register window maps as exactly its pages (the stand-in card's
// 256 bytes sit in one page).
TEST_F(DmaBufferRequestTest, ACardMemoryRangeMapsWholeForAnAdministratorAndOnlyItsViewerUnmapsIt) {
    CardRecord* record = RecordOf(0);
    // With a single range, index 1 is the first invalid one; -1 tests the lower end and 9 a value
    // far above.
    ASSERT_EQ(record->MemoryCount, 1);
    CardMemoryMapRequest map{0, 0};
    ULONG address = 0;

    for (LONG index : {-1, 1, 9}) {
        map.RangeIndex = index;
        EXPECT_EQ(Request(Admin(), sys_, IOCTL_SYS_MAP_CARD_MEMORY, &map, sizeof(map), &address, 4).status,
                  STATUS_INVALID_PARAMETER)
            << index;
    }
    // No card has number 3, while range 0 would be valid on card 0.
    map = {3, 0};
    EXPECT_EQ(Request(Admin(), sys_, IOCTL_SYS_MAP_CARD_MEMORY, &map, sizeof(map), &address, 4).status,
              STATUS_INVALID_PARAMETER);
    map = {0, 0};
    const Reply reply = Request(Admin(), sys_, IOCTL_SYS_MAP_CARD_MEMORY, &map, sizeof(map), &address, 4);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 4u);
    const auto views = ntemu::ProcessViews(Admin());
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].Length, ROUND_TO_PAGES(record->MemoryLength[0]));
    // Compared by physical address, because the view and the driver's own mapping of the window
    // have different virtual addresses.
    EXPECT_EQ(views[0].Physical, static_cast<ULONG64>(MmGetPhysicalAddress(record->MemoryBase[0]).QuadPart));
    EXPECT_EQ(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(views[0].UserAddress)), address);

    const UserHandle other = OpenSys(User());
    // The address is right, but the view belongs to the administrator's process, so the user's
    // request finds nothing to unmap.
    EXPECT_EQ(Request(User(), other, IOCTL_SYS_UNMAP_CARD_MEMORY, &address, 4, nullptr, 0).status,
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ntemu::ProcessViews(Admin()).size(), 1u);
    EXPECT_EQ(Request(Admin(), sys_, IOCTL_SYS_UNMAP_CARD_MEMORY, &address, 4, nullptr, 0).status,
              STATUS_SUCCESS);
    EXPECT_TRUE(ntemu::ProcessViews(Admin()).empty());
    EXPECT_EQ(Request(Admin(), sys_, IOCTL_SYS_UNMAP_CARD_MEMORY, &address, 4, nullptr, 0).status,
              STATUS_UNSUCCESSFUL)
        << "unmapped already";

    // A view left behind goes with the handle.
    ASSERT_EQ(Request(Admin(), sys_, IOCTL_SYS_MAP_CARD_MEMORY, &map, sizeof(map), &address, 4).status,
              STATUS_SUCCESS);
    Close(Admin(), sys_);
    EXPECT_TRUE(ntemu::ProcessViews(Admin()).empty());
    EXPECT_EQ(UserMemoryRecordCount(), 0u);
}

} // namespace

namespace {

TEST_F(DmaBufferRequestTest, ABufferOfARemovedCardIsStillReleasedWithItsHandle) {
    // Remembered now, because the buffer is looked up after the card has gone.
    const ULONG64 physical = Alloc(0x1000).PhysicalAddress;
    // Looks for this one buffer instead of using BuffersAllocated, whose baseline includes the
    // card's own buffers and no longer fits once the card is removed.
    auto allocated = [physical] {
        for (const auto& allocation : ntemu::ContiguousAllocations()) {
            if (allocation.Physical == physical && !allocation.Freed)
                return true;
        }
        return false;
    };
    // The card goes while the handle is still open, so the later cleanup has to release the buffer
    // without a card.
    Pull(0);
    EXPECT_TRUE(allocated()) << "the program still has it";
    Close(Admin(), sys_);
    EXPECT_FALSE(allocated());
    EXPECT_TRUE(ntemu::ProcessViews(Admin()).empty());
    EXPECT_EQ(UserMemoryRecordCount(), 0u);
}

} // namespace
