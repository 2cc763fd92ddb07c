// The card's register window: one read and one write handler switching on the offset, the
// status register and its interrupt latching, the read views, the rate counters, power and reset.
#include "card_core.h"

#include "machine.h"

#include <algorithm>
#include <cmath>

namespace card {

namespace {

constexpr double kReferenceHz = 10'000'000.0; // the counters' and the oscillator's reference
constexpr double kFrequencyGateHz = 15.625;   // one count of the 64 ms frequency gate
constexpr Ticks kFrequencyGate = 64 * kTicksPerMillisecond;
constexpr Ticks kPeriodTimeout = 65536; // reference ticks until the period counter gives up
// Both limits are inclusive. An input outside them counts as no AES signal, both for the clock
// select and for the unlock bit in the bank-1 status.
constexpr double kAesReceiverMinHz = 16000.0;
constexpr double kAesReceiverMaxHz = 272000.0;

// Two separate ranges hold registers, with a gap between them. Alignment is not tested here;
// callers check it themselves.
bool is_register(std::uint32_t offset) {
    return offset <= reg::kBlockSize || (offset >= reg::kClockMode && offset <= reg::kLastRegister);
}

} // namespace

void RegisterLog::record(Ticks time, std::uint32_t offset, std::uint32_t value, bool write) {
    // Kept apart from the ring, so the last write to each register is known even with a capacity
    // of 0 or after its entry has been overwritten.
    if (write && offset < reg::kWindowSize)
        last_write[offset / 4] = RegisterAccess{time, offset, value, write};
    if (capacity == 0)
        return;
    if (entries.size() < capacity) {
        entries.push_back({time, offset, value, write});
        return;
    }
    // From here on the vector is full and `next` is the index of the oldest entry, which is
    // overwritten in place.
    RegisterAccess& entry = entries[next];
    entry.time = time;
    entry.offset = offset;
    entry.value = value;
    entry.write = write;
    if (++next == capacity) // the oldest entry is next again
        next = 0;
    wrapped = true;
    // The full log is a ring far larger than the caches: the slot of each new entry is a line
    // the cache no longer holds. Its fetch is started a few entries ahead, so that the entry's
    // store does not wait for it (the unlock of the machine's mutex right after the access
    // would otherwise wait until that store completes).
    constexpr std::size_t kAhead = 8;
    // One subtraction wraps the index: with capacity 1000 and next at 995, 1003 becomes 3. With a
    // capacity below 8 the result can still lie outside, which the size check below catches.
    std::size_t ahead = next + kAhead;
    if (ahead >= capacity)
        ahead -= capacity;
    if (ahead < entries.size())
        __builtin_prefetch(&entries[ahead], 1);
}

std::vector<RegisterAccess> RegisterLog::in_order() const {
    // Until the first overwrite the entries are already in time order, even when the vector has
    // just become full.
    if (!wrapped)
        return entries;
    // The oldest entry sits at `next`: with five entries and next at 3, the order is 3, 4, 0, 1,
    // 2.
    std::vector<RegisterAccess> ordered(entries.begin() + std::ptrdiff_t(next), entries.end());
    ordered.insert(ordered.end(), entries.begin(), entries.begin() + std::ptrdiff_t(next));
    return ordered;
}

void RegisterLog::clear() {
    entries.clear();
    next = 0;
    wrapped = false;
    last_write.fill(std::nullopt);
}

CardCore::CardCore(CardHost& host, std::shared_ptr<Machine> machine, const PciIdentity& identity,
                   const CardConditions& conditions)
    : conditions_(conditions), identity_(identity), host_(host), machine_(std::move(machine)),
      converter_bus_(conditions.converter_bus), firmware_(conditions.firmware),
      buffers_(std::make_unique<ChunkBuffers>()) {
    dsp_.reset();
    peaks_.reset();
    converter_bus_.reset();
    // The meter pointers point into the storage of peaks_, so that storage has to stay in place
    // for as long as the card uses them.
    for (std::size_t mono = 0; mono < kInputMonoCount; ++mono)
        input_meters_[mono] = peaks_.extremes() + PeakMeters::kInputWords[mono];
    for (std::size_t mono = 0; mono < kPlaybackMonoCount; ++mono)
        playback_meters_[mono] = peaks_.extremes() + PeakMeters::kPlaybackWords[mono];
}

CardCore::~CardCore() = default;

// ---------------------------------------------------------------------------------------------
// Bus side

std::uint32_t CardCore::read_register(std::uint32_t offset, Ticks now) {
    std::uint32_t value = 0;
    // Such a read returns 0 and is still logged below; it must not reach the switch, whose default
    // case indexes regs_.
    if (offset >= reg::kWindowSize || offset % 4 != 0) {
        add_diagnostic(now, DiagnosticKind::UndecodedOffset, "read at unaligned or outside offset");
    } else {
        switch (offset) {
        case reg::kStatus:
            value = read_status();
            break;
        case reg::kDmaControl:
            value = read_bank1_status(now);
            break;
        // Several offsets mean different things in the two directions. Reading the rate word gives
        // the frequency counter, not the value written; use register_value() for that.
        case reg::kRateWord:
        case reg::kSpeedCode:
            value = read_frequency_count(now);
            break;
        case reg::kConverterPort:
            value = read_period_count(now);
            break;
        case reg::kFirmwarePort:
            value = read_tdm_lock(now);
            break;
        case reg::kPeakIndex:
            value = peaks_.read_data();
            break;
        default:
            // An aligned offset in the window without a register reads as 0 and adds no
            // diagnostic.
            value = is_register(offset) ? regs_[offset / 4] : 0;
            break;
        }
    }
    log_.record(now, offset, value, false);
    return value;
}

// Tells whether an access is a plain one, touching just the stored registers or the peak meters.
// The list of reads below must stay in step with the switch in read_register(): a case added there
// and not here would be taken for a read of a stored value.
bool CardCore::quiet_access(std::uint32_t offset, bool write) {
    if (offset >= reg::kWindowSize || offset % 4 != 0 || !is_register(offset))
        return false; // an undecoded offset adds a diagnostic
    if (offset == reg::kPeakIndex)
        return true;
    if (write)
        return false;
    // The reads read_register() answers from a unit rather than from the last value written.
    switch (offset) {
    case reg::kStatus:
    case reg::kDmaControl:
    case reg::kRateWord:
    case reg::kSpeedCode:
    case reg::kConverterPort:
    case reg::kFirmwarePort:
        return false;
    default:
        return true;
    }
}

void CardCore::write_register(std::uint32_t offset, std::uint32_t value, Ticks now) {
    // Logged before the checks, so rejected writes show up in the log too.
    log_.record(now, offset, value, true);
    if (offset >= reg::kWindowSize || offset % 4 != 0 || !is_register(offset)) {
        add_diagnostic(now, DiagnosticKind::UndecodedOffset, "write to an offset without a register");
        return;
    }
    if (offset == reg::kStatus)
        return; // the status register takes no writes
    // The handlers for DMA control and the counter selects act on changes, so the previous value
    // has to be saved before it is overwritten.
    const std::uint32_t old_value = regs_[offset / 4];
    // Stored before the dispatch because handlers such as update_config_error() read the new value
    // back from regs_.
    regs_[offset / 4] = value;

    switch (offset) {
    case reg::kDmaAddress:
    case reg::kBlockSize:
    case reg::kDmaInit:
        update_config_error();
        break;
    case reg::kClockMode:
        dsp_.set_clock_mode(value);
        break;
    case reg::kDmaControl:
        write_dma_control(old_value, value, now);
        break;
    case reg::kConverterPort:
        converter_bus_.write_port(value, std::uint64_t(now));
        break;
    case reg::kFirmwarePort:
        firmware_.write_port(value, std::uint64_t(now));
        break;
    case reg::kFrequencyCounterSelect:
        write_frequency_select(old_value, value, now);
        break;
    case reg::kPeriodCounterSelect:
        write_period_select(old_value, value, now);
        break;
    case reg::kBank1Lines:
        write_bank1_lines(value);
        break;
    case reg::kDspIndex:
        dsp_.write_index(value);
        break;
    case reg::kDspCoefficient:
        dsp_.write_coefficient_latch(value);
        break;
    case reg::kDspAddressWord:
        dsp_.write_address_word(value);
        break;
    case reg::kPeakIndex:
        peaks_.write_index(value);
        break;
    default:
        // Rate word, clock select, sync control, TDM enables, level ranges, enables and the DAT
        // marker are read where they act: by the clock resolution after this access and by the
        // frame processing.
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Status register

bool CardCore::dma_ready() const {
    return (status_state_bits() & reg::kStatusDmaReady) != 0;
}

// Computes the bits that follow the present state, as opposed to the latched events. They are
// derived anew on each call, so reading the status does not clear them.
std::uint32_t CardCore::status_state_bits() const {
    std::uint32_t bits = 0;
    const bool initialised = (regs_[reg::kDmaInit / 4] & reg::kDmaInitDone) != 0;
    if (!initialised)
        bits |= reg::kStatusNotInitialised;
    bits |= conditions_.dma_error_bits & reg::kStatusDmaErrors;
    if (firmware_.blank())
        bits |= reg::kStatusDmaErrors; // a card from a blank flash never gets its engine going
    if (initialised && config_error_)
        bits |= reg::kStatusConfigError;
    // Tests the low four bits gathered so far. Anything that should hold back the ready bit has to
    // be set above this point.
    if (initialised && (bits & 0xFu) == 0 && !conditions_.dma_never_ready)
        bits |= reg::kStatusDmaReady;
    if (status_.overload)
        bits |= reg::kStatusInputOverload;
    // With half_frames at 64, positions 0 to 63 report the first half; a stopped engine does not
    // report it.
    if (dma_.started && dma_.position < dma_.half_frames)
        bits |= reg::kStatusFirstHalf;
    return bits;
}

// Reading the status clears the latched events and releases the interrupt line.
std::uint32_t CardCore::read_status() {
    // The value has to be taken before the latch is cleared, or the events would be lost unread.
    const std::uint32_t value = status_.latched | status_state_bits();
    status_.latched = 0;
    status_.line_requested = false;
    update_line_level();
    return value;
}

// Bits outside the event mask are dropped. Latching and the interrupt line are independent:
// without assert_line the events wait for the next status read.
void CardCore::inject_status_events(std::uint32_t bits, bool assert_line) {
    status_.latched |= bits & reg::kStatusEventBits;
    if (assert_line)
        status_.line_requested = true;
    update_line_level();
}

// Requests the line without latching an event, so the handler may find no event bit in the status.
// A status read still releases the line.
void CardCore::inject_spurious_interrupt() {
    status_.line_requested = true;
    update_line_level();
}

// The line changed or a delivery is under way: deliver under the line mutex.
void CardCore::deliver_changed_line() {
    std::lock_guard lock(line_mutex_);
    // The host call below can lead to a status read, which may enter this method again on the same
    // thread. The depth tells the outermost call apart, and only that one moves the version to odd
    // and back to even.
    const bool outermost = line_depth_++ == 0;
    // Only the holder of the line mutex changes the version: a store is enough. The odd version
    // is seen by a check that sees the level delivered next (that store releases it); the even
    // one only after the host call.
    auto next_version = [this] {
        line_version_.store(line_version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    };
    if (outermost)
        next_version();
    // Runs on each way out, including an exception from the host. Being declared after the lock,
    // it is destroyed first, so version and depth are updated while the mutex is still held.
    struct Leave {
        decltype(next_version)& advance;
        int& depth;
        bool outermost;
        ~Leave() {
            if (outermost)
                advance();
            --depth;
        }
    } leave{next_version, line_depth_, outermost};
    // The level may change again during the host call, so it is compared anew until the delivered
    // level matches. A change that has been reversed before the check is not delivered.
    for (;;) {
        const bool wanted = line_level_.load();
        if (wanted == line_delivered_.load())
            return;
        // Release: a check that sees this level delivered sees the odd version stored before it.
        line_delivered_.store(wanted, std::memory_order_release);
        host_.set_interrupt_line(wanted); // the ISR may read the status from in here
    }
}

// ---------------------------------------------------------------------------------------------
// Bank-1 status, AES lines and SRC

bool CardCore::aes_signal_valid() const {
    return clock_.aes_hz >= kAesReceiverMinHz && clock_.aes_hz <= kAesReceiverMaxHz;
}

std::uint32_t CardCore::read_bank1_status(Ticks now) {
    std::uint32_t value = 0;
    if (firmware_.read_verify_line(std::uint64_t(now)))
        value |= reg::kBank1FirmwareVerify;
    // The forced condition wins over whatever the converter side reports; otherwise the lock
    // depends on the AES rate lying in the receiver's range.
    if (conditions_.aes_forced_unlock || converter_bus_.aes_not_locked(aes_signal_valid()))
        value |= reg::kBank1SrcUnlocked;
    if (!converter_bus_.src_fitted())
        value |= reg::kBank1NoSrc;
    return value;
}

void CardCore::write_bank1_lines(std::uint32_t value) {
    converter_bus_.set_aes_lines((value & reg::kBank1InterfaceRunning) != 0,
                                 (value & reg::kBank1SrcBypass) != 0);
}

// ---------------------------------------------------------------------------------------------
// Rate counters

double CardCore::frequency_input_hz(std::uint32_t code) const {
    // Gives the rate at the frequency counter's input. An unconnected bus or unknown code gives
    // 0.0, which counts as 0.
    switch (code) {
    case reg::kFrequencyInputSyncBus:
        return conditions_.on_sync_bus ? machine_->sync_rate() : 0.0;
    case reg::kFrequencyInputAes:
        return clock_.aes_hz;
    case reg::kFrequencyInputWordClock:
        // The frequency counter sees the word clock input divided by 256, while period_input_hz()
        // takes it undivided: 12.288 MHz arrives here as 48000 Hz.
        return clock_.word_clock_hz / 256.0;
    default:
        return 0.0;
    }
}

double CardCore::period_input_hz(std::uint32_t code) const {
    switch (code) {
    case reg::kPeriodInputInternal: {
        const std::uint32_t word = regs_[reg::kRateWord / 4];
        // The divisor is 2^25. A rate word of 161061 gives about 47999.92 Hz, and an offset of 100
        // ppm adds about 4.8 Hz. The product is formed in double, so a large word does not
        // overflow.
        return word * kReferenceHz / 33554432.0 * (1.0 + conditions_.internal_ppm * 1e-6);
    }
    case reg::kPeriodInputWordClock:
        return clock_.word_clock_hz;
    case reg::kPeriodInputTdm:
        return conditions_.on_tdm_bus ? machine_->sync_rate() : 0.0;
    default:
        return 0.0;
    }
}

namespace {

std::uint32_t ideal_frequency_count(double hz) {
    if (hz <= 0.0)
        return 0;
    // Whole counts only: 48000 Hz gives 3072, and 44100 Hz gives 2822 from 2822.4. The limit is
    // applied before the conversion, so a high rate saturates at 65535 instead of overflowing.
    return std::uint32_t(std::min(65535.0, std::floor(hz / kFrequencyGateHz)));
}

// One period measurement: its duration in ticks and the count it gives.
struct PeriodMeasurement {
    double duration;
    std::uint32_t count;
};

PeriodMeasurement period_measurement(double hz) {
    if (hz > 0.0) {
        // Counts reference cycles over 16 input periods, less one: 48000 Hz gives 3333 - 1 = 3332.
        const double count = std::round(16.0 * kReferenceHz / hz) - 1.0;
        // The limit keeps 0xFFFF free for the timeout result. Inputs below roughly 2441 Hz exceed
        // it and are treated like a missing signal.
        if (count <= 65534.0)
            return {16.0 * double(kTicksPerSecond) / hz, std::uint32_t(std::max(0.0, count))};
    }
    // A timeout counts as a completed measurement too, so a dead input still sets the
    // new-measurement bit after this duration.
    return {double(kPeriodTimeout), 0xFFFFu};
}

} // namespace

std::uint32_t CardCore::read_frequency_count(Ticks now) const {
    if (conditions_.frequency_counter_stuck)
        return counters_.frequency_stuck_value;
    return measure_frequency_count(now);
}

// Kept separate from read_frequency_count() so that apply_conditions() can take a real measurement
// at the moment the counter gets stuck.
std::uint32_t CardCore::measure_frequency_count(Ticks now) const {
    // With the realistic gate, the count stays 0 until 64 ms have passed since the input select
    // last changed.
    if (conditions_.realistic_frequency_gate && now - counters_.frequency_selected_at < kFrequencyGate)
        return 0;
    return ideal_frequency_count(frequency_input_hz(regs_[reg::kFrequencyCounterSelect / 4]));
}

void CardCore::write_frequency_select(std::uint32_t old_value, std::uint32_t value, Ticks now) {
    // Writing the same select again does not restart the gate.
    if (value != old_value)
        counters_.frequency_selected_at = now;
}

void CardCore::write_period_select(std::uint32_t old_value, std::uint32_t value, Ticks now) {
    if (value == old_value)
        return;
    // Base, input rate and consumed count belong together: completions are counted from the base,
    // so an old consumed count would hide the first new measurements. period_count is left alone
    // and is what reads return until the new series completes one.
    counters_.period_base = now;
    counters_.period_input_hz = period_input_hz(value);
    counters_.period_consumed = 0;
}

// A new input frequency starts a new series of measurements.
void CardCore::sync_period_counter(Ticks now) {
    const double hz = period_input_hz(regs_[reg::kPeriodCounterSelect / 4]);
    // An unchanged input must keep its base. Restarting it on each call could keep a measurement
    // from ever completing.
    if (hz == counters_.period_input_hz)
        return;
    counters_.period_input_hz = hz;
    counters_.period_base = now;
    counters_.period_consumed = 0;
}

std::uint32_t CardCore::peek_period_count(Ticks now) const {
    const PeriodMeasurement m = period_measurement(counters_.period_input_hz);
    // Completions follow from the elapsed time alone. At 48000 Hz one measurement takes 333.3
    // microseconds, so 1.1 ms after the base there are 3; if 2 were consumed, the new-measurement
    // bit is set.
    const auto completions = std::int64_t(std::floor(double(now - counters_.period_base) / m.duration));
    std::uint32_t value = completions >= 1 ? m.count : counters_.period_count;
    if (completions > counters_.period_consumed && !conditions_.period_counter_never_completes)
        value |= reg::kPeriodNewMeasurement;
    return value;
}

// Reading the period count clears its new-measurement bit.
std::uint32_t CardCore::read_period_count(Ticks now) {
    // Has to come before period_consumed is updated, since that update is what clears the
    // new-measurement bit for later reads.
    const std::uint32_t value = peek_period_count(now);
    const PeriodMeasurement m = period_measurement(counters_.period_input_hz);
    const auto completions = std::int64_t(std::floor(double(now - counters_.period_base) / m.duration));
    // Keeps the finished count, so that after a change of input the old result stays readable
    // until the next one is ready.
    if (completions >= 1)
        counters_.period_count = m.count;
    counters_.period_consumed = std::max(counters_.period_consumed, completions);
    return value;
}

std::uint32_t CardCore::read_tdm_lock(Ticks now) const {
    bool locked = tdm_locked_;
    switch (conditions_.tdm_lock) {
    case TdmLockOverride::Normal:
        break;
    case TdmLockOverride::ForcedUnlocked:
        locked = false;
        break;
    case TdmLockOverride::Flapping:
        // Locked in even flap periods and unlocked in odd ones: with a period of 1000, ticks 0 to
        // 999 can read locked and 1000 to 1999 do not. The lower limit of 1 prevents a division by
        // zero, and a card that is not locked stays so.
        locked = locked && (now / std::max<Ticks>(1, conditions_.tdm_flap_period)) % 2 == 0;
        break;
    }
    return locked ? 0 : reg::kTdmNotLocked;
}

// ---------------------------------------------------------------------------------------------
// DMA control

void CardCore::write_dma_control(std::uint32_t old_value, std::uint32_t value, Ticks now) {
    // The engine reacts to changes of the start bit. A write that leaves it as it was neither
    // restarts nor stops a transfer.
    const bool was_started = (old_value & reg::kDmaStart) != 0;
    const bool start = (value & reg::kDmaStart) != 0;
    if (start && !was_started)
        start_dma(now);
    else if (!start && was_started)
        stop_dma();
}

void CardCore::update_config_error() {
    const std::uint32_t block = regs_[reg::kBlockSize / 4];
    // Checked first so that the length below is neither zero nor unbounded; the probe of the last
    // word relies on that.
    if (block == 0 || block % 2 != 0 || block > reg::kMaxBlockSamples) {
        config_error_ = true;
        return;
    }
    const std::uint32_t address = regs_[reg::kDmaAddress / 4];
    // Widened before the multiplication, so the product is formed in std::size_t.
    const std::size_t length = std::size_t(reg::kRingPlaneUnits) * 64 * block;
    if (host_.map_ram(address, length)) {
        config_error_ = false;
        return;
    }
    // If the range cannot be mapped as a whole, reading its first and last word decides. Words in
    // between are not tested.
    std::uint32_t probe;
    config_error_ = !host_.read_ram(address, &probe, sizeof probe) ||
                    !host_.read_ram(address + length - sizeof probe, &probe, sizeof probe);
}

// ---------------------------------------------------------------------------------------------
// Power

void CardCore::reset_state(Ticks now) {
    stop_dma();
    regs_.fill(0);
    status_ = {};
    // Clearing status_ drops the interrupt request, and the line level has to follow it.
    update_line_level();
    // The block size is now 0, but the status shows a configuration error only once the card is
    // initialised, and writing the DMA init register repeats the check.
    config_error_ = false;
    converter_bus_.reset();
    peaks_.reset();
    counters_ = {};
    // Zeroed start times would make the frequency gate look long elapsed and the period counter
    // appear to have completed measurements since tick 0.
    counters_.period_base = now;
    counters_.frequency_selected_at = now;
}

void CardCore::lose_registers(Ticks now, bool full_power_loss) {
    reset_state(now);
    // Only a full power loss resets the whole DSP; otherwise it is told to lose just its
    // registers. The DMA totals in dma_ are not cleared here, unlike in power_cycle().
    if (full_power_loss)
        dsp_.reset();
    else
        dsp_.lose_registers();
    firmware_.lose_registers(std::uint64_t(now));
}

void CardCore::power_cycle(Ticks now) {
    reset_state(now);
    dsp_.reset();
    firmware_.power_cycle(std::uint64_t(now));
    // Cleared after reset_state(), which still has to stop a running transfer through this state.
    dma_ = {};
    ports_.unsynchronised_aes_frames = 0;
}

void CardCore::apply_conditions(Ticks now, const CardConditions& previous) {
    // Expects conditions_ to hold the new conditions already, with the old ones passed as
    // `previous`. The units work from their own configuration, so it has to be handed on to them.
    converter_bus_.config() = conditions_.converter_bus;
    firmware_.config() = conditions_.firmware;
    // The value is captured only when the condition switches on, so later calls leave the frozen
    // count as it is.
    if (conditions_.frequency_counter_stuck && !previous.frequency_counter_stuck)
        counters_.frequency_stuck_value = measure_frequency_count(now);
}

void CardCore::add_diagnostic(Ticks now, DiagnosticKind kind, std::string text) {
    constexpr std::size_t kMaxDiagnostics = 4096;
    // Counted even when the list is full, so the totals per kind stay right after further texts
    // are dropped.
    ++diagnostic_counts_[std::size_t(kind)];
    if (diagnostics_.size() < kMaxDiagnostics)
        diagnostics_.push_back({now, kind, std::move(text)});
}

// ---------------------------------------------------------------------------------------------
// Observation

std::uint32_t CardCore::register_value(std::uint32_t offset) const {
    // Returns the stored value without logging or side effects. For offsets that read_register()
    // answers from a unit, the two results can differ.
    return offset < reg::kWindowSize && offset % 4 == 0 ? regs_[offset / 4] : 0;
}

DmaSnapshot CardCore::dma_snapshot() const {
    DmaSnapshot s;
    // The flags below are taken from one evaluation, so they agree with each other.
    const std::uint32_t state = status_state_bits();
    s.initialised = (state & reg::kStatusNotInitialised) == 0;
    s.ready = (state & reg::kStatusDmaReady) != 0;
    s.started = dma_.started;
    // Covers an engine that is started but still armed, as well as one whose clock is missing or
    // stopped.
    s.waiting_for_clock = dma_.started && (dma_.armed || !clock_.bound || !clock_.bound->running);
    s.running = (regs_[reg::kDmaControl / 4] & reg::kDmaRun) != 0;
    s.ring_address = dma_.ring_address;
    s.block_samples = dma_.block_samples;
    s.half_frames = dma_.half_frames;
    s.position = dma_.position;
    s.first_half = (state & reg::kStatusFirstHalf) != 0;
    s.frames_transferred = dma_.frames_transferred;
    s.block_events = dma_.block_events;
    s.overruns = dma_.overruns;
    s.interrupts_requested = dma_.interrupts_requested;
    s.interrupts_withheld = dma_.interrupts_withheld;
    s.started_at = dma_.started_at;
    s.last_block_event_at = dma_.last_block_event_at;
    return s;
}

ClockSnapshot CardCore::clock_snapshot() const {
    ClockSnapshot s;
    s.select_code = select_code();
    // A bound clock that has stopped reports no source, even though bound_source still holds the
    // last one.
    s.source = clock_.bound && clock_.bound->running ? clock_.bound_source : ClockSource::None;
    s.frame_rate = frame_rate();
    s.tdm_locked = tdm_locked_;
    s.sync_master = machine_->sync_master() == this;
    s.word_clock_hz = clock_.word_clock_hz;
    s.aes_input_hz = clock_.aes_hz;
    return s;
}

CounterSnapshot CardCore::counter_snapshot(Ticks now) const {
    // Uses the peek, because read_period_count() would consume the new-measurement bit before the
    // driver sees it.
    return {read_frequency_count(now), peek_period_count(now)};
}

namespace {

// Picks the first band whose upper bound holds the rate. At 48000 Hz, mode 1 gives code 2, mode 2
// gives 1 and mode 3 gives 0. The result 0 also stands for an unknown mode or a rate outside the
// table, so it does not prove a valid rate.
std::uint32_t expected_speed_code(std::uint32_t clock_mode, double rate) {
    struct Row {
        std::uint32_t limits[5]; // upper bounds of codes 4, 3, 2, 1, 0
        std::uint32_t lowest;
    };
    static constexpr Row rows[3] = {
        {{15500, 31000, 62000, 124000, 272000}, 7000},
        {{7800, 15500, 31000, 62000, 136000}, 3500},
        {{3900, 7800, 15500, 31000, 68000}, 1800},
    };
    if (clock_mode < 1 || clock_mode > 3)
        return 0;
    // Rounded first because the limits are whole hertz: 15500.4 still falls in the band ending at
    // 15500.
    const auto hz = std::uint32_t(std::lround(rate));
    const Row& row = rows[clock_mode - 1];
    if (hz < row.lowest)
        return 0;
    for (std::uint32_t i = 0; i < 5; ++i)
        if (hz <= row.limits[i])
            return 4 - i;
    return 0;
}

} // namespace

RateWordChecks CardCore::rate_word_checks() const {
    RateWordChecks checks;
    const double rate = frame_rate();
    checks.expected_speed_code = expected_speed_code(regs_[reg::kClockMode / 4] & 3u, rate);
    // Compares the low three bits of the value last written. A read through read_register() would
    // return the frequency count at this offset instead.
    checks.speed_code_matches = (regs_[reg::kSpeedCode / 4] & 7u) == checks.expected_speed_code;
    checks.codec_rate_class = converter_bus_.check_codec_rate_class(rate);
    checks.transmitter_rate_code = converter_bus_.check_transmitter_rate_code(rate);
    return checks;
}

} // namespace card
