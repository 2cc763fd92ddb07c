// Code-page conversion: the ANSI code page (Windows-1252) and UTF-8 to and
// from UTF-16, for the A functions and for MultiByteToWideChar and
// WideCharToMultiByte.
#include "win32_internal.h"

#include <array>
#include <cstring>

namespace win32 {
namespace {

// GetACP reports this number, and IsAnsi accepts it as well as CP_ACP, so a caller may pass the
// value from GetACP straight back.
constexpr UINT kAnsiCodePage = 1252;

// Bytes 0x80-0x9F of 1252; the five it leaves free stand for the control
// characters of the same value, as Windows maps them.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Outside 0x80-0x9F a 1252 byte equals its Unicode value, so only these 32 need the table: 0x80
// becomes U+20AC, while 0xE9 stays U+00E9. Every byte has a result, so this direction cannot fail.
char16_t AnsiToChar(unsigned char byte) {
    if (byte >= 0x80 && byte <= 0x9F)
        return kHighControls[byte - 0x80];
    return byte;
}

// The 1252 byte for a UTF-16 unit, or nothing.
std::optional<unsigned char> CharToAnsi(char16_t c) {
    // The ranges where AnsiToChar returns the byte unchanged. U+0080 to U+009F are left out
    // because most of those bytes stand for other characters in 1252.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<unsigned char>(c);
    // The position in the table gives the byte: U+0152 is at index 12 and becomes 0x8C. The free
    // places hold their own value, so U+0081 returns to 0x81, whereas U+0080 is not found.
    for (size_t i = 0; i < kHighControls.size(); ++i)
        if (kHighControls[i] == c)
            return static_cast<unsigned char>(0x80 + i);
    return std::nullopt;
}

constexpr char16_t kReplacement = 0xFFFD;

// Decodes UTF-8; an invalid sequence becomes U+FFFD (one per bad byte) and
// clears *valid.
std::u16string Utf8ToWide(std::string_view text, bool* valid) {
    std::u16string out;
    // The result never has more units than the text has bytes: a bad byte gives one unit and a
    // four-byte sequence two.
    out.reserve(text.size());
    *valid = true;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length of the sequence. A continuation byte or
        // anything from 0xF8 up cannot start one and gets 0.
        size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
        char32_t cp = length == 1   ? lead
                      : length == 2 ? (lead & 0x1F)
                      : length == 3 ? (lead & 0x0F)
                                    : (lead & 0x07);
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool ok = length != 0 && i + length <= text.size();
        for (size_t k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            ok = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters.
        static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        // The table is indexed by length and holds the smallest value that needs that many bytes.
        // C0 80 decodes to 0 with length 2, which is below 0x80 and so refused as overlong.
        ok = ok && cp >= kMinimum[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            *valid = false;
            out.push_back(kReplacement);
            // Only the lead byte is skipped, so the bytes after it are examined afresh. E2 41
            // gives U+FFFD followed by "A"; skipping the claimed length would swallow the valid
            // letter.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits are 0x3D and lower ten 0x200, giving the
            // pair D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

// Expects a value up to U+10FFFF that is no surrogate, which WideToUtf8 ensures. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Encodes UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
std::string WideToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // The bounds test stands before the reads of the next unit, so a high surrogate at the
        // very end counts as a lone one.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// Each UTF-16 unit is converted by itself, so a surrogate pair yields two default characters. The
// flag is only ever set, never cleared; the caller must start it at false.
std::string WideToAnsi(std::u16string_view text, char defaultChar, bool* usedDefault) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        std::optional<unsigned char> byte = CharToAnsi(c);
        if (!byte && usedDefault)
            *usedDefault = true;
        out.push_back(byte ? static_cast<char>(*byte) : defaultChar);
    }
    return out;
}

bool IsAnsi(UINT codePage) {
    return codePage == CP_ACP || codePage == kAnsiCodePage;
}

// Copies a conversion's result by the rules the two API functions share.
template <typename Char> int Deliver(const std::basic_string<Char>& result, Char* destination, int capacity) {
    const int needed = static_cast<int>(result.size());
    // Capacity 0 asks for the length, so it is answered before the destination is looked at, which
    // may then be null.
    if (capacity == 0)
        return needed;
    // Nothing is written unless the whole result fits; the caller never receives a truncated text.
    if (!destination || capacity < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // No terminator is added here. The result ends in one only if the converted input included it.
    std::memcpy(destination, result.data(), result.size() * sizeof(Char));
    return needed;
}

} // namespace

std::u16string AnsiToWide(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text)
        out.push_back(AnsiToChar(static_cast<unsigned char>(c)));
    return out;
}

// The form for the A functions, which have no way to report that a character was replaced by "?".
std::string WideToAnsi(std::u16string_view text) {
    return WideToAnsi(text, '?', nullptr);
}

} // namespace win32

using namespace win32;

UINT WINAPI GetACP() {
    return kAnsiCodePage;
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    // -1 is the only negative length with a meaning, and an empty input is an error, so a return
    // of 0 is free to signal failure.
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (!IsAnsi(CodePage) && CodePage != CP_UTF8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is part of the text and is converted and counted: "abc" gives 4. With
    // an explicit length zero bytes are ordinary characters.
    const size_t length =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    const std::string_view text(lpMultiByteStr, length);
    std::u16string result;
    if (IsAnsi(CodePage)) {
        result = AnsiToWide(text);
    } else {
        bool valid = true;
        result = Utf8ToWide(text, &valid);
        // The flag matters for UTF-8 alone, since every 1252 byte has a character. Without it the
        // bad bytes are delivered as U+FFFD.
        if (!valid && (dwFlags & MB_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    }
    return Deliver(result, lpWideCharStr, cchWideChar);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
    UNREFERENCED_PARAMETER(dwFlags);
    const bool utf8 = CodePage == CP_UTF8;
    // The default-character arguments are refused for UTF-8, which can encode every character and
    // so has no use for a substitute.
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (!IsAnsi(CodePage) && !utf8) || (utf8 && (lpDefaultChar || lpUsedDefaultChar))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t length =
        cchWideChar == -1 ? std::u16string_view(lpWideCharStr).size() + 1 : static_cast<size_t>(cchWideChar);
    const std::u16string_view text(lpWideCharStr, length);
    if (utf8)
        return Deliver(WideToUtf8(text), lpMultiByteStr, cbMultiByte);
    bool usedDefault = false;
    const std::string result = WideToAnsi(text, lpDefaultChar ? lpDefaultChar[0] : '?', &usedDefault);
    // Written before delivery, so the caller gets the answer even when it only asks for the length
    // or its buffer is too small.
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    return Deliver(result, lpMultiByteStr, cbMultiByte);
}
