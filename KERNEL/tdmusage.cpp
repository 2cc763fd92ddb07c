// The TDM bus usage registry: checking, claiming and releasing the key of a
// bus channel under "ZelvikTdm".
#include "tdmusage.h"

#include <string>

namespace {

const WCHAR ChannelKeyPrefix[] = u"\\usage-chn";
const WCHAR ProductValueName[] = u"Product";
const WCHAR CardNumberValueName[] = u"CardNumber";
// The parent path, the prefix and ten digits.
const USHORT ChannelPathBytes = 255;

// How a value read ended: read, absent or unusable (the key is stale), or
// failed for a reason that says nothing about the key.
enum class ValueRead { Read, Stale, NoMemory, Failed };

LONG StatusOf(ValueRead read) {
    return read == ValueRead::NoMemory ? TDM_STATUS_NO_MEMORY : TDM_STATUS_REGISTRY;
}

NTSTATUS AppendDecimal(PUNICODE_STRING string, ULONG number) {
    WCHAR text[11];
    FormatDecimal(number, 1, text);
    return RtlAppendUnicodeToString(string, text);
}

NTSTATUS BuildChannelPath(ULONG channel, PUNICODE_STRING path) {
    NTSTATUS status = AllocUnicodeString(path, ChannelPathBytes);
    if (!NT_SUCCESS(status))
        return status;
    status = RtlAppendUnicodeToString(path, TDM_USAGE_KEY_PATH);
    if (NT_SUCCESS(status))
        status = RtlAppendUnicodeToString(path, ChannelKeyPrefix);
    if (NT_SUCCESS(status))
        status = AppendDecimal(path, channel);
    if (!NT_SUCCESS(status))
        FreeUnicodeString(path);
    return status;
}

NTSTATUS OpenKeyAt(PCUNICODE_STRING path, ACCESS_MASK access, PHANDLE key) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(path),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

NTSTATUS CreateKeyAt(PCUNICODE_STRING path, PHANDLE key) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(path),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

// The channel's key, and "ZelvikTdm" before it when that is missing.
NTSTATUS CreateChannelKey(PCUNICODE_STRING path, PHANDLE key) {
    if (NT_SUCCESS(CreateKeyAt(path, key)))
        return STATUS_SUCCESS;
    UNICODE_STRING parent;
    RtlInitUnicodeString(&parent, TDM_USAGE_KEY_PATH);
    HANDLE parentKey;
    if (NT_SUCCESS(CreateKeyAt(&parent, &parentKey)))
        ZwClose(parentKey);
    return CreateKeyAt(path, key);
}

ValueRead ClassifyQueryFailure(NTSTATUS status) {
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        return ValueRead::Stale;
    if (status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_NO_MEMORY)
        return ValueRead::NoMemory;
    return ValueRead::Failed;
}

// The stored text of "Product" without its terminating NUL, of whatever
// length it is: compared as a whole with the product name.
ValueRead ReadProductMatches(HANDLE key, bool* matches) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ProductValueName);
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
        return NT_SUCCESS(status) ? ValueRead::Failed : ClassifyQueryFailure(status);
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(AllocPool(needed, ALLOC_POOL_PAGED));
    if (!info)
        return ValueRead::NoMemory;
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, needed, &needed);
    ValueRead read = ValueRead::Read;
    if (!NT_SUCCESS(status)) {
        read = ClassifyQueryFailure(status);
    } else if (info->Type != REG_SZ || info->DataLength % sizeof(WCHAR) != 0) {
        read = ValueRead::Stale;
    } else {
        const auto* text = reinterpret_cast<const WCHAR*>(info->Data);
        SIZE_T chars = info->DataLength / sizeof(WCHAR);
        if (chars > 0 && text[chars - 1] == 0)
            --chars;
        const std::u16string_view product(TDM_PRODUCT_NAME);
        *matches =
            chars == product.size() && std::char_traits<WCHAR>::compare(text, product.data(), chars) == 0;
    }
    FreeAndClear(&info);
    return read;
}

ValueRead ReadCardNumber(HANDLE key, PULONG cardNumber) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, CardNumberValueName);
    alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    ULONG needed = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof(buffer), &needed);
    if (status == STATUS_BUFFER_OVERFLOW)
        return ValueRead::Stale; // longer than a REG_DWORD
    if (!NT_SUCCESS(status))
        return ClassifyQueryFailure(status);
    if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG))
        return ValueRead::Stale;
    RtlCopyMemory(cardNumber, info->Data, sizeof(ULONG));
    return ValueRead::Read;
}

LONG DeleteOpenKey(HANDLE key) {
    return NT_SUCCESS(ZwDeleteKey(key)) ? TDM_STATUS_OK : TDM_STATUS_REGISTRY;
}

LONG CheckOpenKey(HANDLE key, ULONG cardNumber, PULONG owned) {
    bool productMatches = false;
    ULONG storedCard = 0;
    const ValueRead product = ReadProductMatches(key, &productMatches);
    const ValueRead card = product == ValueRead::Read ? ReadCardNumber(key, &storedCard) : product;
    if (card == ValueRead::Read) {
        *owned = productMatches && storedCard == cardNumber ? 1 : 0;
        return *owned ? TDM_STATUS_OK : TDM_STATUS_OTHER_OWNER;
    }
    // Only a key that lacks a value is someone's leftover; a failed read is not.
    if (card == ValueRead::Stale)
        return DeleteOpenKey(key);
    return StatusOf(card);
}

LONG WriteClaim(HANDLE key, ULONG cardNumber) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ProductValueName);
    WCHAR product[] = TDM_PRODUCT_NAME;
    if (!NT_SUCCESS(ZwSetValueKey(key, &name, 0, REG_SZ, product, sizeof(product))))
        return TDM_STATUS_NO_MEMORY;
    RtlInitUnicodeString(&name, CardNumberValueName);
    if (!NT_SUCCESS(ZwSetValueKey(key, &name, 0, REG_DWORD, &cardNumber, sizeof(cardNumber))))
        return TDM_STATUS_NO_MEMORY;
    return TDM_STATUS_OK;
}

// The channel's key opened for reading and deletion: TDM_STATUS_OK with
// the key, with a null key when the channel is free, or a failure.
LONG OpenChannelKey(ULONG channel, PHANDLE key) {
    *key = nullptr;
    UNICODE_STRING path;
    if (!NT_SUCCESS(BuildChannelPath(channel, &path)))
        return TDM_STATUS_NO_MEMORY;
    const NTSTATUS status = OpenKeyAt(&path, KEY_READ | DELETE, key);
    FreeUnicodeString(&path);
    if (NT_SUCCESS(status))
        return TDM_STATUS_OK;
    *key = nullptr;
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? TDM_STATUS_OK : TDM_STATUS_REGISTRY;
}

} // namespace

LONG CheckTdmChannelOwner(ULONG CardNumber, ULONG Channel, PULONG Owned) {
    *Owned = 0;
    HANDLE key;
    LONG result = OpenChannelKey(Channel, &key);
    if (result != TDM_STATUS_OK || !key)
        return result;
    result = CheckOpenKey(key, CardNumber, Owned);
    ZwClose(key);
    return result;
}

LONG ClaimTdmChannel(ULONG CardNumber, ULONG Channel) {
    UNICODE_STRING path;
    if (!NT_SUCCESS(BuildChannelPath(Channel, &path)))
        return TDM_STATUS_NO_MEMORY;
    HANDLE key;
    const NTSTATUS status = CreateChannelKey(&path, &key);
    FreeUnicodeString(&path);
    if (!NT_SUCCESS(status))
        return TDM_STATUS_REGISTRY;
    const LONG result = WriteClaim(key, CardNumber);
    // Half a claim would read as someone else's or as stale: take it back.
    if (result != TDM_STATUS_OK)
        ZwDeleteKey(key);
    ZwClose(key);
    return result;
}

LONG ReleaseTdmChannel(ULONG CardNumber, ULONG Channel) {
    HANDLE key;
    LONG result = OpenChannelKey(Channel, &key);
    if (result != TDM_STATUS_OK || !key)
        return result;
    ULONG owned = 0;
    result = CheckOpenKey(key, CardNumber, &owned);
    if (result == TDM_STATUS_OK && owned)
        result = DeleteOpenKey(key);
    else if (result == TDM_STATUS_OTHER_OWNER)
        result = TDM_STATUS_OK; // someone else's channel is not ours to release
    ZwClose(key);
    return result;
}
