// Named events in \BaseNamedObjects shared between the kernel and a user
// process, the Zw event routines, and waits by handle.
#include "ob_fixture.h"

using namespace obtest;

namespace {

// A timeout of zero turns a wait into a poll: it returns at once with STATUS_WAIT_0 or
// STATUS_TIMEOUT. A null timeout pointer would wait without limit instead.
LARGE_INTEGER NoWait() {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return zero;
}

// Turns a handle into its KEVENT, or nullptr when the lookup fails. The pointer is borrowed and
// good only while a handle or another reference holds the event. With UserMode the handle must
// also have been granted EVENT_MODIFY_STATE.
PKEVENT EventOf(HANDLE handle, KPROCESSOR_MODE mode = KernelMode) {
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, mode, &object,
                                              nullptr)))
        return nullptr;
    ObDereferenceObject(object); // the handle keeps it
    return static_cast<PKEVENT>(object);
}

} // namespace

// Follows one event from the kernel's creation through a set in the user process back to a wait in
// the kernel, then checks which handle keeps the name alive.
TEST_F(ObTest, KernelEventIsFoundByNameFromAUserProcess) {
    UNICODE_STRING name = Us(u"\\BaseNamedObjects\\krnlEvhcx8241A2B");
    HANDLE kernelHandle = nullptr;
    PKEVENT event = IoCreateSynchronizationEvent(&name, &kernelHandle);
    ASSERT_NE(event, nullptr);
    EXPECT_NE(KeReadStateEvent(event), 0) << "a new I/O manager event starts signalled";
    // Cleared so that the user's set is a real change: it has to report 0 as the previous state,
    // and the signal seen afterwards can only be its own.
    KeClearEvent(event);

    PEPROCESS user = ntemu::CreateUserProcess({});
    ntemu::RunInProcess(user, [&] {
        HANDLE userHandle = nullptr;
        // The same name in upper case, so the open succeeds only if names are matched without
        // regard to case.
        Attributes oa(u"\\BaseNamedObjects\\KRNLEVHCX8241A2B");
        ASSERT_EQ(ZwOpenEvent(&userHandle, EVENT_ALL_ACCESS, oa.get()), STATUS_SUCCESS);
        EXPECT_EQ(EventOf(userHandle, UserMode), event);
        // Neither 0 nor 1, so the check below also shows that the routine wrote the previous
        // state.
        LONG previous = -1;
        ASSERT_EQ(ZwSetEvent(userHandle, &previous), STATUS_SUCCESS);
        EXPECT_EQ(previous, 0);
    });
    EXPECT_NE(KeReadStateEvent(event), 0) << "the user's set reaches the kernel's KEVENT";
    LARGE_INTEGER zero = NoWait();
    EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(event), 0) << "a synchronization event resets on a satisfied wait";

    // The user's handle was left open on purpose; the end of the process closes it, and the
    // kernel's handle alone has to keep the name.
    ntemu::EndProcess(user, STATUS_SUCCESS);
    EXPECT_TRUE(ntemu::NameExists(u"\\BaseNamedObjects\\krnlEvhcx8241A2B")) << "the kernel still holds it";
    // This was the last handle, so the name goes with it and the event pointer must not be used
    // from here on.
    ASSERT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
    EXPECT_FALSE(ntemu::NameExists(u"\\BaseNamedObjects\\krnlEvhcx8241A2B"));
}

// The reverse direction: the user process creates the event unsignalled, and the kernel's create
// routine has to find that one. A newly made event would start signalled, so a state of 0 tells
// the two apart.
TEST_F(ObTest, UserEventIsOpenedByTheKernelWithItsStateKept) {
    const ULONG events = ntemu::CountObjects(u"Event");
    PEPROCESS user = ntemu::CreateUserProcess({});
    HANDLE userHandle = nullptr;
    ntemu::RunInProcess(user, [&] {
        Attributes oa(u"\\BaseNamedObjects\\ClientReady");
        ASSERT_EQ(ZwCreateEvent(&userHandle, EVENT_ALL_ACCESS, oa.get(), NotificationEvent, FALSE),
                  STATUS_SUCCESS);
    });
    // Given without a directory; it has to resolve to the event the user created under
    // \BaseNamedObjects.
    UNICODE_STRING bare = Us(u"ClientReady");
    HANDLE kernelHandle = nullptr;
    PKEVENT event = IoCreateNotificationEvent(&bare, &kernelHandle);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(KeReadStateEvent(event), 0) << "an existing event is opened, not made anew";
    // The user's handle has a meaning only in its own process, so the comparison of the two
    // objects runs there.
    ntemu::RunInProcess(user, [&] { EXPECT_EQ(EventOf(userHandle), event); });
    ZwClose(kernelHandle);
    ntemu::EndProcess(user, STATUS_SUCCESS);
    EXPECT_EQ(ntemu::CountObjects(u"Event"), events) << "closing both handles frees the event";
}

// Drives an unnamed notification event through reset, set and clear, and checks each change by the
// previous state it returns or by a polling wait.
TEST_F(ObTest, EventRoutinesByHandleChangeAndReportTheState) {
    HANDLE handle = nullptr;
    Attributes oa(nullptr, OBJ_KERNEL_HANDLE);
    ASSERT_EQ(ZwCreateEvent(&handle, EVENT_ALL_ACCESS, oa.get(), NotificationEvent, TRUE), STATUS_SUCCESS);
    LONG previous = -1;
    ASSERT_EQ(ZwResetEvent(handle, &previous), STATUS_SUCCESS);
    EXPECT_EQ(previous, 1);
    LARGE_INTEGER zero = NoWait();
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &zero), STATUS_TIMEOUT);
    ASSERT_EQ(ZwSetEvent(handle, &previous), STATUS_SUCCESS);
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &zero), STATUS_WAIT_0) << "a notification event stays set";
    ASSERT_EQ(ZwClearEvent(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The value was valid one line earlier; once closed it has to be refused before any event is
    // touched.
    EXPECT_EQ(ZwSetEvent(handle, nullptr), STATUS_INVALID_HANDLE);
}

// A directory object cannot be waited on, and a widget is not an event; both handles are valid, so
// the failure has to come from the object's type and not from the handle.
TEST_F(ObTest, WaitByHandleRefusesObjectsThatCannotBeWaitedOn) {
    HANDLE directory = nullptr;
    Attributes oa(u"\\BaseNamedObjects\\NotWaitable");
    ASSERT_EQ(ZwCreateDirectoryObject(&directory, DIRECTORY_ALL_ACCESS, oa.get()), STATUS_SUCCESS);
    LARGE_INTEGER zero = NoWait();
    EXPECT_EQ(ZwWaitForSingleObject(directory, FALSE, &zero), STATUS_OBJECT_TYPE_MISMATCH);
    HANDLE widget = nullptr;
    ASSERT_EQ(CreateWidget(nullptr, 0, nullptr, &widget), STATUS_SUCCESS);
    EXPECT_EQ(ZwSetEvent(widget, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
    ZwClose(widget);
    ZwClose(directory);
}

TEST_F(ObTest, UserWaitNeedsTheSynchronizeRight) {
    PEPROCESS user = ntemu::CreateUserProcess({});
    ntemu::RunInProcess(user, [&] {
        HANDLE full = nullptr;
        Attributes oa(u"\\BaseNamedObjects\\Rights");
        // Created signalled, so a permitted wait is satisfied at once and the two results below
        // can differ only through the rights of the handles.
        ASSERT_EQ(ZwCreateEvent(&full, EVENT_ALL_ACCESS, oa.get(), NotificationEvent, TRUE), STATUS_SUCCESS);
        HANDLE modifyOnly = nullptr;
        // EVENT_MODIFY_STATE does not include SYNCHRONIZE, the right a wait asks for.
        ASSERT_EQ(ZwOpenEvent(&modifyOnly, EVENT_MODIFY_STATE, oa.get()), STATUS_SUCCESS);
        LARGE_INTEGER zero = NoWait();
        // The Nt form is called so that the wait is judged as the user's own; a kernel-mode caller
        // would not be checked against the granted access.
        EXPECT_EQ(NtWaitForSingleObject(full, FALSE, &zero), STATUS_WAIT_0);
        EXPECT_EQ(NtWaitForSingleObject(modifyOnly, FALSE, &zero), STATUS_ACCESS_DENIED);
        ZwClose(modifyOnly);
        ZwClose(full);
    });
    ntemu::EndProcess(user);
}
