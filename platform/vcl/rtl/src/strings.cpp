// The string and file-name helpers of SysUtils.
#include <SysUtils.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace {

bool IsBlank(char c) {
    // The unsigned cast keeps bytes from 0x80 up, such as those of UTF-8 letters, from counting as
    // blank where char is signed. Control characters and NUL do count.
    return static_cast<unsigned char>(c) <= ' ';
}

char UpperAscii(char c) {
    // Bytes outside a to z pass through unchanged and one byte gives one byte, so folded text
    // keeps the length and offsets of its source. StringReplace depends on that.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsDelimiter(char c) {
    return c == '\\' || c == '/' || c == ':';
}

// The index just past the last path delimiter (or drive colon), 0 when there is none.
size_t NameStart(const String& fileName) {
    // For "C:\dir\a.txt" the scan stops behind the second backslash and gives 7; for "a.txt" it
    // runs down to 0.
    size_t i = fileName.size();
    while (i > 0 && !IsDelimiter(fileName[i - 1]))
        --i;
    return i;
}

} // namespace

String Trim(const String& text) {
    return TrimLeft(TrimRight(text));
}

String TrimLeft(const String& text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    return text.substr(i);
}

String TrimRight(const String& text) {
    size_t end = text.size();
    while (end > 0 && IsBlank(text[end - 1]))
        --end;
    return text.substr(0, end);
}

String UpperCase(const String& text) {
    String result = text;
    std::transform(result.begin(), result.end(), result.begin(), UpperAscii);
    return result;
}

String LowerCase(const String& text) {
    String result = text;
    std::transform(result.begin(), result.end(), result.begin(), LowerAscii);
    return result;
}

String AnsiUpperCase(const String& text) {
    return UpperCase(text);
}

String AnsiLowerCase(const String& text) {
    return LowerCase(text);
}

Integer CompareStr(const String& a, const String& b) {
    // Only the sign of compare's result is defined, so it is reduced to -1, 0 or 1.
    int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

Integer CompareText(const String& a, const String& b) {
    size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        // Both sides are folded to upper case and compared unsigned, so 'a' counts as 0x41 and
        // sorts before '_' (0x5F).
        auto x = static_cast<unsigned char>(UpperAscii(a[i]));
        auto y = static_cast<unsigned char>(UpperAscii(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    // When the common part matches, the shorter text sorts first: "ab" against "ABC" gives -1.
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool SameText(const String& a, const String& b) {
    // Folding never changes a length, so texts of different sizes cannot match and skip the
    // comparison.
    return a.size() == b.size() && CompareText(a, b) == 0;
}

Integer AnsiCompareStr(const String& a, const String& b) {
    return CompareStr(a, b);
}

Integer AnsiCompareText(const String& a, const String& b) {
    return CompareText(a, b);
}

bool AnsiSameText(const String& a, const String& b) {
    return SameText(a, b);
}

String AnsiQuotedStr(const String& text, char quote) {
    String result(1, quote);
    // Inner quotes are doubled so that a reader can tell them from the closing one: it's becomes
    // 'it''s'.
    for (char c : text) {
        result.push_back(c);
        if (c == quote)
            result.push_back(quote);
    }
    result.push_back(quote);
    return result;
}

String QuotedStr(const String& text) {
    return AnsiQuotedStr(text, '\'');
}

Integer Pos(const String& sub, const String& text) {
    // An empty sub counts as not found; find would report offset 0, hence position 1.
    if (sub.empty())
        return 0;
    size_t found = text.find(sub);
    return found == String::npos ? 0 : static_cast<Integer>(found + 1);
}

String Copy(const String& text, Integer index, Integer count) {
    // Raising a low index does not shorten count: Copy("hello", -2, 3) gives "hel".
    if (index < 1)
        index = 1;
    // This must precede substr, which throws for a start beyond the end and would read a negative
    // count as a huge one. A count that is merely too large is cut at the end of the text.
    if (count <= 0 || static_cast<size_t>(index) > text.size())
        return String();
    return text.substr(index - 1, count);
}

String StringReplace(const String& text, const String& oldPattern, const String& newPattern, TReplaceFlags flags) {
    // An empty pattern would match without moving from forward, and with rfReplaceAll the loop
    // would not end.
    if (oldPattern.empty())
        return text;
    const bool ignoreCase = (flags & rfIgnoreCase) != 0;
    // The search runs on folded copies, but the output is taken from text, so the parts between
    // matches keep their case.
    const String haystack = ignoreCase ? UpperCase(text) : text;
    const String needle = ignoreCase ? UpperCase(oldPattern) : oldPattern;
    String result;
    size_t from = 0;
    while (true) {
        size_t found = haystack.find(needle, from);
        if (found == String::npos)
            break;
        result.append(text, from, found - from);
        result += newPattern;
        // The search resumes behind the match in the source, so inserted text is not searched
        // again: "aaa" with "aa" replaced by "b" gives "ba".
        from = found + needle.size();
        if (!(flags & rfReplaceAll))
            break;
    }
    result.append(text, from, String::npos);
    return result;
}

String ExtractFilePath(const String& fileName) {
    return fileName.substr(0, NameStart(fileName));
}

String ExtractFileDir(const String& fileName) {
    size_t start = NameStart(fileName);
    // Keep the delimiter of a root ("C:\", "\") or of a drive ("C:").
    if (start > 0 && (fileName[start - 1] == '\\' || fileName[start - 1] == '/') && start > 1 &&
        !IsDelimiter(fileName[start - 2]))
        --start;
    return fileName.substr(0, start);
}

String ExtractFileName(const String& fileName) {
    return fileName.substr(NameStart(fileName));
}

String ExtractFileExt(const String& fileName) {
    size_t start = NameStart(fileName);
    size_t dot = fileName.rfind('.');
    // A dot before the name belongs to a directory: "v1.2\readme" has no extension.
    if (dot == String::npos || dot < start)
        return String();
    return fileName.substr(dot);
}

String ChangeFileExt(const String& fileName, const String& extension) {
    size_t start = NameStart(fileName);
    size_t dot = fileName.rfind('.');
    // With no extension to replace, the cut falls at the end and the new one is appended. No dot
    // is added, so extension must bring its own.
    if (dot == String::npos || dot < start)
        dot = fileName.size();
    return fileName.substr(0, dot) + extension;
}

String IncludeTrailingPathDelimiter(const String& path) {
    if (!path.empty() && (path.back() == '\\' || path.back() == '/'))
        return path;
    return path + PathDelim;
}

String ExcludeTrailingPathDelimiter(const String& path) {
    if (!path.empty() && (path.back() == '\\' || path.back() == '/'))
        return path.substr(0, path.size() - 1);
    return path;
}

bool FileExists(const String& fileName) {
    struct stat status;
    // A failed stat reads as false whatever its cause, and so does a path that names a directory.
    return ::stat(fileName.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool DirectoryExists(const String& directory) {
    struct stat status;
    return ::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}
