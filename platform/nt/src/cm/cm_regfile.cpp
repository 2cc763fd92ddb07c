// Writing and parsing the registry file in regedit's export format.
#include "cm_regfile.h"

#include "cm_text.h"

#include <nt/zw.h>

#include <cstdio>
#include <set>

namespace cm {
namespace {

// Hex data lines are wrapped like regedit's, before this column.
constexpr size_t kHexLineLimit = 76;

// Escaping byte by byte is correct in UTF-8, because a backslash or quote byte never occurs inside
// a multi-byte character. a\b becomes "a\\b", and ParseQuoted undoes exactly these two escapes.
std::string Quote(std::u16string_view text) {
    std::string out = "\"";
    for (char c : ToUtf8(text)) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// A REG_SZ value is written as a quoted string only when reading the string
// back gives the same bytes: one terminating NUL, no other NUL, no control
// characters (which would break the line) and well-formed UTF-16.
bool AsPlainString(const Value& value, std::u16string* text) {
    const auto& data = value.data;
    // Two bytes, a lone NUL, are the least that qualifies and give "". A REG_SZ with no data at
    // all is written as hex instead, so the two remain distinct after reading.
    if (data.size() < 2 || data.size() % 2 != 0)
        return false;
    std::u16string chars(data.size() / 2, u'\0');
    // Joins two little-endian bytes into one unit: 41 00 becomes 0x0041.
    for (size_t i = 0; i < chars.size(); ++i)
        chars[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (chars.back() != u'\0')
        return false;
    chars.pop_back();
    // The terminator is already gone, so this test also catches a NUL inside the string.
    for (char16_t c : chars)
        if (c < 0x20)
            return false;
    if (!IsWellFormedUtf16(chars))
        return false;
    *text = std::move(chars);
    return true;
}

// The type is written in hex without padding, so type 7 gives "hex(7):". A REG_DWORD whose data is
// not four bytes long also ends up here.
std::string HexPrefix(ULONG type) {
    if (type == REG_BINARY)
        return "hex:";
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "hex(%x):", static_cast<unsigned>(type));
    return buffer;
}

// line is the line still being filled and out collects the finished ones; the caller joins them at
// the end. Starting from the prefix already in line makes the name count towards the width.
void AppendHexData(std::string& line, std::string& out, const std::vector<UCHAR>& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        std::string piece{kDigits[data[i] >> 4], kDigits[data[i] & 0xF]};
        if (i + 1 < data.size())
            piece += ',';
        // A continuation line starts with 2 characters and takes 3 per byte with its comma: 24
        // bytes make 74, and a 25th with a comma would make 77, so it moves to the next line. A
        // final byte without a comma still fits at 76.
        if (line.size() + piece.size() > kHexLineLimit) {
            out += line;
            out += "\\\n";
            line = "  ";
        }
        line += piece;
    }
}

} // namespace

// Tries the readable forms first and falls back to hex for everything they cannot reproduce
// exactly, so that ParseValue gets back the same type and bytes.
std::string FormatValueLine(const Value& value) {
    std::string line = value.name.empty() ? "@" : Quote(value.name);
    line += '=';
    std::u16string text;
    if (value.type == REG_SZ && AsPlainString(value, &text))
        return line + Quote(text) + "\n";
    if (value.type == REG_DWORD && value.data.size() == 4) {
        // Data bytes 78 56 34 12 give dword:12345678. The top byte is widened before the shift
        // because shifting it as an int could reach the sign bit.
        ULONG dword = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                      static_cast<ULONG>(value.data[3]) << 24;
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "dword:%08x", static_cast<unsigned>(dword));
        return line + buffer + "\n";
    }
    line += HexPrefix(value.type);
    std::string out;
    AppendHexData(line, out, value.data);
    return out + line + "\n";
}

void WriteKeyTree(std::string& out, const std::string& sectionPath, const Key& key, bool includeVolatile) {
    // Returning here drops the whole subtree, including subkeys that are not marked volatile
    // themselves.
    if (key.isVolatile && !includeVolatile)
        return;
    out += '[';
    out += sectionPath;
    out += "]\n";
    for (const auto& value : key.values)
        out += FormatValueLine(value);
    out += '\n';
    // The map is keyed by the folded name; the subkey's own name is written so that its upper and
    // lower case survive.
    for (const auto& [folded, subkey] : key.subkeys)
        WriteKeyTree(out, sectionPath + "\\" + ToUtf8(subkey->name), *subkey, includeVolatile);
}

// ---- parsing ------------------------------------------------------------------------------

namespace {

struct Line {
    // A view into the text handed to the parser, which has to outlive all parsing.
    std::string_view text;
    size_t number;
};

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

// A newline at the very end adds no empty line: "a\nb\n" gives two lines. Run relies on this when
// it reports the line after the last one.
std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    size_t number = 1;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back({line, number++});
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ParseHexNumber(std::string_view digits, ULONG* value) {
    // Eight digits fill 32 bits, so the limit keeps the shifts below from losing digits. "1f" goes
    // through 1 to 31.
    if (digits.empty() || digits.size() > 8)
        return false;
    ULONG result = 0;
    for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0)
            return false;
        result = result << 4 | static_cast<ULONG>(d);
    }
    *value = result;
    return true;
}

// Windows-1252 characters 0x80-0x9F; the others equal their Latin-1 code points.
constexpr char16_t kAnsi80To9F[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

std::u16string AnsiToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text) {
        // char may be signed, so the byte is made unsigned before it is compared or used as an
        // index. 0x80 becomes U+20AC through the table, while 0xE9 simply becomes U+00E9.
        const auto byte = static_cast<unsigned char>(c);
        out += byte >= 0x80 && byte <= 0x9F ? kAnsi80To9F[byte - 0x80] : static_cast<char16_t>(byte);
    }
    return out;
}

// State is strict: it needs the end marker and refuses duplicates and deletions. Export accepts
// them, and within a section the later line for a value wins.
enum class FileKind { State, Export };

class Parser {
public:
    Parser(std::string_view text, std::vector<FileSection>* sections, RegFileError* error, FileKind kind)
        : lines_(SplitLines(text)), sections_(sections), error_(error), export_(kind == FileKind::Export) {}

    bool Run();

private:
    // Returns false so that a caller can record the error and give up in a single return
    // statement.
    bool Fail(size_t line, std::string reason) {
        error_->line = line;
        error_->reason = std::move(reason);
        return false;
    }
    bool ParseHeader();
    bool ParseSection(const Line& line);
    // index is passed by reference because hex data can span lines. It is left on the last line
    // used, and Run's loop steps on from there.
    bool ParseValue(size_t& index);
    // rest must begin at the opening quote; on success it begins just after the closing one.
    bool ParseQuoted(std::string_view& rest, size_t lineNumber, const char* what, std::u16string* text);
    bool ParseHexData(size_t& index, std::string_view rest, std::vector<UCHAR>* data);
    bool ParseHexSegment(std::string_view segment, bool continued, bool first, size_t lineNumber,
                         std::vector<UCHAR>* data);

    std::vector<Line> lines_;
    std::vector<FileSection>* sections_;
    RegFileError* error_;
    bool export_;           // a regedit export to import, not the state file
    bool regedit4_ = false; // its header is "REGEDIT4"
    // Folded full paths, filled only for a state file.
    std::set<std::u16string> seenKeys_;
    std::set<std::u16string> seenValues_; // of the current section
};

bool Parser::Run() {
    if (!ParseHeader())
        return false;
    bool ended = false;
    for (size_t i = 1; i < lines_.size(); ++i) {
        std::string_view text = TrimRight(lines_[i].text);
        if (TrimLeft(text).empty())
            continue;
        if (ended)
            return Fail(lines_[i].number, "text after the end marker");
        // Has to come before the comment test: the marker begins with ';' and would otherwise be
        // skipped. In an export it is just another comment.
        if (text == kRegFileEndMarker && !export_) {
            ended = true;
            continue;
        }
        // Only the right side was trimmed, so an indented key, value or comment matches none of
        // these tests and is refused. Indented continuation lines never get here, as ParseHexData
        // consumes them.
        if (text.front() == ';')
            continue;
        if (text.front() == '[') {
            if (!ParseSection(lines_[i]))
                return false;
            continue;
        }
        if (text.front() == '@' || text.front() == '"') {
            if (!ParseValue(i))
                return false;
            continue;
        }
        return Fail(lines_[i].number, "line is neither a key, a value nor a comment");
    }
    // Catches a file cut exactly between two lines, where every remaining line is valid. The
    // reported number is one past the last line.
    if (!ended && !export_)
        return Fail(lines_.size() + 1, "the end marker is missing: the file has been cut short");
    return true;
}

bool Parser::ParseHeader() {
    if (lines_.empty())
        return Fail(1, "the file is empty");
    std::string_view first = TrimRight(lines_[0].text);
    // Drops a UTF-8 byte order mark, which would make the header comparison fail.
    if (first.substr(0, 3) == "\xEF\xBB\xBF")
        first.remove_prefix(3);
    // The flag set here changes how ParseValue reads string types given as hex. A state file with
    // this header is refused.
    if (export_ && first == kRegedit4Header) {
        regedit4_ = true;
        return true;
    }
    if (first != kRegFileHeader)
        return Fail(1, "unknown header (expected \"" + std::string(kRegFileHeader) + "\"" +
                           (export_ ? " or \"" + std::string(kRegedit4Header) + "\")" : ")"));
    return true;
}

bool Parser::ParseSection(const Line& line) {
    std::string_view text = TrimRight(line.text);
    // Run has seen '[' at the front, so the text is not empty and back() is valid. A lone '['
    // fails this test.
    if (text.back() != ']')
        return Fail(line.number, "key line does not end with ']'");
    if (text.size() < 3)
        return Fail(line.number, "empty key path");
    // Runs to the last bracket of the line, so a key name may contain ']' itself. The length check
    // above guarantees at least one character.
    std::string_view path = text.substr(1, text.size() - 2);
    FileSection section;
    section.line = line.number;
    if (path.front() == '-') {
        if (!export_)
            return Fail(line.number, "key deletions are not allowed in the registry file");
        section.deleteKey = true;
        path.remove_prefix(1);
        if (path.empty())
            return Fail(line.number, "empty key path");
    }
    // Splits at each backslash: A\B gives "A" and "B". A leading, doubled or trailing backslash
    // yields an empty part and is refused.
    while (true) {
        size_t end = path.find('\\');
        std::string_view part = path.substr(0, end);
        std::u16string name;
        if (part.empty())
            return Fail(line.number, "empty key name in the path");
        if (!FromUtf8(part, &name))
            return Fail(line.number, "key name is not valid UTF-8");
        if (name.size() > kMaxKeyNameChars)
            return Fail(line.number, "key name longer than 255 characters");
        section.path.push_back(std::move(name));
        if (end == std::string_view::npos)
            break;
        path.remove_prefix(end + 1);
    }
    const auto& hive = section.path.front();
    bool machine = NamesEqual(hive, u"HKEY_LOCAL_MACHINE");
    bool users = NamesEqual(hive, u"HKEY_USERS");
    bool otherRoot =
        export_ && (NamesEqual(hive, u"HKEY_CURRENT_USER") || NamesEqual(hive, u"HKEY_CLASSES_ROOT"));
    if (!machine && !users && !otherRoot)
        return Fail(line.number, export_ ? "unknown root key (expected HKEY_LOCAL_MACHINE, HKEY_USERS, "
                                           "HKEY_CURRENT_USER or HKEY_CLASSES_ROOT)"
                                         : "unknown root key (expected HKEY_LOCAL_MACHINE or HKEY_USERS)");
    if (users && section.path.size() < 2)
        return Fail(line.number, "HKEY_USERS itself cannot hold values; name a user's key");
    // Below HKEY_USERS the second part names a user's hive, so a deletion there needs three parts;
    // under the other roots two are enough.
    if (section.deleteKey && (section.path.size() < 2 || (users && section.path.size() < 3)))
        return Fail(line.number, "a root key or a user's hive cannot be deleted");
    if (export_) { // sections may repeat
        seenValues_.clear();
        // A repeated header gets an entry of its own in file order, so a key deleted and then
        // filled again stays two separate steps.
        sections_->push_back(std::move(section));
        return true;
    }

    std::u16string folded;
    // The separator after each part keeps different paths apart: A\B folds to another string than
    // AB, and no part can contain a backslash.
    for (const auto& part : section.path)
        folded += FoldName(part) + u"\\";
    if (!seenKeys_.insert(folded).second)
        return Fail(line.number, "key appears twice");
    seenValues_.clear();
    sections_->push_back(std::move(section));
    return true;
}

bool Parser::ParseQuoted(std::string_view& rest, size_t lineNumber, const char* what, std::u16string* text) {
    std::string raw;
    size_t i = 1; // after the opening quote
    while (true) {
        // Also reached when the closing quote was consumed as an escape, as in "abc\".
        if (i >= rest.size())
            return Fail(lineNumber, std::string(what) + " is not closed by '\"'");
        char c = rest[i++];
        if (c == '"')
            break;
        if (c == '\\') {
            // Other escapes are errors, not literal text; Quote never writes them.
            if (i >= rest.size() || (rest[i] != '\\' && rest[i] != '"'))
                return Fail(lineNumber, std::string("unknown escape in ") + what + " (only \\\\ and \\\")");
            c = rest[i++];
        }
        raw += c;
    }
    if (!FromUtf8(raw, text))
        return Fail(lineNumber, std::string(what) + " is not valid UTF-8");
    rest.remove_prefix(i);
    return true;
}

bool Parser::ParseValue(size_t& index) {
    // The section taken with back() further down relies on this check.
    if (sections_->empty())
        return Fail(lines_[index].number, "value before the first key");
    size_t lineNumber = lines_[index].number;
    std::string_view rest = TrimRight(lines_[index].text);

    Value value;
    // The name stays empty for the key's default value. An empty quoted name gives the same, so
    // both count as one value in the duplicate tests.
    if (rest.front() == '@') {
        rest.remove_prefix(1);
    } else if (!ParseQuoted(rest, lineNumber, "value name", &value.name)) {
        return false;
    }
    if (value.name.size() > kMaxValueNameChars)
        return Fail(lineNumber, "value name longer than 16383 characters");
    if (rest.empty() || rest.front() != '=')
        return Fail(lineNumber, "'=' expected after the value name");
    rest.remove_prefix(1);
    FileSection& section = sections_->back();
    if (export_ && section.deleteKey)
        return Fail(lineNumber, "value in the section of a key deletion");
    if (export_ && rest == "-") {
        // The deletion cancels a value set earlier in this section. Setting a value below cancels
        // an earlier deletion, so no name is left in both lists.
        std::erase_if(section.values, [&](const Value& set) { return NamesEqual(set.name, value.name); });
        section.deletedValues.push_back(std::move(value.name));
        return true;
    }

    if (!rest.empty() && rest.front() == '"') {
        std::u16string text;
        if (!ParseQuoted(rest, lineNumber, "string", &text))
            return false;
        if (!rest.empty())
            return Fail(lineNumber, "text after the closing '\"' of the string");
        value.type = REG_SZ;
        // Stored as little-endian UTF-16 with one terminating NUL: "A" becomes 41 00 00 00. This
        // is the shape AsPlainString accepts for writing.
        for (char16_t c : text) {
            value.data.push_back(static_cast<UCHAR>(c & 0xFF));
            value.data.push_back(static_cast<UCHAR>(c >> 8));
        }
        value.data.push_back(0);
        value.data.push_back(0);
    } else if (rest.substr(0, 6) == "dword:") {
        ULONG dword = 0;
        if (!ParseHexNumber(rest.substr(6), &dword))
            return Fail(lineNumber, "dword value needs 1 to 8 hex digits");
        value.type = REG_DWORD;
        // Lowest byte first, the reverse of FormatValueLine. Short input works too: dword:1
        // becomes 01 00 00 00.
        value.data = {static_cast<UCHAR>(dword), static_cast<UCHAR>(dword >> 8),
                      static_cast<UCHAR>(dword >> 16), static_cast<UCHAR>(dword >> 24)};
    } else if (rest.substr(0, 4) == "hex:") {
        value.type = REG_BINARY;
        if (!ParseHexData(index, rest.substr(4), &value.data))
            return false;
    } else if (rest.substr(0, 4) == "hex(") {
        size_t close = rest.find("):");
        // The type is whatever stands between the parentheses; "hex():" leaves no digits and is
        // refused.
        if (close == std::string_view::npos || !ParseHexNumber(rest.substr(4, close - 4), &value.type))
            return Fail(lineNumber, "hex(type) needs a hex type number and \"):\"");
        if (!ParseHexData(index, rest.substr(close + 2), &value.data))
            return false;
        // Such data holds one byte per character, so 41 00 is widened to 41 00 00 00. Plain binary
        // and all other types keep their bytes.
        if (regedit4_ &&
            (value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ)) {
            const std::u16string text = AnsiToUtf16(
                std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()));
            value.data.clear();
            for (char16_t c : text) {
                value.data.push_back(static_cast<UCHAR>(c & 0xFF));
                value.data.push_back(static_cast<UCHAR>(c >> 8));
            }
        }
    } else {
        return Fail(lineNumber, "unknown value format (expected \"...\", dword:, hex: or hex(type):)");
    }

    if (export_) { // a later line for the same value wins
        std::erase_if(section.values, [&](const Value& set) { return NamesEqual(set.name, value.name); });
        std::erase_if(section.deletedValues,
                      [&](const std::u16string& name) { return NamesEqual(name, value.name); });
        section.values.push_back(std::move(value));
        return true;
    }
    // FoldName makes the test ignore case, so names differing only in case collide. The set is
    // emptied at each new section.
    if (!seenValues_.insert(FoldName(value.name)).second)
        return Fail(lineNumber, "value appears twice in the key");
    section.values.push_back(std::move(value));
    return true;
}

// Hex data may continue over several lines: each continued line ends with
// '\' and the next one starts with blanks.
bool Parser::ParseHexData(size_t& index, std::string_view rest, std::vector<UCHAR>* data) {
    bool first = true;
    while (true) {
        std::string_view segment = TrimRight(rest);
        // Checked after trimming, so blanks behind the backslash do not hide the continuation.
        bool continued = !segment.empty() && segment.back() == '\\';
        if (continued)
            segment.remove_suffix(1);
        if (!ParseHexSegment(segment, continued, first, lines_[index].number, data))
            return false;
        if (!continued)
            return true;
        if (index + 1 >= lines_.size())
            return Fail(lines_[index].number, "hex data continues past the end of the file");
        ++index;
        // Blanks at the start of the line are dropped but not demanded.
        rest = TrimLeft(lines_[index].text);
        first = false;
    }
}

bool Parser::ParseHexSegment(std::string_view segment, bool continued, bool first, size_t lineNumber,
                             std::vector<UCHAR>* data) {
    segment = TrimLeft(TrimRight(segment));
    // Empty data is valid right after the prefix, as in "hex:", and so is a line holding just the
    // backslash. An empty line that ends a continued value falls through and fails as a missing
    // byte.
    if (segment.empty() && (first || continued))
        return true;
    while (true) {
        size_t comma = segment.find(',');
        std::string_view token = TrimLeft(TrimRight(segment.substr(0, comma)));
        bool last = comma == std::string_view::npos;
        // A line broken after a comma, such as "01,02,\", leaves an empty last token, which is
        // fine only when more lines follow. "01,,02" is refused everywhere.
        if (token.empty() && !(continued && last))
            return Fail(lineNumber, "missing hex byte");
        if (!token.empty()) {
            if (token.size() != 2 || HexDigit(token[0]) < 0 || HexDigit(token[1]) < 0)
                return Fail(lineNumber, "bad hex byte \"" + std::string(token) + "\"");
            data->push_back(static_cast<UCHAR>(HexDigit(token[0]) << 4 | HexDigit(token[1])));
        }
        if (last)
            break;
        segment.remove_prefix(comma + 1);
    }
    return true;
}

} // namespace

// After a failure the vector still holds the sections read so far, so its contents are meaningful
// only when the result is true.
bool ParseRegFile(std::string_view text, std::vector<FileSection>* sections, RegFileError* error) {
    sections->clear();
    Parser parser(text, sections, error, FileKind::State);
    return parser.Run();
}

bool ParseRegeditExport(std::string_view text, std::vector<FileSection>* sections, RegFileError* error) {
    sections->clear();
    Parser parser(text, sections, error, FileKind::Export);
    return parser.Run();
}

std::string AnsiToUtf8(std::string_view text) {
    return ToUtf8(AnsiToUtf16(text));
}

} // namespace cm
