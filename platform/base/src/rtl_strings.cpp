// Counted-string routines: initialisation, Latin-1/UTF-16 conversion, copying,
// appending, number conversion and comparison.
#include "ntrtl.h"

#include <algorithm>

namespace {

constexpr SIZE_T kMaxUnicodeBytes = 0xFFFE; // largest even USHORT
constexpr SIZE_T kMaxAnsiBytes = 0xFFFF;

// Scans without a bound, so the text must be non-null and NUL-terminated. The result counts
// characters, not bytes.
SIZE_T WideLength(PCWSTR text) {
    SIZE_T n = 0;
    while (text[n])
        ++n;
    return n;
}

// Rounds down, so an odd last byte is ignored: a Length of 5 gives 2 characters.
SIZE_T CharCount(PCUNICODE_STRING s) {
    return s->Length / sizeof(WCHAR);
}

// Writes a terminating NUL after the text when the buffer has room for it.
void TerminateIfRoom(PUNICODE_STRING s) {
    // The sum is computed as SIZE_T and cannot wrap as a USHORT would. With MaximumLength 8, a
    // Length of 6 puts the NUL at index 3, while a Length of 8 leaves the full buffer
    // unterminated, which a counted string allows.
    if (s->Length + sizeof(WCHAR) <= s->MaximumLength)
        s->Buffer[CharCount(s)] = 0;
}

WCHAR Fold(WCHAR c, BOOLEAN caseInsensitive) {
    return caseInsensitive ? RtlUpcaseUnicodeChar(c) : c;
}

// Knows nothing of the base in use: 'F' gives 15 even for decimal text. The 99 for other
// characters exceeds each supported base, so the caller's single test digit >= Base stops on both.
int DigitValue(WCHAR c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return 99;
}

// Base 0 is refused here; callers give it their own meaning, either before this test or beside it.
bool IsSupportedBase(ULONG base) {
    return base == 2 || base == 8 || base == 10 || base == 16;
}

} // namespace

// ---- initialising -----------------------------------------------------------------------

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    // The const is cast away only to fit the field type. The text must outlive the string, must
    // not be written through it if it is a literal, and must not go to RtlFreeUnicodeString, as it
    // did not come from the string allocator.
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    // The cap is 0xFFFC so that Length plus the NUL still fits an even USHORT. The text "abc"
    // gives Length 6 and MaximumLength 8.
    SIZE_T bytes = std::min(WideLength(SourceString) * sizeof(WCHAR), kMaxUnicodeBytes - sizeof(WCHAR));
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    // One byte per character here, so the cap is 0xFFFE and MaximumLength reaches 0xFFFF at most.
    SIZE_T bytes = std::min(std::strlen(SourceString), kMaxAnsiBytes - 1);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
}

VOID RtlInitString(PSTRING DestinationString, PCSZ SourceString) {
    RtlInitAnsiString(DestinationString, SourceString);
}

// ---- conversions --------------------------------------------------------------------------

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    if (!DestinationString || !SourceString)
        return STATUS_INVALID_PARAMETER;
    SIZE_T chars = SourceString->Length;
    SIZE_T needed = (chars + 1) * sizeof(WCHAR);
    // Checked before allocating and before the casts to USHORT. 32766 characters need 65534 bytes
    // and pass; 32767 need 65536, which a USHORT would cut to 0.
    if (needed > kMaxUnicodeBytes)
        return STATUS_INVALID_PARAMETER_2;

    // Work goes through local copies, and the destination's fields are stored only after the last
    // check, so a failure leaves them unchanged. When allocating, the old Buffer is replaced
    // without being freed; a caller that owns it must release it first.
    PWSTR buffer = DestinationString->Buffer;
    USHORT maximum = DestinationString->MaximumLength;
    if (AllocateDestinationString) {
        buffer = static_cast<PWSTR>(RtlpAllocateStringBuffer(needed));
        if (!buffer)
            return STATUS_NO_MEMORY;
        maximum = static_cast<USHORT>(needed);
    } else if (needed > maximum || !buffer) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // Going through UCHAR matters where char is signed: byte 0xE9 would otherwise be sign-extended
    // to 0xFFE9 instead of becoming U+00E9.
    for (SIZE_T i = 0; i < chars; ++i)
        buffer[i] = static_cast<UCHAR>(SourceString->Buffer[i]);
    buffer[chars] = 0;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = maximum;
    DestinationString->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    if (!DestinationString || !SourceString)
        return STATUS_INVALID_PARAMETER;
    // Each UTF-16 unit becomes one byte, so a surrogate pair turns into two '?' characters.
    SIZE_T chars = CharCount(SourceString);
    SIZE_T needed = chars + 1;
    if (needed > kMaxAnsiBytes)
        return STATUS_INVALID_PARAMETER_2;

    PCHAR buffer = DestinationString->Buffer;
    USHORT maximum = DestinationString->MaximumLength;
    // Follows the same order as the opposite conversion: get or check the buffer, fill it, then
    // store the fields.
    if (AllocateDestinationString) {
        buffer = static_cast<PCHAR>(RtlpAllocateStringBuffer(needed));
        if (!buffer)
            return STATUS_NO_MEMORY;
        maximum = static_cast<USHORT>(needed);
    } else if (needed > maximum || !buffer) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (SIZE_T i = 0; i < chars; ++i) {
        WCHAR c = SourceString->Buffer[i];
        buffer[i] = static_cast<CHAR>(c <= 0xFF ? c : u'?');
    }
    buffer[chars] = 0;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = maximum;
    DestinationString->Length = static_cast<USHORT>(chars);
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (!UnicodeString)
        return;
    // Accepts a null Buffer. Clearing the fields afterwards makes a second call on the same string
    // do nothing.
    RtlpFreeStringBuffer(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (!AnsiString)
        return;
    RtlpFreeStringBuffer(AnsiString->Buffer);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

// ---- copying and appending ----------------------------------------------------------------

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString || !SourceString->Buffer) {
        // Only Length changes: the buffer keeps its old characters and no NUL is written, so
        // readers must go by Length.
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength);
    // Keeps whole characters only. With a source Length of 10 and a MaximumLength of 7, the
    // minimum 7 becomes 6: three characters are copied and no NUL fits.
    bytes &= ~static_cast<USHORT>(1);
    // Source and destination may share a buffer, which memmove permits and memcpy would not.
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    TerminateIfRoom(DestinationString);
}

namespace {

NTSTATUS AppendBytes(PUNICODE_STRING destination, PCWSTR source, SIZE_T bytes) {
    // Returns before touching the destination, so an empty source adds no terminating NUL either.
    if (bytes == 0)
        return STATUS_SUCCESS;
    // The NUL is not counted: text that fills the buffer exactly is accepted and left
    // unterminated. The sum is a SIZE_T and cannot wrap.
    if (destination->Length + bytes > destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    // The write position comes from the old Length, so Length must be updated after the move and
    // before TerminateIfRoom uses it.
    std::memmove(destination->Buffer + CharCount(destination), source, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    TerminateIfRoom(destination);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (!Source)
        return STATUS_SUCCESS;
    return AppendBytes(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (!Source || !Source->Buffer)
        return STATUS_SUCCESS;
    // Drops an odd last byte so that Length stays even. The byte count is taken before the
    // destination changes, so a string can be appended to itself.
    return AppendBytes(Destination, Source->Buffer, Source->Length & ~1u);
}

// ---- numbers ------------------------------------------------------------------------------

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0)
        Base = 10;
    if (!IsSupportedBase(Base))
        return STATUS_INVALID_PARAMETER;

    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    // 32 digits is the longest result, a value with its top bit set in base 2.
    WCHAR reversed[32];
    SIZE_T count = 0;
    // Digits come out lowest first and are turned round below: 26 in base 16 yields 'A', then '1',
    // and is stored as "1A". The test at the end lets the value 0 still produce one digit.
    do {
        reversed[count++] = kDigits[Value % Base];
        Value /= Base;
    } while (Value != 0);

    // Nothing is written before this test, which keeps the string unchanged on failure. "1A" needs
    // 6 bytes including its NUL.
    if ((count + 1) * sizeof(WCHAR) > String->MaximumLength || !String->Buffer)
        return STATUS_BUFFER_OVERFLOW;
    for (SIZE_T i = 0; i < count; ++i)
        String->Buffer[i] = reversed[count - 1 - i];
    String->Buffer[count] = 0;
    String->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    if (!String || !Value || (Base != 0 && !IsSupportedBase(Base)))
        return STATUS_INVALID_PARAMETER;
    // An empty string holds no number at all, unlike one whose text has no digits.
    if (CharCount(String) == 0)
        return STATUS_INVALID_PARAMETER;

    const WCHAR* p = String->Buffer;
    const WCHAR* end = p + CharCount(String);
    // Blanks are all code units up to U+0020, so tabs, line ends and embedded NULs are skipped as
    // well.
    while (p < end && *p <= u' ')
        ++p;
    bool negative = false;
    // Takes one sign only; in "+-5" the '-' is then no digit and the result is 0.
    if (p < end && (*p == u'+' || *p == u'-')) {
        negative = *p == u'-';
        ++p;
    }
    if (Base == 0) {
        Base = 10;
        // The prefix is looked for after the sign, so "-0x10" is read as minus 16. With an
        // explicit base 16 it is not recognised: "0x10" stops at the 'x' and gives 0.
        if (end - p >= 2 && p[0] == u'0') {
            WCHAR marker = RtlDowncaseUnicodeChar(p[1]);
            ULONG prefixBase = marker == u'x' ? 16 : marker == u'o' ? 8 : marker == u'b' ? 2 : 0;
            if (prefixBase) {
                Base = prefixBase;
                p += 2;
            }
        }
    }
    ULONG result = 0;
    for (; p < end; ++p) {
        int digit = DigitValue(*p);
        if (digit >= static_cast<int>(Base))
            break;
        // Unsigned arithmetic wraps by definition, so "4294967297" gives 1. Negation wraps
        // likewise: "-1" is stored as 0xFFFFFFFF.
        result = result * Base + static_cast<ULONG>(digit);
    }
    *Value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

// ---- comparing ----------------------------------------------------------------------------

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    WCHAR c = SourceCharacter;
    if (c >= u'a' && c <= u'z')
        return static_cast<WCHAR>(c - 0x20);
    // U+00F7 is the division sign, not a letter; subtracting 0x20 would turn it into the
    // multiplication sign U+00D7.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<WCHAR>(c - 0x20);
    // The capital of this letter lies outside Latin-1, so the fixed distance of 0x20 does not
    // apply.
    if (c == 0xFF)
        return 0x178;
    return c;
}

WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter) {
    WCHAR c = SourceCharacter;
    if (c >= u'A' && c <= u'Z')
        return static_cast<WCHAR>(c + 0x20);
    // The mirror of the upper-case mapping, leaving out U+00D7 for the same reason. U+00DF lies
    // outside the range and stays as it is.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return static_cast<WCHAR>(c + 0x20);
    if (c == 0x178)
        return 0xFF;
    return c;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    SIZE_T n1 = CharCount(String1);
    SIZE_T n2 = CharCount(String2);
    SIZE_T common = std::min(n1, n2);
    for (SIZE_T i = 0; i < common; ++i) {
        // Widening to LONG makes the difference of two 16-bit units exact and signed. Folding goes
        // to upper case, which affects order: '_' (0x5F) sorts before 'a' (0x61) as is, but after
        // it once 'a' is folded to 0x41.
        LONG a = Fold(String1->Buffer[i], CaseInSensitive);
        LONG b = Fold(String2->Buffer[i], CaseInSensitive);
        if (a != b)
            return a - b;
    }
    // With an equal common part the shorter string sorts first: "ab" against "abcd" gives -2.
    // Callers should use only the sign.
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // Folding maps one unit to one unit, so different lengths can never compare equal and the scan
    // is spared.
    if (CharCount(String1) != CharCount(String2))
        return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // String1 is the prefix and String2 the text searched; an empty String1 is a prefix of
    // anything.
    SIZE_T prefixChars = CharCount(String1);
    if (prefixChars > CharCount(String2))
        return FALSE;
    for (SIZE_T i = 0; i < prefixChars; ++i)
        if (Fold(String1->Buffer[i], CaseInSensitive) != Fold(String2->Buffer[i], CaseInSensitive))
            return FALSE;
    return TRUE;
}

// ---- bounded NUL-terminated strings -------------------------------------------------------

namespace {

// One above the largest permitted count, so it can never be mistaken for a real length.
constexpr SIZE_T kNoTerminator = static_cast<SIZE_T>(NTSTRSAFE_MAX_CCH) + 1;

// Characters before the NUL, or kNoTerminator when there is none within the
// first `limit` characters.
SIZE_T BoundedLength(PCWSTR text, SIZE_T limit) {
    for (SIZE_T n = 0; n < limit; ++n)
        if (text[n] == 0)
            return n;
    return kNoTerminator;
}

// Zero is refused because even an empty result needs room for its NUL; CopyBounded depends on
// this.
bool IsValidCount(SIZE_T count) {
    return count != 0 && count <= NTSTRSAFE_MAX_CCH;
}

// Copies source into room characters (room >= 1) and always NUL-terminates.
NTSTATUS CopyBounded(PWSTR destination, SIZE_T room, PCWSTR source) {
    SIZE_T i = 0;
    // The test i + 1 < room reserves the last place for the NUL. With room 4, "abcd" is stored as
    // "abc" and the leftover 'd' makes the result STATUS_BUFFER_OVERFLOW, while "abc" fits
    // exactly.
    for (; i + 1 < room && source[i]; ++i)
        destination[i] = source[i];
    destination[i] = 0;
    return source[i] ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

} // namespace

NTSTATUS RtlStringCchLengthW(PCWSTR String, SIZE_T MaxCount, SIZE_T* Length) {
    // A null string, a bad count and a missing NUL all end up as kNoTerminator, so one test below
    // covers the three failures.
    SIZE_T n = (String && IsValidCount(MaxCount)) ? BoundedLength(String, MaxCount) : kNoTerminator;
    bool valid = n != kNoTerminator;
    if (Length)
        *Length = valid ? n : 0;
    return valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS RtlStringCbLengthW(PCWSTR String, SIZE_T MaxBytes, SIZE_T* Length) {
    SIZE_T chars = 0;
    // An odd byte count is rounded down, so 7 bytes allow 3 characters, and 1 byte becomes a count
    // of 0 and is refused. On failure chars is set to 0, and so is the caller's length.
    NTSTATUS status = RtlStringCchLengthW(String, MaxBytes / sizeof(WCHAR), &chars);
    if (Length)
        *Length = chars * sizeof(WCHAR);
    return status;
}

NTSTATUS RtlStringCchCopyW(PWSTR Destination, SIZE_T DestinationCount, PCWSTR Source) {
    if (!Destination || !IsValidCount(DestinationCount))
        return STATUS_INVALID_PARAMETER;
    // A null source counts as empty text, so the destination becomes an empty string and the call
    // succeeds.
    return CopyBounded(Destination, DestinationCount, Source ? Source : u"");
}

NTSTATUS RtlStringCbCopyW(PWSTR Destination, SIZE_T DestinationBytes, PCWSTR Source) {
    return RtlStringCchCopyW(Destination, DestinationBytes / sizeof(WCHAR), Source);
}

NTSTATUS RtlStringCchCatW(PWSTR Destination, SIZE_T DestinationCount, PCWSTR Source) {
    if (!Destination || !IsValidCount(DestinationCount))
        return STATUS_INVALID_PARAMETER;
    // The search stays within the buffer, and a length found is below DestinationCount, so at
    // least one character of room remains for CopyBounded. A destination without a NUL is refused
    // unchanged.
    SIZE_T used = BoundedLength(Destination, DestinationCount);
    if (used == kNoTerminator)
        return STATUS_INVALID_PARAMETER;
    // Only the room after the existing text is offered. Appending "def" to "abc" with a count of 6
    // leaves room 3: the result is "abcde" with STATUS_BUFFER_OVERFLOW.
    return CopyBounded(Destination + used, DestinationCount - used, Source ? Source : u"");
}

NTSTATUS RtlStringCbCatW(PWSTR Destination, SIZE_T DestinationBytes, PCWSTR Source) {
    return RtlStringCchCatW(Destination, DestinationBytes / sizeof(WCHAR), Source);
}
