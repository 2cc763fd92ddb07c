// The registry core both the W and the A functions use: the predefined keys,
// keys opened for one call, and keys, subkeys and values read through the
// system-call boundary as plain records, in UTF-16.
#pragma once

#include "win32_internal.h"

#include <span>
#include <vector>

namespace win32::reg {

// A value as the registry holds it.
struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// A key's own description (QueryKey) or a subkey's (EnumerateKey, which
// leaves the counts at 0).
struct KeyInfo {
    std::u16string name;
    std::u16string className;
    FILETIME lastWriteTime{};
    DWORD subKeys = 0;
    DWORD maxSubKeyNameChars = 0;
    DWORD maxClassChars = 0;
    DWORD values = 0;
    DWORD maxValueNameChars = 0;
    DWORD maxValueDataBytes = 0;
};

// The handle a registry call works on: the caller's key, or for a
// predefined key one opened for the call and closed after it.
class KeyForCall {
public:
    KeyForCall() = default;
    ~KeyForCall();
    KeyForCall(const KeyForCall&) = delete;
    KeyForCall& operator=(const KeyForCall&) = delete;

    LONG Open(HKEY key, ACCESS_MASK access);
    UserHandle handle() const { return handle_; }

private:
    UserHandle handle_ = 0;
    bool owned_ = false;
};

LONG OpenKey(HKEY key, std::u16string_view subKey, REGSAM access, HKEY* result);
LONG CreateKey(HKEY key, std::u16string_view subKey, std::u16string_view className, DWORD options,
               REGSAM access, HKEY* result, DWORD* disposition);
LONG DeleteKey(HKEY key, std::u16string_view subKey);
LONG CloseKey(HKEY key);
LONG FlushKey(HKEY key);

LONG QueryKey(HKEY key, KeyInfo* info);
LONG EnumerateKey(HKEY key, DWORD index, KeyInfo* subKey);
LONG QueryValue(HKEY key, std::u16string_view name, Value* value);
LONG EnumerateValue(HKEY key, DWORD index, Value* value);
LONG SetValue(HKEY key, std::u16string_view name, DWORD type, std::span<const BYTE> data);
LONG DeleteValue(HKEY key, std::u16string_view name);

// True for REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ, whose data the A
// functions convert.
inline bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Copies a name into a caller's buffer of *capacity characters (with room
// for the NUL); *capacity becomes the characters copied. ERROR_MORE_DATA,
// and nothing copied, when it does not fit.
template <typename Char> LONG CopyName(const std::basic_string<Char>& name, Char* buffer, LPDWORD capacity) {
    if (name.size() + 1 > *capacity)
        return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *capacity = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Hands value data to a caller by the rules of RegQueryValueEx and
// RegEnumValue: sizes only without a buffer, ERROR_MORE_DATA with the
// size needed when the buffer is too small.
LONG CopyData(std::span<const BYTE> data, LPBYTE buffer, LPDWORD size);

// The bodies of RegQueryValueEx, RegEnumKeyEx and RegEnumValue for both
// character forms. namesFor turns a UTF-16 name into the caller's form;
// dataFor gives a value's data as the caller sees it.

template <typename DataFor>
LONG QueryValueFor(HKEY key, std::u16string_view name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                   LPDWORD dataBytes, DataFor dataFor) {
    if (reserved || (data && !dataBytes))
        return ERROR_INVALID_PARAMETER;
    Value value;
    LONG error = QueryValue(key, name, &value);
    if (error != ERROR_SUCCESS)
        return error;
    if (type)
        *type = value.type;
    return CopyData(dataFor(value), data, dataBytes);
}

template <typename Char, typename NamesFor>
LONG EnumerateKeyFor(HKEY key, DWORD index, Char* name, LPDWORD nameChars, LPDWORD reserved, Char* className,
                     LPDWORD classChars, PFILETIME lastWriteTime, NamesFor namesFor) {
    if (!name || !nameChars || reserved || (className && !classChars))
        return ERROR_INVALID_PARAMETER;
    KeyInfo subKey;
    LONG error = EnumerateKey(key, index, &subKey);
    if (error != ERROR_SUCCESS)
        return error;
    const std::basic_string<Char> callerName = namesFor(subKey.name);
    const std::basic_string<Char> callerClass = namesFor(subKey.className);
    if (callerName.size() + 1 > *nameChars || (className && callerClass.size() + 1 > *classChars))
        return ERROR_MORE_DATA;
    CopyName(callerName, name, nameChars);
    if (className)
        CopyName(callerClass, className, classChars);
    if (lastWriteTime)
        *lastWriteTime = subKey.lastWriteTime;
    return ERROR_SUCCESS;
}

template <typename Char, typename NamesFor, typename DataFor>
LONG EnumerateValueFor(HKEY key, DWORD index, Char* name, LPDWORD nameChars, LPDWORD reserved, LPDWORD type,
                       LPBYTE data, LPDWORD dataBytes, NamesFor namesFor, DataFor dataFor) {
    if (!name || !nameChars || reserved || (data && !dataBytes))
        return ERROR_INVALID_PARAMETER;
    Value value;
    LONG error = EnumerateValue(key, index, &value);
    if (error != ERROR_SUCCESS)
        return error;
    const std::basic_string<Char> callerName = namesFor(value.name);
    if (callerName.size() + 1 > *nameChars)
        return ERROR_MORE_DATA;
    if (type)
        *type = value.type;
    error = CopyData(dataFor(value), data, dataBytes);
    if (error != ERROR_SUCCESS)
        return error;
    return CopyName(callerName, name, nameChars);
}

} // namespace win32::reg
