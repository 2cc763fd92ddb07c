// Conversions of the VCL's UTF-8 strings at its edges: UTF-16 for the Win32 W
// functions, the ANSI code page for files stored the platform's way. They go
// through the platform's own code-page functions.
#pragma once

#include <System.hpp>

namespace vclrtl {

std::u16string ToUtf16(const String& text);
String FromUtf16(const char16_t* text, size_t length);
String FromUtf16(const std::u16string& text);
// Characters the ANSI code page cannot show become '?'.
String Utf8ToAnsi(const String& text);
String AnsiToUtf8(const String& text);

} // namespace vclrtl
