// The test side's view into the simulated card: register access log, DMA, clocks, interrupts,
// the sub-blocks' state and the diagnostics the card raised. Reading it changes nothing.
#pragma once

#include "card/card_host.h"
#include "card/converter_bus.h"
#include "card/firmware_loader.h"
#include "card/mixer_dsp.h"
#include "card/peak_meters.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace card {

class CardCore;

struct RegisterAccess {
    Ticks time = 0;
    std::uint32_t offset = 0;
    std::uint32_t value = 0;
    bool write = false;
};

struct DmaSnapshot {
    bool initialised = false;
    bool ready = false;
    bool started = false; // the start bit was accepted and the transfer is on
    bool waiting_for_clock = false;
    bool running = false;            // run bit
    std::uint32_t ring_address = 0;  // latched at the start
    std::uint32_t block_samples = 0; // latched at the start
    std::uint32_t half_frames = 0;
    std::uint32_t position = 0; // ring index of the next frame
    bool first_half = false;    // status bit 14
    std::uint64_t frames_transferred = 0;
    std::uint64_t block_events = 0;
    std::uint64_t overruns = 0;
    std::uint64_t interrupts_requested = 0;
    std::uint64_t interrupts_withheld = 0; // block events that did not assert the line
    Ticks started_at = 0;
    Ticks last_block_event_at = 0;
};

enum class ClockSource : std::uint8_t { None, Internal, WordClock, Aes, SyncBus, FreeRun };

struct ClockSnapshot {
    std::uint32_t select_code = 0;
    ClockSource source = ClockSource::None;
    double frame_rate = 0.0;  // 0 without a frame clock
    bool tdm_locked = false;  // the data path's lock (R32 bit 0 may be overridden)
    bool sync_master = false; // this card drives the sync bus
    double word_clock_hz = 0.0;
    double aes_input_hz = 0.0;
};

enum class DiagnosticKind : std::uint8_t {
    UndecodedOffset,      // an access outside the registers or not 32-bit aligned
    DmaConfiguration,     // the start found an unusable ring address or block size
    SyncBusContention,    // more than one card drives the sync bus
    SyncBusLoop,          // the sync master runs on the sync bus itself
    TdmContention,        // two cards drive one TDM bus channel
    UndefinedClockSelect, // R8 holds a code that names no source
    UnsynchronisedAes,    // AES frames arrive at another rate and no SRC serves them
};
inline constexpr std::size_t kDiagnosticKinds = 7;

struct Diagnostic {
    Ticks time = 0;
    DiagnosticKind kind{};
    std::string text;
};

// Agreement of what the driver wrote with the card's actual frame rate.
struct RateWordChecks {
    bool speed_code_matches = true; // R7 against the card's ClockMode and frame rate
    std::uint32_t expected_speed_code = 0;
    RateWordCheck codec_rate_class = RateWordCheck::Matches;
    RateWordCheck transmitter_rate_code = RateWordCheck::Matches;
};

struct CounterSnapshot {
    std::uint32_t frequency_count = 0; // what 0x88/0x8C would read now
    std::uint32_t period_count = 0;    // what 0x94 would read now (without clearing)
};

class CardObserver {
public:
    explicit CardObserver(CardCore& core) : core_(core) {}

    // Brings the card's processing up to the machine time (captures are then complete up to now).
    // Every view below does this first.
    void catch_up() const;

    // Every register access, oldest first (a bounded log; the oldest entries drop out).
    std::vector<RegisterAccess> register_log() const;
    std::vector<RegisterAccess> register_writes(std::uint32_t offset) const;
    std::optional<RegisterAccess> last_write(std::uint32_t offset) const;
    void clear_register_log() const;
    void set_register_log_capacity(std::size_t entries) const;

    // The value the card holds for a write register (without a read's side effect).
    std::uint32_t register_value(std::uint32_t offset) const;
    std::uint32_t latched_status_events() const;
    bool interrupt_line() const;

    DmaSnapshot dma() const;
    ClockSnapshot clock() const;
    CounterSnapshot counters() const;
    RateWordChecks rate_word_checks() const;
    std::uint64_t unsynchronised_aes_frames() const;
    // The SRC serves the AES input (fitted, started, not bypassed).
    bool src_path_active() const;

    std::vector<Diagnostic> diagnostics() const;
    std::uint64_t diagnostic_count(DiagnosticKind kind) const;

    // The sub-blocks (read-only; valid while the card lives, not thread-safe on a real clock).
    const ConverterBus& converter_bus() const;
    const MixerDsp& dsp() const;
    const PeakMeters& peak_meters() const;
    const FirmwareLoader& firmware_loader() const;

private:
    CardCore& core_;
};

} // namespace card
