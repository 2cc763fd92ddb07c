// The A registry functions: names and string data converted between the
// ANSI code page and UTF-16 around the registry core, with the sizes of the
// ANSI form.
#include "registry_internal.h"

#include <cstring>

using namespace win32;
using namespace win32::reg;

namespace {

// String data as the A functions hand it out: each UTF-16 unit as its ANSI
// character (a terminating NUL stays one NUL).
std::vector<BYTE> AnsiData(const Value& value) {
    if (!IsStringType(value.type))
        return value.data;
    std::u16string text(value.data.size() / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), value.data.data(), text.size() * sizeof(WCHAR));
    const std::string ansi = WideToAnsi(text);
    return std::vector<BYTE>(ansi.begin(), ansi.end());
}

// String data as the A functions store it: the caller's bytes, NUL
// included when they counted it, as UTF-16.
std::vector<BYTE> WideData(DWORD type, const BYTE* data, DWORD size) {
    if (!data)
        return {};
    if (!IsStringType(type))
        return std::vector<BYTE>(data, data + size);
    const std::u16string text = AnsiToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto* bytes = reinterpret_cast<const BYTE*>(text.data());
    return std::vector<BYTE>(bytes, bytes + text.size() * sizeof(WCHAR));
}

std::u16string Wide(LPCSTR text) {
    return AnsiToWide(ViewOf(text));
}

std::string AnsiName(const std::u16string& name) {
    return WideToAnsi(name);
}

} // namespace

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
    UNREFERENCED_PARAMETER(ulOptions);
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    return OpenKey(hKey, Wide(lpSubKey), samDesired, phkResult);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition) {
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(lpSecurityAttributes);
    if (!phkResult || !lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return CreateKey(hKey, Wide(lpSubKey), Wide(lpClass), dwOptions, samDesired, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    return QueryValueFor(hKey, Wide(lpValueName), lpReserved, lpType, lpData, lpcbData, AnsiData);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
    UNREFERENCED_PARAMETER(Reserved);
    if (!lpData && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    return SetValue(hKey, Wide(lpValueName), dwType, WideData(dwType, lpData, cbData));
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    return EnumerateKeyFor(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass,
                           lpftLastWriteTime, AnsiName);
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return EnumerateValueFor(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData,
                             AnsiName, AnsiData);
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, Wide(lpSubKey));
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return DeleteValue(hKey, Wide(lpValueName));
}

LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    if (lpReserved || (lpClass && !lpcchClass))
        return ERROR_INVALID_PARAMETER;
    // The ANSI code page has one byte per character, so the counts and maxima
    // of the W function hold for the ANSI names too.
    std::u16string className(lpcchClass ? *lpcchClass : 0, u'\0');
    LONG error = RegQueryInfoKeyW(hKey, lpClass ? className.data() : nullptr, lpcchClass, nullptr, lpcSubKeys,
                                  lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen,
                                  lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime);
    if (error == ERROR_SUCCESS && lpClass) {
        const std::string ansi = WideToAnsi(std::u16string_view(className.data(), *lpcchClass));
        std::memcpy(lpClass, ansi.data(), ansi.size());
        lpClass[ansi.size()] = '\0';
    }
    return error;
}
