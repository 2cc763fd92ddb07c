// Requests that stay pending: completion into the caller's status block, its
// event, the file handle and its APC; cancel by CancelIo and by the end of
// the issuing thread; synchronous handles that wait.
#include "io_fixture.h"

#include <array>
#include <atomic>
#include <thread>

namespace {

// Leaves device-control requests pending in the test driver and checks how each one ends:
// completed by the driver, cancelled by the caller, or cancelled because its thread or handle went
// away. The tests issue requests with Control, which lands in the driver's queue, and end them
// with CompleteOldestPending, which takes the oldest. Results are then read from the status block,
// event, file handle or APC. Most status blocks start as kUntouched, whose recognisable values
// show whether the I/O manager has written to the block yet.
constexpr IO_STATUS_BLOCK kUntouched = {{STATUS_PENDING}, 0x7777};

TEST_F(IoTest, APendingRequestCompletesIntoTheCallersBufferStatusBlockAndEvent) {
    AsUser([&] {
        UserHandle file = Open();
        UserHandle event = CreateEvent();
        std::array<UCHAR, 4> input{1, 2, 3, 4};
        std::array<UCHAR, 12> output{};
        IO_STATUS_BLOCK iosb = kUntouched;
        // Passes a length of 8 although the array has 12 bytes, so the spare bytes can show a copy
        // that runs too far.
        ASSERT_EQ(Control(file, iotest::IOCTL_TEST_PEND, input.data(), 4, output.data(), 8, &iosb, event),
                  STATUS_PENDING);
        EXPECT_EQ(iosb.Status, STATUS_PENDING);
        EXPECT_FALSE(IsSignalled(event));
        // The file object is itself waitable: it is not signalled while the request is pending and
        // becomes signalled on completion, next to the caller's event.
        EXPECT_FALSE(IsSignalled(file));
        EXPECT_EQ(ntemu::IoOutstandingUserRequests(), 1u);

        // The driver completes it from a thread of its own.
        ntemu::EmulatedThread driverThread(nullptr, [] { iotest::CompleteOldestPending(STATUS_SUCCESS, 8); });
        driverThread.join();

        EXPECT_EQ(ntdll::NtWaitForSingleObject(event, FALSE, nullptr), STATUS_WAIT_0);
        EXPECT_TRUE(IsSignalled(file));
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 8u);
        // The driver filled 8 bytes and reported 8, so index 7 is the last byte copied and index 8
        // keeps its initial zero.
        EXPECT_EQ(output[7], iotest::kFillByte);
        EXPECT_EQ(output[8], 0);
        EXPECT_EQ(ntemu::IoOutstandingUserRequests(), 0u);
    });
}

// What the completion APC saw. The count would reveal a second delivery, and the status is copied
// during the APC to prove that the status block was filled in before the APC ran.
struct ApcRecord {
    int calls = 0;
    PIO_STATUS_BLOCK iosb = nullptr;
    NTSTATUS status = 0;
};

VOID RecordCompletion(PVOID context, PIO_STATUS_BLOCK iosb, ULONG) {
    auto* record = static_cast<ApcRecord*>(context);
    record->calls++;
    record->iosb = iosb;
    record->status = iosb->Status;
}

TEST_F(IoTest, ACompletionApcRunsInTheIssuingThreadAtItsNextAlertableWait) {
    AsUser([&] {
        UserHandle file = Open();
        ApcRecord record;
        IO_STATUS_BLOCK iosb = kUntouched;
        ASSERT_EQ(Control(file, iotest::IOCTL_TEST_PEND, nullptr, 0, nullptr, 0, &iosb, 0, RecordCompletion,
                          &record),
                  STATUS_PENDING);
        // The completion happens in the issuing thread itself, and the APC still does not run
        // here: it is queued until that thread waits alertably.
        ASSERT_NE(iotest::CompleteOldestPending(STATUS_SUCCESS, 0), nullptr);
        EXPECT_EQ(record.calls, 0) << "a user APC runs only in an alertable wait";
        LARGE_INTEGER interval;
        // Relative time in units of 100 ns, so 1 ms. The APC is already queued, so the delay ends
        // with STATUS_USER_APC instead of running out.
        interval.QuadPart = -10000;
        EXPECT_EQ(ntdll::NtDelayExecution(TRUE, &interval), STATUS_USER_APC);
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.iosb, &iosb);
        EXPECT_EQ(record.status, STATUS_SUCCESS);
    });
}

// IOCTL_TEST_FAIL is completed with an error inside the dispatch routine and was never marked
// pending. The caller then learns of the failure from the return value alone, so code that waits
// on the event after such an error would hang.
TEST_F(IoTest, AnErrorBeforePendingIsReturnedWithoutTouchingTheStatusBlockOrEvent) {
    AsUser([&] {
        UserHandle file = Open();
        UserHandle event = CreateEvent();
        IO_STATUS_BLOCK iosb = kUntouched;
        EXPECT_EQ(Control(file, iotest::IOCTL_TEST_FAIL, nullptr, 0, nullptr, 0, &iosb, event),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(iosb.Status, STATUS_PENDING);
        EXPECT_EQ(iosb.Information, 0x7777u);
        EXPECT_FALSE(IsSignalled(event));
    });
}

// A request holds the file and the caller's event until it ends, however it
// ends; then closing the two handles deletes both objects.
TEST_F(IoTest, ARequestLetsItsFileAndEventGoHoweverItEnds) {
    AsUser([&] {
        // The driver fills the output of IOCTL_TEST_FILL_OUT_DIRECT, so the I/O manager must lock
        // that buffer for writing. On a read-only page this fails, and the request ends before the
        // driver gets it.
        ProtectedPage readOnly(PROT_READ);
        struct Case {
            const char* what;
            ULONG code;
            PVOID output;
            NTSTATUS expected;
        };
        std::array<UCHAR, 8> output{};
        const Case cases[] = {
            {"completed at once", iotest::IOCTL_TEST_ECHO, output.data(), STATUS_SUCCESS},
            {"left pending, completed later", iotest::IOCTL_TEST_PEND, output.data(), STATUS_PENDING},
            {"failed by the driver", iotest::IOCTL_TEST_FAIL, output.data(), STATUS_INVALID_PARAMETER},
            {"refused before the driver", iotest::IOCTL_TEST_FILL_OUT_DIRECT, readOnly.data(),
             STATUS_ACCESS_VIOLATION},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Counted anew for each case, before its handles exist, so a leaked reference is
            // reported under the case that caused it.
            const ULONG files = ntemu::CountObjects(u"File");
            const ULONG events = ntemu::CountObjects(u"Event");
            UserHandle file = Open();
            UserHandle event = CreateEvent();
            IO_STATUS_BLOCK iosb = kUntouched;
            EXPECT_EQ(Control(file, c.code, nullptr, 0, c.output, 8, &iosb, event), c.expected);
            if (c.expected == STATUS_PENDING) {
                ntemu::EmulatedThread driverThread(nullptr,
                                                   [] { iotest::CompleteOldestPending(STATUS_SUCCESS, 8); });
                driverThread.join();
                // Makes sure the request has ended before the handles are closed; otherwise the
                // request's own references would still keep both objects in the counts.
                EXPECT_EQ(ntdll::NtWaitForSingleObject(event, FALSE, nullptr), STATUS_WAIT_0);
            }
            EXPECT_EQ(ntdll::NtClose(event), STATUS_SUCCESS);
            EXPECT_EQ(ntdll::NtClose(file), STATUS_SUCCESS);
            EXPECT_EQ(ntemu::CountObjects(u"Event"), events);
            EXPECT_EQ(ntemu::CountObjects(u"File"), files);
        }
    });
}

TEST_F(IoTest, CancelIoCancelsTheThreadsRequestsOnThatFileOnly) {
    AsUser([&] {
        UserHandle first = Open();
        UserHandle second = Open();
        IO_STATUS_BLOCK onFirst = kUntouched;
        IO_STATUS_BLOCK onSecond = kUntouched;
        ASSERT_EQ(Control(first, iotest::IOCTL_TEST_PEND, nullptr, 0, nullptr, 0, &onFirst), STATUS_PENDING);
        ASSERT_EQ(Control(second, iotest::IOCTL_TEST_PEND, nullptr, 0, nullptr, 0, &onSecond),
                  STATUS_PENDING);
        IO_STATUS_BLOCK cancelStatus{};
        // The cancel routine takes the request off the driver's queue and completes it, and the
        // status block is filled by the time this call returns. The request on the second file
        // stays queued although the same thread issued it.
        EXPECT_EQ(ntdll::NtCancelIoFile(first, &cancelStatus), STATUS_SUCCESS);
        EXPECT_EQ(onFirst.Status, STATUS_CANCELLED);
        EXPECT_EQ(onSecond.Status, STATUS_PENDING);
        EXPECT_EQ(iotest::PendingCount(), 1u);
        ASSERT_NE(iotest::CompleteOldestPending(STATUS_SUCCESS, 0), nullptr);
        EXPECT_EQ(onSecond.Status, STATUS_SUCCESS);
    });
}

// Pend sets no cancel routine for this control code, so a cancel has nothing to call.
// NtCancelIoFile still returns success, which therefore does not mean that the requests have
// ended.
TEST_F(IoTest, ARequestWithoutACancelRoutineStaysUntilTheDriverCompletesIt) {
    AsUser([&] {
        UserHandle file = Open();
        IO_STATUS_BLOCK iosb = kUntouched;
        ASSERT_EQ(Control(file, iotest::IOCTL_TEST_PEND_UNCANCELABLE, nullptr, 0, nullptr, 0, &iosb),
                  STATUS_PENDING);
        EXPECT_EQ(ntdll::NtCancelIoFile(file, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Status, STATUS_PENDING);
        EXPECT_EQ(iotest::PendingCount(), 1u);
        ASSERT_NE(iotest::CompleteOldestPending(STATUS_SUCCESS, 0), nullptr);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    });
}

TEST_F(IoTest, TheEndOfTheIssuingThreadCancelsItsRequests) {
    // Both blocks live outside the user code because the uncancelable request writes to its block
    // after the issuing thread has ended. A block on that thread's stack would be gone by then.
    IO_STATUS_BLOCK cancelable = kUntouched;
    IO_STATUS_BLOCK uncancelable = kUntouched;
    UserHandle event = 0;
    AsUser([&] {
        // The file is not closed, so no cleanup reaches the driver, and the cancellation checked
        // below comes from the end of the thread.
        UserHandle file = Open();
        event = CreateEvent();
        EXPECT_EQ(Control(file, iotest::IOCTL_TEST_PEND, nullptr, 0, nullptr, 0, &cancelable),
                  STATUS_PENDING);
        EXPECT_EQ(
            Control(file, iotest::IOCTL_TEST_PEND_UNCANCELABLE, nullptr, 0, nullptr, 0, &uncancelable, event),
            STATUS_PENDING);
    });
    EXPECT_EQ(cancelable.Status, STATUS_CANCELLED);
    // The request that cannot be cancelled outlives its thread and still
    // completes into the caller's memory.
    EXPECT_EQ(uncancelable.Status, STATUS_PENDING);
    EXPECT_EQ(ntemu::IoOutstandingUserRequests(), 1u);
    ASSERT_NE(iotest::CompleteOldestPending(STATUS_SUCCESS, 0), nullptr);
    EXPECT_EQ(uncancelable.Status, STATUS_SUCCESS);
    // The event handle belongs to the process, not to the thread that created it, so later user
    // code can still use it.
    AsUser([&] { EXPECT_TRUE(IsSignalled(event)); });
    EXPECT_EQ(ntemu::IoOutstandingUserRequests(), 0u);
}

// NtClose sends cleanup, where DispatchCleanup completes the file's cancelable requests with
// STATUS_CANCELLED. That releases their references to the file, so close follows before NtClose
// returns.
TEST_F(IoTest, ClosingTheLastHandleLetsTheDriverEndItsPendingRequests) {
    AsUser([&] {
        UserHandle file = Open();
        IO_STATUS_BLOCK iosb = kUntouched;
        ASSERT_EQ(Control(file, iotest::IOCTL_TEST_PEND, nullptr, 0, nullptr, 0, &iosb), STATUS_PENDING);
        EXPECT_EQ(ntdll::NtClose(file), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
        EXPECT_EQ(iotest::LoggedCalls().back(), "close");
    });
}

TEST_F(IoTest, ASynchronousHandleWaitsInTheCallForThePendingRequestsResult) {
    UserHandle file = 0;
    AsUser([&] { file = Open(u"\\??\\IoTest000", FILE_SYNCHRONOUS_IO_NONALERT); });
    ASSERT_NE(file, 0u);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    IO_STATUS_BLOCK iosb = kUntouched;
    std::array<UCHAR, 8> output{};
    // The call blocks until the request completes, so it needs a thread of its own while the test
    // thread plays the driver.
    ntemu::EmulatedThread caller(process_, [&] {
        result = Control(file, iotest::IOCTL_TEST_PEND, nullptr, 0, output.data(), 8, &iosb);
    });
    // Waits until the request is in the driver's queue; completing earlier would find nothing to
    // take.
    while (iotest::PendingCount() == 0)
        std::this_thread::yield();
    EXPECT_EQ(result.load(), STATUS_PENDING) << "the call returned before the request completed";
    // STATUS_BUFFER_OVERFLOW is a warning, not an error, so data is still copied. The driver fills
    // all 8 bytes of the system buffer but reports 6, so output[5] is filled and output[6] stays
    // zero.
    ASSERT_NE(iotest::CompleteOldestPending(STATUS_BUFFER_OVERFLOW, 6), nullptr);
    caller.join();
    EXPECT_EQ(result.load(), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(iosb.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(iosb.Information, 6u);
    EXPECT_EQ(output[5], iotest::kFillByte);
    EXPECT_EQ(output[6], 0);
}

} // namespace
