// Plug-and-play of the machine with the test driver: adding up to the
// driver's limit, starting with raw and translated resources, removal while
// running, queries and their vetoes, stop and restart, power, and unloading
// the driver after its last device.
#include "machine_fixture.h"

#include <ntemu/pnp.h>

#include <cstring>

namespace machine::testing {
namespace {

using Steps = std::vector<std::string>;

// The log of a slot from insertion to a successful start. Tests compare it whole or use its size
// as the number of steps to skip, so a step added to the boot sequence has to be added here too.
const Steps kStarted = {"card inserted STATUS_SUCCESS", "AddDevice STATUS_SUCCESS",
                        "IRP_MN_START_DEVICE STATUS_SUCCESS"};

// Returns the steps from index `skip` on, which drops the boot steps and leaves those the test
// caused. Of five steps with a skip of 3, the last two remain. A skip at or past the end gives an
// empty list, so no iterator is formed beyond it.
Steps After(const Steps& steps, std::size_t skip) {
    return skip < steps.size() ? Steps(steps.begin() + skip, steps.end()) : Steps{};
}

// Unpacks the resource list that the driver recorded as raw bytes and expects it to hold one full
// list, on the PCI bus. Input shorter than a CM_RESOURCE_LIST, which already includes room for one
// descriptor, gives an empty result.
std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> Descriptors(const std::vector<UCHAR>& bytes) {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> result;
    if (bytes.size() < sizeof(CM_RESOURCE_LIST))
        return result;
    // The list is reached through a non-const pointer while the parameter is const, so the cast
    // works on a private copy.
    std::vector<UCHAR> aligned(bytes);
    auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(aligned.data());
    EXPECT_EQ(list->Count, 1u);
    EXPECT_EQ(list->List[0].InterfaceType, PCIBus);
    for (ULONG i = 0; i < list->List[0].PartialResourceList.Count; ++i)
        result.push_back(list->List[0].PartialResourceList.PartialDescriptors[i]);
    return result;
}

class PnpTest : public MachineTest {};

// The refusal comes from the driver's AddDevice, so the fifth slot logs no start request and ends
// in AddFailed, while the first four are unaffected.
TEST_F(PnpTest, FourCardsAreAddedAndStartedAndTheFifthIsRefusedByTheDriver) {
    Boot(Config(5));
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(M().PnpSteps(slot), kStarted) << "slot " << slot;
        EXPECT_EQ(M().Status(slot).state, DeviceState::Started);
        EXPECT_NE(M().Status(slot).stackTop, M().Status(slot).pdo) << "the driver's device sits on the PDO";
    }
    EXPECT_EQ(M().PnpSteps(4), (Steps{"card inserted STATUS_SUCCESS", "AddDevice STATUS_UNSUCCESSFUL"}));
    EXPECT_EQ(M().Status(4).state, DeviceState::AddFailed);
    // Nothing was attached above the PDO, so it is still the top of its own stack.
    EXPECT_EQ(M().Status(4).stackTop, M().Status(4).pdo);

    int entries = 0;
    // rfind with position 0 matches a prefix and nothing later in the text, so this counts the
    // steps of the whole machine's log that begin with DriverEntry.
    for (const auto& event : M().PnpLog())
        entries += event.step.rfind("DriverEntry", 0) == 0;
    EXPECT_EQ(entries, 1) << "the driver is loaded once for all its devices";
}

// The driver's limit applies to present devices, not to all it has ever added: pulling slot 1
// leaves three, and enabling slot 4 then repeats the add that failed at boot.
TEST_F(PnpTest, ARefusedCardIsAddedOnceAnotherCardHasGone) {
    Boot(Config(5));
    M().PullCard(1);
    EXPECT_EQ(M().EnableDevice(4), STATUS_SUCCESS);
    EXPECT_EQ(M().Status(4).state, DeviceState::Started);
}

// The card step comes first because the hardware is gone before the driver hears of it. Surprise
// removal reports the loss, and the remove request that follows takes the stack down.
TEST_F(PnpTest, ACardPulledWhileRunningGetsSurpriseRemovalThenRemove) {
    Boot(Config(2));
    // Remembered before the pull, so that the check below can ask about this very object once slot
    // 0 is empty.
    const PDEVICE_OBJECT pdo = M().Status(0).pdo;
    M().PullCard(0);
    EXPECT_EQ(After(M().PnpSteps(0), kStarted.size()),
              (Steps{"card pulled STATUS_SUCCESS", "IRP_MN_SURPRISE_REMOVAL STATUS_SUCCESS",
                     "IRP_MN_REMOVE_DEVICE STATUS_SUCCESS"}));
    EXPECT_EQ(M().Status(0).state, DeviceState::Empty);
    EXPECT_FALSE(ntemu::DeviceNodeOf(pdo)) << "the physical device object is gone with its card";
    EXPECT_EQ(M().CardIn(0), nullptr);
    EXPECT_EQ(M().Status(1).state, DeviceState::Started) << "the other card runs on";
}

// FailStart makes the start fail, and the remove request is sent right then, during boot. The pull
// therefore adds a single step and sends no request.
TEST_F(PnpTest, ACardThatNeverStartedGetsOnlyRemoveWhenPulled) {
    Boot(Config(1, {{u"FailStart", 1}}));
    // Measured instead of using kStarted.size(), because a failed start leaves four steps in the
    // log and not three.
    const std::size_t before = M().PnpSteps(0).size();
    M().PullCard(0);
    EXPECT_EQ(After(M().PnpSteps(0), before), (Steps{"card pulled STATUS_SUCCESS"}))
        << "the failed start already removed the stack";
}

// Two cards show that the unload waits for the last device: the driver stays when slot 0 empties
// and goes when slot 1 does, with DriverUnload as the final log entry.
TEST_F(PnpTest, TheDriverIsUnloadedAfterItsLastDeviceAndLoadedAgainForANewCard) {
    Boot(Config(2));
    M().PullCard(0);
    EXPECT_TRUE(M().DriverLoaded(kTestService));
    M().PullCard(1);
    EXPECT_FALSE(M().DriverLoaded(kTestService));
    EXPECT_EQ(M().PnpLog().back().step, "DriverUnload hcxtest");
    EXPECT_EQ(M().PnpLog().back().status, STATUS_SUCCESS);

    // InsertCard returns the slot it used, here the one asked for. The insertion alone must load
    // the driver again and start the device, with no further call.
    EXPECT_EQ(M().InsertCard({}, 3), 3);
    EXPECT_TRUE(M().DriverLoaded(kTestService));
    EXPECT_EQ(M().Status(3).state, DeviceState::Started);
}

// With no card there is no device to load the driver for, so it can be present here only through
// its installation. Having no devices yet does not unload it either.
TEST_F(PnpTest, TheInstalledDriverIsLoadedAtBootBeforeAnyCard) {
    Boot(Config(0));
    EXPECT_TRUE(M().DriverLoaded(kTestService));
    EXPECT_EQ(M().InsertCard({}), 0);
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
}

// The counterpart of the unload test above, which relies on the default of
// `unloadDriverWithLastDevice`. Set to false, the driver outlives its last device.
TEST_F(PnpTest, ADriverCanBeKeptLoadedAfterItsLastDevice) {
    MachineConfig config = Config(1);
    config.unloadDriverWithLastDevice = false;
    Boot(std::move(config));
    M().PullCard(0);
    EXPECT_TRUE(M().DriverLoaded(kTestService));
}

// Remove follows a failed start so that the driver can undo its AddDevice. The slot keeps the
// status of the start, not the success of the later remove, and with no device left the driver is
// unloaded.
TEST_F(PnpTest, AFailedStartIsFollowedByRemoveAndTheUnusedDriverGoes) {
    Boot(Config(1, {{u"FailStart", 1}}));
    EXPECT_EQ(M().PnpSteps(0),
              (Steps{"card inserted STATUS_SUCCESS", "AddDevice STATUS_SUCCESS",
                     "IRP_MN_START_DEVICE STATUS_UNSUCCESSFUL", "IRP_MN_REMOVE_DEVICE STATUS_SUCCESS"}));
    EXPECT_EQ(M().Status(0).state, DeviceState::StartFailed);
    EXPECT_EQ(M().Status(0).lastStatus, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(M().DriverLoaded(kTestService));
}

// RemoveCard returns the status of the driver's veto. The cancel is sent although the query
// failed, because other drivers in a stack may already have agreed and must go back to normal
// running.
TEST_F(PnpTest, AVetoedQueryRemoveIsCancelledAndTheCardRunsOn) {
    Boot(Config(1, {{u"VetoQueryRemove", 1}}));
    EXPECT_EQ(M().RemoveCard(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(After(M().PnpSteps(0), kStarted.size()),
              (Steps{"IRP_MN_QUERY_REMOVE_DEVICE STATUS_UNSUCCESSFUL",
                     "IRP_MN_CANCEL_REMOVE_DEVICE STATUS_SUCCESS"}));
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
    EXPECT_NE(M().CardIn(0), nullptr);
}

// The order is the reverse of a pull: the driver is asked and removed first, and the card leaves
// its slot as the last step.
TEST_F(PnpTest, SafeRemovalQueriesThenRemovesAndTakesTheCardOut) {
    Boot(Config(1));
    EXPECT_EQ(M().RemoveCard(0), STATUS_SUCCESS);
    EXPECT_EQ(After(M().PnpSteps(0), kStarted.size()),
              (Steps{"IRP_MN_QUERY_REMOVE_DEVICE STATUS_SUCCESS", "IRP_MN_REMOVE_DEVICE STATUS_SUCCESS",
                     "card removed STATUS_SUCCESS"}));
    EXPECT_EQ(M().Status(0).state, DeviceState::Empty);
}

// Disabling sends the same two requests as a safe removal but logs no card step. The driver is
// unloaded in between, so enabling has to load it again before AddDevice; that load does not show
// in the slot's own steps.
TEST_F(PnpTest, DisableRemovesTheStackAndEnableAddsAndStartsItAgain) {
    Boot(Config(1));
    EXPECT_EQ(M().DisableDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(M().Status(0).state, DeviceState::Disabled);
    EXPECT_NE(M().CardIn(0), nullptr) << "the card stays in its slot";
    EXPECT_FALSE(M().DriverLoaded(kTestService));
    EXPECT_EQ(M().EnableDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(After(M().PnpSteps(0), kStarted.size()),
              (Steps{"IRP_MN_QUERY_REMOVE_DEVICE STATUS_SUCCESS", "IRP_MN_REMOVE_DEVICE STATUS_SUCCESS",
                     "AddDevice STATUS_SUCCESS", "IRP_MN_START_DEVICE STATUS_SUCCESS"}));
}

// With `true` as second argument the operation is given up after a successful query: a cancel
// follows and the call still returns success. The device stays started, so the stop query can come
// directly after the abandoned removal.
TEST_F(PnpTest, AnAbandonedQueryIsCancelled) {
    Boot(Config(1));
    EXPECT_EQ(M().DisableDevice(0, true), STATUS_SUCCESS);
    EXPECT_EQ(M().StopDevice(0, true), STATUS_SUCCESS);
    EXPECT_EQ(
        After(M().PnpSteps(0), kStarted.size()),
        (Steps{"IRP_MN_QUERY_REMOVE_DEVICE STATUS_SUCCESS", "IRP_MN_CANCEL_REMOVE_DEVICE STATUS_SUCCESS",
               "IRP_MN_QUERY_STOP_DEVICE STATUS_SUCCESS", "IRP_MN_CANCEL_STOP_DEVICE STATUS_SUCCESS"}));
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
}

// Unlike disabling, a stop keeps the device stack, so the restart sends another start request
// without a new AddDevice.
TEST_F(PnpTest, StopThenRestartStartsTheStackAgain) {
    Boot(Config(1));
    EXPECT_EQ(M().StopDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(M().Status(0).state, DeviceState::Stopped);
    EXPECT_EQ(M().RestartDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
    EXPECT_EQ(After(M().PnpSteps(0), kStarted.size()),
              (Steps{"IRP_MN_QUERY_STOP_DEVICE STATUS_SUCCESS", "IRP_MN_STOP_DEVICE STATUS_SUCCESS",
                     "IRP_MN_START_DEVICE STATUS_SUCCESS"}));
}

// As with removal, the call returns the veto's status and a cancel follows the refused query.
TEST_F(PnpTest, AVetoedQueryStopLeavesTheDeviceStarted) {
    Boot(Config(1, {{u"VetoQueryStop", 1}}));
    EXPECT_EQ(M().StopDevice(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(M().PnpSteps(0).back(), "IRP_MN_CANCEL_STOP_DEVICE STATUS_SUCCESS");
    EXPECT_EQ(M().Status(0).state, DeviceState::Started);
}

// Device0Power is what the driver recorded when the request reached it, and
// ReportedDevicePowerState is what is held for the PDO, so D3 is checked at both ends of the
// stack.
TEST_F(PnpTest, SuspendSetsD3AndResumeD0ThroughTheStack) {
    Boot(Config(1));
    M().Suspend();
    EXPECT_EQ(SeenDword(u"Device0Power"), ULONG{PowerDeviceD3});
    EXPECT_EQ(ntemu::ReportedDevicePowerState(M().Status(0).pdo), PowerDeviceD3);
    M().Resume();
    EXPECT_EQ(SeenDword(u"Device0Power"), ULONG{PowerDeviceD0});
    EXPECT_EQ(After(M().PnpSteps(0), kStarted.size()),
              (Steps{"IRP_MN_SET_POWER D3 STATUS_SUCCESS", "IRP_MN_SET_POWER D0 STATUS_SUCCESS"}));
}

TEST_F(PnpTest, AnyDevicePowerStateGoesThroughTheStackInTheOrderAsked) {
    Boot(Config(1));
    // Some moves go straight between low-power states, such as D2 to D3 and D3 to D1. No D0 may be
    // slipped in and nothing merged: six calls give six requests.
    const DEVICE_POWER_STATE order[] = {PowerDeviceD2, PowerDeviceD3, PowerDeviceD1, PowerDeviceD0, PowerDeviceD1,
                                        PowerDeviceD0};
    for (DEVICE_POWER_STATE state : order) {
        EXPECT_EQ(M().SetDevicePower(0, state), STATUS_SUCCESS);
        // Checked inside the loop because each request overwrites the same recorded value.
        EXPECT_EQ(SeenDword(u"Device0Power"), ULONG{state});
        EXPECT_EQ(M().Status(0).powerState, state);
    }
    EXPECT_EQ(After(M().PnpSteps(0), kStarted.size()),
              (Steps{"IRP_MN_SET_POWER D2 STATUS_SUCCESS", "IRP_MN_SET_POWER D3 STATUS_SUCCESS",
                     "IRP_MN_SET_POWER D1 STATUS_SUCCESS", "IRP_MN_SET_POWER D0 STATUS_SUCCESS",
                     "IRP_MN_SET_POWER D1 STATUS_SUCCESS", "IRP_MN_SET_POWER D0 STATUS_SUCCESS"}));
}

// Unspecified and Maximum are the enumeration's values just outside D0 to D3 and give a parameter
// error; a slot without a started device gives a state error. The final log holds the two stop
// steps alone, which proves that no power request was sent.
TEST_F(PnpTest, ADevicePowerStateOutsideD0ToD3OrForAnUnstartedSlotIsRefusedUnsent) {
    Boot(Config(1));
    EXPECT_EQ(M().SetDevicePower(0, PowerDeviceUnspecified), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(M().SetDevicePower(0, PowerDeviceMaximum), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(M().SetDevicePower(1, PowerDeviceD3), STATUS_INVALID_DEVICE_STATE) << "an empty slot";
    EXPECT_EQ(M().SetDevicePower(-1, PowerDeviceD3), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(M().StopDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(M().SetDevicePower(0, PowerDeviceD3), STATUS_INVALID_DEVICE_STATE) << "a stopped device";
    EXPECT_EQ(After(M().PnpSteps(0), kStarted.size()),
              (Steps{"IRP_MN_QUERY_STOP_DEVICE STATUS_SUCCESS", "IRP_MN_STOP_DEVICE STATUS_SUCCESS"}));
}

TEST_F(PnpTest, ACardLosesItsRegistersInD3AndOnlyInD3) {
    Boot(Config(1));
    card::Card& card = *M().CardIn(0);
    // Read after boot, when the driver has filled the register. It must not be zero, or a kept
    // value could not be told from a lost one.
    const std::uint32_t written = card.observe().register_value(0x04);
    ASSERT_NE(written, 0u);
    // D3 is left for after the loop, since it clears the register that these states are expected
    // to keep.
    for (DEVICE_POWER_STATE state : {PowerDeviceD1, PowerDeviceD2, PowerDeviceD0}) {
        ASSERT_EQ(M().SetDevicePower(0, state), STATUS_SUCCESS);
        // PowerDeviceUnspecified is 0 and PowerDeviceD0 is 1, so subtracting one prints the
        // state's number: PowerDeviceD2 has the value 3 and shows as D2.
        EXPECT_EQ(card.observe().register_value(0x04), written) << "kept in D" << state - 1;
    }
    ASSERT_EQ(M().SetDevicePower(0, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(card.observe().register_value(0x04), 0u);
}

// The same loss by way of Suspend, which takes no slot, instead of a power request to a single
// device.
TEST_F(PnpTest, ACardLosesItsRegistersInD3) {
    Boot(Config(1));
    card::Card& card = *M().CardIn(0);
    ASSERT_NE(card.observe().register_value(0x04), 0u) << "the driver wrote its buffer address at start";
    M().Suspend();
    EXPECT_EQ(card.observe().register_value(0x04), 0u);
}

// Raw resources are given as the bus sees them, translated ones as the processor does. The memory
// address is expected to be equal in both, while the interrupt changes from IRQ 16 to the vector
// and level in the slot's status.
TEST_F(PnpTest, TheStartRequestCarriesRawAndTranslatedResources) {
    Boot(Config(1));
    const SlotStatus status = M().Status(0);
    auto raw = Seen(u"Device0Raw");
    auto translated = Seen(u"Device0Translated");
    // Fatal on failure, because both optionals are dereferenced next; the size checks below
    // likewise guard the indexing.
    ASSERT_TRUE(raw && translated);
    const auto rawList = Descriptors(raw->second);
    const auto translatedList = Descriptors(translated->second);
    ASSERT_EQ(rawList.size(), 2u);
    ASSERT_EQ(translatedList.size(), 2u);

    EXPECT_EQ(rawList[0].Type, CmResourceTypeMemory);
    EXPECT_EQ(static_cast<ULONG64>(rawList[0].u.Memory.Start.QuadPart), status.registerBase);
    EXPECT_EQ(rawList[0].u.Memory.Length, card::kPciBar0Size);
    // The descriptors are packed: copy their 64-bit fields before comparing.
    EXPECT_EQ(static_cast<LONGLONG>(translatedList[0].u.Memory.Start.QuadPart),
              static_cast<LONGLONG>(rawList[0].u.Memory.Start.QuadPart));

    EXPECT_EQ(rawList[1].Type, CmResourceTypeInterrupt);
    EXPECT_EQ(rawList[1].Flags, CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE);
    EXPECT_EQ(rawList[1].ShareDisposition, CmResourceShareShared);
    EXPECT_EQ(rawList[1].u.Interrupt.Vector, 16u) << "the raw interrupt is the bus's IRQ";
    EXPECT_EQ(translatedList[1].u.Interrupt.Vector, status.vector);
    EXPECT_EQ(translatedList[1].u.Interrupt.Level, ULONG{status.irql});
    // Device interrupts run above DISPATCH_LEVEL so that they can interrupt DPCs and the
    // scheduler.
    EXPECT_GT(status.irql, DISPATCH_LEVEL);
}

// One set of resources for a card and the descriptor types the driver must then receive, in this
// order. `name` becomes part of the test's name, so it has to be unique and made of letters and
// digits.
struct ResourceCase {
    const char* name;
    unsigned memory, ports, interrupts;
    std::vector<UCHAR> translatedTypes;
};

class ResourceSetTest : public MachineTest, public ::testing::WithParamInterface<ResourceCase> {};

TEST_P(ResourceSetTest, TheDriverGetsTheResourcesTheCardDecodes) {
    const ResourceCase& setting = GetParam();
    MachineConfig config = Config(1);
    config.cards[0].resources.memory_range_count = setting.memory;
    config.cards[0].resources.port_range_count = setting.ports;
    config.cards[0].resources.port_range_size = 0x10;
    config.cards[0].resources.interrupt_count = setting.interrupts;
    Boot(std::move(config));
    auto translated = Seen(u"Device0Translated");
    std::vector<UCHAR> types;
    // Without a recorded list `types` stays empty. That is the expected result for the None case
    // and a mismatch for the other three.
    if (translated)
        for (const auto& descriptor : Descriptors(translated->second))
            types.push_back(descriptor.Type);
    EXPECT_EQ(types, setting.translatedTypes);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, ResourceSetTest,
    ::testing::Values(
        ResourceCase{"MemoryAndInterrupt", 1, 0, 1, {CmResourceTypeMemory, CmResourceTypeInterrupt}},
        ResourceCase{
            "WithAPortRange", 1, 1, 1, {CmResourceTypeMemory, CmResourceTypePort, CmResourceTypeInterrupt}},
        ResourceCase{"TwoInterrupts",
                     1,
                     0,
                     2,
                     {CmResourceTypeMemory, CmResourceTypeInterrupt, CmResourceTypeInterrupt}},
        // No resources at all: the start request carries no lists.
        ResourceCase{"None", 0, 0, 0, {}}),
    [](const ::testing::TestParamInfo<ResourceCase>& info) { return info.param.name; });

// The value the driver read back is compared with the card's own view of the register. The check
// against zero rules out two zeros agreeing, as they would if the write had never arrived.
TEST_F(PnpTest, TheDriverReachesTheCardThroughItsMappedRegisters) {
    Boot(Config(1));
    const std::optional<ULONG> readBack = SeenDword(u"Device0Readback");
    ASSERT_TRUE(readBack);
    EXPECT_EQ(M().CardIn(0)->observe().register_value(0x04), *readBack);
    EXPECT_NE(*readBack, 0u);
}

// The failure comes before any AddDevice, so the slot reports DriverFailed and not AddFailed.
TEST_F(PnpTest, ADriverWhoseEntryFailsLeavesItsDevicesWithoutDriver) {
    Boot(Config(1, {{u"FailEntry", 1}}));
    EXPECT_EQ(M().Status(0).state, DeviceState::DriverFailed);
    EXPECT_FALSE(M().DriverLoaded(kTestService));
}

TEST_F(PnpTest, ACardNoInstalledDriverServesHasNoStack) {
    MachineConfig config = Config(1);
    // The fixture sets no ids, and its driver then serves the default cards. This one matches none
    // of the card's hardware ids, so the driver is installed but not chosen and the PDO stays
    // alone.
    config.drivers[0].hardwareIds = {u"PCI\\VEN_FFFF&DEV_0001"};
    Boot(std::move(config));
    EXPECT_EQ(M().Status(0).state, DeviceState::NoDriver);
    EXPECT_EQ(M().Status(0).stackTop, M().Status(0).pdo);
}

} // namespace
} // namespace machine::testing
