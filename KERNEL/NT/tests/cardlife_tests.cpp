// Tests of the card life under plug-and-play: adding, starting through the
// self-test, the start's failure codes, card numbers and order, the slots,
// the plug-and-play queries, and teardown leaving nothing behind.
#include "card_test.h"

#include "cardpoll.h"
#include "kregistry.h"
#include "sysioctl.h"

namespace {

// Card device, its six wave-in devices, its eight wave-out devices.
std::vector<std::u16string> ExpectedCardDeviceNames(ULONG card) {
    // Wave devices are numbered on across the cards: the first wave-in of card 1 is 006, and the
    // last wave-out of card 3 is 3 * 8 + 7 = 031.
    auto numbered = [](const char16_t* prefix, ULONG n) {
        std::u16string name = prefix;
        name += static_cast<char16_t>(u'0' + n / 100);
        name += static_cast<char16_t>(u'0' + n / 10 % 10);
        name += static_cast<char16_t>(u'0' + n % 10);
        return name;
    };
    // The order counts, as the list is compared element by element with the values of the registry
    // key.
    std::vector<std::u16string> names{numbered(u"hcx824Crd", card)};
    for (ULONG i = 0; i < 6; ++i)
        names.push_back(numbered(u"hcx824WaveIn", card * 6 + i));
    for (ULONG i = 0; i < 8; ++i)
        names.push_back(numbered(u"hcx824WaveOut", card * 8 + i));
    return names;
}

TEST_F(CardLifeTest, FourCardsStartThroughTheirSelfTestWithRealInterrupts) {
    // Each card is started before the next is plugged, so here the index and the card number
    // agree.
    for (size_t i = 0; i < 4; ++i) {
        Plug();
        ASSERT_EQ(Insert(i), STATUS_SUCCESS) << "card " << i;
    }
    for (size_t i = 0; i < 4; ++i) {
        CardRecord* record = RecordOf(i);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->CardNumber, i);
        // Compared as a whole: no queried flag or other flag may be left beside it.
        EXPECT_EQ(record->Flags, CARD_FLAG_STARTED);
        EXPECT_EQ(TheDriverRecord->CardState[i], 1);
        EXPECT_EQ(record->CardObject->State, 1);
        // The self-test counted the card's own block interrupts.
        EXPECT_GE(record->CardObject->InterruptCount, 2);
        EXPECT_GT(cards_[i].hardware->BlockEvents(), 0u);
    }
    EXPECT_EQ(TheDriverRecord->AddedCards, 4);
}

TEST_F(CardLifeTest, CardStatesRequestReportsEveryStartedCardRunning) {
    // The check below runs over the whole state array, so every slot needs a started card.
    for (size_t i = 0; i < 4; ++i) {
        Plug();
        ASSERT_EQ(Insert(i), STATUS_SUCCESS);
    }
    AsClient([&] {
        // Opened from a user client through the driver-wide device, which belongs to no single
        // card.
        UserHandle sys = Open(u"\\??\\hcx824Sys000");
        ASSERT_NE(sys, 0u);
        CardStatusBlock block{};
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(Control(sys, IOCTL_SYS_GET_CARD_STATES, nullptr, 0, &block, sizeof(block), &iosb),
                  STATUS_SUCCESS);
        for (LONG state : block.CardState)
            EXPECT_EQ(state, 1);
        ntdll::NtClose(sys);
    });
}

TEST_F(CardLifeTest, AFifthCardIsRefusedAndTheNextAddAfterARemovalSucceeds) {
    // The bus takes all five; the limit is the driver's own and has to show in the add, before any
    // start.
    for (size_t i = 0; i < 5; ++i)
        Plug();
    for (size_t i = 0; i < 4; ++i)
        ASSERT_EQ(Insert(i), STATUS_SUCCESS);
    EXPECT_EQ(AddCard(4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(StackTop(4), cards_[4].pdo) << "no adapter device for the fifth card";
    EXPECT_EQ(TheDriverRecord->AddedCards, 4);

    // The pulled card has index 1 and number 1, so both its slot and its number come free for the
    // card with index 4.
    Pull(1);
    EXPECT_EQ(TheDriverRecord->AddedCards, 3);
    ASSERT_EQ(Insert(4), STATUS_SUCCESS);
    // The free number of the pulled card goes to the newcomer.
    EXPECT_EQ(RecordOf(4)->CardNumber, 1u);
}

TEST_F(CardLifeTest, DevicesKeysHoldTheNamesInTheOrderUserProgramsRelyOn) {
    Plug();
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    ASSERT_EQ(Insert(1), STATUS_SUCCESS);
    // Two cards are present, yet the driver-wide names appear once each: they do not depend on the
    // number of cards.
    const std::vector<std::u16string> driverWide = ValueNames(DevicesKeyPath);
    ASSERT_EQ(driverWide.size(), 2u);
    EXPECT_EQ(driverWide[0], u"hcx824Sys000");
    EXPECT_EQ(driverWide[1], u"hcx824Asio000");
    for (ULONG card = 0; card < 2; ++card)
        EXPECT_EQ(ValueNames(CardDevicesKeyPath(card)), ExpectedCardDeviceNames(card)) << "card " << card;

    // A removed card's names go; its settings key stays.
    Pull(0);
    EXPECT_FALSE(KeyExists(CardDevicesKeyPath(0)));
    EXPECT_TRUE(KeyExists(ParametersKeyPath + u"\\Card0"));
    // The device object has to go as well as its registry name.
    EXPECT_FALSE(ntemu::NameExists(u"\\Device\\hcx824WaveIn000"));
}

TEST_F(CardLifeTest, ACardOfAnotherRevisionIsAFirmwareMismatchAndItsHardwareIsNeverTouched) {
    Plug(u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_05");
    // Switched on before the start, so that the log covers every access the driver makes to this
    // card.
    ntemu::SetRegisterAccessLogging(cards_[0].hardware->base(), true);
    // The start request succeeds although the card is not put to work: the mismatch shows in the
    // state alone, and the record exists without an interrupt.
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    EXPECT_EQ(TheDriverRecord->CardState[0], -38);
    CardRecord* record = RecordOf(0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Flags, CARD_FLAG_STARTED);
    EXPECT_EQ(record->InterruptObject, nullptr);
    EXPECT_TRUE(ntemu::RegisterAccessLog(cards_[0].hardware->base()).empty());
    EXPECT_FALSE(KeyExists(CardDevicesKeyPath(0))) << "no names are published for it";
    // The removal must not try to halt the hardware either.
    Pull(0);
    EXPECT_TRUE(ntemu::RegisterAccessLog(cards_[0].hardware->base()).empty());
    EXPECT_EQ(TheDriverRecord->CardState[0], -38) << "a card that never ran keeps its state";
}

TEST_F(CardLifeTest, TheHardwareIdIsComparedAsAWholeIgnoringCase) {
    // Differs from the expected id in case only.
    Plug(u"pci\\ven_1f3a&dev_4444&subsys_000110ee&rev_06");
    // Has one letter more at the end, which a comparison of the expected length alone would
    // accept.
    Plug(u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_06X");
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    ASSERT_EQ(Insert(1), STATUS_SUCCESS);
    EXPECT_EQ(TheDriverRecord->CardState[0], 1);
    EXPECT_EQ(TheDriverRecord->CardState[1], -38);
}

TEST_F(CardLifeTest, TheCardsHardwareIdsAreReadFromItsSlotsDevice) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    TCardObject* card = RecordOf(0)->CardObject;
    WCHAR ids[256] = {};
    // The size is given in bytes, not in characters.
    ASSERT_TRUE(GetCardDeviceProperty(card, ids, sizeof(ids)));
    // The property is a list of strings; building from a plain pointer stops at the first
    // terminator, so just the first id is compared.
    EXPECT_EQ(std::u16string(ids), ExpectedHardwareId);
    // Eight bytes cannot hold the ids, and the call has to fail rather than hand back a part of
    // them.
    WCHAR small[4];
    EXPECT_FALSE(GetCardDeviceProperty(card, small, sizeof(small)));
    EXPECT_FALSE(GetCardDeviceProperty(nullptr, ids, sizeof(ids)));
}

TEST_F(CardLifeTest, AcceptAnyRevIdStartsACardOfAnotherRevision) {
    CreateKey(ParametersKeyPath + u"\\Card0");
    // The first card to start takes number 0, so its settings key is known before it is plugged,
    // and the value is in place when the start looks for it.
    std::u16string card0 = ParametersKeyPath + u"\\Card0";
    ULONG one = 1;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, card0.c_str(), u"AcceptAnyRevId", REG_DWORD, &one,
                                    sizeof(one)),
              STATUS_SUCCESS);
    Plug(u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_05");
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    EXPECT_EQ(TheDriverRecord->CardState[0], 1);
}

// One way to misbehave and the card state it must lead to. The functions are plain pointers, so
// the lambdas given for them cannot capture anything.
struct StartFault {
    const char* name;
    void (*apply)(StandInCard::Faults&);
    LONG state;
};

// GoogleTest finds this by argument lookup; without it a failing case would be shown as raw bytes.
void PrintTo(const StartFault& fault, std::ostream* out) {
    *out << fault.name;
}

class CardStartFaultTest : public CardLifeTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(CardStartFaultTest, AFaultyCardEndsItsStartWithItsFailureCode) {
    Plug();
    GetParam().apply(cards_[0].hardware->faults());
    EXPECT_EQ(Insert(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TheDriverRecord->CardState[0], GetParam().state);
    CardRecord* record = RecordOf(0);
    ASSERT_NE(record, nullptr) << "a failed start keeps its record until removal";
    EXPECT_EQ(record->CardObject->State, GetParam().state);
    // The failed card must not pass for a started one, although its record is still there.
    EXPECT_EQ(record->Flags & CARD_FLAG_STARTED, 0u);
    Pull(0);
    // The removal keeps the failure code, unlike that of a running card, whose state becomes -33.
    EXPECT_EQ(TheDriverRecord->CardState[0], GetParam().state);
    EXPECT_EQ(TheDriverRecord->AddedCards, 0);
}

// A card that never gets ready and one whose blocks never come share the code -37. With
// deliverEvery at 64 the blocks do pass, but the line first rises at the 64th, which gives -26
// instead. The init error 0x4 is one of the status bits 1-3. The last lambda names each case, so
// the names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, CardStartFaultTest,
    ::testing::Values(
        StartFault{"DmaNeverReady", [](StandInCard::Faults& f) { f.neverReady = true; }, -37},
        StartFault{"NoBlockEvents", [](StandInCard::Faults& f) { f.noBlockEvents = true; }, -37},
        StartFault{"TooFewInterrupts", [](StandInCard::Faults& f) { f.deliverEvery = 64; }, -26},
        StartFault{"DmaInitError", [](StandInCard::Faults& f) { f.initErrors = 0x4; }, -35}),
    [](const ::testing::TestParamInfo<StartFault>& info) { return std::string(info.param.name); });

TEST_F(CardLifeTest, ResourcesOtherThanOneInterruptAndOneMemoryRangeFailTheStart) {
    Plug();
    Plug();
    Plug();
    // The three cards cover a second interrupt, a resource of a foreign kind, and a missing memory
    // range.
    cards_[0].resources.push_back(InterruptResource(0x70));
    cards_[1].resources.push_back(PortResource());
    cards_[2].resources = {InterruptResource(0x72)};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Insert(i), STATUS_DEVICE_CONFIGURATION_ERROR) << "card " << i;
        // Zero, not a failure code: the start gives up before it assigns the card a state.
        EXPECT_EQ(TheDriverRecord->CardState[i], 0) << "the state is not set before the resources pass";
    }
    for (size_t i = 0; i < 3; ++i)
        Pull(i);
    // Card 0 did offer a usable memory range, so a mapping made before the refusal would show
    // here.
    EXPECT_TRUE(ntemu::IoSpaceMappings().empty());
    EXPECT_EQ(TheDriverRecord->AddedCards, 0);
}

TEST_F(CardLifeTest, TeardownUnmapsTheRegistersAndFreesTheDmaBuffer) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    // Shows that the running card holds a mapping and a buffer, without which the empty lists
    // after the removal would prove nothing.
    EXPECT_EQ(ntemu::IoSpaceMappings().size(), 1u);
    EXPECT_EQ(ntemu::CommonBuffersInUse().size(), 1u);
    Pull(0);
    EXPECT_TRUE(ntemu::IoSpaceMappings().empty());
    EXPECT_TRUE(ntemu::CommonBuffersInUse().empty());
    EXPECT_EQ(ntemu::DmaAdaptersInUse(), 0u);
    EXPECT_EQ(ntemu::InterruptConnectionCount(cards_[0].hardware->vector()), 0u);
}

TEST_F(CardLifeTest, ARemovedCardNumberIsTakenAgainAndCardsStayInNumberOrder) {
    Plug();
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    ASSERT_EQ(Insert(1), STATUS_SUCCESS);
    Pull(0);
    EXPECT_EQ(TheDriverRecord->CardState[0], -33) << "a running card that goes is disabled";
    // This card has index 2 but takes the free number 0. It came last, and still must stand before
    // card 1 in the list.
    Plug();
    ASSERT_EQ(Insert(2), STATUS_SUCCESS);
    CardRecord* first = TheDriverRecord->CardList;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, RecordOf(2));
    EXPECT_EQ(first->CardNumber, 0u);
    EXPECT_EQ(first->NextCard, RecordOf(1));
    // The card objects chain in the same order, whatever order they came in.
    TCardObject* zero = RecordOf(2)->CardObject;
    TCardObject* one = RecordOf(1)->CardObject;
    // Both directions are checked, as an insertion at the head has to set the old head's Previous
    // too.
    EXPECT_EQ(zero->Next, one);
    EXPECT_EQ(one->Previous, zero);
    EXPECT_EQ(zero->Previous, nullptr);
}

TEST_F(CardLifeTest, ASurpriseRemovalFollowedByARemovalTearsDownOnce) {
    Plug();
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    ASSERT_EQ(Insert(1), STATUS_SUCCESS);
    // The surprise removal alone already drops the record and the slot.
    EXPECT_EQ(SendPnp(1, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(RecordOf(1), nullptr);
    EXPECT_EQ(TheDriverRecord->AddedCards, 1);
    // STATUS_SUCCESS also shows that the adapter device was still attached, since SendPnp reports
    // STATUS_NO_SUCH_DEVICE otherwise. The teardown must not run again here: a second decrement
    // would bring the count to 0 while card 0 still runs.
    EXPECT_EQ(SendPnp(1, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(TheDriverRecord->AddedCards, 1) << "the other card's slot stays";
    EXPECT_NE(TheDriverRecord->SlotPdo[0], nullptr);
    EXPECT_EQ(TheDriverRecord->CardState[0], 1);
}

TEST_F(CardLifeTest, AStartThatFollowsAStopFails) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    // The query goes before the stop, as the plug-and-play manager sends them.
    EXPECT_EQ(SendPnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(SendPnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    // A stop gives the slot back just as a removal does.
    EXPECT_EQ(TheDriverRecord->AddedCards, 0);
    // The adapter device is still attached, so this answer comes from the driver and not from
    // SendPnp.
    EXPECT_EQ(StartCardAt(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(RecordOf(0), nullptr);
}

TEST_F(CardLifeTest, ATeardownFreesOnlyTheSlotThatHoldsItsOwnCard) {
    Plug();
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    // Added but never started: its adapter device has no slot found yet.
    ASSERT_EQ(AddCard(1), STATUS_SUCCESS);
    // If the descriptor began with slot 0 instead, the removal below would free the slot of the
    // running card 0.
    EXPECT_EQ(DescriptorOf(StackTop(1))->Slot, CARD_SLOT_NONE);
    EXPECT_EQ(SendPnp(1, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    // Two were added, and only the removed one is taken off the count.
    EXPECT_EQ(TheDriverRecord->AddedCards, 1);
    EXPECT_EQ(TheDriverRecord->SlotPdo[0], cards_[0].pdo);
    EXPECT_EQ(TheDriverRecord->SlotPdo[1], nullptr);
    EXPECT_EQ(TheDriverRecord->SlotStackTop[1], nullptr);
}

TEST_F(CardLifeTest, AFailedAdapterDeviceGivesBackItsSlotAndReference) {
    Plug();
    Plug();
    // A device on its way out takes no adapter device on top of it.
    PDEVICE_OBJECT leaving = cards_[0].pdo;
    // Keeps the object alive past IoDeleteDevice, because the pointer is still used below.
    ObReferenceObject(leaving);
    IoDeleteDevice(leaving);
    // Tells TearDown that this device is already dealt with; the test unregisters its node itself.
    cards_[0].pdo = nullptr;
    // Called directly because AddCard would pass the pointer that was just cleared.
    EXPECT_FALSE(NT_SUCCESS(driver_->DriverExtension->AddDevice(driver_, leaving)));
    EXPECT_EQ(TheDriverRecord->AddedCards, 0);
    EXPECT_EQ(TheDriverRecord->SlotPdo[0], nullptr);
    EXPECT_EQ(TheDriverRecord->SlotStackTop[0], nullptr);
    ntemu::UnregisterDeviceNode(leaving);
    // Gives back the test's own reference, the one that kept the deleted device in memory.
    ObDereferenceObject(leaving);
    // The slot is free for the next card.
    ASSERT_EQ(Insert(1), STATUS_SUCCESS);
    EXPECT_EQ(TheDriverRecord->SlotPdo[0], cards_[1].pdo);
}

TEST_F(CardLifeTest, QueriesWithoutACardRecordCountAsIdle) {
    Plug();
    // Added but not started, so there is no record in which an open channel could be found.
    ASSERT_EQ(AddCard(0), STATUS_SUCCESS);
    EXPECT_EQ(SendPnp(0, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(SendPnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
}

TEST_F(CardLifeTest, AQueryIsRefusedWhileThisOrALaterCardHasAnOpenChannel) {
    Plug();
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    ASSERT_EQ(Insert(1), STATUS_SUCCESS);
    // Set by hand in place of a real open. Card 1 comes after card 0 in the list, so a query to
    // either of them has to be refused.
    RecordOf(1)->CardObject->OpenChannels = 1;
    EXPECT_EQ(SendPnp(0, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SendPnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SendPnp(1, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_UNSUCCESSFUL);
    // A refused query must leave no mark, or the card would look as if its removal were pending.
    EXPECT_EQ(RecordOf(0)->Flags & (CARD_FLAG_REMOVE_QUERIED | CARD_FLAG_STOP_QUERIED), 0u);
    RecordOf(1)->CardObject->OpenChannels = 0;
    // With the channel closed the same query passes and marks the record; the cancel below takes
    // the mark off again.
    EXPECT_EQ(SendPnp(0, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_NE(RecordOf(0)->Flags & CARD_FLAG_REMOVE_QUERIED, 0u);
    EXPECT_EQ(SendPnp(0, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(RecordOf(0)->Flags & CARD_FLAG_REMOVE_QUERIED, 0u);
}

TEST_F(CardLifeTest, UnloadAfterAllCardsAreRemovedLeavesNoPoolOfTheDriver) {
    for (size_t i = 0; i < 3; ++i) {
        Plug();
        ASSERT_EQ(Insert(i), STATUS_SUCCESS);
    }
    // All cards go before the unload, so this test covers the plain order of events; the next one
    // covers a card that is still there.
    for (size_t i = 0; i < 3; ++i)
        Pull(i);
    ASSERT_EQ(Unload(), STATUS_SUCCESS) << (leftovers_.empty() ? "" : Narrow(leftovers_.front()));
    EXPECT_TRUE(NothingLeftBehind());
    // In units of 100 ns, so 15.625 ms.
    EXPECT_EQ(ntemu::TimerResolution(), 156250u) << "the 1 ms resolution is given back";
}

TEST_F(CardLifeTest, UnloadWithACardStillStartedStopsItAndLeavesNothing) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    // The driver's own unload routine, as if the adapter device were already gone.
    driver_->DriverUnload(driver_);
    EXPECT_EQ(TheDriverRecord, nullptr);
    EXPECT_TRUE(ntemu::CommonBuffersInUse().empty());
    EXPECT_TRUE(ntemu::IoSpaceMappings().empty());
    EXPECT_EQ(ntemu::InterruptConnectionCount(cards_[0].hardware->vector()), 0u);
    EXPECT_EQ(ntemu::TimerResolution(), 156250u);
}

} // namespace

namespace {

// Every allocation of a start fails in turn: each start fails cleanly or
// succeeds, its removal leaves nothing of the driver's tags behind, and a
// start that fails after its self-test leaves the card in a failure state.
TEST_F(CardLifeTest, EveryAllocationFailureDuringAStartFailsItCleanly) {
    Plug();
    bool failedAfterSelfTest = false;
    // Round n lets the n-th allocation of the start fail. The loop ends with the first round in
    // which nothing was injected, that is, when n exceeds the number of allocations a start makes.
    for (ULONGLONG n = 1;; ++n) {
        // Taken before the add, so that what the add allocates has to be freed by the removal too.
        ntemu::PoolCheckpoint before;
        ntemu::PoolResetForTests();
        // The add runs before the injection is armed, so n counts the allocations of the start
        // alone.
        ASSERT_EQ(AddCard(0), STATUS_SUCCESS);
        ntemu::PoolFailNthAllocation(n);
        const NTSTATUS status = StartCardAt(0);
        // Read before the injection is cleared, and cleared before Pull, so that the removal
        // itself never meets a failed allocation.
        const bool injected = ntemu::PoolInjectedFailures() > 0;
        ntemu::PoolClearFailureInjection();
        const LONG state = TheDriverRecord->CardState[0];
        if (!NT_SUCCESS(status) && cards_[0].hardware->BlockEvents() >= 2) {
            failedAfterSelfTest = true;
            EXPECT_NE(state, 1) << "allocation " << n;
        }
        // A start may get over a failed allocation and succeed, but then the card must really be
        // running.
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(state, 1) << "allocation " << n;
        }
        Pull(0);
        EXPECT_TRUE(ntemu::NoPoolLeaks(before, {DDK_POOL_TAG, WDM_POOL_TAG})) << "allocation " << n;
        EXPECT_EQ(TheDriverRecord->AddedCards, 0);
        // The removal leaves a failure or disabled code behind; the next round has to begin from
        // the state of a card never started.
        TheDriverRecord->CardState[0] = 0;
        if (!injected)
            break;
        // Keeps the loop from running forever if every round reports an injected failure.
        ASSERT_LT(n, 5000u);
    }
    // Without at least one such round the state check in the loop would never have been put to
    // use.
    EXPECT_TRUE(failedAfterSelfTest) << "no allocation after the self-test failed";
}

} // namespace
