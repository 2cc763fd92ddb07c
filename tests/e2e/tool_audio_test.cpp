// The machine tool as a user runs it to hear the card: a WAV file played
// through a wave-out device with the analog output captured is heard in the
// capture file, a recording from the analog input lands in its file, and the
// report says what was played and recorded.
#include "machine_test.h"

#include <card/wav_file.h>

#include "wave_signals.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ToolAudioTest : public MachineTest {
protected:
    // Runs the tool with the real driver on the virtual clock from inside the
    // test's state folder; its standard output and exit status.
    int RunTool(const std::vector<std::string>& arguments, std::string* out) {
        const fs::path tool = machine::MachineLibraryDirectory().parent_path() / "bin" / "hcx824-machine";
        std::string command = "cd '" + stateDirectory_.string() + "' && '" + tool.string() +
                              "' --virtual-clock --state-dir '" + (stateDirectory_ / "machine").string() + "'";
        for (const auto& argument : arguments)
            command += " '" + argument + "'";
        const fs::path output = stateDirectory_ / "tool.out";
        command += " >'" + output.string() + "' 2>&1";
        const int raw = std::system(command.c_str());
        *out = ReadAll(output);
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
};

TEST_F(ToolAudioTest, APlayedFileComesBackInTheCaptureAndARecordingLandsInItsFile) {
    fs::create_directories(stateDirectory_);
    const std::vector<std::int32_t> signal = waveclient::TestSignal(12000, 2, 5);
    {
        card::WavWriter writer((stateDirectory_ / "in.wav").string(), 48000, 2);
        writer.write(signal.data(), signal.size());
    }
    std::string out;
    const int status = RunTool({"--seconds", "1s", "--play", "0:0:in.wav", "--capture", "0=analog:out.wav",
                                "--analog-in", "0=sine:1000:-6", "--record", "0:0:rec.wav:200ms"},
                               &out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("card 0 wave-out 0 (\\\\.\\hcx824WaveOut000): played in.wav, 48000 Hz, 2 channel(s): "
                       "12000 of 12000 frames"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("card 0 wave-in 0 (\\\\.\\hcx824WaveIn000): recorded 9600 of 9600 frames"), std::string::npos)
        << out;

    // What the output played is in the capture file (its bit-exactness is the
    // wave stream scenarios' business).
    const card::WavData captured = card::read_wav_file((stateDirectory_ / "out.wav").string());
    EXPECT_GT(std::count_if(captured.samples.begin(), captured.samples.end(), [](std::int32_t s) { return s != 0; }),
              static_cast<std::ptrdiff_t>(signal.size() / 2));

    const card::WavData recorded = card::read_wav_file((stateDirectory_ / "rec.wav").string());
    EXPECT_EQ(recorded.sample_rate, 48000u);
    EXPECT_EQ(recorded.samples.size(), 2u * 9600);
    EXPECT_GT(*std::max_element(recorded.samples.begin(), recorded.samples.end()), 0x200000) << "the sine at -6 dBFS";
}

} // namespace
