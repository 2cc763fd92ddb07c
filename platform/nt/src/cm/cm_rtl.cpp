// The Rtl registry helpers: keys named by a relative root and a path, single
// values written and deleted, and query tables read by RtlQueryRegistryValues.
#include "cm_kernel.h"
#include "cm_text.h"

#include <ntrtl.h>

#include <cstring>
#include <string>

namespace cm {
namespace {

constexpr std::u16string_view kEnvironmentKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

size_t TextLength(PCWSTR text) {
    return text ? std::char_traits<char16_t>::length(text) : 0;
}

bool IsStringType(ULONG type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

NTSTATUS ResolvePath(ULONG relativeTo, PCWSTR path, std::u16string* fullPath) {
    // The optional flag is a modifier on top of the root number and would make the comparisons
    // below miss.
    ULONG root = relativeTo & ~RTL_REGISTRY_OPTIONAL;
    std::u16string_view tail(path ? path : u"");
    // An absolute path has no root to fall back on, so a null path is an error here. For the other
    // roots it means the root key itself.
    if (root == RTL_REGISTRY_ABSOLUTE) {
        if (!path)
            return STATUS_INVALID_PARAMETER;
        *fullPath = std::u16string(tail);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = RelativeRootPath(root, fullPath);
    if (!NT_SUCCESS(status))
        return status;
    // Both "\Sub" and "Sub" end up as root\Sub; the separator is added below only when something
    // follows it.
    if (!tail.empty() && tail.front() == u'\\')
        tail.remove_prefix(1);
    if (!tail.empty())
        *fullPath += u"\\" + std::u16string(tail);
    return STATUS_SUCCESS;
}

// The key named by RelativeTo and Path; with create, its last component is
// created when missing (its parent must exist).
NTSTATUS ResolveKey(ULONG relativeTo, PCWSTR path, bool create, KeyPtr* key) {
    // For a handle root the path argument carries the handle itself, so it must not be read as a
    // string.
    if ((relativeTo & ~RTL_REGISTRY_OPTIONAL) == RTL_REGISTRY_HANDLE)
        return KeyFromHandle(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)), 0, KernelMode, key);
    std::u16string fullPath;
    NTSTATUS status = ResolvePath(relativeTo, path, &fullPath);
    if (!NT_SUCCESS(status))
        return status;
    if (!create)
        return TheStore().Open(nullptr, fullPath, key);
    // The store reports how the key was obtained, but callers of this helper get only the key and
    // the status.
    ULONG disposition = 0;
    return TheStore().Create(nullptr, fullPath, REG_OPTION_NON_VOLATILE, u"", key, &disposition);
}

// ---- %variable% expansion -----------------------------------------------------------------

bool LookUpVariable(std::u16string_view name, std::u16string* value) {
    // These names are answered before the registry is consulted, so values of the same name in the
    // Environment key have no effect.
    if (NamesEqual(name, u"SystemRoot") || NamesEqual(name, u"windir")) {
        *value = u"C:\\WINDOWS";
        return true;
    }
    if (NamesEqual(name, u"SystemDrive")) {
        *value = u"C:";
        return true;
    }
    KeyPtr environment;
    Value variable;
    // The order of the tests matters: the query needs the opened key, and the type is meaningful
    // only after a successful query.
    if (!NT_SUCCESS(TheStore().Open(nullptr, kEnvironmentKey, &environment)) ||
        !NT_SUCCESS(TheStore().QueryValue(environment, name, &variable)) ||
        (variable.type != REG_SZ && variable.type != REG_EXPAND_SZ))
        return false;
    // The division ignores an odd last byte. Stored NULs are stripped next, since they would
    // otherwise end the expanded string in the middle.
    value->assign(reinterpret_cast<const char16_t*>(variable.data.data()), variable.data.size() / 2);
    while (!value->empty() && value->back() == u'\0')
        value->pop_back();
    return true;
}

// Replaces each %name% whose variable is known; unknown ones stay as written.
std::u16string ExpandVariables(std::u16string_view text) {
    std::u16string out;
    while (!text.empty()) {
        size_t open = text.find(u'%');
        // When no '%' opens a name there is nothing to search for, and close takes the same npos,
        // so the rest is copied as it is.
        size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
        if (close == std::u16string_view::npos) {
            out += text;
            break;
        }
        out += text.substr(0, open);
        std::u16string value;
        if (LookUpVariable(text.substr(open + 1, close - open - 1), &value)) {
            // The value goes straight to the output and is not scanned again, so a variable whose
            // value contains %other% is not expanded further.
            out += value;
            text.remove_prefix(close + 1);
        } else {
            // The closing '%' stays in the input because it may open the next name. With foo
            // unknown, "%foo%SystemDrive%" first yields "%foo" and then "C:", giving "%fooC:".
            out += text.substr(open, close - open);
            text.remove_prefix(close);
        }
    }
    return out;
}

// ---- delivering one value to a query table entry -----------------------------------------------

// Value data as handed to a routine or stored directly. Two zero bytes
// follow the data so that strings stored without their NUL still end.
struct Delivered {
    ULONG type;
    std::vector<UCHAR> bytes;
    // Leaves out the two padding bytes. It holds only for objects filled by MakeDelivered; with an
    // empty vector the subtraction would wrap around.
    ULONG Length() const { return static_cast<ULONG>(bytes.size() - 2); }
    PVOID Data() { return bytes.data(); }
};

Delivered MakeDelivered(ULONG type, const UCHAR* data, size_t size) {
    Delivered d{type, std::vector<UCHAR>(data, data + size)};
    d.bytes.push_back(0);
    d.bytes.push_back(0);
    return d;
}

Delivered MakeDelivered(ULONG type, std::u16string_view text) {
    const auto* bytes = reinterpret_cast<const UCHAR*>(text.data());
    Delivered d = MakeDelivered(type, bytes, text.size() * sizeof(WCHAR));
    // Inserted ahead of the padding so that Length counts it: "AB" has Length 6, with 8 bytes
    // held.
    d.bytes.insert(d.bytes.end() - 2, {0, 0}); // the string's own NUL
    return d;
}

std::u16string_view AsText(const Delivered& d) {
    std::u16string_view text(reinterpret_cast<const char16_t*>(d.bytes.data()), d.Length() / sizeof(WCHAR));
    // Cut at the first NUL, so whatever is stored behind it does not take part in expansion.
    size_t nul = text.find(u'\0');
    return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

// REG_EXPAND_SZ reaches routines and direct strings expanded, as REG_SZ,
// unless the entry asks for NOEXPAND.
void ExpandIfWanted(const RTL_QUERY_REGISTRY_TABLE& entry, Delivered* d) {
    if (d->type != REG_EXPAND_SZ || (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND))
        return;
    *d = MakeDelivered(REG_SZ, ExpandVariables(AsText(*d)));
}

NTSTATUS StoreDirectString(const Delivered& d, PUNICODE_STRING target) {
    ULONG length = d.Length();
    // Removes one NUL only, so a multi-string keeps the NUL that ends its last string. Data stored
    // without a NUL keeps its full length.
    if (length >= sizeof(WCHAR) && length % 2 == 0 && d.bytes[length - 1] == 0 && d.bytes[length - 2] == 0)
        length -= sizeof(WCHAR); // the stored NUL is not part of Length
    // Room for the terminator is always required: "AB" needs 6 bytes although Length becomes 4.
    ULONG needed = length + sizeof(WCHAR);
    // Both lengths of a UNICODE_STRING are 16 bits wide, and 0xFFFE is the largest even number
    // they can hold.
    if (needed > 0xFFFE)
        return STATUS_BUFFER_TOO_SMALL;
    if (!target->Buffer) {
        // A null Buffer asks for one of exactly the needed size. It is left with the caller
        // through target; a buffer the caller supplies is never replaced.
        target->Buffer = static_cast<PWSTR>(RtlpAllocateStringBuffer(needed));
        if (!target->Buffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        target->MaximumLength = static_cast<USHORT>(needed);
    } else if (target->MaximumLength < needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(target->Buffer, d.bytes.data(), length);
    target->Buffer[length / sizeof(WCHAR)] = u'\0';
    target->Length = static_cast<USHORT>(length);
    return STATUS_SUCCESS;
}

// Up to four bytes go into the ULONG at EntryContext; longer data into a
// buffer sized by its first LONG (negative: length and type precede the data).
NTSTATUS StoreDirectData(const Delivered& d, PVOID target) {
    ULONG length = d.Length();
    if (length <= sizeof(ULONG)) {
        // Data shorter than four bytes overwrites only that many bytes of the target; the others
        // keep the caller's contents.
        std::memmove(target, d.bytes.data(), length);
        return STATUS_SUCCESS;
    }
    LONG size = 0;
    // The size is copied out before anything is written, because the data goes over the same
    // bytes.
    std::memcpy(&size, target, sizeof size);
    auto* out = static_cast<UCHAR*>(target);
    if (size < 0) {
        // The magnitude is the size of the whole buffer, with 8 bytes going to length and type: 12
        // bytes of data fit into -20 but not into -16. The 64-bit arithmetic allows even the
        // smallest LONG to be negated.
        if (static_cast<ULONGLONG>(-static_cast<LONGLONG>(size)) < length + 2ULL * sizeof(ULONG))
            return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(out, &length, sizeof length);
        std::memcpy(out + sizeof(ULONG), &d.type, sizeof d.type);
        std::memmove(out + 2 * sizeof(ULONG), d.bytes.data(), length);
        return STATUS_SUCCESS;
    }
    if (static_cast<ULONG>(size) < length)
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(out, d.bytes.data(), length);
    return STATUS_SUCCESS;
}

NTSTATUS DeliverDirect(const RTL_QUERY_REGISTRY_TABLE& entry, Delivered d) {
    if (!entry.EntryContext)
        return STATUS_INVALID_PARAMETER;
    // Expansion has to precede the choice of shape, since it changes both the type and the length.
    ExpandIfWanted(entry, &d);
    if (IsStringType(d.type))
        return StoreDirectString(d, static_cast<PUNICODE_STRING>(entry.EntryContext));
    return StoreDirectData(d, entry.EntryContext);
}

NTSTATUS DeliverToRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, Delivered d, PVOID context) {
    ExpandIfWanted(entry, &d);
    if (d.type != REG_MULTI_SZ || (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND))
        return entry.QueryRoutine(name, d.type, d.Data(), d.Length(), context, entry.EntryContext);
    // A multi-string reaches the routine one string at a time.
    std::u16string_view all(reinterpret_cast<const char16_t*>(d.bytes.data()), d.Length() / sizeof(WCHAR));
    // An empty string marks the end of the list: "a", "b" and the final NUL give two calls. An
    // empty list gives none and still succeeds.
    while (!all.empty() && all.front() != u'\0') {
        size_t end = all.find(u'\0');
        std::u16string_view one = all.substr(0, end);
        // Each string is copied so that it arrives with a NUL of its own counted in its length,
        // even when the stored data ends without one.
        Delivered part = MakeDelivered(REG_SZ, one);
        NTSTATUS status =
            entry.QueryRoutine(name, REG_SZ, part.Data(), part.Length(), context, entry.EntryContext);
        // The first failing call ends the delivery, and the strings after it are not offered.
        if (!NT_SUCCESS(status))
            return status;
        if (end == std::u16string_view::npos)
            break;
        all.remove_prefix(end + 1);
    }
    return STATUS_SUCCESS;
}

// A direct entry's target is a UNICODE_STRING for string types and plain
// memory for the others. When the entry's default type says which one the
// caller has, a stored value of the other kind is refused instead of being
// written over the target in the wrong shape.
bool DirectTargetFits(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG storedType) {
    // The high bits of DefaultType name the one accepted type. The comparison is exact and made
    // before expansion, so a stored REG_EXPAND_SZ does not match an expected REG_SZ.
    if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK)
        return storedType == (entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT);
    if (entry.DefaultType == REG_NONE)
        return true;
    return IsStringType(entry.DefaultType) == IsStringType(storedType);
}

NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, Delivered d, PVOID context) {
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
        // Checked before anything is written. Defaults take this way too, so under TYPECHECK the
        // default's own type must equal the expected one.
        if (!DirectTargetFits(entry, d.type))
            return STATUS_OBJECT_TYPE_MISMATCH;
        return DeliverDirect(entry, std::move(d));
    }
    return DeliverToRoutine(entry, name, std::move(d), context);
}

// The entry's default, when it has one. A string default given with length
// 0 is measured up to its NUL (two NULs for a multi-string).
bool DefaultOf(const RTL_QUERY_REGISTRY_TABLE& entry, Delivered* d) {
    ULONG type = entry.DefaultType;
    // With TYPECHECK the field holds two types; the mask keeps the low part, which is the
    // default's own.
    if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK)
        type &= (1UL << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1;
    if (type == REG_NONE)
        return false;
    size_t length = entry.DefaultLength;
    const auto* text = static_cast<PCWSTR>(entry.DefaultData);
    if (length == 0 && text && IsStringType(type)) {
        if (type == REG_MULTI_SZ) {
            // Jumps from string to string until an empty one. For "a" and "b" chars goes 0, 2, 4,
            // and the closing NUL makes 5 characters, or 10 bytes.
            size_t chars = 0;
            while (text[chars] != u'\0')
                chars += TextLength(text + chars) + 1;
            length = (chars + 1) * sizeof(WCHAR);
        } else {
            length = (TextLength(text) + 1) * sizeof(WCHAR);
        }
    }
    *d = MakeDelivered(type, static_cast<const UCHAR*>(entry.DefaultData), entry.DefaultData ? length : 0);
    return true;
}

bool IsEndOfTable(const RTL_QUERY_REGISTRY_TABLE& entry) {
    constexpr ULONG kEntryFlags =
        RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY;
    // An all-zero entry ends the table. Flags outside kEntryFlags do not keep it going: an entry
    // with just REQUIRED and no routine ends it as well.
    return entry.QueryRoutine == nullptr && (entry.Flags & kEntryFlags) == 0;
}

// Calls the entry's routine for every value of the key (NOVALUE: once,
// without a value).
NTSTATUS QueryAllValues(const RTL_QUERY_REGISTRY_TABLE& entry, const KeyPtr& key, PVOID context) {
    // Comes before any use of the key, so the routine is called even when the key is null.
    if (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE)
        return entry.QueryRoutine(nullptr, REG_NONE, nullptr, 0, context, entry.EntryContext);
    Value value;
    ULONG index = 0;
    // A null key behaves like one without values. Any failing status ends the enumeration, not
    // just the one for running out of values.
    for (; key && NT_SUCCESS(TheStore().EnumerateValue(key, index, &value)); ++index) {
        // The routine takes a writable pointer, so it gets a copy of the name.
        std::u16string name = value.name;
        NTSTATUS status = DeliverToRoutine(
            entry, name.data(), MakeDelivered(value.type, value.data.data(), value.data.size()), context);
        if (!NT_SUCCESS(status))
            return status;
    }
    // index is still 0 only when no value was delivered.
    if (index == 0 && (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return STATUS_SUCCESS;
}

NTSTATUS QueryNamedValue(const RTL_QUERY_REGISTRY_TABLE& entry, const KeyPtr& key, PVOID context) {
    Value value;
    NTSTATUS status = key ? TheStore().QueryValue(key, entry.Name, &value) : STATUS_OBJECT_NAME_NOT_FOUND;
    // A deleted key is reported as such; other failures count as a missing value and go on to
    // REQUIRED and the default.
    if (status == STATUS_KEY_DELETED)
        return status;
    if (NT_SUCCESS(status)) {
        status = Deliver(entry, entry.Name, MakeDelivered(value.type, value.data.data(), value.data.size()),
                         context);
        // The value is deleted only after it was delivered successfully, so a refusal by the
        // routine or a buffer that is too small does not lose it.
        if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE))
            status = TheStore().DeleteValue(key, entry.Name);
        return status;
    }
    // Tested before the default, so a default on a REQUIRED entry is never used.
    if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    Delivered fallback{};
    // Without a default the entry is passed over: no routine is called and a direct target keeps
    // its contents.
    if (!DefaultOf(entry, &fallback))
        return STATUS_SUCCESS;
    return Deliver(entry, entry.Name, std::move(fallback), context);
}

} // namespace

// Expects the optional flag already removed. The absolute and handle roots have no fixed path and
// would end in the default case, so ResolveKey and ResolvePath deal with them first. Results carry
// no trailing backslash.
NTSTATUS RelativeRootPath(ULONG relativeTo, std::u16string* path) {
    switch (relativeTo) {
    case RTL_REGISTRY_SERVICES:
        *path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";
        return STATUS_SUCCESS;
    case RTL_REGISTRY_CONTROL:
        *path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control";
        return STATUS_SUCCESS;
    case RTL_REGISTRY_WINDOWS_NT:
        *path = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        return STATUS_SUCCESS;
    case RTL_REGISTRY_DEVICEMAP:
        *path = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP";
        return STATUS_SUCCESS;
    case RTL_REGISTRY_USER:
        *path = TheStore().CurrentUserPath();
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

} // namespace cm

using namespace cm;

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&RtlCreateRegistryKey));
    KeyPtr key;
    return ResolveKey(RelativeTo, Path, true, &key);
}

// Opens the key and lets it go again; the status is the whole answer.
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&RtlCheckRegistryKey));
    KeyPtr key;
    return ResolveKey(RelativeTo, Path, false, &key);
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&RtlWriteRegistryValue));
    if (!ValueData && ValueLength != 0)
        return STATUS_INVALID_PARAMETER;
    KeyPtr key;
    // The key is created before the value is set, so it remains even if setting the value fails.
    NTSTATUS status = ResolveKey(RelativeTo, Path, true, &key);
    if (!NT_SUCCESS(status))
        return status;
    // A null name addresses the key's unnamed default value, here and in RtlDeleteRegistryValue.
    return TheStore().SetValue(key, std::u16string_view(ValueName ? ValueName : u""), ValueType, ValueData,
                               ValueLength);
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&RtlDeleteRegistryValue));
    KeyPtr key;
    // Opened without creating, so deleting from a missing key fails and leaves no new key behind.
    NTSTATUS status = ResolveKey(RelativeTo, Path, false, &key);
    if (!NT_SUCCESS(status))
        return status;
    return TheStore().DeleteValue(key, std::u16string_view(ValueName ? ValueName : u""));
}

// With RTL_REGISTRY_OPTIONAL a missing key reads as a key without values:
// entries get their defaults and REQUIRED entries fail.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&RtlQueryRegistryValues));
    UNREFERENCED_PARAMETER(Environment);
    if (!QueryTable)
        return STATUS_INVALID_PARAMETER;
    KeyPtr top;
    NTSTATUS status = ResolveKey(RelativeTo, Path, false, &top);
    // Only "not found" is forgiven; any other failure to open the key is returned even with the
    // flag set.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND && (RelativeTo & RTL_REGISTRY_OPTIONAL))
        top = nullptr;
    else if (!NT_SUCCESS(status))
        return status;

    // top stays fixed for the whole table, while current follows the SUBKEY and TOPKEY entries.
    KeyPtr current = top;
    // Entries take effect in order and the first failure ends the walk. What earlier entries
    // stored or deleted is not undone.
    for (auto* entry = QueryTable; !IsEndOfTable(*entry); ++entry) {
        // Such an entry only moves back to the first key; its name, routine and other flags are
        // not looked at.
        if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) {
            current = top;
            continue;
        }
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (!entry->Name)
                return STATUS_INVALID_PARAMETER;
            KeyPtr subkey;
            // Opened from top, not from current, so two SUBKEY entries in a row name siblings and
            // do not nest.
            status = top ? TheStore().Open(top, entry->Name, &subkey) : STATUS_OBJECT_NAME_NOT_FOUND;
            if (!NT_SUCCESS(status) && (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED))
                return status;
            current = subkey; // null when missing: the entries below read defaults
            // With a routine the entry also lists the subkey's values. Without one it just selects
            // the key for the entries that follow.
            if (entry->QueryRoutine) {
                status = QueryAllValues(*entry, current, Context);
                if (!NT_SUCCESS(status))
                    return status;
            }
            continue;
        }
        // A direct entry has a single target and so needs one named value; only a routine can
        // receive a whole key.
        if (!entry->Name && (entry->Flags & RTL_QUERY_REGISTRY_DIRECT))
            return STATUS_INVALID_PARAMETER;
        status = entry->Name ? QueryNamedValue(*entry, current, Context)
                             : QueryAllValues(*entry, current, Context);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}
