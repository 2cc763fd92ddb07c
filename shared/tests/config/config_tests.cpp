// The configuration store: its path stack and owners, the sections nested frames
// give, erasing a window's settings in an INI file and in the registry, and
// snapshots kept in the registry across a restart of the machine.
#include "Config.h"

#include "user_machine.h"

#include <Registry.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Runs TConfig against an INI file and against the current user's registry. A store starts at
// level 0 with a root section and an owner; PushPath adds a level for another owner, ChangePath
// sets that level's part of the section, and PopPath drops it. Reads and writes go to the section
// the stack gives at that moment. Results are then checked from outside, through the file's text,
// TIniFile or TRegistry, or through a second store on the same data.
constexpr char kProductKey[] = "software\\zelvik\\Halyx CX 824";
constexpr char kSnapsKey[] = "software\\zelvik\\Halyx CX 824\\Snaps";

// Stand-ins for the window and frames that push their own levels.
struct Owners {
    // Only the addresses of these objects count: the store is given them as owners and nothing
    // else is done with them.
    TObject window, mixer, strip, other;
};

// Joins class and text of the exception into one string, so a single comparison checks both; an
// action that returns normally gives "no exception".
String MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.ClassName() + ": " + e.Message();
    }
    return "no exception";
}

class ConfigIniTest : public ::testing::Test {
protected:
    void SetUp() override { directory_ = vcltest::FreshDirectory("config-ini"); }
    void TearDown() override { fs::remove_all(directory_); }

    String SetupFile() const { return (directory_ / "setup.mxi").string(); }
    std::string FileText() const {
        // Binary mode keeps the \r\n line ends, which the expected texts spell out.
        std::ifstream file(SetupFile(), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    fs::path directory_;
    Owners o;
};

TEST_F(ConfigIniTest, OwnerViolationsRaiseAndLeaveTheStackAsItWas) {
    auto config = TConfig::CreateIni(SetupFile(), "Halyx CX 824 Setup", &o.window);
    // Level 0 cannot be popped, not even by the owner it was created with.
    EXPECT_EQ(MessageOf([&] { config->PopPath(&o.window); }), "Exception: TConfig.PopPath: Stack Underrun.");
    config->PushPath(&o.mixer);
    config->ChangePath("Mixer#1", &o.mixer);
    struct Case {
        std::function<void()> action;
        const char* message;
    };
    // The mixer owns the current level, so the window is refused here although it owns level 0.
    // The last two cases show that an empty path is accepted from a foreign owner and changes
    // nothing.
    const Case cases[] = {
        {[&] { config->ChangePath("B", &o.other); }, "Exception: TConfig.ChangePath: Allowed for Owners only.."},
        {[&] { config->PopPath(&o.window); }, "Exception: TConfig.PopPath: Invalid Owner."},
        {[&] { config->DeletePath("X", &o.window); }, "Exception: TConfig.DeletePath: Allowed for Owners only.."},
        {[&] { config->DeletePath("", &o.other); }, "no exception"},
        {[&] { config->ChangePath("", &o.other); }, "no exception"},
    };
    for (const Case& c : cases) {
        // The stack is checked after each case, so a refused call that had already pushed, popped
        // or renamed something would show up at once.
        EXPECT_EQ(MessageOf(c.action), c.message);
        EXPECT_EQ(config->Level(), 1);
        EXPECT_EQ(config->CurrentSection(), "Halyx CX 824 Setup\\Mixer#1");
    }
    config->PopPath(&o.mixer);
    EXPECT_EQ(config->Level(), 0);
    EXPECT_EQ(config->CurrentSection(), "Halyx CX 824 Setup");
}

TEST_F(ConfigIniTest, NestedFramesWriteNestedSections) {
    {
        // The inner block destroys this store before the file is read.
        auto config = TConfig::CreateIni(SetupFile(), "Halyx CX 824 Setup", &o.window);
        config->PushPath(&o.mixer);
        config->ChangePath("Mixer#1", &o.mixer);
        config->WriteInteger("Left", 10);
        config->PushPath(&o.strip);
        config->ChangePath("Channel 4", &o.strip);
        EXPECT_EQ(config->CurrentSection(), "Halyx CX 824 Setup\\Mixer#1\\Channel 4");
        config->WriteBool("Mute", true);
        config->WriteFloat("Gain", 0.5);
        // ChangePath replaces what this level added before: \Channel 4 gives way to \Channel 5,
        // and the mixer's part above it stays.
        config->ChangePath("Channel 5", &o.strip);
        EXPECT_EQ(config->CurrentSection(), "Halyx CX 824 Setup\\Mixer#1\\Channel 5") << "a sibling, not a child";
        config->WriteInteger("Fader", 3);
        config->PopPath(&o.strip);
        config->PopPath(&o.mixer);
        // With both levels popped, the value lands in the root section.
        config->WriteInteger("Version", 1);
    }
    // Sections stand in the order of their first write, so the root section comes last, with a
    // blank line between sections. A bool is stored as 1, and the float with the decimal separator
    // of the locale.
    EXPECT_EQ(FileText(), "[Halyx CX 824 Setup\\Mixer#1]\r\nLeft=10\r\n\r\n"
                          "[Halyx CX 824 Setup\\Mixer#1\\Channel 4]\r\nMute=1\r\nGain=0" +
                              std::string(1, FormatSettings.DecimalSeparator) +
                              "5\r\n\r\n"
                              "[Halyx CX 824 Setup\\Mixer#1\\Channel 5]\r\nFader=3\r\n\r\n"
                              "[Halyx CX 824 Setup]\r\nVersion=1\r\n");

    auto config = TConfig::CreateIni(SetupFile(), "Halyx CX 824 Setup", &o.window);
    // Sections are named relative to the current one, and the empty name means the current one
    // itself: Version was written there, Left one level below.
    EXPECT_TRUE(config->SectionExists("Mixer#1\\Channel 4"));
    EXPECT_TRUE(config->ValueExists("Mixer#1", "Left"));
    EXPECT_TRUE(config->ValueExists("", "Version"));
    EXPECT_FALSE(config->ValueExists("", "Left"));
    config->PushPath(&o.mixer);
    config->ChangePath("Mixer#1", &o.mixer);
    config->PushPath(&o.strip);
    config->ChangePath("Channel 4", &o.strip);
    // The default is the opposite of the stored value, so a value that was not found would fail
    // the check.
    EXPECT_TRUE(config->ReadBool("Mute", false));
    EXPECT_EQ(config->ReadFloat("Gain", 0), 0.5);
    EXPECT_EQ(config->ReadInteger("Missing", 42), 42);
}

TEST_F(ConfigIniTest, ChangingLevelZeroStaysBelowTheStore) {
    auto config = TConfig::CreateIni(SetupFile(), "Halyx CX 824 Setup", &o.window);
    // At level 0 the new path takes the place of the root section's name: the result is A, not
    // Halyx CX 824 Setup\A.
    config->ChangePath("A", &o.window);
    EXPECT_EQ(config->CurrentSection(), "A");
    config->WriteInteger("x", 1);
    // The store is still alive here, so the write must have reached the file by itself.
    EXPECT_EQ(FileText(), "[A]\r\nx=1\r\n");
}

TEST_F(ConfigIniTest, DeletingAPathErasesItsNestedSectionsButNotItsNeighbours) {
    auto config = TConfig::CreateIni(SetupFile(), "Halyx CX 824 Setup", &o.window);
    // Each path is written from level 0 through a level of its own, so the paths do not nest in
    // one another by accident.
    auto writeAt = [&](const String& path) {
        config->PushPath(&o.strip);
        config->ChangePath(path, &o.strip);
        config->WriteInteger("v", 1);
        config->PopPath(&o.strip);
    };
    // Mixer#10 begins with the same characters as Mixer#1; a plain prefix comparison would erase
    // it as well.
    for (const char* path : {"Mixer#1", "Mixer#1\\Channel 4", "Mixer#1\\Channel 4\\Deep", "Mixer#10",
                             "Mixer#10\\Channel 1", "Outputs#1"})
        writeAt(path);
    // The lower-case name shows that the match ignores case. The window may delete because the
    // stack is back at level 0, which it owns.
    config->DeletePath("mixer#1", &o.window);
    TStringList sections;
    TIniFile(SetupFile()).ReadSections(&sections);
    EXPECT_EQ(sections.CommaText(),
              "\"Halyx CX 824 Setup\\Mixer#10\",\"Halyx CX 824 Setup\\Mixer#10\\Channel 1\","
              "\"Halyx CX 824 Setup\\Outputs#1\"");
}

class ConfigRegistryTest : public vcltest::UserMachineTest {
protected:
    Owners o;
};

TEST_F(ConfigRegistryTest, SnapshotsAreKeysBelowTheProductsKey) {
    AsUser([this] {
        auto config = TConfig::CreateRegistry(HKEY_CURRENT_USER, kSnapsKey, "1_Snaps_Mixer#1", &o.window);
        config->PushPath(&o.mixer);
        config->ChangePath("Mixer#1", &o.mixer);
        config->PushPath(&o.strip);
        config->ChangePath("Channel 4", &o.strip);
        config->WriteInteger("Fader", 200);
        config->WriteFloat("Gain", -6.5);
        config->WriteBool("Mute", true);
        config->PopPath(&o.strip);
        config->PopPath(&o.mixer);
        config.reset();

        TRegistry reg;
        // With false as second argument OpenKey does not create the key, so it succeeds only if
        // the store made it.
        ASSERT_TRUE(reg.OpenKey(String(kSnapsKey) + "\\1_Snaps_Mixer#1\\Mixer#1\\Channel 4", false));
        EXPECT_EQ(reg.ReadInteger("Fader"), 200);
        EXPECT_EQ(reg.ReadFloat("Gain"), -6.5);

        auto exists = TConfig::CreateRegistry(HKEY_CURRENT_USER, kProductKey, "Snaps", &o.window);
        // The snapshot's own key holds no values, just the subkey Mixer#1, and must count as
        // existing all the same.
        EXPECT_TRUE(exists->SectionExists("1_Snaps_Mixer#1")) << "a snapshot with only nested sections exists";
        EXPECT_FALSE(exists->SectionExists("2_Snaps_Mixer#1"));
    });
}

TEST_F(ConfigRegistryTest, LevelZeroNeverWritesFromTheRootOfTheUsersHive) {
    AsUser([this] {
        auto config = TConfig::CreateRegistry(HKEY_CURRENT_USER, kProductKey, "Snaps", &o.window);
        // Stray replaces Snaps and must end up next to it below the product's key. The leading
        // backslash in the checks makes TRegistry start at the root of the hive.
        config->ChangePath("Stray", &o.window);
        config->WriteInteger("x", 1);
        config.reset();
        TRegistry reg;
        EXPECT_FALSE(reg.KeyExists("\\Stray"));
        EXPECT_TRUE(reg.KeyExists(String("\\") + kProductKey + "\\Stray"));
    });
}

TEST_F(ConfigRegistryTest, AnEmptyRootStillKeepsSubPathsBelowTheStore) {
    AsUser([this] {
        TRegistry reg;
        // A key directly in the root of the hive, with the name that is asked for in the store
        // below.
        ASSERT_TRUE(reg.OpenKey("\\Victim", true));
        reg.CloseKey();
        auto config = TConfig::CreateRegistry(HKEY_CURRENT_USER, kProductKey, "", &o.window);
        // With an empty section, joining it to Victim by a backslash would give \Victim, which
        // TRegistry takes from the root of the hive. The lookup and the deletion must not reach
        // the key there.
        EXPECT_EQ(config->CurrentSection(), "");
        EXPECT_FALSE(config->SectionExists("Victim"));
        config->DeletePath("Victim", &o.window);
        EXPECT_TRUE(reg.KeyExists("\\Victim")) << "the user's own key outside the store is untouched";
    });
}

TEST_F(ConfigRegistryTest, DeletingAWindowsPathTakesItsWholeSubtree) {
    AsUser([this] {
        auto config = TConfig::CreateRegistry(HKEY_CURRENT_USER, kSnapsKey, "255_Snaps_Mixer#1", &o.window);
        config->PushPath(&o.mixer);
        // One level may carry several path parts at once; the next ChangePath replaces both of
        // them.
        config->ChangePath("Mixer#1\\Channel 4", &o.mixer);
        config->WriteInteger("Fader", 1);
        config->ChangePath("Mixer#10", &o.mixer);
        config->WriteInteger("Fader", 2);
        config->PopPath(&o.mixer);
        // The pop before this is needed: at the mixer's level the window would be refused as a
        // foreign owner.
        config->DeletePath("Mixer#1", &o.window);
        EXPECT_FALSE(config->SectionExists("Mixer#1"));
        EXPECT_FALSE(config->SectionExists("Mixer#1\\Channel 4"));
        EXPECT_TRUE(config->ValueExists("Mixer#10", "Fader"));
    });
}

TEST_F(ConfigRegistryTest, SnapshotsSurviveARestartOfTheMachine) {
    AsUser([this] {
        auto config = TConfig::CreateRegistry(HKEY_CURRENT_USER, kSnapsKey, "0_Snaps_Outputs#1", &o.window);
        config->PushPath(&o.mixer);
        config->ChangePath("Outputs#1", &o.mixer);
        config->WriteInteger("Left", -20);
        config->WriteFloat("Level", 0.75);
        config->WriteBool("Linked", false);
        config->PopPath(&o.mixer);
    });
    // The store was destroyed at the end of the user's block, so what is read after the restart
    // comes from the saved registry.
    Restart();
    EXPECT_TRUE(fs::exists(StateDirectory() / "registry.reg"));
    AsUser([this] {
        auto config = TConfig::CreateRegistry(HKEY_CURRENT_USER, kSnapsKey, "0_Snaps_Outputs#1", &o.window);
        config->PushPath(&o.mixer);
        config->ChangePath("Outputs#1", &o.mixer);
        // The defaults differ from the stored values, so a lost value cannot pass; Missing shows
        // that a default does come back when nothing was stored.
        EXPECT_EQ(config->ReadInteger("Left", 0), -20);
        EXPECT_EQ(config->ReadFloat("Level", 0), 0.75);
        EXPECT_FALSE(config->ReadBool("Linked", true));
        EXPECT_EQ(config->ReadInteger("Missing", 9), 9);
        config->PopPath(&o.mixer);
    });
}

} // namespace
