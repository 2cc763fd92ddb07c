// The frame pipeline: a run of frames goes through the card in chunks, each in two parts
// (what the card takes from itself, then what it takes from the TDM bus, the meters, the mixing
// program and the outputs), so that cards sharing the bus can all drive it before any receives.
#include "card_core.h"

#include "machine.h"

#include "card/card_buses.h"
#include "card/card_knobs.h"

#include <algorithm>
#include <cmath>

namespace card {

namespace {

constexpr double kSynchronousTolerance = 1e-5; // AES and card rates closer than this run in step

} // namespace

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
    chunk.frames = frames;
    buffers_->set_frames(frames);
    chunk.inputs.fill(nullptr); // the capture sets the inputs that carry a signal
    // Every playback plane, less those of the output channels (a stereo pair each) whose
    // enable is clear when the enables gate the rings.
    std::copy(buffers_->playback.begin(), buffers_->playback.end(), chunk.playback.begin());
    if (conditions_.strict_channel_enables) {
        constexpr std::uint32_t kOutputChannels = kPlaybackMonoCount / 2;
        std::uint32_t disabled = ~regs_[reg::kOutputEnable / 4] & ((1u << kOutputChannels) - 1);
        for (; disabled != 0; disabled &= disabled - 1) {
            const auto channel = std::size_t(__builtin_ctz(disabled));
            chunk.playback[2 * channel] = nullptr;
            chunk.playback[2 * channel + 1] = nullptr;
        }
    }
    read_playback(chunk);
    capture_local_inputs(frames, chunk);

    pending_.bus_driven = false;
    if (!drive_bus_early || !tdm_locked_ || !tdm_drives())
        return;
    const std::uint32_t drives = regs_[reg::kTdmOutputEnable / 4];
    MatrixOutputPlanes tdm_outputs{};
    std::uint32_t requested = 0;
    for (unsigned channel = 0; channel < CardBuses::kTdmChannels; ++channel) {
        if (drives >> channel & 1u) {
            tdm_outputs[8 + 2 * channel] = buffers_->outputs[8 + 2 * channel];
            tdm_outputs[9 + 2 * channel] = buffers_->outputs[9 + 2 * channel];
            requested |= 3u << (8 + 2 * channel);
        }
    }
    dsp_.process(chunk, tdm_outputs, requested);
    drive_bus(frames);
    pending_.bus_driven = true;
}

void CardCore::finish_chunk() {
    AudioChunk& chunk = pending_.chunk;
    const std::size_t frames = chunk.frames;
    receive_tdm_inputs(frames, chunk);
    write_input_rings(frames, chunk); // and the input meters (the playback ones: read_playback)

    // The mixer computes the outputs that go somewhere: to an attached sink, or onto the TDM bus.
    // The TDM outputs put on the bus ahead are not computed again: they do not depend on the
    // TDM inputs received since.
    const std::uint32_t to_bus = tdm_locked_ ? regs_[reg::kTdmOutputEnable / 4] : 0;
    const std::uint32_t driven_early = pending_.bus_driven ? to_bus : 0;
    MatrixOutputPlanes outputs{};
    std::uint32_t requested = 0;
    auto want = [&](std::size_t left_mono) {
        outputs[left_mono] = buffers_->outputs[left_mono];
        outputs[left_mono + 1] = buffers_->outputs[left_mono + 1];
        requested |= 3u << left_mono;
    };
    if (ports_.outputs[std::size_t(PhysicalOutput::Analog)])
        want(0);
    if (ports_.outputs[std::size_t(PhysicalOutput::Aes)])
        want(2);
    for (unsigned channel = 0; channel < CardBuses::kTdmChannels; ++channel) {
        if (driven_early >> channel & 1u)
            continue;
        const bool sink = ports_.outputs[std::size_t(PhysicalOutput::Tdm0) + channel] != nullptr;
        if (sink || (to_bus >> channel & 1u) != 0)
            want(8 + 2 * channel);
    }
    if (requested != 0)
        dsp_.process(chunk, outputs, requested);
    emit_outputs(frames);
    if (!pending_.bus_driven)
        drive_bus(frames);

    dma_.position += std::uint32_t(frames);
    dma_.boundary_reached = dma_.position == dma_.half_frames || dma_.position == dma_.ring_frames;
    dma_.frames_transferred += frames;
    clock_.next_frame += std::int64_t(frames);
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

} // namespace card
