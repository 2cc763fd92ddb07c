// The coordinator of the cards of one machine: its mutex guards every card, it brings all cards
// up to the machine time in step (so the shared sync and TDM buses see one consistent time),
// resolves the sync-bus clock and carries the TDM bus channels.
#pragma once

#include "card/card_buses.h"
#include "card/card_host.h"
#include "card_core.h"
#include "frame_timeline.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

namespace card {

// The machine's mutex. Every lock ends a quiet stretch and a settled stretch (see
// Machine::access): whatever the holder does may change what the cards' catch-up, clocks or
// events depend on. Only the paths that keep the stretches (or end them themselves) lock it
// without ending them.
class MachineMutex {
public:
    void lock() {
        mutex_.lock();
        quiet = false;
        settled = false;
        caught_up = false;
        note_change();
    }
    bool try_lock() {
        if (!mutex_.try_lock())
            return false;
        quiet = false;
        settled = false;
        caught_up = false;
        note_change();
        return true;
    }
    void unlock() { mutex_.unlock(); }
    void lock_keeping_quiet() { mutex_.lock(); }

    // Holds that may have given some card frames to process at an instant where it had none:
    // every hold but the register reads that find the clocks settled (they change neither a
    // clock, a binding nor a DMA state, and their catch-up only processes frames). Counted by
    // the holder; read without the mutex by a caller that only needs to know whether any such
    // hold began since it looked.
    void note_change() { changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    std::uint64_t changes() const { return changes_.load(std::memory_order_seq_cst); }

    // Since the last full access (at Machine::quiet_at_), nothing but quiet accesses held the
    // mutex, and that access left every card caught up, its clocks settled and its events set.
    bool quiet = false;
    // The last hold that checked the clocks found them settled on their inputs and set every
    // card's block event, and only accesses that change neither (register reads) held the mutex
    // since: the clocks' inputs and the events' instants are still what that hold left.
    bool settled = false;
    // Every card has processed every frame due at Machine::caught_up_at_ short of a block
    // boundary (all a catch-up at that instant would process), and only reads held the mutex
    // since.
    bool caught_up = false;

private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> changes_{0};
};

class Machine {
public:
    MachineMutex mutex;
    static constexpr std::size_t kMaxCards = 16;

    // ---- cards ----
    int attach(CardCore* card, int slot);
    void detach(CardCore* card);

    // Runs `change` for `card` at the card's current time: every card first catches up, and
    // after the change the clocks are re-resolved, events rescheduled and lines delivered.
    // A quiet change (CardCore::quiet_access: it touches neither what the catch-up, the clocks
    // nor the events read) at the same time as the last full access, with nothing else done
    // under the mutex since, skips the catch-up, the clocks and the rescheduling: each of them
    // would find nothing to do. The driver's poll reads and writes many such registers of
    // every card at one instant.
    // A settled change (a register read: it changes neither what the clock resolution reads nor
    // a card's DMA state or frame clock, which the block events' instants follow) after a
    // settled stretch skips the clocks and the rescheduling: the clocks would be found settled
    // on unchanged inputs, and the catch-up before the change moves no boundary (it stops short
    // of every block boundary, and the instant of a card's next boundary frame stays as it was).
    // The driver's interrupt routine and DPC read the status and the counters of every card.
    // A read at the instant of a hold that left every card caught up skips the catch-up too
    // (it would process nothing); every read leaves the cards caught up at its instant.
    template <class Change>
    auto access(CardCore& card, Change&& change, bool quiet_change = false, bool settled_change = false);
    // The access shortcuts (quiet and settled) on (default) or off, so that tests can compare.
    bool quiet_shortcut = true;
    std::uint64_t quiet_accesses = 0;   // accesses that took the quiet shortcut
    std::uint64_t settled_accesses = 0; // accesses that took the settled one
    std::uint64_t caught_up_reads = 0;  // reads that skipped the catch-up
    // A block event of some card fired on the machine clock.
    void on_event(CardCore& card);

    // ---- used with the mutex held ----
    // Every card processes the frames due at `now`; in event mode the block boundaries due fire
    // (each card stops after its boundary, so its interrupt is delivered before later frames).
    // Returns whether any boundary fired.
    bool advance(Ticks now, bool events);
    // Re-resolves every card's clock and the sync bus after whatever the caller changed;
    // costs no clock work when nothing the clocks follow changed. Returns whether it found the
    // clocks settled on unchanged inputs (then it changed nothing).
    bool refresh_clocks(Ticks now);
    void reschedule_all();
    // The cards whose interrupt lines an access delivers once the mutex is released: taken
    // while the caller still holds it, so that an access locks the mutex only once. Only the
    // first `count` entries are set (the rest are never read).
    struct LineDelivery {
        std::array<CardCore*, kMaxCards> cards;
        std::size_t count = 0;
    };
    void lines_to_deliver(LineDelivery& lines) const;
    static void deliver_lines(const LineDelivery& lines);
    void start_armed_slaves(Ticks now, const CardCore& master, std::int64_t wrap_frame);

    // ---- sync bus ----
    const FrameTimeline* sync_clock() const { return sync_clock_; }
    const CardCore* sync_master() const { return sync_master_; }
    std::uint32_t sync_drivers() const { return sync_drivers_; }
    double sync_rate() const { return sync_clock_ && sync_clock_->running ? sync_clock_->rate : 0.0; }

    // ---- TDM bus ----
    static constexpr std::size_t kHistory = 1024; // frames kept per bus channel
    static constexpr int kExternalWriter = INT_MAX - 1;
    static constexpr int kNoWriter = INT_MAX;
    // One bus channel: for each of the last kHistory bus frames, the frame number the slot
    // holds, who put it there, and the two samples.
    struct TdmChannel {
        TdmChannel() { frame.fill(INT64_MIN); }
        std::array<std::int64_t, kHistory> frame;
        std::array<int, kHistory> writer{};
        std::array<std::int32_t, kHistory> left{};
        std::array<std::int32_t, kHistory> right{};
        std::shared_ptr<SignalSource> external;
        std::int64_t external_rendered = INT64_MIN;    // last frame the external source produced
        std::int64_t card_driven_until = INT64_MIN;    // last frame a card put on the channel
        // The highest frame number ever stamped on the channel, by a card or an external device
        // (never lowered, also when the device is replaced): no frame above it can be found.
        std::int64_t stamped_until = INT64_MIN;
        int driver = kNoWriter;                        // the card that drove the channel last
        std::int64_t driver_until = INT64_MIN;         // its last frame
        std::int64_t earlier_driver_until = INT64_MIN; // last frame of any card before it
        std::uint64_t contentions = 0;
        bool contention_reported = false;
    };
    std::uint32_t tdm_latency = 1;
    std::array<TdmChannel, CardBuses::kTdmChannels> tdm;
    // Whether any bus channel may carry a frame at or after `first`: a device is connected to
    // one, or a frame that recent was stamped on one (so a card's receive of four unused
    // channels is one look).
    bool tdm_may_carry(std::int64_t first) const { return tdm_devices_ > 0 || tdm_stamped_until_ >= first; }
    // After a change of the channels' external devices.
    void count_tdm_devices();

    // A card's TDM output for bus frames first .. first + frames - 1.
    void drive_tdm(CardCore& card, unsigned channel, std::int64_t first, std::size_t frames,
                   const std::int32_t* left, const std::int32_t* right);
    // Bus frames first .. first + frames - 1 as a receiver hears them, as two planes: read in
    // place from the channel when it holds the range in one run, else copied into left and
    // right (zero where nothing was carried). False, with the planes left as they were, when
    // the channel carried nothing in that range. Planes in place stay valid until the bus is
    // next driven or rendered.
    bool receive_tdm(unsigned channel, std::int64_t first, std::size_t frames, std::int32_t* left,
                     std::int32_t* right, const std::int32_t*& left_plane, const std::int32_t*& right_plane);

    SyncBusState sync_state() const;
    TdmBusState tdm_state() const;
    const std::vector<CardCore*>& cards() const { return cards_; }

private:
    void render_external(TdmChannel& channel, std::int64_t first, std::int64_t last);
    bool frames_due_now(CardCore& card);
    void advance_group(std::span<CardCore* const> group, Ticks now, bool events, bool& fired);
    void resolve_clocks(Ticks now);

    // What the clock resolution reads and leaves, of every card and the sync bus.
    struct ClockInputs {
        std::vector<CardClockInputs> cards;
        const CardCore* sync_master = nullptr;
        const FrameTimeline* sync_clock = nullptr;
        std::uint32_t sync_drivers = 0;
        bool contention_reported = false;
        bool loop_reported = false;
    };
    void capture_clock_inputs(ClockInputs& inputs) const;
    bool clock_inputs_unchanged(const ClockInputs& inputs) const;
    ClockInputs before_;          // of the resolution in progress
    ClockInputs settled_inputs_;  // of the last resolution that changed nothing
    bool settled_ = false;

    std::vector<CardCore*> cards_;
    Ticks processing_time_ = 0; // the machine time of the advance in progress
    Ticks quiet_at_ = 0;        // the time of the full access that began the quiet stretch
    Ticks caught_up_at_ = 0;    // the instant MachineMutex::caught_up is for
    unsigned tdm_devices_ = 0;                      // channels with an external device
    std::int64_t tdm_stamped_until_ = INT64_MIN;   // the highest stamped_until of the channels
    const FrameTimeline* sync_clock_ = nullptr;
    const CardCore* sync_master_ = nullptr;
    std::uint32_t sync_drivers_ = 0;
    bool contention_reported_ = false;
    bool loop_reported_ = false;
};

template <class Change>
auto Machine::access(CardCore& card, Change&& change, bool quiet_change, bool settled_change) {
    mutex.lock_keeping_quiet();
    std::unique_lock lock(mutex, std::adopt_lock);
    const Ticks now = card.host().now();
    const bool shortcut = quiet_change && quiet_shortcut && mutex.quiet && now == quiet_at_;
    const bool stays_settled = settled_change && quiet_shortcut && mutex.settled;
    const bool caught_up = settled_change && quiet_shortcut && mutex.caught_up && now == caught_up_at_;
    if (!settled_change)
        mutex.note_change();
    mutex.quiet = false;
    mutex.settled = false;
    mutex.caught_up = false;
    if (caught_up && !shortcut)
        ++caught_up_reads;
    if (!shortcut && !caught_up)
        advance(now, false);
    auto finish = [&] {
        if (shortcut) {
            mutex.quiet = true;
            mutex.settled = true; // a quiet stretch is a settled one
            ++quiet_accesses;
        } else if (stays_settled) {
            mutex.quiet = quiet_change;
            mutex.settled = true;
            quiet_at_ = now;
            ++settled_accesses;
        } else {
            mutex.note_change(); // the clocks may move
            const bool settled = refresh_clocks(now);
            reschedule_all();
            mutex.quiet = quiet_change && settled;
            mutex.settled = settled_;
            quiet_at_ = now;
        }
        if (settled_change || shortcut) { // whatever was due at `now` has been processed
            mutex.caught_up = true;
            caught_up_at_ = now;
        }
        LineDelivery lines;
        lines_to_deliver(lines);
        lock.unlock();
        deliver_lines(lines);
    };
    if constexpr (std::is_void_v<decltype(change(now))>) {
        change(now);
        finish();
    } else {
        auto result = change(now);
        finish();
        return result;
    }
}

} // namespace card
