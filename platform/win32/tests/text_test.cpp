// Code-page conversion: the ANSI code page 1252 and UTF-8 against UTF-16.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Converts text in both directions and compares whole strings, then probes sizes and errors with
// direct calls. ToWide and ToNarrow each call the API twice: once without a buffer to learn the
// size, and once to fill a string of that size. They pass explicit lengths, so no terminator is
// counted and an empty or refused conversion gives an empty string. The calls are made directly,
// without the emulated machine the other tests start.
std::u16string ToWide(UINT codePage, const std::string& text, DWORD flags = 0) {
    const int needed =
        MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string wide(static_cast<size_t>(needed), u'\0');
    MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), wide.data(), needed);
    return wide;
}

std::string ToNarrow(UINT codePage, const std::u16string& text, BOOL* usedDefault = nullptr) {
    const int needed = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                           0, nullptr, usedDefault);
    std::string narrow(static_cast<size_t>(needed), '\0');
    // The second call writes usedDefault again, so the caller sees the result of the real
    // conversion. For UTF-8 it must stay null, because Windows refuses that argument there.
    WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), narrow.data(), needed,
                        nullptr, usedDefault);
    return narrow;
}

TEST(CodePageTest, TheAnsiCodePageIsWindows1252) {
    EXPECT_EQ(GetACP(), 1252u);
    struct Case {
        std::string ansi;
        std::u16string wide;
    };
    // The first literal is split because a hex escape would otherwise swallow the e that follows.
    // The last row holds the five bytes that code page 1252 leaves undefined; each maps to the
    // control character of the same value and back.
    for (const Case& c : {Case{"Gr\xFC\xDF"
                               "e",
                               u"Gr\u00FC\u00DFe"},
                          Case{"\x80 \x84\x93", u"\u20AC \u201E\u201C"},
                          Case{"\x81\x8D\x8F\x90\x9D", u"\u0081\u008D\u008F\u0090\u009D"}}) {
        EXPECT_EQ(ToWide(CP_ACP, c.ansi), c.wide);
        // It starts as TRUE, so the check below passes only if the call clears it.
        BOOL usedDefault = TRUE;
        EXPECT_EQ(ToNarrow(CP_ACP, c.wide, &usedDefault), c.ansi);
        EXPECT_FALSE(usedDefault);
    }
}

TEST(CodePageTest, ACharacterTheAnsiCodePageLacksBecomesTheDefaultCharacter) {
    BOOL usedDefault = FALSE;
    // U+0101 becomes a question mark and not a plain a, so no similar letter is substituted.
    EXPECT_EQ(ToNarrow(CP_ACP, u"a\u0101\u4E2D", &usedDefault), "a??");
    EXPECT_TRUE(usedDefault);
}

TEST(CodePageTest, Utf8RoundTripsAndInvalidBytesBecomeReplacements) {
    // These take 2, 3 and 4 bytes in UTF-8. The last needs a surrogate pair, so 9 bytes stand
    // against 4 UTF-16 units.
    const std::u16string wide = u"\u00E4\u20AC\U0001F600";
    const std::string utf8 = "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(ToNarrow(CP_UTF8, wide), utf8);
    EXPECT_EQ(ToWide(CP_UTF8, utf8), wide);
    // FF can never start a character, and C3 is a lead byte cut off by the end of the text. Each
    // gives one replacement.
    EXPECT_EQ(ToWide(CP_UTF8, "a\xFF"
                              "b\xC3"),
              u"a\uFFFDb\uFFFD");
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(CodePageTest, SizesCountTheTerminatorOnlyForALengthOfMinusOne) {
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 0), 3);
    WCHAR small[2];
    // Four units are needed and two are offered, so the call fails outright and reports no partial
    // count.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, small, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    char narrow[4];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, narrow, 4, nullptr, nullptr), 4);
    EXPECT_STREQ(narrow, "abc");
    // Plain ASCII would convert the same way in code page 437, so the refusal concerns the code
    // page and not the text.
    EXPECT_EQ(MultiByteToWideChar(437, 0, "abc", 3, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace
