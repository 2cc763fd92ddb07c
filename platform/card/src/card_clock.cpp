// The card's frame clock: which source the clock select names, the card's own clock (internal
// oscillator, word clock, AES input) with its rate, binding to the sync-bus clock, and clock loss.
#include "card_core.h"

#include "machine.h"

namespace card {

namespace {

// Both bounds are inclusive. A missing or invalid source yields a rate of 0.0, which falls below
// the lower bound, so callers need no separate test for it.
constexpr double kFrameClockMinHz = 1000.0;
constexpr double kFrameClockMaxHz = 300000.0;

bool usable_rate(double hz) {
    return hz >= kFrameClockMinHz && hz <= kFrameClockMaxHz;
}

// These codes leave the card's own clock without a source but are valid selects, so
// update_own_clock() must not report them as undefined; resolve_clock() handles them.
bool names_sync_bus(std::uint32_t code) {
    return code == reg::kSelectTdm || code == reg::kSelectSyncBus;
}

} // namespace

// Retunes the card's own clock to the source the select names, when that is one of the card's
// own inputs. A source that disappears stops the clock, unless the card free-runs on loss.
void CardCore::update_own_clock(Ticks now) {
    const std::uint32_t code = select_code();
    const std::uint32_t word = regs_[reg::kRateWord / 4];
    const double wc = clock_.word_clock_hz;
    double rate = 0.0;
    ClockSource source = ClockSource::None;
    switch (code) {
    case reg::kSelectInternal:
        source = ClockSource::Internal;
        rate = period_input_hz(reg::kPeriodInputInternal);
        break;
    case reg::kSelectAes:
        source = ClockSource::Aes;
        rate = aes_signal_valid() ? clock_.aes_hz : 0.0;
        break;
    case reg::kSelectWordClockX1:
    case reg::kSelectWordClockX2:
    case reg::kSelectWordClockX4:
        source = ClockSource::WordClock;
        // The shift relies on the X1, X2 and X4 codes being consecutive: it gives factors 1, 2 and
        // 4, so a 48000 Hz word clock on X2 yields 96000 Hz.
        rate = wc * double(1u << (code - reg::kSelectWordClockX1));
        break;
    case reg::kSelectSuperClock256:
    case reg::kSelectSuperClock128:
    case reg::kSelectSuperClock64:
        source = ClockSource::WordClock;
        // Consecutive codes are needed here too, giving divisors 256, 128 and 64: 12.288 MHz on
        // the 256 select yields 48000 Hz.
        rate = wc / double(256u >> (code - reg::kSelectSuperClock256));
        break;
    default:
        break;
    }

    if (source != ClockSource::None && usable_rate(rate)) {
        // An oscillator without deviation takes its period straight from the rate word. With a ppm
        // offset only `rate` carries the deviation, so the period has to come from there.
        const bool exact_internal = source == ClockSource::Internal && conditions_.internal_ppm == 0.0;
        const Fine period = exact_internal ? period_for_rate_word(word) : period_for_rate(rate);
        // An unchanged period leaves the running timeline alone, so repeated calls with the same
        // settings do not restart it.
        if (!clock_.own.running || clock_.own.period != period)
            clock_.own.retune(now, rate, period);
        clock_.own_source = source;
        clock_.undefined_select_reported = false;
        return;
    }

    // The flag limits the diagnostic to one report until a usable own source has been selected
    // again, however often this method runs meanwhile.
    if (source == ClockSource::None && !names_sync_bus(code) && !clock_.undefined_select_reported) {
        clock_.undefined_select_reported = true;
        add_diagnostic(now, DiagnosticKind::UndefinedClockSelect, "clock select names no source");
    }
    // Only a card already bound to its own clock carries on here. Loss of a clock from the bus is
    // handled in bind_clock().
    const bool free_running = clock_.own.running && clock_.bound == &clock_.own &&
                              conditions_.clock_loss == ClockLossBehaviour::FreeRun;
    if (free_running) {
        clock_.own_source = ClockSource::FreeRun;
        return;
    }
    if (clock_.own.running)
        clock_.own.stop(now);
    clock_.own_source = ClockSource::None;
}

const FrameTimeline* CardCore::resolve_clock(const FrameTimeline* sync_clock, ClockSource& source) const {
    const std::uint32_t code = select_code();
    if (names_sync_bus(code)) {
        const bool via_tdm =
            code == reg::kSelectTdm || (regs_[reg::kClockSelect / 4] & reg::kClockSelectSyncOverTdm);
        const bool connected = via_tdm ? conditions_.on_tdm_bus : conditions_.on_sync_bus;
        // The sync clock may be this card's own timeline. It is excluded here so that the fallback
        // below returns it under its real source instead of as SyncBus.
        if (connected && sync_clock && sync_clock != &clock_.own && sync_clock->running) {
            source = ClockSource::SyncBus;
            return sync_clock;
        }
    }
    // Also reached when a selected sync bus is not connected or not running: a still running own
    // clock then takes over.
    if (clock_.own.running) {
        source = clock_.own_source;
        return &clock_.own;
    }
    source = ClockSource::None;
    return nullptr;
}

// Moves the card to `clock`. Frames continue with the clock's next edge; a card that loses the
// sync bus and free-runs keeps its last period without a phase jump.
void CardCore::bind_clock(Ticks now, const FrameTimeline* clock, ClockSource source) {
    // Has to be worked out before clock_.bound is overwritten, because the lost timeline is read
    // through that pointer.
    const bool losing_foreign_clock = !clock && clock_.bound && clock_.bound != &clock_.own;
    if (losing_foreign_clock && conditions_.clock_loss == ClockLossBehaviour::FreeRun) {
        const FrameTimeline& lost = *clock_.bound;
        clock_.own.running = true;
        clock_.own.rate = lost.rate;
        clock_.own.period = lost.period;
        // Anchors the own clock at the last frame taken from the lost one, under the same number.
        // With next_frame at 101, the origin is the instant of frame 100, and frame 101 follows
        // one period later.
        clock_.own.origin = lost.instant(clock_.next_frame - 1);
        clock_.own.origin_frame = clock_.next_frame - 1;
        clock_.own_source = ClockSource::FreeRun;
        clock = &clock_.own;
        source = ClockSource::FreeRun;
    }
    // Frames already due on the new clock are skipped: if its last due frame is 480, the card goes
    // on with 481. Staying on the same clock must not touch next_frame.
    if (clock != clock_.bound) {
        clock_.bound = clock;
        if (clock)
            clock_.next_frame = clock->last_frame_due(now) + 1;
    }
    // Set even when the pointer stays the same, since the own clock can change from one source to
    // another, or to FreeRun, in place.
    clock_.bound_source = source;
}

// Snapshot to be compared later by clock_inputs_unchanged(). A field added here has to be added
// there as well, or a change in it goes unnoticed.
CardClockInputs CardCore::clock_inputs() const {
    CardClockInputs in;
    in.card = this;
    in.clock_select = regs_[reg::kClockSelect / 4];
    in.rate_word = regs_[reg::kRateWord / 4];
    in.sync_control = regs_[reg::kSyncControl / 4];
    in.period_select = regs_[reg::kPeriodCounterSelect / 4];
    in.on_sync_bus = conditions_.on_sync_bus;
    in.on_tdm_bus = conditions_.on_tdm_bus;
    in.clock_loss = conditions_.clock_loss;
    in.internal_ppm = conditions_.internal_ppm;
    in.word_clock_hz = clock_.word_clock_hz;
    in.aes_hz = clock_.aes_hz;
    in.own = clock_.own;
    in.own_source = clock_.own_source;
    in.bound = clock_.bound;
    in.bound_source = clock_.bound_source;
    in.undefined_select_reported = clock_.undefined_select_reported;
    in.tdm_locked = tdm_locked_;
    in.period_input_hz = counters_.period_input_hz;
    return in;
}

// The comparison is exact, including the floating-point rates, so the smallest change counts. The
// card pointer keeps a snapshot of one card from matching another.
bool CardCore::clock_inputs_unchanged(const CardClockInputs& in) const {
    return in.card == this && in.clock_select == regs_[reg::kClockSelect / 4] &&
           in.rate_word == regs_[reg::kRateWord / 4] && in.sync_control == regs_[reg::kSyncControl / 4] &&
           in.period_select == regs_[reg::kPeriodCounterSelect / 4] && in.on_sync_bus == conditions_.on_sync_bus &&
           in.on_tdm_bus == conditions_.on_tdm_bus && in.clock_loss == conditions_.clock_loss &&
           in.internal_ppm == conditions_.internal_ppm && in.word_clock_hz == clock_.word_clock_hz &&
           in.aes_hz == clock_.aes_hz && in.own == clock_.own && in.own_source == clock_.own_source &&
           in.bound == clock_.bound && in.bound_source == clock_.bound_source &&
           in.undefined_select_reported == clock_.undefined_select_reported && in.tdm_locked == tdm_locked_ &&
           in.period_input_hz == counters_.period_input_hz;
}

bool CardCore::drives_sync_bus() const {
    return conditions_.on_sync_bus && (regs_[reg::kSyncControl / 4] & reg::kSyncDriveBus) != 0;
}

} // namespace card
