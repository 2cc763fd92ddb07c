// The DMA engine: start and stop, the frame-by-frame transfer between the rings and the card's
// converters, mixer and meters (processed in chunks), and the block events at the half-ring
// boundaries with their interrupt latching.
#include "card_core.h"

#include "machine.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

namespace card {

namespace {

constexpr double kSynchronousTolerance = 1e-5; // AES and card rates closer than this run in step

// Input planes and the enable bit (input ordinal) they belong to.
struct InputPlane {
    std::uint32_t plane;
    std::size_t mono;
    std::uint32_t ordinal;
};
constexpr InputPlane kInputPlanes[] = {
    {reg::kAnalogInPlane, kAnalogInLeft, 0},   {reg::kAnalogInPlane + 1, kAnalogInLeft + 1, 0},
    {reg::kAesInPlane, kAesInLeft, 1},         {reg::kAesInPlane + 1, kAesInLeft + 1, 1},
    {reg::kTdmInPlane + 0, kTdmInLeft + 0, 2}, {reg::kTdmInPlane + 1, kTdmInLeft + 1, 2},
    {reg::kTdmInPlane + 2, kTdmInLeft + 2, 3}, {reg::kTdmInPlane + 3, kTdmInLeft + 3, 3},
    {reg::kTdmInPlane + 4, kTdmInLeft + 4, 4}, {reg::kTdmInPlane + 5, kTdmInLeft + 5, 4},
    {reg::kTdmInPlane + 6, kTdmInLeft + 6, 5}, {reg::kTdmInPlane + 7, kTdmInLeft + 7, 5},
};

// Matrix output monos that reach a jack: analog (0-1), AES (2-3), TDM outputs 0-3 (8-15).
constexpr bool has_jack(std::size_t mono) {
    return mono < 4 || mono >= 8;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Start and stop

void CardCore::start_dma(Ticks now) {
    if (conditions_.dma_start_ignored || !dma_ready())
        return;
    const std::uint32_t block = regs_[reg::kBlockSize / 4];
    dma_.ring_address = regs_[reg::kDmaAddress / 4];
    dma_.block_samples = block;
    dma_.half_frames = block * reg::kFramesPerBlockSample / 2;
    dma_.ring_frames = block * reg::kFramesPerBlockSample;
    dma_.ring = static_cast<std::uint8_t*>(
        host_.map_ram(dma_.ring_address, std::size_t(reg::kRingPlaneUnits) * dma_.ring_frames * 4));
    dma_.position = 0;
    dma_.boundary_reached = false;
    dma_.started = true;
    dma_.armed = false;
    dma_.events_toward_delivery = 0;
    dma_.prefetch.clear();
    dma_.started_at = now + conditions_.start_delay;

    const bool aligned_slave =
        conditions_.aligned_sync_start && (regs_[reg::kSyncControl / 4] & reg::kSyncStartModeMask) == 3 &&
        clock_.bound && clock_.bound == machine_->sync_clock() && machine_->sync_master() &&
        machine_->sync_master() != this && machine_->sync_master()->processing();
    if (aligned_slave) {
        dma_.armed = true;
        return;
    }
    // The transfer's frame clock starts with the start bit: frame k completes (k + 1) periods
    // later. A card running on another card's clock takes that clock's next edges instead.
    if (clock_.bound == &clock_.own)
        clock_.own.rephase(now);
    if (clock_.bound && clock_.bound->running)
        clock_.next_frame = clock_.bound->last_frame_due(dma_.started_at) + 1;
    if (conditions_.prefetch_output_half)
        load_prefetch();
}

void CardCore::start_armed(Ticks now, std::int64_t frame) {
    dma_.armed = false;
    dma_.position = 0;
    dma_.boundary_reached = false;
    dma_.started_at = now;
    clock_.next_frame = frame + 1;
    if (conditions_.prefetch_output_half)
        load_prefetch();
}

// Clearing the start bit stops at once; latched events stay until the status is read.
void CardCore::stop_dma() {
    dma_.boundary_reached = false;
    dma_.started = false;
    dma_.armed = false;
    dma_.position = 0;
    dma_.prefetch.clear();
}

// ---------------------------------------------------------------------------------------------
// Frame accounting

std::int64_t CardCore::frames_due(Ticks t, bool events) const {
    if (!processing() || !clock_.bound || !clock_.bound->running)
        return 0;
    const std::int64_t available = clock_.bound->last_frame_due(t) - clock_.next_frame + 1;
    if (available <= 0)
        return 0;
    const std::int64_t to_boundary = dma_.position < dma_.half_frames ? dma_.half_frames - dma_.position
                                                                      : dma_.ring_frames - dma_.position;
    return std::max<std::int64_t>(0, std::min(available, events ? to_boundary : to_boundary - 1));
}

bool CardCore::at_boundary() const {
    return processing() && dma_.boundary_reached;
}

void CardCore::idle_advance(Ticks t) {
    if (processing() || !clock_.bound || !clock_.bound->running)
        return;
    clock_.next_frame = std::max(clock_.next_frame, clock_.bound->last_frame_due(t) + 1);
}

std::optional<Ticks> CardCore::next_event_tick() const {
    if (!processing() || !clock_.bound || !clock_.bound->running)
        return std::nullopt;
    const std::int64_t to_boundary = dma_.position < dma_.half_frames ? dma_.half_frames - dma_.position
                                                                      : dma_.ring_frames - dma_.position;
    return ceil_ticks(clock_.bound->instant(clock_.next_frame + to_boundary - 1));
}

// A half-ring boundary passed: latch the block event (an overrun when the last one is still
// latched) and request the interrupt, unless a fault withholds it.
void CardCore::fire_boundary(Ticks now) {
    dma_.boundary_reached = false;
    if (dma_.position == dma_.ring_frames)
        dma_.position = 0;
    if (status_.latched & reg::kStatusBlock) {
        status_.latched |= reg::kStatusOverrun;
        ++dma_.overruns;
    }
    status_.latched |= reg::kStatusBlock;
    ++dma_.block_events;
    dma_.last_block_event_at = now;

    bool deliver = true;
    if (dma_.drop_next > 0) {
        --dma_.drop_next;
        deliver = false;
    } else if (conditions_.deliver_every_nth_block > 1) {
        deliver = ++dma_.events_toward_delivery % conditions_.deliver_every_nth_block == 0;
    }
    if (deliver) {
        status_.line_requested = true;
        ++dma_.interrupts_requested;
    } else {
        ++dma_.interrupts_withheld;
    }
    update_line_level();

    if (conditions_.prefetch_output_half)
        load_prefetch();
    if (dma_.position == 0 && machine_->sync_master() == this)
        machine_->start_armed_slaves(now, *this, clock_.next_frame - 1);
}

// ---------------------------------------------------------------------------------------------
// Events on the machine clock

void CardCore::reschedule() {
    const std::optional<Ticks> wanted = next_event_tick();
    if (wanted == event_tick_ && (event_ != kNoEvent || !wanted))
        return;
    cancel_events();
    event_tick_ = wanted;
    if (!wanted)
        return;
    std::weak_ptr<CardCore> weak = self_;
    event_ = host_.schedule_at(*wanted, [weak] {
        if (auto core = weak.lock())
            core->machine().on_event(*core);
    });
}

void CardCore::cancel_events() {
    if (event_ != kNoEvent)
        host_.cancel(event_);
    event_ = kNoEvent;
    event_tick_.reset();
}

void CardCore::event_fired() {
    event_ = kNoEvent;
    event_tick_.reset();
}

void CardCore::schedule_frequency_steps(bool word_clock, std::vector<FrequencyStep> steps) {
    std::weak_ptr<CardCore> weak = self_;
    for (const FrequencyStep& step : steps) {
        const double hz = step.hz;
        step_events_.push_back(host_.schedule_at(step.at, [weak, word_clock, hz] {
            if (auto core = weak.lock())
                core->machine().access(*core, [&](Ticks) {
                    if (word_clock)
                        core->set_word_clock(hz);
                    else
                        core->set_aes_rate(hz);
                });
        }));
    }
}

void CardCore::cancel_step_events() {
    for (EventHandle event : step_events_)
        host_.cancel(event);
    step_events_.clear();
}

// ---------------------------------------------------------------------------------------------
// Ring access

std::uint32_t* CardCore::plane_words(std::uint32_t plane, std::uint32_t index) {
    return reinterpret_cast<std::uint32_t*>(dma_.ring + (std::size_t(plane) * dma_.ring_frames + index) * 4);
}

void CardCore::read_plane(std::uint32_t plane, std::uint32_t index, std::size_t frames,
                          std::uint32_t* words) {
    if (dma_.ring) {
        std::memcpy(words, plane_words(plane, index), frames * 4);
        return;
    }
    const std::uint64_t address = dma_.ring_address + (std::uint64_t(plane) * dma_.ring_frames + index) * 4;
    if (!host_.read_ram(address, words, frames * 4))
        std::memset(words, 0, frames * 4);
}

void CardCore::write_plane(std::uint32_t plane, std::uint32_t index, std::size_t frames,
                           const std::uint32_t* words) {
    if (dma_.ring) {
        std::memcpy(plane_words(plane, index), words, frames * 4);
        return;
    }
    const std::uint64_t address = dma_.ring_address + (std::uint64_t(plane) * dma_.ring_frames + index) * 4;
    host_.write_ram(address, words, frames * 4);
}

void CardCore::load_prefetch() {
    const std::uint32_t half = dma_.half_frames;
    dma_.prefetch.resize(std::size_t(kPlaybackMonoCount) * half);
    dma_.prefetch_base = dma_.position < half ? 0 : half;
    for (std::uint32_t mono = 0; mono < kPlaybackMonoCount; ++mono)
        read_plane(reg::kOutputPlanes + mono, dma_.prefetch_base, half,
                   &dma_.prefetch[std::size_t(mono) * half]);
}

namespace {

// Ring words to samples: bits 24-31 dropped, bit 23 extended (four words per SSE2 step).
void sign_extend_words(const std::uint32_t* words, std::int32_t* samples, std::size_t frames) {
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i), _mm_srai_epi32(_mm_slli_epi32(w, 8), 8));
    }
    for (; i < frames; ++i)
        samples[i] = sample_from_ring_word(words[i]);
}

void low_24_bits(const std::int32_t* samples, std::uint32_t* words, std::size_t frames) {
    const __m128i mask = _mm_set1_epi32(0xFFFFFF);
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i), _mm_and_si128(s, mask));
    }
    for (; i < frames; ++i)
        words[i] = std::uint32_t(samples[i]) & 0xFFFFFFu;
}

// Ring words from samples, one loop per treatment of bits 24-31.
void fill_ring_words(std::uint32_t* words, const std::int32_t* samples, std::size_t frames,
                     InputUpperBits mode, std::uint32_t& garbage_state) {
    switch (mode) {
    case InputUpperBits::Zero:
        if (samples)
            low_24_bits(samples, words, frames);
        else
            std::memset(words, 0, frames * 4);
        return;
    case InputUpperBits::SignExtend:
        if (samples)
            sign_extend_words(reinterpret_cast<const std::uint32_t*>(samples),
                              reinterpret_cast<std::int32_t*>(words), frames);
        else
            std::memset(words, 0, frames * 4);
        return;
    case InputUpperBits::Garbage:
        for (std::size_t i = 0; i < frames; ++i) {
            std::uint32_t x = garbage_state;
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            garbage_state = x;
            words[i] = (samples ? std::uint32_t(samples[i]) & 0xFFFFFFu : 0) | (x & 0xFF000000u);
        }
        return;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Frame processing

void CardCore::process(std::int64_t frames, std::size_t max_chunk) {
    max_chunk = std::clamp<std::size_t>(max_chunk, 1, ChunkBuffers::kFrames);
    while (frames > 0) {
        const std::size_t n = std::min<std::size_t>(
            {std::size_t(frames), max_chunk, std::size_t(dma_.ring_frames - dma_.position)});
        process_chunk(n);
        frames -= std::int64_t(n);
    }
}

// One run of frames within one half ring: playback in, inputs captured and written to the
// rings, meters, the mixing program, the physical outputs.
void CardCore::process_chunk(std::size_t frames) {
    prepare_chunk(frames, false);
    finish_chunk();
}

// The first part of a chunk: what the card takes from itself (playback, analog and AES
// inputs) and, when asked, its TDM outputs put on the bus ahead of every card's reception.
// That is exact when the TDM outputs do not depend on the TDM inputs (tdm_loops_back() false).
void CardCore::prepare_chunk(std::size_t frames, bool drive_bus_early) {
    AudioChunk& chunk = pending_.chunk;
    chunk = {};
    chunk.frames = frames;
    read_playback(frames);
    const bool strict = conditions_.strict_channel_enables;
    const std::uint32_t output_enables = regs_[reg::kOutputEnable / 4];
    for (std::size_t mono = 0; mono < kPlaybackMonoCount; ++mono) {
        const bool enabled = !strict || (output_enables >> (mono / 2) & 1u) != 0;
        chunk.playback[mono] = enabled ? buffers_->playback[mono] : nullptr;
    }
    capture_local_inputs(frames, chunk);

    pending_.bus_driven = false;
    if (!drive_bus_early || !tdm_locked_ || !tdm_drives())
        return;
    const std::uint32_t drives = regs_[reg::kTdmOutputEnable / 4];
    MatrixOutputPlanes tdm_outputs{};
    for (unsigned channel = 0; channel < CardBuses::kTdmChannels; ++channel) {
        if (drives >> channel & 1u) {
            tdm_outputs[8 + 2 * channel] = buffers_->outputs[8 + 2 * channel];
            tdm_outputs[9 + 2 * channel] = buffers_->outputs[9 + 2 * channel];
        }
    }
    dsp_.process(chunk, tdm_outputs);
    if ((regs_[reg::kDmaControl / 4] & reg::kDmaRun) == 0)
        for (std::int32_t* plane : tdm_outputs)
            if (plane)
                std::fill_n(plane, frames, 0);
    drive_bus(frames);
    pending_.bus_driven = true;
}

void CardCore::finish_chunk() {
    AudioChunk& chunk = pending_.chunk;
    const std::size_t frames = chunk.frames;
    receive_tdm_inputs(frames, chunk);
    write_input_rings(frames, chunk);
    peaks_.update(chunk);

    MatrixOutputPlanes outputs{};
    for (std::size_t mono = 0; mono < kMatrixOutputMonoCount; ++mono)
        outputs[mono] = has_jack(mono) ? buffers_->outputs[mono] : nullptr;
    dsp_.process(chunk, outputs);
    emit_outputs(frames);
    if (!pending_.bus_driven)
        drive_bus(frames);

    dma_.position += std::uint32_t(frames);
    dma_.boundary_reached = dma_.position == dma_.half_frames || dma_.position == dma_.ring_frames;
    dma_.frames_transferred += frames;
    clock_.next_frame += std::int64_t(frames);
}

// Whether a TDM output that reaches the bus takes, through the mixing program, anything from
// the TDM inputs (directly or through a mix slot). Only then must cards on the bus run frame
// by frame. The program is decoded the way the mixer executes it: rows in order, a row's
// last entry storing the row into a slot, output entries with op bits 2/3.
bool CardCore::tdm_loops_back() {
    const std::uint32_t drives = regs_[reg::kTdmOutputEnable / 4] & 0xFu;
    const auto key = std::make_tuple(dsp_.commit_count(), dsp_.clock_mode(), drives);
    if (loop_back_key_ == key)
        return loop_back_;
    loop_back_key_ = key;

    const auto& program = dsp_.program();
    const unsigned rows = MixerDsp::rows_for_mode(dsp_.clock_mode());
    std::array<bool, MixerDsp::kSlotCount> slot_follows_tdm{};
    auto follows_tdm = [&](const DspAddressFields& f) {
        if (f.kind == MixerDsp::kKindInput)
            return f.source >= 8; // program inputs 8-15 are the TDM inputs
        if (f.kind == MixerDsp::kKindMixSlot)
            return slot_follows_tdm[f.source];
        return false;
    };
    for (unsigned r = 0; r < rows; ++r) {
        bool row_follows_tdm = false;
        for (unsigned column = 0; column < MixerDsp::kRowLength; ++column) {
            const DspEntry& entry = program[r * MixerDsp::kRowLength + column];
            row_follows_tdm =
                row_follows_tdm || (entry.coefficient != 0 && follows_tdm(MixerDsp::decode(entry.address)));
        }
        const DspAddressFields end =
            MixerDsp::decode(program[r * MixerDsp::kRowLength + MixerDsp::kRowLength - 1].address);
        if (end.op_high == 3 && end.op_low == 3)
            slot_follows_tdm[end.destination] = row_follows_tdm;
    }
    loop_back_ = false;
    for (unsigned i = 0; rows > 0 && i < MixerDsp::kOutputEntryCount; ++i) {
        const DspEntry& entry = program[rows * MixerDsp::kRowLength + i];
        const DspAddressFields f = MixerDsp::decode(entry.address);
        const bool output_entry = f.op_high == 2 && f.op_low == 3 && entry.coefficient != 0;
        const bool on_bus = f.destination >= 8 && (drives >> ((f.destination - 8) / 2) & 1u);
        if (output_entry && on_bus && follows_tdm(f))
            loop_back_ = true;
    }
    return loop_back_;
}

void CardCore::read_playback(std::size_t frames) {
    const std::uint32_t half = dma_.half_frames;
    const bool from_prefetch = conditions_.prefetch_output_half &&
                               dma_.prefetch.size() == kPlaybackMonoCount * half &&
                               dma_.prefetch_base == (dma_.position < half ? 0 : half);
    for (std::uint32_t mono = 0; mono < kPlaybackMonoCount; ++mono) {
        const std::uint32_t* words;
        if (from_prefetch) {
            words = &dma_.prefetch[std::size_t(mono) * half + (dma_.position - dma_.prefetch_base)];
        } else if (dma_.ring) {
            words = plane_words(reg::kOutputPlanes + mono, dma_.position);
        } else {
            read_plane(reg::kOutputPlanes + mono, dma_.position, frames, buffers_->words);
            words = buffers_->words;
        }
        sign_extend_words(words, buffers_->playback[mono], frames);
    }
}

void CardCore::capture_local_inputs(std::size_t frames, AudioChunk& chunk) {
    const double rate = clock_.bound->rate;
    auto& in = buffers_->inputs;

    if (ports_.analog_in) {
        ports_.analog_in->render(in[kAnalogInLeft], in[kAnalogInLeft + 1], frames, rate);
        for (unsigned side = 0; side < 2; ++side) {
            if (!converter_bus_.analog_input_passes(side))
                std::fill_n(in[kAnalogInLeft + side], frames, 0);
            chunk.inputs[kAnalogInLeft + side] = in[kAnalogInLeft + side];
        }
    }

    if (ports_.aes_in && aes_signal_valid()) {
        ports_.aes_in->render(in[kAesInLeft], in[kAesInLeft + 1], frames, rate);
        const bool in_step = std::abs(clock_.aes_hz - rate) <= rate * kSynchronousTolerance;
        if (!in_step && !converter_bus_.src_path_active()) {
            ports_.unsynchronised_aes_frames += frames;
            if (conditions_.zero_unsynchronised_aes) {
                std::fill_n(in[kAesInLeft], frames, 0);
                std::fill_n(in[kAesInLeft + 1], frames, 0);
            }
        }
        chunk.inputs[kAesInLeft] = in[kAesInLeft];
        chunk.inputs[kAesInLeft + 1] = in[kAesInLeft + 1];
    }
}

void CardCore::receive_tdm_inputs(std::size_t frames, AudioChunk& chunk) {
    auto& in = buffers_->inputs;
    if (tdm_locked_) {
        const std::int64_t first = clock_.next_frame - std::int64_t(machine_->tdm_latency);
        for (unsigned channel = 0; channel < CardBuses::kTdmChannels; ++channel) {
            std::int32_t* left = in[kTdmInLeft + 2 * channel];
            std::int32_t* right = in[kTdmInLeft + 2 * channel + 1];
            if (machine_->receive_tdm(channel, first, frames, left, right)) {
                chunk.inputs[kTdmInLeft + 2 * channel] = left;
                chunk.inputs[kTdmInLeft + 2 * channel + 1] = right;
            }
        }
    }
}

void CardCore::write_input_rings(std::size_t frames, const AudioChunk& chunk) {
    const bool strict = conditions_.strict_channel_enables;
    const std::uint32_t enables = regs_[reg::kInputEnable / 4];
    const bool dat_marker = (regs_[reg::kDatMarker / 4] & reg::kDatMarkerAesInput) != 0;
    std::uint32_t* staged = buffers_->words;

    for (const InputPlane& p : kInputPlanes) {
        if (strict && (enables >> p.ordinal & 1u) == 0)
            continue;
        std::uint32_t* words = dma_.ring ? plane_words(p.plane, dma_.position) : staged;
        const std::int32_t* samples = chunk.inputs[p.mono];
        const bool marker_words = dat_marker && (p.mono == kAesInLeft || p.mono == kAesInLeft + 1);
        if (marker_words) {
            // Top 16 bits of the sample in bits 8-23, the marker byte in bits 0-7.
            std::int32_t* marked = buffers_->marked;
            const unsigned side = unsigned(p.mono - kAesInLeft);
            for (std::size_t i = 0; i < frames; ++i) {
                const std::uint32_t top16 = samples ? (std::uint32_t(samples[i]) >> 8) & 0xFFFFu : 0;
                const std::uint8_t marker = ports_.marker ? ports_.marker(ports_.aes_frame + i, side) : 0;
                marked[i] = std::int32_t(std::uint32_t(top16 << 8 | marker) << 8) >> 8;
            }
            samples = marked;
        }
        fill_ring_words(words, samples, frames, conditions_.input_upper_bits, ports_.garbage_state);
        if (!dma_.ring)
            write_plane(p.plane, dma_.position, frames, staged);
    }
    ports_.aes_frame += frames;
}

void CardCore::emit_outputs(std::size_t frames) {
    auto& out = buffers_->outputs;
    const bool run = (regs_[reg::kDmaControl / 4] & reg::kDmaRun) != 0;
    if (!run) {
        for (std::size_t mono = 0; mono < kMatrixOutputMonoCount; ++mono)
            if (has_jack(mono))
                std::fill_n(out[mono], frames, 0);
    }
    for (unsigned side = 0; side < 2; ++side)
        if (!converter_bus_.analog_output_passes(side))
            std::fill_n(out[side], frames, 0);

    const double rate = clock_.bound->rate;
    auto emit = [&](PhysicalOutput output, std::size_t left_mono) {
        if (const auto& sink = ports_.outputs[std::size_t(output)])
            sink->consume(out[left_mono], out[left_mono + 1], frames, rate);
    };
    emit(PhysicalOutput::Analog, 0);
    emit(PhysicalOutput::Aes, 2);
    for (unsigned channel = 0; channel < CardBuses::kTdmChannels; ++channel)
        emit(PhysicalOutput(unsigned(PhysicalOutput::Tdm0) + channel), 8 + 2 * channel);
}

void CardCore::drive_bus(std::size_t frames) {
    if (!tdm_locked_)
        return;
    auto& out = buffers_->outputs;
    const std::uint32_t drives = regs_[reg::kTdmOutputEnable / 4];
    for (unsigned channel = 0; channel < CardBuses::kTdmChannels; ++channel)
        if (drives >> channel & 1u)
            machine_->drive_tdm(*this, channel, clock_.next_frame, frames, out[8 + 2 * channel],
                                out[9 + 2 * channel]);
}

bool CardCore::drives_sync_bus() const {
    return conditions_.on_sync_bus && (regs_[reg::kSyncControl / 4] & reg::kSyncDriveBus) != 0;
}

bool CardCore::tdm_drives() const {
    return (regs_[reg::kTdmOutputEnable / 4] & 0xFu) != 0;
}

} // namespace card
