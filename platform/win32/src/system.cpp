// The system's side of an application: the version of the machine, the
// process token and its privileges (advapi32), and the end of the session
// (ExitWindowsEx: recorded, never carried out).
#include "win32_internal.h"

#include <win32emu/shell.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace win32 {
namespace {

// ---- version ----
template <typename Record> bool IsVersionRecordSize(DWORD size);
// The caller states in dwOSVersionInfoSize which layout it allocated. The plain and the extended
// size are the two accepted values, so FillVersion can tell from the size alone how far it may
// write.
template <> bool IsVersionRecordSize<OSVERSIONINFOA>(DWORD size) {
    return size == sizeof(OSVERSIONINFOA) || size == sizeof(OSVERSIONINFOEXA);
}
// The same rule for the wide records, whose sizes differ from the ANSI ones because szCSDVersion
// holds two-byte characters.
template <> bool IsVersionRecordSize<OSVERSIONINFOW>(DWORD size) {
    return size == sizeof(OSVERSIONINFOW) || size == sizeof(OSVERSIONINFOEXW);
}

// "Service Pack 3" is service pack 3.0.
WORD ServicePackMajor(std::u16string_view text) {
    // In "Service Pack 3" the first digit is at index 13 and the result is 3. Text without a
    // digit, the empty string included, gives npos, so the loop below never runs and the result is
    // 0.
    const size_t digit = text.find_first_of(u"0123456789");
    WORD number = 0;
    for (size_t i = digit; i != std::u16string_view::npos && i < text.size() && text[i] >= u'0' && text[i] <= u'9';
         ++i)
        number = static_cast<WORD>(number * 10 + (text[i] - u'0'));
    return number;
}

// The common body of GetVersionExA and GetVersionExW. Record is the plain layout and ExRecord the
// extended one that begins with the same fields; copyServicePack receives szCSDVersion and the
// UTF-16 text and must fill and terminate the array in the record's own character type.
template <typename Record, typename ExRecord, typename Copy>
BOOL FillVersion(Record* record, Copy copyServicePack) {
    if (!record) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // This must come before any write, since the size field is the only evidence of how much
    // memory the caller owns.
    if (!IsVersionRecordSize<Record>(record->dwOSVersionInfoSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    ntemu::SysVersionRecord version{};
    NTSTATUS status = ntdll::NtQueryVersion(&version);
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return FALSE;
    }
    // The search stops at the first zero or at the end of the array, so a text that fills the
    // whole array without a terminator is still read within bounds.
    const std::u16string_view servicePack(version.ServicePack,
                                          std::find(version.ServicePack, std::end(version.ServicePack), 0));
    record->dwMajorVersion = version.MajorVersion;
    record->dwMinorVersion = version.MinorVersion;
    record->dwBuildNumber = version.BuildNumber;
    record->dwPlatformId = version.PlatformId;
    copyServicePack(record->szCSDVersion, servicePack);
    // The fields past the plain record exist only if the caller passed the extended size. Writing
    // them for a plain record would overwrite whatever follows it in the caller's memory.
    if (record->dwOSVersionInfoSize == sizeof(ExRecord)) {
        auto* extended = reinterpret_cast<ExRecord*>(record);
        extended->wServicePackMajor = ServicePackMajor(servicePack);
        extended->wServicePackMinor = 0;
        extended->wSuiteMask = 0;
        extended->wProductType = VER_NT_WORKSTATION;
        extended->wReserved = 0;
    }
    return TRUE;
}

// ---- privileges ----
struct PrivilegeName {
    // Spelled as the system spells it; lookups ignore ASCII case, so a caller's spelling may
    // differ in that.
    std::u16string_view name;
    // The low half of the LUID. The high half is zero for every entry, which LookupPrivilegeValueW
    // fills in and AdjustTokenPrivileges insists on.
    DWORD luid;
};

// The well-known privileges of the system and their LUIDs.
constexpr PrivilegeName kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},      {u"SeAssignPrimaryTokenPrivilege", 3},
    {u"SeLockMemoryPrivilege", 4},       {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeMachineAccountPrivilege", 6},   {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},         {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},      {u"SeSystemProfilePrivilege", 11},
    {u"SeSystemtimePrivilege", 12},      {u"SeProfileSingleProcessPrivilege", 13},
    {u"SeIncreaseBasePriorityPrivilege", 14}, {u"SeCreatePagefilePrivilege", 15},
    {u"SeCreatePermanentPrivilege", 16}, {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},         {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},           {u"SeAuditPrivilege", 21},
    {u"SeSystemEnvironmentPrivilege", 22}, {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24},  {u"SeUndockPrivilege", 25},
    {u"SeSyncAgentPrivilege", 26},       {u"SeEnableDelegationPrivilege", 27},
    {u"SeManageVolumePrivilege", 28},    {u"SeImpersonatePrivilege", 29},
    {u"SeCreateGlobalPrivilege", 30},
};

// Folds only A to Z, which is enough because the names in kPrivileges are plain ASCII, and does
// not depend on a locale. The sizes are compared first because std::equal is given no end for b
// and would otherwise read past a shorter one.
bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
               return lower(x) == lower(y);
           });
}

// ---- the end of the session ----
struct SessionRecords {
    // Guards exitWindowsCalls; ExitWindowsEx and ExitWindowsCalls both hold it while they touch
    // the list.
    std::mutex lock;
    // One entry for each call of ExitWindowsEx, refused ones included, in the order in which the
    // calls took the lock.
    std::vector<win32emu::ExitWindowsCall> exitWindowsCalls;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once. It also avoids depending on the order in which static objects are
// initialised.
SessionRecords& Session() {
    static SessionRecords records;
    return records;
}

// The actions that need the shutdown privilege. EWX_LOGOFF is zero and so cannot appear in a mask:
// a log-off is recognised by the absence of these bits.
constexpr UINT kExitWindowsActions = EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF;
// The complete set of accepted bits; a call with any other bit is refused as an invalid parameter.
constexpr UINT kExitWindowsFlags = kExitWindowsActions | EWX_FORCE | EWX_FORCEIFHUNG;

} // namespace
} // namespace win32

using namespace win32;

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    return FillVersion<OSVERSIONINFOW, OSVERSIONINFOEXW>(
        lpVersionInformation, [](WCHAR (&target)[128], std::u16string_view text) {
            // At most 127 characters are copied so that the last of the 128 places stays free for
            // the terminator. The fill then clears the whole tail, leaving no old contents of the
            // caller's record behind a short text.
            const size_t count = std::min<size_t>(text.size(), 127);
            std::copy_n(text.begin(), count, target);
            std::fill(target + count, std::end(target), 0);
        });
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    return FillVersion<OSVERSIONINFOA, OSVERSIONINFOEXA>(
        lpVersionInformation, [](CHAR (&target)[128], std::u16string_view text) {
            // The conversion comes before the cut, so the limit of 127 counts ANSI bytes, the unit
            // of the target array.
            const std::string ansi = WideToAnsi(text);
            const size_t count = std::min<size_t>(ansi.size(), 127);
            std::memcpy(target, ansi.data(), count);
            std::memset(target + count, 0, sizeof target - count);
        });
}

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    if (!TokenHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The token is received in a local and reaches *TokenHandle only on success, so a failed call
    // leaves the caller's variable as it was.
    UserHandle token = 0;
    NTSTATUS status = ntdll::NtOpenProcessToken(ToUser(ProcessHandle), DesiredAccess, &token);
    if (!NT_SUCCESS(status)) {
        SetLastStatus(status);
        return FALSE;
    }
    *TokenHandle = FromUser(token);
    return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
    if (!lpName || !lpLuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null or an empty system name both mean the local machine.
    if (lpSystemName && *lpSystemName) {
        // Only the local machine's privileges are known here.
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    for (const PrivilegeName& privilege : kPrivileges)
        if (EqualIgnoringCase(privilege.name, lpName)) {
            lpLuid->LowPart = privilege.luid;
            lpLuid->HighPart = 0;
            return TRUE;
        }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid) {
    // The converted strings are kept in named locals so that they outlive the call below, which
    // works on pointers obtained from them.
    const std::optional<std::u16string> systemName = AnsiArgument(lpSystemName);
    const std::optional<std::u16string> name = AnsiArgument(lpName);
    return LookupPrivilegeValueW(PointerOf(systemName), PointerOf(name), lpLuid);
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
    if (DisableAllPrivileges) {
        // Not needed by any program of the system.
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!NewState) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD count = NewState->PrivilegeCount;
    // The room needed if every requested privilege changes. The count takes 4 bytes and each entry
    // 12, so one privilege needs 16 bytes and two need 28.
    const DWORD previousBytes =
        static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) + count * sizeof(LUID_AND_ATTRIBUTES));
    // Tested before any privilege is touched, so a buffer that is too small changes nothing, and
    // the caller can repeat the call with the size it finds in ReturnLength.
    if (PreviousState && BufferLength < previousBytes) {
        if (ReturnLength)
            *ReturnLength = previousBytes;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Only LowPart is passed on below, so a nonzero high half would be lost and a different
    // privilege adjusted. A separate pass makes such an entry fail the call before the first
    // change.
    for (DWORD i = 0; i < count; ++i)
        if (NewState->Privileges[i].Luid.HighPart != 0) {
            SetLastError(ERROR_NO_SUCH_PRIVILEGE);
            return FALSE;
        }
    bool allAssigned = true;
    DWORD changed = 0;
    for (DWORD i = 0; i < count; ++i) {
        const LUID_AND_ATTRIBUTES& wanted = NewState->Privileges[i];
        const bool enable = (wanted.Attributes & SE_PRIVILEGE_ENABLED) != 0;
        BOOLEAN wasEnabled = FALSE;
        BOOLEAN held = FALSE;
        NTSTATUS status =
            ntdll::NtAdjustTokenPrivilege(ToUser(TokenHandle), wanted.Luid.LowPart, enable, &wasEnabled, &held);
        if (!NT_SUCCESS(status)) {
            SetLastStatus(status);
            return FALSE;
        }
        // A privilege the token does not hold is no failure: the remaining entries are still
        // processed, and the shortfall shows only in the last error.
        if (!held) {
            allAssigned = false;
            continue;
        }
        // Only real changes are recorded, packed from index 0, with the state from before the
        // call. If two privileges are to be enabled and the first already was, just the second is
        // stored, at index 0, as disabled. Passing the result back as NewState therefore undoes
        // this call.
        if (PreviousState && (wasEnabled != 0) != enable) {
            PreviousState->Privileges[changed].Luid = wanted.Luid;
            PreviousState->Privileges[changed].Attributes = wasEnabled ? SE_PRIVILEGE_ENABLED : 0;
            ++changed;
        }
    }
    if (PreviousState)
        PreviousState->PrivilegeCount = changed;
    // The size actually used, not the worst case tested above: 16 bytes after one change, 4 after
    // none, and 0 when no previous state was asked for.
    if (ReturnLength)
        *ReturnLength = PreviousState ? static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                                           changed * sizeof(LUID_AND_ATTRIBUTES))
                                      : 0;
    // The result is TRUE in both cases, so the last error alone tells the caller whether
    // everything was assigned. It must be set on full success too, or an older error would be
    // mistaken for an answer.
    SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD dwReason) {
    win32emu::ExitWindowsCall call;
    call.processId = GetCurrentProcessId();
    call.flags = uFlags;
    call.reason = dwReason;
    call.time = GetTickCount();
    DWORD error = ERROR_SUCCESS;
    // Unknown bits are judged before the privilege, so a call wrong in both ways reports the
    // invalid parameter. Flags without an action, such as 0 for a log-off, pass without the
    // privilege check.
    if (uFlags & ~kExitWindowsFlags)
        error = ERROR_INVALID_PARAMETER;
    else if ((uFlags & kExitWindowsActions) && !NT_SUCCESS(ntdll::NtCheckShutdownPrivilege()))
        error = ERROR_PRIVILEGE_NOT_HELD;
    call.error = error;
    {
        // The entry is stored with its outcome already decided, and the block releases the lock
        // before the result is reported.
        SessionRecords& session = Session();
        std::lock_guard guard(session.lock);
        session.exitWindowsCalls.push_back(call);
    }
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

namespace win32emu {

// Returns a copy made while the lock is held, so the caller can walk through it while other
// threads go on adding calls.
std::vector<ExitWindowsCall> ExitWindowsCalls() {
    SessionRecords& session = Session();
    std::lock_guard guard(session.lock);
    return session.exitWindowsCalls;
}

} // namespace win32emu
