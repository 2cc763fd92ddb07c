// The text form format parser: values of every kind, nesting, and the line of a syntax error.
#include "../src/form_text.h"

#include <gtest/gtest.h>

namespace {

using vcl::form_text::FormObject;
using vcl::form_text::FormSyntaxError;
using vcl::form_text::FormValue;
using vcl::form_text::ParseFormText;

// Parses literal texts and checks the tree that comes back: objects with a kind, name, class,
// properties and children, and values whose kind tells which member holds the data. The first test
// covers the values and nesting of one valid text in order; the second gives broken texts and
// compares the line that the exception carries. Only text goes in, so no component class has to be
// registered.
TEST(FormText, ReadsObjectsPropertiesAndValuesInOrder) {
    const char* text = R"(object frmTest: TfrmTest
  Left = -12
  Scale = 1.5E2
  Caption = 'It''s a '#13#10'test' +
    ' continued'
  Umlaut = 'F'#252'r'
  Visible = False
  Font.Style = [fsBold, fsItalic]
  Empty = []
  Color = $00FF8000
  Items.Strings = (
    'one'
    'two')
  Picture.Data = {
    0A0b
    FF}
  Columns = <
    item
      Width = 10
    end
    item
    end>
  object Panel1: TPanel
    inline frA: TfrA
      Tag = 3
    end
  end
  inherited btnOk: TButton
  end
end
)";
    FormObject root = ParseFormText(text);
    EXPECT_EQ(root.kind, FormObject::Kind::Object);
    EXPECT_EQ(root.name, "frmTest");
    EXPECT_EQ(root.className, "TfrmTest");
    // A dotted name such as Font.Style is one property, and a string continued with + stays part
    // of its own.
    ASSERT_EQ(root.properties.size(), 11u);
    const auto& p = root.properties;
    EXPECT_EQ(p[0].name, "Left");
    EXPECT_EQ(p[0].value.integer, -12);
    EXPECT_EQ(p[1].value.kind, FormValue::Kind::Float);
    EXPECT_DOUBLE_EQ(p[1].value.floating, 150.0);
    // A doubled quote stands for one, #13#10 are the characters CR and LF, and the + joins the
    // string on the next line.
    EXPECT_EQ(p[2].value.text, "It's a \r\ntest continued");
    // #252 is the code point of ü, which takes the two bytes C3 BC in UTF-8.
    EXPECT_EQ(p[3].value.text, "F\xC3\xBCr");
    EXPECT_EQ(p[4].value.kind, FormValue::Kind::Identifier);
    // False stays an identifier; the parser doesn't turn it into a truth value.
    EXPECT_EQ(p[4].value.text, "False");
    EXPECT_EQ(p[5].name, "Font.Style");
    EXPECT_EQ(p[5].value.names, (std::vector<std::string>{"fsBold", "fsItalic"}));
    EXPECT_EQ(p[6].value.kind, FormValue::Kind::Set);
    EXPECT_TRUE(p[6].value.names.empty());
    EXPECT_EQ(p[7].value.integer, 0x00FF8000);
    ASSERT_EQ(p[8].value.items.size(), 2u);
    EXPECT_EQ(p[8].value.items[1].text, "two");
    // Digits are read in pairs across line breaks, in either case.
    EXPECT_EQ(p[9].value.bytes, (std::vector<uint8_t>{0x0A, 0x0B, 0xFF}));
    // The second item has no properties but still counts as an element.
    ASSERT_EQ(p[10].value.elements.size(), 2u);
    EXPECT_EQ(p[10].value.elements[0].properties[0].value.integer, 10);
    // A property's line is where its name stands, counted from 1, and not where its value ends.
    EXPECT_EQ(p[10].line, 17);
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].children[0].kind, FormObject::Kind::Inline);
    EXPECT_EQ(root.children[0].children[0].properties[0].value.integer, 3);
    EXPECT_EQ(root.children[1].kind, FormObject::Kind::Inherited);
}

TEST(FormText, SyntaxErrorsNameTheirLine) {
    struct Case {
        const char* text;
        int line;
    };
    // Where the text ends too early, the line expected is that of the last word, not the empty one
    // after the final line break: the first case has 3 and not 4. A second root is reported where
    // it begins.
    const Case cases[] = {
        {"object A: TA\n  Left = \nend\n", 3},         // 'end' is taken as an identifier value, then eof
        {"object A: TA\n  Left 5\nend\n", 2},          // '=' missing
        {"object A: TA\n  Caption = 'open\nend\n", 2}, // string not closed on its line
        {"object A: TA\n  Data = {0G}\nend\n", 2},     // not hexadecimal
        {"object A: TA\n  Data = {0A1}\nend\n", 2},    // odd digit count
        {"object A: TA\n  S = [a b]\nend\n", 2},       // set without comma
        {"object A: TA\n  object B: TB\n  end\n", 3},  // outer end missing
        {"thing A: TA\nend\n", 1},                     // not an object
        {"object A: TA\nend\nobject B: TB\nend\n", 3}, // two roots
    };
    for (const Case& c : cases) {
        try {
            ParseFormText(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const FormSyntaxError& e) {
            EXPECT_EQ(e.line(), c.line) << c.text << " -> " << e.what();
        }
    }
}

} // namespace
