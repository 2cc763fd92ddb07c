// UTF-8, UTF-16 and the ANSI code page, through MultiByteToWideChar and WideCharToMultiByte.
#include "text_convert.h"

#include <windows.h>

namespace vclrtl {
namespace {

std::u16string Widen(UINT codePage, const String& text) {
    // The Windows call treats a size of 0 as an error, so empty text is answered here.
    if (text.empty())
        return {};
    // The first call only measures and the second fills the buffer. With the size passed
    // explicitly, no terminator is needed or counted. If measuring fails, the result is empty.
    int length = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string wide(static_cast<size_t>(length > 0 ? length : 0), u'\0');
    if (length > 0)
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()),
                            reinterpret_cast<LPWSTR>(wide.data()), length);
    return wide;
}

String Narrow(UINT codePage, const char16_t* text, size_t size) {
    if (size == 0)
        return {};
    auto source = reinterpret_cast<LPCWSTR>(text);
    // Same two steps as in Widen: a single U+00E9 measures 2 bytes in UTF-8.
    int length = WideCharToMultiByte(codePage, 0, source, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    String narrow(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(codePage, 0, source, static_cast<int>(size), narrow.data(), length, nullptr, nullptr);
    return narrow;
}

// ASCII reads the same in UTF-8 and in the ANSI code page.
bool IsAscii(const String& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace

std::u16string ToUtf16(const String& text) {
    return Widen(CP_UTF8, text);
}

String FromUtf16(const char16_t* text, size_t length) {
    // length counts UTF-16 units, so a character outside the basic plane counts as two.
    return Narrow(CP_UTF8, text, length);
}

String FromUtf16(const std::u16string& text) {
    return FromUtf16(text.data(), text.size());
}

String Utf8ToAnsi(const String& text) {
    // ASCII text, the empty string included, skips both conversions. Other text goes by way of
    // UTF-16, since the Windows calls convert only to or from it.
    if (IsAscii(text))
        return text;
    std::u16string wide = ToUtf16(text);
    return Narrow(CP_ACP, wide.data(), wide.size());
}

String AnsiToUtf8(const String& text) {
    if (IsAscii(text))
        return text;
    // Same route in reverse: code page to UTF-16, then to UTF-8.
    return FromUtf16(Widen(CP_ACP, text));
}

} // namespace vclrtl
