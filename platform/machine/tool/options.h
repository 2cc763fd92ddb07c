// The machine tool's command line: the cards and their settings, the clock,
// the run time, cards pulled and inserted while the machine runs, and where
// the machine keeps its state.
#pragma once

#include <machine/machine.h>

#include <optional>
#include <string>
#include <vector>

namespace machine::tool {

constexpr unsigned kMaxCards = 4;

struct TimedAction {
    enum class Kind { Pull, Insert } kind;
    unsigned card = 0;     // 0-3, the slot and the driver's card number
    ULONGLONG at100ns = 0; // emulated time after boot
};

// A run of wavetool (the wave API's player and recorder) inside the
// emulated PC: its command line ("list", "play DEV FILE", "record DEV FILE SECONDS").
struct WaveRun {
    std::vector<std::string> arguments;
};

struct ToolOptions {
    unsigned cards = 1;
    CardSettings card[kMaxCards];
    std::optional<double> seconds; // none: until interrupted
    double speed = 1.0;
    // Paced by default: emulated instants kept, held to host time times the
    // speed; --real-clock follows host time itself, --virtual-clock runs as
    // fast as the host can.
    ntemu::ClockMode clock = ntemu::ClockMode::Paced;
    std::vector<TimedAction> actions; // in time order
    std::filesystem::path stateDirectory;
    std::filesystem::path driverImage;                  // absolute
    std::vector<std::filesystem::path> registryImports; // regedit files, applied in order
    bool reinstall = false;
    std::vector<WaveRun> waveRuns; // in command-line order, each its own user process
    unsigned processors = 2;
    bool help = false;
};

// The options, or an error message (one line) naming the argument at fault.
struct ParseResult {
    ToolOptions options;
    std::string error;
};
ParseResult ParseOptions(const std::vector<std::string>& arguments);

std::string Usage();

} // namespace machine::tool
