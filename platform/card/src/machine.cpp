// The machine coordinator: brings every card to the machine time together, fires block events
// in order, resolves the sync-bus clock and carries the TDM bus channels between the cards.
#include "machine.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace card {

namespace {

constexpr std::size_t kMaxCards = 16;

// Bus frame stamps: first, first + 1, ... (two per SSE2 step).
void fill_frame_numbers(std::int64_t* stamps, std::int64_t first, std::size_t count) {
    std::size_t i = 0;
    __m128i next = _mm_set_epi64x(first + 1, first);
    const __m128i two = _mm_set1_epi64x(2);
    for (; i + 2 <= count; i += 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(stamps + i), next);
        next = _mm_add_epi64(next, two);
    }
    for (; i < count; ++i)
        stamps[i] = first + std::int64_t(i);
}

void fill_writer(int* writers, int writer, std::size_t count) {
    std::size_t i = 0;
    const __m128i value = _mm_set1_epi32(writer);
    for (; i + 4 <= count; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(writers + i), value);
    for (; i < count; ++i)
        writers[i] = writer;
}

// Whether stamps hold first, first + 1, ... throughout.
bool frame_numbers_match(const std::int64_t* stamps, std::int64_t first, std::size_t count) {
    std::size_t i = 0;
    __m128i expected = _mm_set_epi64x(first + 1, first);
    const __m128i two = _mm_set1_epi64x(2);
    __m128i equal = _mm_set1_epi32(-1);
    for (; i + 2 <= count; i += 2) {
        const __m128i held = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stamps + i));
        equal = _mm_and_si128(equal, _mm_cmpeq_epi32(held, expected));
        expected = _mm_add_epi64(expected, two);
    }
    bool match = _mm_movemask_epi8(equal) == 0xFFFF;
    for (; i < count; ++i)
        match = match && stamps[i] == first + std::int64_t(i);
    return match;
}

} // namespace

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
        std::unique_lock lock(mutex);
        if (first)
            card.event_fired();
        first = false;
        const Ticks now = card.host().now();
        const bool fired = advance(now, true);
        refresh_clocks(now);
        reschedule_all();
        lock.unlock();
        deliver_lines();
        if (!fired)
            return;
    }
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

void Machine::refresh_clocks(Ticks now) {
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

void Machine::deliver_lines() {
    std::array<CardCore*, kMaxCards> snapshot{};
    std::size_t count;
    {
        std::lock_guard lock(mutex);
        count = cards_.size();
        std::copy(cards_.begin(), cards_.end(), snapshot.begin());
    }
    for (std::size_t i = 0; i < count; ++i)
        snapshot[i]->deliver_line();
}

void Machine::start_armed_slaves(Ticks now, const CardCore& master, std::int64_t wrap_frame) {
    for (CardCore* card : cards_)
        if (card != &master && card->armed() && card->bound_clock() == &master.own_clock())
            card->start_armed(now, wrap_frame);
}

// ---------------------------------------------------------------------------------------------
// TDM bus

void Machine::drive_tdm(CardCore& card, unsigned channel, std::int64_t first, std::size_t frames,
                        const std::int32_t* left, const std::int32_t* right) {
    TdmChannel& bus = tdm[channel];
    const int writer = card.slot();
    for (std::size_t i = 0; i < frames; ++i) {
        const std::int64_t frame = first + std::int64_t(i);
        const std::size_t index = std::size_t(frame) & (kHistory - 1);
        const int holder = bus.writer[index];
        if (bus.frame[index] == frame && holder != writer && holder != kExternalWriter) {
            ++bus.contentions;
            if (!bus.contention_reported) {
                bus.contention_reported = true;
                card.add_diagnostic(processing_time_, DiagnosticKind::TdmContention,
                                    "two cards drive one TDM bus channel");
            }
            if (holder < writer)
                continue; // the lower card number wins
        }
        bus.frame[index] = frame;
        bus.writer[index] = writer;
        bus.left[index] = left[i];
        bus.right[index] = right[i];
    }
    if (frames > 0)
        bus.card_driven_until = std::max(bus.card_driven_until, first + std::int64_t(frames) - 1);
}

void Machine::render_external(TdmChannel& channel, std::int64_t first, std::int64_t last) {
    if (channel.external_rendered >= last)
        return;
    const bool fresh = channel.external_rendered == INT64_MIN ||
                       channel.external_rendered < first - std::int64_t(kHistory / 2);
    std::int64_t frame = fresh ? first : channel.external_rendered + 1;
    std::int32_t left[256], right[256];
    while (frame <= last) {
        const auto n = std::size_t(std::min<std::int64_t>(256, last - frame + 1));
        channel.external->render(left, right, n, sync_rate());
        const std::size_t index = std::size_t(frame) & (kHistory - 1);
        if (channel.card_driven_until < frame && index + n <= kHistory) {
            // No card drove these frames: the device's samples go in as they are.
            std::memcpy(&channel.left[index], left, n * 4);
            std::memcpy(&channel.right[index], right, n * 4);
            fill_frame_numbers(&channel.frame[index], frame, n);
            fill_writer(&channel.writer[index], kExternalWriter, n);
            frame += std::int64_t(n);
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t f = frame + std::int64_t(i);
            const std::size_t index = std::size_t(f) & (kHistory - 1);
            if (channel.frame[index] == f && channel.writer[index] != kExternalWriter)
                continue; // a card drives this frame
            channel.frame[index] = f;
            channel.writer[index] = kExternalWriter;
            channel.left[index] = left[i];
            channel.right[index] = right[i];
        }
        frame += std::int64_t(n);
    }
    channel.external_rendered = last;
}

bool Machine::receive_tdm(unsigned channel, std::int64_t first, std::size_t frames, std::int32_t* left,
                          std::int32_t* right) {
    TdmChannel& bus = tdm[channel];
    if (bus.external)
        render_external(bus, first, first + std::int64_t(frames) - 1);
    bool carried = false;
    for (std::size_t done = 0; done < frames;) {
        const std::int64_t start = first + std::int64_t(done);
        const std::size_t index = std::size_t(start) & (kHistory - 1);
        const std::size_t span = std::min(frames - done, kHistory - index);
        if (frame_numbers_match(&bus.frame[index], start, span)) {
            std::memcpy(left + done, &bus.left[index], span * 4);
            std::memcpy(right + done, &bus.right[index], span * 4);
            carried = true;
        } else {
            for (std::size_t i = 0; i < span; ++i) {
                const bool present = bus.frame[index + i] == start + std::int64_t(i);
                left[done + i] = present ? bus.left[index + i] : 0;
                right[done + i] = present ? bus.right[index + i] : 0;
                carried = carried || present;
            }
        }
        done += span;
    }
    return carried;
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
