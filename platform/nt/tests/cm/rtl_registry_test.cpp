// The path-based Rtl registry helpers: writing and deleting values, key
// checks, and query tables with direct entries, defaults and routines.
#include "registry_fixture.h"

namespace cmtest {
namespace {

// The tests call the Rtl registry helpers on a small service tree and read the results back,
// mostly through query tables. SetUp builds the tree down to the Card0 key, WriteDword and
// WriteString put values there, and QueryDirect reads one value straight into a variable. Where a
// callback is wanted, Collect records what it is given in a Seen. The tree lives in memory for one
// test, as no state directory is loaded.
constexpr const char16_t* kCardKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Parameters\\Card0";

class RtlRegistry : public RegistryTest {
protected:
    // The base class must run first, since its reset would wipe the keys made here. The keys are
    // created from the top down, one level per call, and the last call uses the absolute path to
    // the same tree.
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"hcx824")), STATUS_SUCCESS);
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"hcx824\\Parameters")),
                  STATUS_SUCCESS);
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kCardKey)), STATUS_SUCCESS);
    }

    NTSTATUS WriteDword(const char16_t* name, ULONG value) {
        return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kCardKey, name, REG_DWORD, &value, sizeof value);
    }

    // The terminator is part of the stored size, so "1" is written as four bytes.
    NTSTATUS WriteString(const char16_t* name, ULONG type, std::u16string_view text) {
        auto bytes = Utf16Bytes(text);
        return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kCardKey, name, type, bytes.data(),
                                     static_cast<ULONG>(bytes.size()));
    }

    // One direct entry plus the end of the table.
    NTSTATUS QueryDirect(const char16_t* name, PVOID target, ULONG flags = 0, ULONG defaultType = REG_NONE,
                         PVOID defaultData = nullptr, ULONG defaultLength = 0,
                         ULONG relativeTo = RTL_REGISTRY_ABSOLUTE, const char16_t* path = kCardKey) {
        // Zeroing both entries matters: the second one, with neither a routine nor a name, marks
        // the end of the table.
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | flags;
        table[0].Name = const_cast<PWSTR>(name);
        // What the target must be depends on the value: a ULONG for a DWORD, a UNICODE_STRING for
        // text, and a buffer that starts with its size for longer binary data.
        table[0].EntryContext = target;
        // With the type check flag this field also carries the wanted type in its high bits.
        table[0].DefaultType = defaultType;
        table[0].DefaultData = defaultData;
        table[0].DefaultLength = defaultLength;
        return RtlQueryRegistryValues(relativeTo, path, table, nullptr, nullptr);
    }
};

TEST_F(RtlRegistry, WriteCreatesValuesUnderExistingKeysAndTheLastKeyOfThePath) {
    ASSERT_EQ(WriteDword(u"DmaNumBlocks", 16), STATUS_SUCCESS);
    // The name differs in case alone, so this overwrites the first value, and the query below
    // finds 32 under the original spelling.
    ASSERT_EQ(WriteDword(u"dmanumblocks", 32), STATUS_SUCCESS);
    ULONG blocks = 0;
    ASSERT_EQ(QueryDirect(u"DmaNumBlocks", &blocks), STATUS_SUCCESS);
    EXPECT_EQ(blocks, 32u);

    // A missing last key is created, a missing parent is not.
    ULONG one = 1;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"hcx824\\Parameters\\Card1", u"StartApp",
                                    REG_DWORD, &one, sizeof one),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"hcx824\\Parameters\\Card1")),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"hcx824\\Missing\\Card1", u"StartApp", REG_DWORD,
                                    &one, sizeof one),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The failed write must not leave the missing parent behind as a side effect.
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"hcx824\\Missing")),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RtlRegistry, RelativeRootsNameTheirWindowsKeys) {
    ULONG value = 5;
    // A null path means the root key itself, here the Control key.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, nullptr, u"Probe", REG_DWORD, &value, sizeof value),
              STATUS_SUCCESS);
    ULONG read = 0;
    // Reading through the absolute path shows where the relative root really points; reading
    // through the same root would pass even if it were mapped to the wrong key.
    EXPECT_EQ(QueryDirect(u"Probe", &read, 0, REG_NONE, nullptr, 0, RTL_REGISTRY_ABSOLUTE,
                          u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control"),
              STATUS_SUCCESS);
    EXPECT_EQ(read, 5u);
    ASSERT_EQ(
        RtlWriteRegistryValue(RTL_REGISTRY_USER, u"Software", u"Probe", REG_DWORD, &value, sizeof value),
        STATUS_SUCCESS);
    std::u16string userSoftware = ntemu::RegistryCurrentUserPath() + u"\\Software";
    read = 0;
    EXPECT_EQ(
        QueryDirect(u"Probe", &read, 0, REG_NONE, nullptr, 0, RTL_REGISTRY_ABSOLUTE, userSoftware.c_str()),
        STATUS_SUCCESS);
    EXPECT_EQ(read, 5u);
    // This constant lies just past the last valid root, so it is refused as a parameter and no key
    // is looked up.
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_MAXIMUM, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(RtlRegistry, DeleteRemovesOnlyTheNamedValue) {
    ASSERT_EQ(WriteDword(u"Keep", 1), STATUS_SUCCESS);
    ASSERT_EQ(WriteDword(u"Drop", 2), STATUS_SUCCESS);
    // The name matches without regard to case. The second delete then finds nothing, which shows
    // that the first one removed the value and that a missing value is reported.
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kCardKey, u"DROP"), STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kCardKey, u"Drop"), STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG keep = 0;
    // Without the required flag a lost value would still return success and leave the zero in
    // place.
    EXPECT_EQ(QueryDirect(u"Keep", &keep, RTL_QUERY_REGISTRY_REQUIRED), STATUS_SUCCESS);
    EXPECT_EQ(keep, 1u);
}

TEST_F(RtlRegistry, DirectStringsAreAllocatedWhenTheBufferIsNullAndCheckedOtherwise) {
    ASSERT_EQ(WriteString(u"Product", REG_SZ, u"Halyx CX 824"), STATUS_SUCCESS);

    // The null Buffer asks the query to allocate the string, which the caller then has to release
    // with RtlFreeUnicodeString.
    UNICODE_STRING allocated{0, 0, nullptr};
    ASSERT_EQ(QueryDirect(u"Product", &allocated), STATUS_SUCCESS);
    ASSERT_NE(allocated.Buffer, nullptr);
    // Length is in bytes, so it is halved to count characters: the 12 characters here take 24
    // bytes, and the buffer must have room for at least 26 with the terminator.
    EXPECT_EQ(std::u16string(allocated.Buffer, allocated.Length / 2), u"Halyx CX 824");
    EXPECT_EQ(allocated.Buffer[allocated.Length / 2], u'\0');
    EXPECT_GE(allocated.MaximumLength, allocated.Length + 2);
    RtlFreeUnicodeString(&allocated);

    WCHAR room[32];
    // MaximumLength tells the query how many bytes it may use, here 64; the caller's own buffer is
    // filled and must not be freed.
    UNICODE_STRING fits{0, sizeof room, room};
    ASSERT_EQ(QueryDirect(u"Product", &fits), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(fits.Buffer, fits.Length / 2), u"Halyx CX 824");

    WCHAR small[4] = {u'x', u'x', u'x', u'x'};
    // Four characters give 8 bytes, while the value needs 24 even without its terminator.
    UNICODE_STRING tooSmall{0, sizeof small, small};
    EXPECT_EQ(QueryDirect(u"Product", &tooSmall), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small[0], u'x') << "a buffer too small receives nothing";
}

TEST_F(RtlRegistry, DirectDataLongerThanADwordNeedsASizedBuffer) {
    UCHAR blob[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kCardKey, u"Blob", REG_BINARY, blob, sizeof blob),
              STATUS_SUCCESS);

    struct {
        LONG size;
        UCHAR rest[16];
    } plain{};
    // A positive size in the first LONG gives the whole buffer, 4+16 = 20 bytes. The data is
    // written from the start of the buffer and so overwrites the size itself, which is why the
    // comparison begins at &plain.
    plain.size = 20;
    ASSERT_EQ(QueryDirect(u"Blob", &plain), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&plain, blob, sizeof blob), 0);

    // A negative size asks for length and type in front of the data.
    struct {
        ULONG length;
        ULONG type;
        UCHAR data[10];
    } tagged{};
    // The members take 4+4+10 = 18 bytes, padded to 20, so the field holds -20 as an unsigned
    // number. The query replaces it with the real data length, 10.
    tagged.length = static_cast<ULONG>(-static_cast<LONG>(sizeof tagged));
    ASSERT_EQ(QueryDirect(u"Blob", &tagged), STATUS_SUCCESS);
    EXPECT_EQ(tagged.length, 10u);
    EXPECT_EQ(tagged.type, REG_BINARY);
    EXPECT_EQ(std::memcmp(tagged.data, blob, sizeof blob), 0);

    // The buffer says it has 6 bytes and the value has 10, so the call has to fail.
    LONG tooSmall[2] = {6, 0};
    EXPECT_EQ(QueryDirect(u"Blob", tooSmall), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(RtlRegistry, MissingValuesTakeTheDefaultOrFailWhenRequired) {
    // The card settings pattern: the default is the destination's own
    // content, so a missing value leaves it unchanged and still succeeds.
    ULONG rate = 44100;
    EXPECT_EQ(QueryDirect(u"csrc2_csrcDefaultRate", &rate, 0, REG_DWORD, &rate, sizeof rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    ASSERT_EQ(WriteDword(u"csrc2_csrcDefaultRate", 48000), STATUS_SUCCESS);
    // The same call now finds a stored value, which takes precedence over the default.
    EXPECT_EQ(QueryDirect(u"csrc2_csrcDefaultRate", &rate, 0, REG_DWORD, &rate, sizeof rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 48000u);

    // Without a default nothing is written; REQUIRED fails.
    ULONG untouched = 7;
    EXPECT_EQ(QueryDirect(u"Absent", &untouched), STATUS_SUCCESS);
    EXPECT_EQ(untouched, 7u);
    // The required flag wins over a default, even though a complete one is given here.
    EXPECT_EQ(QueryDirect(u"Absent", &untouched, RTL_QUERY_REGISTRY_REQUIRED, REG_DWORD, &rate, sizeof rate),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // A string default given with length 0 is measured.
    UNICODE_STRING text{0, 0, nullptr};
    WCHAR fallback[] = u"Standard";
    // The target's Buffer is null, so the default is delivered in an allocated string just as a
    // stored value would be, and has to be freed.
    ASSERT_EQ(QueryDirect(u"AbsentText", &text, 0, REG_SZ, fallback, 0), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"Standard");
    RtlFreeUnicodeString(&text);
}

TEST_F(RtlRegistry, MissingKeysFailUnlessOptional) {
    ULONG value = 3;
    const char16_t* missing =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Parameters\\Card3";
    // A default stands in for a missing value, not for a missing key, so this fails although one
    // is given.
    EXPECT_EQ(
        QueryDirect(u"StartApp", &value, 0, REG_DWORD, &value, sizeof value, RTL_REGISTRY_ABSOLUTE, missing),
        STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG defaultOne = 1;
    // The optional flag is added to the root, not to the entry. The missing key then counts as
    // having no values, and the default turns 3 into 1.
    EXPECT_EQ(QueryDirect(u"StartApp", &value, 0, REG_DWORD, &defaultOne, sizeof defaultOne,
                          RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, missing),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    // The entry's own required flag still applies when the key itself is optional.
    EXPECT_EQ(QueryDirect(u"StartApp", &value, RTL_QUERY_REGISTRY_REQUIRED, REG_NONE, nullptr, 0,
                          RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, missing),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RtlRegistry, DirectEntriesRefuseAValueOfTheWrongKind) {
    ASSERT_EQ(WriteString(u"CardNumber", REG_SZ, u"1"), STATUS_SUCCESS);
    ASSERT_EQ(WriteDword(u"Product", 1), STATUS_SUCCESS);

    // TYPECHECK names the one type wanted.
    ULONG number = 0;
    // The wanted type is shifted into the high bits of DefaultType. The low bits stay REG_NONE, so
    // no default is involved.
    EXPECT_EQ(QueryDirect(u"CardNumber", &number, RTL_QUERY_REGISTRY_TYPECHECK,
                          REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(number, 0u);

    // A default of the other kind shows what the target is: a string is not
    // written over a ULONG, nor a DWORD over a UNICODE_STRING.
    ULONG fallback = 5;
    // No type check is asked for here; the DWORD default alone is enough to have the string
    // refused.
    EXPECT_EQ(QueryDirect(u"CardNumber", &number, 0, REG_DWORD, &fallback, sizeof fallback),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(number, 0u);
    WCHAR room[16];
    UNICODE_STRING product{0, sizeof room, room};
    WCHAR none[] = u"";
    EXPECT_EQ(QueryDirect(u"Product", &product, 0, REG_SZ, none, 0), STATUS_OBJECT_TYPE_MISMATCH);
    // The descriptor must come back unchanged: writing the DWORD over it would have put 1 into its
    // length fields.
    EXPECT_EQ(product.Length, 0u);
    EXPECT_EQ(product.Buffer, room);
}

// The three lists grow together, so the same index in each of them describes one call of the
// routine.
struct Seen {
    std::vector<std::u16string> names;
    std::vector<ULONG> types;
    std::vector<std::u16string> texts;
};

// The query passes its own context here, the address of a Seen; the last parameter is the entry's
// context and is not used.
NTSTATUS Collect(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) {
    auto* seen = static_cast<Seen*>(context);
    seen->names.emplace_back(name ? name : u"<none>");
    seen->types.push_back(type);
    // Text is read up to its NUL, so string data must arrive terminated. For other types just the
    // presence of data is noted.
    if (type == REG_SZ || type == REG_EXPAND_SZ)
        seen->texts.emplace_back(static_cast<const char16_t*>(data));
    else
        seen->texts.emplace_back(length ? u"<data>" : u"<empty>");
    // An error status would end the query early, so success is needed to see the remaining values.
    return STATUS_SUCCESS;
}

TEST_F(RtlRegistry, RoutinesSeeEveryValueWithMultiStringsSplitAndVariablesExpanded) {
    ASSERT_EQ(WriteString(u"Image", REG_EXPAND_SZ, u"%SystemRoot%\\system32\\%Unknown%"), STATUS_SUCCESS);
    // The literal has 4+1+4+1 = 10 units, and Utf16Bytes adds the NUL that closes the list.
    auto list = Utf16Bytes(std::u16string(u"wave\0midi\0", 10));
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kCardKey, u"Aliases", REG_MULTI_SZ, list.data(),
                                    static_cast<ULONG>(list.size())),
              STATUS_SUCCESS);
    ASSERT_EQ(WriteDword(u"Count", 2), STATUS_SUCCESS);

    Seen seen;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = Collect; // no name: every value of the key
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kCardKey, table, &seen, nullptr), STATUS_SUCCESS);
    // The names come in the order the values were written. Aliases shows up twice because the
    // routine is called once for each string of the list.
    EXPECT_EQ(seen.names, (std::vector<std::u16string>{u"Image", u"Aliases", u"Aliases", u"Count"}));
    // After expansion the path is reported as REG_SZ, and so is each part of the split list.
    EXPECT_EQ(seen.types, (std::vector<ULONG>{REG_SZ, REG_SZ, REG_SZ, REG_DWORD}));
    // A variable that is not known stays in the text with its percent signs.
    EXPECT_EQ(seen.texts, (std::vector<std::u16string>{u"C:\\WINDOWS\\system32\\%Unknown%", u"wave", u"midi",
                                                       u"<data>"}));

    Seen raw;
    // The table is reused with Collect still in place; the name now limits the query to one value,
    // and the flag keeps both the text and its type as stored.
    table[0].Flags = RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = const_cast<PWSTR>(u"Image");
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kCardKey, table, &raw, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(raw.types, std::vector<ULONG>{REG_EXPAND_SZ});
    EXPECT_EQ(raw.texts, std::vector<std::u16string>{u"%SystemRoot%\\system32\\%Unknown%"});
}

TEST_F(RtlRegistry, SubkeyEntriesReadFromTheSubkeyUntilTopKey) {
    // The same value name is used in the key and its subkey with different numbers, so the result
    // tells which key was read.
    ASSERT_EQ(WriteDword(u"Level", 1), STATUS_SUCCESS);
    ASSERT_EQ(
        RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE,
                             const_cast<PWSTR>(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\"
                                               u"hcx824\\Parameters\\Card0\\Clock")),
        STATUS_SUCCESS);
    ULONG inner = 2;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"hcx824\\Parameters\\Card0\\Clock", u"Level",
                                    REG_DWORD, &inner, sizeof inner),
              STATUS_SUCCESS);

    ULONG fromSubkey = 0, fromTop = 0;
    // Four entries are filled in; the fifth stays zero and ends the table.
    RTL_QUERY_REGISTRY_TABLE table[5] = {};
    // This entry has no routine, so it reads nothing itself and just moves the entries after it to
    // the Clock key.
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(u"Clock");
    table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[1].Name = const_cast<PWSTR>(u"Level");
    table[1].EntryContext = &fromSubkey;
    // Sends the entries that follow back to the key the query was started on; without it the
    // second read would also give 2.
    table[2].Flags = RTL_QUERY_REGISTRY_TOPKEY;
    table[3].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[3].Name = const_cast<PWSTR>(u"Level");
    table[3].EntryContext = &fromTop;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kCardKey, table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(fromSubkey, 2u);
    EXPECT_EQ(fromTop, 1u);
}

TEST_F(RtlRegistry, DeleteFlagRemovesTheValueAfterReadingIt) {
    ASSERT_EQ(WriteDword(u"Once", 9), STATUS_SUCCESS);
    ULONG once = 0;
    // The value has to reach the target before it is removed. The required query that follows then
    // fails, which proves that it is gone.
    ASSERT_EQ(QueryDirect(u"Once", &once, RTL_QUERY_REGISTRY_DELETE), STATUS_SUCCESS);
    EXPECT_EQ(once, 9u);
    EXPECT_EQ(QueryDirect(u"Once", &once, RTL_QUERY_REGISTRY_REQUIRED), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RtlRegistry, HandleRelativeQueriesUseTheOpenKey) {
    ASSERT_EQ(WriteDword(u"ByHandle", 11), STATUS_SUCCESS);
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(kCardKey, &key), STATUS_SUCCESS);
    ULONG value = 0;
    // With this root the path argument is the key handle itself, cast to the string type, and not
    // a pointer to text.
    EXPECT_EQ(QueryDirect(u"ByHandle", &value, 0, REG_NONE, nullptr, 0, RTL_REGISTRY_HANDLE,
                          reinterpret_cast<const char16_t*>(key)),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 11u);
}

} // namespace
} // namespace cmtest
