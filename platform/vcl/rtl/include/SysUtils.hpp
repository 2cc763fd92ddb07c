// The VCL's SysUtils unit: the exception classes, Format and the number and string
// conversions with the locale's separators, string and file-name helpers, and the clock.
#pragma once

#include <System.hpp>

#include <exception>
#include <functional>
#include <initializer_list>
#include <string_view>

// The root of the VCL's exceptions, raised with throw and caught by reference.
// Exceptions are values in C++, so they are not TObjects; ClassName still names them.
class Exception : public std::exception {
public:
    explicit Exception(String message) : message_(std::move(message)) {}
    ~Exception() override;

    const String& Message() const { return message_; }
    void SetMessage(const String& message) { message_ = message; }
    const char* what() const noexcept override { return message_.c_str(); }
    String ClassName() const;

private:
    String message_;
};

// Declares an exception class Name derived from Base with Base's constructors.
#define HCX_VCL_EXCEPTION(Name, Base)   \
    class Name : public Base {          \
    public:                             \
        using Base::Base;               \
        ~Name() override;               \
    };

HCX_VCL_EXCEPTION(EAbort, Exception)
HCX_VCL_EXCEPTION(EConvertError, Exception)
HCX_VCL_EXCEPTION(EIntError, Exception)
HCX_VCL_EXCEPTION(ERangeError, EIntError)
HCX_VCL_EXCEPTION(EDivByZero, EIntError)
HCX_VCL_EXCEPTION(EIntOverflow, EIntError)
HCX_VCL_EXCEPTION(EMathError, Exception)
HCX_VCL_EXCEPTION(EZeroDivide, EMathError)
HCX_VCL_EXCEPTION(EOverflow, EMathError)
HCX_VCL_EXCEPTION(EInvalidOp, EMathError)
HCX_VCL_EXCEPTION(EInvalidCast, Exception)
HCX_VCL_EXCEPTION(EInvalidPointer, Exception)
HCX_VCL_EXCEPTION(EInvalidOperation, Exception)
HCX_VCL_EXCEPTION(EOutOfMemory, Exception)
HCX_VCL_EXCEPTION(EInOutError, Exception)
HCX_VCL_EXCEPTION(EAccessViolation, Exception)
HCX_VCL_EXCEPTION(EListError, Exception)
HCX_VCL_EXCEPTION(EStringListError, Exception)
HCX_VCL_EXCEPTION(EStreamError, Exception)
HCX_VCL_EXCEPTION(EFOpenError, EStreamError)
HCX_VCL_EXCEPTION(EFCreateError, EStreamError)
HCX_VCL_EXCEPTION(EReadError, EStreamError)
HCX_VCL_EXCEPTION(EWriteError, EStreamError)
HCX_VCL_EXCEPTION(EFilerError, EStreamError)
HCX_VCL_EXCEPTION(EClassNotFound, EFilerError)
HCX_VCL_EXCEPTION(EComponentError, Exception)
HCX_VCL_EXCEPTION(EResNotFound, Exception)
HCX_VCL_EXCEPTION(EOSError, Exception)
HCX_VCL_EXCEPTION(EThread, Exception)

// Raises EAbort, the silent exception that ends an operation without a message.
[[noreturn]] void Abort();
// Raises EOSError for GetLastError's code with the system's text for it.
[[noreturn]] void RaiseLastOSError();

template <typename T>
void FreeAndNil(T*& object) {
    T* freed = object;
    object = nullptr;
    delete freed;
}

// One argument of Format: an integer, a floating-point number, a string, a
// character, a boolean or a pointer, as Delphi's "array of const" carries it.
struct TVarRec {
    enum class Kind { Integer, Unsigned, Extended, String, Char, Boolean, Pointer };
    Kind kind;
    Int64 integer = 0;
    double extended = 0.0;
    std::string_view string;
    const void* pointer = nullptr;

    TVarRec(int v) : kind(Kind::Integer), integer(v) {}
    TVarRec(long v) : kind(Kind::Integer), integer(v) {}
    TVarRec(long long v) : kind(Kind::Integer), integer(v) {}
    TVarRec(unsigned v) : kind(Kind::Unsigned), integer(v) {}
    TVarRec(unsigned long v) : kind(Kind::Unsigned), integer(static_cast<Int64>(v)) {}
    TVarRec(unsigned long long v) : kind(Kind::Unsigned), integer(static_cast<Int64>(v)) {}
    TVarRec(short v) : kind(Kind::Integer), integer(v) {}
    TVarRec(unsigned short v) : kind(Kind::Integer), integer(v) {}
    TVarRec(signed char v) : kind(Kind::Integer), integer(v) {}
    TVarRec(unsigned char v) : kind(Kind::Integer), integer(v) {}
    TVarRec(double v) : kind(Kind::Extended), extended(v) {}
    TVarRec(float v) : kind(Kind::Extended), extended(v) {}
    TVarRec(const char* v) : kind(Kind::String), string(v ? v : "") {}
    TVarRec(const String& v) : kind(Kind::String), string(v) {}
    TVarRec(std::string_view v) : kind(Kind::String), string(v) {}
    TVarRec(char v) : kind(Kind::Char), integer(static_cast<unsigned char>(v)) {}
    TVarRec(bool v) : kind(Kind::Boolean), integer(v) {}
    TVarRec(const void* v) : kind(Kind::Pointer), pointer(v) {}
};

// The number formats of the user's locale. FormatSettings starts with the host
// locale's decimal separator (LC_NUMERIC, ',' on a German system) and can be set.
struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
    char DateSeparator = '/';
    char TimeSeparator = ':';
};
extern TFormatSettings FormatSettings;
// The settings of the host's current locale.
TFormatSettings GetLocaleFormatSettings();

// Delphi's Format: %[index:][-][width][.precision]type with the types d, u, x, e, f,
// g, n, p and s; '*' takes the width or precision from the arguments; %% is a %.
// A directive that does not match its argument raises EConvertError.
String Format(std::string_view format, std::initializer_list<TVarRec> args);
String Format(std::string_view format, std::initializer_list<TVarRec> args, const TFormatSettings& settings);

String IntToStr(Int64 value);
String IntToHex(Int64 value, Integer digits);
// Decimal (with sign, after leading blanks) or hexadecimal with '$' or "0x"; a
// text that is no 32-bit integer raises EConvertError.
Integer StrToInt(const String& text);
Integer StrToIntDef(const String& text, Integer fallback);
bool TryStrToInt(const String& text, Integer& value);
Int64 StrToInt64(const String& text);
Int64 StrToInt64Def(const String& text, Int64 fallback);
bool TryStrToInt64(const String& text, Int64& value);

enum TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// Digits are rounded half away from zero on the number's 18-digit decimal form.
String FloatToStr(Extended value);
String FloatToStr(Extended value, const TFormatSettings& settings);
String FloatToStrF(Extended value, TFloatFormat format, Integer precision, Integer digits);
String FloatToStrF(Extended value, TFloatFormat format, Integer precision, Integer digits,
                   const TFormatSettings& settings);
// The locale's decimal separator, an optional exponent, blanks around; else EConvertError.
Extended StrToFloat(const String& text);
Extended StrToFloat(const String& text, const TFormatSettings& settings);
Extended StrToFloatDef(const String& text, Extended fallback);
bool TryStrToFloat(const String& text, Extended& value);
bool TryStrToFloat(const String& text, Extended& value, const TFormatSettings& settings);

// The nearest integer, a half to the even neighbour; EInvalidOp outside Int64.
Int64 Round(Extended value);
// The integral part; EInvalidOp outside Int64.
Int64 Trunc(Extended value);

// Blanks and control characters (everything up to ' ') off both ends, or one.
String Trim(const String& text);
String TrimLeft(const String& text);
String TrimRight(const String& text);
// Only the ASCII letters change case.
String UpperCase(const String& text);
String LowerCase(const String& text);
String AnsiUpperCase(const String& text);
String AnsiLowerCase(const String& text);
// <0, 0 or >0; CompareText and SameText ignore the case of ASCII letters.
Integer CompareStr(const String& a, const String& b);
Integer CompareText(const String& a, const String& b);
bool SameText(const String& a, const String& b);
Integer AnsiCompareStr(const String& a, const String& b);
Integer AnsiCompareText(const String& a, const String& b);
bool AnsiSameText(const String& a, const String& b);
String QuotedStr(const String& text);
String AnsiQuotedStr(const String& text, char quote);

// The 1-based position of sub in text, 0 when it is not there.
Integer Pos(const String& sub, const String& text);
// count characters from the 1-based index, clipped to the string.
String Copy(const String& text, Integer index, Integer count);

enum TReplaceFlag { rfReplaceAll = 1, rfIgnoreCase = 2 };
using TReplaceFlags = unsigned;
String StringReplace(const String& text, const String& oldPattern, const String& newPattern, TReplaceFlags flags);

// File names with '\' (and '/') as delimiters and ':' after a drive letter.
constexpr char PathDelim = '\\';
String ExtractFilePath(const String& fileName);
String ExtractFileDir(const String& fileName);
String ExtractFileName(const String& fileName);
String ExtractFileExt(const String& fileName);
String ChangeFileExt(const String& fileName, const String& extension);
String IncludeTrailingPathDelimiter(const String& path);
String ExcludeTrailingPathDelimiter(const String& path);
// Files of the host's file system.
bool FileExists(const String& fileName);
bool DirectoryExists(const String& directory);

// The clock: the host's local time, unless a clock function is set (for tests
// and for the emulated machine's own time); an empty function restores the host's.
using TClockFunction = std::function<TDateTime()>;
void SetClock(TClockFunction clock);
TDateTime Now();
TDateTime Date();
TDateTime Time();
// EConvertError for a date or time outside its range.
TDateTime EncodeDate(Word year, Word month, Word day);
TDateTime EncodeTime(Word hour, Word minute, Word second, Word millisecond);
void DecodeDate(TDateTime date, Word& year, Word& month, Word& day);
void DecodeTime(TDateTime time, Word& hour, Word& minute, Word& second, Word& millisecond);
bool IsLeapYear(Word year);
