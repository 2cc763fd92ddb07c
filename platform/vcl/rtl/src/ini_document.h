// The lines of an INI file and the edits of its sections and values, kept line by
// line so that comments and lines the store does not understand survive a rewrite.
#pragma once

#include <System.hpp>

#include <optional>
#include <vector>

namespace vclrtl {

class IniDocument {
public:
    // Text in UTF-8, lines ended by CR LF, LF or CR.
    void SetText(const String& text);
    // The lines, each ended by CR LF.
    String Text() const;
    const std::vector<String>& Lines() const { return lines_; }

    std::optional<String> Read(const String& section, const String& ident) const;
    void Write(const String& section, const String& ident, const String& value);
    std::vector<String> ValueNames(const String& section) const;
    // "name=value" for each value, values as Read gives them.
    std::vector<String> ValueLines(const String& section) const;
    std::vector<String> SectionNames() const;
    void EraseSection(const String& section);
    void DeleteValue(const String& section, const String& ident);

private:
    // The line range of a section: its header and the lines up to the next header.
    struct Range {
        size_t header;
        size_t end;
    };
    std::vector<Range> SectionRanges(const String& section) const;
    std::optional<size_t> FindValueLine(const Range& range, const String& ident) const;

    std::vector<String> lines_;
};

} // namespace vclrtl
