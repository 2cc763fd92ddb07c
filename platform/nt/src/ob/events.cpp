// Event objects: named and unnamed KEVENTs with handles, shared between the
// kernel and user mode through \BaseNamedObjects, and waits by handle.
#include "object_manager.h"
#include "object_reference.h"

#include <cstddef>

namespace ob {
namespace {

// Creates, opens, signals and waits on event objects through handles. Creation runs through
// CreateEvent, which the I/O manager's named events reach by way of CreateIoEvent. State changes
// share ChangeEventByHandle, which references the object, applies one operation and releases it.
// WaitByHandle accepts other object types as well, using the offset their type declares to find
// what to wait on. CreateEventType has to run first, because creating and opening rely on the type
// it stores here.
POBJECT_TYPE g_eventType = nullptr;

constexpr std::u16string_view kNamedObjects = u"\\BaseNamedObjects\\";

NTSTATUS CreateEvent(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, EVENT_TYPE type,
                     BOOLEAN initialState, KPROCESSOR_MODE mode, PKEVENT* event) {
    if (!handle)
        return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    if (type != NotificationEvent && type != SynchronizationEvent)
        return STATUS_INVALID_PARAMETER;
    InitializeNamespace();
    PVOID body = nullptr;
    NTSTATUS status =
        ObCreateObject(mode, g_eventType, attributes, mode, nullptr, sizeof(KEVENT), 0, 0, &body);
    if (!NT_SUCCESS(status))
        return status;
    // Initialised before insertion, since from then on others can find the event by name and wait
    // on it.
    KeInitializeEvent(static_cast<PKEVENT>(body), type, initialState);
    PVOID opened = nullptr;
    // With OBJ_OPENIF the insertion may open an existing event instead of the new one. The pointer
    // for the caller therefore comes from `opened`, not from `body`.
    status = ObInsertObject(body, nullptr, access, 0, event ? &opened : nullptr, handle);
    if (event && NT_SUCCESS(status))
        *event = static_cast<PKEVENT>(opened);
    return status;
}

// Named kernel events of the I/O manager: opened when they exist, created
// signalled otherwise, always with a kernel handle.
PKEVENT CreateIoEvent(PUNICODE_STRING name, PHANDLE handle, EVENT_TYPE type) {
    // An odd byte length is refused because it would cut a UTF-16 unit in half; an empty name is
    // refused before front() reads it.
    if (!name || !name->Buffer || name->Length == 0 || name->Length % sizeof(WCHAR) != 0 || !handle)
        return nullptr;
    std::u16string fullName = ToU16(name);
    // A name without a leading backslash is placed in the shared directory: `Ready` becomes
    // `\BaseNamedObjects\Ready`. A full path is used as it stands.
    if (fullName.front() != u'\\')
        fullName = std::u16string(kNamedObjects) + fullName;
    UNICODE_STRING text = AsUnicodeString(fullName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_OPENIF | OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    PKEVENT event = nullptr;
    // TRUE applies to a newly created event; one that already exists keeps its state, and also its
    // own type.
    NTSTATUS status = CreateEvent(handle, EVENT_ALL_ACCESS, &attributes, type, TRUE, KernelMode, &event);
    return NT_SUCCESS(status) ? event : nullptr;
}

// Runs change on the event behind a handle with the right to modify its
// state; the state before, which change returns, goes to previousState
// when the caller asks for it.
template <typename Change> NTSTATUS ChangeEventByHandle(HANDLE handle, PLONG previousState, Change change) {
    ObjectReference event;
    NTSTATUS status = ReferenceByHandle(handle, EVENT_MODIFY_STATE, g_eventType, KernelMode, &event);
    if (!NT_SUCCESS(status))
        return status;
    // The reference is held until the change is done, so closing the handle meanwhile cannot
    // destroy the event.
    const LONG previous = change(static_cast<PKEVENT>(event.Body));
    if (previousState)
        *previousState = previous;
    Release(event);
    return STATUS_SUCCESS;
}

NTSTATUS WaitByHandle(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout, KPROCESSOR_MODE mode) {
    ObjectReference object;
    // The null type lets handles of different object types through; the offset check below then
    // rejects those that cannot be waited on. The mode applies both to this access check and to
    // the wait.
    NTSTATUS status = ReferenceByHandle(handle, SYNCHRONIZE, nullptr, mode, &object);
    if (!NT_SUCCESS(status))
        return status;
    const LONG offset = object.Type->Info.WaitObjectOffset;
    if (offset == OB_NOT_WAITABLE) {
        Release(object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // The reference keeps the object alive for the whole wait.
    status = KeWaitForSingleObject(static_cast<PUCHAR>(object.Body) + offset, UserRequest, mode, alertable,
                                   timeout);
    Release(object);
    return status;
}

} // namespace

void CreateEventType() {
    OBJECT_TYPE_INITIALIZER event{};
    event.Length = sizeof(event);
    event.CaseInsensitive = TRUE;
    event.GenericMapping = {STANDARD_RIGHTS_READ | EVENT_QUERY_STATE,
                            STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE, STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE,
                            EVENT_ALL_ACCESS};
    event.ValidAccessMask = EVENT_ALL_ACCESS;
    // Tells WaitByHandle where in the body the dispatcher header lies, which the kernel wait takes
    // as its object.
    event.WaitObjectOffset = static_cast<LONG>(offsetof(KEVENT, Header));
    UNICODE_STRING name = AsUnicodeString(u"Event");
    ObCreateObjectType(&name, &event, nullptr, &g_eventType);
}

POBJECT_TYPE EventType() {
    return g_eventType;
}

} // namespace ob

using namespace ob;

// Exports the address of the variable, not its value, so it is valid before CreateEventType fills
// the type in; reading through it earlier gives null.
POBJECT_TYPE* ExEventObjectType = &ob::g_eventType;

PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle) {
    return CreateIoEvent(EventName, EventHandle, SynchronizationEvent);
}

PKEVENT IoCreateNotificationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle) {
    return CreateIoEvent(EventName, EventHandle, NotificationEvent);
}

NTSTATUS ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       EVENT_TYPE EventType, BOOLEAN InitialState) {
    return CreateEvent(EventHandle, DesiredAccess, ObjectAttributes, EventType, InitialState, KernelMode,
                       nullptr);
}

NTSTATUS ZwOpenEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    return OpenByAttributes(ObjectAttributes, g_eventType, KernelMode, DesiredAccess, nullptr, EventHandle);
}

NTSTATUS ZwSetEvent(HANDLE EventHandle, PLONG PreviousState) {
    return ChangeEventByHandle(EventHandle, PreviousState,
                               [](PKEVENT event) { return KeSetEvent(event, 0, FALSE); });
}

NTSTATUS ZwResetEvent(HANDLE EventHandle, PLONG PreviousState) {
    return ChangeEventByHandle(EventHandle, PreviousState, [](PKEVENT event) { return KeResetEvent(event); });
}

NTSTATUS ZwClearEvent(HANDLE EventHandle) {
    // KeClearEvent returns no earlier state, so 0 stands in to fit the helper; with a null
    // previousState it is dropped.
    return ChangeEventByHandle(EventHandle, nullptr, [](PKEVENT event) -> LONG {
        KeClearEvent(event);
        return 0;
    });
}

NTSTATUS ZwPulseEvent(HANDLE EventHandle, PLONG PreviousState) {
    return ChangeEventByHandle(EventHandle, PreviousState,
                               [](PKEVENT event) { return KePulseEvent(event, 0, FALSE); });
}

NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    return WaitByHandle(Handle, Alertable, Timeout, KernelMode);
}

NTSTATUS NtWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    // Differs from the Zw call in the mode alone: the handle is checked and the wait is made as
    // user mode.
    return WaitByHandle(Handle, Alertable, Timeout, UserMode);
}
