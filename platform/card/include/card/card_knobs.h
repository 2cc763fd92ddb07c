// Test knobs of the simulated card: the conditions and faults a test or the machine tool sets,
// the external signals it connects, and the events it injects. Nothing here is reachable from
// the card's bus interface.
#pragma once

#include "card/card_host.h"
#include "card/converter_bus.h"
#include "card/firmware_loader.h"
#include "card/pci_identity.h"
#include "card/signals.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace card {

class CardCore;

// Bits 24-31 of the words the card writes into its input rings.
enum class InputUpperBits : std::uint8_t { Zero, SignExtend, Garbage };

// What the card does when its selected frame clock disappears.
enum class ClockLossBehaviour : std::uint8_t { Stall, FreeRun };

// The TDM lock indication (R32 bit 0) against what the bus really shows.
enum class TdmLockOverride : std::uint8_t { Normal, ForcedUnlocked, Flapping };

// Conditions of one card; change them with CardKnobs::configure().
struct CardConditions {
    // ---- DMA ----
    std::uint32_t dma_error_bits = 0;          // status bits 1-3 that stay set (mask 0xE)
    bool dma_never_ready = false;              // status bit 4 never comes
    bool dma_start_ignored = false;            // the start bit has no effect: no blocks
    std::uint32_t deliver_every_nth_block = 1; // only every n-th block event asserts the line
    Ticks start_delay = 0;                     // the transfer begins this long after the start bit
    bool strict_channel_enables = false;       // R1/R2 gate the rings
    InputUpperBits input_upper_bits = InputUpperBits::Zero;
    bool prefetch_output_half = false; // output words are read one half ahead, at the boundary

    // ---- clocks ----
    double internal_ppm = 0.0; // offset of the internal oscillator
    ClockLossBehaviour clock_loss = ClockLossBehaviour::Stall;
    bool frequency_counter_stuck = false;        // the frequency count keeps the value it had
    bool period_counter_never_completes = false; // bit 16 of the period count never sets
    bool realistic_frequency_gate = false;       // a count appears only 64 ms after a select change
    TdmLockOverride tdm_lock = TdmLockOverride::Normal;
    Ticks tdm_flap_period = 10 * kTicksPerMillisecond; // locked and unlocked phases of Flapping

    // ---- AES input ----
    bool aes_forced_unlock = false;       // R26 bit 11 reads 1 whatever the signal
    bool zero_unsynchronised_aes = false; // unsynchronised AES frames reach the ring as zeros

    // ---- wiring on the machine's buses ----
    bool on_sync_bus = true; // false: the sync-bus cable of this card is broken
    bool on_tdm_bus = true;
    bool aligned_sync_start = false; // a slave with start-mode bits 3 starts at the master's ring wrap

    // ---- sub-blocks ----
    ConverterBusConfig converter_bus; // SRC fitted, strict checking, chips that ignore words
    FirmwareLoaderConfig firmware;    // programmed revision, minimum pulses, required image
};

// One step of an external clock's frequency profile: from `at` on, the signal runs at `hz`
// (0 = absent).
struct FrequencyStep {
    Ticks at = 0;
    double hz = 0.0;
};

// Profiles built from steps.
std::vector<FrequencyStep> frequency_ramp(Ticks from, Ticks duration, double start_hz, double end_hz,
                                          unsigned steps);
std::vector<FrequencyStep> frequency_jitter(Ticks from, Ticks duration, double hz, double ppm, unsigned steps,
                                            std::uint32_t seed = 1);
// Absent from `at` for `duration`, then back at `hz`.
std::vector<FrequencyStep> frequency_dropout(Ticks at, Ticks duration, double hz);

// Marker byte of bank-1 input words in DAT-marker mode, per frame and side.
using DatMarkerSource = std::function<std::uint8_t(std::uint64_t frame, unsigned side)>;

enum class PhysicalInput : std::uint8_t { Analog, Aes };
enum class PhysicalOutput : std::uint8_t { Analog, Aes, Tdm0, Tdm1, Tdm2, Tdm3 };

class CardKnobs {
public:
    explicit CardKnobs(CardCore& core) : core_(core) {}

    CardConditions conditions() const;
    // Changes the conditions at the current machine time (the card first catches up to it).
    void configure(const std::function<void(CardConditions&)>& change);

    // ---- external signals ----
    // Word-clock input signal frequency (word clock or super clock as the cable carries it).
    void set_word_clock(double hz);
    void set_aes_input_rate(double hz);
    void schedule_word_clock(std::vector<FrequencyStep> steps);
    void schedule_aes_input_rate(std::vector<FrequencyStep> steps);
    void connect_input(PhysicalInput input, std::shared_ptr<SignalSource> source);
    void connect_output(PhysicalOutput output, std::shared_ptr<SignalSink> sink);
    void set_dat_marker_source(DatMarkerSource source);

    // ---- injected events ----
    // Latches status event bits (0x100, 0x200, 0x400, 0x1000); asserts the line when asked.
    void inject_status_events(std::uint32_t bits, bool assert_line = true);
    // The next `count` block events latch without asserting the line.
    void drop_next_interrupts(std::uint32_t count = 1);
    // Asserts the line without latching any event.
    void inject_spurious_interrupt();
    // Status bit 13.
    void set_input_overload(bool on);
    // A power glitch: write registers, chips, SRC state, DMA and counters reset; the DSP program
    // is kept unless `full_power_loss`.
    void lose_registers(bool full_power_loss = false);

    // ---- identity ----
    // Replaces the ids the card shows; the revision follows the flash unless given here.
    void set_pci_identity(const PciIdentity& identity, bool override_revision = false);

    // ---- sub-block knobs ----
    void set_peak_word(unsigned word, std::uint16_t value);
    void pin_peak_word(unsigned word, std::uint16_t value);
    void unpin_peak_word(unsigned word);
    // Firmware faults: verify mismatch at the k-th verify, flash write failure, scripted verify.
    void with_firmware_loader(const std::function<void(FirmwareLoader&)>& change);

private:
    CardCore& core_;
};

} // namespace card
