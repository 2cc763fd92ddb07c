// The registry calls of the system-call boundary: names and data captured
// from the caller's memory, the registry's user-mode key routines, and the
// answers written back as plain records.
#include "syscall_internal.h"

#include <ntemu/registry.h>

#include <cstring>
#include <vector>

namespace ntemu::sys {
namespace {

// The largest value a caller may set (bytes), as the registry's own limit.
constexpr ULONG kMaximumValueBytes = 1024 * 1024;

// Borrows the captured text without copying it, so the CapturedName must outlive the registry call
// that gets the view.
std::u16string_view ViewOf(const CapturedName& name) {
    return std::u16string_view(name.Text);
}

// Appends the raw UTF-16 bytes with no terminator and no padding. A reader finds the end only by
// the character count in the header: 3 characters add 6 bytes.
void AppendText(std::vector<UCHAR>& record, const std::u16string& text) {
    const auto* bytes = reinterpret_cast<const UCHAR*>(text.data());
    record.insert(record.end(), bytes, bytes + text.size() * sizeof(WCHAR));
}

// Writes a whole answer or nothing: Value always tells the bytes it needs.
NTSTATUS Answer(const std::vector<UCHAR>& record, const UserSpan& output, SysReply& reply) {
    // Set before the length check, so a caller whose buffer is too small still learns the size to
    // allocate.
    reply.Value = record.size();
    if (output.Length < record.size())
        return STATUS_BUFFER_TOO_SMALL;
    // An output address that cannot be written shows up as the copy's failure status; Value then
    // still holds the full size.
    return io::CopyToUser(UserPointer<void>(output.Address), record.data(), record.size());
}

// Lays the record out as header, name, class. The class has no offset field: it starts NameChars *
// 2 bytes after the header, so the order of the two appends below is part of the format.
std::vector<UCHAR> KeyAnswer(const userreg::KeyRecord& key) {
    SysKeyInformation header{};
    header.LastWriteTime = key.lastWriteTime.QuadPart;
    header.SubKeys = key.subKeys;
    header.MaxSubKeyNameChars = key.maxSubKeyNameChars;
    header.MaxClassChars = key.maxClassChars;
    header.Values = key.values;
    header.MaxValueNameChars = key.maxValueNameChars;
    header.MaxValueDataBytes = key.maxValueDataBytes;
    header.NameChars = static_cast<ULONG>(key.name.size());
    header.ClassChars = static_cast<ULONG>(key.className.size());
    std::vector<UCHAR> record(sizeof(header));
    std::memcpy(record.data(), &header, sizeof(header));
    AppendText(record, key.name);
    AppendText(record, key.className);
    return record;
}

// Lays the record out as header, name, data. With the name "Path" and 10 bytes of data, 18 bytes
// follow the header and the data starts at the 8th. No padding aligns the data, whatever its type.
std::vector<UCHAR> ValueAnswer(const userreg::ValueRecord& value) {
    SysValueInformation header{};
    header.Type = value.type;
    header.NameChars = static_cast<ULONG>(value.name.size());
    header.DataBytes = static_cast<ULONG>(value.data.size());
    std::vector<UCHAR> record(sizeof(header));
    std::memcpy(record.data(), &header, sizeof(header));
    AppendText(record, value.name);
    record.insert(record.end(), value.data.begin(), value.data.end());
    return record;
}

// The path is copied out of the caller's memory before the registry sees it, so a change made
// there by another thread during the call has no effect on the lookup.
NTSTATUS OpenKey(const SysOpenKeyArgs& args, SysReply& reply) {
    CapturedName path;
    NTSTATUS status = CaptureName(args.Path, path);
    if (!NT_SUCCESS(status))
        return status;
    HANDLE key = nullptr;
    // A root of 0 is turned into null here and not through ToKernelHandle, which is only given
    // handles the caller really supplied.
    status = userreg::OpenKey(args.Root ? ToKernelHandle(args.Root) : nullptr, ViewOf(path),
                              args.DesiredAccess, &key);
    if (NT_SUCCESS(status))
        reply.Handle = ToUserHandle(key);
    return status;
}

NTSTATUS CreateKey(const SysCreateKeyArgs& args, SysReply& reply) {
    CapturedName path;
    CapturedName className;
    NTSTATUS status = CaptureName(args.Path, path);
    // The class is optional: an absent one arrives as an empty span and is captured as empty text,
    // so it needs no special case. A failed path capture skips it and keeps its own status.
    if (NT_SUCCESS(status))
        status = CaptureName(args.Class, className);
    if (!NT_SUCCESS(status))
        return status;
    HANDLE key = nullptr;
    ULONG disposition = 0;
    status = userreg::CreateKey(args.Root ? ToKernelHandle(args.Root) : nullptr, ViewOf(path),
                                args.DesiredAccess, args.Options, ViewOf(className), &key, &disposition);
    if (NT_SUCCESS(status)) {
        reply.Handle = ToUserHandle(key);
        // Travels in Value beside the handle; the stub hands it out as Disposition.
        reply.Value = disposition;
    }
    return status;
}

// A key looked up by handle and a subkey found by index both fill the same KeyRecord, so one
// answer format serves both calls.
NTSTATUS QueryKey(SysCall number, const SysQueryKeyArgs& args, SysReply& reply) {
    userreg::KeyRecord key;
    NTSTATUS status = number == SysCall::QueryKey
                          ? userreg::QueryKey(ToKernelHandle(args.Key), &key)
                          : userreg::EnumerateKey(ToKernelHandle(args.Key), args.Index, &key);
    // No answer is built on this path, so Value is not set to a needed size.
    if (!NT_SUCCESS(status))
        return status;
    return Answer(KeyAnswer(key), args.Output, reply);
}

NTSTATUS QueryValue(SysCall number, const SysQueryValueArgs& args, SysReply& reply) {
    userreg::ValueRecord value;
    NTSTATUS status;
    // Only a lookup by name captures args.Name. Enumeration selects by index and leaves the name
    // span unread.
    if (number == SysCall::QueryValueKey) {
        CapturedName name;
        status = CaptureName(args.Name, name);
        if (!NT_SUCCESS(status))
            return status;
        status = userreg::QueryValue(ToKernelHandle(args.Key), ViewOf(name), &value);
    } else {
        status = userreg::EnumerateValue(ToKernelHandle(args.Key), args.Index, &value);
    }
    if (!NT_SUCCESS(status))
        return status;
    return Answer(ValueAnswer(value), args.Output, reply);
}

NTSTATUS SetValue(const SysSetValueArgs& args) {
    CapturedName name;
    NTSTATUS status = CaptureName(args.Name, name);
    if (!NT_SUCCESS(status))
        return status;
    // The length is the caller's own number, so it is checked before it sizes an allocation:
    // 1048576 bytes pass, 1048577 do not.
    if (args.Data.Length > kMaximumValueBytes)
        return STATUS_INVALID_PARAMETER;
    // The registry works on this copy and not on the caller's memory, which may change while the
    // call runs.
    std::vector<UCHAR> data(args.Data.Length);
    status = io::CopyFromUser(data.data(), UserPointer<void>(args.Data.Address), data.size());
    if (!NT_SUCCESS(status))
        return status;
    return userreg::SetValue(ToKernelHandle(args.Key), ViewOf(name), args.Type, data);
}

NTSTATUS DeleteValue(const SysDeleteValueArgs& args) {
    CapturedName name;
    NTSTATUS status = CaptureName(args.Name, name);
    if (!NT_SUCCESS(status))
        return status;
    return userreg::DeleteValue(ToKernelHandle(args.Key), ViewOf(name));
}

} // namespace

// Dispatch sends every number it does not handle itself here, so this switch also decides which
// numbers are unknown.
NTSTATUS RegistryCall(const SysRequest& request, SysReply& reply) {
    switch (request.Number) {
    case SysCall::OpenKey:
        return OpenKey(request.Args.OpenKey, reply);
    case SysCall::CreateKey:
        return CreateKey(request.Args.CreateKey, reply);
    case SysCall::CloseKey:
        return userreg::CloseKey(ToKernelHandle(request.Args.Key.Key));
    case SysCall::DeleteKey:
        return userreg::DeleteKey(ToKernelHandle(request.Args.Key.Key));
    case SysCall::FlushKey:
        return userreg::FlushKey(ToKernelHandle(request.Args.Key.Key));
    // The paired numbers share an argument record and a handler. The number is passed along
    // because the handler chooses between query and enumeration by it.
    case SysCall::QueryKey:
    case SysCall::EnumerateKey:
        return QueryKey(request.Number, request.Args.QueryKey, reply);
    case SysCall::QueryValueKey:
    case SysCall::EnumerateValueKey:
        return QueryValue(request.Number, request.Args.QueryValue, reply);
    case SysCall::SetValueKey:
        return SetValue(request.Args.SetValue);
    case SysCall::DeleteValueKey:
        return DeleteValue(request.Args.DeleteValue);
    default:
        return STATUS_INVALID_SYSTEM_SERVICE;
    }
}

} // namespace ntemu::sys
