// The machine tool's command line: per-card settings for one card or all,
// timed pulls and inserts in time order, and a clear error for each bad
// argument.
#include "options.h"

#include <gtest/gtest.h>

namespace machine::tool {
namespace {

ParseResult Parse(std::vector<std::string> arguments) {
    return ParseOptions(arguments);
}

TEST(ToolOptionsTest, PerCardSettingsGoToOneCardOrToEvery) {
    const ParseResult result =
        Parse({"--cards", "3", "--rev", "2=07", "--word-clock", "48000", "--src", "3=0"});
    ASSERT_EQ(result.error, "");
    const ToolOptions& options = result.options;
    EXPECT_EQ(options.cards, 3u);
    EXPECT_EQ(options.card[0].revision, 0x06);
    EXPECT_EQ(options.card[1].revision, 0x07);
    for (const auto& card : options.card)
        EXPECT_EQ(card.wordClockHz, 48000.0);
    EXPECT_TRUE(options.card[0].srcFitted);
    EXPECT_FALSE(options.card[2].srcFitted);
}

TEST(ToolOptionsTest, PullsAndInsertsAreKeptInTimeOrder) {
    const ParseResult result = Parse({"--insert", "1@3s", "--pull", "1@2s", "--pull", "2@500ms"});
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
    const ParseResult result = Parse({"--analog-in", "1=sine:1000:-12", "--aes-in", "silence"});
    ASSERT_EQ(result.error, "");
    EXPECT_NE(result.options.card[0].analogInput, nullptr);
    EXPECT_EQ(result.options.card[1].analogInput, nullptr);
    EXPECT_NE(result.options.card[3].aesInput, nullptr);
}

struct BadCase {
    std::vector<std::string> arguments;
    std::string mentions;
};

class ToolOptionsErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(ToolOptionsErrorTest, ABadArgumentIsAnErrorNamingIt) {
    const ParseResult result = Parse(GetParam().arguments);
    EXPECT_NE(result.error.find(GetParam().mentions), std::string::npos) << result.error;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ToolOptionsErrorTest,
    ::testing::Values(BadCase{{"--cards", "5"}, "--cards"}, BadCase{{"--cards"}, "--cards needs a value"},
                      BadCase{{"--seconds", "soon"}, "--seconds"}, BadCase{{"--pull", "1"}, "--pull"},
                      BadCase{{"--pull", "9@1s"}, "--pull"}, BadCase{{"--insert", "1@later"}, "--insert"},
                      BadCase{{"--rev", "5=06"}, "numbered 1 to 4"}, BadCase{{"--rev", "xyz"}, "--rev"},
                      BadCase{{"--src", "yes"}, "--src"}, BadCase{{"--analog-in", "noise"}, "--analog-in"},
                      BadCase{{"--analog-in", "wav:/nonexistent/file.wav"}, "cannot read the WAV file"},
                      BadCase{{"--capture", "speaker:out.wav"}, "--capture"},
                      BadCase{{"--speed", "0"}, "--speed"},
                      BadCase{{"--frobnicate", "1"}, "unknown option"}));

} // namespace
} // namespace machine::tool
