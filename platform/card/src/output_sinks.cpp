// The output sinks: the matrix outputs that reach a jack (analog, AES, the four TDM outputs),
// silenced while the DMA run bit is clear or the converter mutes them, go to the attached sinks.
#include "card_core.h"

#include "card/card_buses.h"

#include <algorithm>

namespace card {

void CardCore::emit_outputs(std::size_t frames) {
    auto& out = buffers_->outputs;
    const bool run = (regs_[reg::kDmaControl / 4] & reg::kDmaRun) != 0;
    if (!run) {
        for (std::size_t mono = 0; mono < kMatrixOutputMonoCount; ++mono)
            if (output_has_jack(mono))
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

} // namespace card
