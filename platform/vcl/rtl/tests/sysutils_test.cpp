// Format, the number conversions with the locale's separators, rounding, the
// string helpers and the clock, checked against Delphi's documented results.
#include <SysUtils.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

const TFormatSettings kGerman{',', '.', '.', ':'};
const TFormatSettings kEnglish{'.', ',', '/', ':'};

TEST(FormatTest, DirectivesGiveDelphisTexts) {
    struct Case {
        const char* format;
        std::initializer_list<TVarRec> args;
        const char* expected;
    };
    // Some rows need a word. A plain %s after an indexed one continues from that index, so "%1:s
    // %0:s %s" ends with argument 1 again. A star takes the width or precision from the arguments:
    // {4, 7} prints 7 in four columns. Halves round away from zero, so 2.25 gives "2.3" and 0.5
    // gives "1", unlike Round. A negative number that rounds to zero loses its sign. %u and %x
    // show -1 as its 32-bit pattern.
    const Case cases[] = {
        {"%d", {42}, "42"},
        {"%d", {-7}, "-7"},
        {"%.3d", {5}, "005"},
        {"%.3d", {-5}, "-005"},
        {"%5d|%-5d|", {12, 34}, "   12|34   |"},
        {"%u", {-1}, "4294967295"},
        {"%x", {255}, "FF"},
        {"%.4x", {255}, "00FF"},
        {"%x", {-1}, "FFFFFFFF"},
        {"%s and %s", {"a", "b"}, "a and b"},
        {"%.2s", {"abcdef"}, "ab"},
        {"%s", {'c'}, "c"},
        {"%1:s %0:s %s", {"x", "y"}, "y x y"},
        {"%*d", {4, 7}, "   7"},
        {"%.*f", {1, 2.25}, "2.3"},
        {"100%%", {}, "100%"},
        {"%f", {2.5}, "2.50"},
        {"%.1f", {12.5}, "12.5"},
        {"%.0f", {0.5}, "1"},
        {"%.2f", {0.125}, "0.13"},
        {"%.2f", {-0.001}, "0.00"},
        {"%n", {1234567.891}, "1,234,567.89"},
        {"%e", {1234.5}, "1.23450000000000E+003"},
        {"%.3e", {-0.000123456}, "-1.23E-004"},
        {"%g", {0.5}, "0.5"},
        {"%g", {1e20}, "1E20"},
        {"Load %s Setup", {"Halyx CX 824"}, "Load Halyx CX 824 Setup"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Format(c.format, c.args, kEnglish), c.expected) << c.format;
}

TEST(FormatTest, StringArgumentsOfEveryKind) {
    String name = "Halyx";
    std::string_view view = "CX";
    EXPECT_EQ(Format("%s %s %d", {name, view, 824}), "Halyx CX 824");
    EXPECT_EQ(Format("%s", {String("tmp")}), "tmp");
}

TEST(FormatTest, FloatsUseTheGivenDecimalSeparator) {
    EXPECT_EQ(Format("%.1f", {12.5}, kGerman), "12,5");
    EXPECT_EQ(Format("%n", {1234.5}, kGerman), "1.234,50");
    EXPECT_EQ(FloatToStr(0.25, kGerman), "0,25");
}

TEST(FormatTest, MismatchedOrMissingArgumentsRaiseConvertErrors) {
    // Numbers are not converted between kinds: %d refuses a float and %f refuses an integer.
    EXPECT_THROW(Format("%d", {1.5}), EConvertError);
    EXPECT_THROW(Format("%f", {1}), EConvertError);
    EXPECT_THROW(Format("%s", {3}), EConvertError);
    // The second %d has no argument left.
    EXPECT_THROW(Format("%d %d", {3}), EConvertError);
    EXPECT_THROW(Format("%q", {3}), EConvertError);
    EXPECT_THROW(Format("abc %", {3}), EConvertError);
    try {
        Format("%d", {"x"});
        FAIL();
    } catch (const Exception& e) {
        // The message quotes the format string, which helps to find the faulty call.
        EXPECT_EQ(e.Message(), "Format '%d' invalid or incompatible with argument");
        EXPECT_EQ(e.ClassName(), "EConvertError");
    }
}

TEST(FloatTextTest, GeneralFixedAndExponentFormats) {
    struct Case {
        double value;
        TFloatFormat format;
        int precision;
        int digits;
        const char* expected;
    };
    // Precision counts significant digits. With ffFixed and ffNumber, digits counts decimals; with
    // ffExponent it is the least width of the exponent. 123456 needs six digits before the point
    // but has a precision of 4, so ffFixed falls back to "1.235E5". 99.96 with one decimal carries
    // over to "100.0". ffGeneral keeps 0.0001 as it is and turns to an exponent at 0.00001.
    const Case cases[] = {
        {0.1, ffGeneral, 15, 0, "0.1"},
        {1.0 / 3.0, ffGeneral, 15, 0, "0.333333333333333"},
        {100, ffGeneral, 15, 0, "100"},
        {123456789012345678.0, ffGeneral, 15, 0, "1.23456789012346E17"},
        {0.00001, ffGeneral, 15, 0, "1E-5"},
        {0.0001, ffGeneral, 15, 0, "0.0001"},
        {-2.5, ffGeneral, 15, 0, "-2.5"},
        {0, ffGeneral, 15, 0, "0"},
        {12.345, ffFixed, 8, 2, "12.35"},
        {1000.0 / 44100 * 32, ffFixed, 7, 1, "0.7"},
        {99.96, ffFixed, 8, 1, "100.0"},
        {123456.0, ffFixed, 4, 2, "1.235E5"},
        {1234.5, ffExponent, 4, 2, "1.235E+03"},
        {-1234567.0, ffNumber, 15, 0, "-1,234,567"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FloatToStrF(c.value, c.format, c.precision, c.digits, kEnglish), c.expected) << c.value;
    EXPECT_EQ(FloatToStr(NAN), "NAN");
    EXPECT_EQ(FloatToStr(-INFINITY), "-INF");
}

TEST(FloatTextTest, StrToFloatTakesOnlyTheLocalesSeparator) {
    // Blanks on both sides are accepted here, while StrToInt refuses trailing ones.
    EXPECT_DOUBLE_EQ(StrToFloat(" 12,5 ", kGerman), 12.5);
    EXPECT_DOUBLE_EQ(StrToFloat("-1,5E2", kGerman), -150.0);
    EXPECT_DOUBLE_EQ(StrToFloat("12.5", kEnglish), 12.5);
    // The 7 is a marker: failed conversions must leave the variable untouched, which is checked
    // after the last of them.
    Extended value = 7;
    // Under the German settings the point is not skipped as a thousands separator either; "12.5"
    // is refused, not read as 125.
    EXPECT_FALSE(TryStrToFloat("12.5", value, kGerman));
    EXPECT_FALSE(TryStrToFloat("", value, kEnglish));
    EXPECT_FALSE(TryStrToFloat("1e999", value, kEnglish));
    // C's strtod would accept "nan" and "0x10", so a conversion built on it has to reject them
    // itself.
    EXPECT_FALSE(TryStrToFloat("nan", value, kEnglish));
    EXPECT_FALSE(TryStrToFloat("0x10", value, kEnglish));
    EXPECT_EQ(value, 7);
    EXPECT_THROW(StrToFloat("abc", kEnglish), EConvertError);
}

TEST(RoundTest, HalvesGoToTheEvenNeighbour) {
    struct Case {
        double value;
        Int64 expected;
    };
    // Only exact halves go to the even neighbour: 2.5 gives 2, but 2.5001 gives 3. A double still
    // holds 1e15 + 0.5 exactly, so that row is a true half too.
    const Case cases[] = {{0.5, 0},   {1.5, 2},   {2.5, 2},    {-0.5, 0}, {-1.5, -2}, {-2.5, -2}, {2.4999, 2},
                          {2.5001, 3}, {793.8, 794}, {-793.8, -794}, {441.0, 441}, {1e15 + 0.5, 1000000000000000}};
    for (const Case& c : cases)
        EXPECT_EQ(Round(c.value), c.expected) << c.value;
    EXPECT_EQ(Trunc(-2.7), -2);
    // 1e19 lies beyond the largest Int64, about 9.22e18.
    EXPECT_THROW(Round(1e19), EInvalidOp);
    EXPECT_THROW(Trunc(NAN), EInvalidOp);
}

TEST(IntegerTextTest, StrToIntAcceptsDecimalAndHexAndRejectsTheRest) {
    EXPECT_EQ(StrToInt("  -42"), -42);
    EXPECT_EQ(StrToInt("+7"), 7);
    EXPECT_EQ(StrToInt("$FF"), 255);
    EXPECT_EQ(StrToInt("0x10"), 16);
    // Eight hex digits are taken as a 32-bit pattern, so this is -1, while the decimal 2147483648
    // is out of range below.
    EXPECT_EQ(StrToInt("$FFFFFFFF"), -1);
    EXPECT_EQ(StrToInt("2147483647"), 2147483647);
    // Written as a subtraction because the literal 2147483648 does not fit an int.
    EXPECT_EQ(StrToInt("-2147483648"), -2147483647 - 1);
    // The default -99 differs from what any of these texts might partly parse to, such as 12 or 1.
    for (const char* bad : {"", " ", "12 ", "1.5", "2147483648", "-2147483649", "abc", "$", "-", "99999999999999999999"})
        EXPECT_EQ(StrToIntDef(bad, -99), -99) << bad;
    try {
        StrToInt("x1");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'x1' is not a valid integer value");
    }
    EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(IntToStr(-12), "-12");
    EXPECT_EQ(IntToHex(255, 4), "00FF");
    // The second argument is a minimum; longer results are not cut.
    EXPECT_EQ(IntToHex(-1, 2), "FFFFFFFF");
}

TEST(StringHelpersTest, TrimCaseCompareAndReplace) {
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(TrimLeft("  a "), "a ");
    EXPECT_EQ(TrimRight("  a "), "  a");
    // Only ASCII letters change case, so the ä stays small.
    EXPECT_EQ(UpperCase("abc-Gerät"), "ABC-GERäT");
    EXPECT_EQ(LowerCase("ABC"), "abc");
    EXPECT_LT(CompareText("abc", "ABD"), 0);
    EXPECT_EQ(CompareText("Snaps", "SNAPS"), 0);
    EXPECT_GT(CompareText("abcd", "ABC"), 0);
    EXPECT_TRUE(SameText("Snaps\\W", "snaps\\w"));
    // CompareStr goes by character codes, where capital B (66) comes before small a (97).
    EXPECT_LT(CompareStr("B", "a"), 0);
    // Positions count from 1, which leaves 0 free to mean not found.
    EXPECT_EQ(Pos("b", "abcb"), 2);
    EXPECT_EQ(Pos("x", "abc"), 0);
    EXPECT_EQ(Copy("abcdef", 2, 3), "bcd");
    // A count beyond the end is cut to what is there, and a start beyond the end gives an empty
    // string.
    EXPECT_EQ(Copy("abc", 3, 10), "c");
    EXPECT_EQ(Copy("abc", 4, 1), "");
    EXPECT_EQ(StringReplace("aXbxc", "x", "-", rfReplaceAll | rfIgnoreCase), "a-b-c");
    EXPECT_EQ(StringReplace("axbxc", "x", "-", 0), "a-bxc");
    EXPECT_EQ(QuotedStr("it's"), "'it''s'");
}

TEST(StringHelpersTest, FileNameParts) {
    EXPECT_EQ(ExtractFilePath("C:\\dir\\file.mxi"), "C:\\dir\\");
    EXPECT_EQ(ExtractFileDir("C:\\dir\\file.mxi"), "C:\\dir");
    // The root keeps its backslash, because "C:" alone means the current directory of that drive.
    EXPECT_EQ(ExtractFileDir("C:\\file.mxi"), "C:\\");
    EXPECT_EQ(ExtractFileName("C:\\dir\\file.mxi"), "file.mxi");
    // A dot in a directory name does not start an extension; ChangeFileExt below keeps to the same
    // rule.
    EXPECT_EQ(ExtractFileExt("C:\\d.ir\\file"), "");
    EXPECT_EQ(ExtractFileExt("file.tar.mxi"), ".mxi");
    EXPECT_EQ(ChangeFileExt("C:\\dir\\file.txt", ".mxi"), "C:\\dir\\file.mxi");
    EXPECT_EQ(ChangeFileExt("C:\\d.ir\\file", ".mxi"), "C:\\d.ir\\file.mxi");
    EXPECT_EQ(IncludeTrailingPathDelimiter("C:\\dir"), "C:\\dir\\");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("C:\\dir\\"), "C:\\dir");
}

TEST(ClockTest, DatesCountFromTheEndOf1899AndTheClockCanBeSet) {
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0);
    EXPECT_EQ(EncodeDate(2000, 1, 1), 36526);
    EXPECT_EQ(EncodeDate(1899, 12, 29), -1);
    EXPECT_THROW(EncodeDate(2001, 2, 29), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
    // The round trip covers 29 February 2000 (36585), the last day of 2099 (73050), a day before
    // the epoch (-1) and days on either side of the end of February 1900 (59 and 61), which had no
    // 29th.
    for (TDateTime day : {0.0, 36526.0, 36585.0, 73050.0, -1.0, 59.0, 61.0}) {
        Word y, m, d;
        DecodeDate(day, y, m, d);
        EXPECT_EQ(EncodeDate(y, m, d), day);
    }
    Word y, m, d;
    DecodeDate(EncodeDate(2024, 2, 29), y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, 20240229);

    // The date is the whole part and the time a fraction of a day, so adding them gives one
    // moment.
    TDateTime fixed = EncodeDate(2026, 12, 19) + EncodeTime(6, 30, 15, 250);
    SetClock([fixed] { return fixed; });
    EXPECT_EQ(Now(), fixed);
    EXPECT_EQ(Date(), EncodeDate(2026, 12, 19));
    Word h, min, s, ms;
    DecodeTime(Time(), h, min, s, ms);
    // Packing the four parts into one number checks them together. The fraction is inexact, so
    // DecodeTime has to round to reach 250 ms and not 249.
    EXPECT_EQ(h * 10000000 + min * 100000 + s * 1000 + ms, 6 * 10000000 + 30 * 100000 + 15 * 1000 + 250);
    // Null drops the fixed clock, so that later tests do not see it.
    SetClock(nullptr);
    EXPECT_GT(Now(), EncodeDate(2020, 1, 1));
}

TEST(ExceptionTest, ClassNamesAndAbort) {
    try {
        Abort();
    } catch (const Exception& e) {
        EXPECT_EQ(e.ClassName(), "EAbort");
    }
    ERangeError range("out");
    // The cast shows that a handler for EIntError would also catch an ERangeError.
    EXPECT_NE(dynamic_cast<EIntError*>(&range), nullptr);
    EXPECT_STREQ(range.what(), "out");
}

} // namespace
