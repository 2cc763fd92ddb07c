// Counted-string routines: lengths in bytes, buffers too small, appending,
// number conversion, case-insensitive comparison and the string allocator.
#include <ntrtl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A writable counted string over a fixed buffer, filled with a marker so that
// writes past the allowed bytes show up.
struct WritableString {
    // The storage is 64 characters (128 bytes) whatever maximumBytes says, so a routine that
    // writes a little past MaximumLength hits a marker that can be checked, not foreign memory.
    // value.Buffer points into this object's own vector; a copy of the struct would still point at
    // the source's storage.
    explicit WritableString(USHORT maximumBytes) : storage(64, u'#') {
        value.Buffer = storage.data();
        value.Length = 0;
        value.MaximumLength = maximumBytes;
    }
    // Copies the text without a terminator, so the character after it stays '#' until a routine
    // writes there. The text has to fit in maximumBytes, as nothing here checks it.
    WritableString(USHORT maximumBytes, const char16_t* text) : WritableString(maximumBytes) {
        std::u16string s(text);
        std::copy(s.begin(), s.end(), storage.begin());
        value.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    }
    // Length is in bytes and is halved to get characters; the result depends on Length alone, not
    // on a terminator.
    std::u16string Text() const { return std::u16string(value.Buffer, value.Length / sizeof(WCHAR)); }
    std::vector<char16_t> storage;
    UNICODE_STRING value;
};

UNICODE_STRING View(const char16_t* text) {
    UNICODE_STRING s;
    // The result points at the caller's characters and copies none, so text must outlive it.
    RtlInitUnicodeString(&s, text);
    return s;
}

TEST(RtlInitStrings, LengthsCountBytesAndMaximumIncludesTheTerminator) {
    UNICODE_STRING u = View(u"abc");
    EXPECT_EQ(u.Length, 6);
    // Three characters take 6 bytes, and the terminator adds 2.
    EXPECT_EQ(u.MaximumLength, 8);

    ANSI_STRING a;
    RtlInitAnsiString(&a, "abcd");
    EXPECT_EQ(a.Length, 4);
    EXPECT_EQ(a.MaximumLength, 5);

    RtlInitUnicodeString(&u, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 0);
    EXPECT_EQ(u.Buffer, nullptr);
}

TEST(RtlInitStrings, OverlongTextIsCutToALengthThatFits) {
    // 40000 characters are 80000 bytes, more than the USHORT Length can hold. The cut leaves
    // 0xFFFC bytes, or 32766 characters, with 2 more bytes counted for a terminator.
    std::u16string text(40000, u'x');
    UNICODE_STRING u = View(text.c_str());
    EXPECT_EQ(u.Length, 0xFFFC);
    EXPECT_EQ(u.MaximumLength, 0xFFFE);
}

TEST(RtlConvertStrings, AnsiToUnicodeMapsLatin1BytesAndTerminates) {
    ANSI_STRING a;
    RtlInitAnsiString(&a, "K\xE4se");
    // Exactly enough: four characters of 2 bytes plus a 2-byte terminator.
    WritableString u(10);
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&u.value, &a, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(u.Text(), u"K\u00E4se");
    EXPECT_EQ(u.value.Length, 8);
    EXPECT_EQ(u.storage[4], 0);
}

TEST(RtlConvertStrings, DestinationWithoutRoomForTheTerminatorOverflowsUnchanged) {
    ANSI_STRING a;
    RtlInitAnsiString(&a, "abcd");
    // The four characters alone would fit in 8 bytes, but with the terminator they need 10.
    WritableString u(8, u"zz");
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&u.value, &a, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(u.Text(), u"zz");

    UNICODE_STRING source = View(u"abcd");
    // The same limit in the other direction: four bytes hold the text but not the zero after it.
    char narrow[4] = {'q', 'q', 'q', 'q'};
    ANSI_STRING n{0, sizeof(narrow), narrow};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&n, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(n.Length, 0);
    EXPECT_EQ(narrow[0], 'q');
}

TEST(RtlConvertStrings, UnicodeToAnsiReplacesCharactersBeyondLatin1) {
    // U+00C4 fits in one byte and is kept as 0xC4, while U+20AC has no Latin-1 byte and becomes
    // '?'.
    UNICODE_STRING source = View(u"\u00C4\u20ACz");
    ANSI_STRING a{};
    // TRUE makes the routine allocate the buffer, so the string starts out empty and has to be
    // released with RtlFreeAnsiString.
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&a, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(a.Buffer, a.Length), "\xC4?z");
    EXPECT_EQ(a.Buffer[a.Length], 0);
    RtlFreeAnsiString(&a);
    EXPECT_EQ(a.Buffer, nullptr);
    EXPECT_EQ(a.MaximumLength, 0);
}

// Counts what goes through the string allocator, to see that allocating
// conversions and the Free routines use it and nothing else.
struct CountingAllocator : ::testing::Test {
    // Static because the allocator callbacks are plain functions with no object to count in. The
    // count therefore outlives a single test, and SetUp has to reset it.
    static inline int live = 0;
    static PVOID Allocate(SIZE_T bytes) {
        ++live;
        return ::operator new(bytes);
    }
    static VOID Free(PVOID p) {
        --live;
        ::operator delete(p);
    }
    void SetUp() override {
        live = 0;
        RtlpSetStringAllocator(Allocate, Free);
    }
    void TearDown() override { RtlpSetStringAllocator(nullptr, nullptr); }
};

TEST_F(CountingAllocator, AllocatingConversionTakesItsBufferFromTheInstalledAllocator) {
    ANSI_STRING a;
    RtlInitAnsiString(&a, "device");
    UNICODE_STRING u{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(live, 1);
    // Six characters give 12 bytes, plus 2 for the terminator.
    EXPECT_EQ(u.MaximumLength, 14);
    EXPECT_EQ(std::u16string(u.Buffer, 6), u"device");
    RtlFreeUnicodeString(&u);
    EXPECT_EQ(live, 0);
    EXPECT_EQ(u.Buffer, nullptr);
}

TEST_F(CountingAllocator, FailedAllocationReportsNoMemoryAndLeavesTheDestination) {
    // Replaces the allocator that SetUp installed with one that always fails; a lambda without
    // captures converts to the function pointer needed here.
    RtlpSetStringAllocator([](SIZE_T) -> PVOID { return nullptr; }, Free);
    ANSI_STRING a;
    RtlInitAnsiString(&a, "x");
    UNICODE_STRING u{};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_NO_MEMORY);
    EXPECT_EQ(u.Buffer, nullptr);
}

TEST(RtlCopyStrings, CopyCutsAtTheDestinationsMaximumLength) {
    UNICODE_STRING source = View(u"abcdef");
    // Room for three characters, so the copy is cut to "abc" and the fourth storage element must
    // keep its marker.
    WritableString small(6);
    RtlCopyUnicodeString(&small.value, &source);
    EXPECT_EQ(small.Text(), u"abc");
    EXPECT_EQ(small.storage[3], u'#') << "no room for a terminator, none written";

    // The 12 bytes copied leave room within 20, so this time a terminator follows the text.
    WritableString roomy(20, u"old");
    RtlCopyUnicodeString(&roomy.value, &source);
    EXPECT_EQ(roomy.Text(), u"abcdef");
    EXPECT_EQ(roomy.storage[6], 0);

    // A null source empties the destination instead of being an error.
    RtlCopyUnicodeString(&roomy.value, nullptr);
    EXPECT_EQ(roomy.value.Length, 0);
}

TEST(RtlCopyStrings, AppendThatDoesNotFitFailsAndChangesNothing) {
    // 4 bytes in use plus 8 to append make 12, over the limit of 10. The append is refused as a
    // whole, not cut as a copy would be.
    WritableString s(10, u"ab");
    EXPECT_EQ(RtlAppendUnicodeToString(&s.value, u"cdef"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.Text(), u"ab");
    EXPECT_EQ(s.storage[2], u'#');

    UNICODE_STRING tail = View(u"cdef");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&s.value, &tail), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.Text(), u"ab");
}

TEST(RtlCopyStrings, AppendFillsTheBufferExactlyAndTerminatesOnlyWithRoom) {
    // The first append reaches 8 of 12 bytes and has room to terminate. The second overwrites that
    // terminator and ends at exactly 12, so the marker behind it survives.
    WritableString s(12, u"ab");
    ASSERT_EQ(RtlAppendUnicodeToString(&s.value, u"cd"), STATUS_SUCCESS);
    EXPECT_EQ(s.Text(), u"abcd");
    EXPECT_EQ(s.storage[4], 0);

    UNICODE_STRING tail = View(u"ef");
    ASSERT_EQ(RtlAppendUnicodeStringToString(&s.value, &tail), STATUS_SUCCESS);
    EXPECT_EQ(s.Text(), u"abcdef");
    EXPECT_EQ(s.value.Length, 12);
    EXPECT_EQ(s.storage[6], u'#');

    // Appending nothing succeeds even though the buffer is full.
    EXPECT_EQ(RtlAppendUnicodeToString(&s.value, u""), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&s.value, nullptr), STATUS_SUCCESS);
}

TEST(RtlNumbers, IntegerToStringInEverySupportedBase) {
    struct Case {
        ULONG value;
        ULONG base;
        const char16_t* text;
    };
    // Base 0 is treated as decimal, and hexadecimal digits come out in upper case without a
    // prefix.
    const Case cases[] = {
        {0, 10, u"0"},    {4294967295u, 10, u"4294967295"},
        {255, 16, u"FF"}, {0xDEADBEEF, 16, u"DEADBEEF"},
        {8, 8, u"10"},    {5, 2, u"101"},
        {42, 0, u"42"},   {0x80000000u, 2, u"10000000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        // Sized for the longest case: 32 binary digits take 64 bytes, plus 2 for the terminator.
        WritableString s(66);
        ASSERT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s.value), STATUS_SUCCESS) << c.value;
        EXPECT_EQ(s.Text(), c.text) << c.value << " base " << c.base;
    }
}

TEST(RtlNumbers, IntegerToStringRejectsABadBaseAndASmallBuffer) {
    WritableString s(20, u"keep");
    EXPECT_EQ(RtlIntegerToUnicodeString(7, 3, &s.value), STATUS_INVALID_PARAMETER);
    // The digits of 123 fill these 6 bytes, leaving none for the terminator; the 8 bytes of the
    // last case are just enough.
    WritableString tight(6, u"ke");
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &tight.value), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(tight.Text(), u"ke");
    WritableString exact(8);
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &exact.value), STATUS_SUCCESS);
}

TEST(RtlNumbers, StringToIntegerFollowsSignPrefixAndStopsAtTheFirstNonDigit) {
    struct Case {
        const char16_t* text;
        ULONG base;
        ULONG value;
    };
    // Base 0 takes the base from a 0x, 0o or 0b prefix, and decimal without one. An explicit base
    // does not skip a prefix: "0x1F" in base 16 reads the 0 and stops at the x. Reading "19" in
    // base 8 stops at the 9 and gives 1. Results wrap at 32 bits, so 4294967296 becomes 0. Text
    // without digits gives 0 and still succeeds.
    const Case cases[] = {
        {u"123", 10, 123}, {u"  42", 0, 42},       {u"-1", 10, 0xFFFFFFFFu},
        {u"+7", 0, 7},     {u"0x1F", 0, 31},       {u"0o17", 0, 15},
        {u"0b101", 0, 5},  {u"ff", 16, 255},       {u"12ab", 10, 12},
        {u"19", 8, 1},     {u"   ", 10, 0},        {u"xyz", 0, 0},
        {u"0x1F", 16, 0},  {u"4294967296", 10, 0},
    };
    for (const Case& c : cases) {
        UNICODE_STRING s = View(c.text);
        // A filler that no case expects, so a result of 0 shows that the routine really stored it.
        ULONG value = 0xCCCCCCCC;
        ASSERT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.value) << std::string(c.text, c.text + s.Length / 2) << " base " << c.base;
    }
    UNICODE_STRING s = View(u"1");
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 7, &value), STATUS_INVALID_PARAMETER);
}

TEST(RtlNumbers, StringToIntegerOfAnEmptyStringIsAnInvalidParameterAndLeavesTheValue) {
    const char16_t text[] = u"12";
    // The second entry has digits behind a zero Length, so it shows that Length, not the buffer's
    // content, makes a string empty.
    const UNICODE_STRING empties[] = {View(u""), {0, 6, const_cast<PWSTR>(text)}, {0, 0, nullptr}};
    for (const UNICODE_STRING& empty : empties) {
        for (ULONG base : {0u, 10u, 16u}) {
            ULONG value = 0xCCCCCCCC;
            EXPECT_EQ(RtlUnicodeStringToInteger(&empty, base, &value), STATUS_INVALID_PARAMETER) << "base " << base;
            EXPECT_EQ(value, 0xCCCCCCCCu);
        }
    }
}

TEST(RtlNumbers, StringToIntegerReadsOnlyTheCountedCharacters) {
    const char16_t text[] = u"12345";
    // Length 4 covers two of the five characters, so the digits after "12" must not be read.
    UNICODE_STRING s{4, 12, const_cast<PWSTR>(text)};
    ULONG value = 0;
    ASSERT_EQ(RtlUnicodeStringToInteger(&s, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 12u);
}

TEST(RtlCompareStrings, CaseInsensitiveComparisonFoldsAsciiAndLatin1) {
    UNICODE_STRING a = View(u"\\Device\\K\u00E4rtchen");
    UNICODE_STRING b = View(u"\\DEVICE\\K\u00C4RTCHEN");
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_EQ(RtlCompareUnicodeString(&a, &b, TRUE), 0);
    // Without folding, the first difference is 'e' (0x65) against 'E' (0x45), so the first string
    // sorts higher.
    EXPECT_GT(RtlCompareUnicodeString(&a, &b, FALSE), 0);
    // The upper case of U+00FF lies outside Latin-1. U+00F7 is the division sign, which sits among
    // the lower-case letters but has no upper case, so a fixed offset for the whole range would be
    // wrong.
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00FF'), u'\u0178');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00F7'), u'\u00F7');
}

TEST(RtlCompareStrings, OrderingAndPrefixesRespectLengths) {
    UNICODE_STRING abc = View(u"abc");
    UNICODE_STRING abcd = View(u"abcd");
    UNICODE_STRING abd = View(u"ABD");
    // With equal leading characters the shorter string sorts first.
    EXPECT_LT(RtlCompareUnicodeString(&abc, &abcd, FALSE), 0);
    EXPECT_GT(RtlCompareUnicodeString(&abcd, &abc, FALSE), 0);
    // The third character, c against d after folding, decides before the lengths matter.
    EXPECT_LT(RtlCompareUnicodeString(&abcd, &abd, TRUE), 0);
    EXPECT_FALSE(RtlEqualUnicodeString(&abc, &abcd, TRUE));

    UNICODE_STRING prefix = View(u"ABC");
    EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &abcd, TRUE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&prefix, &abcd, FALSE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&abcd, &abc, TRUE));
    UNICODE_STRING empty = View(u"");
    EXPECT_TRUE(RtlPrefixUnicodeString(&empty, &abc, FALSE));
}

TEST(RtlBoundedStrings, CopyAndCatCutTerminateAndReportOverflow) {
    WCHAR buffer[6];
    EXPECT_EQ(RtlStringCchCopyW(buffer, 6, u"hello"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"hello");
    // The Cch count is in characters and includes the terminator, so 6 leaves room for five of the
    // seven letters. The cut text is still terminated.
    EXPECT_EQ(RtlStringCchCopyW(buffer, 6, u"toolong"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buffer), u"toolo");
    EXPECT_EQ(RtlStringCbCopyW(buffer, sizeof(buffer), u"ab"), STATUS_SUCCESS);
    // "ab" leaves room for three more characters before the terminator, so the f is dropped.
    EXPECT_EQ(RtlStringCchCatW(buffer, 6, u"cdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buffer), u"abcde");
    // With a size of 0 not even a terminator could be written, so this is an invalid parameter,
    // not an overflow.
    EXPECT_EQ(RtlStringCchCopyW(buffer, 0, u"x"), STATUS_INVALID_PARAMETER);

    SIZE_T length = 99;
    EXPECT_EQ(RtlStringCbLengthW(buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    // The Cb form reports bytes without the terminator: five characters make 10.
    EXPECT_EQ(length, 10u);
    // No terminator within the three characters, so neither the length nor the place to append can
    // be found. The array is const, so the append must fail before it writes anything.
    const WCHAR unterminated[3] = {u'a', u'b', u'c'};
    EXPECT_EQ(RtlStringCchLengthW(unterminated, 3, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchCatW(const_cast<PWSTR>(unterminated), 3, u"x"), STATUS_INVALID_PARAMETER);
}

TEST(RtlMemory, CompareMemoryCountsTheEqualLeadingBytes) {
    const UCHAR a[] = {1, 2, 3, 4};
    const UCHAR b[] = {1, 2, 9, 4};
    // The count ends at the first difference; the equal fourth byte adds nothing.
    EXPECT_EQ(RtlCompareMemory(a, b, 4), 2u);
    EXPECT_EQ(RtlCompareMemory(a, a, 4), 4u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
    EXPECT_FALSE(RtlEqualMemory(a, b, 4));
    EXPECT_TRUE(RtlEqualMemory(a, b, 2));

    UCHAR overlap[] = {1, 2, 3, 4, 5};
    // The ranges overlap by three bytes. A plain ascending byte copy would read bytes it had
    // already overwritten and spread the 1 to the end; a correct move leaves 1, 1, 2, 3, 4.
    RtlMoveMemory(overlap + 1, overlap, 4);
    EXPECT_EQ(overlap[4], 4);
}

} // namespace
