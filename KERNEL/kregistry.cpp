// Registry access of the driver: numbered names, device-name publication under
// the volatile "Devices" keys, key deletion and single values of a card's key.
#include "kregistry.h"
#include "NT/driverrec.h"

#include <string>

namespace {

const WCHAR DevicesKeyName[] = u"Devices";
const WCHAR DevicePrefix[] = u"\\Device\\";

// Null counts as empty text, which lets callers leave out a prefix or a name.
SIZE_T TextLength(PCWSTR text) {
    return text ? std::char_traits<WCHAR>::length(text) : 0;
}

// The name part of a device name prefix ("\Device\hcx824Sys" gives "hcx824Sys").
PCWSTR NameAfterDevicePrefix(PCWSTR prefix) {
    const SIZE_T length = TextLength(DevicePrefix);
    // The length is tested first so that the comparison cannot read past a shorter text. A prefix
    // without this start, or a null one, comes back unchanged.
    if (TextLength(prefix) >= length && std::char_traits<WCHAR>::compare(prefix, DevicePrefix, length) == 0)
        return prefix + length;
    return prefix;
}

// Neither checks MaximumLength nor writes a NUL: the caller must have sized the buffer and
// terminates the text itself.
void AppendText(PUNICODE_STRING string, PCWSTR text) {
    const SIZE_T length = TextLength(text);
    if (length == 0)
        return;
    // Length counts bytes, while the buffer is indexed in characters.
    RtlCopyMemory(string->Buffer + string->Length / sizeof(WCHAR), text, length * sizeof(WCHAR));
    string->Length = static_cast<USHORT>(string->Length + length * sizeof(WCHAR));
}

// Decimal digits of an index: at least three (leading zeros).
SIZE_T IndexDigits(ULONG index) {
    SIZE_T digits = 1;
    // Index 7 has one digit and is raised to 3; 1234 is divided three times and gives 4.
    for (; index >= 10; index /= 10)
        ++digits;
    return digits < 3 ? 3 : digits;
}

void AppendIndex(PUNICODE_STRING string, ULONG index) {
    WCHAR text[11];
    // The minimum of three digits must agree with IndexDigits, from which BuildName sizes the
    // buffer.
    FormatDecimal(index, 3, text);
    AppendText(string, text);
}

NTSTATUS OpenKey(PCUNICODE_STRING path, ACCESS_MASK access, PHANDLE key) {
    OBJECT_ATTRIBUTES attributes;
    // The path must be absolute, since no root handle is given. OBJ_KERNEL_HANDLE keeps the handle
    // out of the table of whichever process is current.
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(path),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

// The card's key path, NUL-terminated in its buffer (which has room behind the text).
PCWSTR CardKeyPath(ULONG cardNumber) {
    CardRecord* record = CardRecordByNumber(cardNumber);
    if (!record || !record->KeyPath.Buffer)
        return nullptr;
    // The returned pointer leads into the record's own buffer, so callers must not free it.
    record->KeyPath.Buffer[record->KeyPath.Length / sizeof(WCHAR)] = 0;
    return record->KeyPath.Buffer;
}

// What ReadCardRegValue asks for, handed to the query callback through the table's EntryContext.
struct ValueDestination {
    PVOID Data;
    ULONG Type;
    ULONG Length;
};

bool IsStringType(ULONG type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Takes the value only when it has the asked type and fits the destination
// exactly (strings: at most its size); anything else counts as absent.
NTSTATUS TakeMatchingValue(PWSTR, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID,
                           PVOID entryContext) {
    auto* destination = static_cast<ValueDestination*>(entryContext);
    // Success is returned for a mismatch too, because an error status would end the query and turn
    // the read into a failure.
    if (valueType != destination->Type)
        return STATUS_SUCCESS;
    // A REG_DWORD asked for with Length 4 must be exactly 4 bytes long. A 10-byte string fits a
    // Length of 64, and the other 54 bytes of the destination stay as they were.
    const bool fits =
        IsStringType(valueType) ? valueLength <= destination->Length : valueLength == destination->Length;
    if (fits)
        RtlCopyMemory(destination->Data, valueData, valueLength);
    return STATUS_SUCCESS;
}

} // namespace

namespace {

// Joins prefix, name and, when number is not null, its digits: "Card" with number 7 ends in
// "Card007". On success the caller owns the buffer and frees it with FreeUnicodeString; on failure
// the string is left untouched.
NTSTATUS BuildName(PCWSTR prefix, PCWSTR name, const ULONG* number, PUNICODE_STRING string) {
    // Room for the digits and the NUL: 12 bytes cover every three-digit number.
    const SIZE_T digitBytes = number ? IndexDigits(*number) * sizeof(WCHAR) : 0;
    // Number 5 needs 3 * 2 + 2 = 8 bytes and gets 12; number 123456 needs 6 * 2 + 2 = 14 and gets
    // 14.
    const SIZE_T tailBytes = digitBytes + sizeof(WCHAR) > 12 ? digitBytes + sizeof(WCHAR) : 12;
    const SIZE_T bytes = (TextLength(prefix) + TextLength(name)) * sizeof(WCHAR) + tailBytes;
    // A larger size would be cut off by the USHORT cast for MaximumLength, and the string would
    // then misstate its buffer.
    if (bytes > 0xFFFE)
        return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<PWSTR>(AllocPool(bytes, ALLOC_POOL_PAGED | ALLOC_POOL_ZERO));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    string->Buffer = buffer;
    string->Length = 0;
    string->MaximumLength = static_cast<USHORT>(bytes);
    AppendText(string, prefix);
    AppendText(string, name);
    if (number)
        AppendIndex(string, *number);
    string->Buffer[string->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS BuildIndexedName(PCWSTR Prefix, PCWSTR Name, ULONG Index, PUNICODE_STRING String) {
    // A null number pointer tells BuildName to append no digits.
    return BuildName(Prefix, Name, Index == NO_NAME_INDEX ? nullptr : &Index, String);
}

NTSTATUS BuildNumberedName(PCWSTR Prefix, PCWSTR Name, ULONG Number, PUNICODE_STRING String) {
    return BuildName(Prefix, Name, &Number, String);
}

NTSTATUS CreateDevicesKey(PCUNICODE_STRING KeyPath, PHANDLE DevicesKey) {
    *DevicesKey = nullptr;
    HANDLE parent;
    // The parent is opened only with the right to create subkeys, which is all that the create
    // call below needs from it.
    NTSTATUS status = OpenKey(KeyPath, KEY_CREATE_SUB_KEY, &parent);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, DevicesKeyName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    // An existing key is simply opened. A volatile key is not kept over a restart, so published
    // names do not outlast the running system. The caller closes the returned handle.
    status = ZwCreateKey(DevicesKey, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_VOLATILE, nullptr);
    ZwClose(parent);
    if (!NT_SUCCESS(status))
        *DevicesKey = nullptr;
    return status;
}

// Publishes one device as a value: its name is the device name without "\Device\" plus the
// instance number, its data the device type. Prefix "\Device\abc" with instance 2 gives the value
// "abc002".
NTSTATUS RegisterDeviceName(PCUNICODE_STRING KeyPath, const ControlDeviceDescriptor* Descriptor) {
    UNICODE_STRING valueName;
    NTSTATUS status = BuildNumberedName(u"", NameAfterDevicePrefix(Descriptor->NamePrefix),
                                        Descriptor->Instance, &valueName);
    if (!NT_SUCCESS(status))
        return status;
    HANDLE devicesKey;
    status = CreateDevicesKey(KeyPath, &devicesKey);
    if (NT_SUCCESS(status)) {
        // The local copy supplies exactly the four bytes of a REG_DWORD.
        ULONG deviceType = Descriptor->DeviceType;
        status = ZwSetValueKey(devicesKey, &valueName, 0, REG_DWORD, &deviceType, sizeof(deviceType));
        ZwClose(devicesKey);
    }
    // The name was allocated before the key was opened, so it is freed on the failure path as
    // well.
    FreeUnicodeString(&valueName);
    return status;
}

// The key must have no subkeys, or ZwDeleteKey fails and its status is returned.
NTSTATUS DeleteRegistryKey(PCUNICODE_STRING Path) {
    HANDLE key;
    NTSTATUS status = OpenKey(Path, DELETE, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = ZwDeleteKey(key);
    ZwClose(key);
    return status;
}

ULONG WriteCardRegValue(ULONG CardNumber, PCSZ ValueName, PVOID Data, ULONG Type, ULONG Length) {
    PCWSTR path = CardKeyPath(CardNumber);
    if (!path)
        return 0;
    PWSTR name;
    // A null ValueName is rejected here, before the registry is touched.
    if (!NT_SUCCESS(AllocUnicodeFromAnsi(&name, ValueName)))
        return 0;
    const NTSTATUS status = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path, name, Type, Data, Length);
    FreeAndClear(&name);
    return NT_SUCCESS(status) ? 1 : 0;
}

ULONG ReadCardRegValue(ULONG CardNumber, PCSZ ValueName, PVOID Destination, ULONG Type, ULONG Length) {
    PCWSTR path = CardKeyPath(CardNumber);
    if (!path || !Destination)
        return 0;
    PWSTR name;
    if (!NT_SUCCESS(AllocUnicodeFromAnsi(&name, ValueName)))
        return 0;
    ValueDestination destination{Destination, Type, Length};
    // The second entry stays all zero and marks the end of the table for RtlQueryRegistryValues.
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    table[0].QueryRoutine = TakeMatchingValue;
    table[0].Name = name;
    table[0].EntryContext = &destination;
    table[0].DefaultType = REG_NONE; // absent: the destination keeps its content
    const NTSTATUS status =
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, nullptr, nullptr);
    FreeAndClear(&name);
    return NT_SUCCESS(status) ? 1 : 0;
}

ULONG WriteCardRegDword(ULONG CardNumber, PCSZ ValueName, ULONG Value) {
    return WriteCardRegValue(CardNumber, ValueName, &Value, REG_DWORD, sizeof(Value));
}

// A result of 1 does not prove that the value exists, so the caller should put its default into
// *Value beforehand.
ULONG ReadCardRegDword(ULONG CardNumber, PCSZ ValueName, PULONG Value) {
    return ReadCardRegValue(CardNumber, ValueName, Value, REG_DWORD, sizeof(*Value));
}
