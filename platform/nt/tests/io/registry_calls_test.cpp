// The registry calls of the system-call boundary: keys and values created,
// read back as plain records, sized answers, and the rights of a user
// process that is not an administrator.
#include "io_fixture.h"

#include <ntemu/registry.h>
#include <nt/zw.h>

#include <cstring>
#include <vector>

namespace {

// Creates, reads, enumerates and deletes registry keys and values through the user-mode calls,
// then sends raw system-call requests with bad path arguments. Names are passed as counted strings
// built by Text, which points into the given string without copying it, so the tests keep each
// name in a variable that outlives the calls. Value queries follow the usual two steps: ask for
// the size, then fetch the record. Access is checked when a key is opened, against the rights the
// caller asks for.
UNICODE_STRING Text(const std::u16string& text) {
    UNICODE_STRING string;
    string.Buffer = const_cast<PWSTR>(text.data());
    string.Length = string.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return string;
}

class RegistryCallsTest : public IoTest {
protected:
    // A key of the current user's hive, which any process may change.
    std::u16string UserKey() const { return ntemu::RegistryCurrentUserPath() + u"\\Software\\IoTest"; }
};

TEST_F(RegistryCallsTest, AValueSetThroughTheBoundaryReadsBackAsOneRecord) {
    const std::u16string path = UserKey();
    AsUser([&] {
        UNICODE_STRING keyPath = Text(path);
        UserHandle key = 0;
        ULONG disposition = 0;
        ASSERT_EQ(ntdll::NtCreateKey(&key, 0, &keyPath, KEY_ALL_ACCESS, nullptr, 0, &disposition),
                  STATUS_SUCCESS);
        // Holds only if the key did not exist before, which is why the test deletes it at the end.
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        const std::u16string name = u"Level";
        UNICODE_STRING valueName = Text(name);
        const ULONG data = 0x8000;
        ASSERT_EQ(ntdll::NtSetValueKey(key, &valueName, REG_DWORD, &data, sizeof(data)), STATUS_SUCCESS);

        ULONG needed = 0;
        EXPECT_EQ(ntdll::NtQueryValueKey(key, &valueName, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
        // The header is followed directly by the name and then the data: 5 characters of 2 bytes
        // and a 4-byte DWORD, so 14 bytes after the header. The name has no terminator.
        const ULONG expected = sizeof(ntemu::SysValueInformation) + 5 * sizeof(WCHAR) + sizeof(ULONG);
        EXPECT_EQ(needed, expected);
        std::vector<UCHAR> answer(needed);
        ASSERT_EQ(ntdll::NtQueryValueKey(key, &valueName, answer.data(), needed, &needed), STATUS_SUCCESS);
        ntemu::SysValueInformation header;
        std::memcpy(&header, answer.data(), sizeof(header));
        EXPECT_EQ(header.Type, REG_DWORD);
        EXPECT_EQ(header.NameChars, 5u);
        EXPECT_EQ(header.DataBytes, 4u);
        EXPECT_EQ(std::memcmp(answer.data() + sizeof(header), name.data(), 10), 0);
        ULONG read = 0;
        // The data starts 10 bytes after the header, right behind the name, and need not be
        // aligned for a ULONG, so it is copied out instead of read through a cast pointer.
        std::memcpy(&read, answer.data() + sizeof(header) + 10, sizeof(read));
        EXPECT_EQ(read, data);

        EXPECT_EQ(ntdll::NtEnumerateValueKey(key, 0, answer.data(), needed, &needed), STATUS_SUCCESS);
        // The key has one value, at index 0, so index 1 is already past the end.
        EXPECT_EQ(ntdll::NtEnumerateValueKey(key, 1, answer.data(), needed, &needed), STATUS_NO_MORE_ENTRIES);
        EXPECT_EQ(ntdll::NtDeleteValueKey(key, &valueName), STATUS_SUCCESS);
        EXPECT_EQ(ntdll::NtQueryValueKey(key, &valueName, answer.data(), needed, &needed),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(ntdll::NtDeleteKey(key), STATUS_SUCCESS);
        EXPECT_EQ(ntdll::NtCloseKey(key), STATUS_SUCCESS);
    });
}

TEST_F(RegistryCallsTest, AUserProcessReadsButCannotChangeTheMachineHive) {
    AsUser([&] {
        const std::u16string machinePath = u"\\Registry\\Machine";
        UNICODE_STRING machine = Text(machinePath);
        UserHandle key = 0;
        EXPECT_EQ(ntdll::NtOpenKey(&key, 0, &machine, KEY_READ), STATUS_SUCCESS);
        EXPECT_EQ(ntdll::NtCloseKey(key), STATUS_SUCCESS);
        // The same key opened for reading a moment ago, so the refusal is due to the requested
        // right and not to the path.
        EXPECT_EQ(ntdll::NtOpenKey(&key, 0, &machine, KEY_SET_VALUE), STATUS_ACCESS_DENIED);
    });
}

TEST_F(RegistryCallsTest, BadSpansFailTheCallWithoutAFault) {
    AsUser([&] {
        // The request is filled in by hand so that Path can describe memory that cannot be read.
        // The bad address has to come back as a status and must not crash the process.
        ntemu::SysRequest request{};
        request.Number = ntemu::SysCall::OpenKey;
        request.Args.OpenKey.DesiredAccess = KEY_READ;
        request.Args.OpenKey.Path = {0x40, 16, 0};
        ntemu::SysReply reply{};
        EXPECT_EQ(ntemu::SystemCall(request, reply), STATUS_ACCESS_VIOLATION);
        // The address is still unreadable, yet the status changes, so the length is checked before
        // any text is read.
        request.Args.OpenKey.Path.Length = 3; // half a character
        EXPECT_EQ(ntemu::SystemCall(request, reply), STATUS_OBJECT_NAME_INVALID);
    });
}

} // namespace
