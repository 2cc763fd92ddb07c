// The wave driver registration under "Drivers32" on the emulated PC's
// registry: the first free alias number, the duplicate removal, and the
// refusals (no key, no right to write it, no number left).
#include "wavsetup.h"

#include "user_machine.h"

#include <Classes.hpp>
#include <Registry.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Values = std::map<std::string, std::string>;

// Gives each test a Drivers32 key with known contents, reads it back and turns a raised ESetup
// into a value that can be compared.
class WavSetupTest : public vcltest::UserMachineTest {
protected:
    // Drivers32 holds exactly these values (written by an administrator).
    void Prepare(const Values& values) {
        AsUser(
            [&] {
                TRegistry key(KEY_ALL_ACCESS);
                key.SetRootKey(HKEY_LOCAL_MACHINE);
                // Removes the whole key first, so that no value of an earlier test takes up an
                // alias number. OpenKey then creates it again, which its second argument asks for.
                key.DeleteKey(wavsetup::Drivers32Key);
                ASSERT_TRUE(key.OpenKey(wavsetup::Drivers32Key, true));
                for (const auto& [name, data] : values)
                    key.WriteString(name, data);
            },
            true);
    }

    Values Read() {
        Values values;
        AsUser([&] {
            TRegistry key(KEY_READ);
            key.SetRootKey(HKEY_LOCAL_MACHINE);
            // A failed assertion leaves only the lambda. Read then returns an empty map.
            ASSERT_TRUE(key.OpenKeyReadOnly(wavsetup::Drivers32Key));
            TStringList names;
            key.GetValueNames(&names);
            for (Integer i = 0; i < names.Count(); ++i)
                values[names.Strings(i)] = key.ReadString(names.Strings(i));
        });
        return values;
    }

    // Runs the registration as an administrator; the ESetup it raises, if any.
    std::optional<std::pair<std::int32_t, std::string>> AsSetup(const std::function<void()>& action,
                                                               bool administrator = true) {
        std::optional<std::pair<std::int32_t, std::string>> raised;
        AsUser(
            [&] {
                // Caught inside the action, before the exception could leave AsUser. Only ESetup
                // is turned into a value; any other exception passes through.
                try {
                    action();
                } catch (const wavsetup::ESetup& error) {
                    raised = {error.ErrorCode(), error.Message()};
                }
            },
            administrator);
        return raised;
    }
};

TEST(AliasNumber, OnlyThePrefixAloneOrFollowedByANumberIsAnAlias) {
    struct Case {
        const char* name;
        std::optional<int> number;
    };
    // The bare prefix counts as number 0. "wavemapper" starts with the prefix but goes on with
    // letters. The last name has eleven digits and is refused for its length, before a conversion
    // to int could overflow.
    for (const Case& c : {Case{"wave", 0}, Case{"WAVE", 0}, Case{"wave2", 2}, Case{"Wave10", 10},
                          Case{"wavemapper", std::nullopt}, Case{"wave2a", std::nullopt},
                          Case{"wav", std::nullopt}, Case{"midi1", std::nullopt},
                          Case{"wave99999999999", std::nullopt}})
        EXPECT_EQ(wavsetup::AliasNumber(c.name, "wave"), c.number) << c.name;
}

TEST_F(WavSetupTest, TheNewAliasTakesTheSmallestNumberNoAliasUses) {
    struct Case {
        Values before;
        std::string alias;
    };
    // In the second case the numbers 0 and 2 are used, so 1 is free. In the fourth neither name is
    // an alias, so 0 is free and the new value is called just "wave". In the last "WAVE" counts as
    // 0 despite its case, while "midi" belongs to another prefix.
    const Case cases[] = {
        {{}, "wave"},
        {{{"wave", "a.dll"}, {"wave2", "b.dll"}}, "wave1"},
        // Sorted by name "wave10" comes before "wave2": it must not hide it.
        {{{"wave", "a.dll"}, {"wave1", "b.dll"}, {"wave10", "c.dll"}, {"wave2", "d.dll"}}, "wave3"},
        {{{"waveX", "a.dll"}, {"wavemapper", "msacm32.drv"}}, "wave"},
        {{{"WAVE", "a.dll"}, {"midi", "m.dll"}}, "wave1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        Prepare(c.before);
        // The library name goes in with capitals to show that it is stored in lower case.
        EXPECT_FALSE(AsSetup([] { wavsetup::RegisterUserModeDriver("wave", "HcxEusr.DLL"); }));
        Values after = Read();
        EXPECT_EQ(after[c.alias], "hcxeusr.dll");
        for (const auto& [name, data] : c.before)
            EXPECT_EQ(after[name], data) << name << " is kept";
    }
}

TEST_F(WavSetupTest, NoFreeNumberAndNoAccessRaiseESetupAndChangeNothing) {
    Values full{{"wave", "a.dll"}};
    // Together with "wave" these use the numbers 0 to 9. The search ends at 10, which must already
    // be above the highest number allowed.
    for (int n = 1; n <= 9; ++n)
        full["wave" + std::to_string(n)] = "x" + std::to_string(n) + ".dll";
    Prepare(full);
    auto raised = AsSetup([] { wavsetup::RegisterUserModeDriver("wave", "hcxeusr.dll"); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->first, 1450);
    EXPECT_EQ(raised->second,
              "Could not register Usermode Drivers for \"wave\".\r\nToo many Usermode Drivers already installed.");
    // The error is raised before anything is written, so the key must be exactly as it was
    // prepared.
    EXPECT_EQ(Read(), full);

    // A standard user may not write the machine's key.
    Prepare({});
    // Opening asks for the right to set values, which this user lacks, so the refusal comes from
    // OpenSetupKey before the alias numbers are even looked at.
    raised = AsSetup([] { wavsetup::RegisterUserModeDriver("midi", "hcxeusr.dll"); }, false);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->first, 5);
    EXPECT_EQ(raised->second, std::string("Cannot access registry key \"") + wavsetup::Drivers32Key + "\"");
    EXPECT_EQ(Read().count("midi"), 0u);

    // Run as an administrator, so here the key is really missing. OpenSetupKey does not create it
    // and reports the same code 5 as for a lack of rights.
    raised = AsSetup([] { wavsetup::OpenSetupKey(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\NoSuchKey"); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->first, 5);
    EXPECT_EQ(raised->second, "Cannot access registry key \"\\SOFTWARE\\NoSuchKey\"");
}

TEST_F(WavSetupTest, DuplicateAliasesGoAndTheFirstInSortedOrderStays) {
    // Libraries are compared without outer blanks and in lower case, so "wave" and "wave1" name
    // the same one. An empty alias never removes others but goes as soon as one with data exists:
    // "midi" gives way to "midi1" although it sorts first.
    Prepare({
        {"wave", " HcxEusr.dll "},
        {"wave1", "hcxeusr.DLL"},   // the same library: goes
        {"wave2", "other.dll"},     // another library: stays
        {"wave3", ""},              // empty beside one with data: goes
        {"midi", ""},
        {"midi1", "m.dll"},
        {"mixer", "mx.dll"},
        {"mixer1", "MX.dll"},
        {"aux", "a.dll"},
        {"wavemapper", "hcxeusr.dll"}, // no alias: never touched
        {"msacm.imaadpcm", "imaadp32.acm"},
    });
    EXPECT_FALSE(AsSetup([] {
        wavsetup::RemoveDuplicateDriverAliases("\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32");
    }));
    // The remaining values keep their data as written. " HcxEusr.dll " still has its blanks and
    // capitals, as the trimmed form serves only the comparison.
    const Values after = Read();
    const Values expected{
        {"wave", " HcxEusr.dll "}, {"wave2", "other.dll"}, {"midi1", "m.dll"},
        {"mixer", "mx.dll"},       {"aux", "a.dll"},       {"wavemapper", "hcxeusr.dll"},
        {"msacm.imaadpcm", "imaadp32.acm"},
    };
    EXPECT_EQ(after, expected);
}

} // namespace
