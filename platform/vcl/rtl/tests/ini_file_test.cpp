// INI files on disk: written through at once (TIniFile) or on UpdateFile
// (TMemIniFile), read the way the platform's profile functions read them.
#include "user_machine.h"

#include <IniFiles.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Checks INI files from both sides: tests write through the classes and compare the raw bytes on
// disk, or put raw bytes there and read them through the classes. The two byte helpers bypass the
// classes under test and open files in binary mode, so line ends and code page bytes appear
// exactly as stored. Each test works in a directory made before it runs and removed after it.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override { directory_ = vcltest::FreshDirectory("vcl-ini"); }
    void TearDown() override { fs::remove_all(directory_); }

    String PathOf(const char* name) const { return (directory_ / name).string(); }

    // A file that can't be opened gives an empty string rather than an error.
    static std::string FileBytes(const String& path) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        return bytes.str();
    }

    // Replaces the whole content. The stream closes on return, so the bytes have been handed to
    // the file before a test opens it again.
    static void WriteBytes(const String& path, const std::string& bytes) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << bytes;
    }

    fs::path directory_;
};

TEST_F(IniFileTest, EveryWriteReachesTheFileAtOnce) {
    const String path = PathOf("setup.mxi");
    TIniFile ini(path);
    EXPECT_FALSE(fs::exists(path)) << "nothing is written before the first change";
    ini.WriteInteger("Halyx CX 824 Setup\\Mixer#1", "Left", 120);
    EXPECT_EQ(FileBytes(path), "[Halyx CX 824 Setup\\Mixer#1]\r\nLeft=120\r\n");
    ini.WriteBool("Halyx CX 824 Setup\\Mixer#1", "Hints", true);
    ini.WriteString("Other", "Name", "x");
    // True is stored as 1, and a blank line separates the new section from the one before.
    EXPECT_EQ(FileBytes(path), "[Halyx CX 824 Setup\\Mixer#1]\r\nLeft=120\r\nHints=1\r\n\r\n[Other]\r\nName=x\r\n");

    // A second object on the same file sees the first one's writes, and the other way round.
    TIniFile other(path);
    EXPECT_EQ(other.ReadInteger("halyx cx 824 setup\\mixer#1", "LEFT", 0), 120);
    other.WriteInteger("Other", "Count", 3);
    // ini was created before this value was written, so it must not answer from what it knew
    // earlier.
    EXPECT_EQ(ini.ReadInteger("Other", "Count", 0), 3);
}

TEST_F(IniFileTest, HandWrittenFilesAreReadAsTheProfileFunctionsReadThem) {
    const String path = PathOf("hand.ini");
    WriteBytes(path,
               "; a comment\n"
               "[ Mixer ]\n"
               "  Left = 12  \n"
               "Caption=\"quoted text\"\n"
               "Hex=$1F\n"
               "Hex2=0x20\n"
               "Bad=12abc\n"
               "no equals sign\n"
               "[Mixer]\n"
               "Top=7\n");
    TIniFile ini(path);
    // Spaces around section names, keys and values don't count, and neither does case.
    EXPECT_EQ(ini.ReadInteger("mixer", "left", 0), 12);
    EXPECT_EQ(ini.ReadString("Mixer", "Caption", ""), "quoted text");
    // Both prefixes mean hexadecimal: $1F is 16 + 15 = 31 and 0x20 is 32.
    EXPECT_EQ(ini.ReadInteger("Mixer", "Hex", 0), 31);
    EXPECT_EQ(ini.ReadInteger("Mixer", "Hex2", 0), 32);
    // Trailing letters make the whole value no number, so the default is returned and not 12.
    EXPECT_EQ(ini.ReadInteger("Mixer", "Bad", -1), -1);
    EXPECT_EQ(ini.ReadInteger("Mixer", "Missing", -2), -2);
    EXPECT_EQ(ini.ReadInteger("Mixer", "Top", 0), 7) << "a section written twice is read as one";
    // The stored 12 reads as true, since it is not zero.
    EXPECT_TRUE(ini.ReadBool("Mixer", "Left", false));
    EXPECT_TRUE(ini.ValueExists("Mixer", "TOP"));
    EXPECT_FALSE(ini.ValueExists("Mixer", "no equals sign"));

    TStringList sections;
    ini.ReadSections(&sections);
    EXPECT_EQ(sections.CommaText(), "Mixer");
    TStringList names;
    ini.ReadSection("Mixer", &names);
    // Keys come in file order, with Top from the repeated section at the end; the comment and the
    // line without an equals sign are not keys.
    EXPECT_EQ(names.CommaText(), "Left,Caption,Hex,Hex2,Bad,Top");

    // A change rewrites the file, keeping the comment and the line it does not understand.
    ini.WriteInteger("Mixer", "Left", 13);
    std::string bytes = FileBytes(path);
    // The input had bare LF breaks; the rewritten file has CR LF.
    EXPECT_NE(bytes.find("; a comment\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("Left=13\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("no equals sign\r\n"), std::string::npos);
}

TEST_F(IniFileTest, SectionsAndValuesAreErased) {
    const String path = PathOf("erase.ini");
    TIniFile ini(path);
    ini.WriteInteger("A", "x", 1);
    ini.WriteInteger("A", "y", 2);
    ini.WriteInteger("A\\B", "z", 3);
    ini.DeleteKey("A", "x");
    EXPECT_FALSE(ini.ValueExists("A", "x"));
    EXPECT_TRUE(ini.SectionExists("A"));
    ini.DeleteKey("A", "y");
    EXPECT_FALSE(ini.SectionExists("A")) << "a section without values does not exist";
    // A has already gone, so this also shows that erasing an absent section raises nothing.
    ini.EraseSection("A");
    EXPECT_TRUE(ini.SectionExists("A\\B")) << "INI sections do not nest";
    ini.EraseSection("a\\b");
    EXPECT_FALSE(ini.SectionExists("A\\B"));
    TStringList sections;
    ini.ReadSections(&sections);
    EXPECT_EQ(sections.Count(), 0);
}

TEST_F(IniFileTest, TextIsStoredInTheAnsiCodePage) {
    const String path = PathOf("ansi.ini");
    TIniFile ini(path);
    ini.WriteString("Gerät", "Name", "Eingänge");
    // Each ä takes the single byte E4 in the file, not the two it has in UTF-8.
    EXPECT_EQ(FileBytes(path), "[Ger\xE4t]\r\nName=Eing\xE4nge\r\n");
    WriteBytes(path, "[S]\r\nV=Gr\xFC\xDF\r\n");
    EXPECT_EQ(TIniFile(path).ReadString("S", "V", ""), "Grüß");
}

TEST_F(IniFileTest, FloatsUseTheLocalesDecimalSeparator) {
    const String path = PathOf("float.ini");
    // FormatSettings is global, so it is put back at the end; otherwise later tests in the same
    // process would use the comma too.
    TFormatSettings saved = FormatSettings;
    FormatSettings.DecimalSeparator = ',';
    TIniFile ini(path);
    ini.WriteFloat("S", "Gain", 12.5);
    EXPECT_EQ(ini.ReadString("S", "Gain", ""), "12,5");
    EXPECT_EQ(ini.ReadFloat("S", "Gain", 0), 12.5);
    ini.WriteString("S", "Bad", "12.5x");
    EXPECT_EQ(ini.ReadFloat("S", "Bad", -1), -1);
    FormatSettings = saved;
}

TEST_F(IniFileTest, LineBreaksInNamesOrValuesAreRefusedAndChangeNothing) {
    const String path = PathOf("unsafe.ini");
    TIniFile ini(path);
    ini.WriteString("S", "V", "kept");
    const std::string before = FileBytes(path);
    // Written as it stands, this value would end its line and begin a section of its own.
    EXPECT_THROW(ini.WriteString("S", "V", "x\r\n[Evil]\r\nV=y"), EIniFileException);
    EXPECT_THROW(ini.WriteString("S\n", "V", "x"), EIniFileException);
    // An equals sign in a key would be read back as key V with the value "W=x".
    EXPECT_THROW(ini.WriteString("S", "V=W", "x"), EIniFileException);
    EXPECT_EQ(FileBytes(path), before);
    // The object's own view is checked as well as the file, so a refused write must leave both
    // alone.
    EXPECT_EQ(ini.ReadString("S", "V", ""), "kept");
}

TEST_F(IniFileTest, AFileThatCannotBeWrittenRaisesAndTheMemoryFileWaitsForUpdate) {
    // The parent directory doesn't exist, so the file can't be created.
    const String unwritable = PathOf("no-such-dir/x.ini");
    TIniFile ini(unwritable);
    try {
        ini.WriteString("S", "V", "x");
        FAIL();
    } catch (const EIniFileException& e) {
        EXPECT_EQ(e.Message(), "Unable to write to " + unwritable);
    }
    EXPECT_EQ(ini.ReadString("S", "V", "none"), "none") << "a change that was not written is not shown";

    const String path = PathOf("memory.ini");
    TMemIniFile memory(path);
    memory.WriteInteger("S", "V", 5);
    EXPECT_FALSE(fs::exists(path));
    memory.UpdateFile();
    // Read through a separate object, so the value must come from the disk and not from memory's
    // own copy.
    EXPECT_EQ(TIniFile(path).ReadInteger("S", "V", 0), 5);
}

} // namespace
