// Importing regedit exports as Windows writes them: UTF-16LE with its
// byte-order mark and CRLF, or REGEDIT4 in the ANSI code page; repeated
// sections, continued hex data, value and key deletions; and a file that
// cannot be taken refused whole, with its line, leaving the registry as it was.
#include "registry_fixture.h"

namespace cmtest {
namespace {

using Import = RegistryTest;

// The text as regedit 5 writes it: a byte-order mark, then UTF-16LE.
std::string Utf16File(std::u16string_view text) {
    // U+FEFF stored low byte first is the little-endian mark, so the units below must be split in
    // the same order.
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

std::string Dump(const char16_t* path) {
    return ntemu::DumpRegistry(path);
}

TEST_F(Import, ARegedit5ExportInUtf16TakesEveryFormRegeditWrites) {
    HANDLE halyx = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Halyx");
    // Stale is there for the file to delete and Kept for it to overwrite: 2 becomes 0x2a, which is
    // 42.
    SetDword(halyx, u"Stale", 1);
    SetDword(halyx, u"Kept", 2);
    HANDLE old = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Halyx\\Old");
    // Deeper gives Old a subkey, so the section that deletes Old has to remove a whole branch;
    // ZwDeleteKey would refuse a key that still has subkeys.
    CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Halyx\\Old\\Deeper");
    SetDword(old, u"Gone", 3);
    const std::filesystem::path file = stateDir_ / "settings.reg";
    // Path splits its 26 bytes over two lines, 22 before the backslash and 4 after it. The two
    // Halyx sections must add up, and deleting NeverThere, a key that does not exist, must not
    // count as an error.
    WriteFile(
        file,
        Utf16File(u"Windows Registry Editor Version 5.00\r\n"
                  u"\r\n"
                  u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halyx]\r\n"
                  u"@=\"Standard\"\r\n"
                  u"\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,\\\r\n"
                  u"  25,00,00,00\r\n"
                  u"\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
                  u"\"Quad\"=hex(b):01,00,00,00,00,00,00,00\r\n"
                  u"\"Stale\"=-\r\n"
                  u"\"Größe\"=\"Ä \\\"quoted\\\" C:\\\\dir\"\r\n"
                  u"\r\n"
                  u"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Halyx\\Old]\r\n"
                  u"\r\n"
                  u"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Halyx\\NeverThere]\r\n"
                  u"\r\n"
                  u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halyx]\r\n"
                  u"\"Kept\"=dword:0000002a\r\n"
                  u"\r\n"));
    const auto refused = ntemu::ImportRegistryFile(file);
    // A result that holds a value is an error. Describe() is evaluated only when the assertion
    // fails, so an empty result is not dereferenced.
    ASSERT_FALSE(refused) << refused->Describe();
    // Values are listed in creation order: Kept existed before the import and holds its place when
    // overwritten, so it leads although the file sets it last. The dump breaks Path after 20 bytes
    // where the file broke it after 22; the data is the same.
    EXPECT_EQ(Dump(u"\\Registry\\Machine\\SOFTWARE\\Halyx"),
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halyx]\n"
              "\"Kept\"=dword:0000002a\n"
              "@=\"Standard\"\n"
              "\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,\\\n"
              "  74,00,25,00,00,00\n"
              "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
              "\"Quad\"=hex(b):01,00,00,00,00,00,00,00\n"
              "\"Größe\"=\"Ä \\\"quoted\\\" C:\\\\dir\"\n"
              "\n");
}

// The string literal is split after \xDF because the e that follows is a hex digit and would be
// read as part of the escape.
TEST_F(Import, ARegedit4ExportIsReadInTheAnsiCodePage) {
    const std::filesystem::path file = stateDir_ / "old.reg";
    // "Größe €" in Windows-1252, as a string and as REG_EXPAND_SZ hex data.
    WriteFile(file, "REGEDIT4\r\n\r\n"
                    "[HKEY_CURRENT_USER\\Software\\Halyx]\r\n"
                    "\"Name\"=\"Gr\xF6\xDF"
                    "e \x80\"\r\n"
                    "\"Expand\"=hex(2):47,72,f6,df,65,20,80,00\r\n"
                    "\"Level\"=dword:00000010\r\n");
    const auto refused = ntemu::ImportRegistryFile(file);
    ASSERT_FALSE(refused) << refused->Describe();
    const std::u16string user = ntemu::RegistryCurrentUserPath() + u"\\Software\\Halyx";
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(user.c_str(), &key), STATUS_SUCCESS);
    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_EQ(QueryValue(key, u"Name", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, Utf16Bytes(u"Größe €"));
    ASSERT_EQ(QueryValue(key, u"Expand", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    // Eight ANSI bytes in the file become 16 here, seven characters and a terminator: REGEDIT4 hex
    // data of a string type is converted as well.
    EXPECT_EQ(data, Utf16Bytes(u"Größe €"));
    ASSERT_EQ(QueryValue(key, u"Level", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, (std::vector<UCHAR>{0x10, 0, 0, 0}));
}

// One file to be refused, with the line to be blamed, counted from 1, and a piece of the expected
// reason.
struct RefusedCase {
    const char* name;
    std::string text;
    size_t line;
    const char* reason;
};

class ImportRefusedTest : public RegistryTest, public ::testing::WithParamInterface<RefusedCase> {};

// The good sections before the bad line are not applied either.
TEST_P(ImportRefusedTest, AFileThatCannotBeTakenIsRefusedWholeWithItsLine) {
    HANDLE halyx = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Halyx");
    // kGoodStart deletes this value and later its key, so a partly applied file would show in the
    // dump.
    SetDword(halyx, u"Before", 7);
    // Dumping the whole machine tree also covers SOFTWARE\B, which some cases name after the good
    // start.
    const std::string before = Dump(u"\\Registry\\Machine");
    const std::filesystem::path file = stateDir_ / "bad.reg";
    WriteFile(file, GetParam().text);
    const auto refused = ntemu::ImportRegistryFile(file);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, ntemu::RegistryLoadError::Kind::Refused);
    EXPECT_EQ(refused->line, GetParam().line) << refused->Describe();
    EXPECT_NE(refused->reason.find(GetParam().reason), std::string::npos) << refused->Describe();
    EXPECT_EQ(Dump(u"\\Registry\\Machine"), before);
    EXPECT_TRUE(std::filesystem::exists(file)) << "the file is left as it is";
}

constexpr char kGoodStart[] = "Windows Registry Editor Version 5.00\r\n\r\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halyx]\r\n"
                              "\"Before\"=-\r\n"
                              "\"New\"=dword:00000001\r\n"
                              "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Halyx]\r\n";

INSTANTIATE_TEST_SUITE_P(
    Files, ImportRefusedTest,
    ::testing::Values(
        RefusedCase{"BadHex",
                    std::string(kGoodStart) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\B]\r\n\"X\"=hex:0g\r\n", 8,
                    "bad hex byte"},
        RefusedCase{"CutInsideContinuedHex",
                    std::string(kGoodStart) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\B]\r\n\"X\"=hex:01,\\\r\n", 8,
                    "continues past the end"},
        RefusedCase{"NoEqualsSign",
                    std::string(kGoodStart) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\B]\r\n\"X\" 1\r\n", 8,
                    "'=' expected"},
        RefusedCase{"UnknownRoot", std::string(kGoodStart) + "[HKEY_DYN_DATA\\X]\r\n", 7, "unknown root key"},
        RefusedCase{"ValueInAKeyDeletion", std::string(kGoodStart) + "\"X\"=dword:1\r\n", 7, "key deletion"},
        RefusedCase{"AHiveCannotBeDeleted", std::string(kGoodStart) + "[-HKEY_LOCAL_MACHINE]\r\n", 7,
                    "cannot be deleted"},
        RefusedCase{"UnknownHeader", "Windows Registry Editor Version 6.00\r\n", 1, "unknown header"},
        RefusedCase{"HalfAUtf16Character", "\xFF\xFEW\x00R", 1, "half a character"},
        RefusedCase{"AUserThatDoesNotExist",
                    std::string(kGoodStart) + "[HKEY_USERS\\Nobody\\Software]\r\n\"X\"=dword:1\r\n", 7,
                    "cannot be changed"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The state folder itself is passed as the file, so the path exists but is not a file.
TEST_F(Import, AFileThatCannotBeReadIsRefused) {
    const auto refused = ntemu::ImportRegistryFile(stateDir_);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->Describe().find("a folder is in its place"), std::string::npos) << refused->Describe();
}

} // namespace
} // namespace cmtest
