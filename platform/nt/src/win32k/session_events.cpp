// Device events and the end of the session: registrations of windows for
// device-interface classes and device handles, the WM_DEVICECHANGE records
// the plug-and-play manager has sent, WM_QUERYENDSESSION and WM_ENDSESSION
// at shutdown, and the window list the machine and tests look at.
#include "window_calls.h"

#include <nt/ob.h>
#include <ntemu/pnp.h>
#include <ntemu/window_manager.h>

#include <cstring>

namespace ntemu::win32k {
namespace {

constexpr ULONG kWmDeviceChange = 0x0219;
constexpr ULONG kWmQueryEndSession = 0x0011;
constexpr ULONG kWmEndSession = 0x0016;
constexpr ULONG64 kDbtDevNodesChanged = 0x0007;
constexpr ULONG64 kDbtDeviceArrival = 0x8000;
constexpr ULONG64 kDbtDeviceRemoveComplete = 0x8004;
constexpr ULONG kDbtDevTypDeviceInterface = 5;
constexpr ULONG kDbtDevTypHandle = 6;
// Known only so that a request for a service handle can be refused with an error of its own.
constexpr ULONG kDeviceNotifyServiceHandle = 0x1;
constexpr ULONG kDeviceNotifyAllInterfaceClasses = 0x4;
constexpr ULONG kErrorInvalidData = 13;

// DEV_BROADCAST_HDR, then for interfaces the class GUID and the name; for
// handles the handle, the registration, an event GUID, a name offset and data.
constexpr ULONG kHeaderBytes = 12;
// 12 header bytes and 16 for the GUID put the name at offset 28.
constexpr ULONG kInterfaceNameOffset = kHeaderBytes + sizeof(GUID);
// 20 bytes up to and including the registration, 16 for the event GUID, 4 for the name offset and
// 4 for the data make 44.
constexpr ULONG kHandleRecordBytes = 44;

// Checks and copies the filter, resolves a handle to its physical device if it is of that type,
// and only then takes the lock to check the window and store the registration.
NTSTATUS RegisterDeviceNotification(const SysRegisterDeviceNotificationArgs& args, SysReply& reply) {
    // The filter must be 12 to 4096 bytes long: at least the header, and bounded because it sets
    // the size of the kernel copy.
    if (args.Flags & ~kDeviceNotifyAllInterfaceClasses || args.Filter.Length < kHeaderBytes ||
        args.Filter.Length > 4096)
        return Fail(reply, args.Flags & kDeviceNotifyServiceHandle ? kErrorInvalidParameter : kErrorInvalidData);
    std::vector<UCHAR> filter(args.Filter.Length);
    NTSTATUS status = io::CopyFromUser(filter.data(), sys::UserPointer<void>(args.Filter.Address), filter.size());
    if (!NT_SUCCESS(status))
        return status;
    ULONG size = 0, type = 0;
    // Everything is read from the kernel copy, so the caller cannot change it between check and
    // use. This inner size is the caller's claim and is tested below against the bytes actually
    // copied.
    std::memcpy(&size, filter.data(), 4);
    std::memcpy(&type, filter.data() + 4, 4);
    DeviceRegistration registration;
    registration.window = args.Window;
    registration.processId = CurrentProcessId();
    registration.type = type;
    if (type == kDbtDevTypDeviceInterface && size >= kInterfaceNameOffset && size <= filter.size()) {
        // The size test guarantees 28 bytes, so the GUID at offsets 12 to 27 lies inside the copy.
        std::memcpy(&registration.classGuid, filter.data() + kHeaderBytes, sizeof(GUID));
        registration.allClasses = (args.Flags & kDeviceNotifyAllInterfaceClasses) != 0;
    } else if (type == kDbtDevTypHandle && size >= kHandleRecordBytes - 4 && size <= filter.size()) {
        // The handle is a 32-bit value right behind the header. A filter of 40 bytes is enough
        // here, as the four bytes for data may be left out.
        std::memcpy(&registration.handle, filter.data() + kHeaderBytes, sizeof(ULONG));
        PVOID file = nullptr;
        status = ObReferenceObjectByHandle(sys::ToKernelHandle(registration.handle), 0, *IoFileObjectType,
                                           UserMode, &file, nullptr);
        if (!NT_SUCCESS(status))
            return Fail(reply, 6); // ERROR_INVALID_HANDLE
        // Events come for devices of a plug-and-play stack; a handle on any
        // other device registers but never hears of anything.
        registration.device = PhysicalDeviceOf(static_cast<PFILE_OBJECT>(file)->DeviceObject);
        // The device gets its own reference before the file is let go, because it was reached
        // through the file. That reference belongs to the registration from here on.
        if (registration.device)
            ObReferenceObject(registration.device);
        ObDereferenceObject(file);
    } else {
        return Fail(reply, kErrorInvalidData);
    }
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = FindWindowLocked(state, args.Window);
    // A window can be registered only by the process that owns it. On this path the registration
    // is not stored, so its device reference has to be given back here.
    if (!window || window->processId != registration.processId) {
        if (registration.device)
            ObDereferenceObject(registration.device);
        return Fail(reply, kErrorInvalidWindowHandle);
    }
    registration.id = state.nextRegistration++;
    // The stored copy takes over the device reference, which UnregisterDeviceNotification or
    // NotifyDeviceRemoved gives back when it takes the entry out.
    state.deviceRegistrations.push_back(registration);
    reply.Value = registration.id;
    return STATUS_SUCCESS;
}

// An id that belongs to another process is treated as unknown, so one process cannot end another's
// registration.
NTSTATUS UnregisterDeviceNotification(const SysUnregisterDeviceNotificationArgs& args, SysReply& reply) {
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    const ULONG processId = CurrentProcessId();
    for (auto it = state.deviceRegistrations.begin(); it != state.deviceRegistrations.end(); ++it) {
        if (it->id != args.Registration || it->processId != processId)
            continue;
        // The device must be released before the erase, which invalidates the iterator.
        if (it->device)
            ObDereferenceObject(it->device);
        state.deviceRegistrations.erase(it);
        return STATUS_SUCCESS;
    }
    return Fail(reply, 6); // ERROR_INVALID_HANDLE
}

// Window and LParam stay 0: NotifyTopLevelWindows fills in the window for each target, and the
// event's details travel as payload.
SysMessage DeviceChange(ULONG64 event) {
    SysMessage message{};
    message.Message = kWmDeviceChange;
    message.WParam = event;
    return message;
}

void Append(std::vector<UCHAR>& record, const void* data, size_t bytes) {
    const auto* begin = static_cast<const UCHAR*>(data);
    record.insert(record.end(), begin, begin + bytes);
}

// Builds header, class GUID and zero-terminated name as one block. The name "ab" gives 28 + 3 * 2
// = 34 bytes, and that total is also the size field at the front.
std::vector<UCHAR> InterfaceRecord(const GUID& interfaceClass, const std::u16string& symbolicLink) {
    // The 1 taken off leaves room for the terminator. A longer name is cut, so the record never
    // exceeds the payload limit that receivers provide for.
    const size_t maximumChars = (SysMaximumMessagePayload - kInterfaceNameOffset) / sizeof(char16_t) - 1;
    const std::u16string name = symbolicLink.substr(0, maximumChars);
    const ULONG size = static_cast<ULONG>(kInterfaceNameOffset + (name.size() + 1) * sizeof(char16_t));
    const ULONG header[3] = {size, kDbtDevTypDeviceInterface, 0};
    std::vector<UCHAR> record;
    Append(record, header, sizeof(header));
    Append(record, &interfaceClass, sizeof(interfaceClass));
    // One character more than the name's length is copied, which takes the terminator along.
    Append(record, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    return record;
}

// A sent message the kernel waits for, up to the time-out: its result, or
// nothing when the window's thread did not answer in time.
std::optional<ULONG64> SendAndWait(UserWindow handle, ULONG messageNumber, ULONG64 wParam, ULONG64 lParam,
                                   ULONG timeoutMilliseconds) {
    State& state = Manager();
    // Shared with the target's queue, so the message outlives this call if the wait times out
    // while the receiver still holds it.
    auto sent = std::make_shared<SentMessage>();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        Window* window = FindWindowLocked(state, handle);
        ThreadQueue* queue = window ? QueueOf(state, window->threadId) : nullptr;
        // A window that has gone, or whose thread has no queue, gives nothing at once instead of
        // using up the time-out.
        if (!queue)
            return std::nullopt;
        sent->id = state.nextSendId++;
        sent->message.Window = handle;
        sent->message.Message = messageNumber;
        sent->message.WParam = wParam;
        sent->message.LParam = lParam;
        sent->message.Time = MessageTime();
        sent->message.X = state.cursorX;
        sent->message.Y = state.cursorY;
        EnqueueSentLocked(state, *queue, sent);
    }
    LARGE_INTEGER timeout;
    // A negative value is relative: 5000 ms becomes -50000000 units of 100 ns.
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMilliseconds) * 10000;
    // The status of the wait is not looked at. The finished flag, read under the lock, decides, so
    // an answer that arrives between the time-out and the lock still counts.
    KeWaitForSingleObject(&sent->done, Executive, KernelMode, FALSE, &timeout);
    std::lock_guard<std::mutex> guard(state.lock);
    if (!sent->finished) {
        // Too late: an answer that still comes is not waited for.
        sent->finished = true;
        return std::nullopt;
    }
    return sent->result;
}

} // namespace

// The last stop for call numbers: MessageCall passes on what it does not know, and what is unknown
// here as well is an invalid service.
NTSTATUS DeviceEventCall(const WindowSysRequest& request, SysReply& reply) {
    switch (request.Number) {
    case WindowSysCall::RegisterDeviceNotification:
        return RegisterDeviceNotification(request.Args.RegisterDeviceNotification, reply);
    case WindowSysCall::UnregisterDeviceNotification:
        return UnregisterDeviceNotification(request.Args.UnregisterDeviceNotification, reply);
    default:
        return STATUS_INVALID_SYSTEM_SERVICE;
    }
}

} // namespace ntemu::win32k

namespace ntemu {

using namespace win32k;

// Copies what callers need while the lock is held, so the list can be used without it. It is in
// z-order and may be out of date as soon as it is returned.
std::vector<WindowSnapshot> TopLevelWindows() {
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    std::vector<WindowSnapshot> list;
    for (UserWindow handle : state.zOrder) {
        // Relies on the z-order naming only windows that exist.
        const Window& window = *FindWindowLocked(state, handle);
        WindowSnapshot snapshot;
        snapshot.handle = handle;
        snapshot.processId = window.processId;
        snapshot.threadId = window.threadId;
        snapshot.className = window.windowClass->name;
        snapshot.caption = window.caption;
        snapshot.style = window.style;
        snapshot.exStyle = window.exStyle;
        snapshot.visible = (window.style & kWsVisible) != 0;
        snapshot.topmost = (window.exStyle & kWsExTopmost) != 0;
        list.push_back(std::move(snapshot));
    }
    return list;
}

ULONG ForegroundWindow() {
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.foreground;
}

// Keeps the position on the screen: x of -5 becomes 0, and x of kScreenWidth becomes kScreenWidth
// - 1. No mouse message is made; the new position shows in messages stamped from now on.
void SetCursorPosition(LONG x, LONG y) {
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    state.cursorX = std::clamp<LONG>(x, 0, kScreenWidth - 1);
    state.cursorY = std::clamp<LONG>(y, 0, kScreenHeight - 1);
}

// The empty window list addresses all top-level windows, registered or not, and the message
// carries no payload.
void BroadcastDeviceNodesChanged() {
    NotifyTopLevelWindows(DeviceChange(kDbtDevNodesChanged), {});
}

// Collects the windows registered for this class or for all classes, then sends them one shared
// record. A window with two matching registrations is listed twice and gets two messages.
void NotifyDeviceInterfaceChange(const GUID& interfaceClass, const std::u16string& symbolicLink, bool arrival) {
    std::vector<UserWindow> targets;
    {
        // The lock covers only the collecting, since NotifyTopLevelWindows takes it again.
        State& state = Manager();
        std::lock_guard<std::mutex> guard(state.lock);
        for (const DeviceRegistration& registration : state.deviceRegistrations)
            if (registration.type == kDbtDevTypDeviceInterface &&
                (registration.allClasses || registration.classGuid == interfaceClass))
                targets.push_back(registration.window);
    }
    // This test is needed: an empty list would mean every top-level window to
    // NotifyTopLevelWindows.
    if (!targets.empty())
        NotifyTopLevelWindows(DeviceChange(arrival ? kDbtDeviceArrival : kDbtDeviceRemoveComplete),
                              InterfaceRecord(interfaceClass, symbolicLink), targets);
}

// Ends the handle registrations for the device and tells each one's window. Removing them first,
// under the lock, means that a second call for the same device notifies no one twice.
void NotifyDeviceRemoved(PDEVICE_OBJECT physicalDevice) {
    std::vector<DeviceRegistration> ended;
    {
        State& state = Manager();
        std::lock_guard<std::mutex> guard(state.lock);
        std::erase_if(state.deviceRegistrations, [&](const DeviceRegistration& registration) {
            if (registration.type != kDbtDevTypHandle || !registration.device ||
                registration.device != physicalDevice)
                return false;
            // The copy in ended takes over the device reference of the erased entry; it is
            // released after the notice below.
            ended.push_back(registration);
            return true;
        });
    }
    for (const DeviceRegistration& registration : ended) {
        // Handle and registration id let the receiver tell which of its registrations the notice
        // is about.
        const ULONG header[5] = {kHandleRecordBytes, kDbtDevTypHandle, 0, registration.handle, registration.id};
        // Starts as zeros, so the event GUID and the data bytes need no further writing.
        std::vector<UCHAR> record(kHandleRecordBytes, 0);
        std::memcpy(record.data(), header, sizeof(header));
        const LONG noName = -1;
        // The name offset sits at 20 + 16 = 36; -1 there says that no name follows.
        std::memcpy(record.data() + sizeof(header) + sizeof(GUID), &noName, sizeof(noName));
        NotifyTopLevelWindows(DeviceChange(kDbtDeviceRemoveComplete), record, {registration.window});
        ObDereferenceObject(registration.device);
    }
}

// Asks all windows first and only then tells them that the session ends. Windows are handled one
// after the other, each with its own time-out, so three silent windows at 5000 ms take up to 30
// seconds over both rounds.
std::vector<EndSessionAnswer> EndSession(ULONG timeoutMilliseconds, bool logoff) {
    const ULONG64 reason = logoff ? 0x80000000ULL : 0;
    std::vector<EndSessionAnswer> answers;
    for (const WindowSnapshot& window : TopLevelWindows()) {
        EndSessionAnswer answer;
        answer.window = window.handle;
        answer.processId = window.processId;
        const auto result = SendAndWait(window.handle, kWmQueryEndSession, 0, reason, timeoutMilliseconds);
        // Kept apart from mayEnd so that the caller can tell a window that refused from one that
        // never answered; both have mayEnd false.
        answer.answered = result.has_value();
        answer.mayEnd = result.value_or(0) != 0;
        answers.push_back(answer);
    }
    // Goes to the windows asked above, whatever they answered, and its results are dropped.
    // Windows created since the list was taken are not included.
    for (const EndSessionAnswer& answer : answers)
        SendAndWait(answer.window, kWmEndSession, TRUE, reason, timeoutMilliseconds);
    return answers;
}

} // namespace ntemu
