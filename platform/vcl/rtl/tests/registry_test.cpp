// TRegistry, TRegIniFile and TRegistryIniFile on the emulated PC's registry, run
// by a standard user's program: key paths, value types and their errors, names
// beyond ASCII, recursive deletion, and the value kinds each INI-style class writes.
#include "user_machine.h"

#include <Registry.hpp>

#include <gtest/gtest.h>

namespace {

// The path has no leading backslash, so it opens from the root only while no key is open. Tests
// that have gone deeper put a backslash in front to get back here.
constexpr char kProductKey[] = "software\\zelvik\\Halyx CX 824 Test";

// Each test boots its own machine on a fresh state directory, so keys left by one test are absent
// in the next.
class RegistryTest : public vcltest::UserMachineTest {};

TEST_F(RegistryTest, KeysOpenFromTheCurrentKeyOrFromTheRoot) {
    AsUser([] {
        TRegistry reg;
        EXPECT_EQ(reg.RootKey(), HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kProductKey, true));
        EXPECT_EQ(reg.CurrentPath(), kProductKey);
        // Without a leading backslash the name is taken below the current key, so the path grows
        // instead of being replaced.
        ASSERT_TRUE(reg.OpenKey("Snaps\\1_Snaps_Mixer#1", true));
        EXPECT_EQ(reg.CurrentPath(), String(kProductKey) + "\\Snaps\\1_Snaps_Mixer#1");
        EXPECT_FALSE(reg.OpenKey("Missing", false));
        EXPECT_EQ(reg.CurrentPath(), String(kProductKey) + "\\Snaps\\1_Snaps_Mixer#1") << "a failed open keeps the key";
        // The backslash restarts at the root key. Without it the path would be looked up below
        // 1_Snaps_Mixer#1, where it does not exist, and false forbids creating it.
        ASSERT_TRUE(reg.OpenKey(String("\\") + kProductKey, false));
        EXPECT_EQ(reg.CurrentPath(), kProductKey);
        EXPECT_TRUE(reg.KeyExists("Snaps"));
        EXPECT_TRUE(reg.HasSubKeys());
        TStringList names;
        reg.GetKeyNames(&names);
        // Only direct children are listed: 1_Snaps_Mixer#1, one level deeper, does not appear.
        EXPECT_EQ(names.CommaText(), "Snaps");
        reg.CloseKey();
        EXPECT_EQ(reg.CurrentKey(), nullptr);
        EXPECT_EQ(reg.CurrentPath(), "");
    });
}

TEST_F(RegistryTest, ValuesKeepTheirTypesAndBadReadsRaise) {
    AsUser([] {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(kProductKey, true));
        reg.WriteString("Name", "Ausgänge");
        reg.WriteInteger("Count", -3);
        reg.WriteBool("On", true);
        reg.WriteFloat("Gain", 0.125);
        const unsigned char bytes[3] = {1, 2, 3};
        reg.WriteBinaryData("Blob", bytes, 3);
        EXPECT_EQ(reg.ReadString("Name"), "Ausgänge");
        EXPECT_EQ(reg.ReadInteger("Count"), -3);
        EXPECT_TRUE(reg.ReadBool("On"));
        EXPECT_EQ(reg.ReadFloat("Gain"), 0.125);
        unsigned char read[8] = {};
        // The result is the number of bytes stored, 3, not the size of the buffer, 8.
        EXPECT_EQ(reg.ReadBinaryData("Blob", read, sizeof read), 3);
        EXPECT_EQ(read[2], 3);
        EXPECT_EQ(reg.GetDataType("Name"), rdString);
        EXPECT_EQ(reg.GetDataType("Count"), rdInteger);
        // A float is kept as raw bytes, so its type alone does not tell it from other binary data;
        // the three-byte Blob is refused by ReadFloat below.
        EXPECT_EQ(reg.GetDataType("Gain"), rdBinary);
        EXPECT_EQ(reg.GetDataSize("Count"), 4);
        EXPECT_EQ(reg.GetDataSize("Missing"), -1);
        // A missing string reads as empty, while a missing integer raises, as the first row of the
        // table below shows.
        EXPECT_EQ(reg.ReadString("Missing"), "");

        // The reads are stored as closures so that one loop can check them. They capture reg and
        // the read buffer by reference and must run within this scope.
        struct BadRead {
            std::function<void()> read;
            const char* message;
        };
        // A missing value and a value of the wrong kind give different messages. A buffer that is
        // too small counts as the second: Blob holds 3 bytes and only 2 are offered.
        const BadRead bad[] = {
            {[&] { reg.ReadInteger("Missing"); }, "Failed to get data for 'Missing'"},
            {[&] { reg.ReadInteger("Name"); }, "Invalid data type for 'Name'"},
            {[&] { reg.ReadString("Count"); }, "Invalid data type for 'Count'"},
            {[&] { reg.ReadFloat("Blob"); }, "Invalid data type for 'Blob'"},
            {[&] { reg.ReadBinaryData("Blob", read, 2); }, "Invalid data type for 'Blob'"},
        };
        for (const BadRead& b : bad) {
            try {
                b.read();
                // Reached only when the read returned without raising.
                ADD_FAILURE() << b.message;
            } catch (const ERegistryException& e) {
                EXPECT_EQ(e.Message(), b.message);
            }
        }

        TStringList names;
        reg.GetValueNames(&names);
        // The names come in the order they were written, not sorted.
        EXPECT_EQ(names.CommaText(), "Name,Count,On,Gain,Blob");
        EXPECT_TRUE(reg.DeleteValue("Name"));
        EXPECT_FALSE(reg.ValueExists("Name"));
    });
}

TEST_F(RegistryTest, DeleteKeyTakesTheWholeSubtree) {
    AsUser([] {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(String(kProductKey) + "\\Snaps\\A\\B\\C", true));
        reg.WriteInteger("x", 1);
        // Snaps\A now has two branches, B\C and D, so deleting it has to walk several children and
        // more than one level.
        ASSERT_TRUE(reg.OpenKey(String("\\") + kProductKey + "\\Snaps\\A\\D", true));
        // Back to the product key, so that the relative names below resolve and the open key is
        // not inside the subtree being deleted.
        ASSERT_TRUE(reg.OpenKey(String("\\") + kProductKey, false));
        EXPECT_TRUE(reg.DeleteKey("Snaps\\A"));
        EXPECT_FALSE(reg.KeyExists("Snaps\\A"));
        EXPECT_TRUE(reg.KeyExists("Snaps"));
        // Deleting a key that is already gone reports false and does not raise.
        EXPECT_FALSE(reg.DeleteKey("Snaps\\A"));
    });
}

TEST_F(RegistryTest, RegIniFileWritesIntegersAsStringsAndReadsBothKinds) {
    AsUser([] {
        {
            // The inner block destroys this object before the values are examined through a plain
            // TRegistry.
            TRegIniFile ini(kProductKey);
            ini.WriteInteger("Mixer#1", "Left", 10);
            ini.WriteBool("Mixer#1", "Hints", true);
            ini.WriteString("", "Top", "5");
            EXPECT_EQ(ini.ReadInteger("Mixer#1", "Left", 0), 10);
            EXPECT_TRUE(ini.ReadBool("Mixer#1", "Hints", false));
            EXPECT_EQ(ini.ReadInteger("", "Top", 0), 5) << "the empty section is the key itself";
            EXPECT_EQ(ini.ReadString("Missing", "x", "dflt"), "dflt");
        }
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(String(kProductKey) + "\\Mixer#1", false));
        // The integer 10 was stored as the text "10"; ReadInteger above converted it back.
        EXPECT_EQ(reg.GetDataType("Left"), rdString);
        EXPECT_EQ(reg.ReadString("Hints"), "1");
        // This stores a true integer beside the strings, so the read of Width below proves that
        // TRegIniFile accepts both kinds.
        reg.WriteInteger("Width", 300);
        TRegIniFile ini(kProductKey);
        EXPECT_EQ(ini.ReadInteger("Mixer#1", "Width", 0), 300);
        TStringList values;
        ini.ReadSectionValues("Mixer#1", &values);
        // Integers are turned into text here, so Width looks no different from the values stored
        // as strings.
        EXPECT_EQ(values.CommaText(), "Left=10,Hints=1,Width=300");
        ini.EraseSection("Mixer#1");
        TStringList sections;
        ini.ReadSections(&sections);
        // Erasing removes the section's key, not just its values. Top was written to the product
        // key itself and so never made a section.
        EXPECT_EQ(sections.Count(), 0);
    });
}

TEST_F(RegistryTest, RegistryIniFileWritesDwordsAndBinaryFloats) {
    AsUser([] {
        TRegistryIniFile ini(kProductKey);
        ini.WriteInteger("Snaps\\W", "Left", 7);
        ini.WriteFloat("Snaps\\W", "Gain", -1.5);
        ini.WriteBool("Snaps\\W", "On", true);
        ini.WriteString("Snaps\\W", "Text", "2.25");
        EXPECT_EQ(ini.ReadInteger("Snaps\\W", "Left", 0), 7);
        EXPECT_EQ(ini.ReadFloat("Snaps\\W", "Gain", 0), -1.5);
        EXPECT_TRUE(ini.ReadBool("Snaps\\W", "On", false));
        // FormatSettings is global, and a float stored as text is parsed with its decimal
        // separator. It is set to a point for "2.25" and restored afterwards for the code that
        // follows.
        TFormatSettings saved = FormatSettings;
        FormatSettings.DecimalSeparator = '.';
        EXPECT_EQ(ini.ReadFloat("Snaps\\W", "Text", 0), 2.25) << "a float may also be a string";
        FormatSettings = saved;
        EXPECT_EQ(ini.ReadInteger("Snaps\\W", "Missing", -4), -4);
        EXPECT_EQ(ini.ReadFloat("Snaps\\W", "Missing", -4), -4);

        // The INI interface hides how values are stored, so the types are checked through the
        // registry object it works on.
        TRegIniFile* reg = ini.RegIniFile();
        ASSERT_TRUE(reg->OpenKey("Snaps\\W", false));
        EXPECT_EQ(reg->GetDataType("Left"), rdInteger);
        EXPECT_EQ(reg->GetDataType("Gain"), rdBinary);
        // Eight bytes is the size of a double.
        EXPECT_EQ(reg->GetDataSize("Gain"), 8);
        // Unlike integers and floats, a bool is still written as a string by this class.
        EXPECT_EQ(reg->GetDataType("On"), rdString);
    });
}

TEST_F(RegistryTest, ASectionExistsWithItsKeyEvenWithoutValues) {
    AsUser([] {
        TRegistryIniFile ini(kProductKey);
        // Only the deepest key gets a value. 1_Snaps_Outputs#1 comes into being as its parent and
        // holds just a subkey, which is the case SectionExists must accept.
        ini.WriteInteger("Snaps\\1_Snaps_Outputs#1\\Outputs#1", "Left", 1);
        EXPECT_TRUE(ini.SectionExists("Snaps\\1_Snaps_Outputs#1"));
        EXPECT_FALSE(ini.SectionExists("Snaps\\2_Snaps_Outputs#1"));
        // The value was written as "Left"; names are matched without regard to case.
        EXPECT_TRUE(ini.ValueExists("Snaps\\1_Snaps_Outputs#1\\Outputs#1", "left"));
        // The section still contains the subkey Outputs#1, so erasing it has to be recursive.
        ini.EraseSection("Snaps\\1_Snaps_Outputs#1");
        EXPECT_FALSE(ini.SectionExists("Snaps\\1_Snaps_Outputs#1"));
    });
}

TEST_F(RegistryTest, AStandardUserCannotWriteTheMachinesKeys) {
    AsUser([] {
        // Constructing the object does not raise even though full access is asked for; the refusal
        // shows at the first write.
        TRegistryIniFile ini(HKEY_LOCAL_MACHINE, "SOFTWARE\\zelvik test", KEY_ALL_ACCESS);
        EXPECT_THROW(ini.WriteInteger("S", "V", 1), ERegistryException);
        // Reading falls back to the default instead of raising.
        EXPECT_EQ(ini.ReadInteger("S", "V", 9), 9);
        // Read access is enough to open the machine's keys, so a standard user can still look at
        // them.
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        EXPECT_TRUE(reg.OpenKeyReadOnly("System\\CurrentControlSet"));
    });
}

} // namespace
