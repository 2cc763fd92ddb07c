// The TDM bus exchange: each bus channel keeps the last frames put on it, stamped with their bus
// frame number and writer; cards drive their enabled TDM outputs onto it (the lower card number
// wins a contention), an external device fills what no card drives, and receivers read the
// frames back with the bus latency.
#include "card_core.h"

#include "chunk_samples.h"
#include "machine.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace card {

namespace {

// Bus frame stamps: first, first + 1, ... (two per SSE2 step).
void fill_frame_numbers(std::int64_t* stamps, std::int64_t first, std::size_t count) {
    std::size_t i = 0;
    __m128i next = _mm_set_epi64x(first + 1, first);
    const __m128i two = _mm_set1_epi64x(2);
    // Writes pairs while two stamps remain; an odd count leaves its last stamp to the scalar loop.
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
        // SSE2 has no 64-bit equality compare, so the two halves of each stamp are compared
        // separately. One differing half clears bits in the accumulated mask, which fails the
        // whole range.
        equal = _mm_and_si128(equal, _mm_cmpeq_epi32(held, expected));
        expected = _mm_add_epi64(expected, two);
    }
    // With fewer than two stamps the mask is still all ones and the scalar loop decides alone; an
    // empty range counts as a match.
    bool match = _mm_movemask_epi8(equal) == 0xFFFF;
    for (; i < count; ++i)
        match = match && stamps[i] == first + std::int64_t(i);
    return match;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Card side

void CardCore::receive_tdm_inputs(std::size_t frames, AudioChunk& chunk) {
    auto& in = buffers_->inputs;
    if (tdm_locked_) {
        // The latency shifts the read back in bus time: at next frame 1000 with a latency of 64,
        // reading starts at bus frame 936.
        const std::int64_t first = clock_.next_frame - std::int64_t(machine_->tdm_latency);
        if (frames > 0 && !machine_->tdm_may_carry(first))
            return; // no channel carries anything here (each receive would find none)
        for (unsigned channel = 0; channel < CardBuses::kTdmChannels; ++channel) {
            const Machine::TdmChannel& bus = machine_->tdm[channel];
            // A channel with an external device is not skipped on its stamps, because receive_tdm
            // has the device render the missing frames on demand.
            if (frames > 0 && !bus.external && bus.stamped_until < first)
                continue; // nothing was ever put on these frames (receive_tdm would find none)
            const std::size_t left = kTdmInLeft + 2 * channel;
            const std::size_t right = left + 1;
            // The input buffers are scratch space for receive_tdm; the chunk's planes may end up
            // pointing into the bus history instead.
            machine_->receive_tdm(channel, first, frames, in[left], in[right], chunk.inputs[left],
                                  chunk.inputs[right]);
        }
    }
}

void CardCore::drive_bus(std::size_t frames) {
    // One enable bit per channel in the low four bits: 0x5 drives channels 0 and 2, from output
    // pairs 8/9 and 12/13. The division turns the register's byte offset into a word index.
    const std::uint32_t drives = regs_[reg::kTdmOutputEnable / 4] & 0xFu;
    if (!tdm_locked_ || drives == 0)
        return;
    auto& out = buffers_->outputs;
    for (unsigned channel = 0; channel < CardBuses::kTdmChannels; ++channel)
        if (drives >> channel & 1u)
            machine_->drive_tdm(*this, channel, clock_.next_frame, frames, out[8 + 2 * channel],
                                out[9 + 2 * channel]);
}

// Looks at the enable bits alone, whereas drive_bus also needs the TDM lock before anything
// reaches the bus.
bool CardCore::tdm_drives() const {
    return (regs_[reg::kTdmOutputEnable / 4] & 0xFu) != 0;
}

// ---------------------------------------------------------------------------------------------
// Bus channels

void Machine::drive_tdm(CardCore& card, unsigned channel, std::int64_t first, std::size_t frames,
                        const std::int32_t* left, const std::int32_t* right) {
    if (frames == 0)
        return;
    TdmChannel& bus = tdm[channel];
    const int writer = card.slot();
    const std::int64_t last = first + std::int64_t(frames) - 1;
    // No other card has driven any of these frames: they go in whole, without a contention check.
    const bool alone = bus.earlier_driver_until < first && (bus.driver == writer || bus.driver_until < first);
    // This update must follow the test for being alone, which needs the previous driver's marks.
    // On a change of driver the old one's reach is folded into earlier_driver_until: after card 0
    // drove up to frame 99, card 1 starting at 100 is still alone, but starting at 90 it is not.
    if (bus.driver != writer) {
        bus.earlier_driver_until = std::max(bus.earlier_driver_until, bus.driver_until);
        bus.driver = writer;
        bus.driver_until = last;
    } else {
        bus.driver_until = std::max(bus.driver_until, last);
    }
    bus.card_driven_until = std::max(bus.card_driven_until, last);
    bus.stamped_until = std::max(bus.stamped_until, last);
    tdm_stamped_until_ = std::max(tdm_stamped_until_, last);
    if (alone) {
        // Copies in runs that stop at the end of the ring. The mask works as a modulo, so kHistory
        // must be a power of two; in a ring of 1024 slots, 64 frames from frame 1000 would go in
        // as 24 and then 40.
        for (std::size_t done = 0; done < frames;) {
            const std::int64_t start = first + std::int64_t(done);
            const std::size_t index = std::size_t(start) & (kHistory - 1);
            const std::size_t span = std::min(frames - done, kHistory - index);
            copy_samples(&bus.left[index], left + done, span);
            copy_samples(&bus.right[index], right + done, span);
            fill_frame_numbers(&bus.frame[index], start, span);
            fill_writer(&bus.writer[index], writer, span);
            done += span;
        }
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        const std::int64_t frame = first + std::int64_t(i);
        const std::size_t index = std::size_t(frame) & (kHistory - 1);
        const int holder = bus.writer[index];
        // A slot is contended when it holds this very frame from another card. An older stamp is
        // left from a previous lap, and a frame of the external device gives way to the card
        // without being counted.
        if (bus.frame[index] == frame && holder != writer && holder != kExternalWriter) {
            ++bus.contentions;
            if (!bus.contention_reported) {
                bus.contention_reported = true;
                card.add_diagnostic(processing_time_, DiagnosticKind::TdmContention,
                                    "two cards drive one TDM bus channel");
            }
            // Comparing card numbers makes the result independent of the order in which cards
            // drive: card 2 leaves card 0's frame alone, and card 0 overwrites card 2's.
            if (holder < writer)
                continue; // the lower card number wins
        }
        bus.frame[index] = frame;
        bus.writer[index] = writer;
        bus.left[index] = left[i];
        bus.right[index] = right[i];
    }
}

// Each bus frame is asked of the device at most once while external_rendered advances, so a second
// receiver of the same range returns here and does not move the device's signal on.
void Machine::render_external(TdmChannel& channel, std::int64_t first, std::int64_t last) {
    if (channel.external_rendered >= last)
        return;
    // A device that has not rendered yet, or is more than half the ring behind, starts at the
    // requested frame. Otherwise it continues right after its last frame, even if that lies before
    // the request, so its signal has no gap.
    const bool fresh = channel.external_rendered == INT64_MIN ||
                       channel.external_rendered < first - std::int64_t(kHistory / 2);
    std::int64_t frame = fresh ? first : channel.external_rendered + 1;
    std::int32_t left[256], right[256];
    while (frame <= last) {
        const std::size_t index = std::size_t(frame) & (kHistory - 1);
        // A block is limited by the local buffers, by the frames left and by the end of the ring,
        // so the direct render below cannot run past the channel's arrays.
        const auto n =
            std::size_t(std::min<std::int64_t>({256, last - frame + 1, std::int64_t(kHistory - index)}));
        if (channel.card_driven_until < frame) {
            // No card drove these frames: the device renders straight into the channel.
            channel.external->render(&channel.left[index], &channel.right[index], n, sync_rate());
            fill_frame_numbers(&channel.frame[index], frame, n);
            fill_writer(&channel.writer[index], kExternalWriter, n);
            frame += std::int64_t(n);
            continue;
        }
        // The device renders the whole block even where cards own some frames. Its samples for
        // those are dropped, which keeps the rest at their proper bus frames.
        channel.external->render(left, right, n, sync_rate());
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
    channel.stamped_until = std::max(channel.stamped_until, last);
    tdm_stamped_until_ = std::max(tdm_stamped_until_, last);
}

void Machine::count_tdm_devices() {
    // Recounted from zero, so the total holds until a channel's external device is attached or
    // removed.
    tdm_devices_ = 0;
    for (const TdmChannel& channel : tdm)
        tdm_devices_ += channel.external != nullptr ? 1 : 0;
}

// On true the plane references point either into the channel's history or at the caller's buffers;
// on false they are left as they were. Planes into the history stay valid only until later frames
// reuse those slots.
bool Machine::receive_tdm(unsigned channel, std::int64_t first, std::size_t frames, std::int32_t* left,
                          std::int32_t* right, const std::int32_t*& left_plane,
                          const std::int32_t*& right_plane) {
    TdmChannel& bus = tdm[channel];
    if (bus.external)
        render_external(bus, first, first + std::int64_t(frames) - 1);
    // A channel that nothing has put these frames on (the common case of an unused channel)
    // carries nothing, without a look at every slot's stamp.
    if (frames > 0 && bus.stamped_until < first)
        return false;
    const std::size_t start_index = std::size_t(first) & (kHistory - 1);
    if (start_index + frames <= kHistory && frame_numbers_match(&bus.frame[start_index], first, frames)) {
        // The channel holds the whole range in one run: the receiver reads it in place.
        left_plane = &bus.left[start_index];
        right_plane = &bus.right[start_index];
        return true;
    }
    // Reached when the range wraps round the ring or has frames missing, so it is assembled in the
    // caller's buffers. One frame present anywhere is enough to report the channel as carrying.
    bool carried = false;
    for (std::size_t done = 0; done < frames;) {
        const std::int64_t start = first + std::int64_t(done);
        const std::size_t index = std::size_t(start) & (kHistory - 1);
        const std::size_t span = std::min(frames - done, kHistory - index);
        if (frame_numbers_match(&bus.frame[index], start, span)) {
            copy_samples(left + done, &bus.left[index], span);
            copy_samples(right + done, &bus.right[index], span);
            carried = true;
        } else {
            for (std::size_t i = 0; i < span; ++i) {
                // The stamp tells this frame's sample from one left by an earlier lap. If frames
                // 10, 11 and 13 are present and 12 is not, 12 reads as 0 and the others keep their
                // samples.
                const bool present = bus.frame[index + i] == start + std::int64_t(i);
                left[done + i] = present ? bus.left[index + i] : 0;
                right[done + i] = present ? bus.right[index + i] : 0;
                carried = carried || present;
            }
        }
        done += span;
    }
    // With no frame present the buffers hold zeros, but the planes are not set, so the caller sees
    // the channel as absent.
    if (carried) {
        left_plane = left;
        right_plane = right;
    }
    return carried;
}

} // namespace card
