// The system's side through the Win32 API: the machine's version, the
// process token and its privileges, and ExitWindowsEx, which is recorded and
// never carried out.
#include "win32_fixture.h"

#include <windows.h>
#include <win32emu/shell.h>

#include <string>

namespace w32test {
namespace {

// Checks version queries, privilege changes and shutdown requests against machines booted with
// different options. SystemTest takes the default machine, while the other two fixtures override
// Options to change the version or the user's rights. The privilege tests follow one path:
// OpenProcessToken gives a handle with chosen rights, OnePrivilege builds the request from a name,
// AdjustTokenPrivileges applies it, and mostly ExitWindowsEx shows whether it took effect.
// AdjustTokenPrivileges can return TRUE without granting anything, so GetLastError has to be read
// straight after it.
class SystemTest : public Win32Test {};

TEST_F(SystemTest, GetVersionExGivesTheMachinesVersionInEveryRecordForm) {
    AsUser([] {
        OSVERSIONINFOA plain{};
        // The size field tells GetVersionEx which record form it was given, so it must be set
        // before the call.
        plain.dwOSVersionInfoSize = sizeof plain;
        ASSERT_TRUE(GetVersionExA(&plain));
        EXPECT_EQ(plain.dwMajorVersion, 5u);
        EXPECT_EQ(plain.dwMinorVersion, 1u);
        EXPECT_EQ(plain.dwBuildNumber, 2600u);
        EXPECT_EQ(plain.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
        EXPECT_STREQ(plain.szCSDVersion, "Service Pack 3");

        OSVERSIONINFOEXW extended{};
        extended.dwOSVersionInfoSize = sizeof extended;
        // The extended record begins with the same fields as the plain one, so it goes through the
        // plain pointer type. Its larger size is what asks for the service pack and product
        // fields.
        ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&extended)));
        EXPECT_EQ(extended.dwMajorVersion, 5u);
        EXPECT_EQ(std::u16string(extended.szCSDVersion), u"Service Pack 3");
        EXPECT_EQ(extended.wServicePackMajor, 3);
        EXPECT_EQ(extended.wProductType, VER_NT_WORKSTATION);

        OSVERSIONINFOA wrong{};
        // The sizes are zero, one byte short of the ANSI record (147 of 148), and the wide
        // record's 276 bytes given to the ANSI function. Only exact sizes are taken, so a larger
        // one is refused as well.
        for (DWORD size : {DWORD{0}, DWORD{sizeof(OSVERSIONINFOA) - 1}, DWORD{sizeof(OSVERSIONINFOW)}}) {
            wrong.dwOSVersionInfoSize = size;
            EXPECT_FALSE(GetVersionExA(&wrong)) << size;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            // The same record serves all three rounds, so a zero here shows that no refused call
            // has written to it.
            EXPECT_EQ(wrong.dwMajorVersion, 0u);
        }
    });
}

class VistaMachineTest : public Win32Test {
protected:
    MachineOptions Options() const override {
        // Only the version fields are replaced; everything else keeps its default, including the
        // user's rights.
        MachineOptions options;
        options.majorVersion = 6;
        options.minorVersion = 0;
        options.buildNumber = 6000;
        options.servicePack = u"";
        return options;
    }
};

TEST_F(VistaMachineTest, TheVersionIsTheOneTheMachineBootedWith) {
    AsUser([] {
        OSVERSIONINFOEXA version{};
        version.dwOSVersionInfoSize = sizeof version;
        // This is the ANSI extended form, which the default machine's test does not cover.
        ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version)));
        EXPECT_EQ(version.dwMajorVersion, 6u);
        EXPECT_EQ(version.dwMinorVersion, 0u);
        EXPECT_EQ(version.dwBuildNumber, 6000u);
        EXPECT_STREQ(version.szCSDVersion, "");
        EXPECT_EQ(version.wServicePackMajor, 0);
    });
}

TEST_F(SystemTest, LookupPrivilegeValueKnowsTheSystemsNames) {
    AsUser([] {
        struct Case {
            const char* name;
            DWORD luid;
        };
        // The first two names differ only in case and must give the same number, so the lookup
        // ignores case.
        for (const Case& c : {Case{"SeShutdownPrivilege", 19}, Case{"seshutdownprivilege", 19},
                              Case{"SeDebugPrivilege", 20}, Case{"SeChangeNotifyPrivilege", 23},
                              Case{"SeLoadDriverPrivilege", 10}}) {
            // Both halves start with wrong values, so the checks pass only if the call writes the
            // whole LUID, including the zero high part.
            LUID luid{0xFFFF, -1};
            EXPECT_TRUE(LookupPrivilegeValueA(nullptr, c.name, &luid)) << c.name;
            EXPECT_EQ(luid.LowPart, c.luid) << c.name;
            EXPECT_EQ(luid.HighPart, 0);
        }
        LUID luid{};
        EXPECT_TRUE(LookupPrivilegeValueW(nullptr, u"SeShutdownPrivilege", &luid));
        EXPECT_EQ(luid.LowPart, 19u);
        EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
        // A missing name is a bad parameter, which is a different error from a name the system
        // does not know.
        EXPECT_FALSE(LookupPrivilegeValueA(nullptr, nullptr, &luid));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    });
}

// One privilege to enable or disable, as a program adjusts it.
TOKEN_PRIVILEGES OnePrivilege(const char* name, bool enable) {
    TOKEN_PRIVILEGES privileges{};
    // TOKEN_PRIVILEGES has room for exactly one entry, so a count of 1 needs no larger buffer.
    privileges.PrivilegeCount = 1;
    // The lookup result is not passed on, so callers must give a name the system knows.
    LookupPrivilegeValueA(nullptr, name, &privileges.Privileges[0].Luid);
    // Zero attributes disable the privilege but leave it in the token, so it can be enabled again
    // later.
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    return privileges;
}

size_t ExitWindowsCallCount() {
    return win32emu::ExitWindowsCalls().size();
}

TEST_F(SystemTest, AShutdownNeedsTheEnabledShutdownPrivilegeAndIsOnlyRecorded) {
    // This fixture does not clear the list, so earlier tests may have left entries. The checks
    // below count from this position.
    const size_t before = ExitWindowsCallCount();
    AsUser([] {
        // The privilege is held but starts out disabled, so the first attempt fails.
        EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));

        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
        TOKEN_PRIVILEGES enable = OnePrivilege(SE_SHUTDOWN_NAME, true);
        TOKEN_PRIVILEGES previous{};
        DWORD length = 0;
        // The length argument describes the buffer for the previous state, not the request. One
        // changed privilege needs exactly one record.
        ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof previous, &previous, &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(previous.PrivilegeCount, 1u);
        EXPECT_EQ(previous.Privileges[0].Luid.LowPart, 19u);
        EXPECT_EQ(previous.Privileges[0].Attributes, 0u); // it was disabled
        EXPECT_EQ(length, static_cast<DWORD>(sizeof previous));
        // The change belongs to the process's token and not to this handle, so the reboot below
        // succeeds after the handle is closed.
        EXPECT_TRUE(CloseHandle(token));

        EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT, 0x00040000));
        // Logging off needs no privilege; unknown flags are refused.
        EXPECT_TRUE(ExitWindowsEx(EWX_LOGOFF, 0));
        EXPECT_FALSE(ExitWindowsEx(0x100, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // The machine goes on: the caller still runs and reaches the kernel.
        EXPECT_NE(GetTickCount(), 0xFFFFFFFFu);
    });
    const std::vector<win32emu::ExitWindowsCall> calls = win32emu::ExitWindowsCalls();
    // The four are the refused reboot, the accepted reboot, the logoff and the unknown flag.
    // Refused requests are recorded too, with their error.
    ASSERT_EQ(calls.size(), before + 4);
    EXPECT_EQ(calls[before].flags, static_cast<UINT>(EWX_REBOOT));
    EXPECT_EQ(calls[before].error, static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(calls[before + 1].flags, static_cast<UINT>(EWX_REBOOT));
    EXPECT_EQ(calls[before + 1].reason, 0x00040000u);
    EXPECT_EQ(calls[before + 1].error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(calls[before + 1].processId, machine().UserProcessId());
    EXPECT_EQ(calls[before + 3].error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SystemTest, AdjustingNeedsTheRightAndChangesOnlyHeldPrivileges) {
    AsUser([] {
        HANDLE queryOnly = nullptr;
        // A handle opened for query alone lacks the adjust right, so the next request is denied
        // whatever the user holds.
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &queryOnly));
        TOKEN_PRIVILEGES shutdown = OnePrivilege(SE_SHUTDOWN_NAME, true);
        EXPECT_FALSE(AdjustTokenPrivileges(queryOnly, FALSE, &shutdown, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        CloseHandle(queryOnly);
        // So the privilege stayed disabled.
        EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN, 0));

        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
        // A user does not hold the debug privilege: TRUE, but not assigned.
        TOKEN_PRIVILEGES debug = OnePrivilege(SE_DEBUG_NAME, true);
        EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &debug, 0, nullptr, nullptr));
        // This error is the only sign that the privilege was not granted, since the call itself
        // succeeded.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
        // A previous-state buffer too small changes nothing.
        TOKEN_PRIVILEGES previous{};
        DWORD length = 0;
        EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &shutdown, 4, &previous, &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        // The size needed is reported even on failure, so a caller can try again with a large
        // enough buffer.
        EXPECT_EQ(length, static_cast<DWORD>(sizeof previous));
        EXPECT_FALSE(ExitWindowsEx(EWX_POWEROFF, 0));
        // Enabled, then disabled again.
        EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &shutdown, 0, nullptr, nullptr));
        EXPECT_TRUE(ExitWindowsEx(EWX_POWEROFF, 0));
        TOKEN_PRIVILEGES disable = OnePrivilege(SE_SHUTDOWN_NAME, false);
        EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &disable, 0, nullptr, nullptr));
        // The privilege is checked on each call, so the request that just succeeded fails again
        // once it is disabled.
        EXPECT_FALSE(ExitWindowsEx(EWX_POWEROFF, 0));
        CloseHandle(token);

        // The token handle was closed above, so nothing is lost if this call overwrites the
        // variable.
        EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &token));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
}

class AdministratorSystemTest : public Win32Test {
protected:
    // Only the administrator flag differs from the default machine, so a different outcome below
    // comes from the user's rights.
    MachineOptions Options() const override {
        MachineOptions options;
        options.administrator = true;
        return options;
    }
};

TEST_F(AdministratorSystemTest, AnAdministratorHoldsEveryPrivilege) {
    AsUser([] {
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
        TOKEN_PRIVILEGES debug = OnePrivilege(SE_DEBUG_NAME, true);
        EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &debug, 0, nullptr, nullptr));
        // The same request on the default machine also returned TRUE but ended with
        // ERROR_NOT_ALL_ASSIGNED, so this line is what tells the two users apart.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        CloseHandle(token);
    });
}

} // namespace
} // namespace w32test
