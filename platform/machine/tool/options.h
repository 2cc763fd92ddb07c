// The machine tool's command line: the cards and their settings, the clock,
// the run time, cards pulled and inserted while the machine runs, where
// the machine keeps its state, and the user programs that play and record
// audio through the cards' wave devices.
#pragma once

#include <card/wav_file.h>
#include <machine/machine.h>

#include <memory>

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

// A user program that plays a WAV file through a wave-out device of a card
// (or, with --ks-play, through a render pin of one of its kernel-streaming
// filters).
struct PlayRequest {
    unsigned card = 0;   // 0-3
    unsigned device = 0; // the card's wave-out device, 0-7; with ksFilter the card's filter, 0-7
    std::string ksFilter; // the filter's subdevice name (hcx824KBC) for kernel streaming, else empty
    std::filesystem::path file;
    std::shared_ptr<const card::WavData> wav; // the file as read when the option was taken
};

// A user program that records from a wave-in device of a card into a WAV file
// (or, with --ks-record, from a capture pin of one of its kernel-streaming filters).
struct RecordRequest {
    unsigned card = 0;   // 0-3
    unsigned device = 0; // the card's wave-in device, 0-5; with ksFilter the card's filter, 0-7
    std::string ksFilter; // as for PlayRequest
    std::filesystem::path file;
    ULONGLONG length100ns = 0; // how much audio to record
    ULONG rate = 48000;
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
    // Paced clock: host time between the clock thread's wakes (the machine
    // trails host time by up to this); --pacing-quantum.
    ULONG pacingQuantumMicroseconds = ntemu::KernelConfig{}.pacingQuantumMicroseconds;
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
    // Host processors the machine's threads run on; 0: every one (--host-processors).
    // One by default: the machine's threads hand work to each other thousands of
    // times a second while cards stream, and on one host processor a woken thread
    // runs where its waker ran instead of waking another, idle, processor.
    ULONG hostProcessors = 1;
    WindowsVersion windows; // --windows
    bool help = false;
    std::vector<PlayRequest> plays;     // started once the machine has booted
    std::vector<RecordRequest> records; // likewise
};

// Wave devices of a card: six wave-in and eight wave-out.
constexpr unsigned kWaveInDevices = 6;
constexpr unsigned kWaveOutDevices = 8;

// Kernel-streaming filters of a card: one per channel pair of its banks
// (bank 0, bank 1, bank 2 channels 0-1, bank 3 channels 0-3).
constexpr unsigned kKsFilters = 8;
// The subdevice name of the card's filter N (0-7): "hcx824" and the card,
// bank and channel in hexadecimal.
std::string KsFilterName(unsigned card, unsigned filter);

// The options, or an error message (one line) naming the argument at fault.
struct ParseResult {
    ToolOptions options;
    std::string error;
};
ParseResult ParseOptions(const std::vector<std::string>& arguments);

std::string Usage();

} // namespace machine::tool
