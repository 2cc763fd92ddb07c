// The object namespace: directories, symbolic links, name lookup (with links
// followed and parse routines called), and the routines built on them.
#include "object_manager.h"

#include <nt/pool.h>

#include <cstring>

namespace ob {
namespace {

// A chain of links (or parse routines asking for a new name) longer than this
// is taken for a loop.
constexpr int kMaxReparse = 32;

ObjectHeader* g_root = nullptr; // guarded by the object lock

// IsDirectory and IsSymbolicLink compare against these pointers, and CreateNamespaceTypes fills
// them in. Until then they are null.
POBJECT_TYPE g_directoryType = nullptr;
POBJECT_TYPE g_symbolicLinkType = nullptr;

// Runs the destructor only. The body was built with placement new in storage from CreateObject, so
// its memory is not freed here.
void DeleteDirectory(PVOID body) {
    static_cast<DirectoryBody*>(body)->~DirectoryBody();
}
void DeleteSymbolicLink(PVOID body) {
    static_cast<SymbolicLinkBody*>(body)->~SymbolicLinkBody();
}

bool IsDirectory(const ObjectHeader* header) {
    return header->Type == g_directoryType;
}
bool IsSymbolicLink(const ObjectHeader* header) {
    return header->Type == g_symbolicLinkType;
}

// Creates a directory or link body that is a C++ object.
template <typename Body>
NTSTATUS CreateCxxObject(POBJECT_TYPE type, POBJECT_ATTRIBUTES attributes, KPROCESSOR_MODE mode,
                         Body** body) {
    PVOID raw = nullptr;
    // When this fails no Body has been constructed, so there is nothing to destroy. On success the
    // storage is raw until the placement new below, which has to come before any use of the body.
    NTSTATUS status = CreateObject(type, attributes, mode, sizeof(Body), &raw);
    if (!NT_SUCCESS(status))
        return status;
    *body = new (raw) Body;
    return STATUS_SUCCESS;
}

// No handle is asked for, so the permanent flag is what keeps the directory's name in place: names
// of other objects go when their handle count drops to zero.
NTSTATUS CreatePermanentDirectory(const char16_t* name) {
    UNICODE_STRING text = AsUnicodeString(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    DirectoryBody* body = nullptr;
    NTSTATUS status = CreateCxxObject(g_directoryType, &attributes, KernelMode, &body);
    if (!NT_SUCCESS(status))
        return status;
    return ObInsertObject(body, nullptr, 0, 0, nullptr, nullptr);
}

// The target is only stored as text. It need not name an existing object, as it is resolved anew
// on each lookup that passes through the link.
NTSTATUS CreateLink(PUNICODE_STRING linkName, PUNICODE_STRING target, ULONG attributes, KPROCESSOR_MODE mode,
                    ACCESS_MASK access, PHANDLE handle) {
    // The length is in bytes and must cover whole 16-bit units: 6 is accepted, 0 and 7 are
    // refused.
    if (!target || !target->Buffer || target->Length == 0 || target->Length % sizeof(WCHAR) != 0)
        return STATUS_INVALID_PARAMETER;
    OBJECT_ATTRIBUTES objectAttributes;
    InitializeObjectAttributes(&objectAttributes, linkName, attributes, nullptr, nullptr);
    SymbolicLinkBody* body = nullptr;
    NTSTATUS status = CreateCxxObject(g_symbolicLinkType, &objectAttributes, mode, &body);
    if (!NT_SUCCESS(status))
        return status;
    // The target must be in place before the insert, because a lookup can follow the link as soon
    // as it is in a directory. The text is copied, so the caller's buffer may go away afterwards.
    body->Target = ToU16(target);
    return ObInsertObject(body, nullptr, access, 0, nullptr, handle);
}

// Swaps the walk's current object (both referenced; lock held).
void MoveTo(ObjectHeader*& current, ObjectHeader* next, std::vector<ObjectHeader*>& released) {
    // The old object is only queued here, not dereferenced, because the lock is held. LookupName
    // drops the queued references once the lock is released.
    ReferenceLocked(next);
    released.push_back(current);
    current = next;
}

void ReleaseAll(std::vector<ObjectHeader*>& released) {
    for (ObjectHeader* header : released)
        Dereference(header);
    released.clear();
}

// Outcome of one pass over the name: a result, a new name to start over
// with, or a parse routine to call.
enum class Step { Done, Failed, Restart, Parse };

// What one round of LookupName passes to the next. Following a link or a reparse replaces Name
// with an absolute name, and Start is null from then on.
struct WalkState {
    std::u16string Name;           // absolute, or relative to Start
    ObjectHeader* Start = nullptr; // referenced, relative lookups only
};

// One pass over the name with the lock held; on Parse or Done, *current is referenced.
Step WalkLocked(const LookupRequest& request, WalkState& walk, ObjectHeader** current, size_t* position,
                NTSTATUS* status, std::vector<ObjectHeader*>& released) {
    // Example without a start object: in \Device\Foo\bar the walk begins at position 1, finds
    // Device up to 7 and goes on at 8, then finds Foo up to 11. If Foo is no directory but has a
    // parse routine, the pass ends with Step::Parse and position 11, leaving \bar.
    const std::u16string& name = walk.Name;
    ObjectHeader* object;
    size_t pos;
    // A relative name must not begin with a backslash and an absolute one must. An empty name is
    // accepted only with a start object, and then means that object itself.
    if (walk.Start) {
        if (!name.empty() && name[0] == u'\\') {
            *status = STATUS_OBJECT_PATH_SYNTAX_BAD;
            return Step::Failed;
        }
        object = walk.Start;
        pos = 0;
    } else {
        if (name.empty() || name[0] != u'\\') {
            *status = STATUS_OBJECT_PATH_SYNTAX_BAD;
            return Step::Failed;
        }
        object = g_root;
        pos = 1;
    }
    // From here on the walk holds one reference on object. Each way out either hands it to the
    // caller in *current or queues it in released; a new exit has to do one of the two.
    ReferenceLocked(object);
    // A relative name below a directory reads like the rest of an absolute one.
    bool relativeToParse = walk.Start && !IsDirectory(walk.Start);

    for (;;) {
        if (!IsDirectory(object)) {
            const bool nothingLeft = pos >= name.size();
            // With name text left the parse routine is needed to resolve it. With none left it is
            // called only if the caller supplied a parse context; otherwise the object itself is
            // the result.
            if (object->Type->Info.ParseProcedure && (!nothingLeft || request.ParseContext)) {
                *current = object;
                *position = pos;
                // Reached when the start object itself is not a directory. The name bar then
                // becomes \bar and is parsed from position 0, just as if the object had been found
                // along an absolute path.
                if (relativeToParse) {
                    // The parse routine always sees the rest starting with '\'.
                    walk.Name = u"\\" + name;
                    *position = 0;
                }
                return Step::Parse;
            }
            if (!nothingLeft) {
                released.push_back(object);
                *status = STATUS_OBJECT_PATH_NOT_FOUND;
                return Step::Failed;
            }
            *current = object;
            return Step::Done;
        }
        if (pos >= name.size()) {
            *current = object;
            return Step::Done;
        }
        size_t end = name.find(u'\\', pos);
        const bool last = end == std::u16string::npos;
        if (last)
            end = name.size();
        // Two backslashes in a row make an empty component: in \Device\\Foo the search from 8
        // finds the separator at 8.
        if (end == pos) {
            released.push_back(object);
            *status = STATUS_OBJECT_NAME_INVALID;
            return Step::Failed;
        }
        // Directory keys are folded names, so the component is folded in the same way before the
        // search. The lookup therefore ignores case whether or not OBJ_CASE_INSENSITIVE was given.
        const auto& entries = static_cast<DirectoryBody*>(object->Body)->Entries;
        auto found = entries.find(FoldName(std::u16string_view(name).substr(pos, end - pos)));
        if (found == entries.end()) {
            released.push_back(object);
            *status = last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
            return Step::Failed;
        }
        ObjectHeader* next = found->second;
        // Only the last component can return the link itself, and only when the caller asks for
        // the link type or sets OBJ_OPENLINK. A link in the middle of a path is followed in any
        // case.
        const bool openLinkItself =
            last && (request.Type == g_symbolicLinkType || (request.Attributes & OBJ_OPENLINK));
        if (IsSymbolicLink(next) && !openLinkItself) {
            const auto* link = static_cast<SymbolicLinkBody*>(next->Body);
            released.push_back(object);
            walk.Name = link->Target + name.substr(end);
            // The new name starts from the root, so the start object is given up. A target without
            // a leading backslash then fails the syntax check of the next pass.
            if (walk.Start) {
                released.push_back(walk.Start);
                walk.Start = nullptr;
            }
            return Step::Restart;
        }
        MoveTo(object, next, released);
        pos = last ? name.size() : end + 1;
        relativeToParse = false;
        // Moving on to a directory skips the separator, but for any other object it is kept, so
        // that Foo in \Foo\bar is parsed with \bar and not bar.
        if (!last && !IsDirectory(object))
            pos = end; // what a parse routine gets starts with '\'
    }
}

} // namespace

// ---- names ---------------------------------------------------------------------------------------
std::u16string FoldName(std::u16string_view name) {
    // Raises a to z and the Latin-1 letters 0xE0 to 0xFE, except the division sign 0xF7, so 0xE9
    // becomes 0xC9. Other characters stay as they are. Names put in, looked up in and erased from
    // a directory must all be folded by the same rule, or entries could not be found again.
    std::u16string folded(name);
    for (char16_t& c : folded) {
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
        else if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
            c = static_cast<char16_t>(c - 0x20);
    }
    return folded;
}

// Null strings and null buffers give an empty string. The text is taken by Length in bytes, not up
// to a terminator, and an odd last byte is dropped: 5 bytes give 2 characters.
std::u16string ToU16(PCUNICODE_STRING string) {
    if (!string || !string->Buffer)
        return {};
    return std::u16string(reinterpret_cast<const char16_t*>(string->Buffer), string->Length / sizeof(WCHAR));
}

// Nothing is copied: the result points into text and is valid only while text lives unchanged.
// Length is a 16-bit byte count, so the text has to stay below 32768 characters. The terminator is
// not counted in either length.
UNICODE_STRING AsUnicodeString(const std::u16string& text) {
    UNICODE_STRING string;
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    string.Buffer = const_cast<PWSTR>(text.c_str());
    return string;
}

UNICODE_STRING AsUnicodeString(const char16_t* text) {
    UNICODE_STRING string;
    string.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    // The constness is cast away only to fit the structure. Callers pass literals here, so the
    // receiver must not write through Buffer.
    string.Buffer = const_cast<PWSTR>(text);
    return string;
}

// Encodes each 16-bit unit by itself in one, two or three bytes: 0x41 stays 41, 0xE9 becomes C3 A9
// and 0x20AC becomes E2 82 AC.
std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

POBJECT_TYPE DirectoryType() {
    return g_directoryType;
}
POBJECT_TYPE SymbolicLinkType() {
    return g_symbolicLinkType;
}

// Has to run before a directory or link is created, since both creation and the type tests use the
// pointers set here.
void CreateNamespaceTypes() {
    OBJECT_TYPE_INITIALIZER directory{};
    directory.Length = sizeof(directory);
    directory.CaseInsensitive = TRUE;
    directory.GenericMapping = {
        STANDARD_RIGHTS_READ | DIRECTORY_QUERY | DIRECTORY_TRAVERSE,
        STANDARD_RIGHTS_WRITE | DIRECTORY_CREATE_OBJECT | DIRECTORY_CREATE_SUBDIRECTORY,
        STANDARD_RIGHTS_EXECUTE | DIRECTORY_QUERY | DIRECTORY_TRAVERSE, DIRECTORY_ALL_ACCESS};
    directory.ValidAccessMask = DIRECTORY_ALL_ACCESS;
    directory.WaitObjectOffset = OB_NOT_WAITABLE;
    // The body holds C++ members, so this routine is needed to destroy them; without it the
    // entries map would leak when the object goes away.
    directory.DeleteProcedure = DeleteDirectory;
    UNICODE_STRING name = AsUnicodeString(u"Directory");
    ObCreateObjectType(&name, &directory, nullptr, &g_directoryType);

    OBJECT_TYPE_INITIALIZER link{};
    link.Length = sizeof(link);
    link.CaseInsensitive = TRUE;
    link.GenericMapping = {STANDARD_RIGHTS_READ | SYMBOLIC_LINK_QUERY, STANDARD_RIGHTS_WRITE,
                           STANDARD_RIGHTS_EXECUTE | SYMBOLIC_LINK_QUERY, SYMBOLIC_LINK_ALL_ACCESS};
    link.ValidAccessMask = SYMBOLIC_LINK_ALL_ACCESS;
    link.WaitObjectOffset = OB_NOT_WAITABLE;
    link.DeleteProcedure = DeleteSymbolicLink;
    name = AsUnicodeString(u"SymbolicLink");
    ObCreateObjectType(&name, &link, nullptr, &g_symbolicLinkType);
}

// Gives the root without adding a reference, so it may be used only under the lock unless the
// caller references it. It is null before the namespace is set up and after ClearNamespace.
ObjectHeader* RootDirectoryLocked() {
    return g_root;
}

// Entry points call this first, and once the root exists it returns at once. EnsureTypes comes
// first because the root needs the directory type.
void InitializeNamespace() {
    EnsureTypes();
    {
        std::lock_guard guard(Lock());
        if (g_root)
            return;
    }
    PVOID raw = nullptr;
    if (!NT_SUCCESS(CreateObject(g_directoryType, nullptr, KernelMode, sizeof(DirectoryBody), &raw)))
        KeBugCheckEx(0x0000005AUL /* CRITICAL_SERVICE_FAILED */, 0, 0, 0, 0);
    // The body is constructed before g_root is set below, so a walk that finds the root also finds
    // a usable entries map.
    auto* body = new (raw) DirectoryBody;
    {
        std::lock_guard guard(Lock());
        ObjectHeader* header = FindHeaderLocked(body);
        // The root is marked inserted without kInNamespace, as it has no parent directory.
        // RemoveNameLocked therefore leaves it alone, and FullNameLocked treats it as a special
        // case.
        header->Flags |= kInserted | kPermanent;
        g_root = header; // the creation reference is the namespace's
    }
    // This must follow the setting of g_root: the names are absolute, and a lookup made on the way
    // calls InitializeNamespace again, which has to return early instead of starting over.
    for (const char16_t* name : {u"\\Device", u"\\??", u"\\BaseNamedObjects", u"\\Driver", u"\\ObjectTypes"})
        CreatePermanentDirectory(name);
    // \DosDevices is the old name of the per-session device-name directory.
    UNICODE_STRING link = AsUnicodeString(u"\\DosDevices");
    UNICODE_STRING target = AsUnicodeString(u"\\??");
    CreateLink(&link, &target, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, KernelMode, 0, nullptr);
    CreateNamespaceObjectsOfOtherAreas();
}

void ClearNamespace() {
    // Every entry becomes temporary and leaves; objects that someone still
    // holds live on unnamed.
    ObjectHeader* root;
    {
        std::lock_guard guard(Lock());
        // Taking the root out first detaches the old tree. The local pointer still carries the
        // namespace's reference, dropped at the very end; a later LookupName would set up a new
        // tree.
        root = g_root;
        g_root = nullptr;
        if (!root)
            return;
    }
    // Empty directories from the leaves up by removing names one at a time.
    for (;;) {
        ObjectHeader* victim = nullptr;
        ObjectHeader* parent = nullptr;
        bool wasPermanent = false;
        {
            std::lock_guard guard(Lock());
            // Searches down from the root for an entry that is not a directory with contents. With
            // only \Device\Foo present, the first round takes Foo and the second takes Device,
            // which is empty by then. Each round removes one entry, so the loop ends.
            std::vector<ObjectHeader*> pending{root};
            while (!pending.empty() && !victim) {
                ObjectHeader* directory = pending.back();
                pending.pop_back();
                auto& entries = static_cast<DirectoryBody*>(directory->Body)->Entries;
                for (auto& [key, child] : entries) {
                    if (IsDirectory(child) && !static_cast<DirectoryBody*>(child->Body)->Entries.empty()) {
                        pending.push_back(child);
                        continue;
                    }
                    victim = child;
                    break;
                }
            }
            // No victim means the root itself is empty, because a directory with contents is
            // searched further until something removable turns up.
            if (!victim)
                break;
            // The flag is read before it is cleared, because a permanent object carries a
            // reference for its permanence, which has to be dropped below. A victim that was not
            // permanent is not touched again after the lock is released, as its references belong
            // to others.
            wasPermanent = victim->Flags & kPermanent;
            victim->Flags &= ~kPermanent;
            parent = RemoveNameLocked(victim);
        }
        if (parent)
            Dereference(parent);
        if (wasPermanent)
            Dereference(victim);
    }
    Dereference(root);
}

// Returns the directory whose reference the named object was holding; the caller has to
// dereference it, and both callers here do so after releasing the lock. Null means that there was
// no name and nothing is owed.
ObjectHeader* RemoveNameLocked(ObjectHeader* header) {
    if (!(header->Flags & kInNamespace))
        return nullptr;
    ObjectHeader* parent = header->Parent;
    // The key has to be folded as in the lookup, as the header keeps the name in its original
    // spelling.
    static_cast<DirectoryBody*>(parent->Body)->Entries.erase(FoldName(header->Name));
    header->Flags &= ~kInNamespace;
    header->Parent = nullptr;
    return parent;
}

std::u16string FullNameLocked(const ObjectHeader* header) {
    if (header == g_root)
        return u"\\";
    if (!(header->Flags & kInNamespace))
        return {};
    std::u16string name;
    // Climbs from the object to the root and puts each name in front: \Foo first, then
    // \Device\Foo. The root stops the loop and adds nothing, which avoids a doubled backslash at
    // the start.
    for (const ObjectHeader* part = header; part && part != g_root; part = part->Parent)
        name = u"\\" + part->Name + name;
    return name;
}

// No type is asked for, so the handle may name any object, not just a directory. WalkLocked relies
// on this for names relative to an object with a parse routine. The caller owns the returned
// reference.
NTSTATUS ReferenceRootDirectory(HANDLE root, KPROCESSOR_MODE mode, ObjectHeader** header) {
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(root, 0, nullptr, mode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    *header = HeaderOf(object);
    return STATUS_SUCCESS;
}

// On success result.Object carries a reference that belongs to the caller. The caller's reference
// on request.Root is not used up, as the walk takes its own below.
NTSTATUS LookupName(const LookupRequest& request, LookupResult& result) {
    InitializeNamespace();
    result = {};
    WalkState walk{request.Name, request.Root};
    std::vector<ObjectHeader*> released;
    if (walk.Start) {
        std::lock_guard guard(Lock());
        ReferenceLocked(walk.Start);
    }
    // Each followed link and each reparse costs one round, so a name with three links in it needs
    // four. A link that leads back to itself uses up all 32 and ends in
    // STATUS_OBJECT_PATH_NOT_FOUND.
    for (int round = 0; round < kMaxReparse; ++round) {
        ObjectHeader* current = nullptr;
        size_t position = 0;
        NTSTATUS status = STATUS_SUCCESS;
        Step step;
        {
            std::lock_guard guard(Lock());
            step = WalkLocked(request, walk, &current, &position, &status, released);
        }
        // The references queued during the pass are dropped here, after the lock is released,
        // whatever the outcome was.
        ReleaseAll(released);
        if (step == Step::Restart)
            continue;
        // The start object matters for the first pass only. If the parse routine asks for a
        // reparse, its new name is then read as an absolute one.
        if (walk.Start) {
            Dereference(walk.Start);
            walk.Start = nullptr;
        }
        if (step == Step::Failed)
            return status;
        if (step == Step::Done) {
            result.Object = current;
            return STATUS_SUCCESS;
        }
        // Step::Parse
        if (request.StopAtParse) {
            result.Object = current;
            result.Remaining = walk.Name.substr(position);
            return STATUS_SUCCESS;
        }
        // The parse routine gets pointers into this copy, which must outlive the call. The
        // remaining name is a view of its tail: with 15 characters and position 11 it is 4
        // characters, or 8 bytes.
        std::u16string completeText = walk.Name;
        UNICODE_STRING complete = AsUnicodeString(completeText);
        const PWSTR originalBuffer = complete.Buffer;
        UNICODE_STRING remaining;
        remaining.Buffer = complete.Buffer + position;
        remaining.Length = static_cast<USHORT>((completeText.size() - position) * sizeof(WCHAR));
        remaining.MaximumLength = remaining.Length;
        PVOID object = nullptr;
        status =
            current->Type->Info.ParseProcedure(current->Body, request.Type, request.Mode, request.Attributes,
                                               &complete, &remaining, request.ParseContext, &object);
        // The reference is kept until the parse routine has returned, because the routine works on
        // this object's body.
        Dereference(current);
        if (status == STATUS_REPARSE) {
            // The new name is copied before its buffer is freed. A changed Buffer pointer shows
            // that the routine put in a pool buffer of its own; an unchanged one still belongs to
            // completeText and must not be freed.
            walk.Name = ToU16(&complete);
            if (complete.Buffer != originalBuffer)
                ExFreePool(complete.Buffer);
            continue;
        }
        if (!NT_SUCCESS(status))
            return status;
        // A parse routine may report success without giving an object, which counts as not found,
        // so callers can rely on a non-null result.
        if (!object)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        result.Object = HeaderOf(object); // the parse routine's reference is ours now
        return STATUS_SUCCESS;
    }
    if (walk.Start)
        Dereference(walk.Start);
    return STATUS_OBJECT_PATH_NOT_FOUND;
}

NTSTATUS LookupParentForCreate(const std::u16string& name, ObjectHeader* root, KPROCESSOR_MODE mode,
                               ObjectHeader** directory, std::u16string* leaf) {
    const size_t split = name.rfind(u'\\');
    std::u16string parentName;
    if (split == std::u16string::npos) {
        if (!root)
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        *leaf = name;
    } else {
        parentName = split == 0 && !root ? u"\\" : name.substr(0, split);
        *leaf = name.substr(split + 1);
    }
    // A name that ends in a backslash has no leaf, so nothing could be entered in the directory.
    if (leaf->empty())
        return STATUS_OBJECT_NAME_INVALID;
    LookupRequest request;
    request.Name = parentName;
    request.Root = root;
    request.Mode = mode;
    request.Type = g_directoryType;
    // The object goes directly into the root directory given, so no walk is needed. The reference
    // added here puts this path on a par with LookupName: in both cases the caller owns one on
    // *directory.
    if (root && parentName.empty()) {
        std::lock_guard guard(Lock());
        if (!IsDirectory(root))
            return STATUS_OBJECT_TYPE_MISMATCH;
        ReferenceLocked(root);
        *directory = root;
        return STATUS_SUCCESS;
    }
    LookupResult result;
    request.StopAtParse = true; // no object is created below a parse routine's object
    NTSTATUS status = LookupName(request, result);
    // The last component of the parent name is still a middle part of the name being created, so
    // its absence is reported as a missing path.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        status = STATUS_OBJECT_PATH_NOT_FOUND;
    if (!NT_SUCCESS(status))
        return status;
    // The lookup can end successfully at an object of another type, because WalkLocked does not
    // compare types and StopAtParse returns objects with parse routines.
    if (!IsDirectory(result.Object)) {
        Dereference(result.Object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *directory = result.Object;
    return STATUS_SUCCESS;
}

} // namespace ob

using namespace ob;

namespace {

NTSTATUS LookupFromAttributes(POBJECT_ATTRIBUTES attributes, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                              PVOID parseContext, bool stopAtParse, LookupResult& result) {
    if (!attributes || attributes->Length != sizeof(OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    if (attributes->ObjectName && attributes->ObjectName->Length % sizeof(WCHAR) != 0)
        return STATUS_OBJECT_NAME_INVALID;
    LookupRequest request;
    request.Name = ToU16(attributes->ObjectName);
    request.Attributes = attributes->Attributes;
    request.Type = type;
    request.Mode = mode;
    request.ParseContext = parseContext;
    request.StopAtParse = stopAtParse;
    // Without a root handle there must be a name. With one, a null or empty name is allowed and
    // refers to the root object itself, since ToU16 turns both into an empty string.
    if (!attributes->RootDirectory && request.Name.empty())
        return STATUS_OBJECT_NAME_INVALID;
    ObjectHeader* root = nullptr;
    if (attributes->RootDirectory) {
        NTSTATUS status = ReferenceRootDirectory(attributes->RootDirectory, mode, &root);
        if (!NT_SUCCESS(status))
            return status;
        request.Root = root;
    }
    NTSTATUS status = LookupName(request, result);
    // LookupName took its own reference on the root, so this one is dropped on success and failure
    // alike.
    if (root)
        Dereference(root);
    return status;
}

} // namespace

namespace ob {

NTSTATUS OpenByAttributes(POBJECT_ATTRIBUTES attributes, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                          ACCESS_MASK access, PVOID parseContext, PHANDLE handle) {
    if (!handle)
        return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    // From the lookup on, one reference on the object is held. It ends up in the new handle, or is
    // dropped on each of the failure paths below.
    LookupResult result;
    NTSTATUS status = LookupFromAttributes(attributes, type, mode, parseContext, false, result);
    if (!NT_SUCCESS(status))
        return status;
    // The walk does not check the type of what it finds, so this has to be done before the handle
    // exists. A null type accepts any object.
    if (type && result.Object->Type != type) {
        Dereference(result.Object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (mode != KernelMode && result.Object->Type->KernelOnly) {
        Dereference(result.Object);
        return STATUS_ACCESS_DENIED;
    }
    status = CreateHandle(result.Object, MapAccess(result.Object->Type, access), attributes->Attributes, mode,
                          nullptr, handle);
    if (!NT_SUCCESS(status))
        Dereference(result.Object);
    return status;
}

} // namespace ob

NTSTATUS ObReferenceObjectByName(PUNICODE_STRING ObjectName, ULONG Attributes, PACCESS_STATE, ACCESS_MASK,
                                 POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode, PVOID ParseContext,
                                 PVOID* Object) {
    if (!Object)
        return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    if (!ObjectName)
        return STATUS_OBJECT_NAME_INVALID;
    // The attributes are built without a root directory, so the name has to be absolute. The
    // caller receives a reference on the object, not a handle, and has to dereference it.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, ObjectName, Attributes, nullptr, nullptr);
    LookupResult result;
    NTSTATUS status = LookupFromAttributes(&attributes, ObjectType, AccessMode, ParseContext, false, result);
    if (!NT_SUCCESS(status))
        return status;
    if (ObjectType && result.Object->Type != ObjectType) {
        Dereference(result.Object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (AccessMode != KernelMode && result.Object->Type->KernelOnly) {
        Dereference(result.Object);
        return STATUS_ACCESS_DENIED;
    }
    *Object = result.Object->Body;
    return STATUS_SUCCESS;
}

NTSTATUS ObOpenObjectByName(POBJECT_ATTRIBUTES ObjectAttributes, POBJECT_TYPE ObjectType,
                            KPROCESSOR_MODE AccessMode, PACCESS_STATE, ACCESS_MASK DesiredAccess,
                            PVOID ParseContext, PHANDLE Handle) {
    return OpenByAttributes(ObjectAttributes, ObjectType, AccessMode, DesiredAccess, ParseContext, Handle);
}

NTSTATUS ObLookupObjectName(POBJECT_ATTRIBUTES ObjectAttributes, KPROCESSOR_MODE AccessMode, PVOID* Object,
                            PUNICODE_STRING RemainingName) {
    if (!Object || !RemainingName)
        return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    *RemainingName = {};
    // The lookup stops at the first object whose parse routine would be called and does not call
    // it. The object comes back referenced, and the unparsed text goes into RemainingName.
    LookupResult result;
    NTSTATUS status = LookupFromAttributes(ObjectAttributes, nullptr, AccessMode, nullptr, true, result);
    if (!NT_SUCCESS(status))
        return status;
    if (!result.Remaining.empty()) {
        const size_t bytes = result.Remaining.size() * sizeof(WCHAR);
        // The caller has to release this buffer with ObFreeRemainingName, whose delete[] matches
        // this new[]. For \bar, Length is 8 and MaximumLength 10, as only the latter counts the
        // terminator.
        auto* buffer = new WCHAR[result.Remaining.size() + 1];
        std::memcpy(buffer, result.Remaining.data(), bytes);
        buffer[result.Remaining.size()] = 0;
        RemainingName->Buffer = buffer;
        RemainingName->Length = static_cast<USHORT>(bytes);
        RemainingName->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    }
    *Object = result.Object->Body;
    return STATUS_SUCCESS;
}

VOID ObFreeRemainingName(PUNICODE_STRING RemainingName) {
    if (!RemainingName)
        return;
    // Accepts an empty remaining name, since delete[] ignores null. The string is cleared
    // afterwards, so a second call does nothing. Buffers from elsewhere must not be passed in.
    delete[] RemainingName->Buffer;
    *RemainingName = {};
}

NTSTATUS ObQueryNameString(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo, ULONG Length,
                           PULONG ReturnLength) {
    ObjectHeader* header = HeaderOf(Object);
    std::u16string name;
    {
        // The name is copied under the lock, as parents and names can change. The caller's buffer
        // is filled after the lock is released.
        std::lock_guard guard(Lock());
        name = FullNameLocked(header);
    }
    // Room for the structure, the text and a terminator: \Device has 7 characters and needs 16
    // bytes beyond the structure. An object without a name still needs 2 for the terminator. The
    // size is reported before the check, so a caller can ask with a null buffer first.
    const ULONG needed =
        static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION) + (name.size() + 1) * sizeof(WCHAR));
    if (ReturnLength)
        *ReturnLength = needed;
    if (!ObjectNameInfo || Length < needed)
        return STATUS_INFO_LENGTH_MISMATCH;
    // The text sits right behind the structure in the caller's block and Name.Buffer points at it,
    // so copying the block elsewhere leaves that pointer aimed at the old place.
    auto* text = reinterpret_cast<WCHAR*>(ObjectNameInfo + 1);
    std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    ObjectNameInfo->Name.Buffer = text;
    ObjectNameInfo->Name.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    ObjectNameInfo->Name.MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// ---- directories ---------------------------------------------------------------------------------
NTSTATUS ZwCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes) {
    if (!DirectoryHandle)
        return STATUS_INVALID_PARAMETER;
    *DirectoryHandle = nullptr;
    // Has to come before DirectoryType(), which gives null until the types exist.
    InitializeNamespace();
    DirectoryBody* body = nullptr;
    NTSTATUS status = CreateCxxObject(DirectoryType(), ObjectAttributes, KernelMode, &body);
    if (!NT_SUCCESS(status))
        return status;
    return ObInsertObject(body, nullptr, DesiredAccess, 0, nullptr, DirectoryHandle);
}

NTSTATUS ZwOpenDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                               POBJECT_ATTRIBUTES ObjectAttributes) {
    return OpenByAttributes(ObjectAttributes, DirectoryType(), KernelMode, DesiredAccess, nullptr,
                            DirectoryHandle);
}

// ---- symbolic links ---------------------------------------------------------------------------------
NTSTATUS ZwCreateSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, PUNICODE_STRING LinkTarget) {
    if (!LinkHandle || !ObjectAttributes || ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    *LinkHandle = nullptr;
    InitializeNamespace();
    // CreateLink builds its attributes without a root directory, so a relative name cannot go
    // through it and the link is created here from the caller's own attributes.
    if (ObjectAttributes->RootDirectory) {
        // Relative link names are resolved like any other object name.
        if (!LinkTarget || !LinkTarget->Buffer || LinkTarget->Length == 0)
            return STATUS_INVALID_PARAMETER;
        SymbolicLinkBody* body = nullptr;
        NTSTATUS status = CreateCxxObject(SymbolicLinkType(), ObjectAttributes, KernelMode, &body);
        if (!NT_SUCCESS(status))
            return status;
        // As in CreateLink, the target is set before the insert makes the link reachable.
        body->Target = ToU16(LinkTarget);
        return ObInsertObject(body, nullptr, DesiredAccess, 0, nullptr, LinkHandle);
    }
    return CreateLink(ObjectAttributes->ObjectName, LinkTarget, ObjectAttributes->Attributes, KernelMode,
                      DesiredAccess, LinkHandle);
}

NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes) {
    // Asking for the link type makes the walk stop at a link in the last component instead of
    // following it.
    return OpenByAttributes(ObjectAttributes, SymbolicLinkType(), KernelMode, DesiredAccess, nullptr,
                            LinkHandle);
}

NTSTATUS ZwQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
    if (!LinkTarget)
        return STATUS_INVALID_PARAMETER;
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(LinkHandle, SYMBOLIC_LINK_QUERY, SymbolicLinkType(),
                                                KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // The target is copied while the reference keeps the link alive; the rest works on the copy.
    const std::u16string target = static_cast<SymbolicLinkBody*>(object)->Target;
    ObDereferenceObject(object);
    const ULONG bytes = static_cast<ULONG>(target.size() * sizeof(WCHAR));
    if (ReturnedLength)
        *ReturnedLength = bytes;
    if (!LinkTarget->Buffer || LinkTarget->MaximumLength < bytes)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(LinkTarget->Buffer, target.data(), bytes);
    LinkTarget->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    InitializeNamespace();
    if (!SymbolicLinkName || !SymbolicLinkName->Buffer || SymbolicLinkName->Length == 0)
        return STATUS_OBJECT_NAME_INVALID;
    // No handle is returned, so the link is made permanent to keep its name; IoDeleteSymbolicLink
    // is the way to remove it.
    return CreateLink(SymbolicLinkName, DeviceName, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, KernelMode,
                      SYMBOLIC_LINK_ALL_ACCESS, nullptr);
}

NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    return IoCreateSymbolicLink(SymbolicLinkName, DeviceName);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    PVOID link = nullptr;
    // OBJ_OPENLINK makes the lookup return the link itself. Without it and the link type, the walk
    // would go on to the target, and the wrong object would be made temporary.
    NTSTATUS status = ObReferenceObjectByName(SymbolicLinkName, OBJ_CASE_INSENSITIVE | OBJ_OPENLINK, nullptr,
                                              0, SymbolicLinkType(), KernelMode, nullptr, &link);
    if (!NT_SUCCESS(status))
        return status;
    // The link was made permanent and may have no handle to close, so its permanence is ended
    // here. The reference from the lookup keeps it alive until the call is done.
    ObMakeTemporaryObject(link);
    ObDereferenceObject(link);
    return STATUS_SUCCESS;
}
