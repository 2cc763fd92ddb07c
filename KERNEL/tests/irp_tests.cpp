// Tests of request completion against a cancel routine that owns the request.
#include "kernel_test.h"

#include <ntemu/io.h>

namespace {

// A device that holds every device-control request with a cancel routine;
// the cancel routine only takes the request, the test completes it later as
// the cancel routine on another processor would.
PIRP heldIrp = nullptr;
PIRP cancelledIrp = nullptr;

VOID TakeCancelledRequest(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    cancelledIrp = irp;
}

NTSTATUS HoldRequest(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, TakeCancelledRequest);
    heldIrp = irp;
    return STATUS_PENDING;
}

NTSTATUS AnswerOpenAndClose(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT holdingDevice = nullptr;

NTSTATUS HoldingDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = AnswerOpenAndClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = AnswerOpenAndClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = HoldRequest;
    driver->DriverUnload = [](PDRIVER_OBJECT) { IoDeleteDevice(holdingDevice); };
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &holdingDevice);
    if (NT_SUCCESS(status))
        holdingDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

class CompleteIrpTest : public KernelTest {
protected:
    void SetUp() override {
        heldIrp = cancelledIrp = nullptr;
        ASSERT_EQ(ntemu::IoLoadDriver(u"holder",
                                      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\holder",
                                      HoldingDriverEntry, &driver_),
                  STATUS_SUCCESS);
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(0x222000, holdingDevice, nullptr, 0, nullptr, 0, FALSE,
                                                 &done_, &iosb_);
        ASSERT_NE(irp, nullptr);
        ASSERT_EQ(IoCallDriver(holdingDevice, irp), STATUS_PENDING);
        ASSERT_EQ(heldIrp, irp);
    }
    void TearDown() override { EXPECT_EQ(ntemu::IoUnloadDriver(driver_), STATUS_SUCCESS); }
    bool Completed() { return KeReadStateEvent(&done_) != 0; }

    PDRIVER_OBJECT driver_ = nullptr;
    KEVENT done_;
    IO_STATUS_BLOCK iosb_{};
};

TEST_F(CompleteIrpTest, CompletesAHeldRequestWithItsStatusAndTakesTheCancelRoutineAway) {
    EXPECT_EQ(CompleteIrp(heldIrp, STATUS_END_OF_FILE), 1u);
    ASSERT_TRUE(Completed());
    EXPECT_EQ(iosb_.Status, STATUS_END_OF_FILE);
}

TEST_F(CompleteIrpTest, LeavesARequestToTheCancelRoutineThatOwnsIt) {
    auto report = ntemu::CatchBugCheck([&] {
        IoCancelIrp(heldIrp);
        ASSERT_EQ(cancelledIrp, heldIrp);

        EXPECT_EQ(CompleteIrp(heldIrp, STATUS_SUCCESS), 1u);
        EXPECT_FALSE(Completed()) << "completed while the cancel routine owned it";

        cancelledIrp->IoStatus.Status = STATUS_CANCELLED;
        cancelledIrp->IoStatus.Information = 0;
        IoCompleteRequest(cancelledIrp, IO_NO_INCREMENT);
    });
    ASSERT_FALSE(report) << report->Format();
    ASSERT_TRUE(Completed());
    EXPECT_EQ(iosb_.Status, STATUS_CANCELLED);
}

TEST(CompleteIrp, NullRequestIsRefused) {
    EXPECT_EQ(CompleteIrp(nullptr, STATUS_SUCCESS), 0u);
}

} // namespace
