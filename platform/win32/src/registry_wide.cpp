// The W registry functions: the Win32 argument rules and the copying of
// names and data into the caller's buffers, over the registry core.
#include "registry_internal.h"

using namespace win32;
using namespace win32::reg;

namespace {

// The W functions hand names and data out as the registry holds them.
const std::u16string& StoredName(const std::u16string& name) {
    // Returning a reference is enough here: the templates that call this copy the name into their
    // own string before using it.
    return name;
}

// Gives a view into the value's own bytes, without copying them. The view holds only while the
// Value lives, which suits QueryValueFor and EnumerateValueFor: they pass it straight to CopyData
// while their local Value still exists.
std::span<const BYTE> StoredData(const Value& value) {
    return value.data;
}

} // namespace

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
    UNREFERENCED_PARAMETER(ulOptions);
    // Only the result pointer is checked. A null lpSubKey goes on through ViewOf, whereas
    // RegCreateKeyExW and RegDeleteKeyW refuse it.
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    return OpenKey(hKey, ViewOf(lpSubKey), samDesired, phkResult);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition) {
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(lpSecurityAttributes);
    if (!phkResult || !lpSubKey)
        return ERROR_INVALID_PARAMETER;
    // lpSubKey becomes a string view by reading up to its NUL, so the null check above has to come
    // first. The class is optional and goes through ViewOf instead.
    return CreateKey(hKey, lpSubKey, ViewOf(lpClass), dwOptions, samDesired, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    // The type is written before the data is copied, so a caller whose buffer is too small still
    // learns the type.
    return QueryValueFor(hKey, ViewOf(lpValueName), lpReserved, lpType, lpData, lpcbData, StoredData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    UNREFERENCED_PARAMETER(Reserved);
    if (!lpData && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    // The bytes are passed on as counted, with no NUL added: u"ab" with cbData 4 passes two
    // characters, with cbData 6 the NUL as well. Null data gets this far only with a size of 0 and
    // becomes an empty span.
    return SetValue(hKey, ViewOf(lpValueName), dwType, std::span<const BYTE>(lpData, lpData ? cbData : 0));
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    // Capacities count the NUL but returned lengths do not: a 3-character name needs *lpcchName of
    // at least 4 and comes back as 3. Name and class are both measured before either is copied.
    return EnumerateKeyFor(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass,
                           lpftLastWriteTime, StoredName);
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // The name is measured first but copied last, so when the data does not fit, the caller's name
    // buffer and its length stay unchanged.
    return EnumerateValueFor(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData,
                             StoredName, StoredData);
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, lpSubKey);
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return DeleteValue(hKey, ViewOf(lpValueName));
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    if (lpReserved || (lpClass && !lpcchClass))
        return ERROR_INVALID_PARAMETER;
    KeyInfo info;
    LONG error = QueryKey(hKey, &info);
    if (error != ERROR_SUCCESS)
        return error;
    // The class comes before the counts, so when it does not fit the call returns without writing
    // any of them. Without a class buffer, lpcchClass alone receives the length, NUL excluded.
    if (lpClass) {
        // On success *lpcchClass becomes the number of characters copied. RegQueryInfoKeyA relies
        // on this to know how much of its temporary buffer to convert.
        error = CopyName(info.className, lpClass, lpcchClass);
        if (error != ERROR_SUCCESS)
            return error;
    } else if (lpcchClass) {
        *lpcchClass = static_cast<DWORD>(info.className.size());
    }
    if (lpcSubKeys)
        *lpcSubKeys = info.subKeys;
    // Despite the cb in the parameter names, the name and class maxima are in characters; only
    // lpcbMaxValueLen is in bytes.
    if (lpcbMaxSubKeyLen)
        *lpcbMaxSubKeyLen = info.maxSubKeyNameChars;
    if (lpcbMaxClassLen)
        *lpcbMaxClassLen = info.maxClassChars;
    if (lpcValues)
        *lpcValues = info.values;
    if (lpcbMaxValueNameLen)
        *lpcbMaxValueNameLen = info.maxValueNameChars;
    if (lpcbMaxValueLen)
        *lpcbMaxValueLen = info.maxValueDataBytes;
    // No descriptor size is read from the core; callers are told 0.
    if (lpcbSecurityDescriptor)
        *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime)
        *lpftLastWriteTime = info.lastWriteTime;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    return CloseKey(hKey);
}

LSTATUS WINAPI RegFlushKey(HKEY hKey) {
    return FlushKey(hKey);
}
