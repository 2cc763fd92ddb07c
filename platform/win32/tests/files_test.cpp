// Device files through the Win32 API: opening by DOS name, synchronous and
// overlapped device control, overlapped results, cancelling and closing.
#include "win32_fixture.h"

#include <windows.h>

#include <array>
#include <vector>

namespace w32test {
namespace {

// The tests drive a test device whose control codes decide how a request ends.
// IOCTL_W32T_COMPLETE_WITH finishes at once with the status and byte count passed in a Completion,
// while IOCTL_W32T_PEND stays open until the machine completes it or it is cancelled. What the
// caller then sees depends on how the handle was opened: a synchronous one blocks until the end,
// an overlapped one returns with ERROR_IO_PENDING and delivers its result through
// GetOverlappedResult.
constexpr int32_t kStatusSuccess = 0;
// The cast is needed because the value does not fit a signed literal. It is a warning, not an
// error status, which is why output is still copied back with it.
constexpr int32_t kStatusBufferOverflow = static_cast<int32_t>(0x80000005);

// Flags of 0 give a synchronous handle; tests that let requests pend and go on pass
// FILE_FLAG_OVERLAPPED.
HANDLE OpenTestDevice(DWORD flags = 0) {
    return CreateFileA("\\\\.\\Win32Test000", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
}

class FilesTest : public Win32Test {};

TEST_F(FilesTest, CreateFileOpensADosDeviceNameAndReportsAMissingOne) {
    AsUser([] {
        HANDLE narrow = OpenTestDevice();
        ASSERT_NE(narrow, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        HANDLE wide =
            CreateFileW(u"\\\\.\\win32test000", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(wide, INVALID_HANDLE_VALUE) << "names of \\DosDevices ignore case";
        EXPECT_TRUE(CloseHandle(narrow));
        EXPECT_TRUE(CloseHandle(wide));

        struct Case {
            const char* name;
            DWORD error;
        };
        for (const Case& c : {Case{"\\\\.\\NoSuchDevice000", ERROR_FILE_NOT_FOUND},
                              Case{"relative.txt", ERROR_PATH_NOT_FOUND}, Case{"", ERROR_PATH_NOT_FOUND}}) {
            // Cleared for each case, as two neighbouring ones expect the same error and a stale
            // value would hide a missing one.
            SetLastError(0);
            EXPECT_EQ(CreateFileA(c.name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                      INVALID_HANDLE_VALUE)
                << c.name;
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
        // 77 is not one of the creation dispositions, which run from 1 to 5; the name itself is
        // good.
        EXPECT_EQ(CreateFileA("\\\\.\\Win32Test000", GENERIC_READ, 0, nullptr, 77, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    });
}

TEST_F(FilesTest, SynchronousDeviceControlCopiesBackExactlyTheReturnedByteCount) {
    AsUser([] {
        HANDLE device = OpenTestDevice();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        Completion completion{kStatusSuccess, 5};
        std::array<BYTE, 16> output;
        // A pattern other than the driver's fill byte shows which bytes were written: with 5
        // returned, bytes 0 to 4 change and 5 to 15 keep 0x11.
        output.fill(0x11);
        DWORD returned = 0xDEAD;
        ASSERT_TRUE(DeviceIoControl(device, IOCTL_W32T_COMPLETE_WITH, &completion, sizeof(completion),
                                    output.data(), static_cast<DWORD>(output.size()), &returned, nullptr));
        EXPECT_EQ(returned, 5u);
        for (size_t i = 0; i < output.size(); ++i)
            EXPECT_EQ(output[i], i < 5 ? kFillByte : 0x11) << "byte " << i;
        CloseHandle(device);
    });
}

TEST_F(FilesTest, AFailedRequestReportsTheDriversStatusAsAWin32Error) {
    AsUser([] {
        HANDLE device = OpenTestDevice();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        struct Case {
            int32_t status;
            DWORD error;
        };
        for (const Case& c : {Case{static_cast<int32_t>(0xC0000010), ERROR_INVALID_FUNCTION},
                              Case{static_cast<int32_t>(0xC0000023), ERROR_INSUFFICIENT_BUFFER},
                              Case{static_cast<int32_t>(0xC000000D), ERROR_INVALID_PARAMETER},
                              Case{static_cast<int32_t>(0xC0000022), ERROR_ACCESS_DENIED}}) {
            Completion completion{c.status, 0};
            DWORD returned = 0;
            EXPECT_FALSE(DeviceIoControl(device, IOCTL_W32T_COMPLETE_WITH, &completion, sizeof(completion),
                                         nullptr, 0, &returned, nullptr));
            EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
        }
        DWORD returned = 0;
        // A code the driver does not know ends like the explicit 0xC0000010 case above.
        EXPECT_FALSE(DeviceIoControl(device, IOCTL_W32T_UNKNOWN, nullptr, 0, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
        CloseHandle(device);
    });
}

TEST_F(FilesTest, ABufferOverflowFailsWithMoreDataAndStillTellsTheBytesCopied) {
    AsUser([] {
        HANDLE device = OpenTestDevice();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        Completion completion{kStatusBufferOverflow, 8};
        std::array<BYTE, 8> output{};
        DWORD returned = 0;
        // The call returns FALSE, yet the count and the buffer are valid, so a caller has to look
        // at the error before dropping the output.
        EXPECT_FALSE(DeviceIoControl(device, IOCTL_W32T_COMPLETE_WITH, &completion, sizeof(completion),
                                     output.data(), 8, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(returned, 8u);
        EXPECT_EQ(output[7], kFillByte);
        CloseHandle(device);
    });
}

TEST_F(FilesTest, AnOverlappedRequestPendsAndCompletesThroughItsEvent) {
    AsUser([this] {
        HANDLE device = OpenTestDevice(FILE_FLAG_OVERLAPPED);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        OVERLAPPED overlapped{};
        // Created already set, so that the timeout below proves the request reset it.
        overlapped.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        std::array<BYTE, 12> output{};
        DWORD returned = 0xDEAD;
        EXPECT_FALSE(
            DeviceIoControl(device, IOCTL_W32T_PEND, nullptr, 0, output.data(), 12, &returned, &overlapped));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "the event is reset when the request is issued";
        // Without waiting, a request still under way is reported as ERROR_IO_INCOMPLETE rather
        // than as a failure of its own.
        EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &returned, FALSE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

        machine().CompleteOldestPendingAfter(20, {kStatusSuccess, 7});
        // The OVERLAPPED and the output buffer are locals the request still writes to, so the test
        // must not leave before it has completed.
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
        ASSERT_TRUE(GetOverlappedResult(device, &overlapped, &returned, FALSE));
        EXPECT_EQ(returned, 7u);
        // With 7 bytes returned, index 6 is the last one filled and index 7 keeps its initial
        // zero.
        EXPECT_EQ(output[6], kFillByte);
        EXPECT_EQ(output[7], 0);
        CloseHandle(overlapped.hEvent);
        CloseHandle(device);
    });
}

TEST_F(FilesTest, GetOverlappedResultWaitsForTheRequestWhenAsked) {
    AsUser([this] {
        HANDLE device = OpenTestDevice(FILE_FLAG_OVERLAPPED);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        // Once with an event of its own, once with the file as the signal.
        for (bool withEvent : {true, false}) {
            OVERLAPPED overlapped{};
            // Without an event GetOverlappedResult waits on the file handle. That is clear here
            // because just one request is outstanding at a time.
            overlapped.hEvent = withEvent ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
            std::array<BYTE, 4> output{};
            EXPECT_FALSE(
                DeviceIoControl(device, IOCTL_W32T_PEND, nullptr, 0, output.data(), 4, nullptr, &overlapped));
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            machine().CompleteOldestPendingAfter(5, {kStatusSuccess, 3});
            DWORD returned = 0;
            // TRUE makes the call block until the delayed completion, so no separate wait is
            // needed.
            ASSERT_TRUE(GetOverlappedResult(device, &overlapped, &returned, TRUE)) << withEvent;
            EXPECT_EQ(returned, 3u);
            if (overlapped.hEvent)
                CloseHandle(overlapped.hEvent);
        }
        CloseHandle(device);
    });
}

TEST_F(FilesTest, AnOverlappedRequestTheDriverCompletesAtOnceSucceedsAtOnce) {
    AsUser([] {
        HANDLE device = OpenTestDevice(FILE_FLAG_OVERLAPPED);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        Completion completion{kStatusSuccess, 2};
        std::array<BYTE, 4> output{};
        DWORD returned = 0;
        // Returns TRUE with the count already valid, so a caller must not take every overlapped
        // call to end in ERROR_IO_PENDING. The event is set all the same.
        ASSERT_TRUE(DeviceIoControl(device, IOCTL_W32T_COMPLETE_WITH, &completion, sizeof(completion),
                                    output.data(), 4, &returned, &overlapped));
        EXPECT_EQ(returned, 2u);
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
        CloseHandle(overlapped.hEvent);
        CloseHandle(device);
    });
}

TEST_F(FilesTest, ASynchronousHandleWaitsForARequestThatPends) {
    AsUser([this] {
        HANDLE device = OpenTestDevice();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        // Arranged before the request, because DeviceIoControl blocks this thread on a synchronous
        // handle and nothing after it would run to complete the request.
        machine().CompleteOldestPendingAfter(30, {kStatusSuccess, 4});
        std::array<BYTE, 8> output{};
        DWORD returned = 0;
        ASSERT_TRUE(
            DeviceIoControl(device, IOCTL_W32T_PEND, nullptr, 0, output.data(), 8, &returned, nullptr));
        EXPECT_EQ(returned, 4u);
        CloseHandle(device);
    });
}

TEST_F(FilesTest, CancelIoEndsTheThreadsPendingRequestsWithOperationAborted) {
    AsUser([this] {
        HANDLE device = OpenTestDevice(FILE_FLAG_OVERLAPPED);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        std::array<OVERLAPPED, 2> overlapped{};
        for (OVERLAPPED& o : overlapped) {
            // Each request has its own event, so the results can be awaited one by one.
            o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            EXPECT_FALSE(DeviceIoControl(device, IOCTL_W32T_PEND, nullptr, 0, nullptr, 0, nullptr, &o));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
        EXPECT_EQ(machine().PendingCount(), 2u);
        // CancelIo reaches requests issued by the calling thread, which here are both of them.
        ASSERT_TRUE(CancelIo(device));
        EXPECT_EQ(machine().PendingCount(), 0u);
        for (OVERLAPPED& o : overlapped) {
            // A marker, so the 0 expected below must have been written by the call.
            DWORD returned = 0xDEAD;
            // A cancelled request still counts as completed: the wait ends and the abort is
            // reported as its result.
            EXPECT_FALSE(GetOverlappedResult(device, &o, &returned, TRUE));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
            EXPECT_EQ(returned, 0u);
            CloseHandle(o.hEvent);
        }
        CloseHandle(device);
    });
}

TEST_F(FilesTest, ClosingAnInvalidHandleFails) {
    AsUser([] {
        HANDLE device = OpenTestDevice();
        ASSERT_TRUE(CloseHandle(device));
        EXPECT_FALSE(CloseHandle(device));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        DWORD returned = 0;
        // On an open device the same code gives ERROR_INVALID_FUNCTION; here the handle is refused
        // before the driver sees the request.
        EXPECT_FALSE(DeviceIoControl(device, IOCTL_W32T_UNKNOWN, nullptr, 0, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
}

} // namespace
} // namespace w32test
