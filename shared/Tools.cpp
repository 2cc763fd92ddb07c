// The Windows version class, the restart of Windows, blank trimming and the
// handle helpers.
#include "Tools.h"

#include <algorithm>

namespace Tools {
namespace {

// Classifies the running Windows, restarts it, trims blanks and guards handles. The trimming
// functions share two view helpers that only narrow the caller's text, and a string is copied at
// the end. RebootWindows depends on the shutdown privilege being enabled first, and the version
// query passes its numbers to a classifier that can also be called with given ones.
constexpr char Blank = ' ';

std::string_view WithoutLeadingBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(Blank);
    // A text of blanks only gives npos, which substr would answer with an out_of_range exception.
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view WithoutTrailingBlanks(std::string_view text) {
    const std::size_t last = text.find_last_not_of(Blank);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// Enables the shutdown privilege of the process token; the token handle is
// closed again whatever the outcome.
bool EnableShutdownPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return false;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // The lookup must run first, as it fills in the LUID that the adjustment uses.
    bool enabled = LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) &&
                   AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    // AdjustTokenPrivileges succeeds also when the account does not hold the privilege.
    enabled = enabled && GetLastError() == ERROR_SUCCESS;
    // Closed only after GetLastError was read, since closing may overwrite that value.
    CloseHandle(token);
    return enabled;
}

} // namespace

void ClassifyWindowsVersion(DWORD major, DWORD minor, DWORD platformId, std::int32_t& versionClass) {
    if (major == 4) {
        // Windows 95 and NT 4 both report 4.0, so only the platform id tells them apart.
        if (minor == 0 && platformId == VER_PLATFORM_WIN32_WINDOWS)
            versionClass = VersionWindows95;
        else if (minor == 0 && platformId == VER_PLATFORM_WIN32_NT)
            versionClass = VersionWindowsNt4;
        else if (minor == 10)
            versionClass = VersionWindows98;
        else if (minor == 90)
            versionClass = VersionWindowsMe;
    } else if (major == 5) {
        if (minor == 0)
            versionClass = VersionWindows2000;
        else if (minor == 1)
            versionClass = VersionWindowsXp;
        else if (minor == 2)
            versionClass = VersionWindowsServer2003;
    } else if (major == 6) {
        versionClass = VersionVista;
    } else {
        // Any other major version lands here, 3 and 10 alike, and does overwrite the caller's
        // value.
        versionClass = VersionNotRecognised;
    }
}

bool GetWindowsVersionClass(std::int32_t& versionClass) {
    OSVERSIONINFOA version{};
    // GetVersionExA fails unless the size is set beforehand.
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version))
        return false;
    ClassifyWindowsVersion(version.dwMajorVersion, version.dwMinorVersion, version.dwPlatformId, versionClass);
    // True means the version was read, even if the classifier left versionClass unchanged, so
    // callers should initialise it.
    return true;
}

bool RebootWindows() {
    if (!EnableShutdownPrivilege())
        return false;
    // Success means only that the shutdown has begun; it proceeds asynchronously.
    return ExitWindowsEx(EWX_REBOOT, 0) != FALSE;
}

std::string TrimLeftBlanks(std::string_view text) {
    // Blanks go before the cut, so three blanks and 300 letters give the first 255 letters.
    return std::string(WithoutLeadingBlanks(text).substr(0, TrimmedTextLimit));
}

std::string TrimRightBlanks(std::string_view text) {
    return std::string(WithoutTrailingBlanks(text));
}

std::string TrimBlanks(std::string_view text) {
    // The cut comes last, so a result of 255 characters may end in a blank from inside the text.
    return TrimLeftBlanks(WithoutTrailingBlanks(text));
}

std::string StripBlanks(std::string_view text) {
    return std::string(WithoutLeadingBlanks(WithoutTrailingBlanks(text)));
}

bool IsValidHandle(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void CloseAndInvalidate(HANDLE& handle) {
    // Both values are tested because CreateFile reports failure as INVALID_HANDLE_VALUE,
    // CreateEvent as null. A repeated call after a successful close does nothing.
    if (IsValidHandle(handle) && CloseHandle(handle))
        handle = INVALID_HANDLE_VALUE;
}

} // namespace Tools
