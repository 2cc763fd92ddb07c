// Small helpers every user-mode deliverable compiles: the Windows version
// class, the restart of Windows, blank trimming and handle helpers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Tools {

// The Windows version classes.
inline constexpr std::int32_t VersionNotRecognised = 0;
inline constexpr std::int32_t VersionWindows95 = 1;
inline constexpr std::int32_t VersionWindows98 = 2;
inline constexpr std::int32_t VersionWindowsMe = 3;
inline constexpr std::int32_t VersionWindowsNt4 = 4;
inline constexpr std::int32_t VersionWindows2000 = 5;
inline constexpr std::int32_t VersionWindowsXp = 6;
inline constexpr std::int32_t VersionWindowsServer2003 = 7;
inline constexpr std::int32_t VersionVista = 8; // every version 6

// The class of a version (major, minor, platform id); a combination of
// major 4 or 5 that names no known Windows leaves versionClass unchanged.
void ClassifyWindowsVersion(DWORD major, DWORD minor, DWORD platformId, std::int32_t& versionClass);
// The running Windows' class; false (versionClass unchanged) when the
// version cannot be read.
bool GetWindowsVersionClass(std::int32_t& versionClass);

// Asks Windows for a normal restart: the shutdown privilege is enabled in the
// process token, then ExitWindowsEx(EWX_REBOOT). Other applications are not
// forced closed, so none loses unsaved work (one may refuse the restart).
// False when the token cannot be opened, the privilege cannot be enabled or
// Windows refuses.
bool RebootWindows();

// Only the blank (character 32) counts. The left trim gives at most 255
// characters; a text of blanks only gives the empty text.
inline constexpr std::size_t TrimmedTextLimit = 255;
std::string TrimLeftBlanks(std::string_view text);
std::string TrimRightBlanks(std::string_view text);
// Right trim, then left trim (so at most 255 characters).
std::string TrimBlanks(std::string_view text);
// Both trims without the length limit.
std::string StripBlanks(std::string_view text);

// True unless the handle is null or INVALID_HANDLE_VALUE.
bool IsValidHandle(HANDLE handle);
// Closes a valid handle; the variable becomes INVALID_HANDLE_VALUE only when
// the close succeeded.
void CloseAndInvalidate(HANDLE& handle);

} // namespace Tools
