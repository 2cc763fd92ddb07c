// Case folding of registry names and the UTF-8 form of UTF-16 text.
#include "cm_text.h"

namespace cm {
namespace {

// Upper-cases single UTF-16 units by range tests and fixed offsets, and converts text between
// UTF-16 and UTF-8. FoldChar maps one unit to one unit, so a folded string keeps its length;
// FoldName and NamesEqual both go through it and therefore agree on which names are the same.
// ToUtf8 joins surrogate pairs and writes a lone surrogate as three bytes, and FromUtf8 takes
// those three bytes back. Neither converter rejects lone surrogates, so a caller that cares has to
// ask IsWellFormedUtf16.
bool InRange(WCHAR c, unsigned low, unsigned high) {
    return c >= low && c <= high;
}

// Blocks where an upper-case letter is followed by its lower-case form.
WCHAR FoldPaired(WCHAR c, bool upperIsEven) {
    // Parity tells the case: a capital is returned unchanged and its partner steps back by one.
    // With upperIsEven true, 0x101 is odd and becomes 0x100.
    bool isEven = (c % 2) == 0;
    return isEven == upperIsEven ? c : static_cast<WCHAR>(c - 1);
}

} // namespace

WCHAR FoldChar(WCHAR c) {
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 0x20) : c;
    // 0xF7 is the division sign, which lies among the lower-case letters but has no capital.
    if (InRange(c, 0xE0, 0xFE) && c != 0xF7)
        return static_cast<WCHAR>(c - 0x20);
    // The capital of this letter lies outside Latin-1, so the offset of 0x20 cannot reach it.
    if (c == 0xFF)
        return 0x178;
    if (InRange(c, 0x100, 0x137) || InRange(c, 0x14A, 0x177))
        return FoldPaired(c, true);
    // In these two runs the capitals have the odd codes: 0x13A becomes 0x139.
    if (InRange(c, 0x139, 0x148) || InRange(c, 0x179, 0x17E))
        return FoldPaired(c, false);
    // Must come before the Greek range below, which would turn 0x3C2 into 0x3A2 instead of the
    // capital sigma.
    if (c == 0x3C2)
        return 0x3A3; // final sigma
    if (InRange(c, 0x3B1, 0x3CB))
        return static_cast<WCHAR>(c - 0x20);
    if (c == 0x3AC)
        return 0x386;
    if (InRange(c, 0x3AD, 0x3AF))
        return static_cast<WCHAR>(c - 0x25);
    if (c == 0x3CC)
        return 0x38C;
    if (InRange(c, 0x3CD, 0x3CE))
        return static_cast<WCHAR>(c - 0x3F);
    if (InRange(c, 0x430, 0x44F))
        return static_cast<WCHAR>(c - 0x20);
    if (InRange(c, 0x450, 0x45F))
        return static_cast<WCHAR>(c - 0x50);
    if (InRange(c, 0x460, 0x481) || InRange(c, 0x48A, 0x4BF))
        return FoldPaired(c, true);
    if (InRange(c, 0x561, 0x586))
        return static_cast<WCHAR>(c - 0x30);
    if (InRange(c, 0x1E00, 0x1E95) || InRange(c, 0x1EA0, 0x1EFF))
        return FoldPaired(c, true);
    if (InRange(c, 0xFF41, 0xFF5A))
        return static_cast<WCHAR>(c - 0x20);
    return c;
}

std::u16string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    for (auto& c : folded)
        c = FoldChar(c);
    return folded;
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
    // Folding never changes the length, so names of different length cannot be equal, and the loop
    // may index both with i.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i]))
            return false;
    return true;
}

namespace {

bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // Each half carries ten bits above 0x10000. For D83D DE00 this is 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(out, c);
    }
    return out;
}

bool FromUtf8(std::string_view text, std::u16string* result) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        char32_t cp = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            return false;
        }
        // The last continuation byte is at i + extra, so a sequence cut off by the end of the text
        // fails here before the loop reads past it.
        if (extra > 0 && i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        // Indexed by the number of continuation bytes, so each length has its own minimum: C0 80
        // decodes to 0, below 0x80, and is refused.
        if (cp < kSmallest[extra] || cp > 0x10FFFF)
            return false; // overlong or out of range
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += extra + 1;
    }
    *result = std::move(out);
    return true;
}

bool IsWellFormedUtf16(std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (IsHighSurrogate(text[i])) {
            if (i + 1 >= text.size() || !IsLowSurrogate(text[i + 1]))
                return false;
            // Steps over the low half, which the next round would otherwise report as unpaired.
            ++i;
        } else if (IsLowSurrogate(text[i])) {
            return false;
        }
    }
    return true;
}

} // namespace cm
