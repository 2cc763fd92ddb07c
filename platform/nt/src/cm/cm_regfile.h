// The registry file: regedit's export format ("Windows Registry Editor
// Version 5.00") written from the key tree and parsed back into sections.
#pragma once

#include "cm_store.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cm {

inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";
// The last line of every file we write. A file without it has been cut
// short, even when the cut fell on a line boundary.
inline constexpr std::string_view kRegFileEndMarker = "; end of registry";

// Appends "[path]" sections for a key and its subtree (subkeys in their
// enumeration order), each followed by its value lines and a blank line.
// Volatile keys are left out unless includeVolatile is set.
void WriteKeyTree(std::string& out, const std::string& sectionPath, const Key& key, bool includeVolatile);

// One value as a file line (continued over several lines for long data).
std::string FormatValueLine(const Value& value);

struct RegFileError {
    size_t line = 0; // 1-based
    std::string reason;
};

// Parses a whole file. Every malformed line is an error: a wrong first
// line, a section header or value line that does not follow the format, bad
// hex or escapes, a key or value given twice, values before the first
// section, anything after the end marker, and a missing end marker.
bool ParseRegFile(std::string_view text, std::vector<FileSection>* sections, RegFileError* error);

inline constexpr std::string_view kRegedit4Header = "REGEDIT4";

// Parses a regedit export, already converted to UTF-8: the header of either
// version, sections that may repeat, "[-KEY]" deletions, "NAME"=- value
// deletions, and the roots HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER
// and HKEY_CLASSES_ROOT (kept as written in each section's first name). In a
// REGEDIT4 file, string data given as hex (types 1, 2 and 7) is in the ANSI
// code page and becomes UTF-16 as regedit makes it. No end marker is needed.
bool ParseRegeditExport(std::string_view text, std::vector<FileSection>* sections, RegFileError* error);

// The whole file, or false and the reason: it cannot be opened or read, or
// it is no plain file (a folder in its place).
bool ReadWholeFile(const std::filesystem::path& file, std::string* text, std::string* reason);

// Windows-1252 text as UTF-8.
std::string AnsiToUtf8(std::string_view text);

} // namespace cm
