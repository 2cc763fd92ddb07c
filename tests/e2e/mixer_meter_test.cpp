// The mixer and the meters from user programs on the emulated PC with the real
// driver, through the Win32 functions: mixer values survive a restart through
// the registry (damaged ones load as their defaults), a client like the manager
// meters four cards while a signal plays, and a client that never releases its
// meter images leaves nothing taken once it is gone.
#include "machine_test.h"

#include <windows.h>

#include <array>
#include <cstddef>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

constexpr DWORD kGetMixerValue = 0xC210E040;
constexpr DWORD kSetMixerValue = 0xC210E044;
constexpr DWORD kMetersReserved = 0xC210E050;
constexpr DWORD kMetersRelease = 0xC210E054;
constexpr DWORD kMetersRead = 0xC210E058;
constexpr DWORD kMetersAttach = 0xC210E05C;

struct MixerValueRequest {
    LONG Card, Section, Channel, Control, SubControl, Value;
};
struct MixerValueReply {
    LONG Result, Value;
};
struct MeterEntry {
    LONG Peak, PostGain, PostFader, Weighted, Flag, Changed, State, RefCount;
    ULONG Client, Channel;
};
struct MeterImage {
    LONG Card, Status;
    MeterEntry Entries[36];
};
static_assert(sizeof(MixerValueRequest) == 24 && sizeof(MixerValueReply) == 8);
static_assert(sizeof(MeterEntry) == 40 && offsetof(MeterEntry, State) == 24 && offsetof(MeterEntry, Client) == 32);
static_assert(sizeof(MeterImage) == 1448 && offsetof(MeterImage, Entries) == 8);

class MixerScenario : public MachineTest {
protected:
    static HANDLE OpenDriver() {
        return CreateFileA("\\\\.\\hcx824Sys000", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    }
    static MixerValueReply Mixer(HANDLE device, DWORD code, MixerValueRequest request) {
        MixerValueReply reply{99, 99};
        DWORD returned = 0;
        const DWORD length = code == kGetMixerValue ? 20 : 24;
        EXPECT_TRUE(DeviceIoControl(device, code, &request, length, &reply, sizeof reply, &returned, nullptr));
        EXPECT_EQ(returned, sizeof reply);
        return reply;
    }
    static LONG Get(HANDLE device, LONG card, LONG section, LONG channel, LONG control, LONG sub = 0) {
        const MixerValueReply reply = Mixer(device, kGetMixerValue, {card, section, channel, control, sub, 0});
        EXPECT_EQ(reply.Result, 1);
        return reply.Value;
    }
    static LONG Set(HANDLE device, LONG card, LONG section, LONG channel, LONG control, LONG value, LONG sub = 0) {
        return Mixer(device, kSetMixerValue, {card, section, channel, control, sub, value}).Result;
    }
    static bool Meters(HANDLE device, DWORD code, MeterImage* image, DWORD* returned = nullptr) {
        DWORD bytes = 0;
        const bool done = DeviceIoControl(device, code, image, sizeof *image, image, sizeof *image, &bytes, nullptr);
        if (returned)
            *returned = bytes;
        return done;
    }
    static MeterImage Image(LONG card, LONG refCount) {
        MeterImage image{};
        image.Card = card;
        for (MeterEntry& entry : image.Entries)
            entry.RefCount = refCount;
        return image;
    }
    fs::path RegistryFile() const { return stateDirectory_ / "registry.reg"; }
    std::string RegistryText() const {
        std::ifstream in(RegistryFile());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Replaces the line that sets the value of the name.
    void DamageValue(const std::string& name, const std::string& data) {
        std::string text = RegistryText();
        const std::string key = "\"" + name + "\"=";
        const size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << name;
        const size_t end = text.find('\n', at);
        text.replace(at, end - at, key + data);
        std::ofstream(RegistryFile(), std::ios::trunc) << text;
    }

};

TEST_F(MixerScenario, MixerValuesSurviveARestartAndDamagedStoredValuesLoadAsTheirDefaults) {
    ASSERT_NO_FATAL_FAILURE(Boot({machine::CardSettings{}}));
    AsUserProgram([] {
        HANDLE device = OpenDriver();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Set(device, 0, 0, 5, 2, 0x1234, 2), 1); // "Chn_Bus_Vol#2_5"
        EXPECT_EQ(Set(device, 0, 0, 2, 1, 0x3000), 1);    // "Chn_Gain_2"
        EXPECT_EQ(Set(device, 0, 0, 7, 4, 1), 1);         // "Chn_Mute_7"
        EXPECT_EQ(Set(device, 0, 1, 3, 0, 0x2222), 1);    // "Sum_Vol_3"
        EXPECT_EQ(Set(device, 0, 2, 4, 3, 0x3000), 1);    // "Out_Vol_Right_4"
        EXPECT_EQ(Set(device, 0, 2, 2, 0, 13), 1);        // the route, kept with the channel
        CloseHandle(device); // the settings are saved as the handle is cleaned up
    });
    ShutDown();
    const std::string saved = RegistryText();
    for (const char* name : {"\"Chn_Bus_Vol#2_5\"=dword:00001234", "\"Chn_Gain_2\"=dword:00003000",
                             "\"Chn_Mute_7\"=dword:00000001", "\"Sum_Vol_3\"=dword:00002222",
                             "\"Out_Vol_Right_4\"=dword:00003000", "\"Chn_Master_Pan_1\"=dword:0000ffff",
                             "\"Sum_Vol_0\"="})
        EXPECT_NE(saved.find(name), std::string::npos) << name;
    for (const char* name : {"\"Chn_AnaGain_0\"", "\"Chn_AnaGain_1\"", "\"Out_Route_"})
        EXPECT_EQ(saved.find(name), std::string::npos) << name;
    ASSERT_NO_FATAL_FAILURE(DamageValue("Sum_Vol_3", "\"not a number\""));
    ASSERT_NO_FATAL_FAILURE(DamageValue("Chn_Gain_2", "dword:00012345"));
    // A route past the last one: the analog output keeps the route it starts with, its own playback.
    EXPECT_NE(saved.find("\"Halyx CX 824 1-2_Out_Source\"=dword:00000014"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(DamageValue("Halyx CX 824 1-2_Out_Source", "dword:00000063"));

    ASSERT_NO_FATAL_FAILURE(Boot({machine::CardSettings{}}));
    AsUserProgram([] {
        HANDLE device = OpenDriver();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Get(device, 0, 0, 5, 2, 2), 0x1234);
        EXPECT_EQ(Get(device, 0, 0, 7, 4), 1);
        EXPECT_EQ(Get(device, 0, 2, 4, 3), 0x3000);
        EXPECT_EQ(Get(device, 0, 2, 2, 0), 13);
        EXPECT_EQ(Get(device, 0, 1, 3, 0), 0x8000); // wrong type
        EXPECT_EQ(Get(device, 0, 0, 2, 1), 0x8000); // out of range
        EXPECT_EQ(Get(device, 0, 2, 0, 0), 20);
        CloseHandle(device);
    });
}

// The card measures its inputs while its DMA transfers; with no stream running
// the levels are the ones the card's peak words are given here, card by card.
TEST_F(MixerScenario, AManagerLikeClientMetersFourCardsAndLeavesNothingTaken) {
    ASSERT_NO_FATAL_FAILURE(Boot(std::vector<machine::CardSettings>(4)));
    machine::Machine& pc = *machine_;
    auto level = [](LONG card, int step) { return static_cast<uint16_t>(0x1000 * (card + 1) + 0x100 * step); };
    AsUserProgram([&] {
        HANDLE device = OpenDriver();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        std::array<MeterImage, 4> images;
        for (LONG card = 0; card < 4; ++card) {
            images[card] = Image(card, 1);
            ASSERT_TRUE(Meters(device, kMetersAttach, &images[card]));
            EXPECT_EQ(images[card].Status, 1);
            for (const MeterEntry& entry : images[card].Entries)
                EXPECT_EQ(entry.State, 1);
        }
        // Every 40 ms: on even ticks each card measures a new level on its analog input's
        // left side, on odd ticks nothing; each read gives what was measured since the last.
        for (int tick = 0; tick < 8; ++tick) {
            if (tick % 2 == 0) {
                for (LONG card = 0; card < 4; ++card)
                    pc.CardIn(card)->knobs().set_peak_word(0, level(card, tick));
            }
            Sleep(40);
            for (LONG card = 0; card < 4; ++card) {
                MeterImage read = images[card];
                ASSERT_TRUE(Meters(device, kMetersRead, &read));
                EXPECT_EQ(read.Status, 1);
                EXPECT_EQ(read.Entries[0].Peak, tick % 2 == 0 ? level(card, tick) : 0) << card << " " << tick;
                EXPECT_EQ(read.Entries[1].Peak, 0);
                EXPECT_EQ(read.Entries[0].State, 1);
            }
        }
        for (LONG card = 0; card < 4; ++card) {
            ASSERT_TRUE(Meters(device, kMetersRelease, &images[card]));
            EXPECT_EQ(images[card].Status, 1);
            for (const MeterEntry& entry : images[card].Entries)
                EXPECT_EQ(entry.Client, 0u);
        }
        CloseHandle(device);
    });
    // A client that attaches and goes without releasing.
    MeterImage abandoned{};
    AsUserProgram([&] {
        HANDLE device = OpenDriver();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        abandoned = Image(1, 1);
        ASSERT_TRUE(Meters(device, kMetersAttach, &abandoned));
    });
    AsUserProgram([&] {
        HANDLE device = OpenDriver();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        // Its clients were given back: their handles read nothing.
        Sleep(40);
        MeterImage read = abandoned;
        ASSERT_TRUE(Meters(device, kMetersRead, &read));
        for (const MeterEntry& entry : read.Entries) {
            EXPECT_EQ(entry.State, 0);
            EXPECT_EQ(entry.Peak, 0);
        }
        MeterImage fresh = Image(1, 1);
        ASSERT_TRUE(Meters(device, kMetersAttach, &fresh));
        for (const MeterEntry& entry : fresh.Entries)
            EXPECT_EQ(entry.State, 1);
        ASSERT_TRUE(Meters(device, kMetersRelease, &fresh));
        CloseHandle(device);
    });
}

TEST_F(MixerScenario, RequestsWithWrongLengthsOrAbsentCardsGetTheirAnswersThroughWin32) {
    ASSERT_NO_FATAL_FAILURE(Boot({machine::CardSettings{}}));
    AsUserProgram([] {
        HANDLE device = OpenDriver();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        MixerValueRequest request{0, 0, 3, 1, 0, 0};
        MixerValueReply reply{};
        DWORD returned = 99;
        EXPECT_FALSE(DeviceIoControl(device, kGetMixerValue, &request, 20, &reply, 4, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        ASSERT_TRUE(DeviceIoControl(device, kGetMixerValue, &request, 24, &reply, 8, &returned, nullptr));
        EXPECT_EQ(reply.Result, -10);
        MeterImage image = Image(3, 1);
        ASSERT_TRUE(Meters(device, kMetersAttach, &image, &returned));
        EXPECT_EQ(returned, 0u);
        image = Image(0, 1);
        ASSERT_TRUE(Meters(device, kMetersReserved, &image, &returned));
        EXPECT_EQ(returned, sizeof image);
        EXPECT_EQ(image.Status, -9);
        EXPECT_FALSE(DeviceIoControl(device, kMetersRead, &image, 1447, &image, sizeof image, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        CloseHandle(device);
    });
}

} // namespace
