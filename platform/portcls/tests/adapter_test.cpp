// Registering an adapter driver with port class and adding its adapter
// device: the driver object's routines, the extension's layout, the place
// in the device stack.
#include "pc_fixture.h"

#include <ntemu/pool_testing.h>

namespace pctest {
namespace {

TEST_F(PortClassTest, PortClassTakesEveryMajorFunctionAndKeepsTheDriversAddDevice) {
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = State().adapterDriver;
    // IRP_MJ_MAXIMUM_FUNCTION is the last valid index, not a count, hence the inclusive bound.
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        EXPECT_EQ(driver->MajorFunction[major], PcDispatchIrp) << "major function " << major;
    EXPECT_NE(driver->DriverUnload, nullptr) << "port class's unload routine, for the driver to chain to";
    EXPECT_NE(driver->DriverExtension->AddDevice, nullptr);
}

TEST_F(PortClassTest, TheAdapterDeviceSitsOnTopOfThePhysicalDeviceReadyForRequests) {
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    PDEVICE_OBJECT adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->DriverObject, State().adapterDriver);
    EXPECT_EQ(IoGetAttachedDevice(State().pdo), adapter);
    // Each device in a stack needs its own stack location in a request, so the upper device asks
    // for one more than the device below.
    EXPECT_EQ(adapter->StackSize, State().pdo->StackSize + 1);
    // IoCreateDevice sets this flag, and a device created in AddDevice must have it cleared by its
    // creator, or it cannot be opened.
    EXPECT_EQ(adapter->Flags & DO_DEVICE_INITIALIZING, 0u);
}

TEST_F(PortClassTest, TheDriversPartOfTheExtensionFollowsPortClassesAndStartsZeroed) {
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    auto* extension = static_cast<PUCHAR>(Adapter()->DeviceExtension);
    ASSERT_NE(extension, nullptr);
    PUCHAR driverPart = extension + PORT_CLASS_DEVICE_EXTENSION_SIZE;
    for (ULONG i = 0; i < kDriverExtensionBytes; ++i)
        EXPECT_EQ(driverPart[i], 0) << "byte " << i;
    // The whole part is the driver's to write (a sanitizer build sees an overrun).
    RtlFillMemory(driverPart, kDriverExtensionBytes, 0x5A);
    // A request that port class handles through its own extension bytes still succeeds after the
    // driver's bytes were overwritten, so the two parts do not overlap.
    EXPECT_EQ(SendPnp(IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS) << "port class's own part is intact";
}

TEST_F(PortClassTest, AnExtensionAskedSmallerThanPortClassesPartStillHoldsIt) {
    // Less than port class needs for itself, so the size has to be raised rather than taken as
    // given.
    State().extensionSize = 16;
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    auto* extension = static_cast<PUCHAR>(Adapter()->DeviceExtension);
    // Touches the last byte port class's part must have; a sanitizer build would report it if the
    // extension were really 16 bytes.
    extension[PORT_CLASS_DEVICE_EXTENSION_SIZE - 1] = 0; // inside the device's extension
    EXPECT_EQ(SendPnp(IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS);
}

// The adapter is added first only to get a valid driver object, so that each refusal comes from
// the missing argument.
TEST_F(PortClassTest, AddingAnAdapterNeedsAStartRoutineAndADevice) {
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = State().adapterDriver;
    EXPECT_EQ(PcAddAdapterDevice(driver, State().pdo, nullptr, 1, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcAddAdapterDevice(
                  driver, nullptr, [](PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }, 1, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcInitializeAdapterDriver(driver, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace pctest
