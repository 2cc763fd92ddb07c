// The logging test type of the object manager tests.
#include "ob_fixture.h"

namespace obtest {
namespace {

// Supplies a test object type whose delete and close routines append to one process-wide log,
// while its okay-to-close routine reads a switch from that log. Tests create objects with
// CreateWidget, which registers the type on first use, and then inspect Log().
VOID DeleteWidget(PVOID object) {
    Log().deleted.push_back(object);
}

VOID CloseWidget(PEPROCESS process, PVOID object, ACCESS_MASK, ULONG processHandles, ULONG systemHandles) {
    Log().closed.push_back({process, object, processHandles, systemHandles});
}

// Setting refuseClose in the log makes this veto closes until it is cleared.
BOOLEAN OkayToCloseWidget(PEPROCESS, PVOID, HANDLE, KPROCESSOR_MODE) {
    return !Log().refuseClose;
}

} // namespace

TypeLog& Log() {
    static TypeLog log;
    return log;
}

POBJECT_TYPE CreateTestType(const char16_t* typeName, const OBJECT_TYPE_INITIALIZER& routines) {
    // Works on a copy; length, access mapping, valid mask and wait offset override whatever the
    // caller set.
    OBJECT_TYPE_INITIALIZER info = routines;
    info.Length = sizeof(info);
    info.GenericMapping = {0x1, 0x2, 0x4, 0x1F0007};
    info.ValidAccessMask = 0x1F0007;
    info.WaitObjectOffset = OB_NOT_WAITABLE;
    UNICODE_STRING name = Us(typeName);
    POBJECT_TYPE created = nullptr;
    EXPECT_EQ(ObCreateObjectType(&name, &info, nullptr, &created), STATUS_SUCCESS);
    return created;
}

POBJECT_TYPE WidgetType() {
    static POBJECT_TYPE type = [] {
        OBJECT_TYPE_INITIALIZER routines{};
        routines.DeleteProcedure = DeleteWidget;
        routines.CloseProcedure = CloseWidget;
        routines.OkayToCloseProcedure = OkayToCloseWidget;
        return CreateTestType(u"Widget", routines);
    }();
    return type;
}

NTSTATUS CreateWidget(const char16_t* name, ULONG attributes, Widget** widget, HANDLE* handle) {
    Attributes oa(name, attributes);
    PVOID object = nullptr;
    NTSTATUS status = ObCreateObject(KernelMode, WidgetType(), oa.get(), KernelMode, nullptr, sizeof(Widget),
                                     0, 0, &object);
    if (!NT_SUCCESS(status))
        return status;
    // Nothing to insert, so widget must not be null here.
    if (!name && !handle) {
        *widget = static_cast<Widget*>(object);
        return status;
    }
    PVOID inserted = nullptr;
    // With OBJ_OPENIF, inserted can be an already existing object, so it is returned instead of
    // object.
    status = ObInsertObject(object, nullptr, 0x1F0007, 0, &inserted, handle);
    if (widget)
        *widget = static_cast<Widget*>(inserted);
    return status;
}

} // namespace obtest
