// Events, waits and APCs through the system-call boundary: named events
// shared with the kernel, waits on several objects, user APCs, and the
// names and handles user mode may not reach.
#include "io_fixture.h"

#include <nt/zw.h>

#include <array>
#include <functional>

namespace {

// The tests act from two sides: the test body calls kernel routines directly, while lambdas passed
// to AsUser call ntdll on a thread of the user process. AsUser joins that thread before it
// returns, so lambdas may capture locals by reference and later kernel code sees their finished
// effects. Waits given a zero timeout only poll, so the returned status shows the objects' state
// at that moment. Strings built by Text point at the caller's characters without copying them, so
// those must outlive the string; literals do.
UNICODE_STRING Text(const char16_t* text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string;
}

TEST_F(IoTest, ANamedEventOfTheKernelIsOpenedAndSignalledFromUserMode) {
    UNICODE_STRING kernelName = Text(u"\\BaseNamedObjects\\IoTestShared");
    HANDLE kernelHandle = nullptr;
    PKEVENT kernelEvent = IoCreateNotificationEvent(&kernelName, &kernelHandle);
    ASSERT_NE(kernelEvent, nullptr);
    // The event is created signalled, so without this clear the previous state read below would be
    // 1.
    KeClearEvent(kernelEvent);
    AsUser([&] {
        UNICODE_STRING bare = Text(u"IoTestShared"); // a bare name means \BaseNamedObjects
        UserHandle event = 0;
        ASSERT_EQ(ntdll::NtOpenEvent(&event, EVENT_ALL_ACCESS, &bare, 0), STATUS_SUCCESS);
        // Starts at a value no event state has, so the 0 checked below must have been written by
        // the call.
        LONG previous = -1;
        EXPECT_EQ(ntdll::NtSetEvent(event, &previous), STATUS_SUCCESS);
        EXPECT_EQ(previous, 0);
        EXPECT_EQ(ntdll::NtClose(event), STATUS_SUCCESS);
    });
    EXPECT_EQ(KeReadStateEvent(kernelEvent), 1);
    // The event pointer is valid only while this handle is open, so the state is read first and
    // the handle closed last.
    ZwClose(kernelHandle);
}

TEST_F(IoTest, UserModeCreatesNamedObjectsOnlyBelowBaseNamedObjects) {
    AsUser([&] {
        struct Case {
            const char16_t* name;
            NTSTATUS expected;
        };
        for (const Case& c :
             {Case{u"\\BaseNamedObjects\\IoTestMine", STATUS_SUCCESS}, Case{u"IoTestBare", STATUS_SUCCESS},
              Case{u"\\Device\\IoTestEvil", STATUS_ACCESS_DENIED},
              Case{u"\\BaseNamedObjects\\", STATUS_ACCESS_DENIED}}) {
            UNICODE_STRING name = Text(c.name);
            UserHandle event = 0;
            EXPECT_EQ(ntdll::NtCreateEvent(&event, EVENT_ALL_ACCESS, &name, 0, SynchronizationEvent, FALSE),
                      c.expected)
                << static_cast<int>(name.Length);
            // A refused create leaves the handle at 0, so only the two successful cases have
            // anything to close.
            if (event)
                ntdll::NtClose(event);
        }
    });
}

TEST_F(IoTest, AKernelHandleIsNotAUserHandle) {
    UNICODE_STRING name = Text(u"\\BaseNamedObjects\\IoTestKernelOnly");
    HANDLE kernelHandle = nullptr;
    ASSERT_NE(IoCreateSynchronizationEvent(&name, &kernelHandle), nullptr);
    AsUser([&] {
        // Only the number crosses the boundary. A lookup made for the user process must not find
        // the kernel's entry under it, either to signal the event or to close it.
        const auto value = static_cast<UserHandle>(reinterpret_cast<ULONG_PTR>(kernelHandle));
        EXPECT_EQ(ntdll::NtSetEvent(value, nullptr), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ntdll::NtClose(value), STATUS_INVALID_HANDLE);
    });
    ZwClose(kernelHandle);
}

TEST_F(IoTest, AWaitForAnyReturnsTheIndexOfTheSignalledObject) {
    AsUser([&] {
        UserHandle file = Open();
        UserHandle first = CreateEvent();
        UserHandle second = CreateEvent();
        IO_STATUS_BLOCK iosb{};
        // The pending request keeps the file object unsignalled until CompleteOldestPending
        // finishes it.
        ASSERT_EQ(Control(file, iotest::IOCTL_TEST_PEND, nullptr, 0, nullptr, 0, &iosb), STATUS_PENDING);
        // The file sits in the middle, so its wait status, STATUS_WAIT_1, differs from that of
        // index 0.
        const std::array<UserHandle, 3> handles = {first, file, second};
        LARGE_INTEGER zero{};
        EXPECT_EQ(ntdll::NtWaitForMultipleObjects(3, handles.data(), FALSE, FALSE, &zero), STATUS_TIMEOUT);
        ASSERT_NE(iotest::CompleteOldestPending(STATUS_SUCCESS, 0), nullptr);
        EXPECT_EQ(ntdll::NtWaitForMultipleObjects(3, handles.data(), FALSE, FALSE, &zero), STATUS_WAIT_1);
        EXPECT_EQ(ntdll::NtSetEvent(second, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(ntdll::NtResetEvent(second, nullptr), STATUS_SUCCESS);
        // A count of 2 covers first and file only. The file is signalled but first is not, so a
        // wait for all times out; once first is set it succeeds, and the status is then
        // STATUS_WAIT_0 and not the index of an object.
        EXPECT_EQ(ntdll::NtWaitForMultipleObjects(2, &handles[0], TRUE, FALSE, &zero), STATUS_TIMEOUT);
        EXPECT_EQ(ntdll::NtSetEvent(first, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(ntdll::NtWaitForMultipleObjects(2, &handles[0], TRUE, FALSE, &zero), STATUS_WAIT_0);
    });
}

// The event and wait calls check each handle's type and access, and a refused
// call keeps no reference: the objects go with their handles afterwards.
TEST_F(IoTest, EventAndWaitCallsRefuseAHandleOfAnotherTypeOrWithoutTheAccessAndKeepNothing) {
    AsUser([&] {
        // Counted before anything is opened, so the same numbers must return once the handles
        // below are closed.
        const ULONG eventsBefore = ntemu::CountObjects(u"Event");
        const ULONG filesBefore = ntemu::CountObjects(u"File");
        UserHandle file = Open();
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"RefusedCalls");
        UserHandle event = 0;
        // Created signalled and of the notification type: a wait on it succeeds at once and does
        // not consume the signal. The refusals below therefore come from the handle checks, not
        // from an unsignalled object.
        ASSERT_EQ(ntdll::NtCreateEvent(&event, EVENT_ALL_ACCESS, &name, 0, NotificationEvent, TRUE),
                  STATUS_SUCCESS);
        UserHandle waitOnly = 0;
        // The event is opened twice more by name, giving three handles with different rights to
        // one object.
        ASSERT_EQ(ntdll::NtOpenEvent(&waitOnly, SYNCHRONIZE, &name, 0), STATUS_SUCCESS);
        UserHandle modifyOnly = 0;
        ASSERT_EQ(ntdll::NtOpenEvent(&modifyOnly, EVENT_MODIFY_STATE, &name, 0), STATUS_SUCCESS);
        UNICODE_STRING machine;
        RtlInitUnicodeString(&machine, u"\\Registry\\Machine");
        UserHandle key = 0;
        // SYNCHRONIZE is requested so that waits on the key fail for its type and not for a
        // missing right.
        ASSERT_EQ(ntdll::NtOpenKey(&key, 0, &machine, KEY_READ | SYNCHRONIZE), STATUS_SUCCESS);
        LARGE_INTEGER zero{};
        struct Case {
            const char* what;
            std::function<NTSTATUS()> call;
            NTSTATUS expected;
        };
        const Case cases[] = {
            {"set through a file handle", [&] { return ntdll::NtSetEvent(file, nullptr); },
             STATUS_OBJECT_TYPE_MISMATCH},
            {"set without the modify right", [&] { return ntdll::NtSetEvent(waitOnly, nullptr); },
             STATUS_ACCESS_DENIED},
            {"reset without the modify right", [&] { return ntdll::NtResetEvent(waitOnly, nullptr); },
             STATUS_ACCESS_DENIED},
            {"wait without the synchronize right",
             [&] { return ntdll::NtWaitForSingleObject(modifyOnly, FALSE, &zero); }, STATUS_ACCESS_DENIED},
            {"wait for several, one without the synchronize right",
             [&] {
                 // The event at index 0 is already signalled and would satisfy this wait, yet the
                 // call is refused: every handle is checked before any wait is satisfied.
                 const UserHandle handles[] = {event, modifyOnly};
                 return ntdll::NtWaitForMultipleObjects(2, handles, FALSE, FALSE, &zero);
             },
             STATUS_ACCESS_DENIED},
            {"wait for several, one of no waitable type",
             [&] {
                 const UserHandle handles[] = {file, event, key};
                 return ntdll::NtWaitForMultipleObjects(3, handles, FALSE, FALSE, &zero);
             },
             STATUS_OBJECT_TYPE_MISMATCH},
            {"wait for a key", [&] { return ntdll::NtWaitForSingleObject(key, FALSE, &zero); },
             STATUS_OBJECT_TYPE_MISMATCH},
            {"set with the right", [&] { return ntdll::NtSetEvent(modifyOnly, nullptr); }, STATUS_SUCCESS},
            {"wait for several with the right",
             [&] {
                 // Both handles lead to the same signalled event, so a wait for all is satisfied
                 // at once.
                 const UserHandle handles[] = {waitOnly, event};
                 return ntdll::NtWaitForMultipleObjects(2, handles, TRUE, FALSE, &zero);
             },
             STATUS_WAIT_0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(c.call(), c.expected);
        }
        for (UserHandle handle : {event, waitOnly, modifyOnly, file})
            EXPECT_EQ(ntdll::NtClose(handle), STATUS_SUCCESS);
        EXPECT_EQ(ntdll::NtCloseKey(key), STATUS_SUCCESS);
        // A reference left behind by a refused call would keep its object alive and the count
        // above the starting value.
        EXPECT_EQ(ntemu::CountObjects(u"Event"), eventsBefore);
        EXPECT_EQ(ntemu::CountObjects(u"File"), filesBefore);
    });
}

// Runs on the thread that owns the counter, inside its alertable wait, so a plain int needs no
// locking.
VOID CountApc(PVOID counter, PVOID, PVOID) {
    ++*static_cast<int*>(counter);
}

TEST_F(IoTest, AQueuedUserApcRunsAtTheThreadsNextAlertableWaitOnly) {
    AsUser([&] {
        int calls = 0;
        UserHandle self = 0;
        // A real handle to this thread, as OpenThread would give.
        HANDLE kernelView = nullptr;
        // With UserMode and no kernel-handle attribute, the handle goes into the current process's
        // table, where the ntdll calls can find it.
        ASSERT_EQ(ObOpenObjectByPointer(PsGetCurrentThread(), 0, nullptr, THREAD_ALL_ACCESS, *PsThreadType,
                                        UserMode, &kernelView),
                  STATUS_SUCCESS);
        self = static_cast<UserHandle>(reinterpret_cast<ULONG_PTR>(kernelView));
        ASSERT_EQ(ntdll::NtQueueApcThread(self, CountApc, &calls, nullptr, nullptr), STATUS_SUCCESS);
        LARGE_INTEGER interval;
        // Negative means relative, in units of 100 ns: -10000 is 1 ms.
        interval.QuadPart = -10000;
        EXPECT_EQ(ntdll::NtDelayExecution(FALSE, &interval), STATUS_SUCCESS);
        EXPECT_EQ(calls, 0);
        // The APC still queued after the non-alertable delay ends this one early, and has run by
        // the time the call returns STATUS_USER_APC.
        EXPECT_EQ(ntdll::NtDelayExecution(TRUE, &interval), STATUS_USER_APC);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ntdll::NtClose(self), STATUS_SUCCESS);
    });
}

TEST_F(IoTest, AKernelCallerBuildsADeviceControlRequestAndWaitsOnItsEvent) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    std::array<UCHAR, 6> output{};
    // FALSE selects an ordinary device control request, not an internal one. The I/O manager frees
    // the IRP on completion, so the test must not; event, iosb and output must stay alive until
    // then.
    PIRP irp = IoBuildDeviceIoControlRequest(iotest::IOCTL_TEST_ECHO, iotest::State().device, nullptr, 0,
                                             output.data(), 6, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(iotest::State().device, irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // Read from iosb and not from status, which would still be STATUS_PENDING if the driver had
    // completed the request later.
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 6u);
    EXPECT_EQ(output[5], iotest::kFillByte);
    // A notification event stays signalled after a wait, so this holds whether or not the wait
    // above took place.
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

} // namespace
