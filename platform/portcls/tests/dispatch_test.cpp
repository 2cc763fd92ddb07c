// Port class's dispatch beside the driver's own routines: a routine the
// driver put in front of port class's sees its requests, the rest reaches
// port class, and port class refuses requests for devices that are not
// adapter devices.
#include "pc_fixture.h"

namespace pctest {
namespace {

constexpr ULONG kSomeControlCode = CTL_CODE(0x8002, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Opens the device by name as a kernel caller does (create, then cleanup
// and close when the file object goes).
NTSTATUS OpenByName(const char16_t* name) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&text, FILE_READ_DATA, &file, &device);
    if (NT_SUCCESS(status))
        ObDereferenceObject(file);
    return status;
}

TEST_F(PortClassTest, ARoutineTheDriverPutInFrontOfPortClassesSeesItsRequests) {
    State().adapterReplacesCreate = true;
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    ASSERT_EQ(SendStart(nullptr, nullptr), STATUS_SUCCESS) << "plug-and-play still goes to port class";
    EXPECT_EQ(OpenByName(u"\\Device\\PcTestPdo0"), STATUS_SUCCESS);
    EXPECT_EQ(OpenByName(u"\\Device\\PcTestControl0"), STATUS_SUCCESS);
    EXPECT_EQ(State().adapterLog, (std::vector<std::string>{"create adapter", "create control"}));
    EXPECT_EQ(SendDeviceControl(Adapter(), kSomeControlCode), STATUS_INVALID_DEVICE_REQUEST)
        << "a request the driver did not take goes to port class";
}

TEST_F(PortClassTest, AnAdapterWithoutSubdevicesHasNothingToOpen) {
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    ASSERT_EQ(SendStart(nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(OpenByName(u"\\Device\\PcTestPdo0"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(SendDeviceControl(Adapter(), kSomeControlCode), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PortClassTest, ARequestForADeviceThatIsNoAdapterDeviceIsRefused) {
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(OpenByName(u"\\Device\\PcTestControl0"), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(SendDeviceControl(State().controlDevice, kSomeControlCode), STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace
} // namespace pctest
