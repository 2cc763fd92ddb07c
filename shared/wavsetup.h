// Registration of the wave driver library with Windows' multimedia layer:
// the aliases ("wave", "wave1" .. "wave9", and the same for "midi", "mixer"
// and "aux") under the "Drivers32" key, each naming a driver library.
#pragma once

#include <Registry.hpp>
#include <SysUtils.hpp>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wavsetup {

inline constexpr char Drivers32Key[] = "\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
inline constexpr int HighestAliasNumber = 9;

// A failure of the registration, with its Win32 error code (a code of 0 at
// construction takes the thread's last error).
class ESetup : public Exception {
public:
    ESetup(const String& message, std::int32_t errorCode);
    ~ESetup() override;
    std::int32_t ErrorCode() const { return errorCode_; }

private:
    std::int32_t errorCode_;
};

// The key path under the root key, opened (never created) with the rights
// the registration needs: reading, writing and deleting values. ESetup with
// code 5 and "Cannot access registry key "<path>"" when it cannot be opened.
std::unique_ptr<TRegistry> OpenSetupKey(HKEY rootKey, const String& keyPath);

// The number of an alias of the prefix (case ignored): 0 for the prefix
// alone, n for the prefix followed by the decimal n; none for any other name.
std::optional<int> AliasNumber(std::string_view name, std::string_view prefix);

// Writes the library's file name (in lower case) under the smallest alias
// number of the prefix that no alias uses. ESetup code 1450 when 0 .. 9 are
// all taken; registry errors pass through as ERegistryException.
void RegisterUserModeDriver(const String& prefix, const String& fileName);

// Under HKEY_LOCAL_MACHINE + keyPath, for the prefixes "wave", "midi",
// "mixer" and "aux": of several aliases of one prefix naming the same library
// (case and surrounding blanks ignored) the first in sorted order stays; an
// alias with empty data goes as soon as one of its prefix has data.
void RemoveDuplicateDriverAliases(const String& keyPath);

} // namespace wavsetup
