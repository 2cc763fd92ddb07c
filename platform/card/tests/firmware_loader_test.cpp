// Firmware loader: an upload played as the manager plays a firmware file, the verify line it
// checks, what a correct upload leaves in the flash and how broken uploads fail.
#include <gtest/gtest.h>

#include <vector>

#include "card/firmware_loader.h"

namespace card {
namespace {

// Command bytes of a firmware file.
constexpr uint8_t kClocked = 0x80;
constexpr uint8_t kVerify = 0x20;
constexpr uint8_t kExpectSet = 0x10;
constexpr uint8_t kWait = 0x40;

// Plays a file on the loader the way the manager's upload worker does: 8 first, then every
// command (waits take no virtual time here), each verify compares bit 4 of the verify read with
// bit 4 of the command byte, the first failure stops the stream, and 0 is written at the end.
struct PlayResult {
    bool success = true;
    std::size_t failed_at = 0; // position after the failing command
};

PlayResult play(FirmwareLoader& loader, const std::vector<uint8_t>& file, uint64_t& clock) {
    PlayResult result;
    loader.write_port(8, ++clock);
    std::size_t position = 0;
    while (position < file.size() && result.success) {
        const uint8_t b = file[position++];
        if (b & kWait) {
            position += 2;
            continue;
        }
        const uint32_t v = 8u | (b & ((b & kClocked) ? 3u : 7u));
        loader.write_port(v, ++clock);
        if (b & kClocked) {
            loader.write_port(v | 4u, ++clock);
        }
        if ((b & kVerify) && loader.read_verify_line(++clock) != ((b & kExpectSet) != 0)) {
            result.success = false;
            result.failed_at = position;
        }
    }
    loader.write_port(0, ++clock);
    return result;
}

// A synthetic image: an erase wait, then clocked data with a verify of every fourth symbol
// that expects the data bit 0 just clocked in (the echo a working loader gives).
std::vector<uint8_t> good_file(unsigned symbols) {
    std::vector<uint8_t> file = {kWait, 0x10, 0x27};
    for (unsigned i = 0; i < symbols; ++i) {
        const uint8_t data = static_cast<uint8_t>((i * 7 + 1) & 3);
        uint8_t b = kClocked | data;
        if (i % 4 == 3) {
            b |= kVerify | ((data & 1) ? kExpectSet : 0);
        }
        file.push_back(b);
    }
    return file;
}

std::vector<uint8_t> symbols_of(unsigned symbols) {
    std::vector<uint8_t> image;
    for (unsigned i = 0; i < symbols; ++i) {
        image.push_back(static_cast<uint8_t>((i * 7 + 1) & 3));
    }
    return image;
}

class FirmwareLoaderTest : public ::testing::Test {
protected:
    FirmwareLoaderTest() : loader(FirmwareLoaderConfig{0x05, 0x06, 64, std::nullopt}) {}
    PlayResult upload(const std::vector<uint8_t>& file) { return play(loader, file, clock); }

    FirmwareLoader loader;
    uint64_t clock = 0;
};

TEST_F(FirmwareLoaderTest, CorrectUploadPassesVerifyAndShowsAfterPowerCycle) {
    const PlayResult result = upload(good_file(64));
    EXPECT_TRUE(result.success);
    ASSERT_EQ(loader.runs().size(), 1u);
    EXPECT_EQ(loader.runs()[0].outcome, ProgrammingOutcome::Accepted);
    EXPECT_EQ(loader.runs()[0].pulses, 64u);
    EXPECT_EQ(loader.runs()[0].verifies, 16u);
    EXPECT_EQ(loader.image(), symbols_of(64));
    EXPECT_EQ(loader.flash_revision(), 0x06);

    EXPECT_EQ(loader.revision(), 0x05); // the running card is not affected
    loader.power_cycle(++clock);
    EXPECT_EQ(loader.revision(), 0x06);
    EXPECT_FALSE(loader.blank());
}

TEST_F(FirmwareLoaderTest, BrokenUploadsFailAndLeaveTheFlashBlank) {
    struct Case {
        const char* name;
        void (*arrange)(FirmwareLoader&, std::vector<uint8_t>&);
        bool player_succeeds;
        ProgrammingOutcome outcome;
    };
    const Case cases[] = {
        {"file expects the wrong verify level",
         [](FirmwareLoader&, std::vector<uint8_t>& f) { f[3 + 11] ^= kExpectSet; }, false,
         ProgrammingOutcome::TooFewPulses},
        {"file cut short", [](FirmwareLoader&, std::vector<uint8_t>& f) { f.resize(3 + 40); }, true,
         ProgrammingOutcome::TooFewPulses},
        {"injected mismatch at the second verify",
         [](FirmwareLoader& l, std::vector<uint8_t>&) { l.fail_verify_at(2); }, false,
         ProgrammingOutcome::VerifyFault},
        {"flash stops taking data at pulse 20",
         [](FirmwareLoader& l, std::vector<uint8_t>&) { l.set_flash_write_failure(true, 20); }, false,
         ProgrammingOutcome::FlashWriteFailed},
        {"image differs from the required one",
         [](FirmwareLoader& l, std::vector<uint8_t>& f) {
             l.config().required_image = symbols_of(64);
             f[3 + 5] ^= 2; // data bit 1 of an unverified symbol
         },
         true, ProgrammingOutcome::ImageMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loader = FirmwareLoader(FirmwareLoaderConfig{0x06, 0x07, 64, std::nullopt});
        std::vector<uint8_t> file = good_file(64);
        c.arrange(loader, file);
        EXPECT_EQ(upload(file).success, c.player_succeeds);
        ASSERT_EQ(loader.runs().size(), 1u);
        EXPECT_EQ(loader.runs()[0].outcome, c.outcome);
        EXPECT_TRUE(loader.flash_blank());
        EXPECT_EQ(loader.revision(), 0x06);
        loader.power_cycle(++clock);
        EXPECT_TRUE(loader.blank());
        EXPECT_EQ(loader.revision(), 0x00);
    }
}

TEST_F(FirmwareLoaderTest, RetryAfterInjectedVerifyMismatchSucceeds) {
    loader.fail_verify_at(3);
    EXPECT_FALSE(upload(good_file(64)).success);
    EXPECT_TRUE(upload(good_file(64)).success);
    ASSERT_EQ(loader.runs().size(), 2u);
    EXPECT_EQ(loader.runs()[1].outcome, ProgrammingOutcome::Accepted);
    loader.power_cycle(++clock);
    EXPECT_EQ(loader.revision(), 0x06);
}

TEST_F(FirmwareLoaderTest, PowerCycleDuringProgrammingLeavesTheFlashBlank) {
    loader.write_port(8, ++clock);
    loader.write_port(9, ++clock);
    loader.write_port(13, ++clock);
    loader.power_cycle(++clock);
    ASSERT_EQ(loader.runs().size(), 1u);
    EXPECT_EQ(loader.runs()[0].outcome, ProgrammingOutcome::PowerLost);
    EXPECT_FALSE(loader.in_programming_run());
    EXPECT_TRUE(loader.blank());
    EXPECT_EQ(loader.revision(), 0x00);
}

TEST_F(FirmwareLoaderTest, RunWithoutPulsesLeavesTheFlashAlone) {
    EXPECT_TRUE(upload({kWait, 0x10, 0x00, 0x01}).success); // a wait and a plain write, no clock
    ASSERT_EQ(loader.runs().size(), 1u);
    EXPECT_EQ(loader.runs()[0].outcome, ProgrammingOutcome::NoData);
    EXPECT_FALSE(loader.flash_blank());
    EXPECT_EQ(loader.flash_revision(), 0x05);
}

TEST_F(FirmwareLoaderTest, VerifyLineEchoesDataBitZeroOfTheLastRisingClock) {
    struct Step {
        uint32_t port; // written before the read
        bool line;     // the verify line read after it
    };
    const Step steps[] = {
        {0x0, false}, // outside a programming run
        {0x9, false}, // program mode, data 1 but no clock edge yet
        {0xD, true},  // rising clock latches data bit 0 = 1
        {0xC, true},  // data changes with the clock high: nothing latched
        {0x8, true},  // clock falls
        {0xE, false}, // rising clock with data 2: bit 0 = 0
        {0xB, false}, // clock falls, data 3
        {0xF, true},  // a plain write that raises the clock latches too
        {0x0, false}, // run over
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.port);
        loader.write_port(step.port, ++clock);
        EXPECT_EQ(loader.read_verify_line(++clock), step.line);
    }
    EXPECT_EQ(loader.runs()[0].pulses, 3u);
    EXPECT_EQ(loader.runs()[0].verifies, 7u);
    EXPECT_EQ(loader.port_log().size(), 9u);
    EXPECT_EQ(loader.port_log()[2].value, 0xDu);
}

TEST_F(FirmwareLoaderTest, VerifyHooksReplaceTheEchoRule) {
    loader.set_verify_script({true, false, true});
    loader.write_port(8, ++clock);
    EXPECT_TRUE(loader.read_verify_line(++clock));
    EXPECT_FALSE(loader.read_verify_line(++clock));
    EXPECT_TRUE(loader.read_verify_line(++clock));
    EXPECT_FALSE(loader.read_verify_line(++clock)); // the script ran out: the echo rule again
    loader.write_port(0, ++clock);

    std::vector<VerifyQuery> asked;
    loader.set_verify_callback([&asked](const VerifyQuery& q) {
        asked.push_back(q);
        return q.verify_number == 2;
    });
    loader.write_port(8, ++clock);
    loader.write_port(9, ++clock);
    loader.write_port(13, ++clock);
    EXPECT_FALSE(loader.read_verify_line(++clock));
    EXPECT_TRUE(loader.read_verify_line(++clock));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].pulses, 1u);
    EXPECT_TRUE(asked[0].line_by_rule);
}

} // namespace
} // namespace card
