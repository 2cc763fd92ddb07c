// Frame clocks on the machine clock: frame n of a clock completes at origin + (n - origin_frame)
// x period, kept in fixed point (2^-32 ticks) so long runs stay exact to well below a tick.
#pragma once

#include "card/card_host.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace card {

using Fine = __int128;
inline constexpr int kFineBits = 32;
inline constexpr Fine kFineOne = Fine(1) << kFineBits;
// Rounding slack: an instant within this much above a tick counts as that tick.
inline constexpr Fine kFineSlack = Fine(1) << 12;

inline constexpr Fine to_fine(Ticks t) {
    return Fine(t) * kFineOne;
}

// a / b rounded towards minus infinity. Frame clocks divide a non-negative instant (below
// 2^64 x period for any run shorter than the age of the universe) by a period that fits 64
// bits: that case takes one hardware division of 128 by 64 bits instead of the library's
// general 128-bit division, which dominated the card's clock paths. Same result either way.
inline constexpr Fine floor_div(Fine a, Fine b) {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated() && a >= 0 && b > 0 && (b >> 64) == 0) {
        const auto divisor = std::uint64_t(b);
        const auto high = std::uint64_t(static_cast<unsigned __int128>(a) >> 64);
        const auto low = std::uint64_t(a);
        if (high == 0)
            return Fine(low / divisor);
        if (high < divisor) { // the quotient fits 64 bits: no divide fault
            std::uint64_t quotient, remainder;
            asm("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(low), "d"(high), "rm"(divisor) : "cc");
            return Fine(quotient);
        }
    }
#endif
    const Fine q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The first tick at which `instant` is due (a shift is the floor division by 2^kFineBits).
inline constexpr Ticks ceil_ticks(Fine instant) {
    return Ticks((instant - kFineSlack + kFineOne - 1) >> kFineBits);
}

inline Fine period_for_rate(double hz) {
    return Fine(std::llround(std::ldexp(double(kTicksPerSecond) / hz, kFineBits)));
}

// The internal oscillator's period, exact: 2^25 / word ticks.
inline constexpr Fine period_for_rate_word(std::uint32_t word) {
    return ((Fine(1) << (25 + kFineBits)) + word / 2) / word;
}

struct FrameTimeline {
    bool running = false;
    double rate = 0.0; // Hz
    Fine period = 0;
    Fine origin = 0;
    std::int64_t origin_frame = 0;

    bool operator==(const FrameTimeline&) const = default;

    Fine instant(std::int64_t frame) const { return origin + Fine(frame - origin_frame) * period; }

    // The last frame whose instant is due at tick t.
    std::int64_t last_frame_due(Ticks t) const {
        return origin_frame + std::int64_t(floor_div(to_fine(t) + kFineSlack - origin, period));
    }

    // A new rate from tick t on, without a phase jump: the last frame due keeps its instant.
    void retune(Ticks t, double new_rate, Fine new_period) {
        if (running) {
            const std::int64_t m = last_frame_due(t);
            origin = instant(m);
            origin_frame = m;
        } else {
            origin = to_fine(t);
        }
        running = true;
        rate = new_rate;
        period = new_period;
    }

    // Frames from tick t on count from t: the next frame completes one period after t.
    void rephase(Ticks t) {
        if (running)
            origin_frame = last_frame_due(t);
        origin = to_fine(t);
    }

    // The clock stops at tick t; the frames already due keep their instants.
    void stop(Ticks t) {
        if (running) {
            const std::int64_t m = last_frame_due(t);
            origin = instant(m);
            origin_frame = m;
        }
        running = false;
    }
};

// The last frame of a clock due at a tick, remembered with the ticks it stays the answer for:
// from the tick asked at to the tick at which the next frame falls due. A card asks at the same
// few instants again and again (each register access of a poll, each block event and the
// interrupt routine's status read), and every fresh answer is a 128-bit division.
class FrameDueMemo {
public:
    // The answer follows the clock's origin and period alone (not its rate or running flag).
    std::int64_t last_frame_due(const FrameTimeline& clock, Ticks t) {
        if (t >= from_ && t < until_ && clock.origin_frame == origin_frame_ && clock.period == period_ &&
            clock.origin == origin_)
            return frame_;
        frame_ = clock.last_frame_due(t);
        origin_ = clock.origin;
        period_ = clock.period;
        origin_frame_ = clock.origin_frame;
        from_ = t;
        until_ = ceil_ticks(clock.instant(frame_ + 1));
        return frame_;
    }

private:
    // The clock the answer is for.
    Fine origin_ = 0;
    Fine period_ = 0;
    std::int64_t origin_frame_ = 0;
    Ticks from_ = 1;      // the answer holds from this tick on ...
    Ticks until_ = 0;     // ... to the tick before this one (none yet)
    std::int64_t frame_ = 0;
};

} // namespace card
