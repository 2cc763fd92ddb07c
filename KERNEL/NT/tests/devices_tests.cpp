// Tests of the control devices as a user program meets them: numbered names,
// the common dispatch with its lock and completion, the driver-wide device's
// requests, extension requests, and the ASIO, card and adapter devices.
#include "driver_test.h"
#include "extioctl.h"
#include "sysioctl.h"

#include <atomic>

namespace {

// Loads the driver into an emulated kernel and uses its control devices as a user process would,
// by opening, controlling and closing them through system calls. SetUp performs the load, which
// creates the driver-wide and ASIO devices. Tests of other kinds add devices through CreateDevice,
// which lists them in ownDevices_ so that TearDown can delete them before the base class ends the
// client process and unloads the driver. Code passed to AsClient runs in that process, while the
// handlers defined here run inside the driver's dispatch and report back through file-level
// variables.
class DeviceTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(Load(), STATUS_SUCCESS);
    }
    void TearDown() override {
        for (PDEVICE_OBJECT device : ownDevices_)
            ControlDeviceDelete(device);
        DriverTest::TearDown();
    }
    // A control device of the kind, as a card would create it.
    PDEVICE_OBJECT CreateDevice(ULONG type, PCWSTR prefix, PCONTROL_IRP_HANDLER handler,
                                PDEVICE_LOCK_ROUTINE lock = nullptr) {
        // The descriptor is a local that starts out zeroed, so a field not set below, such as
        // Instance, is 0 on entry. Tests read the assigned number from DescriptorOf(device) after
        // this local is gone.
        ControlDeviceDescriptor descriptor{};
        descriptor.DeviceType = type;
        descriptor.NamePrefix = prefix;
        descriptor.IrpHandler = handler;
        descriptor.LockRoutine = lock;
        PDEVICE_OBJECT device = nullptr;
        // EXPECT is used because ASSERT cannot return from a function with a result. A failed
        // creation is reported here and the caller receives nullptr.
        EXPECT_EQ(ControlDeviceCreate(&descriptor, &device), STATUS_SUCCESS);
        if (device)
            ownDevices_.push_back(device);
        return device;
    }
    void DeleteDevice(PDEVICE_OBJECT device) {
        // The device leaves the list first, otherwise TearDown would delete it a second time.
        std::erase(ownDevices_, device);
        ControlDeviceDelete(device);
    }

    std::vector<PDEVICE_OBJECT> ownDevices_;
};

TEST_F(DeviceTest, DriverWideDeviceAnswersTheVersionOnlyIntoTwoBytes) {
    AsClient([&] {
        UserHandle sys = Open(u"\\??\\hcx824Sys000");
        ASSERT_NE(sys, 0u);
        IO_STATUS_BLOCK iosb{};
        UCHAR reply[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        // Four bytes offer more room than the answer needs and are still refused: the request
        // takes a buffer of exactly two bytes in this test's cases, and a refusal reports no data.
        EXPECT_EQ(Control(sys, IOCTL_SYS_GET_VERSION, nullptr, 0, reply, 4, &iosb), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(iosb.Information, 0u);
        ASSERT_EQ(Control(sys, IOCTL_SYS_GET_VERSION, nullptr, 0, reply, 2, &iosb), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 2u);
        // The shift binds tighter than the bitwise or, so bytes 0x00 and 0x02 combine to 0x0200.
        // The third byte must keep its 0xEE fill, which shows that nothing was written past the
        // answer.
        EXPECT_EQ(reply[0] | reply[1] << 8, 0x0200);
        EXPECT_EQ(reply[2], 0xEE);
        EXPECT_EQ(ntdll::NtClose(sys), STATUS_SUCCESS);
    });
}

// The request is buffered: the caller's first word comes back only when the
// block is also sent as input, since the driver never writes that word.
TEST_F(DeviceTest, CardStatesFillTheFourSlotsAndNeverWriteTheFirstWord) {
    // The states go straight into the driver's record. Slots 1 and 3 keep what the load left
    // there, and the test expects 0 for them.
    TheDriverRecord->CardState[0] = 1;
    TheDriverRecord->CardState[2] = -38;
    AsClient([&] {
        UserHandle sys = Open(u"\\??\\hcx824Sys000");
        // The sevens must all be replaced, so a slot whose state is 0 has to be written as well
        // rather than skipped.
        CardStatusBlock block{0x12345678, {7, 7, 7, 7}};
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(
            Control(sys, IOCTL_SYS_GET_CARD_STATES, &block, sizeof(block), &block, sizeof(block), &iosb),
            STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, sizeof(block));
        EXPECT_EQ(block.Status, 0x12345678);
        EXPECT_EQ(block.CardState[0], 1);
        EXPECT_EQ(block.CardState[1], 0);
        EXPECT_EQ(block.CardState[2], -38);
        EXPECT_EQ(block.CardState[3], 0);

        CardStatusBlock outOnly{};
        // Without input nothing gives the first word a defined value, so it is not compared here.
        ASSERT_EQ(Control(sys, IOCTL_SYS_GET_CARD_STATES, nullptr, 0, &outOnly, sizeof(outOnly), &iosb),
                  STATUS_SUCCESS);
        EXPECT_EQ(outOnly.CardState[2], -38);
        EXPECT_EQ(Control(sys, IOCTL_SYS_GET_CARD_STATES, nullptr, 0, &block, 16, &iosb),
                  STATUS_BUFFER_TOO_SMALL);
    });
}

TEST_F(DeviceTest, DriverWideDeviceRefusesAnUnknownRequest) {
    AsClient([&] {
        UserHandle sys = Open(u"\\??\\hcx824Sys000");
        IO_STATUS_BLOCK iosb{};
        ULONG reply = 0;
        // The upper half of the code, 0xC210, is the value published for this very device, so the
        // refusal concerns the request and not a foreign device type.
        EXPECT_EQ(Control(sys, 0xC210E0FC, nullptr, 0, &reply, 4, &iosb), STATUS_INVALID_DEVICE_REQUEST);
    });
}

// ---- extension requests ------------------------------------------------------------------------

std::atomic<LONG> lockStateInHandler{99};

// Serves card 2 only; card 9 is a card it knows to be missing.
LONG ReadCardTwoParameter(ULONG, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
                          PULONG_PTR information, PULONG claimed) {
    // A kernel mutex reads 1 when free and 0 when held once. The variable starts at 99, so a 0
    // seen by the test can only come from here. It is stored before the early returns, so a
    // declined request records it too.
    lockStateInHandler = KeReadStateMutex(&TheDriverRecord->DeviceLock);
    // The lengths are checked before anything is copied. A request that is too short stays
    // unclaimed, exactly like one meant for another card.
    if (inputLength < 4 || outputLength < 8)
        return 0;
    ULONG card;
    RtlCopyMemory(&card, input, 4);
    if (card == 9) {
        *claimed = 1;
        // A claimed request with a negative result reaches the caller as STATUS_INVALID_PARAMETER.
        return -10;
    }
    if (card != 2)
        return 0; // another card's request
    *claimed = 1;
    const ULONG reply[2] = {1, 0xCAFE};
    // The reply is two ULONGs, the 8 bytes checked above, and the count stored in information
    // becomes the caller's iosb.Information.
    RtlCopyMemory(output, reply, sizeof(reply));
    *information = sizeof(reply);
    return 0;
}

TEST_F(DeviceTest, ExtensionRequestReachesItsHandlerUnderTheDeviceLock) {
    TExtIoctlHandler* handler = RegisterExtIoctl(IOCTL_SYS_READ_PARAMETER, ReadCardTwoParameter);
    ASSERT_NE(handler, nullptr);
    AsClient([&] {
        UserHandle sys = Open(u"\\??\\hcx824Sys000");
        ULONG request[3] = {2, 0, 0};
        ULONG reply[4] = {};
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(
            Control(sys, IOCTL_SYS_READ_PARAMETER, request, sizeof(request), reply, sizeof(reply), &iosb),
            STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 8u);
        EXPECT_EQ(reply[0], 1u);
        EXPECT_EQ(reply[1], 0xCAFEu);
        EXPECT_EQ(lockStateInHandler, 0) << "the handler ran without the device lock";
    });
    // A failed ASSERT inside the client lambda returns from the lambda alone, so the handler is
    // still unregistered here, before the driver unloads.
    UnregisterExtIoctl(handler);
}

// Card 9 is claimed with -10 and fails, while card 3 is left unclaimed with 0 and succeeds with
// Information 0. A caller therefore has to look at Information, not just the status, to know
// whether a card answered.
TEST_F(DeviceTest, ExtensionRequestRepliesFollowTheHandlersResult) {
    TExtIoctlHandler* handler = RegisterExtIoctl(IOCTL_SYS_READ_PARAMETER, ReadCardTwoParameter);
    AsClient([&] {
        UserHandle sys = Open(u"\\??\\hcx824Sys000");
        ULONG reply[4] = {};
        IO_STATUS_BLOCK iosb{};
        // Claimed with a failure result: a bad parameter, nothing returned.
        ULONG failing[3] = {9, 0, 0};
        EXPECT_EQ(
            Control(sys, IOCTL_SYS_READ_PARAMETER, failing, sizeof(failing), reply, sizeof(reply), &iosb),
            STATUS_INVALID_PARAMETER);
        EXPECT_EQ(iosb.Information, 0u);
        // Declined by every handler: completes with no data.
        ULONG declined[3] = {3, 0, 0};
        EXPECT_EQ(
            Control(sys, IOCTL_SYS_READ_PARAMETER, declined, sizeof(declined), reply, sizeof(reply), &iosb),
            STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 0u);
    });
    UnregisterExtIoctl(handler);
}

// With no handler registered the code fails, unlike the declined request above, where a registered
// handler passes and the request succeeds without data.
TEST_F(DeviceTest, ExtensionCodeWithoutHandlersIsAnInvalidParameter) {
    AsClient([&] {
        UserHandle sys = Open(u"\\??\\hcx824Sys000");
        IO_STATUS_BLOCK iosb{};
        UCHAR reply[1448];
        EXPECT_EQ(Control(sys, IOCTL_SYS_METERS_READ, nullptr, 0, reply, sizeof(reply), &iosb),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(iosb.Information, 0u);
    });
}

// ---- the other devices ------------------------------------------------------------------------------

TEST_F(DeviceTest, AsioDeviceRefusesEveryRequest) {
    AsClient([&] {
        NTSTATUS status = STATUS_SUCCESS;
        // The open itself fails, so there is never a handle to send a request with. Open returns 0
        // for any failure, and the separate status shows that the driver refused rather than that
        // the name was missing.
        EXPECT_EQ(Open(u"\\??\\hcx824Asio000", &status), 0u);
        EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
    });
}

// Three devices of one kind take the numbers 0, 1 and 2. Deleting the first frees 0, and the next
// device takes that 0 instead of 3.
TEST_F(DeviceTest, NewDeviceTakesTheLowestFreeNumberOfItsKind) {
    const PCWSTR waveIn = u"\\Device\\hcx824WaveIn";
    PDEVICE_OBJECT first = CreateDevice(WAVE_IN_DEVICE_TYPE, waveIn, CardDeviceIrp, DeviceLock);
    // The returned pointer is not needed, since ownDevices_ keeps the device until TearDown.
    CreateDevice(WAVE_IN_DEVICE_TYPE, waveIn, CardDeviceIrp, DeviceLock);
    PDEVICE_OBJECT third = CreateDevice(WAVE_IN_DEVICE_TYPE, waveIn, CardDeviceIrp, DeviceLock);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(DescriptorOf(third)->Instance, 2u);
    EXPECT_TRUE(ntemu::NameExists(u"\\DosDevices\\hcx824WaveIn002"));
    // Each kind counts on its own.
    PDEVICE_OBJECT waveOut = CreateDevice(WAVE_OUT_DEVICE_TYPE, u"\\Device\\hcx824WaveOut", CardDeviceIrp);
    EXPECT_EQ(DescriptorOf(waveOut)->Instance, 0u);

    DeleteDevice(first);
    // Deleting a device must remove its link as well, or the next device numbered 0 would collide
    // with the old name.
    EXPECT_FALSE(ntemu::NameExists(u"\\DosDevices\\hcx824WaveIn000"));
    PDEVICE_OBJECT reused = CreateDevice(WAVE_IN_DEVICE_TYPE, waveIn, CardDeviceIrp, DeviceLock);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(DescriptorOf(reused)->Instance, 0u);
    EXPECT_EQ(DescriptorOf(reused)->InUse, 1u);
    EXPECT_EQ(DescriptorOf(reused)->DeviceType, ULONG{WAVE_IN_DEVICE_TYPE});
}

TEST_F(DeviceTest, CardDeviceOpensClosesAndRefusesDeviceControl) {
    CreateDevice(CARD_DEVICE_TYPE, u"\\Device\\hcx824Crd", CardDeviceIrp);
    AsClient([&] {
        UserHandle card = Open(u"\\??\\hcx824Crd000");
        ASSERT_NE(card, 0u);
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(Control(card, 0xC211E000, nullptr, 0, nullptr, 0, &iosb), STATUS_INVALID_DEVICE_REQUEST);
        // The refused request does not spoil the handle, which still closes normally.
        EXPECT_EQ(ntdll::NtClose(card), STATUS_SUCCESS);
    });
}

PIRP pendingIrp = nullptr;

// Opens, cleanups and closes succeed at once so that a handle can exist. Device controls alone are
// kept pending.
NTSTATUS PendEverything(ControlDeviceDescriptor*, PIRP irp, PIO_STACK_LOCATION stack) {
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return STATUS_SUCCESS;
    // Marking the IRP pending and returning STATUS_PENDING belong together. The mark comes before
    // the pointer is handed out, because an IRP must not be touched once somebody else may
    // complete it.
    IoMarkIrpPending(irp);
    pendingIrp = irp;
    return STATUS_PENDING;
}

TEST_F(DeviceTest, PendingRequestIsLeftToItsHandlerToComplete) {
    // The variable is shared by the whole file, so it is cleared to make the later check prove
    // that this request reached the handler.
    pendingIrp = nullptr;
    CreateDevice(WAVE_OUT_DEVICE_TYPE, u"\\Device\\hcx824WaveOut", PendEverything, DeviceLock);
    AsClient([&] {
        UserHandle wave = Open(u"\\??\\hcx824WaveOut000");
        ASSERT_NE(wave, 0u);
        IO_STATUS_BLOCK iosb{};
        // The odd status is a marker: the success read further down must have been written by the
        // completion.
        iosb.Status = 0x77;
        // Open passes no synchronous option, so the call can return STATUS_PENDING instead of
        // waiting inside the system call.
        EXPECT_EQ(Control(wave, 0xC214E0C0, nullptr, 0, nullptr, 0, &iosb), STATUS_PENDING);
        ASSERT_NE(pendingIrp, nullptr);
        EXPECT_EQ(ntemu::IoOutstandingUserRequests(), 1u);
        // The device lock was given back although the request is still open.
        EXPECT_EQ(KeReadStateMutex(&TheDriverRecord->DeviceLock), 1);

        EXPECT_EQ(CompleteIrp(pendingIrp, STATUS_SUCCESS), 1u);
        // No event was given with the request, so its completion signals the file object and the
        // wait is on the file handle.
        EXPECT_EQ(ntdll::NtWaitForSingleObject(wave, FALSE, nullptr), STATUS_WAIT_0);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(ntemu::IoOutstandingUserRequests(), 0u);
    });
}

TEST_F(DeviceTest, PrivateOpenOfAnAdapterDeviceSucceedsAndItsRequestsCompleteEmpty) {
    // An adapter device carries the descriptor with InUse 0.
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\hcx824Adapter");
    RtlInitUnicodeString(&link, u"\\DosDevices\\hcx824Adapter");
    PDEVICE_OBJECT adapter = nullptr;
    // IoCreateDevice hands out a zeroed extension, which is what makes InUse read 0 for this
    // device.
    ASSERT_EQ(
        IoCreateDevice(driver_, DRIVER_DEVICE_EXTENSION_BYTES, &name, FILE_DEVICE_KS, 0, FALSE, &adapter),
        STATUS_SUCCESS);
    // The I/O manager clears this flag by itself only for devices made during driver entry. While
    // it is set, opens of the device fail.
    adapter->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);

    AsClient([&] {
        // The part after the device's name is passed to the driver as the name of the file being
        // opened.
        UserHandle file = Open(u"\\??\\hcx824Adapter\\{4e805241-6b4d-4BFE-81a2-788fa0a364e9}");
        ASSERT_NE(file, 0u);
        IO_STATUS_BLOCK iosb{};
        UCHAR reply[8] = {0x11};
        EXPECT_EQ(Control(file, 0x2F0003, nullptr, 0, reply, sizeof(reply), &iosb), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 0u);
        EXPECT_EQ(reply[0], 0x11);
        EXPECT_EQ(ntdll::NtClose(file), STATUS_SUCCESS);
    });
    // This device did not come from CreateDevice, so TearDown does not know it. The link goes
    // before the device it points to, and the client has already closed its handle.
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(adapter);
}

} // namespace
