// The registry core: predefined keys as absolute paths, keys opened and
// created through the boundary (with every missing key of a path), and the
// boundary's key and value records read into plain values.
#include "registry_internal.h"

#include <cstring>

namespace win32::reg {
namespace {

// Carries out registry operations by resolving an HKEY to a root handle or an absolute path and
// passing it to the ntdll key calls. OpenKey and CreateKey give out handles that the caller closes
// with CloseKey. The query, value and flush functions instead take a KeyForCall, which opens a
// predefined key for one operation and closes it afterwards. Query results arrive as a header
// followed by text and data; ReadRecord fetches them, and KeyInfoOf or ValueOf decodes them.
// Errors are returned as Win32 codes.
constexpr ACCESS_MASK kWow64Flags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

// Removes the bits that choose a 32-bit or 64-bit view, so both requests reach the same key. For
// example, KEY_READ with KEY_WOW64_64KEY is 0x20119 and becomes 0x20019.
REGSAM Access(REGSAM access) {
    return access & ~kWow64Flags;
}

// ---- where a path starts ----------------------------------------------------------------------------
// A predefined key is reached by its absolute path (the boundary gets no
// root handle); any other key is the root of a relative path.
struct Base {
    // BaseOf fills either root or rootPath. A root of 0 means that the path is absolute, so 0 can
    // never stand for an open key.
    UserHandle root = 0;
    std::u16string rootPath;

    // Below 0x80000002, the subkey Software\App becomes \Registry\Machine\Software\App; below an
    // open key it stays Software\App.
    std::u16string PathTo(std::u16string_view subKey) const {
        if (root)
            return std::u16string(subKey);
        // Without this case an empty subkey would leave a trailing backslash on the path.
        if (subKey.empty())
            return rootPath;
        return rootPath + u"\\" + std::u16string(subKey);
    }
};

std::u16string CurrentUserPath() {
    std::u16string path(64, u'\0');
    for (;;) {
        ULONG needed = 0;
        NTSTATUS status = ntdll::NtQueryCurrentUserKeyPath(
            path.data(), static_cast<ULONG>(path.size() * sizeof(WCHAR)), &needed);
        // needed counts bytes, the string characters. One resize serves both outcomes: if 150
        // bytes are needed, the string grows to 75 characters and the loop asks again; after a
        // success it is cut to the real length.
        path.resize(needed / sizeof(WCHAR));
        if (status != STATUS_BUFFER_TOO_SMALL)
            return NT_SUCCESS(status) ? path : std::u16string();
    }
}

LONG BaseOf(HKEY key, Base* base) {
    // Only the low 32 bits count, so a predefined handle that was sign-extended to 64 bits is
    // recognised too.
    const auto value = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(key));
    switch (value) {
    case 0x80000000:
        base->rootPath = u"\\Registry\\Machine\\Software\\Classes";
        return ERROR_SUCCESS;
    case 0x80000001:
        base->rootPath = CurrentUserPath();
        // An empty path is how CurrentUserPath reports failure. Passed on, it would turn the
        // subkey into a path from the top of the namespace.
        return base->rootPath.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
    case 0x80000002:
        base->rootPath = u"\\Registry\\Machine";
        return ERROR_SUCCESS;
    case 0x80000003:
        base->rootPath = u"\\Registry\\User";
        return ERROR_SUCCESS;
    case 0x80000005:
        base->rootPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current";
        return ERROR_SUCCESS;
    default:
        // Zero would read as no root in Base. Values with the top bit set that have no case above,
        // such as 0x80000004, name no key here.
        if (value == 0 || (value & 0x80000000))
            return ERROR_INVALID_HANDLE;
        base->root = value;
        return ERROR_SUCCESS;
    }
}

// The range is wider than the cases of BaseOf: 0x80000004 and 0x80000006 cannot be opened, yet
// CloseKey accepts them.
bool IsPredefined(HKEY key) {
    const auto value = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(key));
    return value >= 0x80000000 && value <= 0x80000006;
}

// Paths are relative to the key: one that starts with '\' is refused as the
// kernel refuses it, also below a predefined key.
bool IsRelativePath(std::u16string_view subKey) {
    return subKey.empty() || subKey.front() != u'\\';
}

HKEY KeyOf(UserHandle handle) {
    return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(handle));
}

NTSTATUS CreateAt(const Base& base, std::u16string_view subKey, ACCESS_MASK access,
                  std::u16string_view className, DWORD options, UserHandle* handle, ULONG* disposition) {
    // The counted string points into this local, so the path must stay alive until NtCreateKey
    // returns.
    const std::u16string path = base.PathTo(subKey);
    UNICODE_STRING pathString = CountedString(path);
    UNICODE_STRING classString = CountedString(className);
    // An empty class name is passed as no class at all.
    return ntdll::NtCreateKey(handle, base.root, &pathString, access,
                              className.empty() ? nullptr : &classString, options, disposition);
}

// Creates the keys of the path that are missing, from the top down, each
// with the key's options; the class goes to the last one only.
NTSTATUS CreateEachKey(const Base& base, std::u16string_view subKey, ACCESS_MASK access,
                       std::u16string_view className, DWORD options, UserHandle* handle, ULONG* disposition) {
    // For A\B\C the search stops at 1 and creates A, goes on from 2, stops at 3 and creates A\B,
    // then finds no further backslash. The last call creates A\B\C with the caller's access and
    // class.
    size_t end = 0;
    for (;;) {
        end = subKey.find(u'\\', end);
        // A backslash at the very end starts no new component, so the walk stops there and leaves
        // the whole path to the last call.
        if (end == std::u16string_view::npos || end + 1 >= subKey.size())
            break;
        UserHandle parent = 0;
        ULONG unused = 0;
        // A parent that exists is merely opened by this. Its disposition is thrown away, so the
        // caller learns only whether the last key is new.
        NTSTATUS status =
            CreateAt(base, subKey.substr(0, end), KEY_CREATE_SUB_KEY, {}, options, &parent, &unused);
        // Parents made before the failure are left in place.
        if (!NT_SUCCESS(status))
            return status;
        // The next path starts from the base again, so this handle is no longer needed.
        ntdll::NtCloseKey(parent);
        // Steps past the backslash; otherwise the next search would find the same one forever.
        ++end;
    }
    return CreateAt(base, subKey, access, className, options, handle, disposition);
}

// ---- records of the boundary --------------------------------------------------------------------------
// Asks for a record until the buffer holds it (a value may grow between two asks).
template <typename Query> NTSTATUS ReadRecord(Query query, std::vector<UCHAR>* record) {
    record->resize(512);
    // The limit ends the loop for a record that outgrows the buffer each time; the caller then
    // gets STATUS_BUFFER_TOO_SMALL.
    for (int attempt = 0; attempt < 16; ++attempt) {
        ULONG needed = 0;
        NTSTATUS status = query(record->data(), static_cast<ULONG>(record->size()), &needed);
        if (status != STATUS_BUFFER_TOO_SMALL) {
            // Cut to the bytes really written, because the decoders check their offsets against
            // the size of the record.
            if (NT_SUCCESS(status))
                record->resize(needed);
            return status;
        }
        record->resize(needed);
    }
    return STATUS_BUFFER_TOO_SMALL;
}

std::u16string TextAt(const std::vector<UCHAR>& record, size_t offset, size_t chars) {
    std::u16string text(chars, u'\0');
    // offset is in bytes and chars in UTF-16 units. Text that would run past the record is not
    // copied, and the result is then chars zero characters.
    if (offset + chars * sizeof(WCHAR) <= record.size())
        std::memcpy(text.data(), record.data() + offset, chars * sizeof(WCHAR));
    return text;
}

FILETIME FileTimeOf(LONGLONG time) {
    FILETIME fileTime;
    // The value is made unsigned before the split so that the shift brings in zeros:
    // 0x01D9000012345678 gives low 0x12345678 and high 0x01D90000.
    fileTime.dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(time));
    fileTime.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(time) >> 32);
    return fileTime;
}

KeyInfo KeyInfoOf(const std::vector<UCHAR>& record) {
    ntemu::SysKeyInformation header{};
    // A record shorter than the header leaves the remaining fields zero, which read as empty names
    // and counts of 0.
    std::memcpy(&header, record.data(), std::min(record.size(), sizeof(header)));
    KeyInfo info;
    info.name = TextAt(record, sizeof(header), header.NameChars);
    // The class follows the name without a gap or terminator: after a name of 3 characters it
    // starts 6 bytes behind the header.
    info.className = TextAt(record, sizeof(header) + header.NameChars * sizeof(WCHAR), header.ClassChars);
    info.lastWriteTime = FileTimeOf(header.LastWriteTime);
    info.subKeys = header.SubKeys;
    info.maxSubKeyNameChars = header.MaxSubKeyNameChars;
    info.maxClassChars = header.MaxClassChars;
    info.values = header.Values;
    info.maxValueNameChars = header.MaxValueNameChars;
    info.maxValueDataBytes = header.MaxValueDataBytes;
    return info;
}

Value ValueOf(const std::vector<UCHAR>& record) {
    ntemu::SysValueInformation header{};
    std::memcpy(&header, record.data(), std::min(record.size(), sizeof(header)));
    Value value;
    value.type = header.Type;
    value.name = TextAt(record, sizeof(header), header.NameChars);
    // The data starts right behind the name, at any even distance from the header, so it is copied
    // as bytes and not read in place. If it does not fit in the record, value.data stays empty.
    const size_t dataOffset = sizeof(header) + header.NameChars * sizeof(WCHAR);
    if (dataOffset + header.DataBytes <= record.size())
        value.data.assign(record.begin() + dataOffset, record.begin() + dataOffset + header.DataBytes);
    return value;
}

} // namespace

// ---- keys for one call ----------------------------------------------------------------------------------
KeyForCall::~KeyForCall() {
    // A handle that came from the caller is only borrowed and stays open.
    if (owned_)
        ntdll::NtCloseKey(handle_);
}

LONG KeyForCall::Open(HKEY key, ACCESS_MASK access) {
    Base base;
    LONG error = BaseOf(key, &base);
    if (error != ERROR_SUCCESS)
        return error;
    // The access asked for has no effect here: an open key keeps the rights it was opened with,
    // and the operation itself fails if they are too few.
    if (base.root) {
        handle_ = base.root;
        return ERROR_SUCCESS;
    }
    UNICODE_STRING path = CountedString(base.rootPath);
    NTSTATUS status = ntdll::NtOpenKey(&handle_, 0, &path, access);
    if (!NT_SUCCESS(status))
        return static_cast<LONG>(ErrorFromStatus(status));
    // Set only after the open has succeeded, so the destructor closes nothing that was not opened
    // here.
    owned_ = true;
    return ERROR_SUCCESS;
}

// ---- keys
// ---------------------------------------------------------------------------------------------------
LONG OpenKey(HKEY key, std::u16string_view subKey, REGSAM access, HKEY* result) {
    *result = nullptr;
    if (!IsRelativePath(subKey))
        return ERROR_BAD_PATHNAME;
    // An empty subKey is allowed. For a predefined key it yields a real handle to that key, which
    // has to be closed, unlike the predefined value.
    Base base;
    LONG error = BaseOf(key, &base);
    if (error != ERROR_SUCCESS)
        return error;
    const std::u16string path = base.PathTo(subKey);
    UNICODE_STRING pathString = CountedString(path);
    UserHandle handle = 0;
    NTSTATUS status = ntdll::NtOpenKey(&handle, base.root, &pathString, Access(access));
    if (!NT_SUCCESS(status))
        return static_cast<LONG>(ErrorFromStatus(status));
    *result = KeyOf(handle);
    return ERROR_SUCCESS;
}

LONG CreateKey(HKEY key, std::u16string_view subKey, std::u16string_view className, DWORD options,
               REGSAM access, HKEY* result, DWORD* disposition) {
    *result = nullptr;
    if (!IsRelativePath(subKey))
        return ERROR_BAD_PATHNAME;
    // Registry links are not made here; backup semantics and link opening
    // change nothing for a key of this registry.
    if (options & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK))
        return ERROR_INVALID_PARAMETER;
    Base base;
    LONG error = BaseOf(key, &base);
    if (error != ERROR_SUCCESS)
        return error;
    // Of the accepted options only the volatile one is passed on.
    const DWORD keyOptions = options & REG_OPTION_VOLATILE;
    UserHandle handle = 0;
    ULONG created = 0;
    // The whole path is tried first, so one call is enough when the parent exists. Only the status
    // for a missing name leads to the walk from the top.
    NTSTATUS status = CreateAt(base, subKey, Access(access), className, keyOptions, &handle, &created);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        status = CreateEachKey(base, subKey, Access(access), className, keyOptions, &handle, &created);
    if (!NT_SUCCESS(status))
        return static_cast<LONG>(ErrorFromStatus(status));
    *result = KeyOf(handle);
    // Like the handle, the disposition is stored only on success, and the caller may pass null if
    // it is not wanted.
    if (disposition)
        *disposition = created;
    return ERROR_SUCCESS;
}

LONG DeleteKey(HKEY key, std::u16string_view subKey) {
    HKEY doomed = nullptr;
    // OpenKey also checks the path and resolves the base. With an empty subKey the key itself is
    // the one deleted.
    LONG error = OpenKey(key, subKey, DELETE, &doomed);
    if (error != ERROR_SUCCESS)
        return error;
    NTSTATUS status = ntdll::NtDeleteKey(ToUser(doomed));
    // The handle is closed whether or not the deletion worked; the result reported is that of the
    // deletion.
    ntdll::NtCloseKey(ToUser(doomed));
    // A key with subkeys stays: STATUS_CANNOT_DELETE reads as ERROR_ACCESS_DENIED.
    return NT_SUCCESS(status) ? ERROR_SUCCESS : static_cast<LONG>(ErrorFromStatus(status));
}

LONG CloseKey(HKEY key) {
    // Predefined keys are constants without a handle behind them, so closing one succeeds and does
    // nothing.
    if (IsPredefined(key))
        return ERROR_SUCCESS;
    if (!key)
        return ERROR_INVALID_HANDLE;
    NTSTATUS status = ntdll::NtCloseKey(ToUser(key));
    return NT_SUCCESS(status) ? ERROR_SUCCESS : static_cast<LONG>(ErrorFromStatus(status));
}

LONG FlushKey(HKEY key) {
    KeyForCall call;
    LONG error = call.Open(key, KEY_QUERY_VALUE);
    if (error != ERROR_SUCCESS)
        return error;
    NTSTATUS status = ntdll::NtFlushKey(call.handle());
    return NT_SUCCESS(status) ? ERROR_SUCCESS : static_cast<LONG>(ErrorFromStatus(status));
}

// ---- records ---------------------------------------------------------------------------------------------
LONG QueryKey(HKEY key, KeyInfo* info) {
    // The destructor closes a key opened for this call on every return path, so the early returns
    // need no cleanup.
    KeyForCall call;
    LONG error = call.Open(key, KEY_QUERY_VALUE);
    if (error != ERROR_SUCCESS)
        return error;
    std::vector<UCHAR> record;
    NTSTATUS status =
        ReadRecord([&](PVOID buffer, ULONG length,
                       PULONG needed) { return ntdll::NtQueryKey(call.handle(), buffer, length, needed); },
                   &record);
    if (!NT_SUCCESS(status))
        return static_cast<LONG>(ErrorFromStatus(status));
    *info = KeyInfoOf(record);
    return ERROR_SUCCESS;
}

// Callers count index up from 0 until an error comes back. subKey is written only on success, so
// it keeps its former content at the end of the enumeration.
LONG EnumerateKey(HKEY key, DWORD index, KeyInfo* subKey) {
    KeyForCall call;
    LONG error = call.Open(key, KEY_ENUMERATE_SUB_KEYS);
    if (error != ERROR_SUCCESS)
        return error;
    std::vector<UCHAR> record;
    NTSTATUS status = ReadRecord(
        [&](PVOID buffer, ULONG length, PULONG needed) {
            return ntdll::NtEnumerateKey(call.handle(), index, buffer, length, needed);
        },
        &record);
    if (!NT_SUCCESS(status))
        return static_cast<LONG>(ErrorFromStatus(status));
    *subKey = KeyInfoOf(record);
    return ERROR_SUCCESS;
}

LONG QueryValue(HKEY key, std::u16string_view name, Value* value) {
    KeyForCall call;
    LONG error = call.Open(key, KEY_QUERY_VALUE);
    if (error != ERROR_SUCCESS)
        return error;
    // ReadRecord may run the query several times, so the counted name is built once outside the
    // lambda. An empty name asks for the key's default value.
    UNICODE_STRING nameString = CountedString(name);
    std::vector<UCHAR> record;
    NTSTATUS status = ReadRecord(
        [&](PVOID buffer, ULONG length, PULONG needed) {
            return ntdll::NtQueryValueKey(call.handle(), &nameString, buffer, length, needed);
        },
        &record);
    if (!NT_SUCCESS(status))
        return static_cast<LONG>(ErrorFromStatus(status));
    *value = ValueOf(record);
    return ERROR_SUCCESS;
}

LONG EnumerateValue(HKEY key, DWORD index, Value* value) {
    // Listing values needs the query right; the enumerate right used by EnumerateKey covers
    // subkeys only.
    KeyForCall call;
    LONG error = call.Open(key, KEY_QUERY_VALUE);
    if (error != ERROR_SUCCESS)
        return error;
    std::vector<UCHAR> record;
    NTSTATUS status = ReadRecord(
        [&](PVOID buffer, ULONG length, PULONG needed) {
            return ntdll::NtEnumerateValueKey(call.handle(), index, buffer, length, needed);
        },
        &record);
    if (!NT_SUCCESS(status))
        return static_cast<LONG>(ErrorFromStatus(status));
    *value = ValueOf(record);
    return ERROR_SUCCESS;
}

// The bytes are stored as given: the type is not compared with them, and no terminator is added to
// text.
LONG SetValue(HKEY key, std::u16string_view name, DWORD type, std::span<const BYTE> data) {
    KeyForCall call;
    LONG error = call.Open(key, KEY_SET_VALUE);
    if (error != ERROR_SUCCESS)
        return error;
    UNICODE_STRING nameString = CountedString(name);
    NTSTATUS status =
        ntdll::NtSetValueKey(call.handle(), &nameString, type, data.data(), static_cast<ULONG>(data.size()));
    return NT_SUCCESS(status) ? ERROR_SUCCESS : static_cast<LONG>(ErrorFromStatus(status));
}

LONG DeleteValue(HKEY key, std::u16string_view name) {
    KeyForCall call;
    // Deleting a value counts as changing the key's values, so it needs the same right as
    // SetValue.
    LONG error = call.Open(key, KEY_SET_VALUE);
    if (error != ERROR_SUCCESS)
        return error;
    UNICODE_STRING nameString = CountedString(name);
    NTSTATUS status = ntdll::NtDeleteValueKey(call.handle(), &nameString);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : static_cast<LONG>(ErrorFromStatus(status));
}

// With 10 bytes of data, a null buffer gives success and a size of 10. Room for 4 gives
// ERROR_MORE_DATA and a size of 10, with the buffer untouched. Room for 16 copies 10 bytes and
// sets the size to 10. size may be null only when buffer is null.
LONG CopyData(std::span<const BYTE> data, LPBYTE buffer, LPDWORD size) {
    if (!buffer) {
        if (size)
            *size = static_cast<DWORD>(data.size());
        return ERROR_SUCCESS;
    }
    if (*size < data.size()) {
        *size = static_cast<DWORD>(data.size());
        return ERROR_MORE_DATA;
    }
    std::copy(data.begin(), data.end(), buffer);
    *size = static_cast<DWORD>(data.size());
    return ERROR_SUCCESS;
}

} // namespace win32::reg
