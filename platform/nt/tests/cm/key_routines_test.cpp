// Behaviour of the Zw key routines: names, enumeration order, deletion,
// volatile keys and the information records' buffer rules.
#include "registry_fixture.h"

#include <cstring>

namespace cmtest {
namespace {

using KeyRoutines = RegistryTest;

constexpr const char16_t* kSoftware = u"\\Registry\\Machine\\SOFTWARE";

TEST_F(KeyRoutines, NamesMatchIgnoringCaseAndKeepTheCaseTheyWereCreatedWith) {
    HANDLE created = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\MixedCase Übung");
    SetDword(created, u"Volume", 1);

    HANDLE opened = nullptr;
    // The path differs in case in each part, including ü against Ü, so the comparison has to fold
    // letters outside ASCII too.
    ASSERT_EQ(OpenKey(u"\\REGISTRY\\machine\\software\\MIXEDCASE üBUNG", &opened), STATUS_SUCCESS);
    SetDword(opened, u"VOLUME", 2); // the same value

    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_EQ(QueryValue(opened, u"volume", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, (std::vector<UCHAR>{2, 0, 0, 0}));
    // One name in its first spelling shows that the write through the other handle changed the
    // existing value and added none.
    EXPECT_EQ(ValueNames(created), std::vector<std::u16string>{u"Volume"});

    HANDLE software = nullptr;
    ASSERT_EQ(OpenKey(kSoftware, &software), STATUS_SUCCESS);
    auto names = SubkeyNames(software);
    EXPECT_NE(std::find(names.begin(), names.end(), u"MixedCase Übung"), names.end());

    // The buffer is read through a record pointer below, so it needs the alignment of the record's
    // widest field.
    alignas(8) UCHAR buffer[256];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryKey(opened, KeyNameInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_NAME_INFORMATION>(buffer);
    // NameLength counts bytes and the name has no terminator to rely on, hence the division by
    // two. The answer does not echo the path used to open the key: REGISTRY and MACHINE come in
    // capitals, and the last part in the case it was created with.
    EXPECT_EQ(std::u16string(info->Name, info->NameLength / 2),
              u"\\REGISTRY\\MACHINE\\SOFTWARE\\MixedCase Übung");
}

// The order is that of creation. Writing to an existing value changes its data and neither its
// position nor the spelling of its name, while deleting it gives up the position.
TEST_F(KeyRoutines, ValuesEnumerateInCreationOrderAndKeepTheirPlaceWhenOverwritten) {
    HANDLE devices = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Devices", REG_OPTION_VOLATILE);
    SetDword(devices, u"hcx824Sys000", 0xC210);
    SetDword(devices, u"hcx824Crd000", 0xC211);
    SetDword(devices, u"hcx824WaveIn000", 0xC213);
    SetDword(devices, u"HCX824SYS000", 0xC216); // overwrite: stays first

    EXPECT_EQ(ValueNames(devices),
              (std::vector<std::u16string>{u"hcx824Sys000", u"hcx824Crd000", u"hcx824WaveIn000"}));

    UNICODE_STRING gone = Us(u"hcx824Sys000");
    ASSERT_EQ(ZwDeleteValueKey(devices, &gone), STATUS_SUCCESS);
    SetDword(devices, u"hcx824Sys000", 0xC210); // created anew: now last
    EXPECT_EQ(ValueNames(devices),
              (std::vector<std::u16string>{u"hcx824Crd000", u"hcx824WaveIn000", u"hcx824Sys000"}));
}

// The keys are made in the order card1, Card0, DEVICES, b. A plain comparison of character codes
// would give Card0, DEVICES, b, card1, so the expected list fails for creation order and for
// case-sensitive sorting alike.
TEST_F(KeyRoutines, SubkeysEnumerateSortedByNameIgnoringCase) {
    // The parent has to come first, because creating a key does not create the missing keys above
    // it.
    CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Sorted");
    for (const char16_t* name :
         {u"\\Registry\\Machine\\SOFTWARE\\Sorted\\card1", u"\\Registry\\Machine\\SOFTWARE\\Sorted\\Card0",
          u"\\Registry\\Machine\\SOFTWARE\\Sorted\\DEVICES", u"\\Registry\\Machine\\SOFTWARE\\Sorted\\b"})
        CreateKey(name);
    HANDLE sorted = nullptr;
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Sorted", &sorted), STATUS_SUCCESS);
    EXPECT_EQ(SubkeyNames(sorted), (std::vector<std::u16string>{u"b", u"Card0", u"card1", u"DEVICES"}));
}

TEST_F(KeyRoutines, CreateMakesOnlyTheLastNameAndReportsWhetherItWasNew) {
    // ZelvikTdm does not exist yet, so two names of this path are missing and the create must
    // fail.
    UNICODE_STRING deep = Us(u"\\Registry\\Machine\\SOFTWARE\\ZelvikTdm\\usage-chn0");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &deep, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE handle = nullptr;
    EXPECT_EQ(ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);

    ULONG disposition = 0;
    CreateKey(u"\\Registry\\Machine\\SOFTWARE\\ZelvikTdm", 0, &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The different case still finds the key made above, and the disposition is how a caller can
    // tell an open from a create.
    CreateKey(u"\\Registry\\Machine\\SOFTWARE\\zelviktdm", 0, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    // Relative to an open key.
    HANDLE parent = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\ZelvikTdm");
    UNICODE_STRING relative = Us(u"usage-chn0");
    // With a root handle the name is taken relative to that key and has no leading backslash. The
    // same create that failed above now succeeds, since its parent exists.
    InitializeObjectAttributes(&attributes, &relative, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent,
                               nullptr);
    ASSERT_EQ(ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ZwClose(handle);
    HANDLE check = nullptr;
    // Opening by the full path shows that the relative create put the key under ZelvikTdm.
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\SOFTWARE\\ZelvikTdm\\USAGE-CHN0", &check), STATUS_SUCCESS);
}

// The statuses separate three kinds of failure: a bad component inside a registry path (an empty
// one or a control character), a path that does not start at \Registry, and a well-formed path
// whose key is missing.
TEST_F(KeyRoutines, MalformedNamesAreRefused) {
    struct Case {
        const char16_t* path;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {u"\\Registry\\Machine\\SOFTWARE\\\\Twice", STATUS_OBJECT_NAME_INVALID},
        {u"\\Registry\\Machine\\SOFTWARE\\Line\nBreak", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\hcx824Sys000", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Registry\\Machine\\SOFTWARE\\Missing", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& c : cases) {
        HANDLE handle = nullptr;
        EXPECT_EQ(OpenKey(c.path, &handle), c.expected) << Narrow(c.path);
    }
}

TEST_F(KeyRoutines, KeyWithSubkeysCannotBeDeletedAndDeletedKeysAnswerKeyDeleted) {
    HANDLE parent = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Parent");
    HANDLE child = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Parent\\Child");
    SetDword(child, u"Value", 7);
    // A second handle to the child is needed to see what is left for a caller when the key is
    // deleted through another handle.
    HANDLE secondHandle = nullptr;
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Parent\\Child", &secondHandle), STATUS_SUCCESS);

    // The refusal must leave the branch whole, so the child is opened again right after it.
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
    HANDLE stillThere = nullptr;
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Parent\\Child", &stillThere), STATUS_SUCCESS);

    ASSERT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    ULONG type = 0;
    std::vector<UCHAR> data;
    // The handle itself is still open, so the answer is about the key: reading, writing, querying
    // and deleting through it report the deletion, not an invalid handle.
    EXPECT_EQ(QueryValue(secondHandle, u"Value", &type, &data), STATUS_KEY_DELETED);
    UNICODE_STRING name = Us(u"Other");
    ULONG one = 1;
    EXPECT_EQ(ZwSetValueKey(secondHandle, &name, 0, REG_DWORD, &one, sizeof one), STATUS_KEY_DELETED);
    ULONG length = 0;
    UCHAR buffer[64];
    EXPECT_EQ(ZwQueryKey(secondHandle, KeyBasicInformation, buffer, sizeof buffer, &length),
              STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(secondHandle), STATUS_KEY_DELETED);

    // With its one child gone the parent can be deleted, although this test has not closed its
    // handles to that child.
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
    HANDLE gone = nullptr;
    // The name is free at once, without waiting for the handle in parent to be closed.
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Parent", &gone), STATUS_OBJECT_NAME_NOT_FOUND);

    // A key of the same name made later is a new key with no values.
    HANDLE again = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Parent");
    EXPECT_TRUE(ValueNames(again).empty());
}

// The three keys are the machine key, a hive below it and the current user's key.
TEST_F(KeyRoutines, HiveRootsCannotBeDeleted) {
    HANDLE machine = nullptr;
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine", &machine), STATUS_SUCCESS);
    HANDLE system = nullptr;
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine\\SYSTEM", &system), STATUS_SUCCESS);
    HANDLE user = nullptr;
    ASSERT_EQ(OpenKey(ntemu::RegistryCurrentUserPath().c_str(), &user), STATUS_SUCCESS);
    // SYSTEM has subkeys, but even an emptied hive root stays.
    EXPECT_EQ(ZwDeleteKey(machine), STATUS_CANNOT_DELETE);
    EXPECT_EQ(ZwDeleteKey(system), STATUS_CANNOT_DELETE);
    EXPECT_EQ(ZwDeleteKey(user), STATUS_CANNOT_DELETE);
}

TEST_F(KeyRoutines, VolatileKeysTakeOnlyVolatileSubkeys) {
    CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Parameters");
    // A volatile key may sit under a lasting one. The reverse is refused below, because a lasting
    // child would lose its parent when the volatile key goes.
    CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Parameters\\Devices", REG_OPTION_VOLATILE);

    UNICODE_STRING name = Us(u"\\Registry\\Machine\\SOFTWARE\\Parameters\\Devices\\Persistent");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE handle = nullptr;
    // Create options of 0 ask for a lasting key, and that is the reason for the refusal; the next
    // call makes a subkey in the same place with the volatile option and succeeds.
    EXPECT_EQ(ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr),
              STATUS_CHILD_MUST_BE_VOLATILE);
    CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Parameters\\Devices\\AlsoVolatile", REG_OPTION_VOLATILE);

    // Opening the existing key without the option keeps it volatile.
    ULONG disposition = 0;
    CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Parameters\\Devices", 0, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // The same request as before is repeated: if the open with options 0 had turned Devices into a
    // lasting key, it would now succeed.
    EXPECT_EQ(ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr),
              STATUS_CHILD_MUST_BE_VOLATILE);
}

TEST_F(KeyRoutines, UnsupportedCreateOptionsAreRefused) {
    UNICODE_STRING name = Us(u"\\Registry\\Machine\\SOFTWARE\\Link");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE handle = nullptr;
    // The parent key exists and the name is valid, so the link option is what gets the call
    // refused.
    EXPECT_EQ(ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_CREATE_LINK, nullptr),
              STATUS_INVALID_PARAMETER);
}

// ---- information records -----------------------------------------------------------------------

struct RecordCase {
    const char* name;
    bool valueRecord; // value information (else key information)
    bool enumerate;
    // Kept as an int because key and value classes are different enum types; Call casts it back
    // according to valueRecord.
    int infoClass;
    // Given as a number because sizeof would count the one-character array and padding at the end.
    // The basic value record, for example, has three ULONGs before its name, 12 bytes.
    ULONG fixedSize; // bytes before the name or data
};

class InformationRecords : public RegistryTest, public ::testing::WithParamInterface<RecordCase> {
protected:
    // The base SetUp has to run first, since the calls after it already use the registry.
    void SetUp() override {
        RegistryTest::SetUp();
        // Key and subkey have classes, so every record has a variable part.
        key_ = CreateWithClass(u"\\Registry\\Machine\\SOFTWARE\\Records", u"RecordsClass");
        // This is the only subkey, so it is the one that ZwEnumerateKey returns for index 0.
        CreateWithClass(u"\\Registry\\Machine\\SOFTWARE\\Records\\SubkeyWithALongName", u"AudioClass");
        // This is likewise the only value, so index 0 and a query by name reach the same one.
        SetValue(key_, u"SampleValueName", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    }

    HANDLE CreateWithClass(const char16_t* path, const char16_t* className) {
        UNICODE_STRING cls = Us(className);
        UNICODE_STRING name = Us(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE handle = nullptr;
        // An EXPECT is used since ASSERT macros return without a value and do not compile in a
        // function that returns a handle.
        EXPECT_EQ(ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, &cls, 0, nullptr), STATUS_SUCCESS);
        handles_.push_back(handle);
        return handle;
    }

    // Sends one request to whichever of the four routines the case selects and passes its status
    // back unchanged. The query forms describe key_ or the named value; the enumerating forms
    // describe the entry at index 0.
    NTSTATUS Call(PVOID buffer, ULONG length, ULONG* result) {
        const auto& c = GetParam();
        UNICODE_STRING name = Us(u"SampleValueName");
        if (c.valueRecord) {
            auto infoClass = static_cast<KEY_VALUE_INFORMATION_CLASS>(c.infoClass);
            return c.enumerate ? ZwEnumerateValueKey(key_, 0, infoClass, buffer, length, result)
                               : ZwQueryValueKey(key_, &name, infoClass, buffer, length, result);
        }
        auto infoClass = static_cast<KEY_INFORMATION_CLASS>(c.infoClass);
        return c.enumerate ? ZwEnumerateKey(key_, 0, infoClass, buffer, length, result)
                           : ZwQueryKey(key_, infoClass, buffer, length, result);
    }

    HANDLE key_ = nullptr;
};

// Three ranges of buffer length are tried. For the partial value record, 12 fixed bytes and 9 of
// data make 21: lengths 0 and 11 are too small, 20 overflows and 21 succeeds. The size needed is
// reported in each of them.
TEST_P(InformationRecords, TooSmallBuffersReportTheSizeNeeded) {
    const auto& c = GetParam();
    ULONG needed = 0;
    ASSERT_EQ(Call(nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    // This also makes sure that needed - 1 still covers the fixed part, without which the overflow
    // case below would test the wrong status.
    ASSERT_GT(needed, c.fixedSize);

    // The 0xEE fill makes stray writes visible, and the 16 spare bytes keep a write slightly past
    // the end inside the vector.
    std::vector<UCHAR> buffer(needed + 16, 0xEE);
    ULONG reported = 0;
    EXPECT_EQ(Call(buffer.data(), c.fixedSize - 1, &reported), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reported, needed);
    EXPECT_EQ(buffer[0], 0xEE) << "nothing is written into a buffer smaller than the fixed part";

    // One byte short is the tightest overflow: the fixed part fits and has to be filled in, but
    // the record cannot be complete.
    EXPECT_EQ(Call(buffer.data(), needed - 1, &reported), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(reported, needed);
    EXPECT_EQ(buffer[needed - 1], 0xEE) << "the record's last byte must not be written";

    // Sized exactly, so success here shows that the reported size is enough. Nothing changes the
    // key between the two calls, so the fixed parts can be compared byte for byte.
    std::vector<UCHAR> whole(needed, 0xEE);
    EXPECT_EQ(Call(whole.data(), needed, &reported), STATUS_SUCCESS);
    EXPECT_EQ(reported, needed);
    // The fixed part of the overflow answer equals the complete record's.
    EXPECT_EQ(std::memcmp(buffer.data(), whole.data(), c.fixedSize), 0);
}

// The sizes follow the record layouts: the full key record is an 8-byte time and nine ULONGs, 8 +
// 36 = 44. KeyNameInformation is tried with the query form alone.
INSTANTIATE_TEST_SUITE_P(
    EveryClass, InformationRecords,
    ::testing::Values(RecordCase{"QueryValueBasic", true, false, KeyValueBasicInformation, 12},
                      RecordCase{"QueryValueFull", true, false, KeyValueFullInformation, 20},
                      RecordCase{"QueryValuePartial", true, false, KeyValuePartialInformation, 12},
                      RecordCase{"EnumerateValueBasic", true, true, KeyValueBasicInformation, 12},
                      RecordCase{"EnumerateValueFull", true, true, KeyValueFullInformation, 20},
                      RecordCase{"EnumerateValuePartial", true, true, KeyValuePartialInformation, 12},
                      RecordCase{"QueryKeyBasic", false, false, KeyBasicInformation, 16},
                      RecordCase{"QueryKeyNode", false, false, KeyNodeInformation, 24},
                      RecordCase{"QueryKeyFull", false, false, KeyFullInformation, 44},
                      RecordCase{"QueryKeyName", false, false, KeyNameInformation, 4},
                      RecordCase{"EnumerateKeyBasic", false, true, KeyBasicInformation, 16},
                      RecordCase{"EnumerateKeyNode", false, true, KeyNodeInformation, 24},
                      RecordCase{"EnumerateKeyFull", false, true, KeyFullInformation, 44}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyRoutines, RecordsCarryNameDataAndCounts) {
    HANDLE key = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Counts");
    CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Counts\\Sub");
    SetValue(key, u"Name", REG_SZ, Utf16Bytes(u"Halyx CX 824"));
    // The empty name is the key's default value; it counts as a value in the totals below.
    SetValue(key, u"", REG_DWORD, {1, 0, 0, 0});

    alignas(8) UCHAR buffer[256];
    ULONG length = 0;
    UNICODE_STRING name = Us(u"Name");
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
    EXPECT_EQ(full->Type, REG_SZ);
    // Lengths are in bytes: four characters of two bytes, with no terminator counted.
    EXPECT_EQ(full->NameLength, 8u);
    EXPECT_EQ(full->DataOffset % 4, 0u);
    // Twelve characters and the terminator, which is part of the stored data, make 13 * 2 = 26.
    // That terminator is also what ends the string read from the buffer below.
    EXPECT_EQ(full->DataLength, 26u);
    EXPECT_EQ(length, full->DataOffset + full->DataLength);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer + full->DataOffset)), u"Halyx CX 824");

    // The default value answers to an empty name and to a null name.
    UNICODE_STRING empty = Us(u"");
    ASSERT_EQ(ZwQueryValueKey(key, &empty, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    ASSERT_EQ(ZwQueryValueKey(key, nullptr, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Type, REG_DWORD);

    ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_FULL_INFORMATION>(buffer);
    EXPECT_EQ(info->SubKeys, 1u);
    EXPECT_EQ(info->Values, 2u);
    // The longest subkey name is Sub, three characters or 6 bytes. The maxima are in bytes, like
    // the lengths in the records.
    EXPECT_EQ(info->MaxNameLen, 6u);
    EXPECT_EQ(info->MaxValueNameLen, 8u);
    EXPECT_EQ(info->MaxValueDataLen, 26u);

    UNICODE_STRING missing = Us(u"Missing");
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Indexes start at 0, so 2 is the first one past the two values, as 1 is past the single
    // subkey.
    EXPECT_EQ(ZwEnumerateValueKey(key, 2, KeyValueBasicInformation, buffer, sizeof buffer, &length),
              STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(ZwEnumerateKey(key, 1, KeyBasicInformation, buffer, sizeof buffer, &length),
              STATUS_NO_MORE_ENTRIES);
}

// Four threads fill a key each while a fifth dumps the branch they share, so changes and a walk
// over the tree overlap. The final count shows whether a write was lost.
TEST_F(KeyRoutines, ConcurrentWritersAndReadersSeeConsistentKeys) {
    constexpr int kThreads = 4;
    constexpr int kValues = 200;
    CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Busy");
    std::vector<ntemu::EmulatedThread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(nullptr, [t] {
            // The thread number becomes one digit, so this naming holds for up to ten threads.
            std::u16string path = u"\\Registry\\Machine\\SOFTWARE\\Busy\\T" + std::u16string(1, u'0' + t);
            UNICODE_STRING name = Us(path);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
            HANDLE key = nullptr;
            ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
            for (ULONG i = 0; i < kValues; ++i) {
                // The letter gives i % 26 and the number of x's gives i / 26 + 1, so no two names
                // are alike: 0 is VAx, 27 is VBxx and 199 is VR with eight x's. A repeated name
                // would overwrite a value and spoil the count at the end.
                std::u16string valueName =
                    u"V" + std::u16string(1, u'A' + i % 26) + std::u16string(i / 26 + 1, u'x');
                UNICODE_STRING value = Us(valueName);
                ASSERT_EQ(ZwSetValueKey(key, &value, 0, REG_DWORD, &i, sizeof i), STATUS_SUCCESS);
                ULONG length = 0;
                alignas(8) UCHAR buffer[64];
                ASSERT_EQ(
                    ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, sizeof buffer, &length),
                    STATUS_SUCCESS);
            }
            ZwClose(key);
        });
    }
    // Busy was created before the threads started, so a dump must have something to show however
    // far the writers have got.
    ntemu::EmulatedThread saver(nullptr, [] {
        for (int i = 0; i < 20; ++i)
            EXPECT_FALSE(ntemu::DumpRegistry(u"\\Registry\\Machine\\SOFTWARE\\Busy").empty());
    });
    for (auto& thread : threads)
        thread.join();
    // The counts are taken after all threads have been joined, when no write can still be under
    // way.
    saver.join();
    for (int t = 0; t < kThreads; ++t) {
        std::u16string path = u"\\Registry\\Machine\\SOFTWARE\\Busy\\T" + std::u16string(1, u'0' + t);
        HANDLE key = nullptr;
        ASSERT_EQ(OpenKey(path.c_str(), &key), STATUS_SUCCESS);
        EXPECT_EQ(ValueNames(key).size(), static_cast<size_t>(kValues));
    }
}

TEST_F(KeyRoutines, RegistryRoutinesAbovePassiveLevelStopTheMachine) {
    // The key is made at PASSIVE_LEVEL, outside the guarded call, so that the write at
    // DISPATCH_LEVEL is what stops the machine.
    HANDLE key = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Irql");
    auto report = ntemu::CatchBugCheck([&] {
        KIRQL old;
        // There is no matching KeLowerIrql, because the write below is not expected to return. The
        // last check confirms that the IRQL is back at PASSIVE_LEVEL after the catch.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ULONG one = 1;
        UNICODE_STRING name = Us(u"Value");
        ZwSetValueKey(key, &name, 0, REG_DWORD, &one, sizeof one);
    });
    ASSERT_TRUE(report.has_value()) << "a registry routine at DISPATCH_LEVEL must stop the machine";
    EXPECT_EQ(report->code, IRQL_NOT_LESS_OR_EQUAL) << report->Format();
    // The second parameter of this bug check is the IRQL at the time of the fault.
    EXPECT_EQ(report->parameters[1], static_cast<ULONG_PTR>(DISPATCH_LEVEL));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

} // namespace
} // namespace cmtest
