// Life cycle of devices, opens and drivers: names, create/cleanup/close
// order, the context dispatch routines run in, process end, and unload.
#include "io_fixture.h"

#include <ntemu/objects.h>

#include <array>
#include <thread>

namespace {

using Calls = std::vector<std::string>;

// Runs user-mode calls, kernel calls and driver unloads against the emulated I/O manager and
// checks what the test driver saw. User calls go through AsUser. The driver logs its dispatch
// calls with process, thread and IRQL, and the tests compare that log, object counts and returned
// statuses with what they expect. The first tests cover a file's life from create to close, the
// next ones the device object and its name, and the later ones the driver's unload. After an
// unload that succeeds on driver_, the test sets driver_ to null, because the object it named is
// gone.
TEST_F(IoTest, CreateCleanupAndCloseArriveInOrderWithTheNameBelowTheDevice) {
    AsUser([&] {
        UserHandle plain = Open();
        UserHandle named = Open(u"\\??\\IoTest000\\foo");
        ASSERT_NE(plain, 0u);
        ASSERT_NE(named, 0u);
        EXPECT_EQ(ntdll::NtClose(plain), STATUS_SUCCESS);
        EXPECT_EQ(ntdll::NtClose(named), STATUS_SUCCESS);
        // The text after "create " is the file name left over once the device is resolved. It is
        // empty when the device itself is opened, which leaves the trailing blank, and "\foo" for
        // the second open. With no request outstanding, cleanup and close both arrive within
        // NtClose, so the two closes do not interleave.
        EXPECT_EQ(iotest::LoggedCalls(),
                  (Calls{"create ", "create \\foo", "cleanup", "close", "cleanup", "close"}));
    });
}

TEST_F(IoTest, DispatchRoutinesRunInTheCallersThreadAndProcessAtPassiveLevel) {
    PETHREAD caller = nullptr;
    AsUser([&] {
        caller = PsGetCurrentThread();
        UserHandle file = Open();
        std::array<UCHAR, 4> output{};
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(Control(file, iotest::IOCTL_TEST_ECHO, nullptr, 0, output.data(), 4, &iosb),
                  STATUS_SUCCESS);
        ASSERT_EQ(ntdll::NtClose(file), STATUS_SUCCESS);
    });
    // Four records are create, ioctl, cleanup and close. The count also keeps the loop below from
    // passing on an empty log.
    ASSERT_EQ(iotest::State().log.size(), 4u);
    for (const iotest::CallRecord& record : iotest::State().log) {
        SCOPED_TRACE(record.what);
        EXPECT_EQ(record.process, process_);
        EXPECT_EQ(record.thread, caller);
        EXPECT_EQ(record.irql, PASSIVE_LEVEL);
    }
}

// Closing the last handle sends cleanup at once, but close waits for the last reference to the
// file object, and a pending request holds one. The request must be the uncancelable kind:
// DispatchCleanup completes cancelable ones itself, and close would then arrive inside NtClose.
TEST_F(IoTest, CloseWaitsForThePendingRequestThatStillHoldsTheFile) {
    AsUser([&] {
        UserHandle file = Open();
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(Control(file, iotest::IOCTL_TEST_PEND_UNCANCELABLE, nullptr, 0, nullptr, 0, &iosb),
                  STATUS_PENDING);
        ASSERT_EQ(ntdll::NtClose(file), STATUS_SUCCESS);
        EXPECT_EQ(iotest::LoggedCalls(), (Calls{"create ", "ioctl", "cleanup"}));
        // Completing the request drops the last reference, so close is already logged when this
        // call returns.
        ASSERT_NE(iotest::CompleteOldestPending(STATUS_SUCCESS, 0), nullptr);
        EXPECT_EQ(iotest::LoggedCalls().back(), "close");
    });
}

// A DPC runs at DISPATCH_LEVEL, and here its completion releases the last reference to the file. A
// driver's close routine expects PASSIVE_LEVEL, so the close has to be handed on to another
// context instead of running inside the DPC.
TEST_F(IoTest, ACloseThatACompletionAtDispatchLevelReleasesReachesTheDriverAtPassiveLevel) {
    AsUser([&] { PendARequestAndCloseItsHandle(); });
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) { iotest::CompleteOldestPending(STATUS_SUCCESS, 0); }, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    // Flushing the DPCs does not wait for the close that was handed on, so the test polls.
    // LoggedCalls takes the log's lock, so polling while another thread appends is fine. The log
    // already holds the create, so back() has an element to return.
    while (iotest::LoggedCalls().back() != "close")
        std::this_thread::yield();
    EXPECT_EQ(iotest::State().log.back().irql, PASSIVE_LEVEL);
}

TEST_F(IoTest, OpeningFailsForMissingDevicesAndDevicesStillInitialising) {
    AsUser([&] {
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(Open(u"\\??\\NoSuchDevice", 0, GENERIC_READ, &status), 0u);
        EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);

        // TestDriverEntry cleared this flag, so the test sets it again to imitate a device whose
        // setup is not finished. The name still resolves, which is why the status differs from
        // that of the missing device.
        iotest::State().device->Flags |= DO_DEVICE_INITIALIZING;
        EXPECT_EQ(Open(u"\\??\\IoTest000", 0, GENERIC_READ, &status), 0u);
        EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
        iotest::State().device->Flags &= ~DO_DEVICE_INITIALIZING;
        EXPECT_NE(Open(), 0u);
    });
}

// The two handles are left open on purpose. The log after AsUser holds just the creates, which
// shows that the end of the user code closes nothing and that the cleanups come from EndProcess.
TEST_F(IoTest, EndingAProcessCleansUpEveryHandleItHasOpen) {
    AsUser([&] {
        EXPECT_NE(Open(), 0u);
        EXPECT_NE(Open(u"\\??\\IoTest000\\second"), 0u);
    });
    EXPECT_EQ(iotest::LoggedCalls(), (Calls{"create ", "create \\second"}));
    ntemu::EndProcess(process_, STATUS_SUCCESS);
    for (const iotest::CallRecord& record : iotest::State().log) {
        // The process is checked for cleanup alone. Close follows the last reference rather than
        // the handle, so no context is asserted for it.
        if (record.what == "cleanup") {
            EXPECT_EQ(record.process, process_) << "cleanup runs in the ending process";
        }
    }
    const Calls calls = iotest::LoggedCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cleanup"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 2);
    EXPECT_EQ(iotest::State().device->ReferenceCount, 0);
}

TEST_F(IoTest, CreatingADeviceUnderANameInUseCollidesAndLeavesTheFirstDevice) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\IoTest000");
    // Starts as a non-null dummy so that the null check below proves the failed call wrote to the
    // output pointer.
    PDEVICE_OBJECT second = reinterpret_cast<PDEVICE_OBJECT>(1);
    EXPECT_EQ(IoCreateDevice(driver_, 0, &name, iotest::kDeviceType, 0, FALSE, &second),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);
    // The driver's device list still has the first device as its head and sole entry, so nothing
    // half-created was linked in.
    EXPECT_EQ(driver_->DeviceObject, iotest::State().device);
    EXPECT_EQ(driver_->DeviceObject->NextDevice, nullptr);
    AsUser([&] { EXPECT_NE(Open(), 0u); });
}

TEST_F(IoTest, ANewDeviceStartsInitialisingWithAZeroedExtensionAndDeletingItFreesTheName) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\IoTestExtra");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver_, 100, &name, iotest::kDeviceType, 0, FALSE, &device), STATUS_SUCCESS);
    EXPECT_TRUE(device->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(device->DriverObject, driver_);
    // New devices go to the head of the driver's list, so the first device is now second. Deleting
    // the new one has to make the first device the head again, which is checked further down.
    EXPECT_EQ(driver_->DeviceObject, device);
    const auto* extension = static_cast<const UCHAR*>(device->DeviceExtension);
    EXPECT_TRUE(std::all_of(extension, extension + 100, [](UCHAR b) { return b == 0; }));
    EXPECT_TRUE(ntemu::NameExists(u"\\Device\\IoTestExtra"));
    IoDeleteDevice(device);
    EXPECT_FALSE(ntemu::NameExists(u"\\Device\\IoTestExtra"));
    EXPECT_EQ(driver_->DeviceObject, iotest::State().device);
    // A second create under the same name would return STATUS_OBJECT_NAME_COLLISION if the delete
    // had left the name behind.
    ASSERT_EQ(IoCreateDevice(driver_, 0, &name, iotest::kDeviceType, 0, FALSE, &device), STATUS_SUCCESS);
    IoDeleteDevice(device);
}

// Deleting a device takes away its name and its place in the driver's list at once, but the object
// lives until the last file open on it goes.
TEST_F(IoTest, ADeletedDeviceStaysWhileAnOpenHoldsItButTakesNoNewOpens) {
    UserHandle file = 0;
    AsUser([&] { file = Open(); });
    ASSERT_NE(file, 0u);
    // Counted while the file is open. The count must be the same after IoDeleteDevice and one
    // lower after the NtClose at the end.
    const ULONG devices = ntemu::CountObjects(u"Device");
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\IoTest000");
    // The link is an object of its own that deleting the device does not remove, so it is deleted
    // separately, as the driver's Unload does.
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(iotest::State().device);
    EXPECT_EQ(driver_->DeviceObject, nullptr);
    EXPECT_EQ(ntemu::CountObjects(u"Device"), devices);
    AsUser([&] {
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(Open(u"\\Device\\IoTest000", 0, GENERIC_READ, &status), 0u);
        EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
        // The open made before still reaches the driver.
        std::array<UCHAR, 4> output{};
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(Control(file, iotest::IOCTL_TEST_ECHO, nullptr, 0, output.data(), 4, &iosb),
                  STATUS_SUCCESS);
        EXPECT_EQ(ntdll::NtClose(file), STATUS_SUCCESS);
    });
    EXPECT_EQ(ntemu::CountObjects(u"Device"), devices - 1);
}

TEST_F(IoTest, UnloadReportsADeviceTheDriverLeftBehind) {
    // Makes the driver's Unload return after it has deleted the link, so the device stays on the
    // driver's list.
    iotest::State().leaveDeviceAtUnload = true;
    std::vector<std::u16string> left;
    EXPECT_EQ(ntemu::IoUnloadDriver(driver_, &left), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(left, std::vector<std::u16string>{u"\\Device\\IoTest000"});
    // Once the driver deletes it, the unload completes.
    IoDeleteDevice(iotest::State().device);
    // With the device gone the second unload succeeds. It also has to empty the list filled by the
    // first, which the check on left shows.
    iotest::State().leaveDeviceAtUnload = false;
    EXPECT_EQ(ntemu::IoUnloadDriver(driver_, &left), STATUS_SUCCESS);
    driver_ = nullptr;
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(ntemu::NameExists(u"\\Driver\\iotest"));
}

// A request that holds its file after the handle went (as a completion in
// flight does) keeps the unload waiting; the unload runs once it completes.
TEST_F(IoTest, AnUnloadWaitingForARequestsFileRunsWhenTheRequestCompletes) {
    AsUser([&] { PendARequestAndCloseItsHandle(); });
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) { iotest::CompleteOldestPending(STATUS_SUCCESS, 0); }, nullptr);
    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 ns. The delay gives the unload below
    // time to start waiting before the DPC completes the request and so lets the file go.
    due.QuadPart = -20 * 10000; // 20 ms
    KeSetTimer(&timer, due, &dpc);
    std::vector<std::u16string> left;
    EXPECT_EQ(ntemu::IoUnloadDriverWhenFilesClose(driver_, &left), STATUS_SUCCESS);
    driver_ = nullptr;
    EXPECT_FALSE(ntemu::NameExists(u"\\??\\IoTest000")); // the driver's unload routine ran
}

// A file that stays open past the wait: the unload is taken back and the
// driver serves the file as before.
TEST_F(IoTest, AnUnloadThatAFileOutlastsIsTakenBackAndTheDriverServesOn) {
    AsUser([&] {
        UserHandle file = Open();
        // The file stays open for the whole call, so the wait limit of 10 runs out. STATUS_PENDING
        // here means the unload did not happen, and the next check shows that it is no longer
        // waiting either.
        EXPECT_EQ(ntemu::IoUnloadDriverWhenFilesClose(driver_, nullptr, 10), STATUS_PENDING);
        EXPECT_FALSE(ntemu::IoDriverUnloadWaitsForFiles(driver_));
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(Control(file, iotest::IOCTL_TEST_PEND_UNCANCELABLE, nullptr, 0, nullptr, 0, &iosb),
                  STATUS_PENDING);
        ASSERT_NE(iotest::CompleteOldestPending(STATUS_SUCCESS, 0), nullptr);
        ASSERT_EQ(ntdll::NtClose(file), STATUS_SUCCESS);
    });
}

// While an unload waits for a file, requests on the file fail; once the
// unload is taken back they reach the driver again, every time.
TEST_F(IoTest, RequestsFailWhileTheUnloadWaitsForTheFileAndServeAgainOnceItIsTakenBack) {
    AsUser([&] {
        UserHandle file = Open();
        std::array<UCHAR, 8> output{};
        IO_STATUS_BLOCK iosb{};
        // The second round shows that taking an unload back leaves no state that would spoil the
        // next unload or the requests after it.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(Control(file, iotest::IOCTL_TEST_ECHO, nullptr, 0, output.data(), 8, &iosb), STATUS_SUCCESS);
            // Unlike IoUnloadDriverWhenFilesClose, this call returns with the unload still waiting
            // for the open file, so the test can send a request in that state.
            ASSERT_EQ(ntemu::IoUnloadDriver(driver_), STATUS_PENDING);
            EXPECT_TRUE(ntemu::IoDriverUnloadWaitsForFiles(driver_));
            // DispatchDeviceControl logs before it does anything else, so an unchanged log size
            // proves the refused request never got to the driver.
            const size_t callsBefore = iotest::LoggedCalls().size();
            EXPECT_EQ(Control(file, iotest::IOCTL_TEST_ECHO, nullptr, 0, output.data(), 8, &iosb),
                      STATUS_DEVICE_DOES_NOT_EXIST);
            EXPECT_EQ(iotest::LoggedCalls().size(), callsBefore) << "the refused request reached the driver";
            ASSERT_TRUE(ntemu::IoCancelDriverUnload(driver_));
            EXPECT_EQ(Control(file, iotest::IOCTL_TEST_ECHO, nullptr, 0, output.data(), 8, &iosb), STATUS_SUCCESS);
        }
        ASSERT_EQ(ntdll::NtClose(file), STATUS_SUCCESS);
    });
}

TEST_F(IoTest, ADriverCanBeLoadedAgainAfterAnUnload) {
    ASSERT_EQ(ntemu::IoUnloadDriver(driver_), STATUS_SUCCESS);
    driver_ = nullptr;
    EXPECT_FALSE(ntemu::NameExists(u"\\Device\\IoTest000"));
    PDRIVER_OBJECT again = nullptr;
    ASSERT_EQ(ntemu::IoLoadDriver(u"iotest",
                                  u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\iotest",
                                  iotest::TestDriverEntry, &again),
              STATUS_SUCCESS);
    // Length counts bytes without a terminator: the six characters of "iotest" take 12.
    EXPECT_EQ(again->DriverExtension->ServiceKeyName.Length, 6 * sizeof(WCHAR));
    // The reloaded driver is held in again, not in driver_, so the test unloads it itself.
    UnloadDriver(again);
}

// IoGetDeviceObjectPointer opens the device, takes a reference to the file object and closes its
// handle before it returns. That is why cleanup is already logged while close waits for the caller
// to drop the file reference. The reference to release is the one on the file; the device pointer
// stays valid through it.
TEST_F(IoTest, AKernelOpenByNameSendsCreateAndCleanupAndTheLastReferenceClose) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\IoTest000");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(device, iotest::State().device);
    EXPECT_EQ(iotest::LoggedCalls(), (Calls{"create ", "cleanup"}));
    ObDereferenceObject(file);
    EXPECT_EQ(iotest::LoggedCalls(), (Calls{"create ", "cleanup", "close"}));
}

} // namespace
