// Plug-and-play and power requests of an adapter device: the start with the
// device's resources, failures of the devices below and of the start
// routine, requests passed down, the removal, power states.
#include "pc_fixture.h"

#include <ntemu/pnp.h>
#include <ntemu/pool_testing.h>

namespace pctest {
namespace {

// Sends plug-and-play and power requests to the top of a one-adapter stack and compares three
// views of each: the final status, what the bus driver below logged, and what the adapter's start
// routine recorded. The tests set the statuses that the bus and the start routine answer with in
// State() before sending, and clear the bus log when they need to count a single request.
// AddAdapter comes first in each test, because until then no adapter device stands on the PDO.
constexpr ULONG kPoolTag = HCX_TAG('P', 'c', 'C', 'r');

TEST_F(PortClassTest, TheStartRoutineGetsTheTranslatedResourcesAfterTheBusStarted) {
    ntemu::ExpectNoPoolLeaks leaks({kPoolTag});
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    ResourceListBuilder translated, untranslated;
    // The two lists agree on memory and port but differ in the interrupt, 7 and 0x3B against 11
    // and 11, so the checks below can tell whether port class mixed them up.
    translated.Memory(0xFEB00000, 0x1000).Interrupt(7, 0x3B, 1).Port(0xD000, 0x40);
    untranslated.Memory(0xFEB00000, 0x1000).Interrupt(11, 11, 0xFFFFFFFF).Port(0xD000, 0x40);
    EXPECT_EQ(SendStart(translated.List(), untranslated.List()), STATUS_SUCCESS);

    const StartRecord& start = State().start;
    // Fatal, because the fields of a record that was never filled would only repeat this failure.
    ASSERT_TRUE(start.called);
    EXPECT_EQ(start.device, Adapter());
    EXPECT_EQ(start.busStartsBefore, 1u) << "the devices below start first";
    EXPECT_EQ(start.entries, 3u);
    EXPECT_EQ(start.interrupts, 1u);
    EXPECT_EQ(start.memories, 1u);
    EXPECT_EQ(start.ports, 1u);
    EXPECT_EQ(start.translatedInterrupt.u.Interrupt.Vector, 0x3Bu);
    EXPECT_EQ(start.translatedInterrupt.u.Interrupt.Level, 7u);
    EXPECT_EQ(start.untranslatedInterrupt.u.Interrupt.Vector, 11u);
    EXPECT_EQ(StartOf(&start.translatedMemory), 0xFEB00000LL);
    EXPECT_EQ(start.translatedMemory.u.Memory.Length, 0x1000u);
    // The list holds one memory entry, so looking for a second must find nothing.
    EXPECT_TRUE(start.secondMemoryMissing);
}

TEST_F(PortClassTest, AStartWithoutResourcesGivesAnEmptyList) {
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(SendStart(nullptr, nullptr), STATUS_SUCCESS);
    // The counts below are zero by default and mean something only once the routine is known to
    // have run.
    ASSERT_TRUE(State().start.called);
    EXPECT_EQ(State().start.entries, 0u);
    EXPECT_EQ(State().start.interrupts, 0u);
}

TEST_F(PortClassTest, AFailedStartBelowSkipsTheStartRoutine) {
    State().busStartStatus = STATUS_INSUFFICIENT_RESOURCES;
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    ResourceListBuilder resources;
    // Real resources are passed so that the bus's failure is the one reason left for skipping the
    // start routine.
    resources.Memory(0xFEB00000, 0x1000);
    EXPECT_EQ(SendStart(resources.List(), resources.List()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(State().start.called);
}

TEST_F(PortClassTest, TheStartRoutinesStatusIsTheStartRequests) {
    // Here the guard watches the failing path: what port class allocates under the tag for a start
    // must be given back although the start routine refuses.
    ntemu::ExpectNoPoolLeaks leaks({kPoolTag});
    State().startStatus = STATUS_DEVICE_CONFIGURATION_ERROR;
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    ResourceListBuilder resources;
    resources.Interrupt(7, 0x3B, 1).Interrupt(8, 0x3C, 1);
    EXPECT_EQ(SendStart(resources.List(), resources.List()), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_TRUE(State().start.called);
    EXPECT_EQ(State().start.interrupts, 2u);
}

TEST_F(PortClassTest, RequestsPortClassAgreesToGoDownAsSuccessAndOthersAsTheyStand) {
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    struct Case {
        UCHAR minor;
        const char* seenByBus;
    };
    // Plug-and-play requests begin as STATUS_NOT_SUPPORTED, 0xc00000bb. Port class changes that to
    // success for the four stop and remove queries and cancels before passing them on, while the
    // capabilities query reaches the bus unchanged and gets its success from there.
    for (const Case& c : {Case{IRP_MN_QUERY_STOP_DEVICE, "pnp 0x05 status 0x00"},
                          Case{IRP_MN_CANCEL_STOP_DEVICE, "pnp 0x06 status 0x00"},
                          Case{IRP_MN_QUERY_REMOVE_DEVICE, "pnp 0x01 status 0x00"},
                          Case{IRP_MN_CANCEL_REMOVE_DEVICE, "pnp 0x03 status 0x00"},
                          Case{IRP_MN_QUERY_CAPABILITIES, "pnp 0x09 status 0xc00000bb"}}) {
        State().busLog.clear();
        EXPECT_EQ(SendPnp(c.minor), STATUS_SUCCESS);
        ASSERT_EQ(State().busLog.size(), 1u);
        EXPECT_EQ(State().busLog[0], c.seenByBus);
    }
    State().busCapabilitiesStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(SendPnp(IRP_MN_QUERY_CAPABILITIES), STATUS_UNSUCCESSFUL) << "the bus's answer comes back";
    // Neither driver takes up this request, so it comes back with the status it began with.
    EXPECT_EQ(SendPnp(IRP_MN_QUERY_DEVICE_RELATIONS), STATUS_NOT_SUPPORTED);
}

TEST_F(PortClassTest, RemovalPassesDownThenTakesTheAdapterDeviceAway) {
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    ASSERT_EQ(SendStart(nullptr, nullptr), STATUS_SUCCESS);
    // Kept to show that the surprise removal leaves this very device on the stack, not merely some
    // device.
    PDEVICE_OBJECT adapter = Adapter();
    EXPECT_EQ(SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(Adapter(), adapter) << "a surprise removal is followed by the removal";
    State().busLog.clear();
    EXPECT_EQ(SendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(State().busLog.size(), 1u);
    EXPECT_EQ(State().busLog[0], "pnp 0x02 status 0x00");
    EXPECT_EQ(Adapter(), nullptr);
    // New devices go to the head of a driver's device list, so an adapter device that still
    // existed would stand here in front of the control device.
    EXPECT_EQ(State().adapterDriver->DeviceObject, State().controlDevice) << "the adapter device is deleted";
    // A device added again after the removal starts as the first one did.
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    EXPECT_NE(Adapter(), nullptr);
    EXPECT_EQ(SendStart(nullptr, nullptr), STATUS_SUCCESS);
}

TEST_F(PortClassTest, ADevicePowerStateIsReportedAndPassedDown) {
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    ASSERT_EQ(SendStart(nullptr, nullptr), STATUS_SUCCESS);
    // Going down to D3 first makes both requests real changes for a started device. D0 has the
    // value 1 and D3 the value 4, so the bus logs state 0x04 and then 0x01.
    for (DEVICE_POWER_STATE state : {PowerDeviceD3, PowerDeviceD0}) {
        State().busLog.clear();
        EXPECT_EQ(SendSetDevicePower(state), STATUS_SUCCESS);
        ASSERT_EQ(State().busLog.size(), 1u);
        EXPECT_EQ(State().busLog[0], std::string("power 0x02 state 0x0") + char('0' + state));
        EXPECT_EQ(ntemu::ReportedDevicePowerState(State().pdo), state);
    }
}

} // namespace
} // namespace pctest
