// The registry through the Win32 API, on HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER: keys made with their parents, values with the sizes
// Windows reports (ERROR_MORE_DATA with the size needed, NULs counted as
// stored), ANSI conversion of names and strings, enumeration order,
// deletion rules and the rights of a standard user.
#include "win32_fixture.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace w32test {
namespace {

// Checks the registry calls by making keys and values, reading them back and comparing the
// returned codes, sizes and bytes. The functions return their error directly, so no test looks at
// GetLastError. Most tests make their keys through Create and hold them in Key, which closes the
// handle at the end of the scope. Sizes are passed in as room and come back as length, so they are
// set again before a call that reuses them. A second fixture at the end runs with the default
// options to show what is then refused.
class RegistryTest : public Win32Test {
protected:
    // The tests of this fixture write under HKEY_LOCAL_MACHINE, which is denied to the fixture
    // without this override.
    MachineOptions Options() const override { return MachineOptions{true}; }
};

// A key created for the test, closed at the end of the scope.
struct Key {
    // Starts as null, so a Key whose create or open failed has nothing to close.
    HKEY handle = nullptr;
    // The Key owns its handle. Pass it by pointer and do not copy it, or the same handle would be
    // closed twice.
    ~Key() {
        if (handle)
            RegCloseKey(handle);
    }
};

// Makes or opens a non-volatile key with full access and returns the error code. The handle is
// written over whatever the Key held, so pass an empty one or the old handle is lost.
LONG Create(HKEY root, const char* path, Key* key, DWORD* disposition = nullptr) {
    return RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key->handle, disposition);
}

// Copies raw memory into a vector so that a comparison covers length and content together and a
// failure prints the bytes.
std::vector<BYTE> Bytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const BYTE*>(data);
    return std::vector<BYTE>(bytes, bytes + size);
}

TEST_F(RegistryTest, KeysAreMadeWithTheirMissingParentsOnBothRoots) {
    AsUser([] {
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            Key key;
            DWORD disposition = 0;
            // Only the leaf is asked for, yet Hcx Test and Deep must appear too. The disposition
            // speaks about the leaf alone.
            ASSERT_EQ(Create(root, "Software\\Hcx Test\\Deep\\Leaf", &key, &disposition), ERROR_SUCCESS);
            EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
            Key again;
            // The same path again, while the first handle is still open, must give the existing
            // key and say so.
            ASSERT_EQ(Create(root, "Software\\Hcx Test\\Deep\\Leaf", &again, &disposition), ERROR_SUCCESS);
            EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
            Key opened;
            EXPECT_EQ(RegOpenKeyExA(root, "software\\hcx test\\deep", 0, KEY_READ, &opened.handle),
                      ERROR_SUCCESS)
                << "key names ignore case";
        }
    });
    // Looks the keys up by kernel path after their handles are closed. This shows that they
    // outlive the handles and that the two roots lead to different places.
    EXPECT_TRUE(machine().KernelKeyExists(u"\\Registry\\Machine\\Software\\Hcx Test\\Deep\\Leaf"));
    EXPECT_TRUE(
        machine().KernelKeyExists(machine().CurrentUserKeyPath() + u"\\Software\\Hcx Test\\Deep\\Leaf"));
}

TEST_F(RegistryTest, OpeningAKeyReportsWhatIsWrongWithThePath) {
    AsUser([] {
        Key key;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Hcx Missing", 0, KEY_READ, &key.handle),
                  ERROR_FILE_NOT_FOUND);
        // A failed open leaves the handle null, so the same Key can be used for the next attempts.
        EXPECT_EQ(key.handle, nullptr);
        // A path is relative to its root, so a leading backslash is an error and is not skipped.
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\Software", 0, KEY_READ, &key.handle),
                  ERROR_BAD_PATHNAME);
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, nullptr),
                  ERROR_INVALID_PARAMETER);
        EXPECT_EQ(RegOpenKeyExA(nullptr, "Software", 0, KEY_READ, &key.handle), ERROR_INVALID_HANDLE);
        // Closing a predefined key is accepted although nothing was opened, while a null handle is
        // refused.
        EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    });
}

TEST_F(RegistryTest, AQueryTooSmallReportsMoreDataWithTheSizeNeeded) {
    AsUser([] {
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Hcx Test", &key), ERROR_SUCCESS);
        const BYTE blob[6] = {1, 2, 3, 4, 5, 6};
        ASSERT_EQ(RegSetValueExA(key.handle, "Blob", 0, REG_BINARY, blob, sizeof(blob)), ERROR_SUCCESS);

        DWORD type = 0;
        DWORD size = 0;
        // With no buffer the call only asks for the size. It succeeds although the size passed in
        // is 0, where a real buffer that is too small gives ERROR_MORE_DATA.
        EXPECT_EQ(RegQueryValueExA(key.handle, "Blob", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, 6u);
        EXPECT_EQ(type, REG_BINARY);
        BYTE small[4] = {9, 9, 9, 9};
        // The size is room on the way in and length on the way out: 4 goes in, and 6 comes back
        // with the error, enough for a caller to allocate and retry.
        size = sizeof(small);
        EXPECT_EQ(RegQueryValueExA(key.handle, "Blob", nullptr, &type, small, &size), ERROR_MORE_DATA);
        EXPECT_EQ(size, 6u);
        BYTE exact[6] = {};
        size = sizeof(exact);
        // Binary data is not converted, so a value set through the A function reads back through
        // the W function byte for byte.
        ASSERT_EQ(RegQueryValueExW(key.handle, u"Blob", nullptr, nullptr, exact, &size), ERROR_SUCCESS);
        EXPECT_EQ(Bytes(exact, size), Bytes(blob, sizeof(blob)));

        EXPECT_EQ(RegQueryValueExA(key.handle, "Missing", nullptr, nullptr, nullptr, &size),
                  ERROR_FILE_NOT_FOUND);
        // A buffer without a size is refused, since the call could not know how much fits.
        EXPECT_EQ(RegQueryValueExA(key.handle, "Blob", nullptr, nullptr, exact, nullptr),
                  ERROR_INVALID_PARAMETER);
    });
}

// Stores one string with and one without its NUL, then reads both through the W and A functions.
// The literal is split before its last letter because e is a hex digit and would otherwise be read
// as part of the \xDF escape.
TEST_F(RegistryTest, StringsOfTheAFunctionsAreConvertedAndTheirNulsCountedAsStored) {
    AsUser([] {
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Hcx Test", &key), ERROR_SUCCESS);
        // "Grüße" in the ANSI code page, with and without its terminator.
        const char withNul[] = "Gr\xFC\xDF"
                               "e";
        // Six bytes are the five letters and the NUL; the next call passes five and so leaves the
        // NUL out.
        ASSERT_EQ(RegSetValueExA(key.handle, "WithNul", 0, REG_SZ, reinterpret_cast<const BYTE*>(withNul), 6),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key.handle, "NoNul", 0, REG_SZ, reinterpret_cast<const BYTE*>(withNul), 5),
                  ERROR_SUCCESS);

        const std::u16string wide = u"Gr\u00FC\u00DFe";
        std::u16string read(16, u'\0');
        DWORD size = static_cast<DWORD>(read.size() * sizeof(WCHAR));
        ASSERT_EQ(RegQueryValueExW(key.handle, u"WithNul", nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(read.data()), &size),
                  ERROR_SUCCESS);
        // Six characters of two bytes each: the terminator was stored, so it is counted.
        EXPECT_EQ(size, 12u);
        // The substring takes six characters, so the stored NUL is compared as well.
        EXPECT_EQ(read.substr(0, 6), wide + u'\0');
        size = static_cast<DWORD>(read.size() * sizeof(WCHAR));
        ASSERT_EQ(RegQueryValueExW(key.handle, u"NoNul", nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(read.data()), &size),
                  ERROR_SUCCESS);
        // Five characters of two bytes each. No terminator is added, so a reader must not count on
        // finding one.
        EXPECT_EQ(size, 10u);

        struct Case {
            const char* name;
            DWORD size;
        };
        for (const Case& c : {Case{"WithNul", 6}, Case{"NoNul", 5}}) {
            DWORD needed = 0;
            ASSERT_EQ(RegQueryValueExA(key.handle, c.name, nullptr, nullptr, nullptr, &needed),
                      ERROR_SUCCESS);
            // The A function reports the size after conversion, 6 or 5 bytes, and not the 12 or 10
            // that the W function gives.
            EXPECT_EQ(needed, c.size) << c.name;
            char buffer[8] = {};
            // One byte short, 5 or 4, is enough to fail, and the size needed comes back in the
            // same variable.
            DWORD tooSmall = c.size - 1;
            EXPECT_EQ(RegQueryValueExA(key.handle, c.name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                                       &tooSmall),
                      ERROR_MORE_DATA);
            EXPECT_EQ(tooSmall, c.size);
            DWORD fits = sizeof(buffer);
            DWORD type = 0;
            ASSERT_EQ(
                RegQueryValueExA(key.handle, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &fits),
                ERROR_SUCCESS);
            EXPECT_EQ(type, REG_SZ);
            EXPECT_EQ(fits, c.size);
            // Compares exactly the reported bytes, so the NUL is checked in the first case and not
            // expected in the second.
            EXPECT_EQ(std::memcmp(buffer, withNul, c.size), 0) << c.name;
        }
    });
}

TEST_F(RegistryTest, EnumerationGivesSubkeysByNameAndValuesInTheOrderTheyWereSet) {
    AsUser([] {
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Hcx Enum", &key), ERROR_SUCCESS);
        // Made out of order and in mixed case. Sorting without regard to case gives card0, Card1,
        // Devices; by plain character codes card0 would come last.
        for (const char* name : {"Card1", "card0", "Devices"}) {
            Key subKey;
            ASSERT_EQ(Create(key.handle, name, &subKey), ERROR_SUCCESS);
        }
        const DWORD one = 1;
        // By name these would come as alpha, Mid, Zeta, so the expected list can only result from
        // the order in which they were set.
        for (const char* name : {"Zeta", "alpha", "Mid"})
            ASSERT_EQ(RegSetValueExA(key.handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
                      ERROR_SUCCESS);

        std::vector<std::string> subKeys;
        // Indexes run from 0 until ERROR_NO_MORE_ITEMS. The key is not changed meanwhile, because
        // the indexes could then shift.
        for (DWORD i = 0;; ++i) {
            char name[32];
            // Declared inside the loop so that each call gets the full room again; the call
            // overwrites it with the length of the name.
            DWORD chars = sizeof(name);
            LONG result = RegEnumKeyExA(key.handle, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
            if (result == ERROR_NO_MORE_ITEMS)
                break;
            ASSERT_EQ(result, ERROR_SUCCESS);
            // On success the length leaves out the NUL, although the room passed in has to include
            // it.
            EXPECT_EQ(chars, std::strlen(name));
            subKeys.push_back(name);
        }
        EXPECT_EQ(subKeys, (std::vector<std::string>{"card0", "Card1", "Devices"}));

        std::vector<std::u16string> values;
        for (DWORD i = 0;; ++i) {
            WCHAR name[32];
            // The W function counts characters, so this is 32 and not the size of the array in
            // bytes.
            DWORD chars = 32;
            DWORD type = 0;
            DWORD data = 0;
            DWORD size = sizeof(data);
            LONG result = RegEnumValueW(key.handle, i, name, &chars, nullptr, &type,
                                        reinterpret_cast<BYTE*>(&data), &size);
            if (result == ERROR_NO_MORE_ITEMS)
                break;
            ASSERT_EQ(result, ERROR_SUCCESS);
            EXPECT_EQ(type, REG_DWORD);
            EXPECT_EQ(data, 1u);
            // Built from the returned length, so a length that is wrong shows up in the comparison
            // of the names.
            values.emplace_back(name, chars);
        }
        EXPECT_EQ(values, (std::vector<std::u16string>{u"Zeta", u"alpha", u"Mid"}));
    });
}

TEST_F(RegistryTest, EnumerationBuffersTooSmallReportMoreData) {
    AsUser([] {
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Hcx Enum", &key), ERROR_SUCCESS);
        Key subKey;
        ASSERT_EQ(Create(key.handle, "Seven77", &subKey), ERROR_SUCCESS);
        const BYTE data[10] = {};
        ASSERT_EQ(RegSetValueExA(key.handle, "Value", 0, REG_BINARY, data, sizeof(data)), ERROR_SUCCESS);

        char name[8];
        DWORD chars = 7; // no room for the NUL
        EXPECT_EQ(RegEnumKeyExA(key.handle, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
                  ERROR_MORE_DATA);
        // Set again after the failed call. Seven letters and the NUL need exactly 8.
        chars = 8;
        EXPECT_EQ(RegEnumKeyExA(key.handle, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(chars, 7u);

        // Here the name has enough room and only the data is too long: 10 bytes for a buffer of 4.
        BYTE small[4];
        DWORD size = sizeof(small);
        chars = sizeof(name);
        EXPECT_EQ(RegEnumValueA(key.handle, 0, name, &chars, nullptr, nullptr, small, &size),
                  ERROR_MORE_DATA);
        EXPECT_EQ(size, 10u);
        chars = 5; // "Value" needs 6
        // No data is asked for, so the error can only come from the name.
        EXPECT_EQ(RegEnumValueA(key.handle, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
                  ERROR_MORE_DATA);
    });
}

TEST_F(RegistryTest, AKeyWithSubkeysIsNotDeletedButALeafIs) {
    AsUser([] {
        // This handle stays open through the deletions below, which must succeed all the same.
        Key leaf;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Hcx Delete\\Leaf", &leaf), ERROR_SUCCESS);
        // Refused because Leaf is still below it: deletion does not take a whole tree.
        EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Hcx Delete"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Hcx Delete\\Leaf"), ERROR_SUCCESS);
        // The same key that was refused before can go now that its only subkey has been deleted.
        EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Hcx Delete"), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Hcx Delete"), ERROR_FILE_NOT_FOUND);
        // A handle to a deleted key answers for the deletion.
        const DWORD one = 1;
        // The handle is still known, so the error is about the deleted key and not about an
        // invalid handle.
        EXPECT_EQ(RegSetValueExA(leaf.handle, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
                  ERROR_KEY_DELETED);
    });
}

TEST_F(RegistryTest, DeletingAValueLeavesTheOthers) {
    AsUser([] {
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Hcx Values", &key), ERROR_SUCCESS);
        const DWORD one = 1;
        for (const char* name : {"First", "Second"})
            RegSetValueExA(key.handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
        EXPECT_EQ(RegDeleteValueA(key.handle, "First"), ERROR_SUCCESS);
        // The second deletion finds nothing, which shows that the first one really removed the
        // value.
        EXPECT_EQ(RegDeleteValueA(key.handle, "First"), ERROR_FILE_NOT_FOUND);
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(key.handle, u"Second", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, 4u);
    });
}

TEST_F(RegistryTest, QueryInfoKeyCountsAndMeasuresTheKeysContents) {
    AsUser([] {
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Hcx Info", &key), ERROR_SUCCESS);
        for (const char* name : {"A", "Longest12"}) {
            Key subKey;
            // Called directly because Create passes no class name. The cast is needed since the
            // parameter is not const.
            ASSERT_EQ(RegCreateKeyExA(key.handle, name, 0, const_cast<LPSTR>("ClassName"), 0, KEY_ALL_ACCESS,
                                      nullptr, &subKey.handle, nullptr),
                      ERROR_SUCCESS);
        }
        const BYTE data[20] = {};
        // The longest name goes with the larger data, and the second value is smaller in both, so
        // each maximum has something to beat.
        RegSetValueExA(key.handle, "ValueName", 0, REG_BINARY, data, 20);
        RegSetValueExA(key.handle, "V", 0, REG_BINARY, data, 3);
        DWORD subKeys = 0, maxSubKey = 0, maxClass = 0, values = 0, maxValueName = 0, maxValue = 0;
        FILETIME written{};
        ASSERT_EQ(RegQueryInfoKeyA(key.handle, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, &maxClass,
                                   &values, &maxValueName, &maxValue, nullptr, &written),
                  ERROR_SUCCESS);
        EXPECT_EQ(subKeys, 2u);
        // Lengths are in characters without the NUL: Longest12, ClassName and ValueName have 9
        // each. The largest value is 20 bytes, the longer of 20 and 3.
        EXPECT_EQ(maxSubKey, 9u);
        EXPECT_EQ(maxClass, 9u);
        EXPECT_EQ(values, 2u);
        EXPECT_EQ(maxValueName, 9u);
        EXPECT_EQ(maxValue, 20u);
        // FILETIME counts steps of 100 ns from 1601, and its high half becomes non-zero after
        // about seven minutes, so any real time of writing passes.
        EXPECT_NE(written.dwHighDateTime, 0u);

        Key classed;
        ASSERT_EQ(RegOpenKeyExA(key.handle, "A", 0, KEY_READ, &classed.handle), ERROR_SUCCESS);
        char className[16];
        // ClassName needs 9 characters and a NUL, so room for 4 must fail.
        DWORD classChars = 4;
        EXPECT_EQ(RegQueryInfoKeyA(classed.handle, className, &classChars, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr),
                  ERROR_MORE_DATA);
        classChars = sizeof(className);
        ASSERT_EQ(RegQueryInfoKeyA(classed.handle, className, &classChars, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        // The returned length leaves out the NUL and is used to build the string that is compared.
        EXPECT_EQ(std::string(className, classChars), "ClassName");
        EXPECT_EQ(RegFlushKey(key.handle), ERROR_SUCCESS);
    });
}

TEST_F(RegistryTest, ValuesOfAPredefinedKeyAreReachedDirectly) {
    AsUser([] {
        const DWORD level = 0x8000;
        // The predefined handle is used as it is, where the other tests pass a key they have
        // opened. The value is written with the W function and read with the A function.
        ASSERT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"HcxLevel", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&level), 4),
                  ERROR_SUCCESS);
        DWORD read = 0;
        DWORD size = sizeof(read);
        ASSERT_EQ(RegQueryValueExA(HKEY_CURRENT_USER, "HcxLevel", nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(&read), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(read, level);
        // Takes the value out of the user's own key again, and shows that deletion also works on
        // the predefined handle.
        EXPECT_EQ(RegDeleteValueW(HKEY_CURRENT_USER, u"HcxLevel"), ERROR_SUCCESS);
    });
}

TEST_F(RegistryTest, VolatileKeysTakeOnlyVolatileChildren) {
    AsUser([] {
        Key volatileKey;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Hcx Volatile", 0, nullptr,
                                  REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &volatileKey.handle, nullptr),
                  ERROR_SUCCESS);
        Key child;
        // Create asks for an ordinary key, which would outlast its volatile parent, so it is
        // refused.
        EXPECT_EQ(Create(volatileKey.handle, "Child", &child), ERROR_CHILD_MUST_BE_VOLATILE);
        // The refused call left child empty, so the same Key can take the handle now that the
        // volatile option is given.
        EXPECT_EQ(RegCreateKeyExA(volatileKey.handle, "Child", 0, nullptr, REG_OPTION_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &child.handle, nullptr),
                  ERROR_SUCCESS);
    });
}

// Keeps the default machine options, unlike RegistryTest, so its user has no right to change the
// machine's keys.
class StandardUserRegistryTest : public Win32Test {};

TEST_F(StandardUserRegistryTest, AStandardUserReadsTheMachineKeyButChangesOnlyHisOwn) {
    AsUser([] {
        Key machineKey;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &machineKey.handle),
                  ERROR_SUCCESS);
        Key created;
        // Reading the parent was allowed just above, so the refusal is about making a key there
        // and not about reaching the path.
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Hcx Denied", &created), ERROR_ACCESS_DENIED);
        const DWORD one = 1;
        // Setting a value directly on the predefined key is checked too, as it needs no key to be
        // made or opened first.
        EXPECT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "Denied", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&one), 4),
                  ERROR_ACCESS_DENIED);
        Key own;
        // The same kind of call as the one denied above succeeds under the user's own root, so
        // only the place makes the difference.
        EXPECT_EQ(Create(HKEY_CURRENT_USER, "Software\\Hcx Mine", &own), ERROR_SUCCESS);
    });
}

} // namespace
} // namespace w32test
