// Tests of request completion against a cancel routine that owns the request.
#include "holding_driver.h"
#include "kernel_test.h"

#include <ntemu/io.h>

namespace {

using holding::heldIrp;
using holding::holdingDevice;

// The holding device's requests get a cancel routine that only takes the
// request; the test completes it later as the cancel routine on another
// processor would.
PIRP cancelledIrp = nullptr;

// The I/O manager calls a cancel routine with the cancel spin lock held, and the routine must
// release it at the IRQL saved in the request. The request is not completed here; it is left in
// cancelledIrp for the test to finish.
VOID TakeCancelledRequest(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    cancelledIrp = irp;
}

class CompleteIrpTest : public KernelTest {
protected:
    void SetUp() override {
        heldIrp = cancelledIrp = nullptr;
        ASSERT_EQ(holding::LoadHoldingDriver(u"holder", TakeCancelledRequest, &driver_), STATUS_SUCCESS);
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        // The I/O manager frees a request built this way once it completes, so no test frees it.
        // Completion copies the status to iosb_ and signals done_, which Completed() reads.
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
        // Cancelling detaches the cancel routine before calling it, so CompleteIrp finds none on
        // the request and must keep its hands off.
        IoCancelIrp(heldIrp);
        ASSERT_EQ(cancelledIrp, heldIrp);

        // The return value is 1 here as well, so it does not tell a caller whether the request was
        // completed.
        EXPECT_EQ(CompleteIrp(heldIrp, STATUS_SUCCESS), 1u);
        EXPECT_FALSE(Completed()) << "completed while the cancel routine owned it";

        // The owner completes the request exactly once; a second completion would be a bug check,
        // which the surrounding catch would report.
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
