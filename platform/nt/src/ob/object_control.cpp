// Start-up of the object manager's types, and the emulator's observation
// and control of objects: counts, dumps and the reset.
#include "object_manager.h"

#include "../ke/run_once.h"
#include "../mm/memory_state.h"

#include <ntemu/objects.h>

#include <cstdio>

namespace ob {

void EnsureTypes() {
    static ke::RunOnce once;
    once([] {
        CreateNamespaceTypes();
        CreateEventType();
        mm::CreateSectionType();
        CreateProcessTypes();
    });
}

void CreateNamespaceObjectsOfOtherAreas() {
    mm::CreatePhysicalMemorySection();
}

namespace {

// The exported type pointers are valid as soon as the kernel is loaded.
const bool g_typesReady = (EnsureTypes(), true);

// The digits argument is a minimum width, so Hex(4, 4) gives "0x0004" and a wider value is printed
// in full. A 64-bit value needs 19 characters with its prefix and terminator, which fits the
// buffer.
std::string Hex(ULONG_PTR value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

// The caller holds Lock() for the whole walk. A symbolic link is printed with its target but not
// followed, so a link that points back up the tree can't make the recursion loop.
void DumpDirectoryLocked(const ObjectHeader* directory, int depth, std::string& out) {
    for (const auto& [key, child] : static_cast<const DirectoryBody*>(directory->Body)->Entries) {
        out += std::string(static_cast<size_t>(depth) * 2, ' ');
        out += Narrow(child->Name) + " (" + Narrow(child->Type->Name);
        if (child->Type == SymbolicLinkType())
            out += " -> " + Narrow(static_cast<const SymbolicLinkBody*>(child->Body)->Target);
        out += ")\n";
        if (child->Type == DirectoryType())
            DumpDirectoryLocked(child, depth + 1, out);
    }
}

// ObFindObjectType takes Lock() itself and the mutex is not recursive, so callers must resolve the
// type before they take the lock.
POBJECT_TYPE TypeNamed(const std::u16string& typeName) {
    return ObFindObjectType(typeName.c_str());
}

} // namespace

} // namespace ob

using namespace ob;

namespace ntemu {

// An unknown type name gives 0, the same answer as a known type without objects.
ULONG CountObjects(const std::u16string& typeName) {
    POBJECT_TYPE type = TypeNamed(typeName);
    if (!type)
        return 0;
    std::lock_guard guard(Lock());
    return type->ObjectCount;
}

ULONG CountHandles(const std::u16string& typeName) {
    POBJECT_TYPE type = TypeNamed(typeName);
    if (!type)
        return 0;
    std::lock_guard guard(Lock());
    return type->HandleCount;
}

// A process without a handle table counts as 0, like one whose table is empty.
ULONG CountProcessHandles(PEPROCESS process) {
    std::lock_guard guard(Lock());
    HandleTable* table = HandleTableLocked(process);
    return table ? static_cast<ULONG>(table->Entries.size()) : 0;
}

// A successful lookup returns the object referenced, and that reference has to be dropped here or
// the object would never go away. Every lookup failure reads as false, not just a missing name.
bool NameExists(const std::u16string& name) {
    LookupRequest request;
    request.Name = name;
    LookupResult result;
    if (!NT_SUCCESS(LookupName(request, result)))
        return false;
    Dereference(result.Object);
    return true;
}

std::string DumpNamespace() {
    InitializeNamespace();
    std::string out;
    std::lock_guard guard(Lock());
    if (ObjectHeader* root = RootDirectoryLocked())
        DumpDirectoryLocked(root, 0, out);
    return out;
}

// Builds one line per handle, for example "0x0004 Event access 0x00100000" for an unnamed object
// of a type called Event. A named object has its full name before the word access.
std::string DumpHandles(PEPROCESS process) {
    std::string out;
    std::lock_guard guard(Lock());
    HandleTable* table = HandleTableLocked(process);
    if (!table)
        return out;
    for (const auto& [value, entry] : table->Entries) {
        out += Hex(value, 4) + " " + Narrow(entry.Object->Type->Name);
        const std::u16string name = FullNameLocked(entry.Object);
        if (!name.empty())
            out += " " + Narrow(name);
        out += " access " + Hex(entry.GrantedAccess, 8) + "\n";
    }
    return out;
}

// Handle tables are closed before the names are cleared. Registered types stay, so type pointers
// held elsewhere remain valid after a reset.
VOID ResetObjects() {
    CloseAllTables();
    ClearNamespace();
}

} // namespace ntemu
