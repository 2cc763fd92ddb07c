// Parser of the text form format: a tokenizer over the description and a recursive descent over objects,
// properties and values.
#include "form_text.h"

#include <cctype>
#include <cstdlib>

namespace vcl::form_text {

// The line is put into the message as well as kept apart, so code that just prints what() still
// shows it.
FormSyntaxError::FormSyntaxError(const std::string& what, int line)
    : std::runtime_error(what + " on line " + std::to_string(line)), line_(line) {}

namespace {

// Writes one to four bytes by the size of the code, lead byte first. #233 (0xE9) falls in the
// second range: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9. Codes above 0x10FFFF are refused by
// ReadString beforehand.
void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// kind tells which of the value fields is filled; the others keep their defaults.
struct Token {
    enum class Kind { End, Identifier, Integer, Float, String, Symbol };
    Kind kind = Kind::End;
    std::string text; // identifier, symbol or string characters
    int64_t integer = 0;
    double floating = 0.0;
    int line = 1;
};

// Keeps one token of lookahead: current_ is already read and pos_ stands right behind it.
// TakeBinary depends on this.
class Tokenizer {
public:
    explicit Tokenizer(const std::string& text) : text_(text) { Advance(); }

    const Token& current() const { return current_; }

    // A copy is returned, because Advance overwrites current_.
    Token Take() {
        Token token = current_;
        Advance();
        return token;
    }

    [[noreturn]] void Fail(const std::string& what) const { throw FormSyntaxError(what, current_.line); }

    bool IsSymbol(char symbol) const {
        return current_.kind == Token::Kind::Symbol && current_.text[0] == symbol;
    }

    void ExpectSymbol(char symbol) {
        if (!IsSymbol(symbol))
            Fail(std::string("'") + symbol + "' expected");
        Advance();
    }

    std::string ExpectIdentifier(const char* what) {
        if (current_.kind != Token::Kind::Identifier)
            Fail(std::string(what) + " expected");
        return Take().text;
    }

    // Compares without regard to case, but folds just the token, so word must be given in lower
    // case. The final length test keeps "ends" from passing for "end".
    bool IsKeyword(const char* word) const {
        if (current_.kind != Token::Kind::Identifier)
            return false;
        const std::string& t = current_.text;
        size_t i = 0;
        for (; word[i] != 0; ++i) {
            if (i >= t.size() || std::tolower(static_cast<unsigned char>(t[i])) != word[i])
                return false;
        }
        return i == t.size();
    }

    // Binary data {hex digits, across lines}: read raw, since hex runs are not tokens.
    std::vector<uint8_t> TakeBinary() {
        // The brace must still be the current token: pos_ is then at the first character after it.
        // Taking it first would read the hex digits as tokens.
        if (!IsSymbol('{'))
            Fail("'{' expected");
        std::vector<uint8_t> bytes;
        int nibbles = 0;
        uint8_t pending = 0;
        for (;;) {
            if (pos_ >= text_.size())
                Fail("'}' expected");
            char c = text_[pos_++];
            if (c == '}')
                break;
            if (c == '\n')
                ++line_;
            if (std::isspace(static_cast<unsigned char>(c)))
                continue;
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                // The current token is the brace, perhaps many lines above, so the line is moved
                // to the bad character.
                current_.line = line_;
                Fail("hexadecimal digit expected");
            }
            uint8_t value =
                uint8_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
            // Two digits make a byte: 4 then A gives 0x04, then 0x4A, which is stored. Older
            // digits are shifted out of the eight bits, so pending needs no reset.
            pending = uint8_t(pending << 4 | value);
            if (++nibbles % 2 == 0)
                bytes.push_back(pending);
        }
        if (nibbles % 2 != 0)
            Fail("odd number of hexadecimal digits");
        // Loads the token behind the closing brace, restoring the lookahead.
        Advance();
        return bytes;
    }

private:
    // Newlines are counted here and in TakeBinary, the places that can pass over one; strings may
    // not contain them.
    void SkipSpace() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '\n')
                ++line_;
            if (!std::isspace(static_cast<unsigned char>(c)))
                break;
            ++pos_;
        }
    }

    // The first character decides the kind. A character with no other meaning becomes a symbol,
    // and it is left to the parser to refuse it.
    void Advance() {
        int previousLine = current_.line;
        SkipSpace();
        current_ = Token{};
        current_.line = line_;
        if (pos_ >= text_.size()) {
            current_.line = previousLine; // a missing end is reported where the text stopped
            return;
        }
        char c = text_[pos_];
        // Dots belong to identifiers, so a path such as Font.Color is one property name.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t start = pos_;
            while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                           text_[pos_] == '_' || text_[pos_] == '.')) {
                ++pos_;
            }
            current_.kind = Token::Kind::Identifier;
            current_.text = text_.substr(start, pos_ - start);
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '$') {
            ReadNumber();
        } else if (c == '\'' || c == '#') {
            ReadString();
        } else {
            current_.kind = Token::Kind::Symbol;
            current_.text = std::string(1, c);
            ++pos_;
        }
    }

    // Called with pos_ on a digit, a sign or $. A sign is part of the number if a digit or $
    // follows, so -5 is one token.
    void ReadNumber() {
        size_t start = pos_;
        bool negative = false;
        if (text_[pos_] == '-' || text_[pos_] == '+') {
            negative = text_[pos_] == '-';
            ++pos_;
            if (pos_ >= text_.size() ||
                !(std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '$')) {
                current_.kind = Token::Kind::Symbol; // a lone '+' joins strings
                current_.text = text_.substr(start, 1);
                return;
            }
        }
        if (text_[pos_] == '$') {
            size_t digits = ++pos_;
            while (pos_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[pos_])))
                ++pos_;
            if (pos_ == digits)
                Fail("hexadecimal digit expected");
            // Read as unsigned, so that sixteen digits fit; the minus applies afterwards, and -$10
            // gives -16.
            int64_t value = int64_t(std::strtoull(text_.substr(digits, pos_ - digits).c_str(), nullptr, 16));
            current_.kind = Token::Kind::Integer;
            current_.integer = negative ? -value : value;
            return;
        }
        // A sign inside the number is accepted only right after an exponent letter: 1.5E-3 is one
        // token, while 1-3 ends at the 1 and goes on with -3.
        bool isFloat = false;
        while (pos_ < text_.size()) {
            char d = text_[pos_];
            if (std::isdigit(static_cast<unsigned char>(d))) {
                ++pos_;
            } else if (d == '.' || d == 'e' || d == 'E' ||
                       ((d == '-' || d == '+') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E'))) {
                isFloat = true;
                ++pos_;
            } else {
                break;
            }
        }
        std::string number = text_.substr(start, pos_ - start);
        if (isFloat) {
            current_.kind = Token::Kind::Float;
            current_.floating = std::strtod(number.c_str(), nullptr);
        } else {
            current_.kind = Token::Kind::Integer;
            // strtoll stops at the limits of 64 bits instead of wrapping.
            current_.integer = std::strtoll(number.c_str(), nullptr, 10);
        }
    }

    // 'quoted' runs with '' for a quote, and #code characters, joined without space.
    void ReadString() {
        // Quoted runs and codes that touch form one token: 'It''s'#33 gives the text It's! here.
        current_.kind = Token::Kind::String;
        while (pos_ < text_.size()) {
            if (text_[pos_] == '\'') {
                ++pos_;
                for (;;) {
                    // An open string ends with its line, so a missing quote is reported where it
                    // occurs and does not swallow the lines below.
                    if (pos_ >= text_.size() || text_[pos_] == '\n')
                        Fail("unterminated string");
                    if (text_[pos_] == '\'') {
                        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
                            current_.text += '\'';
                            pos_ += 2;
                            continue;
                        }
                        ++pos_;
                        break;
                    }
                    current_.text += text_[pos_++];
                }
            } else if (text_[pos_] == '#') {
                size_t digits = ++pos_;
                while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
                    ++pos_;
                if (pos_ == digits)
                    Fail("character code expected");
                unsigned long code = std::strtoul(text_.substr(digits, pos_ - digits).c_str(), nullptr, 10);
                if (code > 0x10FFFF)
                    Fail("character code out of range");
                AppendUtf8(current_.text, uint32_t(code));
            } else {
                // Anything else, a blank included, ends the token; ParseValue joins pieces
                // separated by +.
                break;
            }
        }
    }

    // A reference and not a copy, so the text must outlive the tokenizer.
    const std::string& text_;
    size_t pos_ = 0;
    int line_ = 1;
    Token current_;
};

// Recursive descent. The methods start with the current token at the first of their construct and
// leave it at the one behind the last, so they can be chained without extra steps.
class Parser {
public:
    explicit Parser(const std::string& text) : tokens_(text) {}

    FormObject ParseRoot() {
        FormObject root = ParseObject();
        // A description holds one root object; anything after its end is an error.
        if (tokens_.current().kind != Token::Kind::End)
            tokens_.Fail("end of description expected");
        return root;
    }

private:
    FormObject ParseObject() {
        FormObject object;
        object.line = tokens_.current().line;
        if (tokens_.IsKeyword("object")) {
            object.kind = FormObject::Kind::Object;
        } else if (tokens_.IsKeyword("inherited")) {
            object.kind = FormObject::Kind::Inherited;
        } else if (tokens_.IsKeyword("inline")) {
            object.kind = FormObject::Kind::Inline;
        } else {
            tokens_.Fail("'object', 'inherited' or 'inline' expected");
        }
        tokens_.Take();
        std::string first = tokens_.ExpectIdentifier("component name");
        // With a colon the first identifier was the name; without one it was the class, as in
        // "object TLabel".
        if (tokens_.IsSymbol(':')) {
            tokens_.Take();
            object.name = first;
            object.className = tokens_.ExpectIdentifier("class name");
        } else {
            object.className = first; // an unnamed object
        }
        if (tokens_.IsSymbol('[')) { // creation index of an inherited child: order is kept as written instead
            tokens_.Take();
            while (!tokens_.IsSymbol(']'))
                tokens_.Take();
            tokens_.Take();
        }
        ParseBody(object, true);
        return object;
    }

    // Properties, then (for components) child objects, up to "end".
    void ParseBody(FormObject& object, bool allowChildren) {
        for (;;) {
            // Tested first, so that a text cut short is reported as a missing end and not as a bad
            // property.
            if (tokens_.current().kind == Token::Kind::End)
                tokens_.Fail("'end' expected");
            // This and the object keywords are tested before property names, so a component's
            // property cannot be called end or object.
            if (tokens_.IsKeyword("end")) {
                tokens_.Take();
                return;
            }
            if (allowChildren && (tokens_.IsKeyword("object") || tokens_.IsKeyword("inherited") ||
                                  tokens_.IsKeyword("inline"))) {
                object.children.push_back(ParseObject());
                continue;
            }
            // Properties and children are kept in separate lists, so an order that mixes them
            // would be lost; it is refused instead.
            if (!object.children.empty())
                tokens_.Fail("property after a child object");
            FormProperty property;
            property.line = tokens_.current().line;
            property.name = tokens_.ExpectIdentifier("property name");
            tokens_.ExpectSymbol('=');
            property.value = ParseValue();
            object.properties.push_back(std::move(property));
        }
    }

    FormValue ParseValue() {
        FormValue value;
        // A reference to the tokenizer's current token, which Take replaces, so kind is examined
        // before the first Take.
        const Token& token = tokens_.current();
        switch (token.kind) {
        case Token::Kind::Integer:
            value.kind = FormValue::Kind::Integer;
            value.integer = tokens_.Take().integer;
            return value;
        case Token::Kind::Float:
            value.kind = FormValue::Kind::Float;
            value.floating = tokens_.Take().floating;
            return value;
        case Token::Kind::String:
            value.kind = FormValue::Kind::String;
            value.text = tokens_.Take().text;
            while (tokens_.IsSymbol('+')) { // 'first line' + 'continued'
                tokens_.Take();
                if (tokens_.current().kind != Token::Kind::String)
                    tokens_.Fail("string expected after '+'");
                value.text += tokens_.Take().text;
            }
            return value;
        case Token::Kind::Identifier:
            value.kind = FormValue::Kind::Identifier;
            value.text = tokens_.Take().text;
            return value;
        case Token::Kind::End:
            tokens_.Fail("value expected");
        case Token::Kind::Symbol:
            break;
        }
        if (tokens_.IsSymbol('['))
            return ParseSet();
        if (tokens_.IsSymbol('('))
            return ParseList();
        if (tokens_.IsSymbol('{')) {
            value.kind = FormValue::Kind::Binary;
            value.bytes = tokens_.TakeBinary();
            return value;
        }
        if (tokens_.IsSymbol('<'))
            return ParseCollection();
        tokens_.Fail("value expected");
    }

    FormValue ParseSet() {
        FormValue value;
        value.kind = FormValue::Kind::Set;
        tokens_.Take();
        while (!tokens_.IsSymbol(']')) {
            value.names.push_back(tokens_.ExpectIdentifier("set member"));
            // A comma must stand between two members, but one before the closing bracket is
            // accepted too; [] gives an empty set.
            if (tokens_.IsSymbol(',')) {
                tokens_.Take();
            } else if (!tokens_.IsSymbol(']')) {
                tokens_.Fail("',' or ']' expected");
            }
        }
        tokens_.Take();
        return value;
    }

    FormValue ParseList() {
        FormValue value;
        value.kind = FormValue::Kind::List;
        tokens_.Take();
        // Items are separated by white space alone. At the end of the text ParseValue fails, so a
        // missing ')' ends the loop with an error.
        while (!tokens_.IsSymbol(')'))
            value.items.push_back(ParseValue());
        tokens_.Take();
        return value;
    }

    FormValue ParseCollection() {
        FormValue value;
        value.kind = FormValue::Kind::Collection;
        tokens_.Take();
        while (!tokens_.IsSymbol('>')) {
            if (!tokens_.IsKeyword("item"))
                tokens_.Fail("'item' expected");
            FormObject item;
            item.line = tokens_.Take().line;
            // Items hold properties but no child objects, so with false the word object would be
            // read as a property name.
            ParseBody(item, false);
            value.elements.push_back(std::move(item));
        }
        tokens_.Take();
        return value;
    }

    Tokenizer tokens_;
};

} // namespace

// The parser lives for this call only, which keeps its reference to text valid. Errors in the text
// come out as FormSyntaxError.
FormObject ParseFormText(const std::string& text) {
    return Parser(text).ParseRoot();
}

} // namespace vcl::form_text
