// wavetool on the test drivers: the device list, playing a WAV file (in
// 16-bit PCM, the test drivers' only format) and recording one back,
// devices named by id or name, and its refusals.
#include "wave_test_support.h"

#include <card/wav_file.h>
#include <wave_tool.h>

#include <cstdio>
#include <filesystem>

namespace w32test {
namespace {

namespace fs = std::filesystem;

// Gives each test a new temporary folder and a single wave alias, so the device counts and ids the
// tests expect come from fakea.dll alone.
class WaveToolTest : public WaveTest {
protected:
    void SetUp() override {
        WaveTest::SetUp();
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/wavetool-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        AsUser([] { InstallWaveAliases({{"wave", "fakea.dll"}}); });
    }
    void TearDown() override {
        fs::remove_all(folder_);
        WaveTest::TearDown();
    }
    // Runs the tool in the user process; its exit status and what it wrote.
    std::pair<int, std::string> Tool(const std::vector<std::string>& arguments) {
        // Stays -1 if the tool never gets to return, which no test accepts as a status.
        int status = -1;
        std::string text;
        AsUser([&] {
            // A temporary file is no terminal, so the tool writes its progress as separate lines,
            // which the playing test counts.
            std::FILE* out = std::tmpfile();
            status = wavetool::Run(arguments, out);
            // Goes back to the start before reading; a stream needs repositioning between writing
            // and reading.
            std::rewind(out);
            char chunk[256];
            size_t read;
            while ((read = std::fread(chunk, 1, sizeof chunk, out)) > 0)
                text.append(chunk, read);
            std::fclose(out);
            winmmemu::DetachProcess();
        });
        return {status, text};
    }
    fs::path folder_;
};

TEST_F(WaveToolTest, ListsTheDevicesWithTheirCapabilities) {
    const auto [status, text] = Tool({"list"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text,
              "2 wave-out device(s), 1 wave-in device(s)\n"
              "  wave-out 0: \"FakeA Out 0\", 2 channel(s), formats 0x00000800, support 0x0004, version 1.0\n"
              "  wave-out 1: \"FakeA Out 1\", 2 channel(s), formats 0x00000800, support 0x0004, version 1.0\n"
              "  wave-in 0: \"FakeA In 0\", 2 channel(s), formats 0x00000800, version 1.0\n");
}

TEST_F(WaveToolTest, PlaysAFileToADeviceNamedByItsName) {
    const std::string file = (folder_ / "tone.wav").string();
    {
        card::WavWriter writer(file, 8000, 2);
        // 12000 stereo frames at 8000 Hz last 1.5 s, the length expected in the last progress
        // line.
        std::vector<std::int32_t> samples(2 * 12000, 0x123400);
        writer.write(samples.data(), samples.size());
        writer.close();
    }
    // The lower-case name also checks that case is ignored; the device calls itself "FakeA Out 1".
    const auto [status, text] = Tool({"play", "fakea out 1", file});
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("playing " + file + " (12000 frames, 8000 Hz, 2 channel(s)) on wave-out device 1 in 16-bit PCM\n"),
              std::string::npos)
        << text;
    // Counts lines that begin with "played ". The search resumes one character after each hit, so
    // a line is counted once.
    size_t progressLines = 0;
    for (size_t at = text.find("\nplayed "); at != std::string::npos; at = text.find("\nplayed ", at + 1))
        ++progressLines;
    // A first position within second 0 prints one line and the end of playback prints another,
    // hence at least two.
    EXPECT_GE(progressLines, 2u) << "progress lines on the way: " << text;
    EXPECT_TRUE(text.ends_with("played 1.5 s of 1.5 s\ndone\n")) << text;
    // Every buffer went to the driver: 12000 frames in 100 ms buffers.
    EXPECT_EQ(DriverRecords({"FakeA", "wod 9 device 1"}).size(), 15u);
}

TEST_F(WaveToolTest, RecordsADeviceIntoAFileForTheTimeAsked) {
    const std::string file = (folder_ / "take.wav").string();
    // Half a second at 48000 Hz is 24000 frames, or 48000 stereo samples.
    const auto [status, text] = Tool({"record", "0", file, "0.5"});
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("recording 0.5 s from wave-in device 0 into " + file + " in 16-bit PCM\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("wrote " + file + " (24000 frames)\n")) << text;
    const card::WavData wav = card::read_wav_file(file);
    EXPECT_EQ(wav.sample_rate, 48000u);
    EXPECT_EQ(wav.channels, 2u);
    // Asserted rather than expected, because the lines below index into the samples.
    ASSERT_EQ(wav.samples.size(), 48000u);
    // The test driver records the bytes 0, 1, 2, ...: 16-bit samples 0x0100, 0x0302, ...
    EXPECT_EQ(wav.samples[0], 0x0100 * 256);
    // The tool widens 16-bit samples to 24 bits by multiplying by 256, and the file keeps that
    // scale.
    EXPECT_EQ(wav.samples[1], 0x0302 * 256);
}

TEST_F(WaveToolTest, RefusesWhatItCannotDoWithTheReason) {
    const std::string missing = (folder_ / "missing.wav").string();
    struct Case {
        std::vector<std::string> arguments;
        std::string starts;
    };
    // The cases also pin the order of the checks: play reads the file before it looks for the
    // device, so a missing file is reported even with device 7. Record checks the duration first,
    // then the device, then the file. Only the start of the text is compared, as the rest may come
    // from a library's message.
    const std::vector<Case> cases = {
        {{"play", "7", missing}, "cannot play " + missing + ": "},
        {{"record", "7", (folder_ / "x.wav").string(), "1"}, "there is no wave-in device 7 (1 devices)\n"},
        {{"record", "no such", (folder_ / "x.wav").string(), "1"}, "there is no wave-in device named \"no such\"\n"},
        {{"record", "0", (folder_ / "x.wav").string(), "0"}, "a recording lasts more than 0 and at most 3600 seconds"},
        {{"record", "0", (folder_ / "x.wav").string(), "ten"}, "a recording lasts more than 0"},
        {{"record", "0", (folder_ / "no" / "x.wav").string(), "1"}, "cannot write "},
        {{"play"}, "usage: wavetool list | play DEVICE FILE.wav | record DEVICE FILE.wav SECONDS\n"},
    };
    for (const Case& c : cases) {
        const auto [status, text] = Tool(c.arguments);
        EXPECT_EQ(status, 1) << c.starts;
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
    }
}

} // namespace
} // namespace w32test
