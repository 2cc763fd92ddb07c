// The kernel side of the Win32 tests' fixture: a kernel session, the test
// driver (create, cleanup, close and two device-control requests, one of
// which stays pending), the user process, and the kernel's view of named
// events and registry keys.
#include "win32_fixture.h"

#include <ntemu/clock.h>
#include <ntemu/io.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>
#include <ntemu/registry.h>
#include <ntemu/pnp.h>
#include <ntemu/window_manager.h>
#include <nt/zw.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace w32test {
namespace {

// ---- the test driver ----------------------------------------------------------------------------------
const WCHAR kDeviceName[] = u"\\Device\\Win32Test000";
const WCHAR kLinkName[] = u"\\DosDevices\\Win32Test000";

// Requests held back by Pend, oldest first. queueLock guards the vector; a request stays in it
// until Unqueue takes it out, which must happen before the request is completed.
struct DriverState {
    KSPIN_LOCK queueLock = 0;
    std::vector<PIRP> pending;
};

// Set by Machine's constructor to the State it owns and cleared by its destructor, so only one
// Machine can be in use at a time.
DriverState* g_driver = nullptr;

// The status is returned from the parameter, because the IRP may be gone once IoCompleteRequest
// has been called. Dispatch routines can hand the result straight back.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// With buffered I/O, SystemBuffer holds first the input and then the output, so this overwrites
// the input. It fills the whole output length, while the I/O manager copies back by
// IoStatus.Information, e.g. 4 of 16 filled bytes.
void FillOutput(PIRP irp) {
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (length)
        std::memset(irp->AssociatedIrp.SystemBuffer, kFillByte, length);
}

// The caller must hold queueLock. False means that the request was not in the queue.
bool Unqueue(PIRP irp) {
    auto& queue = g_driver->pending;
    auto found = std::find(queue.begin(), queue.end(), irp);
    if (found == queue.end())
        return false;
    queue.erase(found);
    return true;
}

// Runs with the cancel spin lock held, and so already at DISPATCH_LEVEL, which is what the
// AtDpcLevel call requires. The request is still queued here, because TakePending leaves alone
// those whose cancel routine is already claimed.
VOID CancelPending(PDEVICE_OBJECT, PIRP irp) {
    KeAcquireSpinLockAtDpcLevel(&g_driver->queueLock);
    Unqueue(irp);
    KeReleaseSpinLockFromDpcLevel(&g_driver->queueLock);
    // Both locks are dropped before completing, as completion can run other code; CancelIrql is
    // the level from before the cancel lock was taken.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED, 0);
}

// Queues the request until CompleteOldestPending, a cleanup or a cancellation takes it. The cancel
// lock is taken before the queue lock, the same order as in CancelPending, so that the two cannot
// deadlock.
NTSTATUS Pend(PIRP irp) {
    IoMarkIrpPending(irp);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    // A cancel that came before a routine was set found nothing to call, so it must be noticed
    // here. The IRP is already marked pending, so the answer is STATUS_PENDING even though it has
    // been completed.
    if (irp->Cancel) {
        IoReleaseCancelSpinLock(cancelIrql);
        Complete(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    KeAcquireSpinLockAtDpcLevel(&g_driver->queueLock);
    g_driver->pending.push_back(irp);
    // Set under the queue lock, so TakePending cannot meet a queued request without its routine
    // and take that for a cancellation in progress.
    IoSetCancelRoutine(irp, CancelPending);
    KeReleaseSpinLockFromDpcLevel(&g_driver->queueLock);
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_PENDING;
}

// The oldest pending request whose cancel routine has not taken it yet;
// with a file given, the oldest of that file.
PIRP TakePending(PFILE_OBJECT file = nullptr) {
    KIRQL irql;
    KeAcquireSpinLock(&g_driver->queueLock, &irql);
    PIRP taken = nullptr;
    for (PIRP irp : g_driver->pending) {
        if (file && IoGetCurrentIrpStackLocation(irp)->FileObject != file)
            continue;
        // A null answer means cancellation has already claimed the request: CancelPending
        // completes it once it gets the queue lock, and taking it here too would complete it
        // twice. A non-null answer makes this caller the only owner.
        if (!IoSetCancelRoutine(irp, nullptr))
            continue;
        taken = irp;
        break;
    }
    if (taken)
        Unqueue(taken);
    KeReleaseSpinLock(&g_driver->queueLock, irql);
    return taken;
}

NTSTATUS CompleteWith(PIRP irp, PIO_STACK_LOCATION stack) {
    Completion completion{};
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(completion))
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    // The input must be copied out before FillOutput, which writes over the same buffer.
    std::memcpy(&completion, irp->AssociatedIrp.SystemBuffer, sizeof(completion));
    FillOutput(irp);
    return Complete(irp, completion.status, completion.information);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_W32T_COMPLETE_WITH:
        return CompleteWith(irp, stack);
    case IOCTL_W32T_PEND:
        return Pend(irp);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS DispatchSuccess(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS, 0);
}

// The last handle to the file is gone, so its waiting requests are cancelled first; requests of
// other files stay queued.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    while (PIRP pending = TakePending(file))
        Complete(pending, STATUS_CANCELLED, 0);
    return Complete(irp, STATUS_SUCCESS, 0);
}

VOID Unload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLinkName);
    IoDeleteSymbolicLink(&link);
    // IoDeleteDevice takes the device off the driver's list, so the head moves on until none is
    // left, including a bus device that a test did not remove.
    while (driver->DeviceObject)
        IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchSuccess;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchSuccess;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->DriverUnload = Unload;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kDeviceName);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLinkName);
    status = IoCreateSymbolicLink(&link, &name);
    // Unload is not called for a driver whose DriverEntry fails, so the device must be deleted
    // here.
    if (!NT_SUCCESS(status))
        IoDeleteDevice(device);
    return status;
}

// Borrows the text's buffer without copying, so the text must outlive the result. Lengths are in
// bytes without a terminator: "abc" gives 6, and a USHORT has room for at most 32767 characters.
UNICODE_STRING Counted(const std::u16string& text) {
    UNICODE_STRING string;
    string.Buffer = const_cast<PWSTR>(text.data());
    string.Length = string.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return string;
}

} // namespace

// ---- the machine
// -------------------------------------------------------------------------------------------
struct Machine::State {
    std::unique_ptr<ntemu::KernelSession> session;
    PDRIVER_OBJECT driver = nullptr;
    PEPROCESS process = nullptr;
    std::vector<PEPROCESS> moreProcesses;
    PDEVICE_OBJECT busDevice = nullptr;
    std::u16string busDeviceLink;
    std::mutex eventsLock;
    std::map<std::u16string, std::pair<HANDLE, PKEVENT>> events;
    DriverState driverState;
};

Machine::Machine(const MachineOptions& options) : state_(std::make_unique<State>()) {
    g_driver = &state_->driverState;
    ntemu::KernelConfig kernel;
    kernel.majorVersion = options.majorVersion;
    kernel.minorVersion = options.minorVersion;
    kernel.buildNumber = options.buildNumber;
    kernel.servicePack = options.servicePack;
    state_->session = std::make_unique<ntemu::KernelSession>(kernel);
    ntemu::ResetRegistry();
    EXPECT_EQ(ntemu::IoLoadDriver(u"win32test",
                                  u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\win32test",
                                  DriverEntry, &state_->driver),
              STATUS_SUCCESS);
    ntemu::ProcessOptions processOptions;
    processOptions.isAdministrator = options.administrator;
    state_->process = ntemu::CreateUserProcess(processOptions);
}

// Order matters: ending the processes closes their handles, which lets the driver's files close
// and its devices go at unload. Cleanup may still take pending requests through g_driver, so that
// is cleared last.
Machine::~Machine() {
    for (auto& [name, event] : state_->events)
        ZwClose(event.first);
    if (state_->process)
        ntemu::EndProcess(state_->process, STATUS_SUCCESS);
    for (PEPROCESS process : state_->moreProcesses)
        if (process)
            ntemu::EndProcess(process, STATUS_SUCCESS);
    if (state_->driver) {
        std::vector<std::u16string> left;
        EXPECT_EQ(ntemu::IoUnloadDriverWhenFilesClose(state_->driver, &left), STATUS_SUCCESS)
            << left.size() << " devices left";
    }
    state_->session.reset();
    g_driver = nullptr;
}

void Machine::RunAsUser(const std::function<void()>& fn) {
    ntemu::EmulatedThread thread(state_->process, fn, "user");
    thread.join();
}

uint32_t Machine::UserProcessId() const {
    return ntemu::ProcessIdOf(state_->process);
}

// The new index equals the vector's size after the push, because index 0 is the first process: the
// first call returns 1 and names its image user1.exe.
size_t Machine::AddUserProcess() {
    ntemu::ProcessOptions options;
    options.imageName = "user" + std::to_string(state_->moreProcesses.size() + 1) + ".exe";
    state_->moreProcesses.push_back(ntemu::CreateUserProcess(options));
    return state_->moreProcesses.size();
}

namespace {
// Answers a reference so that EndUserProcess can clear the slot itself. Index 2 is more[1]; an
// index past the end throws std::out_of_range.
PEPROCESS& ProcessAt(PEPROCESS& first, std::vector<PEPROCESS>& more, size_t index) {
    return index == 0 ? first : more.at(index - 1);
}
} // namespace

uint32_t Machine::UserProcessId(size_t process) const {
    return ntemu::ProcessIdOf(ProcessAt(state_->process, state_->moreProcesses, process));
}

void Machine::EndUserProcess(size_t process) {
    PEPROCESS& slot = ProcessAt(state_->process, state_->moreProcesses, process);
    ntemu::EndProcess(slot, STATUS_SUCCESS);
    // The slot is kept as null: later indexes do not shift, and the destructor skips it.
    slot = nullptr;
}

void Machine::RunTogether(const std::vector<Task>& tasks) {
    std::vector<ntemu::EmulatedThread> threads;
    for (const Task& task : tasks) {
        PEPROCESS process =
            task.process == kSystem ? nullptr : ProcessAt(state_->process, state_->moreProcesses, task.process);
        threads.emplace_back(process, task.fn, task.process == kSystem ? "system task" : "user task");
    }
    // All threads are created before the first join, so tasks may wait for each other.
    for (auto& thread : threads)
        thread.join();
}

std::vector<Machine::TopLevelWindow> Machine::TopLevelWindows() const {
    std::vector<TopLevelWindow> windows;
    for (const auto& window : ntemu::TopLevelWindows())
        windows.push_back({window.handle, window.processId, window.className, window.caption, window.visible,
                           window.topmost});
    return windows;
}

void Machine::SetCursorPosition(int32_t x, int32_t y) {
    ntemu::SetCursorPosition(x, y);
}

void Machine::BroadcastDeviceNodesChanged() {
    ntemu::BroadcastDeviceNodesChanged();
}

void Machine::NotifyDeviceInterface(const uint8_t (&interfaceClass)[16], const std::u16string& link,
                                    bool arrival) {
    GUID guid;
    std::memcpy(&guid, interfaceClass, sizeof(guid));
    ntemu::NotifyDeviceInterfaceChange(guid, link, arrival);
}

std::u16string Machine::AddBusDevice(const uint8_t (&interfaceClass)[16]) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\W32TestBusDevice");
    EXPECT_EQ(IoCreateDevice(state_->driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &state_->busDevice),
              STATUS_SUCCESS);
    state_->busDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    ntemu::DeviceNodeInfo node;
    node.hardwareIds = {u"ROOT\\W32TEST"};
    node.enumeratorName = u"ROOT";
    node.enumKeyPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ROOT\\W32TEST\\0000";
    EXPECT_EQ(ntemu::RegisterDeviceNode(state_->busDevice, node), STATUS_SUCCESS);
    GUID guid;
    std::memcpy(&guid, interfaceClass, sizeof(guid));
    UNICODE_STRING link{};
    EXPECT_EQ(IoRegisterDeviceInterface(state_->busDevice, &guid, nullptr, &link), STATUS_SUCCESS);
    state_->busDeviceLink.assign(link.Buffer, link.Length / sizeof(WCHAR));
    RtlFreeUnicodeString(&link);
    return u"\\\\?\\" + state_->busDeviceLink.substr(4);
}

void Machine::SetBusDeviceInterface(bool enabled) {
    UNICODE_STRING link = Counted(state_->busDeviceLink);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, enabled ? TRUE : FALSE), STATUS_SUCCESS);
}

void Machine::RemoveBusDevice() {
    ntemu::UnregisterDeviceNode(state_->busDevice);
    ntemu::NotifyDeviceRemoved(state_->busDevice);
    IoDeleteDevice(state_->busDevice);
    state_->busDevice = nullptr;
}

bool Machine::WaitKernelEvent(const std::u16string& name, uint32_t milliseconds) {
    PKEVENT event = nullptr;
    {
        // The lock covers only the lookup: holding it during the wait would block SetKernelEvent,
        // which could then not signal the event.
        std::lock_guard guard(state_->eventsLock);
        auto found = state_->events.find(name);
        if (found == state_->events.end())
            return false;
        event = found->second.second;
    }
    LARGE_INTEGER timeout;
    // Negative means relative to now, in units of 100 ns: 250 ms becomes -2500000.
    timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

std::vector<Machine::EndSessionAnswer> Machine::EndSession(uint32_t timeoutMilliseconds) {
    std::vector<EndSessionAnswer> answers;
    for (const auto& answer : ntemu::EndSession(timeoutMilliseconds))
        answers.push_back({answer.window, answer.answered, answer.mayEnd});
    return answers;
}

size_t Machine::PendingCount() const {
    KIRQL irql;
    KeAcquireSpinLock(&g_driver->queueLock, &irql);
    const size_t count = g_driver->pending.size();
    KeReleaseSpinLock(&g_driver->queueLock, irql);
    return count;
}

bool Machine::CompleteOldestPending(Completion completion) {
    PIRP irp = TakePending();
    if (!irp)
        return false;
    FillOutput(irp);
    Complete(irp, completion.status, completion.information);
    return true;
}

void Machine::CompleteOldestPendingAfter(uint32_t milliseconds, Completion completion) {
    // The completion is captured by value because this call returns before the event fires. If
    // nothing is pending by then, the false answer is dropped. The captured this means that the
    // Machine must still exist at that time.
    ntemu::ScheduleDeviceEvent(ntemu::Now() + static_cast<ULONGLONG>(milliseconds) * 10000,
                               [this, completion] { CompleteOldestPending(completion); });
}

void Machine::CreateKernelEvent(const std::u16string& name) {
    const std::u16string path = u"\\BaseNamedObjects\\" + name;
    UNICODE_STRING string = Counted(path);
    HANDLE handle = nullptr;
    PKEVENT event = IoCreateNotificationEvent(&string, &handle);
    ASSERT_NE(event, nullptr);
    KeClearEvent(event);
    std::lock_guard guard(state_->eventsLock);
    // The key is the bare name without \BaseNamedObjects\; the handle stays open so that the event
    // pointer remains valid, and the destructor closes it.
    state_->events[name] = {handle, event};
}

bool Machine::KernelEventSignalled(const std::u16string& name) {
    std::lock_guard guard(state_->eventsLock);
    auto found = state_->events.find(name);
    return found != state_->events.end() && KeReadStateEvent(found->second.second) != 0;
}

void Machine::SetKernelEvent(const std::u16string& name) {
    std::lock_guard guard(state_->eventsLock);
    auto found = state_->events.find(name);
    ASSERT_NE(found, state_->events.end());
    KeSetEvent(found->second.second, IO_NO_INCREMENT, FALSE);
}

bool Machine::KernelKeyExists(const std::u16string& absolutePath) {
    UNICODE_STRING path = Counted(absolutePath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    // Any failure to open counts as absent, not just a missing key.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return false;
    ZwClose(key);
    return true;
}

std::u16string Machine::CurrentUserKeyPath() const {
    return ntemu::RegistryCurrentUserPath();
}

} // namespace w32test
