// How a thread's recent waits for one object went on the host, and what that
// says about spinning for the next wake before sleeping on the host. A host
// sleep and wake cost both threads a host task switch each (many
// microseconds on a loaded host), which a wait satisfied a microsecond later
// pays in full; a spin for a wake that comes milliseconds later only burns.
#pragma once

#include <ntdef.h>

#include <algorithm>
#include <bit>

namespace ke {

struct WaitHistory {
    static constexpr ULONGLONG kLongestSpinNs = 40000;
    static constexpr ULONGLONG kShortestSpinNs = 2000;
    // A wait that slept on the host and was satisfied this soon after its
    // block counts for spinning next time. It is longer than the spin: two
    // threads that wake each other in turn each see their waits as long as
    // the other's host wake takes (tens of microseconds on a loaded host),
    // until one spin that long catches the other's answer; from then on both
    // are answered within microseconds and spin briefly.
    static constexpr ULONGLONG kHopefulNs = 100000;
    static constexpr int kShortWaitsToSpin = 4; // of the last eight
    // After a spin that ended without the wake, that many waits sleep at
    // once, doubling with each further failure (2, 4, ... 64): a thread whose
    // waits are just beyond the spin's reach tries now and then, not each time.
    static constexpr UCHAR kMostFailedSpinsCounted = 6;

    const void* key = nullptr; // the first object waited for; the thread itself for idle waits
    UCHAR recent = 0;          // the last eight waits, newest in bit 0: 1 = a spin paid or would have
    UCHAR failedSpins = 0;     // spins in a row that ended without the wake
    USHORT spinsSkipped = 0;   // waits left that sleep at once after the last failed spin
    ULONG typicalNs = 0;       // how soon the recent short ones were satisfied (running mean)

    // How long the next wait should spin, 0 for not at all (counts a skipped spin).
    ULONGLONG NextSpinNs() {
        if (spinsSkipped > 0) {
            --spinsSkipped;
            return 0;
        }
        if (std::popcount(recent) < kShortWaitsToSpin)
            return 0;
        return std::clamp<ULONGLONG>(4ULL * typicalNs, kShortestSpinNs, kLongestSpinNs);
    }

    // What a block tells about the next one: a spin that caught the wake paid;
    // one that did not costs the next waits their spin for a while; a wait
    // that slept counts by how soon it was satisfied.
    void Record(bool spun, bool wokenInSpin, ULONGLONG satisfiedAfterNs) {
        if (spun && wokenInSpin) {
            failedSpins = 0;
            Remember(true, satisfiedAfterNs);
        } else if (spun) {
            failedSpins = static_cast<UCHAR>(std::min<int>(failedSpins + 1, kMostFailedSpinsCounted));
            spinsSkipped = static_cast<USHORT>(1U << failedSpins);
            Remember(false, satisfiedAfterNs);
        } else {
            Remember(satisfiedAfterNs <= kHopefulNs, satisfiedAfterNs);
        }
    }

private:
    void Remember(bool pays, ULONGLONG satisfiedAfterNs) {
        recent = static_cast<UCHAR>((recent << 1) | (pays ? 1 : 0));
        if (!pays)
            return;
        const ULONGLONG sample = std::min(satisfiedAfterNs, kHopefulNs);
        typicalNs = static_cast<ULONG>(typicalNs == 0 ? sample : (3ULL * typicalNs + sample) / 4);
    }
};

} // namespace ke
