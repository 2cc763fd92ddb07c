// Key routines for user mode's Reg* functions: handles of the calling
// process checked with user-mode rights, names and data as plain values.
#include <ntemu/registry.h>

#include "cm_kernel.h"

namespace ntemu::userreg {
namespace {

using cm::KeyPtr;
using cm::TheStore;

// Serves key requests made with user-mode handles and turns the store's results into plain
// records. Open and create fill a KeyOpenRequest marked UserMode and pass it to cm::OpenKeyByName,
// which applies the limits on machine keys. The other routines first call ResolveHandle with the
// right they need, then work on the resulting KeyPtr, so a bad handle or a missing right ends the
// call before the store is touched. Query and enumeration results are gathered in a local and
// written to the caller's record only on success.
KeyRecord ToRecord(const cm::KeySummary& summary) {
    KeyRecord record;
    record.name = summary.name;
    record.className = summary.className;
    record.lastWriteTime.QuadPart = summary.lastWriteTime;
    record.subKeys = summary.subKeys;
    record.maxSubKeyNameChars = summary.maxSubKeyNameBytes / sizeof(WCHAR);
    record.maxClassChars = summary.maxSubKeyClassBytes / sizeof(WCHAR);
    record.values = summary.values;
    record.maxValueNameChars = summary.maxValueNameBytes / sizeof(WCHAR);
    record.maxValueDataBytes = summary.maxValueDataBytes;
    return record;
}

// Takes the value by its own copy, so callers that are done with theirs move it in and the name
// and data are handed on without another copy.
ValueRecord ToRecord(cm::Value value) {
    return ValueRecord{std::move(value.name), value.type, std::move(value.data)};
}

NTSTATUS ResolveHandle(HANDLE handle, ACCESS_MASK access, KeyPtr* key) {
    // Covers the routines below that have no level check of their own; a bug check raised from
    // here names ResolveHandle, not the routine that called it.
    cm::RequirePassiveLevel(reinterpret_cast<const void*>(&ResolveHandle));
    return cm::KeyFromHandle(handle, access, UserMode, key);
}

} // namespace

NTSTATUS OpenKey(HANDLE root, std::u16string_view path, ACCESS_MASK access, HANDLE* key) {
    cm::RequirePassiveLevel(reinterpret_cast<const void*>(&OpenKey));
    if (!key)
        return STATUS_INVALID_PARAMETER;
    cm::KeyOpenRequest request;
    request.mode = UserMode;
    request.root = root;
    request.path = path;
    request.access = access;
    // No disposition is asked for; OpenKeyByName skips a null one.
    return cm::OpenKeyByName(request, key, nullptr);
}

NTSTATUS CreateKey(HANDLE root, std::u16string_view path, ACCESS_MASK access, ULONG options,
                   std::u16string_view className, HANDLE* key, ULONG* disposition) {
    cm::RequirePassiveLevel(reinterpret_cast<const void*>(&CreateKey));
    // Volatile is the sole option accepted here, so any other bit fails before a key is looked up
    // or created.
    if (!key || (options & ~REG_OPTION_VOLATILE))
        return STATUS_INVALID_PARAMETER;
    cm::KeyOpenRequest request;
    request.mode = UserMode;
    request.root = root;
    request.path = path;
    request.access = access;
    request.create = true;
    request.options = options;
    request.className = className;
    return cm::OpenKeyByName(request, key, disposition);
}

NTSTATUS CloseKey(HANDLE key) {
    KeyPtr unused;
    // Resolving with no rights proves that the handle is a key handle; a handle to some other type
    // of object fails here and stays open.
    NTSTATUS status = ResolveHandle(key, 0, &unused);
    return NT_SUCCESS(status) ? ObCloseHandle(key, UserMode) : status;
}

NTSTATUS DeleteKey(HANDLE handle) {
    KeyPtr key;
    NTSTATUS status = ResolveHandle(handle, DELETE, &key);
    return NT_SUCCESS(status) ? TheStore().Delete(key) : status;
}

NTSTATUS QueryKey(HANDLE handle, KeyRecord* info) {
    KeyPtr key;
    NTSTATUS status = ResolveHandle(handle, KEY_QUERY_VALUE, &key);
    cm::KeySummary summary;
    if (NT_SUCCESS(status))
        status = TheStore().Summarize(key, &summary);
    if (NT_SUCCESS(status))
        *info = ToRecord(summary);
    return status;
}

NTSTATUS EnumerateKey(HANDLE handle, ULONG index, KeyRecord* subkey) {
    KeyPtr key;
    NTSTATUS status = ResolveHandle(handle, KEY_ENUMERATE_SUB_KEYS, &key);
    cm::KeySummary summary;
    if (NT_SUCCESS(status))
        status = TheStore().EnumerateSubkey(key, index, &summary);
    if (NT_SUCCESS(status)) {
        *subkey = KeyRecord{};
        // Only the name, class and time are filled in. The record was reset just before, so the
        // counts and maxima do not keep values from an earlier call when the caller reuses it in a
        // loop.
        subkey->name = summary.name;
        subkey->className = summary.className;
        subkey->lastWriteTime.QuadPart = summary.lastWriteTime;
    }
    return status;
}

NTSTATUS QueryValue(HANDLE handle, std::u16string_view name, ValueRecord* value) {
    KeyPtr key;
    NTSTATUS status = ResolveHandle(handle, KEY_QUERY_VALUE, &key);
    cm::Value found;
    if (NT_SUCCESS(status))
        status = TheStore().QueryValue(key, name, &found);
    if (NT_SUCCESS(status))
        *value = ToRecord(std::move(found));
    return status;
}

NTSTATUS EnumerateValue(HANDLE handle, ULONG index, ValueRecord* value) {
    KeyPtr key;
    NTSTATUS status = ResolveHandle(handle, KEY_QUERY_VALUE, &key);
    cm::Value found;
    if (NT_SUCCESS(status))
        status = TheStore().EnumerateValue(key, index, &found);
    if (NT_SUCCESS(status))
        *value = ToRecord(std::move(found));
    return status;
}

NTSTATUS SetValue(HANDLE handle, std::u16string_view name, ULONG type, std::span<const UCHAR> data) {
    // Keeps the data size within 32 bits, the width of the length fields in the key value records;
    // larger data is refused before the handle is resolved.
    if (data.size() > 0xFFFFFFFFULL)
        return STATUS_INVALID_PARAMETER;
    KeyPtr key;
    NTSTATUS status = ResolveHandle(handle, KEY_SET_VALUE, &key);
    return NT_SUCCESS(status) ? TheStore().SetValue(key, name, type, data.data(), data.size()) : status;
}

NTSTATUS DeleteValue(HANDLE handle, std::u16string_view name) {
    KeyPtr key;
    NTSTATUS status = ResolveHandle(handle, KEY_SET_VALUE, &key);
    return NT_SUCCESS(status) ? TheStore().DeleteValue(key, name) : status;
}

NTSTATUS FlushKey(HANDLE handle) {
    KeyPtr key;
    NTSTATUS status = ResolveHandle(handle, 0, &key);
    // The key serves only to validate the handle: the flush takes no key and covers the registry
    // as a whole.
    return NT_SUCCESS(status) ? FlushRegistry() : status;
}

} // namespace ntemu::userreg
