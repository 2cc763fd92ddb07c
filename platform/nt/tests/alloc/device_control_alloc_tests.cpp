// Heap use of a device-control request from user mode: the system call, the handle checks, the IRP,
// the small system buffer, the dispatch, the completion and the copy back must not go to the heap
// once the I/O manager's packet lists have warmed up (every returned wave buffer costs a client two
// such requests). The counting operator new counts the calling thread's allocations; the request
// completes in the driver's dispatch, so the whole round trip runs on that thread.
#include <nt/io.h>
#include <ntemu/io.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>
#include <ntemu/pool.h>
#include <ntemu/syscall.h>

#include <base/allocation_counting.h>

#include <gtest/gtest.h>

namespace {

constexpr ULONG kEchoDeviceType = 0x8000;
constexpr ULONG IOCTL_ECHO_BUFFERED = CTL_CODE(kEchoDeviceType, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_ECHO_PENDING_EVENT = CTL_CODE(kEchoDeviceType, 0x811, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_ECHO_OUT_DIRECT = CTL_CODE(kEchoDeviceType, 0x812, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
const char16_t kEchoDeviceName[] = u"\\Device\\AllocEcho";
const char16_t kEchoLinkName[] = u"\\DosDevices\\AllocEcho";

// Completes every request in its dispatch; the reply is the first input word plus one. The second
// code marks the request pending first, as a driver that completes from elsewhere does; the third
// writes its reply through the output buffer's MDL, mapped to system space, as a driver that fills
// a client's buffer does.
NTSTATUS EchoDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) ||
            stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            auto* words = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
            if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_ECHO_OUT_DIRECT) {
                auto* reply = irp->MdlAddress
                                  ? static_cast<ULONG*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                                  : nullptr;
                if (reply)
                    *reply = words[0] + 1;
                status = reply ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            } else {
                words[0] += 1;
            }
            information = sizeof(ULONG);
        }
    }
    const bool pend = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
                      stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_ECHO_PENDING_EVENT;
    if (pend)
        IoMarkIrpPending(irp);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return pend ? STATUS_PENDING : status;
}

NTSTATUS EchoDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
        driver->MajorFunction[major] = EchoDispatch;
    driver->DriverUnload = [](PDRIVER_OBJECT self) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, kEchoLinkName);
        IoDeleteSymbolicLink(&link);
        while (self->DeviceObject)
            IoDeleteDevice(self->DeviceObject);
    };
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kEchoDeviceName);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, kEchoDeviceType, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kEchoLinkName);
    IoCreateSymbolicLink(&link, &name);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Pool blocks allocated so far, of every tag.
ULONGLONG PoolAllocationsSoFar() {
    ULONGLONG count = 0;
    for (const ntemu::PoolTagUsage& usage : ntemu::PoolUsageByTag())
        count += usage.allocations;
    return count;
}

// The synchronous form (the file opened for synchronous I/O), the overlapped form with an event of
// the caller's, completed at once and marked pending first, and a request whose output is locked
// through an MDL. Neither the heap nor the pool is used: the pool takes its memory from the host's
// allocator, not from operator new, so its blocks are counted by tag; the request's MDL is the
// packet's own.
TEST(DeviceControlAllocTest, RoundTripFromUserModeDoesNotAllocateOnceWarm) {
    struct Case {
        const char* name;
        ULONG code;
        ULONG createOptions;
        bool withEvent;
    };
    const Case cases[] = {
        {"synchronous file", IOCTL_ECHO_BUFFERED, FILE_SYNCHRONOUS_IO_NONALERT, false},
        {"overlapped, pending, with an event", IOCTL_ECHO_PENDING_EVENT, 0, true},
        {"output through an MDL", IOCTL_ECHO_OUT_DIRECT, FILE_SYNCHRONOUS_IO_NONALERT, false},
    };
    ntemu::KernelSession session;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(ntemu::IoLoadDriver(u"allocecho", u"", EchoDriverEntry, &driver), STATUS_SUCCESS);
    PEPROCESS process = ntemu::CreateUserProcess(ntemu::ProcessOptions{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ntemu::RunInProcess(process, [&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\??\\AllocEcho");
            IO_STATUS_BLOCK iosb{};
            ntemu::UserHandle file = 0;
            ASSERT_EQ(ntdll::NtCreateFile(&file, GENERIC_READ | GENERIC_WRITE, &name, OBJ_CASE_INSENSITIVE, &iosb,
                                          0, 0, FILE_OPEN, c.createOptions),
                      STATUS_SUCCESS);
            ntemu::UserHandle event = 0;
            if (c.withEvent) {
                ASSERT_EQ(ntdll::NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, 0, NotificationEvent, FALSE),
                          STATUS_SUCCESS);
            }
            ULONG word = 0;
            auto roundTrips = [&](int count) {
                for (int i = 0; i < count; ++i) {
                    NTSTATUS status = ntdll::NtDeviceIoControlFile(file, event, nullptr, nullptr, &iosb, c.code,
                                                                   &word, sizeof(word), &word, sizeof(word));
                    if (status == STATUS_PENDING)
                        status = ntdll::NtWaitForSingleObject(event, FALSE, nullptr);
                    ASSERT_TRUE(NT_SUCCESS(status)) << std::hex << status;
                }
            };
            roundTrips(1000); // warms the packet lists
            const ULONG wordBefore = word;
            const unsigned long long before = allocation_counting::ThreadAllocations();
            const ULONGLONG poolBefore = PoolAllocationsSoFar();
            roundTrips(2000);
            EXPECT_EQ(allocation_counting::ThreadAllocations() - before, 0u);
            EXPECT_EQ(PoolAllocationsSoFar() - poolBefore, 0u) << "pool blocks per 2000 round trips";
            EXPECT_EQ(word - wordBefore, 2000u) << "every request reached the driver and came back";
            if (event)
                ntdll::NtClose(event);
            ntdll::NtClose(file);
        });
    }
    ntemu::EndProcess(process, STATUS_SUCCESS);
    ntemu::IoUnloadDriver(driver);
}

} // namespace
