// Text helpers of the registry: case folding of key and value names and the
// UTF-16 / UTF-8 conversions used by the registry file.
#pragma once

#include <ntdef.h>

#include <string>
#include <string_view>

namespace cm {

// Upper-case form of a name character, for comparisons that ignore case.
// Covers ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic; other
// characters compare as they are.
WCHAR FoldChar(WCHAR c);
std::u16string FoldName(std::u16string_view name);
bool NamesEqual(std::u16string_view a, std::u16string_view b);

// UTF-16 to UTF-8. Unpaired surrogates are encoded like any other code point
// (three bytes), so every UTF-16 string survives the round trip.
std::string ToUtf8(std::u16string_view text);
// UTF-8 back to UTF-16; false on a malformed sequence.
bool FromUtf8(std::string_view text, std::u16string* result);

// True when the UTF-16 text is well formed (no unpaired surrogates).
bool IsWellFormedUtf16(std::u16string_view text);

} // namespace cm
