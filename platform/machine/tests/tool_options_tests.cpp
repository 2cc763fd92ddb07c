// The machine tool's command line: per-card settings for one card or all,
// timed pulls and inserts in time order, and a clear error for each bad
// argument.
#include "options.h"

#include <gtest/gtest.h>

#include <card/signals.h>
#include <card/wav_file.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace machine::tool {
namespace {

namespace fs = std::filesystem;

// Takes the vector by value so that a test can pass a braced list. The list starts at the first
// option, with no program name before it.
ParseResult Parse(std::vector<std::string> arguments) {
    return ParseOptions(arguments);
}

// A value with "N=" in front goes to card N alone, and one without goes to each card. "1=07"
// changes card 1 and leaves card 0 at 0x06.
TEST(ToolOptionsTest, PerCardSettingsGoToOneCardOrToEvery) {
    const ParseResult result =
        Parse({"--cards", "3", "--rev", "1=07", "--word-clock", "48000", "--src", "2=0"});
    ASSERT_EQ(result.error, "");
    const ToolOptions& options = result.options;
    EXPECT_EQ(options.cards, 3u);
    EXPECT_EQ(options.card[0].revision, 0x06);
    EXPECT_EQ(options.card[1].revision, 0x07);
    // Goes over each entry of the card array, not only the cards that --cards asked for.
    for (const auto& card : options.card)
        EXPECT_EQ(card.wordClockHz, 48000.0);
    EXPECT_TRUE(options.card[0].srcFitted);
    EXPECT_FALSE(options.card[2].srcFitted);
}

// The arguments are given in the reverse of their time order, so keeping them as they came would
// fail. Times are counted in units of 100 ns: 500ms is 5,000,000 and 2s is 20,000,000.
TEST(ToolOptionsTest, PullsAndInsertsAreKeptInTimeOrder) {
    const ParseResult result = Parse({"--insert", "1@3s", "--pull", "1@2s", "--pull=2@500ms"});
    ASSERT_EQ(result.error, "");
    const auto& actions = result.options.actions;
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].card, 2u);
    EXPECT_EQ(actions[0].at100ns, 5'000'000u);
    EXPECT_EQ(actions[1].kind, TimedAction::Kind::Pull);
    EXPECT_EQ(actions[1].at100ns, 20'000'000u);
    EXPECT_EQ(actions[2].kind, TimedAction::Kind::Insert);
}

TEST(ToolOptionsTest, ASineSignalIsAccepted) {
    const ParseResult result = Parse({"--analog-in", "0=sine:1000:-12", "--aes-in", "silence"});
    ASSERT_EQ(result.error, "");
    // The sine is for card 0 only, so card 1 keeps a null analog input. Silence is a source like
    // the others and not a null pointer, and without a card number it reaches card 3 as well.
    EXPECT_NE(result.options.card[0].analogInput, nullptr);
    EXPECT_EQ(result.options.card[1].analogInput, nullptr);
    EXPECT_NE(result.options.card[3].aesInput, nullptr);
}

TEST(ToolOptionsTest, ValuesComeAfterTheNameOrAfterAnEqualsSign) {
    // Mixes both ways of giving a value in one command line, so a value taken from the following
    // argument must not disturb the options after it.
    const ParseResult result = Parse(
        {"--cards=2", "--seconds", "2s", "--speed=0.5", "--state-dir=relative/state", "--driver", "lib.so"});
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.options.cards, 2u);
    EXPECT_EQ(result.options.seconds, 2.0);
    EXPECT_EQ(result.options.speed, 0.5);
    // Paths are taken relative to the current folder.
    EXPECT_EQ(result.options.stateDirectory, std::filesystem::current_path() / "relative/state");
    EXPECT_EQ(result.options.driverImage, std::filesystem::current_path() / "lib.so");
}

TEST(ToolOptionsTest, TheClockIsPacedUnlessAnotherIsChosenAndTheLastChoiceWins) {
    using ntemu::ClockMode;
    // Each pair of opposite choices appears in both orders, which tells "the last one wins" from a
    // fixed preference for one of the clocks.
    const std::pair<std::vector<std::string>, ClockMode> cases[] = {
        {{}, ClockMode::Paced},
        {{"--virtual-clock"}, ClockMode::Virtual},
        {{"--real-clock"}, ClockMode::Real},
        {{"--real-clock", "--virtual-clock"}, ClockMode::Virtual},
        {{"--virtual-clock", "--real-clock"}, ClockMode::Real},
    };
    for (const auto& [arguments, clock] : cases) {
        const ParseResult result = Parse(arguments);
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(result.options.clock, clock) << ::testing::PrintToString(arguments);
    }
    // A switch that takes no value refuses one given after an equals sign instead of ignoring it.
    EXPECT_NE(Parse({"--real-clock=1"}).error.find("--real-clock takes no value"), std::string::npos);
}

TEST(ToolOptionsTest, ThePacingQuantumIsTwentyMillisecondsUnlessGiven) {
    EXPECT_EQ(Parse({}).options.pacingQuantumMicroseconds, 20000u);
    // Only the first element spells out std::pair, and the others are converted to its type. The
    // results are in microseconds, so "0.25ms" becomes 250. A plain "0" and the upper limit of
    // "1s" are both accepted.
    for (const auto& [text, microseconds] :
         {std::pair{"5ms", 5000u}, {"0", 0u}, {"0.25ms", 250u}, {"1s", 1000000u}}) {
        const ParseResult result = Parse({"--pacing-quantum", text});
        ASSERT_EQ(result.error, "") << text;
        EXPECT_EQ(result.options.pacingQuantumMicroseconds, microseconds) << text;
    }
}

TEST(ToolOptionsTest, HostProcessorsAreOneUnlessGiven) {
    EXPECT_EQ(Parse({}).options.hostProcessors, 1u);
    // 0 stands for every processor and is kept as 0 by the parser, not replaced by a count. 1024
    // is the highest number taken; the error cases below try 1025.
    for (const auto& [text, count] : {std::pair{"1", 1u}, {"2", 2u}, {"0", 0u}, {"1024", 1024u}}) {
        const ParseResult result = Parse({"--host-processors", text});
        ASSERT_EQ(result.error, "") << text;
        EXPECT_EQ(result.options.hostProcessors, count) << text;
    }
}

TEST(ToolOptionsTest, SecondsTakeTheFormsOfTheTimedActions) {
    // A number without a unit means seconds. The expected values are exact binary fractions, so
    // comparing them with EXPECT_EQ is sound.
    for (const auto& [text, seconds] : {std::pair{"10", 10.0}, {"2.5s", 2.5}, {"500ms", 0.5}}) {
        const ParseResult result = Parse({"--seconds", text});
        ASSERT_EQ(result.error, "") << text;
        EXPECT_EQ(result.options.seconds, seconds) << text;
    }
}

// WAV files of the test's own: a second of stereo, four channels, and one
// that holds no audio.
class ToolAudioOptionsTest : public ::testing::Test {
protected:
    // The process number and the test's name are both in the folder's name, so tests running at
    // the same time do not write to each other's files.
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("hcx824-tool-options-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
        // 96000 samples counted across the channels: 48000 frames, or one second, in the stereo
        // file, but only 24000 frames in the file with four channels. Each writer is closed before
        // a test parses its options, because parsing already reads the files.
        std::vector<std::int32_t> second(2 * 48000, 0x1234);
        card::WavWriter stereo(Path("stereo.wav"), 48000, 2);
        stereo.write(second.data(), second.size());
        stereo.close();
        card::WavWriter quad(Path("quad.wav"), 48000, 4);
        quad.write(second.data(), second.size());
        quad.close();
        // Closed without a write, to give a WAV file that can be opened but has nothing to play.
        card::WavWriter(Path("empty.wav"), 48000, 2).close();
    }
    void TearDown() override { fs::remove_all(folder_); }
    // Gives a string and not a path, because the tests join it with card numbers, lengths and
    // rates into a single argument.
    std::string Path(const std::string& name) const { return (folder_ / name).string(); }
    fs::path folder_;
};

// A capture given for every card writes one file per card, never one file from several cards.
TEST_F(ToolAudioOptionsTest, ACaptureForEveryCardGivesEachCardAFileOfItsOwn) {
    const ParseResult result = Parse({"--cards", "2", "--capture", "analog:" + Path("out.wav"), "--capture",
                                      "1=aes:" + Path("aes.wav")});
    ASSERT_EQ(result.error, "");
    // Indexed by card. Card 0 keeps the name as given, and the others get "-card" and their number
    // before the extension.
    const std::string analogFiles[] = {Path("out.wav"), Path("out-card1.wav"), Path("out-card2.wav"),
                                       Path("out-card3.wav")};
    // Runs to kMaxCards although --cards is 2, since a setting without a card number goes to each
    // entry.
    for (unsigned card = 0; card < kMaxCards; ++card) {
        SCOPED_TRACE("card " + std::to_string(card));
        const auto& outputs = result.options.card[card].outputs;
        // Card 1 has two outputs because the second --capture names it alone, on top of the analog
        // capture that each card gets.
        ASSERT_EQ(outputs.size(), card == 1 ? 2u : 1u);
        // Each card's capture hears its own card's sound.
        for (const auto& [output, sink] : outputs) {
            // One frame whose values depend on the card: card 2 sends 3 on the left and -3 on the
            // right. If two cards shared a file, or their files were swapped, the samples read
            // back would not match.
            const std::int32_t left[] = {std::int32_t(card + 1)}, right[] = {-std::int32_t(card + 1)};
            sink->consume(left, right, 1, 48000.0);
            // The sink's interface is not enough here: the file has to be closed before it is read
            // back, and close is called on the capture type itself.
            auto* capture = dynamic_cast<card::WavFileCapture*>(sink.get());
            ASSERT_NE(capture, nullptr);
            capture->close();
            // The AES capture belongs to card 1 only, so one file name is enough for it. The
            // analog name is looked up by card.
            const std::string file = output == card::PhysicalOutput::Aes ? Path("aes.wav") : analogFiles[card];
            EXPECT_EQ(card::read_wav_file(file).samples, (std::vector<std::int32_t>{left[0], right[0]})) << file;
        }
    }
}

TEST_F(ToolAudioOptionsTest, PlaysAndRecordsNameTheCardTheDeviceAndTheFile) {
    // The argument is taken apart into card, device, file and, for a recording, length and
    // optional rate. "3:5:" with take.wav and "2.5s" gives card 3, device 5 and 25,000,000 units
    // of 100 ns, at 48000 because no "@" follows.
    const ParseResult result = Parse({"--play", "1:7:" + Path("stereo.wav"), "--record=3:5:" + Path("take.wav") + ":2.5s",
                                      "--record", "0:0:" + Path("hi.wav") + ":500ms@192000"});
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.options.plays.size(), 1u);
    const PlayRequest& play = result.options.plays[0];
    EXPECT_EQ(play.card, 1u);
    EXPECT_EQ(play.device, 7u);
    EXPECT_EQ(play.file, Path("stereo.wav"));
    // The file is loaded while the options are parsed, so a request that was accepted already
    // carries its samples.
    ASSERT_NE(play.wav, nullptr);
    EXPECT_EQ(play.wav->sample_rate, 48000u);
    // Samples are counted over both channels, hence twice the 48000 frames.
    EXPECT_EQ(play.wav->samples.size(), 2u * 48000);
    ASSERT_EQ(result.options.records.size(), 2u);
    const RecordRequest& take = result.options.records[0];
    EXPECT_EQ(take.card, 3u);
    EXPECT_EQ(take.device, 5u);
    EXPECT_EQ(take.file, Path("take.wav"));
    EXPECT_EQ(take.length100ns, 25'000'000u);
    EXPECT_EQ(take.rate, 48000u);
    EXPECT_EQ(result.options.records[1].rate, 192000u);
    EXPECT_EQ(result.options.records[1].length100ns, 5'000'000u);
    // Parsing tries whether the file can be written, and that trial must not leave an empty
    // recording behind.
    EXPECT_FALSE(fs::exists(Path("take.wav"))) << "the check for writing leaves no file behind";
}

TEST_F(ToolAudioOptionsTest, ABadPlayOrRecordIsOneLineNamingWhatIsWrong) {
    // The number cases sit one past the end: card 4, wave-out device 8, wave-in device 6 and
    // filter 8. "0:0:2s" has too few parts, so it must be answered with the full form and not with
    // a complaint about a file. The same files are refused in different words for a wave device
    // and for a filter.
    const struct {
        std::vector<std::string> arguments;
        std::string mentions;
    } cases[] = {
        {{"--play", "0:0"}, "--play takes CARD:DEVICE:FILE.wav"},
        {{"--play", "0:x:" + Path("stereo.wav")}, "--play takes CARD:DEVICE:FILE.wav"},
        {{"--play", "4:0:" + Path("stereo.wav")}, "--play: cards are numbered 0 to 3"},
        {{"--play", "0:8:" + Path("stereo.wav")}, "wave-out devices are numbered 0 to 7"},
        {{"--play", "0:0:" + Path("missing.wav")}, "--play: cannot play " + Path("missing.wav")},
        {{"--play", "0:0:" + Path("quad.wav")}, "it has 4 channels, and a wave-out device takes one or two"},
        {{"--play", "0:0:" + Path("empty.wav")}, "it holds no audio"},
        {{"--record", "0:0:" + Path("take.wav")}, "--record takes CARD:DEVICE:FILE.wav:SECONDS[@RATE]"},
        {{"--record", "0:0:2s"}, "--record takes CARD:DEVICE:FILE.wav:SECONDS[@RATE]"},
        {{"--record", "0:6:" + Path("take.wav") + ":1s"}, "wave-in devices are numbered 0 to 5"},
        {{"--record", "0:0:" + Path("take.wav") + ":0s"}, "the length is a time of more than 0"},
        {{"--record", "0:0:" + Path("take.wav") + ":soon"}, "the length is a time of more than 0"},
        {{"--record", "0:0:" + Path("take.wav") + ":1s@1000"}, "from 8000 to 192000"},
        {{"--record", "0:0:/no/such/dir/take.wav:1s"}, "--record: cannot write /no/such/dir/take.wav"},
        {{"--ks-play", "0:0"}, "--ks-play takes CARD:FILTER:FILE.wav"},
        {{"--ks-play", "0:8:" + Path("stereo.wav")}, "--ks-play: a card's filters are numbered 0 to 7"},
        {{"--ks-play", "0:0:" + Path("quad.wav")}, "it has 4 channels, and a filter's render pin takes one or two"},
        {{"--ks-record", "0:8:" + Path("take.wav") + ":1s"}, "--ks-record: a card's filters are numbered 0 to 7"},
        {{"--ks-record", "0:0:" + Path("take.wav")}, "--ks-record takes CARD:FILTER:FILE.wav:SECONDS[@RATE]"},
    };
    for (const auto& c : cases) {
        const ParseResult result = Parse(c.arguments);
        EXPECT_NE(result.error.find(c.mentions), std::string::npos) << c.arguments.back() << ": " << result.error;
        // The message must stay on one line, because the tool prints it followed by one line of
        // its own as a hint. The exit status test counts exactly those two.
        EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
    }
}

// A card's filters are its channel pairs in bank order: bank 0, bank 1, bank 2
// channels 0-1, bank 3 channels 0-3, named "hcx824" and card, bank, channel.
TEST_F(ToolAudioOptionsTest, KernelStreamingRunsNameTheirCardsFilter) {
    // "0:2" is card 0, filter 2, which is bank 2 channel 0 and so ends in 020. "1:6" is card 1,
    // filter 6. Filters 4 to 7 are the four of bank 3, so 6 is channel 2 and the name ends in 132.
    const ParseResult result = Parse({"--ks-play", "0:2:" + Path("stereo.wav"), "--ks-record",
                                      "1:6:" + Path("take.wav") + ":1s@96000"});
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.options.plays.size(), 1u);
    EXPECT_EQ(result.options.plays[0].ksFilter, "hcx824020");
    ASSERT_EQ(result.options.records.size(), 1u);
    EXPECT_EQ(result.options.records[0].ksFilter, "hcx824132");
    EXPECT_EQ(result.options.records[0].rate, 96000u);
    // The whole mapping for card 3: banks 0 and 1 have one filter each, bank 2 has two and bank 3
    // has four, which makes eight.
    const char* names[] = {"hcx824300", "hcx824310", "hcx824320", "hcx824321",
                           "hcx824330", "hcx824331", "hcx824332", "hcx824333"};
    for (unsigned filter = 0; filter < 8; ++filter)
        EXPECT_EQ(machine::tool::KsFilterName(3, filter), names[filter]) << filter;
    // --play and --ks-play share the list of plays, and an empty filter name is what marks a
    // request for a wave device.
    EXPECT_TRUE(Parse({"--play", "0:2:" + Path("stereo.wav")}).options.plays[0].ksFilter.empty());
}

TEST(ToolOptionsTest, WaveRunsKeepTheirOrderAndSplitTheirParts) {
    // The process number keeps two runs of the tests from using the same files in the shared
    // temporary folder.
    const std::string unique = std::to_string(getpid());
    const std::string played = ::testing::TempDir() + "tool-options-played-" + unique + ".wav";
    const std::string recorded = ::testing::TempDir() + "tool-options-recorded-" + unique + ".wav";
    // The file to be played must exist when the options are parsed, or the run is refused as
    // unreadable. Having no content is enough here, whereas --play refuses a file without audio.
    std::fclose(std::fopen(played.c_str(), "w"));
    const ParseResult result = Parse({"--wave-record", "Out 3:" + recorded + ":2.5", "--wave-list",
                                      "--wave-play=0:" + played});
    // Removed straight after parsing, before an ASSERT could leave the test early and the file
    // behind.
    std::remove(played.c_str());
    ASSERT_EQ(result.error, "");
    const std::vector<WaveRun>& runs = result.options.waveRuns;
    ASSERT_EQ(runs.size(), 3u);
    // The device comes before the file and the seconds after it. "Out 3" shows that a device can
    // be given by a name with a space in it, and the seconds stay text. The three options differ,
    // yet their runs come out in the order of the command line.
    EXPECT_EQ(runs[0].arguments, (std::vector<std::string>{"record", "Out 3", recorded, "2.5"}));
    EXPECT_EQ(runs[1].arguments, (std::vector<std::string>{"list"}));
    EXPECT_EQ(runs[2].arguments, (std::vector<std::string>{"play", "0", played}));
}

TEST(ToolOptionsTest, TheWindowsVersionIsOneTheDriverIsMadeFor) {
    struct Case {
        std::string name;
        ULONG major, minor, build;
        std::u16string servicePack;
    };
    // Each name on the command line selects a whole set of version, build and service pack, so
    // that no two parts can disagree.
    const Case cases[] = {{"2000", 5, 0, 2195, u"Service Pack 4"},
                          {"xp", 5, 1, 2600, u"Service Pack 3"},
                          {"2003", 5, 2, 3790, u"Service Pack 2"},
                          {"vista", 6, 0, 6002, u"Service Pack 2"}};
    for (const Case& c : cases) {
        const ParseResult result = Parse({"--windows=" + c.name});
        ASSERT_EQ(result.error, "") << c.name;
        const WindowsVersion& version = result.options.windows;
        EXPECT_EQ(version.major, c.major) << c.name;
        EXPECT_EQ(version.minor, c.minor) << c.name;
        EXPECT_EQ(version.build, c.build) << c.name;
        EXPECT_EQ(version.servicePack, c.servicePack) << c.name;
    }
    // Without the option the version is 5.1, the same as for "xp".
    const WindowsVersion standard = Parse({}).options.windows;
    EXPECT_EQ(standard.major, 5u) << "XP unless chosen";
    EXPECT_EQ(standard.minor, 1u);
}

// A command line and a piece of the error it must give. The piece is matched anywhere in the
// message, so the rest of the wording can change freely.
struct BadCase {
    std::vector<std::string> arguments;
    std::string mentions;
};

class ToolOptionsErrorTest : public ::testing::TestWithParam<BadCase> {};

// Only the error is looked at. The options of a refused command line are not checked and nothing
// here promises what they hold.
TEST_P(ToolOptionsErrorTest, ABadArgumentIsAnErrorNamingIt) {
    const ParseResult result = Parse(GetParam().arguments);
    EXPECT_NE(result.error.find(GetParam().mentions), std::string::npos) << result.error;
}

// Many cases sit just outside a range: 5 cards, card 4, 1025 processors, a recording of 3601
// seconds. Others leave out a part, give a value to a switch, or name a file that cannot be
// opened. The paths under /no/such and /nonexistent must not exist on the machine running the
// tests. An unknown option is refused both alone and with an argument after it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ToolOptionsErrorTest,
    ::testing::Values(BadCase{{"--cards", "5"}, "--cards"}, BadCase{{"--cards"}, "--cards needs a value"},
                      BadCase{{"--seconds", "soon"}, "--seconds"}, BadCase{{"--pull", "1"}, "--pull"},
                      BadCase{{"--pull", "9@1s"}, "--pull"}, BadCase{{"--insert", "1@later"}, "--insert"},
                      BadCase{{"--rev", "4=06"}, "numbered 0 to 3"}, BadCase{{"--rev", "xyz"}, "--rev"},
                      BadCase{{"--pull", "4@1s"}, "cards 0 to 3"},
                      BadCase{{"--seconds", "2000000s"}, "up to 1000000s"},
                      BadCase{{"--state-dir", ""}, "--state-dir needs a path"},
                      BadCase{{"--state-dir="}, "--state-dir needs a path"},
                      BadCase{{"--reinstall=yes"}, "--reinstall takes no value"},
                      BadCase{{"--frobnicate"}, "unknown option --frobnicate"},
                      BadCase{{"--capture", "analog:/no/such/dir/x.wav"}, "cannot write /no/such/dir/x.wav"},
                      BadCase{{"--src", "yes"}, "--src"}, BadCase{{"--analog-in", "noise"}, "--analog-in"},
                      BadCase{{"--analog-in", "wav:/nonexistent/file.wav"}, "cannot read the WAV file"},
                      BadCase{{"--capture", "speaker:out.wav"}, "--capture"},
                      BadCase{{"--speed", "0"}, "--speed"},
                      BadCase{{"--pacing-quantum", "2s"}, "--pacing-quantum takes a time from 0 to 1s"},
                      BadCase{{"--pacing-quantum", "-1ms"}, "--pacing-quantum"},
                      BadCase{{"--host-processors", "1025"}, "--host-processors takes 0 (every one) to 1024"},
                      BadCase{{"--host-processors", "-1"}, "--host-processors"},
                      BadCase{{"--host-processors", "two"}, "--host-processors"},
                      BadCase{{"--windows", "7"}, "--windows takes 2000, xp, 2003 or vista"},
                      BadCase{{"--windows", "XP SP2"}, "--windows"},
                      BadCase{{"--frobnicate", "1"}, "unknown option"},
                      BadCase{{"--wave-play", "0"}, "--wave-play takes DEVICE:FILE.wav"},
                      BadCase{{"--wave-play", ":x.wav"}, "--wave-play takes DEVICE:FILE.wav"},
                      BadCase{{"--wave-play", "0:/nonexistent/file.wav"}, "--wave-play: cannot read"},
                      BadCase{{"--wave-record", "0:x.wav"}, "--wave-record takes DEVICE:FILE.wav:SECONDS"},
                      BadCase{{"--wave-record", "0:x.wav:0"}, "--wave-record takes"},
                      BadCase{{"--wave-record", "0:x.wav:3601"}, "--wave-record takes"},
                      BadCase{{"--wave-record", "0:/no/such/dir/x.wav:1"}, "cannot write /no/such/dir/x.wav"},
                      BadCase{{"--wave-list=1"}, "--wave-list takes no value"}));

} // namespace
} // namespace machine::tool
