// The registry file: byte-exact round trips, volatile keys, damaged files
// kept aside with the line at fault, and atomic saves.
#include "registry_fixture.h"

#include <random>

namespace cmtest {
namespace {

using Persistence = RegistryTest;

// These tests take the registry through save and load cycles in a temporary directory and check
// both the file's text and what comes back from it. LoadRegistry returns an optional error, so an
// empty result means success. The tests of intact files first load from the empty directory, which
// ties the registry to it, then build keys through the fixture's helpers and save by flush or
// shutdown. The tests of damaged files put a file in place before the load and expect an error
// that names the line and the file's new place.
struct StoredValue {
    const char16_t* name;
    ULONG type;
    std::vector<UCHAR> data;
};

// The fixed seed gives the same bytes on each run, so a failure can be repeated. 70000 bytes is
// more than 65535, so a length cut to 16 bits would show up as lost data.
std::vector<UCHAR> LargeBinary() {
    std::vector<UCHAR> data(70000);
    std::mt19937 random(824);
    for (auto& byte : data)
        byte = static_cast<UCHAR>(random());
    return data;
}

// Every kind of value the file must carry, including the awkward ones.
std::vector<StoredValue> AwkwardValues() {
    // Several entries differ in length alone: EmptyString holds the two bytes of its terminator,
    // NoBytesAtAll holds none. OddLength is no whole number of UTF-16 units and LoneSurrogate has
    // no valid UTF-8 form, so neither can be stored as plain quoted text. EmbeddedNul and List
    // pass an explicit length because a bare literal would end at its first NUL; List's 9 units
    // are 3+1+3+1 and the closing NUL, with no further terminator added.
    return {
        {u"Product", REG_SZ, Utf16Bytes(u"Halyx CX 824")},
        {u"", REG_SZ, Utf16Bytes(u"default value")},
        {u"EmptyString", REG_SZ, Utf16Bytes(u"")},
        {u"NoBytesAtAll", REG_SZ, {}},
        {u"Quotes \"and\" \\backslashes\\", REG_SZ, Utf16Bytes(u"C:\\Programme\\\"quoted\"\\")},
        {u"Umlaute äöü ß €", REG_SZ, Utf16Bytes(u"Größe: 5 € — 𝄞 clef")},
        {u"Unterminated", REG_SZ, Utf16Bytes(u"no NUL", false)},
        {u"OddLength", REG_SZ, {0x41, 0x00, 0x42}},
        {u"EmbeddedNul", REG_SZ, Utf16Bytes(std::u16string(u"a\0b", 3))},
        {u"LineBreak", REG_SZ, Utf16Bytes(u"first\r\nsecond")},
        {u"LoneSurrogate", REG_SZ, Utf16Bytes(std::u16string(1, char16_t(0xD800)))},
        {u"@", REG_SZ, Utf16Bytes(u"a value named @")},
        {u"=[x];y", REG_SZ, Utf16Bytes(u"=")},
        {u"Path", REG_EXPAND_SZ, Utf16Bytes(u"%SystemRoot%\\system32")},
        {u"List", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"one\0two\0\0", 9), false)},
        {u"EmptyList", REG_MULTI_SZ, {0, 0}},
        {u"DmaNumBlocks", REG_DWORD, {0x0A, 0, 0, 0}},
        {u"MaxDword", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
        {u"ShortDword", REG_DWORD, {1, 2, 3}},
        {u"EmptyBinary", REG_BINARY, {}},
        {u"LargeBinary", REG_BINARY, LargeBinary()},
        {u"NoneWithData", REG_NONE, {9, 8, 7}},
        {u"NoneEmpty", REG_NONE, {}},
        {u"Quad", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"OddType", 0x12345678, {0xDE, 0xAD}},
        {u"BigEndian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
    };
}

TEST_F(Persistence, EveryValueSurvivesSaveAndReloadByteExact) {
    // The directory is still empty, so this load succeeds with no file and sets where the later
    // shutdown saves.
    ASSERT_FALSE(ntemu::LoadRegistry(stateDir_).has_value());
    // The parent is created first because ZwCreateKey adds just the last key of a path. The
    // brackets, '=' and ';' are characters that also have a meaning in the file's syntax, and the
    // child's name begins and ends with a blank that must not be trimmed.
    CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Odd [key] =name;");
    HANDLE key = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Odd [key] =name;\\ Ünïcode key with spaces ");
    const auto values = AwkwardValues();
    for (const auto& value : values)
        SetValue(key, value.name, value.type, value.data);
    // A key without values has nothing but its section line to carry it through the file.
    HANDLE emptyKey = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\EmptyKey");
    (void)emptyKey;
    HANDLE user = CreateKey((ntemu::RegistryCurrentUserPath() + u"\\Software\\zelvik").c_str());
    SetDword(user, u"Left", 100);
    // The dump has to be taken before the shutdown, as it is the reference for the reloaded tree.
    const std::string before = ntemu::DumpRegistry(u"\\Registry");

    // No flush comes before this, so the shutdown itself must write the file. The reset then
    // empties the registry in memory, which leaves the file as the sole source for the load.
    ASSERT_EQ(ntemu::ShutdownRegistry(), STATUS_SUCCESS);
    ntemu::ResetRegistry();
    auto error = ntemu::LoadRegistry(stateDir_);
    ASSERT_FALSE(error.has_value()) << error->Describe();

    EXPECT_EQ(ntemu::DumpRegistry(u"\\Registry"), before);
    HANDLE reloaded = nullptr;
    // The key is opened anew because handles from before the reload do not reach the new tree.
    ASSERT_EQ(
        OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Odd [key] =name;\\ Ünïcode key with spaces ", &reloaded),
        STATUS_SUCCESS);
    std::vector<std::u16string> expectedNames;
    for (const auto& value : values) {
        ULONG type = 0;
        std::vector<UCHAR> data;
        ASSERT_EQ(QueryValue(reloaded, value.name, &type, &data), STATUS_SUCCESS) << Narrow(value.name);
        EXPECT_EQ(type, value.type) << Narrow(value.name);
        // Comparing the whole vector covers the length too, so a lost terminator or a DWORD padded
        // from three bytes to four would fail here.
        EXPECT_EQ(data, value.data) << Narrow(value.name);
        expectedNames.push_back(value.name);
    }
    EXPECT_EQ(ValueNames(reloaded), expectedNames) << "creation order is kept";
    HANDLE stillEmpty = nullptr;
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\SOFTWARE\\EmptyKey", &stillEmpty), STATUS_SUCCESS);
}

TEST_F(Persistence, FileIsRegeditExportFormat) {
    ASSERT_FALSE(ntemu::LoadRegistry(stateDir_).has_value());
    // Services is already there in a fresh registry, so one call is enough to add the service's
    // key.
    HANDLE key = CreateKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\hcx824");
    SetValue(key, u"", REG_SZ, Utf16Bytes(u"Halyx \"CX\" 824"));
    SetDword(key, u"Start", 10);
    SetValue(key, u"ImagePath", REG_EXPAND_SZ, Utf16Bytes(u"A"));
    // The six bytes are 'A', its terminator and the NUL that closes the list, given raw so that
    // the expected hex can be read off directly.
    SetValue(key, u"Names", REG_MULTI_SZ, {0x41, 0, 0, 0, 0, 0});
    SetValue(key, u"Flag", REG_NONE, {});
    // Thirty bytes take 89 characters as comma-separated hex, and with the 11 of "Blob"=hex: in
    // front they make 100, which is over the 80 allowed and forces a line break.
    SetValue(key, u"Blob", REG_BINARY, std::vector<UCHAR>(30, 0xAB));
    ASSERT_EQ(ntemu::FlushRegistry(), STATUS_SUCCESS);

    const std::string text = ReadFile(RegistryFile());
    // With start position 0, rfind can match at the very beginning only, so this is a prefix test.
    // It also shows that a root key gets its section line before the sections of its subkeys.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE]\n", 0), 0u) << text;
    // The values appear in the order they were set. The unnamed value is written as a bare @, 10
    // becomes the eight hex digits 0000000a, and the string "A" becomes 41,00,00,00 because its
    // terminator is saved with it. An empty REG_NONE keeps its type and has nothing after the
    // colon.
    const std::string section = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hcx824]\n"
                                "@=\"Halyx \\\"CX\\\" 824\"\n"
                                "\"Start\"=dword:0000000a\n"
                                "\"ImagePath\"=hex(2):41,00,00,00\n"
                                "\"Names\"=hex(7):41,00,00,00,00,00\n"
                                "\"Flag\"=hex(0):\n";
    EXPECT_NE(text.find(section), std::string::npos) << text;
    // Long hex data goes on over lines that end in '\' and start with two blanks.
    EXPECT_NE(text.find("\"Blob\"=hex:ab,ab,"), std::string::npos);
    // The break comes after a comma, so a reader can join the lines without adding a separator.
    EXPECT_NE(text.find("ab,\\\n  ab,"), std::string::npos);
    std::istringstream lines(text);
    // getline drops the newline, so the limit of 80 counts the visible characters, including a
    // trailing '\'.
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 80u) << line;
    // The marker is 17 characters plus the newline, hence 18. The loader needs it as the last
    // line: without it a file cut off between two lines would look complete.
    EXPECT_EQ(text.substr(text.size() - 18), "; end of registry\n");
}

TEST_F(Persistence, VolatileKeysAreNeverSavedAndGoneAfterReload) {
    ASSERT_FALSE(ntemu::LoadRegistry(stateDir_).has_value());
    HANDLE parameters = CreateKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\hcx824");
    SetDword(parameters, u"Kept", 1);
    HANDLE devices = CreateKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Devices",
                               REG_OPTION_VOLATILE);
    SetDword(devices, u"hcx824Sys000", 0xC210);
    // A key below a volatile key must be volatile as well, so the option is repeated here.
    CreateKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Devices\\Inner",
              REG_OPTION_VOLATILE);
    ASSERT_EQ(ntemu::FlushRegistry(), STATUS_SUCCESS);
    // The search runs over the whole file, which works because no key or value that is meant to be
    // saved contains this word.
    EXPECT_EQ(ReadFile(RegistryFile()).find("Devices"), std::string::npos);
    EXPECT_EQ(ReadFile(RegistryFile()).find("hcx824Sys000"), std::string::npos);

    ASSERT_EQ(ntemu::ShutdownRegistry(), STATUS_SUCCESS);
    // There is no reset between shutdown and load here, so the load itself must replace the old
    // tree, volatile keys included.
    ASSERT_FALSE(ntemu::LoadRegistry(stateDir_).has_value());
    HANDLE handle = nullptr;
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Devices", &handle),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\hcx824", &handle),
              STATUS_SUCCESS);
    EXPECT_EQ(ValueNames(handle), std::vector<std::u16string>{u"Kept"});
    // A handle from before the reload no longer reaches anything.
    ULONG type = 0;
    std::vector<UCHAR> data;
    // The status is the one for a deleted key, not for a bad handle. The old handle stays in the
    // fixture's list and is closed in TearDown.
    EXPECT_EQ(QueryValue(devices, u"hcx824Sys000", &type, &data), STATUS_KEY_DELETED);
}

TEST_F(Persistence, MissingFileMeansAFreshMachine) {
    ASSERT_FALSE(ntemu::LoadRegistry(stateDir_).has_value());
    // The directory is reported as an optional: it holds a value after a good load and is empty
    // after a failed one.
    EXPECT_EQ(ntemu::RegistryStateDirectory(), stateDir_);
    HANDLE services = nullptr;
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services", &services),
              STATUS_SUCCESS);
    // The standard keys exist down to Services, but no service is registered yet.
    EXPECT_TRUE(SubkeyNames(services).empty());
    EXPECT_FALSE(std::filesystem::exists(RegistryFile())) << "nothing is written before a flush";
}

// One case of the parameterized test: the text is written as the registry file, and the load must
// fail with this line and this reason.
struct DamagedFile {
    // It becomes part of the test's name, so it has to be unique in the list and made of letters
    // and digits.
    const char* name;
    std::string text;
    // Counted from 1 in physical lines, so the continuation lines of hex data count too.
    size_t line;
    // A fragment to look for in the reason, so the rest of the wording may change freely.
    const char* reasonPart;
};

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";
const std::string kGoodKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Card0]\n\"A\"=dword:00000001\n";
const std::string kEnd = "; end of registry\n";

// TEST_P needs a fixture that also carries the parameter, which the plain alias used by the other
// tests does not.
class DamagedFiles : public RegistryTest, public ::testing::WithParamInterface<DamagedFile> {};

TEST_P(DamagedFiles, AreReportedWithTheLineAtFaultAndKeptAside) {
    const auto& c = GetParam();
    // The file must be in place before the first load, since a missing file would load without an
    // error.
    WriteFile(RegistryFile(), c.text);

    auto error = ntemu::LoadRegistry(stateDir_);
    ASSERT_TRUE(error.has_value()) << "a damaged file must not load";
    EXPECT_EQ(error->line, c.line) << error->Describe();
    EXPECT_NE(error->reason.find(c.reasonPart), std::string::npos) << error->reason;
    EXPECT_EQ(error->file, RegistryFile());
    // This is the name for the first damaged file in a directory; a later one gets a number.
    EXPECT_EQ(error->keptAsideAs, stateDir_ / "registry.reg.damaged");
    EXPECT_EQ(ReadFile(error->keptAsideAs), c.text) << "the damaged file is kept as it was";
    EXPECT_NE(error->Describe().find("line " + std::to_string(c.line)), std::string::npos);

    // The machine is not silently running on an empty registry that would
    // replace the stored one at the next flush.
    EXPECT_FALSE(ntemu::RegistryStateDirectory().has_value());
    // With no state directory set, the flush succeeds but writes nothing, so the file name stays
    // free.
    EXPECT_EQ(ntemu::FlushRegistry(), STATUS_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(RegistryFile()));
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindOfDamage, DamagedFiles,
    ::testing::Values(
        DamagedFile{"UnknownHeader", "REGEDIT4\n\n" + kGoodKey + kEnd, 1, "header"},
        DamagedFile{"EmptyFile", "", 1, "empty"},
        DamagedFile{"CutAtALineBoundary", kHeader + kGoodKey, 5, "cut short"},
        DamagedFile{"CutInsideAString", kHeader + kGoodKey + "\"B\"=\"unfinished", 5, "not closed"},
        DamagedFile{"CutInsideHexData", kHeader + kGoodKey + "\"B\"=hex:01,02,\\\n", 5, "past the end"},
        DamagedFile{"BadHexByte", kHeader + kGoodKey + "\"B\"=hex:01,0g\n" + kEnd, 5, "bad hex byte"},
        DamagedFile{"BadHexOnContinuationLine", kHeader + kGoodKey + "\"B\"=hex:01,\\\n  02,xyz\n" + kEnd, 6,
                    "bad hex byte"},
        DamagedFile{"BadDword", kHeader + kGoodKey + "\"B\"=dword:123456789\n" + kEnd, 5, "dword"},
        DamagedFile{"UnknownValueFormat", kHeader + kGoodKey + "\"B\"=qword:1\n" + kEnd, 5,
                    "unknown value format"},
        DamagedFile{"UnknownEscape", kHeader + kGoodKey + "\"B\"=\"a\\nb\"\n" + kEnd, 5, "escape"},
        DamagedFile{"MissingEquals", kHeader + kGoodKey + "\"B\" dword:1\n" + kEnd, 5, "'='"},
        DamagedFile{"UnclosedSection", kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\n" + kEnd, 3, "']'"},
        DamagedFile{"UnknownRoot", kHeader + "[HKEY_CLASSES_ROOT\\x]\n" + kEnd, 3, "root"},
        DamagedFile{"EmptyKeyName", kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\x]\n" + kEnd, 3,
                    "empty key name"},
        DamagedFile{"ValueBeforeAnyKey", kHeader + "\"A\"=dword:00000001\n" + kEnd, 3,
                    "before the first key"},
        DamagedFile{"DuplicateValue", kHeader + kGoodKey + "\"a\"=dword:00000002\n" + kEnd, 5, "twice"},
        DamagedFile{"GarbageLine", kHeader + kGoodKey + "garbage\n" + kEnd, 5, "neither"},
        DamagedFile{"TextAfterTheEnd", kHeader + kGoodKey + kEnd + kGoodKey, 6, "after the end marker"},
        DamagedFile{"BadUtf8", kHeader + "[HKEY_LOCAL_MACHINE\\\xC3(]\n" + kEnd, 3, "UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Persistence, EachDamagedFileIsKeptUnderANewName) {
    WriteFile(RegistryFile(), "first damaged file");
    ASSERT_TRUE(ntemu::LoadRegistry(stateDir_).has_value());
    // The first load moved the bad file away, so the name is free for a second one.
    WriteFile(RegistryFile(), "second damaged file");
    auto error = ntemu::LoadRegistry(stateDir_);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->keptAsideAs, stateDir_ / "registry.reg.damaged.2");
    EXPECT_EQ(ReadFile(stateDir_ / "registry.reg.damaged"), "first damaged file");
    EXPECT_EQ(ReadFile(stateDir_ / "registry.reg.damaged.2"), "second damaged file");

    // The machine may decide to go on with a fresh registry.
    ntemu::StartFreshRegistry(stateDir_);
    // Starting fresh ties the registry to the directory again, so this flush does write a file,
    // and the load after it proves the file is sound.
    ASSERT_EQ(ntemu::FlushRegistry(), STATUS_SUCCESS);
    EXPECT_FALSE(ntemu::LoadRegistry(stateDir_).has_value());
}

TEST_F(Persistence, FailedSaveLeavesThePreviousFileIntact) {
    ASSERT_FALSE(ntemu::LoadRegistry(stateDir_).has_value());
    HANDLE key = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Card0");
    SetDword(key, u"DmaNumBlocks", 16);
    ASSERT_EQ(ntemu::FlushRegistry(), STATUS_SUCCESS);
    const std::string saved = ReadFile(RegistryFile());

    SetDword(key, u"DmaNumBlocks", 32);
    // 5000 bytes of hex text go far beyond the 100 bytes allowed below, so the save is sure to
    // fail partway.
    SetValue(key, u"Big", REG_BINARY, std::vector<UCHAR>(5000, 0x55));
    ntemu::InjectRegistrySaveFault(100); // the disk fills up after 100 bytes
    EXPECT_EQ(ntemu::FlushRegistry(), STATUS_REGISTRY_IO_FAILED);
    EXPECT_FALSE(ntemu::LastRegistrySaveError().empty());
    // The comparison is with the text of the first save, which still holds 16; the 32 exists in
    // memory alone at this point.
    EXPECT_EQ(ReadFile(RegistryFile()), saved);
    for (const auto& entry : std::filesystem::directory_iterator(stateDir_))
        EXPECT_EQ(entry.path().filename(), "registry.reg") << "no partial file is left behind";

    // After the fault the next save goes through and loads back.
    ASSERT_EQ(ntemu::ShutdownRegistry(), STATUS_SUCCESS);
    ASSERT_FALSE(ntemu::LoadRegistry(stateDir_).has_value());
    HANDLE reloaded = nullptr;
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Card0", &reloaded), STATUS_SUCCESS);
    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_EQ(QueryValue(reloaded, u"DmaNumBlocks", &type, &data), STATUS_SUCCESS);
    // 32 rather than 16 shows that the failed save kept the change in memory and that the shutdown
    // wrote it.
    EXPECT_EQ(data, (std::vector<UCHAR>{32, 0, 0, 0}));
}

TEST_F(Persistence, ZwFlushKeyWritesTheFile) {
    ASSERT_FALSE(ntemu::LoadRegistry(stateDir_).has_value());
    HANDLE key = CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Flushed");
    // Flushing one key's handle is enough to write the file; no FlushRegistry or shutdown is
    // involved.
    ASSERT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
    EXPECT_NE(ReadFile(RegistryFile()).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Flushed]"), std::string::npos);
}

} // namespace
} // namespace cmtest
