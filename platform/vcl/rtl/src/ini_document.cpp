// The line-by-line INI document: "[section]" headers, "name=value" lines, and
// every other line kept untouched. A section may appear more than once in a file
// written by hand; reads take its first value of a name, erasing takes all parts.
#include "ini_document.h"

#include <SysUtils.hpp>

namespace vclrtl {
namespace {

// The section name of a header line ("[name]", blanks allowed around), or nothing.
std::optional<String> HeaderName(const String& line) {
    String trimmed = Trim(line);
    if (trimmed.size() < 2 || trimmed.front() != '[')
        return std::nullopt;
    // The first ']' closes the name and the rest of the line is ignored, so "[ Main ] ; note"
    // gives "Main" and "[]" is a header with an empty name.
    size_t close = trimmed.find(']');
    if (close == String::npos)
        return std::nullopt;
    return Trim(trimmed.substr(1, close - 1));
}

bool IsHeader(const String& line) {
    return HeaderName(line).has_value();
}

// The name and value of a value line, or nothing for a comment or other line.
std::optional<std::pair<String, String>> ValueLine(const String& line) {
    // Headers are not ruled out here: "[a=b]" would parse as a value. Callers therefore pass only
    // lines that lie between two headers.
    String trimmed = TrimLeft(line);
    if (trimmed.empty() || trimmed[0] == ';')
        return std::nullopt;
    // The first '=' splits the line, so "a=b=c" has the name "a" and the value "b=c", and a name
    // can never contain '='.
    size_t equals = trimmed.find('=');
    if (equals == String::npos)
        return std::nullopt;
    String name = Trim(trimmed.substr(0, equals));
    String value = Trim(trimmed.substr(equals + 1));
    // One matching pair of quotes is taken off. The length test keeps a value that is a single
    // quote character from being treated as its own pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::make_pair(name, value);
}

} // namespace

void IniDocument::SetText(const String& text) {
    lines_.clear();
    size_t start = 0;
    // A final line break adds no empty last line, but blank lines inside the text are kept:
    // "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == String::npos) {
            lines_.push_back(text.substr(start));
            break;
        }
        lines_.push_back(text.substr(start, end - start));
        start = end + 1;
        // CR LF counts as one line end; without this step each such pair would leave an extra
        // empty line behind.
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
}

String IniDocument::Text() const {
    String text;
    for (const String& line : lines_)
        text += line + "\r\n";
    return text;
}

// The ranges come back in file order and never overlap, with end one past the last line. For
// "[a]", "x=1", "[b]", "[A]" the section "a" gives {0, 2} and {3, 4}. Lines before the first
// header belong to no range. Indices go stale once lines_ grows or shrinks.
std::vector<IniDocument::Range> IniDocument::SectionRanges(const String& section) const {
    std::vector<Range> ranges;
    for (size_t i = 0; i < lines_.size(); ++i) {
        std::optional<String> name = HeaderName(lines_[i]);
        if (!name || !SameText(*name, section))
            continue;
        size_t end = i + 1;
        while (end < lines_.size() && !IsHeader(lines_[end]))
            ++end;
        ranges.push_back({i, end});
    }
    return ranges;
}

std::optional<size_t> IniDocument::FindValueLine(const Range& range, const String& ident) const {
    for (size_t i = range.header + 1; i < range.end; ++i) {
        auto value = ValueLine(lines_[i]);
        if (value && SameText(value->first, ident))
            return i;
    }
    return std::nullopt;
}

std::optional<String> IniDocument::Read(const String& section, const String& ident) const {
    // Dereferencing the second ValueLine result is sound because FindValueLine returns only the
    // index of a line that parsed as a value.
    for (const Range& range : SectionRanges(section))
        if (std::optional<size_t> line = FindValueLine(range, ident))
            return ValueLine(lines_[*line])->second;
    return std::nullopt;
}

void IniDocument::Write(const String& section, const String& ident, const String& value) {
    std::vector<Range> ranges = SectionRanges(section);
    // The parts are searched in the same order as in Read, so the line replaced is the one Read
    // would have returned.
    for (const Range& range : ranges) {
        if (std::optional<size_t> line = FindValueLine(range, ident)) {
            lines_[*line] = ident + "=" + value;
            return;
        }
    }
    if (ranges.empty()) {
        // A new section goes at the end, after a blank line when the file has lines.
        if (!lines_.empty() && !Trim(lines_.back()).empty())
            lines_.push_back(String());
        lines_.push_back("[" + section + "]");
        lines_.push_back(ident + "=" + value);
        return;
    }
    // After the section's last value, before trailing blank lines.
    size_t at = ranges.front().end;
    // With "[a]", "x=1", "" and then "[b]", end is 3 and at steps back to 2, so the new line
    // follows "x=1" and the blank line still separates the sections. The bound stops at the line
    // after the header when the section is empty.
    while (at > ranges.front().header + 1 && Trim(lines_[at - 1]).empty())
        --at;
    lines_.insert(lines_.begin() + at, ident + "=" + value);
}

std::vector<String> IniDocument::ValueNames(const String& section) const {
    std::vector<String> names;
    // Cutting at the first '=' gives back the exact name, since ValueLine never leaves one in it.
    for (const String& line : ValueLines(section))
        names.push_back(line.substr(0, line.find('=')));
    return names;
}

std::vector<String> IniDocument::ValueLines(const String& section) const {
    std::vector<String> values;
    for (const Range& range : SectionRanges(section)) {
        for (size_t i = range.header + 1; i < range.end; ++i)
            if (auto value = ValueLine(lines_[i]))
                values.push_back(value->first + "=" + value->second);
    }
    return values;
}

std::vector<String> IniDocument::SectionNames() const {
    std::vector<String> names;
    for (const String& line : lines_) {
        std::optional<String> name = HeaderName(line);
        if (!name)
            continue;
        bool seen = false;
        // Names that differ only in case count as one section; the spelling met first is the one
        // returned.
        for (const String& known : names)
            seen = seen || SameText(known, *name);
        if (!seen)
            names.push_back(*name);
    }
    return names;
}

void IniDocument::EraseSection(const String& section) {
    std::vector<Range> ranges = SectionRanges(section);
    // Erasing from the last range backwards keeps the indices of the earlier ranges valid.
    // Comments and blank lines within a range go with it.
    for (auto range = ranges.rbegin(); range != ranges.rend(); ++range)
        lines_.erase(lines_.begin() + range->header, lines_.begin() + range->end);
}

void IniDocument::DeleteValue(const String& section, const String& ident) {
    std::vector<Range> ranges = SectionRanges(section);
    // Backwards again, so that removing a line shifts only ranges already dealt with.
    for (auto range = ranges.rbegin(); range != ranges.rend(); ++range)
        if (std::optional<size_t> line = FindValueLine(*range, ident))
            lines_.erase(lines_.begin() + *line);
}

} // namespace vclrtl
