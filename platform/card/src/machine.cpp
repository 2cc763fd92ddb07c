// The machine coordinator: brings every card to the machine time together, fires block events
// in order and resolves the sync-bus clock (the TDM bus channels it carries: tdm_bus.cpp).
#include "machine.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace card {

int Machine::attach(CardCore* card, int slot) {
    if (cards_.size() >= kMaxCards)
        throw std::length_error("too many cards on one machine");
    auto taken = [&](int s) {
        return std::any_of(cards_.begin(), cards_.end(), [s](const CardCore* c) { return c->slot() == s; });
    };
    if (slot < 0) {
        slot = 0;
        while (taken(slot))
            ++slot;
    } else if (taken(slot)) {
        throw std::invalid_argument("bus slot already taken");
    }
    card->set_slot(slot);
    const auto position =
        std::find_if(cards_.begin(), cards_.end(), [slot](const CardCore* c) { return c->slot() > slot; });
    cards_.insert(position, card);
    return slot;
}

void Machine::detach(CardCore* card) {
    cards_.erase(std::remove(cards_.begin(), cards_.end(), card), cards_.end());
    if (sync_master_ == card) {
        sync_master_ = nullptr;
        sync_clock_ = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Time

void Machine::on_event(CardCore& card) {
    // Each pass fires at most one boundary per card; more passes serve boundaries that fall in
    // the same tick (a very small ring at a high rate), never an unbounded number.
    constexpr int kMaxPasses = 1024;
    bool first = true;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        mutex.lock_keeping_quiet();
        std::unique_lock lock(mutex, std::adopt_lock);
        // The frames and boundaries of an event change nothing the clock resolution reads: after
        // a settled stretch the clocks are found settled again without a look.
        const bool clocks_settled = mutex.settled && quiet_shortcut;
        mutex.quiet = false;
        mutex.settled = false;
        mutex.note_change();
        if (first)
            card.event_fired();
        first = false;
        const Ticks now = card.host().now();
        const bool fired = advance(now, true);
        if (!clocks_settled)
            refresh_clocks(now);
        reschedule_all();
        // The interrupt routine's reads may keep these. A card stops at its boundary: only
        // then may it still have frames due at this instant.
        mutex.settled = clocks_settled || settled_;
        // Whether one more pass would find work, as far as this hold can tell: the interrupt
        // routine's status read after it changes nothing that makes frames due.
        bool due_after = false;
        bool caught_up = true;
        if (fired) {
            for (const CardCore* other : cards_) {
                const CardCore::FramesDue due = other->frames_due_both(now);
                due_after = due_after || due.with_boundary > 0;
                caught_up = caught_up && due.short_of_boundary == 0;
            }
        }
        mutex.caught_up = caught_up;
        caught_up_at_ = now;
        const std::uint64_t changes = mutex.changes();
        LineDelivery lines;
        lines_to_deliver(lines);
        lock.unlock();
        deliver_lines(lines);
        if (!fired)
            return;
        // Nothing was due when the pass ended, and since then only settled reads held the mutex
        // at the same instant: still nothing is due, the answer frames_due_now would give.
        if (!due_after && mutex.changes() == changes && card.host().now() == now)
            return;
        if (!frames_due_now(card))
            return;
    }
}

// Whether any card has frames due at the card's current time (another boundary in the same
// tick, or a start the interrupt routine made): only then does one more pass have work. A
// question only: it ends neither a quiet nor a settled stretch.
bool Machine::frames_due_now(CardCore& card) {
    mutex.lock_keeping_quiet();
    std::lock_guard lock(mutex, std::adopt_lock);
    const Ticks now = card.host().now();
    for (const CardCore* other : cards_)
        if (other->frames_due(now, true) > 0)
            return true;
    return false;
}

bool Machine::advance(Ticks now, bool events) {
    processing_time_ = now;
    std::array<CardCore*, kMaxCards> group{};
    std::size_t group_size = 0;
    bool live = false;
    for (CardCore* card : cards_) {
        if (card->tdm_locked() && card->processing()) {
            group[group_size++] = card;
            live = live || card->tdm_drives();
        }
    }

    bool fired = false;
    for (CardCore* card : cards_) {
        if (!card->processing()) {
            card->idle_advance(now);
            continue;
        }
        if (live && card->tdm_locked())
            continue;
        const std::int64_t due = card->frames_due(now, events);
        if (due > 0)
            card->process(due, ChunkBuffers::kFrames);
        if (events && card->at_boundary()) {
            card->fire_boundary(now);
            fired = true;
        }
    }
    if (live)
        advance_group(std::span<CardCore* const>(group.data(), group_size), now, events, fired);
    return fired;
}

// Cards that exchange audio over the TDM bus run in step, round by round, all to the same
// frame: what one card puts on the bus in a round, the others hear one latency later. When no
// program routes TDM inputs back onto the bus, a round is a whole chunk: every card first drives
// its TDM outputs, then every card receives. Otherwise a round is the bus latency. A boundary
// stops the whole group at its frame, so the interrupt comes before any later frame.
void Machine::advance_group(std::span<CardCore* const> group, Ticks now, bool events, bool& fired) {
    bool loops_back = false;
    for (CardCore* card : group)
        loops_back = card->tdm_loops_back() || loops_back;
    const std::int64_t stride = loops_back ? std::int64_t(tdm_latency) : std::int64_t(ChunkBuffers::kFrames);
    std::int64_t cap = INT64_MAX;
    std::array<std::int64_t, kMaxCards> allowed{};
    for (;;) {
        std::int64_t round_end = cap == INT64_MAX ? INT64_MAX : cap + 1;
        bool any = false;
        for (std::size_t i = 0; i < group.size(); ++i) {
            allowed[i] = group[i]->frames_due(now, events);
            if (allowed[i] > 0) {
                round_end = std::min(round_end, group[i]->next_frame() + std::min(allowed[i], stride));
                any = true;
            }
        }
        if (!any)
            return;
        bool progressed = false;
        for (std::size_t i = 0; i < group.size(); ++i) {
            allowed[i] = allowed[i] > 0 ? round_end - group[i]->next_frame() : 0;
            if (allowed[i] <= 0)
                continue;
            progressed = true;
            if (loops_back)
                group[i]->process(allowed[i], std::size_t(stride));
            else
                group[i]->prepare_chunk(std::size_t(allowed[i]), true);
        }
        if (!progressed)
            return;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (allowed[i] <= 0)
                continue;
            if (!loops_back)
                group[i]->finish_chunk();
            if (events && group[i]->at_boundary()) {
                group[i]->fire_boundary(now);
                fired = true;
                cap = std::min(cap, group[i]->next_frame() - 1);
            }
        }
    }
}

// Every change the resolution makes (a retune, a stop, a new binding, a new series of period
// measurements, a diagnostic) is guarded by a condition on what it reads, never on the time: a
// resolution that found nothing to change finds nothing again as long as those inputs stay as
// they were. So the driver's register polling costs no clock work between real changes.
bool Machine::refresh_clocks(Ticks now) {
    if (settled_ && clock_inputs_unchanged(settled_inputs_))
        return true;
    capture_clock_inputs(before_);
    resolve_clocks(now);
    settled_ = clock_inputs_unchanged(before_);
    if (settled_)
        std::swap(settled_inputs_, before_);
    return false;
}

bool Machine::clock_inputs_unchanged(const ClockInputs& inputs) const {
    if (inputs.cards.size() != cards_.size() || inputs.sync_master != sync_master_ ||
        inputs.sync_clock != sync_clock_ || inputs.sync_drivers != sync_drivers_ ||
        inputs.contention_reported != contention_reported_ || inputs.loop_reported != loop_reported_)
        return false;
    for (std::size_t i = 0; i < cards_.size(); ++i)
        if (!cards_[i]->clock_inputs_unchanged(inputs.cards[i]))
            return false;
    return true;
}

void Machine::capture_clock_inputs(ClockInputs& inputs) const {
    inputs.cards.clear();
    for (const CardCore* card : cards_)
        inputs.cards.push_back(card->clock_inputs());
    inputs.sync_master = sync_master_;
    inputs.sync_clock = sync_clock_;
    inputs.sync_drivers = sync_drivers_;
    inputs.contention_reported = contention_reported_;
    inputs.loop_reported = loop_reported_;
}

void Machine::resolve_clocks(Ticks now) {
    for (CardCore* card : cards_)
        card->update_own_clock(now);

    const CardCore* master = nullptr;
    std::uint32_t drivers = 0;
    for (const CardCore* card : cards_) {
        if (card->drives_sync_bus()) {
            ++drivers;
            master = card;
        }
    }
    sync_drivers_ = drivers;
    sync_master_ = drivers == 1 ? master : nullptr;
    sync_clock_ = nullptr;
    if (drivers > 1 && !contention_reported_) {
        for (CardCore* card : cards_)
            if (card->drives_sync_bus())
                card->add_diagnostic(now, DiagnosticKind::SyncBusContention,
                                     "several cards drive the sync bus");
    }
    contention_reported_ = drivers > 1;

    bool loop = false;
    if (sync_master_) {
        const std::uint32_t code = sync_master_->select_code();
        loop = code == reg::kSelectTdm || code == reg::kSelectSyncBus;
        if (!loop && sync_master_->own_clock().running)
            sync_clock_ = &sync_master_->own_clock();
    }
    if (loop && !loop_reported_) {
        for (CardCore* card : cards_)
            if (card == sync_master_)
                card->add_diagnostic(now, DiagnosticKind::SyncBusLoop,
                                     "the sync master runs on the sync bus");
    }
    loop_reported_ = loop;

    for (CardCore* card : cards_) {
        ClockSource source;
        const FrameTimeline* clock = card->resolve_clock(sync_clock_, source);
        card->bind_clock(now, clock, source);
    }
    for (CardCore* card : cards_) {
        card->set_tdm_locked(card->conditions_.on_tdm_bus && sync_clock_ &&
                             card->bound_clock() == sync_clock_);
        card->sync_period_counter(now);
    }
}

void Machine::reschedule_all() {
    for (CardCore* card : cards_)
        card->reschedule();
}

void Machine::lines_to_deliver(LineDelivery& lines) const {
    lines.count = cards_.size();
    for (std::size_t i = 0; i < lines.count; ++i)
        lines.cards[i] = cards_[i];
}

void Machine::deliver_lines(const LineDelivery& lines) {
    for (std::size_t i = 0; i < lines.count; ++i)
        lines.cards[i]->deliver_line();
}

void Machine::start_armed_slaves(Ticks now, const CardCore& master, std::int64_t wrap_frame) {
    for (CardCore* card : cards_)
        if (card != &master && card->armed() && card->bound_clock() == &master.own_clock())
            card->start_armed(now, wrap_frame);
}

// ---------------------------------------------------------------------------------------------
// Observation

SyncBusState Machine::sync_state() const {
    SyncBusState state;
    state.drivers = sync_drivers_;
    state.master_slot = sync_master_ ? sync_master_->slot() : -1;
    state.clock_present = sync_clock_ && sync_clock_->running;
    state.frame_rate = sync_rate();
    return state;
}

TdmBusState Machine::tdm_state() const {
    TdmBusState state;
    state.clock_present = sync_clock_ && sync_clock_->running;
    state.frame_rate = sync_rate();
    state.latency_frames = tdm_latency;
    for (unsigned channel = 0; channel < CardBuses::kTdmChannels; ++channel) {
        const TdmChannel& bus = tdm[channel];
        auto& out = state.channels[channel];
        out.driver_slot = -1;
        for (const CardCore* card : cards_)
            if (card->tdm_locked() && card->processing() &&
                (card->register_value(reg::kTdmOutputEnable) >> channel & 1u)) {
                out.driver_slot = card->slot();
                break;
            }
        out.external_source = bus.external != nullptr;
        out.contentions = bus.contentions;
    }
    return state;
}

} // namespace card
