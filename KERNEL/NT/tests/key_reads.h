// Test helpers that read back what the driver left in the registry: a key
// opened for reading by its path, and the names of a key's values in order.
#pragma once

#include <nt/zw.h>
#include <ntrtl.h>

#include <string>
#include <vector>

// The key at keyPath opened for reading, or nullptr when it cannot be opened.
inline HANDLE OpenKeyForReading(const std::u16string& keyPath) {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, keyPath.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return nullptr;
    return key;
}

// The names of the values under keyPath in their order; none when the key
// is missing.
inline std::vector<std::u16string> ValueNamesOf(const std::u16string& keyPath) {
    std::vector<std::u16string> names;
    HANDLE key = OpenKeyForReading(keyPath);
    if (!key)
        return names;
    alignas(8) UCHAR buffer[512];
    ULONG length;
    for (ULONG index = 0; NT_SUCCESS(
             ZwEnumerateValueKey(key, index, KeyValueBasicInformation, buffer, sizeof(buffer), &length));
         ++index) {
        auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
        names.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
    }
    ZwClose(key);
    return names;
}
