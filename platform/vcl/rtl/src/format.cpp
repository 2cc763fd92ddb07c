// Format and the conversions between numbers and text, with the separators of
// the user's locale.
#include <SysUtils.hpp>

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

// Converts numbers to text and back. On the output side a double becomes a sign, a digit string
// and an exponent, is rounded once on those digits, and is then laid out in fixed or exponent
// form. Format walks its pattern with a cursor into the arguments and has one helper turn an
// argument into text before padding it. On the input side the Try functions do the parsing and
// report failure by returning false, while their raising and fallback variants wrap them.
// Overloads without a settings parameter read the global FormatSettings when called. Round and
// Trunc at the end turn floating values into 64-bit integers with a range check.
TFormatSettings GetLocaleFormatSettings() {
    TFormatSettings settings;
    // An empty name takes the locale from the user's environment, in an object of its own, so the
    // process-wide locale stays as it is. If that fails, the settings keep their defaults.
    locale_t locale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (!locale)
        return settings;
    const char* radix = nl_langinfo_l(RADIXCHAR, locale);
    const char* thousands = nl_langinfo_l(THOUSEP, locale);
    // The separator goes into a single char, so one that takes several bytes, such as a UTF-8
    // no-break space, is passed over and the default stays.
    if (radix && radix[0] && !radix[1])
        settings.DecimalSeparator = radix[0];
    if (thousands && thousands[0] && !thousands[1])
        settings.ThousandSeparator = thousands[0];
    else if (settings.DecimalSeparator == ',')
        settings.ThousandSeparator = '.';
    // The strings from nl_langinfo_l belong to the locale object, so it may be freed only after
    // their characters have been copied.
    freelocale(locale);
    return settings;
}

// Filled once at program start. It can be assigned to, and later calls of the overloads without a
// settings parameter then use the new values.
TFormatSettings FormatSettings = GetLocaleFormatSettings();

namespace {

// A finite number as sign, decimal digits and exponent: value = 0.digits x 10^exponent.
// digits has no leading zero; it is empty for zero.
struct Decimal {
    // Stays set when rounding leaves no digits, so callers go through Sign rather than testing
    // this alone.
    bool negative = false;
    // May be zero or negative: 0.05 has the digits 5 and the exponent -1.
    int exponent = 0;
    std::string digits;
};

// The 18 significant digits of the value, from which every format rounds.
Decimal DecimalOf(double value) {
    Decimal decimal;
    decimal.negative = std::signbit(value);
    // Zero has no first significant digit, so it is kept as an empty digit string with exponent 0.
    // The sign of -0.0 is recorded but Sign does not print it.
    if (value == 0)
        return decimal;
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17e", std::fabs(value));
    // d.ddddddddddddddddde[+-]x
    decimal.digits.push_back(buffer[0]);
    // The offsets follow from the fixed layout: one digit, the point at index 1, 17 digits from
    // index 2, 'e' at index 19 and the signed exponent from index 20.
    decimal.digits.append(buffer + 2, 17);
    // One is added because the point moves from after the first digit to before it: 1234.5 prints
    // as 1.2345e+03 and becomes 0.12345 x 10^4.
    decimal.exponent = std::atoi(buffer + 20) + 1;
    return decimal;
}

// Keeps count digits (count <= 0 leaves zero or, by rounding up, one digit),
// rounding half away from zero, and drops the trailing zeros.
void RoundTo(Decimal& decimal, int count) {
    // With at least as many digits wanted as there are, nothing is rounded and only the trailing
    // zeros go. This also keeps digits[count] inside the string.
    if (count < static_cast<int>(decimal.digits.size())) {
        // Only the first dropped digit decides. A negative count means the first digit lies more
        // than one place below the last kept position, so the value cannot round up.
        bool up = count >= 0 && decimal.digits[count] >= '5';
        decimal.digits.resize(std::max(count, 0));
        if (up) {
            int i = count - 1;
            while (i >= 0 && decimal.digits[i] == '9')
                decimal.digits[i--] = '0';
            if (i >= 0) {
                ++decimal.digits[i];
            } else {
                // The carry ran past the first digit, or no digit was kept. Rounding 0.996 to two
                // digits turns 99 into 00, then 100 with exponent 1, which is 1 once the zeros are
                // trimmed. Rounding 0.6 to none gives 1 in the same way.
                decimal.digits.insert(decimal.digits.begin(), '1');
                ++decimal.exponent;
            }
        } else if (count < 0 && !decimal.digits.empty()) {
            decimal.digits.clear();
        }
    }
    while (!decimal.digits.empty() && decimal.digits.back() == '0')
        decimal.digits.pop_back();
    // Brings a value that rounded away to the same form as a true zero, so the layout code does
    // not see a leftover exponent.
    if (decimal.digits.empty())
        decimal.exponent = 0;
}

// Positions outside the stored digits read as '0'. The layout functions rely on this for the zeros
// right after the point and for trailing zeros that RoundTo removed.
char DigitAt(const Decimal& decimal, int index) {
    return index >= 0 && index < static_cast<int>(decimal.digits.size()) ? decimal.digits[index] : '0';
}

// The sign only for a number that stays non-zero after rounding.
String Sign(const Decimal& decimal) {
    // For example, -0.001 with two decimals rounds to no digits and prints as 0.00 without a
    // minus.
    return decimal.negative && !decimal.digits.empty() ? "-" : "";
}

// Expects a decimal already rounded to the wanted decimals, since digits beyond them are simply
// not printed.
String FixedText(const Decimal& decimal, int decimals, bool thousands, const TFormatSettings& settings) {
    String integral;
    // A value below 1 has an exponent of 0 or less and still gets a single '0' before the
    // separator.
    int integralDigits = std::max(decimal.exponent, 1);
    for (int i = 0; i < integralDigits; ++i) {
        // The test counts the digits still to come, so groups are formed from the right: with 7
        // digits a separator goes before indexes 1 and 4, as in 1,234,567.
        if (thousands && i > 0 && (integralDigits - i) % 3 == 0)
            integral.push_back(settings.ThousandSeparator);
        integral.push_back(decimal.exponent > 0 ? DigitAt(decimal, i) : '0');
    }
    String text = Sign(decimal) + integral;
    if (decimals > 0) {
        text.push_back(settings.DecimalSeparator);
        // The decimals start at index exponent. For 0.05 the exponent is -1, so index -1 reads as
        // '0' and index 0 gives the 5.
        for (int i = 0; i < decimals; ++i)
            text.push_back(DigitAt(decimal, decimal.exponent + i));
    }
    return text;
}

// d.ddd with exactly precision digits (or as many as there are, when trimmed),
// "E", the exponent's sign ('+' only when forced) and at least exponentDigits digits.
String ExponentText(const Decimal& decimal, int precision, int exponentDigits, bool forceSign, bool trimmed,
                    const TFormatSettings& settings) {
    String text = Sign(decimal);
    text.push_back(DigitAt(decimal, 0));
    int fraction = trimmed ? std::max(static_cast<int>(decimal.digits.size()) - 1, 0) : precision - 1;
    if (fraction > 0) {
        text.push_back(settings.DecimalSeparator);
        for (int i = 1; i <= fraction; ++i)
            text.push_back(DigitAt(decimal, i));
    }
    // Undoes the shift of the 0.digits form: 12345 is held with exponent 5 and written as
    // 1.2345E4.
    int exponent = decimal.digits.empty() ? 0 : decimal.exponent - 1;
    text.push_back('E');
    if (exponent < 0)
        text.push_back('-');
    else if (forceSign)
        text.push_back('+');
    String magnitude = std::to_string(std::abs(exponent));
    if (static_cast<int>(magnitude.size()) < exponentDigits)
        magnitude.insert(0, exponentDigits - magnitude.size(), '0');
    return text + magnitude;
}

String FloatText(double value, TFloatFormat format, int precision, int digits, const TFormatSettings& settings) {
    // NaN and infinities must leave here, because DecimalOf cuts fixed positions out of a printed
    // number.
    if (std::isnan(value))
        return "NAN";
    if (std::isinf(value))
        return value < 0 ? "-INF" : "INF";
    // DecimalOf supplies 18 digits, so a higher precision would have nothing to show, and at least
    // one digit is needed.
    precision = std::clamp(precision, 1, 18);
    Decimal decimal = DecimalOf(value);
    switch (format) {
    case ffExponent:
        RoundTo(decimal, precision);
        return ExponentText(decimal, precision, std::clamp(digits, 0, 4), true, false, settings);
    case ffFixed:
    case ffNumber:
    case ffCurrency: {
        digits = std::clamp(digits, 0, 18);
        // More integral digits than the precision allows would end in invented zeros, so the
        // exponent form is used: 1e20 at precision 18 gives 1E20.
        if (decimal.exponent > precision) {
            RoundTo(decimal, precision);
            return ExponentText(decimal, precision, 0, false, true, settings);
        }
        // Digits before the point plus wanted decimals give the count to keep: 1234.5678 with two
        // decimals keeps 4 + 2 digits, 1234.57. The precision caps this, and decimals beyond it
        // print as zeros.
        RoundTo(decimal, std::min(precision, decimal.exponent + digits));
        return FixedText(decimal, digits, format != ffFixed, settings);
    }
    case ffGeneral:
        break;
    }
    RoundTo(decimal, precision);
    if (decimal.digits.empty())
        return "0";
    // Tested after rounding, which can raise the exponent. At precision 15, 0.0001 has exponent -3
    // and stays fixed, while 0.00001 has -4 and becomes 1E-5.
    if (decimal.exponent > precision || decimal.exponent < -3)
        return ExponentText(decimal, precision, std::clamp(digits, 0, 4), false, true, settings);
    // Just enough decimals to show the remaining digits: 0.0001 has one digit and exponent -3, so
    // four decimals. Whole numbers get none.
    int decimals = std::max(static_cast<int>(decimal.digits.size()) - decimal.exponent, 0);
    return FixedText(decimal, decimals, false, settings);
}

[[noreturn]] void InvalidFormat(std::string_view format) {
    throw EConvertError("Format '" + String(format) + "' invalid or incompatible with argument");
}

[[noreturn]] void ArgumentMissing(std::string_view format) {
    throw EConvertError("No argument for format '" + String(format) + "'");
}

// The narrow form keeps the low 32 bits, so -1 gives FFFFFFFF. The buffer has room for the 16
// digits of the wide form.
String HexText(Int64 value, bool wide) {
    char buffer[20];
    if (wide)
        std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(value));
    else
        std::snprintf(buffer, sizeof buffer, "%X", static_cast<unsigned>(value));
    return buffer;
}

// True for values that either a signed or an unsigned 32-bit integer can hold, so -1 and
// 4294967295 both count as 32-bit and share the same hexadecimal text.
bool Fits32(Int64 value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<uint32_t>::max();
}

// One directive's text for its argument, before the width is applied.
String DirectiveText(char type, int precision, const TVarRec& arg, std::string_view format,
                     const TFormatSettings& settings) {
    using Kind = TVarRec::Kind;
    bool integral = arg.kind == Kind::Integer || arg.kind == Kind::Unsigned;
    switch (type) {
    case 'd':
    case 'u':
    case 'x': {
        if (!integral)
            InvalidFormat(format);
        // The sign is kept apart from the digits, so the magnitude can be formed in unsigned
        // arithmetic. That also works for the most negative Int64, whose negation would overflow.
        bool negative = type == 'd' && arg.integer < 0 && arg.kind == Kind::Integer;
        String digits;
        if (type == 'x')
            digits = HexText(arg.integer, !Fits32(arg.integer));
        else if (type == 'u' && arg.integer < 0)
            digits = Fits32(arg.integer) ? std::to_string(static_cast<uint32_t>(arg.integer))
                                         : std::to_string(static_cast<uint64_t>(arg.integer));
        else if (negative)
            digits = std::to_string(static_cast<uint64_t>(0) - static_cast<uint64_t>(arg.integer));
        else
            digits = std::to_string(static_cast<uint64_t>(arg.integer));
        // For integers the precision is a minimum digit count and the zeros go in before the sign
        // is added: %.5d of -42 gives -00042.
        if (precision >= 0 && static_cast<int>(digits.size()) < precision)
            digits.insert(0, precision - digits.size(), '0');
        return negative ? "-" + digits : digits;
    }
    case 'e':
    case 'f':
    case 'g':
    case 'n': {
        if (arg.kind != Kind::Extended)
            InvalidFormat(format);
        // The precision means significant digits for e and g, with 15 as the default, but decimals
        // for f and n, with 2 as the default.
        if (type == 'e')
            return FloatText(arg.extended, ffExponent, precision < 0 ? 15 : precision, 3, settings);
        if (type == 'g')
            return FloatText(arg.extended, ffGeneral, precision < 0 ? 15 : precision, 0, settings);
        return FloatText(arg.extended, type == 'f' ? ffFixed : ffNumber, 18, precision < 0 ? 2 : precision,
                         settings);
    }
    case 'p': {
        if (arg.kind != Kind::Pointer)
            InvalidFormat(format);
        char buffer[24];
        // Padded with zeros to two digits per byte of a pointer, which makes 16 on a 64-bit
        // platform.
        std::snprintf(buffer, sizeof buffer, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(arg.pointer)));
        return buffer;
    }
    case 's': {
        String text;
        if (arg.kind == Kind::String)
            text = String(arg.string);
        else if (arg.kind == Kind::Char)
            text = String(1, static_cast<char>(arg.integer));
        else
            InvalidFormat(format);
        // For text the precision is a maximum length, the opposite of its role for integers: %.3s
        // of abcdef gives abc.
        if (precision >= 0 && static_cast<int>(text.size()) > precision)
            text.resize(precision);
        return text;
    }
    default:
        InvalidFormat(format);
    }
}

} // namespace

String Format(std::string_view format, std::initializer_list<TVarRec> args) {
    return Format(format, args, FormatSettings);
}

String Format(std::string_view format, std::initializer_list<TVarRec> args, const TFormatSettings& settings) {
    const TVarRec* values = args.begin();
    const size_t count = args.size();
    // Index of the argument the next directive or '*' consumes. Arguments left over at the end are
    // ignored.
    size_t next = 0;
    String result;
    size_t i = 0;
    // Reads an optional number at the cursor, either digits or a '*' that consumes an Integer
    // argument. When neither is there it returns false and leaves both the cursor and the number
    // as they were.
    auto takeNumber = [&](int& number) {
        if (i < format.size() && format[i] == '*') {
            ++i;
            if (next >= count)
                ArgumentMissing(format);
            if (values[next].kind != TVarRec::Kind::Integer)
                InvalidFormat(format);
            number = static_cast<int>(values[next++].integer);
            return true;
        }
        if (i >= format.size() || format[i] < '0' || format[i] > '9')
            return false;
        number = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            // The cap of 1048576 is applied at each digit, so a long run of digits cannot overflow
            // the multiplication by ten.
            number = std::min(number * 10 + (format[i] - '0'), 1 << 20);
            ++i;
        }
        return true;
    };
    while (i < format.size()) {
        char c = format[i++];
        if (c != '%') {
            result.push_back(c);
            continue;
        }
        if (i < format.size() && format[i] == '%') {
            result.push_back('%');
            ++i;
            continue;
        }
        int number = -1;
        bool leftAlign = false;
        int width = -1;
        int precision = -1;
        // This first number may be an argument index or the width; only a following ':' tells. In
        // %1:5d the 1 is the index and the 5 is read later as the width.
        bool haveNumber = takeNumber(number);
        if (haveNumber && i < format.size() && format[i] == ':') {
            ++i;
            // Indexes count from zero, and the move lasts: %1:s %s prints arguments 1 and 2. An
            // index past the end is caught when the argument is fetched.
            next = static_cast<size_t>(std::max(number, 0));
            haveNumber = false;
        }
        // The minus has to come before the width. After a width it is not consumed here, ends up
        // as the directive letter and raises an error.
        if (!haveNumber && i < format.size() && format[i] == '-') {
            leftAlign = true;
            ++i;
        }
        if (haveNumber)
            width = number;
        else if (takeNumber(number))
            width = number;
        // A point with no number means precision 0, so %.f prints no decimals. Without a point the
        // precision stays -1, which selects the default of the directive.
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (!takeNumber(precision))
                precision = 0;
        }
        // The pattern ended inside a directive, as in "%5".
        if (i >= format.size())
            InvalidFormat(format);
        // Directive letters work in either case. The cast to unsigned char is needed because
        // tolower is undefined for negative char values.
        char type = static_cast<char>(std::tolower(static_cast<unsigned char>(format[i++])));
        if (next >= count)
            ArgumentMissing(format);
        String text = DirectiveText(type, precision, values[next++], format, settings);
        // The size is cast to int because a width of -1, meaning none, would turn into a huge
        // number in an unsigned comparison. Longer text is never cut to the width.
        if (width > static_cast<int>(text.size())) {
            if (leftAlign)
                text.append(width - text.size(), ' ');
            else
                text.insert(0, width - text.size(), ' ');
        }
        result += text;
    }
    return result;
}

String IntToStr(Int64 value) {
    return std::to_string(value);
}

// The digit count is a minimum: 255 with 4 gives 00FF, and longer results stay whole.
String IntToHex(Int64 value, Integer digits) {
    String text = HexText(value, !Fits32(value));
    if (static_cast<Integer>(text.size()) < digits)
        text.insert(0, digits - text.size(), '0');
    return text;
}

// Accepts leading spaces, a sign and a $ or 0x prefix, in that order. Trailing spaces or other
// characters make it fail, and value is written only on success.
bool TryStrToInt64(const String& text, Int64& value) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A lone sign or prefix, like empty text, has no digits and is not a number.
    if (i >= text.size())
        return false;
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        int digit;
        char c = text[i];
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Checks before multiplying that magnitude * base + digit still fits in 64 bits, since an
        // unsigned overflow would wrap unnoticed.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base)
            return false;
        magnitude = magnitude * base + digit;
    }
    constexpr uint64_t kMostNegative = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    // Decimal text must fit the signed range, where 9223372036854775808 is valid only with a
    // minus. Hexadecimal may use all 64 bits.
    if (base == 10 && magnitude > (negative ? kMostNegative : kMostNegative - 1))
        return false;
    // Hexadecimal digits give the bit pattern, as "$FFFFFFFF" gives -1 for 32 bits.
    value = negative ? static_cast<Int64>(0 - magnitude) : static_cast<Int64>(magnitude);
    return true;
}

bool TryStrToInt(const String& text, Integer& value) {
    Int64 wide;
    if (!TryStrToInt64(text, wide))
        return false;
    // The text has already parsed, so one of these characters can only be part of the prefix.
    bool hex = text.find_first_of("$xX") != String::npos;
    // Hexadecimal up to $FFFFFFFF is taken as a 32-bit pattern, so $FFFFFFFF gives -1, while
    // decimal 4294967295 goes on to the range check and fails.
    if (hex && wide >= 0 && wide <= std::numeric_limits<uint32_t>::max()) {
        value = static_cast<Integer>(static_cast<uint32_t>(wide));
        return true;
    }
    if (wide < std::numeric_limits<Integer>::min() || wide > std::numeric_limits<Integer>::max())
        return false;
    value = static_cast<Integer>(wide);
    return true;
}

namespace {

// The local value is uninitialized until the parser succeeds, so it may be read only after that
// check.
template <typename T>
T ParsedOrRaise(const String& text, bool (*tryParse)(const String&, T&)) {
    T value;
    if (!tryParse(text, value))
        throw EConvertError("'" + text + "' is not a valid integer value");
    return value;
}

// The fallback stands in for malformed and out-of-range text alike; the caller cannot tell which
// it was.
template <typename T>
T ParsedOr(const String& text, T fallback, bool (*tryParse)(const String&, T&)) {
    T value;
    return tryParse(text, value) ? value : fallback;
}

} // namespace

Integer StrToInt(const String& text) {
    return ParsedOrRaise<Integer>(text, TryStrToInt);
}

Integer StrToIntDef(const String& text, Integer fallback) {
    return ParsedOr<Integer>(text, fallback, TryStrToInt);
}

Int64 StrToInt64(const String& text) {
    return ParsedOrRaise<Int64>(text, TryStrToInt64);
}

Int64 StrToInt64Def(const String& text, Int64 fallback) {
    return ParsedOr<Int64>(text, fallback, TryStrToInt64);
}

String FloatToStr(Extended value) {
    return FloatToStr(value, FormatSettings);
}

String FloatToStr(Extended value, const TFormatSettings& settings) {
    return FloatText(value, ffGeneral, 15, 0, settings);
}

String FloatToStrF(Extended value, TFloatFormat format, Integer precision, Integer digits) {
    return FloatText(value, format, precision, digits, FormatSettings);
}

String FloatToStrF(Extended value, TFloatFormat format, Integer precision, Integer digits,
                   const TFormatSettings& settings) {
    return FloatText(value, format, precision, digits, settings);
}

// Leaves value untouched on failure. Thousand separators are not accepted, so grouped output of
// the number format does not read back.
bool TryStrToFloat(const String& text, Extended& value, const TFormatSettings& settings) {
    String trimmed = Trim(text);
    if (trimmed.empty())
        return false;
    // Only the locale's separator counts; the C parser is given a '.'.
    String plain;
    for (char c : trimmed) {
        // The separator is tested first, so a '.' passes only where it is the decimal separator.
        // The character filter also keeps out forms strtod would take, such as inf, nan and
        // hexadecimal.
        if (c == settings.DecimalSeparator)
            plain.push_back('.');
        else if (c == '.' || !(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == 'e' ||
                               c == 'E'))
            return false;
        else
            plain.push_back(c);
    }
    // The C locale makes strtod_l expect '.' whatever locale the process is running in.
    locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    // strtod_l sets errno only on an error, so an old ERANGE would otherwise reject a good number.
    errno = 0;
    double parsed = strtod_l(plain.c_str(), &end, c_locale);
    freelocale(c_locale);
    // The filter lets through misplaced characters such as 1e or 1+2; there the parser stops early
    // and end falls short. Numbers too large for a double, like 1e999, are refused through ERANGE.
    if (end != plain.c_str() + plain.size() || errno == ERANGE || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

bool TryStrToFloat(const String& text, Extended& value) {
    return TryStrToFloat(text, value, FormatSettings);
}

Extended StrToFloat(const String& text, const TFormatSettings& settings) {
    Extended value;
    if (!TryStrToFloat(text, value, settings))
        throw EConvertError("'" + text + "' is not a valid floating point value");
    return value;
}

Extended StrToFloat(const String& text) {
    return StrToFloat(text, FormatSettings);
}

// Uses the global settings, so text written with another decimal separator yields the fallback.
Extended StrToFloatDef(const String& text, Extended fallback) {
    Extended value;
    return TryStrToFloat(text, value) ? value : fallback;
}

namespace {

void CheckInt64Range(Extended value) {
    // 2^63 itself is out of range; -2^63 is in.
    constexpr double kLimit = 9223372036854775808.0;
    // Written as a negated range test so that NaN, for which both comparisons are false, also
    // raises.
    if (!(value >= -kLimit && value < kLimit))
        throw EInvalidOp("Invalid floating point operation");
}

} // namespace

Int64 Round(Extended value) {
    double floor = std::floor(value);
    double fraction = value - floor;
    double rounded = floor;
    // Since floor goes downward, the fraction is never negative and one rule serves both signs:
    // -2.5 has floor -3 and fraction 0.5, and as -3 is odd the result is -2.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0))
        rounded = floor + 1;
    // The check must precede the cast, because converting an out-of-range double to an integer is
    // undefined.
    CheckInt64Range(rounded);
    return static_cast<Int64>(rounded);
}

// Drops the fraction toward zero, so -2.7 gives -2, and raises for the same range as Round.
Int64 Trunc(Extended value) {
    double truncated = std::trunc(value);
    CheckInt64Range(truncated);
    return static_cast<Int64>(truncated);
}
