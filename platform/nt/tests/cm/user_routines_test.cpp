// The key routines user mode's Reg* functions stand on: handles of the
// calling process, access rights, and the machine key's default security.
#include "registry_fixture.h"

#include <ntemu/objects.h>

#include <functional>

namespace cmtest {
namespace {

namespace userreg = ntemu::userreg;

// The tests drive the userreg routines from inside a freshly created user process, because a key
// handle means something only in the process that opened it. AsUser picks an administrator or a
// standard account, and the lambda it runs does the opens, queries and changes and checks each
// status. What a test needs to exist beforehand is made outside AsUser by the fixture's own
// helpers, and what the process's end leaves behind is checked after it returns.
constexpr std::u16string_view kRun =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

class UserRoutines : public RegistryTest {
protected:
    // Runs fn as a thread of a new user process, then ends the process.
    void AsUser(bool administrator, const std::function<void()>& fn) {
        // An ASSERT that fails inside fn returns from fn alone, so the process is still ended
        // here, but the test body goes on after AsUser.
        ntemu::ProcessOptions options;
        options.isAdministrator = administrator;
        options.userName = administrator ? u"Administrator" : u"user";
        PEPROCESS process = ntemu::CreateUserProcess(options);
        ntemu::RunInProcess(process, fn);
        ntemu::EndProcess(process, STATUS_SUCCESS);
    }

    static std::vector<UCHAR> Bytes(std::u16string_view text) { return Utf16Bytes(text); }
};

TEST_F(UserRoutines, CreateSetQueryAndEnumerateWithPlainData) {
    AsUser(true, [] {
        HANDLE run = nullptr;
        ULONG disposition = 0;
        // CreateKey makes only the last part of a path, so CurrentVersion has to be there already
        // and Run has to be new.
        ASSERT_EQ(userreg::CreateKey(nullptr, kRun, KEY_ALL_ACCESS, 0, u"", &run, &disposition),
                  STATUS_SUCCESS);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        auto command = Bytes(u"\"C:\\Programme\\hcx824m.exe\"");
        ASSERT_EQ(userreg::SetValue(run, u"Runhcx824Manager", REG_SZ, command), STATUS_SUCCESS);
        ASSERT_EQ(userreg::SetValue(run, u"Other", REG_DWORD, std::vector<UCHAR>{1, 0, 0, 0}),
                  STATUS_SUCCESS);

        userreg::ValueRecord value;
        // Lookup ignores case, yet the record returns the name as it was stored.
        ASSERT_EQ(userreg::QueryValue(run, u"RUNHCX824MANAGER", &value), STATUS_SUCCESS);
        EXPECT_EQ(value.name, u"Runhcx824Manager");
        EXPECT_EQ(value.type, REG_SZ);
        EXPECT_EQ(value.data, command);
        // Indexes follow the order of creation here: 0 is Runhcx824Manager, 1 is Other, and 2 is
        // past the end.
        ASSERT_EQ(userreg::EnumerateValue(run, 1, &value), STATUS_SUCCESS);
        EXPECT_EQ(value.name, u"Other");
        EXPECT_EQ(userreg::EnumerateValue(run, 2, &value), STATUS_NO_MORE_ENTRIES);

        userreg::KeyRecord info;
        ASSERT_EQ(userreg::QueryKey(run, &info), STATUS_SUCCESS);
        EXPECT_EQ(info.name, u"Run");
        EXPECT_EQ(info.values, 2u);
        // The maxima are taken over both values: the names have 16 and 5 characters, so 16, and
        // the command string is longer than the 4 bytes of the DWORD.
        EXPECT_EQ(info.maxValueNameChars, 16u);
        EXPECT_EQ(info.maxValueDataBytes, command.size());

        ASSERT_EQ(userreg::DeleteValue(run, u"runhcx824manager"), STATUS_SUCCESS);
        EXPECT_EQ(userreg::QueryValue(run, u"Runhcx824Manager", &value), STATUS_OBJECT_NAME_NOT_FOUND);

        HANDLE version = nullptr;
        ASSERT_EQ(userreg::OpenKey(nullptr,
                                   u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                                   KEY_READ, &version),
                  STATUS_SUCCESS);
        userreg::KeyRecord subkey;
        // Run is the first subkey of CurrentVersion, seen through a second handle while the first
        // is still open.
        ASSERT_EQ(userreg::EnumerateKey(version, 0, &subkey), STATUS_SUCCESS);
        EXPECT_EQ(subkey.name, u"Run");
        EXPECT_EQ(userreg::CloseKey(version), STATUS_SUCCESS);
        EXPECT_EQ(userreg::CloseKey(run), STATUS_SUCCESS);
        EXPECT_NE(userreg::CloseKey(run), STATUS_SUCCESS) << "a closed handle is gone";
    });
}

TEST_F(UserRoutines, HandlesAllowOnlyTheRightsTheyWereOpenedWith) {
    AsUser(true, [] {
        HANDLE readOnly = nullptr;
        ASSERT_EQ(userreg::OpenKey(nullptr, u"\\Registry\\Machine\\SOFTWARE", KEY_READ, &readOnly),
                  STATUS_SUCCESS);
        // KEY_READ includes neither the right to set values nor DELETE, so both changes fail for
        // an administrator too: the handle's rights count, not the account's.
        EXPECT_EQ(userreg::SetValue(readOnly, u"X", REG_DWORD, std::vector<UCHAR>{1, 0, 0, 0}),
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(userreg::DeleteKey(readOnly), STATUS_ACCESS_DENIED);
        userreg::ValueRecord value;
        // Not found, rather than denied, shows two things: the handle may query, and the refused
        // SetValue stored nothing.
        EXPECT_EQ(userreg::QueryValue(readOnly, u"X", &value), STATUS_OBJECT_NAME_NOT_FOUND);
        userreg::CloseKey(readOnly);
    });
}

TEST_F(UserRoutines, StandardUsersReadTheMachineKeyButCannotChangeIt) {
    // Made outside AsUser, since the standard user in this test could not create it.
    HANDLE drivers32 =
        CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32");
    SetValue(drivers32, u"wave", REG_SZ, Utf16Bytes(u"wdmaud.drv"));

    AsUser(false, [] {
        HANDLE key = nullptr;
        constexpr std::u16string_view kDrivers32 =
            u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
        // An open grants all the rights asked for or none; the user may read this key, but asking
        // for more fails the whole open.
        EXPECT_EQ(userreg::OpenKey(nullptr, kDrivers32, KEY_ALL_ACCESS, &key), STATUS_ACCESS_DENIED);
        // Asking only KEY_READ on the new key does not help, because creating it needs the right
        // to add a subkey to SOFTWARE.
        EXPECT_EQ(userreg::CreateKey(nullptr, u"\\Registry\\Machine\\SOFTWARE\\ZELVIK", KEY_READ, 0, u"",
                                     &key, nullptr),
                  STATUS_ACCESS_DENIED);

        ASSERT_EQ(userreg::OpenKey(nullptr, kDrivers32, KEY_READ, &key), STATUS_SUCCESS);
        userreg::ValueRecord value;
        EXPECT_EQ(userreg::QueryValue(key, u"wave", &value), STATUS_SUCCESS);
        userreg::CloseKey(key);

        // MAXIMUM_ALLOWED gives what the account may have: reading.
        ASSERT_EQ(userreg::OpenKey(nullptr, kDrivers32, MAXIMUM_ALLOWED, &key), STATUS_SUCCESS);
        EXPECT_EQ(userreg::QueryValue(key, u"wave", &value), STATUS_SUCCESS);
        // The same handle has just read a value, so this refusal comes from the rights
        // MAXIMUM_ALLOWED resolved to.
        EXPECT_EQ(userreg::SetValue(key, u"wave1", REG_SZ, Bytes(u"hcxeusr.DLL")), STATUS_ACCESS_DENIED);
        userreg::CloseKey(key);

        // The user's own key is the user's to change.
        std::u16string mine = ntemu::RegistryCurrentUserPath() + u"\\Software";
        HANDLE software = nullptr;
        ASSERT_EQ(userreg::OpenKey(nullptr, mine, KEY_ALL_ACCESS, &software), STATUS_SUCCESS);
        HANDLE zelvik = nullptr;
        // Two levels are missing here, and the parent zelvik is not made on the way; creating
        // zelvik alone then succeeds.
        ASSERT_EQ(
            userreg::CreateKey(software, u"zelvik\\Halyx CX 824", KEY_ALL_ACCESS, 0, u"", &zelvik, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
        ASSERT_EQ(userreg::CreateKey(software, u"zelvik", KEY_ALL_ACCESS, 0, u"", &zelvik, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(userreg::SetValue(zelvik, u"Left", REG_DWORD, std::vector<UCHAR>{100, 0, 0, 0}),
                  STATUS_SUCCESS);
        userreg::CloseKey(zelvik);
        userreg::CloseKey(software);
    });
}

TEST_F(UserRoutines, UserHandlesAreNotKernelHandles) {
    HANDLE userHandle = nullptr;
    AsUser(true, [&] {
        ASSERT_EQ(userreg::OpenKey(nullptr, u"\\Registry\\Machine\\SOFTWARE", KEY_READ, &userHandle),
                  STATUS_SUCCESS);
        // Still open when the process ends; its handle table goes with it.
    });
    userreg::KeyRecord info;
    // Back on the test's own thread the number kept from the ended process must not resolve to a
    // key.
    EXPECT_NE(userreg::QueryKey(userHandle, &info), STATUS_SUCCESS);
    EXPECT_EQ(ntemu::CountObjects(u"Key"), 0u) << "the process's end closed its key handles";
}

} // namespace
} // namespace cmtest
