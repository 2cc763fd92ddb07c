// The card's internal state: one structure per unit (status, DMA engine, clocks, counters,
// audio ports) and the sub-blocks, with the register handlers and the frame processing that the
// machine coordinator drives. Every member is guarded by the machine's mutex.
#pragma once

#include "card/audio_chunk.h"
#include "card/card_host.h"
#include "card/card_knobs.h"
#include "card/card_observer.h"
#include "card/card_registers.h"
#include "card/converter_bus.h"
#include "card/firmware_loader.h"
#include "card/mixer_dsp.h"
#include "card/pci_identity.h"
#include "card/peak_meters.h"
#include "frame_timeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace card {

class Machine;

struct StatusState {
    std::uint32_t latched = 0;   // event bits waiting for a status read
    bool line_requested = false; // the line stays asserted until the next status read
    bool overload = false;       // bit 13, injected
};

struct DmaEngine {
    bool started = false; // the start was accepted: the transfer is on (it may wait for a clock)
    bool armed = false;   // accepted, waiting for the sync master's ring wrap
    std::uint32_t ring_address = 0;
    std::uint32_t block_samples = 0;
    std::uint32_t half_frames = 0;
    std::uint32_t ring_frames = 0;
    std::uint32_t position = 0;    // ring index of the next frame, 0..ring_frames
    bool boundary_reached = false; // the last frame processed ended a half; its event is due
    std::uint8_t* ring = nullptr;  // host mapping of the rings, or null (then staged through the host)
    std::uint64_t frames_transferred = 0;
    std::uint64_t block_events = 0;
    std::uint64_t overruns = 0;
    std::uint64_t interrupts_requested = 0;
    std::uint64_t interrupts_withheld = 0;
    std::uint64_t events_toward_delivery = 0;
    std::uint32_t drop_next = 0;
    Ticks started_at = 0;
    Ticks last_block_event_at = 0;
    std::vector<std::uint32_t> prefetch; // [output plane][half] words read at the last boundary
    std::uint32_t prefetch_base = 0;     // ring index of prefetch word 0
};

struct ClockUnit {
    FrameTimeline own; // internal oscillator, word clock or AES input
    ClockSource own_source = ClockSource::None;
    const FrameTimeline* bound = nullptr; // the frame clock the card runs on
    ClockSource bound_source = ClockSource::None;
    std::int64_t next_frame = 0; // frame number (on `bound`) of the next frame
    double word_clock_hz = 0.0;
    double aes_hz = 0.0;
    bool undefined_select_reported = false;
};

struct RateCounters {
    Ticks frequency_selected_at = 0;
    std::uint32_t frequency_stuck_value = 0;
    Ticks period_base = 0;            // start of the current series of measurements
    double period_input_hz = -1.0;    // the input frequency the series measures
    std::int64_t period_consumed = 0; // completions seen by reads
    std::uint32_t period_count = 0;   // N of the last completed measurement
};

struct AudioPorts {
    std::shared_ptr<SignalSource> analog_in;
    std::shared_ptr<SignalSource> aes_in;
    std::array<std::shared_ptr<SignalSink>, 6> outputs; // PhysicalOutput order
    DatMarkerSource marker;
    std::uint64_t aes_frame = 0; // frame index for the marker source
    std::uint64_t unsynchronised_aes_frames = 0;
    std::uint32_t garbage_state = 0x9E3779B9u;
};

struct RegisterLog {
    std::vector<RegisterAccess> entries;
    std::size_t capacity = 1u << 16;
    std::size_t next = 0;
    bool wrapped = false;
    std::array<std::optional<RegisterAccess>, reg::kWindowSize / 4> last_write;

    // The access's fields in registers: a record built by the caller and read back here as a
    // whole from the caller's stack waited for its narrower stores (a store-forwarding stall at
    // every register access).
    void record(Ticks time, std::uint32_t offset, std::uint32_t value, bool write);
    std::vector<RegisterAccess> in_order() const;
    void clear();
};

// What resolving the machine's clocks reads of one card and leaves in it: its clock select,
// rate and sync registers, the conditions and inputs the clocks follow, and the clock state.
struct CardClockInputs {
    const void* card = nullptr;
    std::uint32_t clock_select = 0;
    std::uint32_t rate_word = 0;
    std::uint32_t sync_control = 0;
    std::uint32_t period_select = 0;
    bool on_sync_bus = false;
    bool on_tdm_bus = false;
    ClockLossBehaviour clock_loss{};
    double internal_ppm = 0.0;
    double word_clock_hz = 0.0;
    double aes_hz = 0.0;
    FrameTimeline own;
    ClockSource own_source = ClockSource::None;
    const FrameTimeline* bound = nullptr;
    ClockSource bound_source = ClockSource::None;
    bool undefined_select_reported = false;
    bool tdm_locked = false;
    double period_input_hz = 0.0;
};

// Working planes of one chunk of frames, packed one after another at a stride of the chunk's
// frames rounded up to whole cache lines. A fixed stride of a power of two (the longest chunk)
// put every plane's first frames into the same few cache sets, and the 46 planes of a short
// chunk then evicted one another from the first-level cache on every chunk.
struct ChunkBuffers {
    static constexpr std::size_t kFrames = 256;
    static constexpr std::size_t kPlanes = kPlaybackMonoCount + kInputMonoCount + kMatrixOutputMonoCount + 2;
    static constexpr std::size_t kLine = 16;                 // samples per cache line
    static constexpr std::size_t kMaxStride = kFrames + kLine; // longer strides skip a line

    std::array<std::int32_t*, kPlaybackMonoCount> playback{};
    std::array<std::int32_t*, kInputMonoCount> inputs{};
    std::array<std::int32_t*, kMatrixOutputMonoCount> outputs{};
    std::uint32_t* words = nullptr;
    std::int32_t* marked = nullptr; // DAT-marker samples

    ChunkBuffers() { set_frames(kFrames); }
    // Lays the planes out for chunks of `frames` frames (at most kFrames). Chunks longer than a
    // line skip one more line per plane, so that their planes do not start in one cache set.
    void set_frames(std::size_t frames) {
        const std::size_t lines = (frames + kLine - 1) / kLine * kLine;
        const std::size_t stride = lines > kLine ? lines + kLine : kLine;
        if (stride == stride_)
            return;
        stride_ = stride;
        std::int32_t* next = store_;
        for (auto& plane : playback)
            plane = std::exchange(next, next + stride);
        for (auto& plane : inputs)
            plane = std::exchange(next, next + stride);
        for (auto& plane : outputs)
            plane = std::exchange(next, next + stride);
        words = reinterpret_cast<std::uint32_t*>(std::exchange(next, next + stride));
        marked = next;
    }

    // Samples from one plane to the next.
    std::size_t stride() const { return stride_; }

private:
    std::size_t stride_ = 0;
    alignas(64) std::int32_t store_[kPlanes * kMaxStride];
};

class CardCore;

// A card core as its events on the machine clock name it: a number that the events' callbacks carry
// instead of a weak pointer. A callback holding one number fits inside std::function; one holding a
// weak pointer goes to the heap, once per block event. The number leads to the core while the core
// lives and to nothing once it is gone (numbers are not reused), so an event that fires while or after
// its card goes away does nothing, as with the weak pointer.
class CardEventTarget {
public:
    CardEventTarget() = default;
    ~CardEventTarget();
    CardEventTarget(const CardEventTarget&) = delete;
    CardEventTarget& operator=(const CardEventTarget&) = delete;

    // Names `core` from now on (once per target).
    void attach(std::weak_ptr<CardCore> core);
    std::uint64_t id() const { return id_; }
    // The core named `id`, or nullptr when it is gone.
    static std::shared_ptr<CardCore> find(std::uint64_t id);

private:
    std::uint64_t id_ = 0;
};

class CardCore {
public:
    CardCore(CardHost& host, std::shared_ptr<Machine> machine, const PciIdentity& identity,
             const CardConditions& conditions);
    ~CardCore();

    CardHost& host() { return host_; }
    Machine& machine() { return *machine_; }
    int slot() const { return slot_; }
    void set_slot(int slot) { slot_ = slot; }
    void set_self(std::weak_ptr<CardCore> self) {
        self_ = std::move(self);
        event_target_.attach(self_);
    }

    // ---- bus side (machine lock held, the card caught up to `now`) ----
    std::uint32_t read_register(std::uint32_t offset, Ticks now);
    void write_register(std::uint32_t offset, std::uint32_t value, Ticks now);
    // Whether the access changes nothing that the catch-up of the frames, the clock resolution
    // or the block events read: the peak index and peak data, and the reads that only return
    // the value last written. The status read (it releases the line), the counters' reads and
    // every other write are not quiet.
    static bool quiet_access(std::uint32_t offset, bool write);

    // ---- power ----
    void lose_registers(Ticks now, bool full_power_loss);
    void power_cycle(Ticks now);

    // ---- frame processing, driven by the machine ----
    bool processing() const { return dma_.started && !dma_.armed; }
    // Frames due up to tick t; in event mode up to and including the next block boundary frame,
    // otherwise stopping just before it (the boundary belongs to the block event).
    std::int64_t frames_due(Ticks t, bool events) const;
    // Both answers at once: with events and without.
    struct FramesDue {
        std::int64_t with_boundary = 0;
        std::int64_t short_of_boundary = 0;
    };
    FramesDue frames_due_both(Ticks t) const;
    std::int64_t next_frame() const { return clock_.next_frame; }
    // Transfers the next `frames` frames in chunks of at most `max_chunk`.
    void process(std::int64_t frames, std::size_t max_chunk);
    bool at_boundary() const;
    // A chunk in two parts, so that cards on the TDM bus can all drive it before any of them
    // receives: prepare_chunk() for every card, then finish_chunk() for every card.
    void prepare_chunk(std::size_t frames, bool drive_bus_early);
    void finish_chunk();
    // Benchmarks and tests: convert ring words with the AVX2 code (the default where the
    // processor has it) or with the SSE2 code every x86-64 has. False when not available.
    static bool use_wide_ring_kernels(bool wide);
    // The mixing program routes TDM inputs onto a TDM output that reaches the bus.
    bool tdm_loops_back();
    void fire_boundary(Ticks now);
    // Without a transfer the frame clock still runs: skip to the frames due at t.
    void idle_advance(Ticks t);
    std::optional<Ticks> next_event_tick() const;

    // ---- clocks, driven by the machine ----
    void update_own_clock(Ticks now);
    CardClockInputs clock_inputs() const;
    // Whether the card's clock inputs and state are still those captured (read in place: the
    // driver's every register access asks).
    bool clock_inputs_unchanged(const CardClockInputs& captured) const;
    // The frame clock this card should run on, given the sync bus clock.
    const FrameTimeline* resolve_clock(const FrameTimeline* sync_clock, ClockSource& source) const;
    void bind_clock(Ticks now, const FrameTimeline* clock, ClockSource source);
    const FrameTimeline& own_clock() const { return clock_.own; }
    const FrameTimeline* bound_clock() const { return clock_.bound; }
    std::uint32_t select_code() const { return regs_[reg::kClockSelect / 4] & reg::kClockSelectCodeMask; }
    bool drives_sync_bus() const;
    bool tdm_drives() const; // R20 names a bus channel
    void set_tdm_locked(bool locked) { tdm_locked_ = locked; }
    bool tdm_locked() const { return tdm_locked_; }
    // An armed slave starts with the frame after `frame` of the master's clock.
    void start_armed(Ticks now, std::int64_t frame);
    bool armed() const { return dma_.armed; }
    // A new input frequency at the period counter starts a new series of measurements.
    void sync_period_counter(Ticks now);
    bool wrapped_ring() const { return dma_.position == 0 && dma_.block_events > 0; }

    // ---- interrupt line ----
    // Delivers the line level to the host if it changed (no machine lock held).
    void deliver_line() {
        if (!line_as_delivered())
            deliver_changed_line();
    }

    // ---- events on the machine clock ----
    void reschedule();
    void cancel_events();
    void event_fired(); // the pending block event ran
    void cancel_step_events();
    void schedule_frequency_steps(bool word_clock, std::vector<FrequencyStep> steps);

    // ---- knobs and observation ----
    CardConditions conditions_;
    PciIdentity identity_;
    bool revision_overridden_ = false;
    PciResources resources_;
    PeakMeters& peaks() { return peaks_; }
    FirmwareLoader& firmware() { return firmware_; }
    const ConverterBus& converter_bus() const { return converter_bus_; }
    const MixerDsp& dsp() const { return dsp_; }
    const PeakMeters& peaks() const { return peaks_; }
    const FirmwareLoader& firmware() const { return firmware_; }
    // After a change of conditions_ (previous: the conditions before it).
    void apply_conditions(Ticks now, const CardConditions& previous);
    void set_word_clock(double hz) { clock_.word_clock_hz = hz; }
    void set_aes_rate(double hz) { clock_.aes_hz = hz; }
    AudioPorts& ports() { return ports_; }
    void inject_status_events(std::uint32_t bits, bool assert_line);
    void drop_next_interrupts(std::uint32_t count) { dma_.drop_next += count; }
    void inject_spurious_interrupt();
    void set_input_overload(bool on) { status_.overload = on; }
    void add_diagnostic(Ticks now, DiagnosticKind kind, std::string text);

    std::uint32_t register_value(std::uint32_t offset) const;
    std::uint32_t latched_status() const { return status_.latched; }
    bool line_level() const { return line_level_.load(); }
    DmaSnapshot dma_snapshot() const;
    ClockSnapshot clock_snapshot() const;
    CounterSnapshot counter_snapshot(Ticks now) const;
    RateWordChecks rate_word_checks() const;
    std::uint64_t unsynchronised_aes_frames() const { return ports_.unsynchronised_aes_frames; }
    bool src_path_active() const { return converter_bus_.src_path_active(); }
    RegisterLog& log() { return log_; }
    const RegisterLog& log() const { return log_; }
    std::vector<Diagnostic> diagnostics() const { return diagnostics_; }
    std::uint64_t diagnostic_count(DiagnosticKind kind) const {
        return diagnostic_counts_[std::size_t(kind)];
    }
    double frame_rate() const { return clock_.bound && clock_.bound->running ? clock_.bound->rate : 0.0; }
    bool aes_signal_valid() const;
    // Frequency at each counter input.
    double frequency_input_hz(std::uint32_t code) const;
    double period_input_hz(std::uint32_t code) const;

private:
    // read side
    std::uint32_t read_status();
    std::uint32_t read_bank1_status(Ticks now);
    std::uint32_t read_frequency_count(Ticks now) const;
    std::uint32_t measure_frequency_count(Ticks now) const;
    std::uint32_t read_period_count(Ticks now);
    std::uint32_t peek_period_count(Ticks now) const;
    std::uint32_t read_tdm_lock(Ticks now) const;
    std::uint32_t status_state_bits() const;
    bool dma_ready() const;
    // write side
    void write_dma_control(std::uint32_t old_value, std::uint32_t value, Ticks now);
    void write_frequency_select(std::uint32_t old_value, std::uint32_t value, Ticks now);
    void write_period_select(std::uint32_t old_value, std::uint32_t value, Ticks now);
    void write_bank1_lines(std::uint32_t value);
    void update_config_error();
    void start_dma(Ticks now);
    void stop_dma();
    void reset_state(Ticks now);

    // frame processing
    void process_chunk(std::size_t frames);
    void read_playback(const AudioChunk& chunk); // the chunk's frames and the playback planes it takes
    void capture_local_inputs(std::size_t frames, AudioChunk& chunk);
    void receive_tdm_inputs(std::size_t frames, AudioChunk& chunk);
    void drive_bus(std::size_t frames);
    void write_input_rings(std::size_t frames, const AudioChunk& chunk);
    // The AES input samples of one side in DAT-marker form (in the chunk buffers).
    const std::int32_t* pack_dat_marker(const std::int32_t* samples, std::size_t frames, unsigned side);
    void emit_outputs(std::size_t frames);
    void load_prefetch();
    std::uint32_t* plane_words(std::uint32_t plane, std::uint32_t index);
    void read_plane(std::uint32_t plane, std::uint32_t index, std::size_t frames, std::uint32_t* words);
    void write_plane(std::uint32_t plane, std::uint32_t index, std::size_t frames,
                     const std::uint32_t* words);
    // A release store: the machine mutex's unlock follows before the holder delivers and looks
    // at the line again, and another thread that sees the level sees it through that mutex or
    // through the delivery that follows it. (A full-order store cost a locked exchange inside
    // the mutex at every block event and every status read.)
    void update_line_level() { line_level_.store(status_.line_requested, std::memory_order_release); }
    // Most accesses leave the line as it was delivered. They return without the line mutex when,
    // between two reads of the delivery version, no delivery held the mutex and the level equals
    // the one delivered last: the same answer the locked check would give at that moment. The
    // version is odd while an outermost delivery holds the mutex (the ISR's nested one from
    // inside the host call keeps it odd), so a caller still returns only after the host has seen
    // the level it asked for.
    bool line_as_delivered() const {
        const std::uint64_t version = line_version_.load();
        return version % 2 == 0 && line_level_.load() == line_delivered_.load() && line_version_.load() == version;
    }
    void deliver_changed_line();

    CardHost& host_;
    std::shared_ptr<Machine> machine_;
    mutable FrameDueMemo due_memo_; // of the bound clock (guarded by the machine mutex as the rest)
    std::weak_ptr<CardCore> self_;
    int slot_ = -1;

    std::array<std::uint32_t, reg::kWindowSize / 4> regs_{}; // last value written per offset
    StatusState status_;
    DmaEngine dma_;
    ClockUnit clock_;
    RateCounters counters_;
    AudioPorts ports_;
    bool config_error_ = false;
    bool tdm_locked_ = false;

    ConverterBus converter_bus_;
    MixerDsp dsp_;
    PeakMeters peaks_;
    // The extremes each input mono and each playback mono raises.
    std::array<PeakMeters::Extremes*, kInputMonoCount> input_meters_{};
    std::array<PeakMeters::Extremes*, kPlaybackMonoCount> playback_meters_{};
    FirmwareLoader firmware_;

    std::unique_ptr<ChunkBuffers> buffers_;
    struct PendingChunk {
        AudioChunk chunk;
        bool bus_driven = false;
    } pending_;
    std::tuple<std::uint64_t, unsigned, std::uint32_t> loop_back_key_{~0ull, 0, 0};
    bool loop_back_ = false;

    RegisterLog log_;
    std::vector<Diagnostic> diagnostics_;
    std::array<std::uint64_t, kDiagnosticKinds> diagnostic_counts_{};

    // interrupt line delivery
    std::atomic<bool> line_level_{false};
    std::recursive_mutex line_mutex_;
    std::atomic<bool> line_delivered_{false};   // written under line_mutex_
    std::atomic<std::uint64_t> line_version_{0}; // odd while a delivery holds line_mutex_
    int line_depth_ = 0;                         // deliveries under way (under line_mutex_)

    // the pending block event on the machine clock
    EventHandle event_ = kNoEvent;
    std::optional<Ticks> event_tick_;
    std::uint64_t event_sequence_ = 0;
    std::vector<EventHandle> step_events_;
    CardEventTarget event_target_;
};

// Inline: the machine asks every card at every event and access.
inline CardCore::FramesDue CardCore::frames_due_both(Ticks t) const {
    if (!processing() || !clock_.bound || !clock_.bound->running)
        return {};
    const std::int64_t available = due_memo_.last_frame_due(*clock_.bound, t) - clock_.next_frame + 1;
    if (available <= 0)
        return {};
    const std::int64_t to_boundary = dma_.position < dma_.half_frames ? dma_.half_frames - dma_.position
                                                                      : dma_.ring_frames - dma_.position;
    return {std::max<std::int64_t>(0, std::min(available, to_boundary)),
            std::max<std::int64_t>(0, std::min(available, to_boundary - 1))};
}

// Inline: the machine asks every card after every event and access. Out of line, the optional
// came back through memory, a one-byte store read back as a whole word (a store the load had to
// wait for).
inline std::optional<Ticks> CardCore::next_event_tick() const {
    if (!processing() || !clock_.bound || !clock_.bound->running)
        return std::nullopt;
    const std::int64_t to_boundary = dma_.position < dma_.half_frames ? dma_.half_frames - dma_.position
                                                                      : dma_.ring_frames - dma_.position;
    return ceil_ticks(clock_.bound->instant(clock_.next_frame + to_boundary - 1));
}

inline std::int64_t CardCore::frames_due(Ticks t, bool events) const {
    const FramesDue due = frames_due_both(t);
    return events ? due.with_boundary : due.short_of_boundary;
}

} // namespace card
