// The object namespace: standard directories, names ignoring case,
// collisions and OBJ_OPENIF, temporary and permanent names, symbolic links
// through \DosDevices and \??, parse routines and relative opens.
#include "ob_fixture.h"

#include <cstring>

using namespace obtest;

namespace {

// Exercises named kernel objects through Ob, Zw and Io calls, judging results by status code,
// object identity and dump text. ReferenceByName returns a referenced object or null, so a caller
// must dereference what it gets, while LookupStatus drops the reference itself and keeps the
// status. The parse tests register a type whose routine reads g_parse and g_parseResult, so a test
// has to set both before it opens a path below a mount. Permanent objects outlive their handles,
// and tests that make them finish with ObMakeTemporaryObject.
PVOID ReferenceByName(const char16_t* name, POBJECT_TYPE type = nullptr, NTSTATUS* status = nullptr,
                      ULONG attributes = OBJ_CASE_INSENSITIVE) {
    UNICODE_STRING text = Us(name);
    PVOID object = nullptr;
    NTSTATUS result =
        ObReferenceObjectByName(&text, attributes, nullptr, 0, type, KernelMode, nullptr, &object);
    if (status)
        *status = result;
    return NT_SUCCESS(result) ? object : nullptr;
}

// Releases the object at once on success, so a probe does not keep alive something whose deletion
// a test goes on to check.
NTSTATUS LookupStatus(const char16_t* name) {
    NTSTATUS status;
    PVOID object = ReferenceByName(name, nullptr, &status);
    if (object)
        ObDereferenceObject(object);
    return status;
}

} // namespace

TEST_F(ObTest, StandardDirectoriesExistAndNamesIgnoreCase) {
    for (const char16_t* name : {u"\\Device", u"\\DosDevices", u"\\??", u"\\BaseNamedObjects", u"\\Driver",
                                 u"\\device\\physicalmemory", u"\\DEVICE"})
        EXPECT_TRUE(ntemu::NameExists(name)) << ntemu::DumpNamespace();
    const std::string dump = ntemu::DumpNamespace();
    EXPECT_NE(dump.find("DosDevices (SymbolicLink -> \\?"
                        "?)\n"),
              std::string::npos)
        << dump;
    // The leading newline and two spaces pin the entry to the start of a line at that indent. The
    // search is case-sensitive, so it also checks the stored spelling.
    EXPECT_NE(dump.find("\n  PhysicalMemory (Section)\n"), std::string::npos) << dump;
}

TEST_F(ObTest, HandleDumpNamesEachHandlesObject) {
    HANDLE handle = nullptr;
    ASSERT_EQ(CreateWidget(u"\\BaseNamedObjects\\Dumped", OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                           &handle),
              STATUS_SUCCESS);
    // The expected access 0x001f0007 is the mask CreateWidget passes to ObInsertObject.
    const std::string dump = ntemu::DumpHandles(nullptr);
    EXPECT_NE(dump.find(" Widget \\BaseNamedObjects\\Dumped access 0x001f0007\n"), std::string::npos) << dump;
    ZwClose(handle);
}

TEST_F(ObTest, LookupFailuresTellWhichPartIsMissing) {
    // In order: only the last part is missing; an earlier directory is missing; there is no
    // leading backslash and no root handle; a part between two backslashes is empty; the path goes
    // on below an object that is no directory.
    struct Case {
        const char16_t* name;
        NTSTATUS status;
    } cases[] = {
        {u"\\Device\\NoSuchDevice", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\NoSuchDirectory\\Thing", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"Device", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Device\\\\PhysicalMemory", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\PhysicalMemory\\Below", STATUS_OBJECT_PATH_NOT_FOUND},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LookupStatus(c.name), c.status)
            << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
}

TEST_F(ObTest, SecondObjectOfTheSameNameCollidesUnlessOpenIfIsAsked) {
    Widget* first = nullptr;
    HANDLE firstHandle = nullptr;
    ASSERT_EQ(CreateWidget(u"\\BaseNamedObjects\\Thing", OBJ_CASE_INSENSITIVE, &first, &firstHandle),
              STATUS_SUCCESS);
    // Taken while the first widget exists, so an unchanged count later shows that neither a
    // refused nor an OBJ_OPENIF creation left an extra widget.
    const ULONG widgets = ntemu::CountObjects(u"Widget");

    HANDLE handle = nullptr;
    EXPECT_EQ(CreateWidget(u"\\BaseNamedObjects\\THING", OBJ_CASE_INSENSITIVE, nullptr, &handle),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(ntemu::CountObjects(u"Widget"), widgets) << "the refused object is gone";

    Widget* opened = nullptr;
    // STATUS_OBJECT_NAME_EXISTS is a success code: the call yields a handle to the existing
    // object, and the newly created one is dropped.
    EXPECT_EQ(CreateWidget(u"\\BaseNamedObjects\\thing", OBJ_CASE_INSENSITIVE | OBJ_OPENIF, &opened, &handle),
              STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(opened, first);
    EXPECT_EQ(ntemu::CountObjects(u"Widget"), widgets);
    // firstHandle is still open, so the name stays taken for the event check below.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

    // OBJ_OPENIF does not open an object of another type.
    HANDLE event = nullptr;
    Attributes oa(u"\\BaseNamedObjects\\Thing", OBJ_CASE_INSENSITIVE | OBJ_OPENIF);
    EXPECT_EQ(ZwCreateEvent(&event, EVENT_ALL_ACCESS, oa.get(), NotificationEvent, FALSE),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ZwClose(firstHandle), STATUS_SUCCESS);
}

TEST_F(ObTest, TemporaryNameGoesWithTheLastHandleAndPermanentNameStays) {
    HANDLE handle = nullptr;
    ASSERT_EQ(CreateWidget(u"\\BaseNamedObjects\\Temporary", OBJ_CASE_INSENSITIVE, nullptr, &handle),
              STATUS_SUCCESS);
    EXPECT_TRUE(ntemu::NameExists(u"\\BaseNamedObjects\\Temporary"));
    ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_FALSE(ntemu::NameExists(u"\\BaseNamedObjects\\Temporary"));
    EXPECT_EQ(Log().deleted.size(), 1u);
    // Without this the first widget's entry would make the emptiness and size checks on the
    // permanent one fail.
    Log().deleted.clear();

    Widget* permanent = nullptr;
    ASSERT_EQ(CreateWidget(u"\\Device\\Permanent", OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, &permanent, &handle),
              STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_TRUE(ntemu::NameExists(u"\\Device\\Permanent"));
    EXPECT_TRUE(Log().deleted.empty());
    // No handle is open any more, so giving up permanence removes the name and runs the delete
    // routine straight away. From here on the pointer is only compared, not followed.
    ObMakeTemporaryObject(permanent);
    EXPECT_FALSE(ntemu::NameExists(u"\\Device\\Permanent"));
    ASSERT_EQ(Log().deleted.size(), 1u);
    EXPECT_EQ(Log().deleted[0], permanent);
}

TEST_F(ObTest, QueryNameGivesTheFullNameOrTheRoomItNeeds) {
    Widget* widget = nullptr;
    HANDLE handle = nullptr;
    ASSERT_EQ(CreateWidget(u"\\Device\\Named", OBJ_CASE_INSENSITIVE, &widget, &handle), STATUS_SUCCESS);
    ULONG needed = 0;
    // The call with no buffer fails but still sets needed, which then sizes the buffer for the
    // second call.
    EXPECT_EQ(ObQueryNameString(widget, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
    std::vector<UCHAR> buffer(needed);
    auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data());
    ASSERT_EQ(ObQueryNameString(widget, info, needed, &needed), STATUS_SUCCESS);
    // Length counts bytes, so it is halved to get characters: \Device\Named is 26 bytes and 13
    // characters.
    EXPECT_EQ(std::u16string(info->Name.Buffer, info->Name.Length / 2), u"\\Device\\Named");
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(ObTest, DeviceLinkResolvesThroughDosDevicesAndQuestionMarks) {
    Widget* device = nullptr;
    HANDLE handle = nullptr;
    // OBJ_PERMANENT keeps the device in place after its handle is closed, so the link has a target
    // for the rest of the test.
    ASSERT_EQ(CreateWidget(u"\\Device\\hcx824Sys000", OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, &device, &handle),
              STATUS_SUCCESS);
    ZwClose(handle);
    // Counted before the link is made, so the comparison after its deletion also covers the
    // creation that collides.
    const ULONG links = ntemu::CountObjects(u"SymbolicLink");
    UNICODE_STRING link = Us(u"\\DosDevices\\hcx824Sys000");
    UNICODE_STRING target = Us(u"\\Device\\hcx824Sys000");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);

    for (const char16_t* name :
         {u"\\DosDevices\\hcx824Sys000", u"\\??\\HCX824SYS000", u"\\dosdevices\\hcx824sys000"}) {
        PVOID object = ReferenceByName(name);
        EXPECT_EQ(object, device);
        if (object)
            ObDereferenceObject(object);
    }

    // The link itself, and what it points at.
    HANDLE linkHandle = nullptr;
    Attributes oa(u"\\??\\hcx824Sys000");
    ASSERT_EQ(ZwOpenSymbolicLinkObject(&linkHandle, SYMBOLIC_LINK_QUERY, oa.get()), STATUS_SUCCESS);
    WCHAR text[64];
    // The capacity is in bytes: 64 characters give 128, and the target needs 40.
    UNICODE_STRING answer{0, sizeof text, text};
    ULONG length = 0;
    ASSERT_EQ(ZwQuerySymbolicLinkObject(linkHandle, &answer, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(answer.Buffer, answer.Length / 2), u"\\Device\\hcx824Sys000");
    // Four bytes hold two characters. The call must fail and still report the full 40 bytes in
    // length, so that a caller can retry.
    UNICODE_STRING tooSmall{0, 4, text};
    EXPECT_EQ(ZwQuerySymbolicLinkObject(linkHandle, &tooSmall, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, target.Length);
    ZwClose(linkHandle);

    ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_FALSE(ntemu::NameExists(u"\\??\\hcx824Sys000"));
    EXPECT_EQ(ntemu::CountObjects(u"SymbolicLink"), links) << "no link is left behind";
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    ObMakeTemporaryObject(device);
}

TEST_F(ObTest, LinkLoopFailsInsteadOfHanging) {
    // LoopA leads to LoopB and back to LoopA. The first link is created while its target does not
    // exist yet, so creation must not resolve the target.
    UNICODE_STRING a = Us(u"\\??\\LoopA");
    UNICODE_STRING b = Us(u"\\??\\LoopB");
    ASSERT_EQ(IoCreateSymbolicLink(&a, &b), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateSymbolicLink(&b, &a), STATUS_SUCCESS);
    // Any failure status is accepted; what matters is that the lookup ends.
    EXPECT_FALSE(NT_SUCCESS(LookupStatus(u"\\??\\LoopA")));
    // Deletion has to act on the link itself, since following the loop could not succeed.
    EXPECT_EQ(IoDeleteSymbolicLink(&a), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&b), STATUS_SUCCESS);
}

TEST_F(ObTest, DirectoriesNestAndRelativeNamesResolveBelowARootHandle) {
    HANDLE directory = nullptr;
    Attributes dirName(u"\\BaseNamedObjects\\Session");
    ASSERT_EQ(ZwCreateDirectoryObject(&directory, DIRECTORY_ALL_ACCESS, dirName.get()), STATUS_SUCCESS);
    // The name has no leading backslash and is resolved from the directory handle. The same
    // attributes serve to create and to open the event, so both must reach
    // \BaseNamedObjects\Session\Child.
    Attributes relative(u"Child", OBJ_CASE_INSENSITIVE, directory);
    HANDLE event = nullptr;
    ASSERT_EQ(ZwCreateEvent(&event, EVENT_ALL_ACCESS, relative.get(), NotificationEvent, FALSE),
              STATUS_SUCCESS);
    EXPECT_TRUE(ntemu::NameExists(u"\\BaseNamedObjects\\Session\\Child"));
    HANDLE opened = nullptr;
    ASSERT_EQ(ZwOpenEvent(&opened, EVENT_ALL_ACCESS, relative.get()), STATUS_SUCCESS);
    // A leading backslash means an absolute path, which contradicts a root handle.
    Attributes badRelative(u"\\Child", OBJ_CASE_INSENSITIVE, directory);
    HANDLE refused = nullptr;
    EXPECT_EQ(ZwOpenEvent(&refused, EVENT_ALL_ACCESS, badRelative.get()), STATUS_OBJECT_PATH_SYNTAX_BAD);
    ZwClose(opened);
    ZwClose(event);
    ZwClose(directory);
}

// ---- parse routines --------------------------------------------------------------------------------
namespace {

// Shared between a test and ParseMount: reparse is set by the test, the other fields are filled in
// by the routine. The fixture does not reset it.
struct ParseLog {
    std::u16string remaining;
    PVOID context = nullptr;
    int calls = 0;
    bool reparse = false;
} g_parse;

// What ParseMount hands out when it does not reparse. It holds no reference of its own, so the
// test must keep the object alive.
PVOID g_parseResult = nullptr;

NTSTATUS ParseMount(PVOID, POBJECT_TYPE, KPROCESSOR_MODE, ULONG, PUNICODE_STRING completeName,
                    PUNICODE_STRING remainingName, PVOID context, PVOID* object) {
    ++g_parse.calls;
    // Copied, because the string belongs to the lookup in progress. Length is in bytes, hence the
    // halving.
    g_parse.remaining.assign(remainingName->Buffer, remainingName->Length / 2);
    g_parse.context = context;
    if (g_parse.reparse) {
        static const char16_t kTarget[] = u"\\Device\\PhysicalMemory";
        auto* buffer =
            static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, sizeof kTarget, HCX_TAG('T', 'e', 's', 't')));
        std::memcpy(buffer, kTarget, sizeof kTarget);
        completeName->Buffer = buffer;
        // Length leaves out the terminator and MaximumLength includes it: 22 characters give 44
        // and 46 bytes.
        completeName->Length = sizeof kTarget - 2;
        completeName->MaximumLength = sizeof kTarget;
        // Redirects one lookup only; the next call resolves to g_parseResult again.
        g_parse.reparse = false;
        return STATUS_REPARSE;
    }
    // The receiver gets a reference of its own. Without it, closing the resulting handle would use
    // up the test's reference.
    ObReferenceObject(g_parseResult);
    *object = g_parseResult;
    return STATUS_SUCCESS;
}

POBJECT_TYPE MountType() {
    // The static initializer registers the type on the first call, and later calls return the same
    // pointer.
    static POBJECT_TYPE type = [] {
        OBJECT_TYPE_INITIALIZER info{};
        info.Length = sizeof(info);
        info.WaitObjectOffset = OB_NOT_WAITABLE;
        info.ParseProcedure = ParseMount;
        UNICODE_STRING name = Us(u"Mount");
        POBJECT_TYPE created = nullptr;
        ObCreateObjectType(&name, &info, nullptr, &created);
        return created;
    }();
    return type;
}

// Asks for no handle, so the permanent flag is what keeps the mount in the namespace until the
// test makes it temporary.
PVOID CreateMount(const char16_t* name) {
    Attributes oa(name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT);
    PVOID mount = nullptr;
    EXPECT_EQ(ObCreateObject(KernelMode, MountType(), oa.get(), KernelMode, nullptr, 8, 0, 0, &mount),
              STATUS_SUCCESS);
    EXPECT_EQ(ObInsertObject(mount, nullptr, 0, 0, nullptr, nullptr), STATUS_SUCCESS);
    return mount;
}

} // namespace

TEST_F(ObTest, ParseRoutineResolvesWhatLiesBelowItsObject) {
    // Clears what an earlier run may have left in the shared record.
    g_parse = {};
    PVOID mount = CreateMount(u"\\Device\\Mount");
    Widget* inner = nullptr;
    // With neither name nor handle the widget is not inserted. The test owns its creation
    // reference and releases it in the last line.
    ASSERT_EQ(CreateWidget(nullptr, 0, &inner, nullptr), STATUS_SUCCESS);
    g_parseResult = inner;

    UNICODE_STRING link = Us(u"\\??\\M");
    UNICODE_STRING target = Us(u"\\Device\\Mount");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);

    int context = 0;
    // The link turns this into \Device\Mount\{Private}\x. The mount takes the first two parts, so
    // its routine sees \{Private}\x, leading backslash included.
    Attributes oa(u"\\??\\M\\{Private}\\x");
    HANDLE handle = nullptr;
    ASSERT_EQ(ObOpenObjectByName(oa.get(), nullptr, KernelMode, nullptr, 0x1, &context, &handle),
              STATUS_SUCCESS);
    EXPECT_EQ(g_parse.remaining, u"\\{Private}\\x");
    EXPECT_EQ(g_parse.context, &context);
    PVOID object = nullptr;
    // The handle must refer to the object the parse routine returned, not to the mount.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(object, inner);
    ObDereferenceObject(object);
    ZwClose(handle);

    // Without a context and with nothing left, the object itself is found.
    PVOID found = ReferenceByName(u"\\Device\\Mount");
    EXPECT_EQ(found, mount);
    ObDereferenceObject(found);

    // The lookup alone stops at the object and hands the rest back.
    UNICODE_STRING remaining{};
    ASSERT_EQ(ObLookupObjectName(oa.get(), KernelMode, &found, &remaining), STATUS_SUCCESS);
    EXPECT_EQ(found, mount);
    EXPECT_EQ(std::u16string(remaining.Buffer, remaining.Length / 2), u"\\{Private}\\x");
    // The remaining name is released separately from the object reference.
    ObFreeRemainingName(&remaining);
    ObDereferenceObject(found);

    // A parse routine may send the lookup elsewhere.
    g_parse.reparse = true;
    found = ReferenceByName(u"\\Device\\Mount\\Elsewhere");
    ASSERT_NE(found, nullptr);
    // The routine replaced the complete name with \Device\PhysicalMemory, so \Elsewhere plays no
    // further part and the lookup ends at a section.
    EXPECT_EQ(ObGetObjectType(found), *MmSectionObjectType);
    ObDereferenceObject(found);

    IoDeleteSymbolicLink(&link);
    ObMakeTemporaryObject(mount);
    ObDereferenceObject(inner);
}
