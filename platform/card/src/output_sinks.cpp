// The output sinks: the matrix outputs that reach a jack (analog, AES, the four TDM outputs),
// silenced where the converter mutes them, go to the attached sinks. They play while the
// transfer is started; the DMA run bit does not silence them (the driver counts frames as
// played from the start bit on and lets a paused output play out after releasing the run bit).
#include "card_core.h"

#include "card/card_buses.h"

#include <algorithm>

namespace card {

void CardCore::emit_outputs(std::size_t frames) {
    auto& out = buffers_->outputs;
    if (ports_.outputs[std::size_t(PhysicalOutput::Analog)])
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
