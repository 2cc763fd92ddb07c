// The text form format of form descriptions (object Name: TClass ... end) parsed into a tree of objects and
// property values, before any component exists. The reader applies the tree to components.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vcl::form_text {

struct FormObject;

// One property value as written: numbers, strings (UTF-8 here), identifiers (enumerations, booleans,
// component references, method names), sets, lists of values, binary data and collections of items.
struct FormValue {
    enum class Kind { Integer, Float, String, Identifier, Set, List, Binary, Collection };
    Kind kind = Kind::Integer;
    int64_t integer = 0;
    double floating = 0.0;
    std::string text;                 // String: the characters; Identifier: the name
    std::vector<std::string> names;   // Set: the member names
    std::vector<FormValue> items;     // List: the values in order
    std::vector<uint8_t> bytes;       // Binary
    std::vector<FormObject> elements; // Collection: one object per item (properties only)
};

struct FormProperty {
    std::string name; // may be dotted: Font.Style, Items.Strings
    FormValue value;
    int line = 0;
};

// object creates a component, inherited changes one that an ancestor's description created, inline creates a
// frame from its own description and then changes it.
struct FormObject {
    enum class Kind { Object, Inherited, Inline };
    Kind kind = Kind::Object;
    std::string name;
    std::string className;
    std::vector<FormProperty> properties; // in the order written
    std::vector<FormObject> children;
    int line = 0;
};

// A malformed description: what was expected and the line it was found on.
class FormSyntaxError : public std::runtime_error {
public:
    FormSyntaxError(const std::string& what, int line);
    int line() const { return line_; }

private:
    int line_;
};

FormObject ParseFormText(const std::string& text);

} // namespace vcl::form_text
